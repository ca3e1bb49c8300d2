/* What the wireless managers (wireless_core, wireless_ap, wireless_wds)
 * share: the core's instance name, the timer ids, the globals of the
 * channel availability check, and small helpers for the events they send
 * and read. */
#ifndef WL_ORCH_H
#define WL_ORCH_H

#include <stddef.h>
#include <stdint.h>

#include "wireless_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;
struct Instance_s;
struct Event_s;

#define WL_CORE_INSTANCE "wireless_core-0"

/* Timers of wireless_core-0. */
enum {
  WL_TMR_APPLY = 20,       /* re-read the settings, take the radio down and up */
  WL_TMR_BUTTON = 21,      /* push-button poll */
  WL_TMR_AUTHD_READY = 23, /* hostapd ready: scan, CAC or WPS start */
  WL_TMR_CONFIG_POLL = 25, /* configuration-update poll */
  WL_TMR_WPS_WALK = 26,    /* WPS walk time over */
  WL_TMR_WPS_INFORM = 27,  /* WPS inform start */
  WL_TMR_WPS_END = 28,     /* WPS inform end */
  WL_TMR_SECONDS = 29,     /* seconds clock of the DFS information */
  WL_TMR_CAC = 30,         /* channel availability check over */
  WL_TMR_MESH_LED = 32     /* weak WDS link LED check */
};
/* The one timer of an access point or a WDS link: start its authenticator. */
#define WL_TMR_AUTHD 31

/* 1 while the channel availability check (timer 30) runs: the push button
 * and "wps_pbc" are ignored. */
extern int32_t cacTimerActive;
/* 1: the next channel availability check lasts 1 s instead of 75 s. */
extern int32_t dont_start_cac;

struct Manager_s *CreateWirelessOrch(void);
struct Manager_s *CreateWirelessApOrch(void);
struct Manager_s *CreateWirelessWdsOrch(void);

/* The name of an interface state (WL_IF_DOWN to WL_IF_UP), or
 * "Oops. Unknown State!". */
const char *WlIfStateName(uint32_t state);

/* Sends EVT_IFACE_UP or EVT_IFACE_DOWN (priority 1) from inst carrying a
 * zero-filled IfaceInfo_s with only ifname set; dest NULL broadcasts. */
int WlSendIfaceEvent(struct Instance_s *inst, uint32_t type, const char *ifname, const char *dest);

/* Bridge and member names of an EVT_BRIDGE_* payload (BridgeIfaceInfo_s),
 * each cut to 15 characters; empty texts for a short or missing payload. */
void WlBridgeEventNames(const struct Event_s *e, char bridge[16], char member[16]);

#ifdef __cplusplus
}
#endif

#endif
