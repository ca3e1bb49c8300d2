/* The manager "devmgr" (instance "devmgr-0"): creates, deletes, starts and
 * stops instances on request, lists managers and instances, answers
 * dependency questions and queues commands for a later turn of the loop.
 * New instances get their first configuration from /etc/defaults.xml. */
#ifndef ORCH_DEVMGR_H
#define ORCH_DEVMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVMGR_DEFAULTS_FILE "/etc/defaults.xml"
#define DEVMGR_MAX_INSTANCES 20 /* numbers 0 to 19 per manager */

enum { INSTANCE_OP_DELETED = 0, INSTANCE_OP_CREATED = 1 };

/* Payload of EVT_INSTANCE_OP (36 bytes). The name field holds a whole
 * instance name: names such as "igmpsnoop_bridge-0" pass 15 characters. */
typedef struct InstanceOp_s {
  uint32_t op;       /* INSTANCE_OP_* */
  char instance[32];
} InstanceOp_s;

/* Payload of EVT_ASYNC_CMD (128 bytes). */
typedef struct AsyncCmd_s {
  char instance[32];
  char key[32];
  char value[64]; /* "" when none was given */
} AsyncCmd_s;

struct Manager_s *CreateDeviceOrch(void);

/* Test builds only: frees the defaults tree held by "devmgr-0". */
void DevMgrResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif
