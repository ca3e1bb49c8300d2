/* Vendor-neutral functions of the wireless driver layer: tracing, the
 * capability tables and their lists, the setting validators and
 * conversions, and the traffic counters and signal percentage. */
#ifndef WL_COMMON_H
#define WL_COMMON_H

#include <stdint.h>
#include <stdio.h>

#include "wireless_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "started\n" and "finished(ret=%i)\n" at level 7, also on the console
 * behind "file:function:line:" while wireless_debug is not 0. */
void WlTrace(const char *file, const char *func, int line, const char *text);
void WlTraceRet(const char *file, const char *func, int line, int ret);
#define WL_TRACE_START() WlTrace(__FILE__, __func__, __LINE__, "started\n")
#define WL_TRACE_END(ret) WlTraceRet(__FILE__, __func__, __LINE__, (ret))

/* Capability rows. */
typedef struct WlRateEntry_s {
  char rate[16];
  char mode[16];
  uint32_t chanbw;
  int32_t mcs;
} WlRateEntry_s;

typedef struct WlFreqEntry_s {
  uint32_t freq;
  char name[16];
  uint32_t default_channel;
  char default_mode[16];
} WlFreqEntry_s;

typedef struct WlModeEntry_s {
  char label[16];
  char mode[16];
  uint32_t freq;
  uint32_t default_chanbw;
  char security[64];
} WlModeEntry_s;

/* Filter bits of a channel row. */
#define WL_CHAN_NEEDS_DFS 1
#define WL_CHAN_NOT_NON_FCC 2
#define WL_CHAN_NOT_FCC 4
#define WL_CHAN_ONLY_NO_DFS 8

typedef struct WlChannelEntry_s {
  uint32_t channel;
  uint32_t freq;
  uint32_t available_at; /* DFS: seconds of the core's clock; 0 usable */
  uint32_t flags;
} WlChannelEntry_s;

typedef struct WlTxPowerEntry_s {
  int32_t offset;
  char label[8];
  uint32_t freq;
} WlTxPowerEntry_s;

typedef struct WlChanBwEntry_s {
  uint32_t chanbw;
  char mode[8];
} WlChanBwEntry_s;

typedef struct WlRowNode_s {
  void *row;
  struct WlRowNode_s *next;
} WlRowNode_s;

/* Room of each 5 GHz table; the tables hold no rows (counts 0). */
#define WL_ROWS_5GHZ 32

extern WlRateEntry_s wl_rates[];
extern int wl_ratescount;
extern WlRateEntry_s wl_rates_mimo_2[];
extern int wl_ratescount_mimo_2;
extern WlFreqEntry_s wl_freqs_24[];
extern int wl_freqscount_24;
extern WlFreqEntry_s wl_freqs_5[WL_ROWS_5GHZ];
extern int wl_freqscount_5;
extern WlModeEntry_s wl_modes_24[];
extern int wl_modescount_24;
extern WlModeEntry_s wl_modes_5[WL_ROWS_5GHZ];
extern int wl_modescount_5;
extern WlChannelEntry_s wl_chans_24[];
extern int wl_chanscount_24;
extern WlChannelEntry_s wl_chans_5[WL_ROWS_5GHZ];
extern int wl_chanscount_5;
extern WlTxPowerEntry_s wl_txpowers_24[];
extern int wl_txpowerscount_24;
extern WlTxPowerEntry_s wl_txpowers_5[WL_ROWS_5GHZ];
extern int wl_txpowerscount_5;
extern WlChanBwEntry_s wl_chanbws_24[];
extern int wl_chanbwscount_24;
extern WlChanBwEntry_s wl_chanbws_5[WL_ROWS_5GHZ];
extern int wl_chanbwscount_5;

/* List functions: *list is set to NULL first, then one node per selected
 * row in table order (2.4 GHz first); 0. The caller frees the nodes. */
int WlGetRateList(const char *ifname, const char *mode, uint32_t chanbw, WlRowNode_s **list);
int WlGetFreqList(const char *ifname, WlRowNode_s **list);
int WlGetModeList(const char *ifname, uint32_t freq, WlRowNode_s **list);
int WlGetChannelList(const char *ifname, uint32_t freq, WlRowNode_s **list);
int WlGetTXPowerList(const char *ifname, uint32_t freq, WlRowNode_s **list);
int WlGetChanBWList(const char *ifname, const char *mode, WlRowNode_s **list);
void WlFreeRowList(WlRowNode_s *list);

int WlDFSChannelFilter(void);
int Wl_dfs_fcc_filter(const WlChannelEntry_s *row);
int WlGetMcsidxOfRate(const char *rate);
void WlDisable_mimo_2_rates(void);
void WlDisable5Ghz(void);
int WlGetChipID(const char *ifname, char *name);

/* Validators: 0 valid, 1 invalid. Texts that reach configuration files
 * must be printable (no byte below 0x20, no 0x7F). */
int WlCheckTxmode(const char *freq, const char *txmode);
int WlCheckChannelValidity(const char *ifname, char *channel);
int WlCheckSSIDValidity(const char *ssid);
int WlCheckSecurityModeValidity(const char *mode);
int WlCheckWEPKeyIndexValidity(const char *index);
int WlCheckWEPKeyValidity(const char *key);
/* 8 to 63 printable characters (a passphrase) or exactly 64 hexadecimal
 * digits (a raw key). The one check of a WPA password: the access point's
 * reading of its settings and every set key of a password call it. */
int WlCheckWPAPasswordValidity(const char *password);
int WlCheckWPARekeyIntervalValidity(const char *interval);
int WlCheckWPARSNPreauthValidity(const char *flag);
int WlCheckWPARadiusAddrValidity(const char *addr);
int WlCheckWPARadiusPortValidity(const char *port);
int WlCheckWPARadiusKeyValidity(const char *secret);
int WlCheckWPARadiusEAPReauthValidity(const char *period);
int WlCheckWPSRoleValidity(const char *role);

int hexstr2bin(const char *hex, uint8_t *buf, size_t len);
int iw_ether_ntop(const uint8_t *addr, char *text);
char *ether_etoa(const uint8_t *addr);
void UpdateWirelessNoPasswordProxy(void);

/* Counters of /proc/net/dev: which 1 tx bytes, 2 rx bytes, 3 tx packets,
 * 4 rx packets, 5 collisions, 6 rx + tx dropped. 0; -1 value NULL or which
 * outside 1..6; -2 the file cannot be opened; -3 no line for ifname. */
int interface_get_counter(const char *ifname, int which, uint64_t *value);
/* The same over an open file (the reader of interface_get_counter). */
int interface_get_counter_from(FILE *f, const char *ifname, int which, uint64_t *value);

/* Signal percentage of an RSSI in dBm, 0 to 100. */
int RssiToSignalStr(int rssi);

/* Front-panel LEDs of the wireless code. LED numbers and colours go to the
 * LED control library as they are; LEDs 7 and 14 light green on this
 * board whatever colour is asked. */
#define WL_LED_WLAN 7
#define WL_LED_WLAN2 8
#define WL_LED_WPS 14
#define WL_LED_WIFIQUALITY 24
#define WL_LED_GREEN 1
#define WL_LED_RED 2
#define WL_LED_BLUE 3
#define WL_LED_WHITE 5
#define WL_LED_AMBER 6
/* Operations; on_ms and off_ms serve WL_LED_BLINK_ON_OFF only. */
#define WL_LED_ON 0
#define WL_LED_OFF 1
#define WL_LED_BLINK_ON 2
#define WL_LED_BLINK_OFF 3
#define WL_LED_BLINK_ON_OFF 4
struct Instance_s;
/* 0 when carried out, 1 for an undefined operation (no library call). */
int WlLedOperation(struct Instance_s *inst, uint32_t led, uint32_t colour, int32_t operation, int32_t on_ms,
                   int32_t off_ms);

#ifdef __cplusplus
}
#endif

#endif
