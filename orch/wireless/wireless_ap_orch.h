/* The wireless_ap manager: one instance per access point (BSS) of the
 * radio, wireless_ap-0 on wl0 and wireless_ap-N on wl0.N. A child of
 * wireless_core-0: it registers with the core, and the core's events move
 * its interface through the states WL_IF_DOWN to WL_IF_UP; its timer 31
 * starts hostapd a few seconds after the interface came up or joined its
 * bridge. */
#ifndef WIRELESS_AP_ORCH_H
#define WIRELESS_AP_ORCH_H

#include <stdint.h>

#include "wireless_records.h"
#include "wl_orch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WL_AP_SECURITY_SIZE 1024

/* Payload of EVT_WL_AP_SECURITY_BCAST: an access point's security for the
 * WDS links; zero-filled, always sent whole. */
typedef struct WirelessApSecurity_s {
  char sec_mode[17];
  WirelessWepSettings_s wep;
  WirelessWpaSettings_s wpa;
  char ssid[32]; /* zero-padded; a 32-character SSID has no terminator */
  uint8_t reserved[WL_AP_SECURITY_SIZE - 20 - sizeof(WirelessWepSettings_s) - sizeof(WirelessWpaSettings_s) - 32];
} WirelessApSecurity_s;

#ifdef __cplusplus
}

static_assert(sizeof(WirelessApSecurity_s) == WL_AP_SECURITY_SIZE, "WirelessApSecurity_s is 1024 bytes");

struct Instance_s;
struct TreeNode_s;

namespace wireless_ap {

/* Interface state machine: 0 reached or already held; 1 refused or a step
 * failed; -1 hostapd could not be stopped on the way down. */
int ChangeState(Instance_s *inst, uint32_t state);
/* Refills the settings block from the committed configuration: 0, or 1. */
int ReadConfig(const char *inst_name, WirelessApPrivate_s *ap);
/* Registers the access point with the core (EVT_WL_CORE_QUERY); 0. */
int QueryCore(Instance_s *inst);
/* acl_list from settings/acl/acl_list of a settings copy: 0, or 1. */
int ReadACList(TreeNode_s *settings, WirelessApPrivate_s *ap);
/* The item of the list (first 32 children) holding exactly mac, or NULL. */
TreeNode_s *FindACLItemByMAC(TreeNode_s *list, const char *mac);
/* Edit settings/acl/acl_list of the open transaction copy: 0, or 1. */
int AddACLItem(Instance_s *inst, const char *mac);
int RemoveACLItem(Instance_s *inst, const char *mac);

}  // namespace wireless_ap
#endif

#endif
