/* Records of the wireless managers (wireless_core, wireless_ap,
 * wireless_wds), the payloads of the core/child protocol and the globals of
 * the wireless code. The managers hang the private records on their
 * instances; the driver layer (driver/) reads and writes their fields. */
#ifndef WIRELESS_RECORDS_H
#define WIRELESS_RECORDS_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface states of an access point or WDS link. */
enum {
  WL_IF_DOWN = 0,
  WL_IF_CREATING = 1,
  WL_IF_CREATED = 2,
  WL_IF_CONFIGURING = 3,
  WL_IF_CONFIGURED = 4,
  WL_IF_UPPING = 5,
  WL_IF_UP = 6
};

/* States of the wireless core. */
enum { CORE_DOWN = 0, MODULES_LOADED = 1, CORE_CONFIGURED = 2, CORE_UP = 3 };

/* Station-mode states. */
enum { STA_NONE = 0, STA_DOWN = 1, STA_CONNECTING = 2, STA_CONNECTED = 3, STA_SCANNING = 4 };

/* The longest WEP key a setting may hold (58 characters); the key fields
 * hold it whole, so no accepted key is cut. */
#define WL_WEP_KEY_MAX 58

typedef struct WirelessWepSettings_s {
  char auth_type[17];
  uint32_t key_type;
  uint32_t key_index;
  char keys[4][WL_WEP_KEY_MAX + 1];
} WirelessWepSettings_s;

typedef struct WirelessWpaSettings_s {
  uint32_t auth_type;
  char password[65];
  uint32_t rekey_interval;
  uint8_t wpa2_rsn_preauth;
  char radius_addr[17];
  uint32_t radius_port;
  char radius_key[65];
  uint32_t radius_reauth_period;
} WirelessWpaSettings_s;

struct WlScanResult_s;
struct WlStationInfo_s;

typedef struct WirelessRadioSettings_s {
  uint32_t slottime;
  uint32_t acktimeout;
  uint32_t ctstimeout;
  uint32_t range;
  uint32_t channel; /* 0: automatic */
  int32_t auto_channel;
  uint32_t freq;    /* 2400 or 5000 */
  uint32_t chanbw;  /* 20 or 40 */
  uint8_t obss_coex;
  uint32_t chan_extension;
  int32_t txpower;  /* dB below full power */
  char txmode[6];
  uint8_t turbog;
  uint32_t scan_status;
  struct WlScanResult_s *scan_results;
} WirelessRadioSettings_s;

typedef struct WirelessChildEntry_s {
  char name[32]; /* empty: a free slot */
  uint32_t if_state;
  /* Registration rounds: the latest one asked of this child and the latest
   * one it answered; the radio waits while the first is ahead. */
  uint32_t round_asked;
  uint32_t round_answered;
  /* The child's instance ran when it registered: once it is stopped or
   * gone, the child is not waited for. */
  uint8_t seen_running;
} WirelessChildEntry_s;

typedef struct WirelessStaSettings_s {
  uint8_t enabled;
  uint32_t state;
  char ssid[33];
  char mac[18];
  char sec_mode[16];
  char bridge_name[16];
  WirelessWepSettings_s wep;
  WirelessWpaSettings_s wpa;
  char ifname[16];
  uint32_t supplicant_running;
  char supplicant_wps_arg[64];
} WirelessStaSettings_s;

#define WL_MAX_AP_CHILDREN 4
#define WL_MAX_WDS_CHILDREN 4

typedef struct WirelessCorePrivate_s {
  uint8_t enabled;
  uint32_t core_state;
  char radio_ifname[16];
  WirelessRadioSettings_s radio;
  WirelessChildEntry_s ap_children[WL_MAX_AP_CHILDREN];
  WirelessChildEntry_s wds_children[WL_MAX_WDS_CHILDREN];
  char radio_bridge[16];
  WirelessStaSettings_s sta;
  uint32_t nosec_page_state;
  uint32_t maxuser_page_state;
  uint8_t wps_enabled;
  uint8_t wps_configured;
  uint32_t wps_role;   /* 1 registrar, 0 enrollee */
  uint32_t wps_state;  /* 1 unconfigured, 2 configured */
  uint32_t wps_status; /* 0 running, 1 success, 2 failure, 3 overlap */
  uint8_t wps_busy;
  uint8_t wps_apply_required;
  char wps_pin[9];
  char trusted_pin[33];
  uint8_t config_uuid[24];
  char active_pin_bssid[18];
  uint32_t reg_round;       /* latest registration round asked, 0 before any */
  uint32_t reg_bcast_round; /* latest round asked of every child */
  /* Children the registry was emptied of (restart, all down): each owes the
   * latest round asked of every child until it registers again, or until
   * its instance is gone or switched off. Empty names are free. */
  char reg_awaited[WL_MAX_AP_CHILDREN + WL_MAX_WDS_CHILDREN][32];
} WirelessCorePrivate_s;

#define WL_MAX_ACL 32

typedef struct WirelessApSettings_s {
  char ssid[33];
  uint8_t ssid_hidden;
  char frag_thres[7];
  uint32_t beacon_int;
  uint8_t prot_mode;
  char tx_rate[9];
  uint32_t isolation;
  char sec_mode[17];
  WirelessWepSettings_s wep;
  WirelessWpaSettings_s wpa;
  uint32_t acl_mode;
  char acl_list[WL_MAX_ACL][19];
  struct WlStationInfo_s *sta_list;
  uint8_t wps_enabled;
  char uuid[37];
  char wps_config_methods[129];
  uint32_t wps_setup_locked;
  uint32_t wps_temporary_lock;
} WirelessApSettings_s;

/* Each access point restarts its hostapd after an end of its own at most
 * this many times within any this many seconds. */
#define WL_HOSTAPD_RECOVER_LIMIT 5
#define WL_HOSTAPD_RECOVER_WINDOW 120

typedef struct WirelessApPrivate_s {
  uint8_t enabled;
  uint32_t if_state;
  uint32_t authd_state; /* 0 not running, 1 started, 2 stop requested */
  char radio_ifname[16];
  char bridge_name[16];
  char ifname[16];
  WirelessApSettings_s settings;
  /* The uptime seconds of hostapd's last restarts after ends of its own,
   * oldest first, authd_restarts of them; cleared each time the interface
   * is raised. */
  uint32_t authd_restarts;
  int32_t authd_restart_at[WL_HOSTAPD_RECOVER_LIMIT];
} WirelessApPrivate_s;

typedef struct WirelessWdsPrivate_s {
  uint8_t enabled;
  uint32_t if_state;
  int32_t rssi;
  char radio_ifname[16];
  char bridge_name[16];
  char ifname[16];
  char peer_mac[18];
  char sec_mode[16];
  WirelessWepSettings_s wep;
  WirelessWpaSettings_s wpa;
  /* 1 while the link's security is in place (its key installed, or a mode
   * without one); cleared on every way down. The interface is raised only
   * while it is set. */
  uint8_t secured;
} WirelessWdsPrivate_s;

/* Payload of EVT_WL_MODULES_LOADED, always sent whole. */
typedef struct WirelessCoreInfo_s {
  uint32_t reserved; /* 0 */
  uint8_t wps_enabled;
  uint8_t wps_configured;
  uint8_t pad[74];
} WirelessCoreInfo_s;

/* Payload of EVT_WL_CORE_QUERY and EVT_WL_IFACE_CREATED, zero-filled. */
typedef struct WirelessChildInfo_s {
  char ifname[16];
  uint32_t kind; /* 0 access point, 1 WDS link */
  uint32_t if_state;
  /* EVT_WL_CORE_QUERY: the round of the registration request answered; 0
   * when the child reports of its own accord. A shorter payload reads 0. */
  uint32_t round;
} WirelessChildInfo_s;

/* Payload of EVT_WL_CORE_REQ_QUERY: the round the core asks. */
typedef struct WirelessRegRequest_s {
  uint32_t round;
} WirelessRegRequest_s;

/* The round of a registration request as received; 0 when it names none. */
static inline uint32_t WlRegRequestRound(const void *data, uint32_t size) {
  WirelessRegRequest_s req;
  req.round = 0;
  if (data && size >= sizeof req) memcpy(&req, data, sizeof req);
  return req.round;
}

/* Globals of the wireless code, set by the wireless core. */
extern int32_t dfs_mode;   /* boot variable DFS_MODE, default 2 */
extern int32_t fcc_reg;    /* boot variable FCC_REG, default 0 */
extern char mimo_cap[4];   /* settings/mimocap */
extern char tx_ant[5];     /* settings/txant */
extern int wireless_debug; /* traces also on the console when not 0 */

#ifdef __cplusplus
}

static_assert(sizeof(WirelessCoreInfo_s) == 80, "WirelessCoreInfo_s is 80 bytes");
static_assert(sizeof(WirelessChildInfo_s) == 28, "WirelessChildInfo_s is 28 bytes");
static_assert(sizeof(WirelessRegRequest_s) == 4, "WirelessRegRequest_s is 4 bytes");
#endif

#endif
