/* The Broadcom backend of the wireless driver layer, radio side: driver
 * loading, interface names, the radio section of /var/wlan.conf, transmit
 * power, and the driver queries. */
#ifndef BCM_WL_COMMON_H
#define BCM_WL_COMMON_H

#include <stdint.h>
#include <stdio.h>

#include "wireless_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct WlChannelEntry_s;

/* Transmit power in mW for 0 to 20 dBm. */
extern const uint32_t wl_txpower_dbmtomw[21];

int WlLoadModules(void);
int WlUnloadModules(void);
int WlLoadSTAModules(void);
int WlUnloadSTAModules(void);

/* Interface names from instance names (out: 16 bytes). */
int WlGetWifiIFaceNameFromInstID(const char *inst, char *out);
int WlGetAPIFaceNameFromInstID(const char *inst, char *out);
int WlGetAPIFPrefix(const char *ifname, char *out);
int WlGetWDSIFaceNameFromInstID(const char *inst, char *out);
int WlGetSTAIFaceNameFromInstID(const char *inst, char *out);

/* Opens /var/wlan.conf for appending (made owner-only: it holds keys);
 * NULL on failure. Every writer of the file uses it. */
FILE *WlConfOpen(void);

int WlCoreConfigure(WirelessRadioSettings_s *radio, const char *ifname);
int WlChipSetTXpower(const char *ifname, const WirelessRadioSettings_s *radio);
int set_txpower(const char *ifname, int offset, int base);
int WlCorePostRestart(void);

/* Driver queries. */
uint32_t WlGetChipIDFromDriver(const char *ifname);
uint32_t WlGetDFSInfoFromDriver(const char *ifname, struct WlChannelEntry_s *row);
int WlIsRadarSensitive(const char *ifname, uint32_t channel);
int WlDeinitScanIface(void);
int WlGetCurrentChannel(const char *ignored);
int WlTotalMicFailures(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
