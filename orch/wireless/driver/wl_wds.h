/* WDS links and the station side of the Broadcom backend: the WDS lines of
 * /var/wlan.conf, the link keys, the peers' signal readings and the station
 * supplicant. */
#ifndef WL_WDS_H
#define WL_WDS_H

#include <stdint.h>

#include "wireless_records.h"

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

struct Instance_s;

int WlWDSCreateInterface(WirelessWdsPrivate_s *wds);
/* Adds the link's peer to the WDS peer list of /var/wlan.conf and names the
 * link by its position (wds0.1 to wds0.4): 0; 1 when the file cannot be
 * read or replaced, or the peer is not a MAC address (nothing written). */
int WlWDSConfigureInterface(WirelessWdsPrivate_s *wds);
/* Link security of a WDS instance: 0 done or nothing to do; 1 refused
 * (instance stopping) or the key could not be installed. */
int WlWDSStartAuthDaemon(struct Instance_s *inst);
/* Installs the link's WPA key with wdskey: 0; 3 not a WPA mode; 1 when the
 * peer is not a MAC address, the passphrase is not 8 to 63 characters or
 * wdskey failed. */
int WlStartWDS_WPADaemon(struct Instance_s *inst);
/* Switches the link's security off with wdskey: 0. */
int WlStopWDS_WPADaemon(struct Instance_s *inst);
/* RSSI in dBm of a peer on an interface; 1 on failure. */
int WlGetRSSI(const char *ifname, const char *mac);
/* Weakest RSSI of wl0's WDS peers; 0 with none; 1 on failure. */
int WlGetMinWDSRSSI(void);
/* 1: strongest reading below 0 of wl0's WDS peers (0 with none);
 * 2: the reading of wifi0; else 1. */
int WlGetMaxRSSI(int kind);
/* RSSI of the access point sta0 is joined to as "%i" into text (12 bytes):
 * 1; 0 on failure, text untouched. */
int WlGetConnectedAPRssi(char *text);
/* Station side: wpa_supplicant on the core's station interface through the
 * process controller (the core instance's record holds the settings). */
extern uint32_t sta_recover_count; /* restarts by WlHandleSTADaemonExit */
int WlStartClientDaemon(struct Instance_s *core);
int WlStopSTADaemon(struct Instance_s *core);
int WlHandleSTADaemonExit(struct Instance_s *core);

void WlQosConfigure(void);
int WlWDSSecurityConfig(void *unused);
int WlSTACreateInterface(void *unused);
int WlSTAConfigureInterface(void *unused);

#ifdef __cplusplus
}

/* The WDS lines of a wlan.conf text with peer mac added: the peer list line
 * gains "<mac> \n", the time-out line follows it, every other line stays;
 * ifname (16 bytes) gets the link's name by position, or keeps it with
 * four peers listed. A peer already listed (in any case) keeps its place
 * and name, and the text is returned as it was. */
std::string WlWdsAddPeer(const std::string &conf, const char *mac, char *ifname);
#endif

#endif
