/* LANDevice.{i}.WLANConfiguration.{j}: the radio and access-point settings,
 * security and WPS state, and the associated stations. WLANConfiguration j
 * is wireless_ap-(j-1) (and wireless_wds-(j-1) for the WDS peer); radio-wide
 * values live in wireless_core-0 whatever j is. Every write that orch takes
 * queues "wireless_core-0:apply". */
#ifndef AGENT_DEVICE_WLAN_H
#define AGENT_DEVICE_WLAN_H

#include "dev_func.h"

/* Nine, not ten, because the numbers run from 1: station 9 still fits in one digit, while station
   10 would take two. Raising this value alone is not enough, since code that names a station by a
   single digit must change with it. */
#define WLAN_MAX_STATIONS 9 /* AssociatedDevice numbers one digit can name */

/* Radio and basic settings. */
int dev_WLAN_Enable(int op, void *value, int *locate, char **argv, int argc);
/* The functions here that take op share one signature, so a single function-pointer type can hold
   them. Because value is a void pointer, the compiler cannot check what a caller passes through
   it; caller and handler must agree on its type for the given op. A changed parameter list has to
   be changed in the whole family. */
int dev_WLAN_RadioEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Status(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_SSID(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANName(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_BSSID(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Channel(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANAutoChanEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANChannelsInUse(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_PossibleChannels(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Standard(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_MaxBitRate(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_AutoRateFallBackEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_BasicDataTransmitRates(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_PossibleDataTransmitRates(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_OperationalDataTransmitRates(int op, void *value, int *locate, char **argv, int argc);
/* This is a separate function from dev_WLAN_TransmitPower, which differs only by an underscore.
   The signatures match, so putting one where the other is meant still compiles without a warning. */
int dev_WLANTransmitPower(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TransmitPower(int op, void *value, int *locate, char **argv, int argc);
/* The same care applies here: this and dev_WLAN_TransmitPowerSupported are two symbols with
   interchangeable types, so check the exact name when wiring up either. */
int dev_WLANTransPowSup(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TransmitPowerSupported(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_BeaconAdvertisementEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANSSIDAdv(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_MACAddressControlEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_DeviceOperationMode(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_PeerBSSID(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_InsecureOOBAccessEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_wlandev(int op, void *value, int *locate, char **argv, int argc);
/* The instance functions take a list and a locate array instead of op and value, so they do not
   fit the handler pointer type. No capacity is passed with list, so the caller has to know
   beforehand how much room is needed. */
int get_lan_instance(int *list, int *locate);
/* Instance numbers are one higher than the section index: wireless_ap-0 belongs to
   WLANConfiguration 1 and wireless_ap-1 to WLANConfiguration 2. Mixing the two up selects the
   neighbouring access point. */
int get_wlan_instance(int *list, int *locate);

/* Security and WPS state. */
int dev_WLAN_BeaconType(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_BasicEncryptionModes(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_WPAEncryptionModes(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_IEEE11iEncryptionModes(int op, void *value, int *locate, char **argv, int argc);
/* 0 when the access point's "sec_mode" goes with the encryption mode text
 * written, else -1; writes nothing. */
int is_valid_mode(const char *value, const int *locate);
/* Code that calls is_valid_mode must compare its result with 0, because a match gives 0 and a
   mismatch gives -1, which C treats as true. */
int dev_WLAN_BasicAuthenticationMode(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_WPAAuthenticationMode(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_AuthenticationServiceMode(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_WEPEncryptionLevel(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_WEPKeyIndex(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_WEPKey(int op, void *value, int *locate, char **argv, int argc);
int dev_wep_inst(int *list, int *locate);
int dev_WLAN_KeyPassphrase(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_PreSharedKey_PreSharedKey(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_PreSharedKey_AssociatedDeviceMACAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_presharedkey_inst(int *list, int *locate);
int dev_WLAN_WPSState(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TotalPSKFailures(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TotalIntFailures(int op, void *value, int *locate, char **argv, int argc);
/* Object functions have the same type as the parameter handlers, so the compiler will not notice
   if one is registered in place of the other. */
int dev_obj_wep(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_preshared(int op, void *value, int *locate, char **argv, int argc);

/* Associated stations. */
int dev_WLAN_TotalAssociations(int op, void *value, int *locate, char **argv, int argc);
/* As with the other instance functions, list arrives without a length, so its size is a matter of
   agreement between caller and callee. */
int dev_WLAN_Associations_inst(int *list, int *locate);
int dev_WLAN_Assoc_DeviceMACAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Assoc_DeviceRSSI(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Assoc_DeviceIPAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_Assoc_DeviceAuthState(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_wlan_assoc(int op, void *value, int *locate, char **argv, int argc);

#endif
