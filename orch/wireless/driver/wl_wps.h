/* The WPS toolbox of the driver layer: push-button and PIN sessions as
 * registrar (hostapd_cli) or enrollee (wpa_supplicant and wpa_cli), their
 * outcome, the core's WPS timers, the button, the configuration UUID and
 * sequence number, and the flag files under /var/asd. The session state is
 * the WPS part of the core instance's WirelessCorePrivate_s. */
#ifndef WL_WPS_H
#define WL_WPS_H

#include <stdint.h>

#include "wireless_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Instance_s;

/* Settings of the build, read here only. */
const char *WlWpsDefaultPin(void); /* the PIN used when none is given */
const char *WlWpsUuidKey(void);    /* HMAC key of WlGenerateUuid */

extern uint32_t WaitMeshLinkCount; /* mesh-link waits, reset by WlInitWPS */

void WlHandleWPSButton(struct Instance_s *core);
/* 0 when a session started or one is pending; 1 when the peer or PIN text
 * was refused (nothing run). peer NULL: "any"; pin NULL: the default PIN. */
int WlHandleWPSPIN(struct Instance_s *core, const char *peer, const char *pin, uint32_t client);
int WlStartWpsSupplicant(struct Instance_s *core); /* 0; 1 no configuration */
int WlStopWpsSupplicant(struct Instance_s *core);  /* 0 */
int WlApStaMode(uint32_t mode);                     /* 0 */
void WlWPS_InformError(struct Instance_s *core);
void WlWPS_InformOverlap(struct Instance_s *core);
void WlWPS_InformSuccess(struct Instance_s *core);
void WlInitWPS(struct Instance_s *core);
int WlWPSButtonState(void); /* 1 pressed; 0 not or unreadable */
/* MAC of a station asking for a configuration update into text (18
 * bytes): 0; -1 none pending or the request failed. */
int WlGetConfigUpdateNotify(const char *ifname, char *text);
int WlSetConfigUuidMask(const char *ifname, uint8_t *block); /* 0; -1 */
void WlUpdateConfigUUID_CSN(char *csn);                      /* 8 characters */
int WlGenerateUuid(char *out, const char *mac);              /* out: 37 bytes; 0 */
uint32_t WlNameToWPSRole(const char *name);
uint32_t WlNameToWPSState(const char *name);
int IsWirelessDefaultConfig(void);
void SetWirelessConfigured(void);
int WlSetWpsSetupLockState(uint32_t state);
int WlIsWpsSetupLocked(void);
int WlSetLastWpsConfigError(int32_t code);
int WlRetrieveLastWpsConfigError(void);
int generate_empty_wps_config(void);
int file_exists(const char *path);

#ifdef __cplusplus
}
#endif

#endif
