/* Manager "dhcpc": one DHCP client per instance dhcpc-N. /sbin/udhcpc runs
 * under the process controller as "udhcpc"; its report lines become the
 * lease (announced with EVT_IFACE_UP and EVT_IP_ASSIGNED), the routes of
 * options 121, 33 and 249 (installed, and broadcast as
 * EVT_DHCP_ENVIRONMENT_CHANGED) and the serving gateway's identity of
 * option 125 (event 137). On a Linux bridge it keeps the fallback address
 * 192.168.2.254 until a lease comes and sets the default route itself. */
#ifndef ORCH_WAN_DHCPC_ORCH_H
#define ORCH_WAN_DHCPC_ORCH_H

#include <stdint.h>

#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreateDHCPCOrch(void);

/* One token of a route option ("gateway-destination[/prefix]"), checked:
 * both addresses whole dotted quads, the prefix 0 to 32 (32 without one).
 * 0 and the parts (dest and gw at least 32 bytes), or -1. */
int DhcpcParseRoute(const char *token, char *dest, char *gw, uint32_t *prefix);

#ifdef __cplusplus
}
#endif

#endif
