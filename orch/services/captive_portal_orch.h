/* The captive portal manager of orch (manager "captive_portal", instance
 * "captive_portal-0"): while the WAN is away, or an upgrade is announced,
 * the LAN's browsers are sent to an error page of the device's httpd. */
#ifndef CAPTIVE_PORTAL_ORCH_H
#define CAPTIVE_PORTAL_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateCaptivePortalOrch(void);

#ifdef __cplusplus
}
#endif

#endif
