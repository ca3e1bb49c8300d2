/* The manager "dhcps": each instance dhcps-<n> is one address pool of the
 * LAN DHCP service, bound to a LAN entity. It hands its pool to
 * "dnsmasq_dhcps-0" when the entity has an address, withdraws it when the
 * address goes, answers lease queries from the daemon's lease file and
 * watches that file for changes. The records it sends live here. */
#ifndef ORCH_LAN_DHCPS_ORCH_H
#define ORCH_LAN_DHCPS_ORCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

#define DHCPS_MAX_OPTIONS 20
#define DHCPS_MAX_CLIENTS 20
#define DHCPS_LEASE_FILE "/var/lib/misc/dnsmasq.leases"

/* One extra DHCP option; id 0 ends the used entries. */
typedef struct DhcpsOption_s {
  uint32_t id;
  char name[256]; /* left zero in the pool record */
  char value[256];
} DhcpsOption_s;

/* One fixed client address; an empty mac ends the used entries. */
typedef struct DhcpsClient_s {
  char ip[32];
  char mac[32];
} DhcpsClient_s;

/* EVT_DHCPS_READY, sent to "dnsmasq_dhcps-0". */
typedef struct DhcpsPool_s {
  char ifname[16];
  char address[32];
  char startip[32];
  char endip[32];
  char gw[32];
  char subnet[32];
  char dns[32];
  uint32_t leasetime; /* seconds */
  uint32_t reserved;
  DhcpsOption_s options[DHCPS_MAX_OPTIONS];
  DhcpsClient_s clients[DHCPS_MAX_CLIENTS];
} DhcpsPool_s;

/* One lease of a lease list. */
typedef struct DhcpsLease_s {
  char ip[16];
  uint8_t reserved[16];
  char mac[32];
} DhcpsLease_s;

/* EVT_DHCPS_LEASES (directed: the receiver owns and frees leases) and
 * EVT_DHCPS_LEASES_CHANGED (broadcast: the count only, leases NULL). */
typedef struct DhcpsLeaseList_s {
  uint32_t count;
  DhcpsLease_s *leases;
} DhcpsLeaseList_s;

#ifdef __cplusplus
static_assert(sizeof(DhcpsOption_s) == 516, "DhcpsOption_s is 516 bytes");
static_assert(sizeof(DhcpsClient_s) == 64, "DhcpsClient_s is 64 bytes");
static_assert(sizeof(DhcpsPool_s) == 11816, "DhcpsPool_s is 11816 bytes");
static_assert(offsetof(DhcpsPool_s, leasetime) == 208, "DhcpsPool_s lease time");
static_assert(offsetof(DhcpsPool_s, options) == 216, "DhcpsPool_s options");
static_assert(offsetof(DhcpsPool_s, clients) == 10536, "DhcpsPool_s clients");
static_assert(sizeof(DhcpsLease_s) == 64, "DhcpsLease_s is 64 bytes");
#endif

struct Manager_s *CreateCoreDhcpsOrch(void);

#ifdef __cplusplus
}
#endif

#endif
