/* The access-point side of the wireless driver layer: each BSS's section of
 * /var/wlan.conf and its WEP lines, the wlconf commands of its interface,
 * hostapd's configuration file and its start, stop and recovery through the
 * process controller, site scans and station lists. */
#ifndef WL_AP_H
#define WL_AP_H

#include <stdint.h>
#include <stdio.h>

#include "wireless_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Instance_s;

/* ---- BSS configuration and interface control ---- */

/* Set from tx_ant by the BSS configuration: 3 auto, 1, 0. */
extern int32_t tx_ant_num;

int WlAPCreateInterface(WirelessApPrivate_s *ap);
/* The BSS's section of /var/wlan.conf, then its security configuration.
 * 0; 1 the file cannot be opened, a value holds a control byte (nothing is
 * written then) or the security writer failed. */
int WlAPConfigureInterface(WirelessApPrivate_s *ap);
int print_acl_list_to_file(FILE *f, const WirelessApSettings_s *settings);
/* The WEP lines of the interface: 0, 1 the file cannot be opened or a value
 * holds a control byte (nothing written). */
int WlInstSetWEPParams(const char *ifname, WirelessWepSettings_s wep);
int WlInstDisableSecurity(void);
int WlAPGetIFaceUp(WirelessApPrivate_s *ap);
int WlAPGetIFaceDown(WirelessApPrivate_s *ap);
int WlDestroyInterface(const char *ifname);
/* MAC text to six bytes: 1 when six octets were read, else 0. */
int wl_ether_atoe(const char *text, uint8_t *out);
/* Six bytes as "XX:XX:XX:XX:XX:XX" in a static buffer. */
char *wl_ether_etoa(const uint8_t *addr);

/* ---- hostapd authenticator ---- */

/* WL_HOSTAPD_RECOVER_LIMIT and _WINDOW: wireless_records.h. */

int WlAPStartAuthDaemonHostapd(struct Instance_s *inst);
int WlAPStopAuthDaemon(struct Instance_s *inst);
/* 0 nothing to do or restarted; 1 a restart failed; 2 the access point's
 * recover limit is reached and hostapd stays down. */
int WlAPHandleAuthDaemonExitHostapd(struct Instance_s *inst);
/* 0, or 2 when hostapd's file cannot be written. */
int WlGenerateSecurityConfig(const char *ifname, WirelessApPrivate_s *ap);
/* Writes /var/hostapd.conf.<if> (owner only): 0, or -1. */
int generate_security_config_hostapd(const char *ifname, WirelessApSettings_s settings, const char *bridge);
int setup_ap_wpa_security(const char *ifname, FILE *f, const char *ssid, const char *sec_mode,
                          const WirelessApSettings_s *settings);
void setup_radius_security(FILE *f, WirelessWpaSettings_s wpa);
/* 0, or 2 when the controller did not get the request. */
int WlStartAuthenticator(struct Instance_s *inst, const char *ifname);
int WlStopAuthenticator(struct Instance_s *inst);
/* 1 the interface's address is universally administered (or unreadable),
 * 0 locally administered or no socket. */
int WlIsMainAP(const char *ifname);
/* PCStart's and PCStop's results: 0 sent, 1 not. */
int start_authenticator_hostapd(struct Instance_s *inst, const char *ifname);
int stop_authenticator_hostapd(struct Instance_s *inst);

/* ---- Scan results and station lists ---- */

typedef struct WlScanResult_s {
  char ssid[33];
  char mac[20];
  uint32_t channel;
  char rssi[8];
  char security[16];
  char protocol[20];
  struct WlScanResult_s *next;
} WlScanResult_s;

typedef struct WlStationInfo_s {
  char sta_mac[20];
  uint32_t time;
  int32_t rssi;
  char rate[16];
  char tx_bytes[32];
  char rx_bytes[32];
  char tx_packets[32];
  char rx_packets[32];
  struct WlStationInfo_s *next;
} WlStationInfo_s;

#define WL_SCAN_PARAMS_SIZE 192
#define WL_SCAN_BUF_SIZE 130048
#define WL_MACLIST_SIZE 1540
#define WL_MACLIST_MAX 256
#define WL_STA_INFO_SIZE 400
#define WL_BSS_VERSION 109
#define WL_BSS_VERSION_OLD 107

/* The sleeps of a scan go through this (milliseconds); tests replace it. */
extern void (*wl_scan_sleep)(unsigned ms);

int WlProcessAPScan(WirelessCorePrivate_s *core, int passes);
int WlPrintAPScanResults(WirelessCorePrivate_s *core);
int WlSortScanRes(WirelessCorePrivate_s *core);
int WlCleanScanResults(WirelessRadioSettings_s *settings);
int WlCleanHiddenScanResults(WirelessRadioSettings_s *settings);
int GetScanInfo(const char *ifname, uint8_t *buffer, uint32_t size);
/* Adds the records of a fetched buffer of size bytes (at least 12). */
void WriteScanList(const uint8_t *buffer, uint32_t size, WirelessCorePrivate_s *core);
/* One BSS record of len bytes (its own length field bounded by the caller). */
void AddBSSInfoToList(const uint8_t *record, uint32_t len, WirelessCorePrivate_s *core);
void FindMode(uint32_t channel, char *text, const uint8_t *rates, uint32_t count, int ncap, uint32_t version);
void FindSecurity(char *text, uint16_t capability, const uint8_t *elements, int length);
int GetWPAMode(const uint8_t *elements, int length);
const uint8_t *ParseTlvs(const uint8_t *buffer, int length, int id);
int IsWPAIE(const uint8_t **element, const uint8_t **buffer, int *length);

int WlAPGetSTAList(const char *ifname, WirelessApSettings_s *settings);
int AddStationInfo(const char *ifname, const uint8_t *address, WirelessApSettings_s *settings);
int WlCleanSTAList(WirelessApSettings_s *settings);
int WlCleanupSTAList(WirelessApSettings_s *settings);
int WlSortSTAListByAssoctime(WirelessApSettings_s *settings);
int WlGetAuthState(const char *ifname, const char *mac);
/* A node's fields from the driver's station record (len bytes, the
 * record's size at least; shorter: untouched). */
void WlFillStationInfo(WlStationInfo_s *node, const uint8_t *address, const uint8_t *record, uint32_t len);
/* The station list of an association-list buffer of size bytes. */
void AddStationsFromList(const char *ifname, const uint8_t *buffer, uint32_t size, WirelessApSettings_s *settings);

#ifdef __cplusplus
}
#endif

#endif
