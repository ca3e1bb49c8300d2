/* The manager "rfc2684": one RFC 2684 bridged (Ethernet over ATM) network
 * interface nas<N> per instance rfc2684-N. On EVT_PVC_ASSIGNED it adds the
 * ATM connection and creates the device through the xtm device layer
 * (bcm6318_rfc.h), gives it the board's DSL MAC address, brings it up,
 * announces it (EVT_IFACE_UP, WAN flag 1) and starts /bin/nasd for it with
 * fork and exec; on EVT_PVC_RELEASED or at stop it kills nasd, announces
 * the interface down and deletes the device. */
#ifndef ORCH_RFC2684_ORCH_H
#define ORCH_RFC2684_ORCH_H

#include <stdint.h>

#include "pvc_orch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* Encapsulations of settings/encaps. */
enum { RFC2684_ENCAPS_VCMUX = 0, RFC2684_ENCAPS_LLC = 1, RFC2684_ENCAPS_OTHER = 2 };

/* Private record of a running instance. */
typedef struct Rfc2684Private_s {
  uint32_t encapsulation;  /* RFC2684_ENCAPS_* of settings/encaps */
  PvcInfo_s circuit;       /* the last EVT_PVC_ASSIGNED payload */
  int32_t control_fd;      /* xtm control descriptor while nasd starts, else -1 */
  uint32_t iface_created;  /* 1 from the end of the up procedure to the down one */
  char ifname[16];         /* nas<N> once created; empty before */
  int32_t nasd_pid;        /* nasd of this instance; 0 none; -1 the fork failed */
  uint32_t device_made;    /* 1 while the network device exists (made, not yet deleted) */
} Rfc2684Private_s;

/* "LLC" 1, "VCMUX" 0, anything else (NULL too) 2. */
uint32_t NameToEncapsType(const char *name);

struct Manager_s *CreateRFC2684Orch(void);

#ifdef __cplusplus
}
#endif

#endif
