/* Manager "route": the one instance route-0 owns the default route and the
 * static routes. The configured default connection's gateway becomes the
 * default route and is announced; each connection's static routes are
 * installed when it gets an address and handed to "wan2vlan-0"; VPN
 * servers get host routes; default-gateway and router-mode queries are
 * answered or passed on. */
#ifndef ORCH_WAN_ROUTE_ORCH_H
#define ORCH_WAN_ROUTE_ORCH_H

#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreateRouteOrch(void);

/* 1 when a static route's texts may reach the route command: destination,
 * netmask and gateway whole dotted quads (a contiguous netmask), the metric
 * decimal. */
int RouteEntryUsable(const char *destination, const char *gw, const char *netmask, const char *metric);

#ifdef __cplusplus
}

#include <string>

/* An "add_entry" or "del_entry" value split at '_': group id, destination,
 * gw, netmask, metric; missing fields are empty, further ones ignored. */
struct RouteEntryText {
  std::string field[5];
};
RouteEntryText RouteSplitEntry(const char *value);
#endif

#endif
