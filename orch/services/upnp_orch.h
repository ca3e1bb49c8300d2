/* The UPnP manager of orch (manager "upnp", instance "upnp-0"): runs the
 * UPnP daemon miniupnpd on the LAN address, hooks its MINIUPNPD chains into
 * the default gateway's interface and answers the daemon's questions about
 * the WAN link on its message queue. */
#ifndef UPNP_ORCH_H
#define UPNP_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateUPnPOrch(void);

#ifdef __cplusplus
}
#endif

#endif
