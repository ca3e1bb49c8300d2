/* Manager "static": one fixed IPv4 configuration per instance static-N,
 * applied to the interface that the layer below announces (EVT_IFACE_UP)
 * and announced with EVT_IFACE_UP and EVT_IP_ASSIGNED. With a gateway on a
 * LAN interface it sets the default route itself and tells "resolver-0",
 * "tr069-0" and "sntp-0"; on a WAN interface the route manager does. */
#ifndef ORCH_WAN_STATIC_ORCH_H
#define ORCH_WAN_STATIC_ORCH_H

#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreateStaticIPOrch(void);

#ifdef __cplusplus
}
#endif

#endif
