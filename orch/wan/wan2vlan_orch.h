/* Manager "wan2vlan": source-based policy routing of the LAN subnets. Each
 * LAN interface with an address gets an "ip rule" to a routing table with
 * its subnet, loopback, default and static routes; a WAN map ties LAN
 * instances to one WAN connection, whose gateway is the default route of
 * the map's shared table. Learns everything from events and acts only
 * through "ip rule" and "ip route". */
#ifndef ORCH_WAN_WAN2VLAN_ORCH_H
#define ORCH_WAN_WAN2VLAN_ORCH_H

#include <stdint.h>

#include "netpayload.h"
#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreateWAN2VLANOrch(void);

/* One route of an EVT_STATIC_ROUTES or EVT_DHCP_ENVIRONMENT_CHANGED list,
 * checked for an "ip route" line: destination and gateway whole dotted
 * quads, prefix 0 to 32. 1 and the texts (at least 33 bytes each), or 0. */
int Wan2VlanRouteUsable(const StaticRoute_s *route, char *destination, char *gateway, uint32_t *prefix);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* An "add_map" value "<name>:<type>:<wan instance>[:<lan instance>...]"
 * split and checked; lans holds at most 20 names. */
struct Wan2VlanMapText {
  std::string name, type, wan;
  std::vector<std::string> lans;
};
enum {
  WAN2VLAN_MAP_OK = 0,
  WAN2VLAN_MAP_MISSING = 1,   /* one of the first three parts is missing */
  WAN2VLAN_MAP_NAME_LONG = 2, /* name of 32 characters or more */
  WAN2VLAN_MAP_WAN_LONG = 3,  /* WAN instance of 16 characters or more */
  WAN2VLAN_MAP_BAD_TYPE = 4   /* type not "0" or "1" */
};
int Wan2VlanParseMap(const char *value, Wan2VlanMapText *out);
#endif

#endif
