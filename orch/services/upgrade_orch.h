/* The automatic firmware update manager of orch (manager "http_upgrade",
 * instance "http_upgrade-0"): polls the update server after the clock was
 * set or on request, stores the next allowed update time, and warns the
 * captive portal before it runs the upgrade tool. */
#ifndef UPGRADE_ORCH_H
#define UPGRADE_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateHttpUpgradeOrch(void);

#ifdef __cplusplus
}
#endif

#endif
