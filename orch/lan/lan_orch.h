/* The manager "lan": each instance lan-<n> makes one LAN segment out of a
 * bridge entity and an addressing entity (static, DHCP client or none),
 * relays their interface and address events as the LAN's own and lists the
 * LAN's clients from the DHCP lease file and the ARP table. */
#ifndef ORCH_LAN_LAN_ORCH_H
#define ORCH_LAN_LAN_ORCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

#define LAN_MAX_ENTITIES 4

/* Addressing type codes. */
enum { LAN_TYPE_STATIC = 0, LAN_TYPE_DHCPC = 1, LAN_TYPE_NONE = 2 };

typedef struct LanEntity_s {
  char kind[32];
  char instance[32];
} LanEntity_s;

/* Instance record of lan-<n>, attached as the instance's private data. */
typedef struct LanPrivate_s {
  uint32_t type;
  char interface[16];
  char address[32];
  char netmask[32];
  LanEntity_s entities[LAN_MAX_ENTITIES];
  uint32_t vlanid;
  uint32_t ifindex;
} LanPrivate_s;

struct Manager_s *CreateLANOrch(void);

#ifdef __cplusplus
}
#endif

#endif
