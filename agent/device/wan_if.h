/* Interface counters (WLAN, LAN Ethernet ports, WAN links), the WAN
 * interface, DSL link and line diagnostics, and the settings of the
 * WANIPConnection and WANPPPConnection objects. */
#ifndef AGENT_DEVICE_WAN_IF_H
#define AGENT_DEVICE_WAN_IF_H

#include <stdint.h>

#include <string>

#include "dev_func.h"

/* Shared by the units of this header. */
/* The first reply value of one request (RequestSendNoSave when no_save)
 * into out; 0, or -1 for a failed send or no value. */
int wan_ask(const char *module, uint32_t type, const char *key, const char *value, const char *filter, int no_save,
            std::string *out);
/* One wrapped set of its own (RequestSend); 0 when orch took it. */
int wan_store(const char *module, const char *key, const char *value);
/* Op 2's answer: the pairs (a1, b1) and, when a2 is given, (a2, b2). 0 or
 * -1 when memory runs out. */
int wan_noti_pairs(void *value, const char *a1, const char *b1, const char *a2, const char *b2);
/* Op 2's answer for a parameter that names no event or setting to watch. Callers return its result
   directly and pass 0 as rc. */
int wan_noti_none(void *value, int rc);
/* Counter texts: an unsigned 64-bit decimal number, of which the low 32
 * bits are kept (the TR-098 counters are unsignedInt and wrap). 0 or -1. */
int dev_counter_parse(const char *text, uint32_t *out);
/* The counter of a Linux interface through conn-0's net_dev_stats: 0 and
 * *out; -1 when orch gave no value; -2 when the answer is not a number. */
int dev_net_counter(const char *ifname, const char *counter, int no_save, uint32_t *out);
/* An unsignedInt into the engine's 32-bit value. */
void dev_put_u32(void *value, uint32_t v);

/* WLAN totals and statistics, LAN Ethernet port and WAN Ethernet counters. */
int dev_WLAN_TotalBytesSent(int op, void *value, int *locate, char **argv, int argc);
/* This and the following counter handlers share one shape: op picks get, set or op 2, value is
   read or written in place, and locate holds the instance numbers. Handlers are reached through
   this shape, so a signature must not change alone. */
int dev_WLAN_TotalBytesReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TotalPacketsSent(int op, void *value, int *locate, char **argv, int argc);
int dev_WLAN_TotalPacketsReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANErrorsPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANErrorsPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANUnicastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANUnicastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANDiscardPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANDiscardPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANMulticastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANMulticastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANBroadcastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANBroadcastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_WLANUnknownProtoPktRx(int op, void *value, int *locate, char **argv, int argc);
/* The LAN Ethernet group follows the same calling form, with its instance numbers in locate. */
int dev_LANEthIntCfgStats_BytesSent(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_BytesReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_PacketsSent(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_PacketsReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_UnicastPacketsSent(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_UnicastPacketsReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_MulticastPacketsSent(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_MulticastPacketsReceived(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_DiscardPacketsSent(int op, void *value, int *locate, char **argv, int argc);
int dev_LANEthIntCfgStats_DiscardPacketsReceived(int op, void *value, int *locate, char **argv, int argc);
/* The WAN Ethernet counters, again with the common parameters. */
int dev_EthTotalPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthTotalPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthUnicastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthUnicastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthMulticastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthMulticastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthBroadcastPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthBroadcastPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthErrorsPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthErrorsPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthDiscardPktTx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthDiscardPktRx(int op, void *value, int *locate, char **argv, int argc);
int dev_EthUnknownProtoPktRx(int op, void *value, int *locate, char **argv, int argc);

/* WANCommonInterfaceConfig, WANDSLLinkConfig, StandardUsed and the
 * per-tone lists. */
int wan_conn_bytes(int dev, int conndev, int sent, uint32_t *out);
/* Sums wan_conn_bytes over the connection devices of dev; sent is 1 for sent and 0 for received
   bytes. A device without a reading is left out, the sum wraps at 32 bits, and the result is 0
   even when nothing could be read. out may be null. */
int wan_total_bytes(int dev, int sent, uint32_t *out);
/* Joins the values of one dsl-0 list with commas. out must hold DEV_VALUE_SIZE bytes; it is left
   alone when the request fails with -1, and a list too long for it ends early at a whole piece. */
int get_dsl_psd(const char *name, char *out);
/* Get only. Gives "Unavailable" for a WANDevice without connection devices, the DSL device's own
   text for a DSL link, and "Up" or "Down" for Ethernet. */
int dev_WANCommon_If_PhysicalLinkStatus(int op, void *value, int *locate, char **argv, int argc);
/* Get only. From WANDevice 2 on both rates are a fixed number and need no connection device; below
   that the DSL device is asked. */
int dev_WANCommon_If_Layer1UpstreamMaxBitRate(int op, void *value, int *locate, char **argv, int argc);
int dev_WANCommon_If_Layer1DownstreamMaxBitRate(int op, void *value, int *locate, char **argv, int argc);
/* Totals over the whole WANDevice. A get succeeds even if some connection devices give no count,
   so the number can be lower than the real traffic. */
int dev_WANCommon_If_TotalBytesSent(int op, void *value, int *locate, char **argv, int argc);
int dev_WANCommon_If_TotalBytesReceived(int op, void *value, int *locate, char **argv, int argc);
/* Bytes sent by one connection device, named by locate[0] and locate[1]. A missing count is an
   error here, unlike in the totals. */
int dev_up_wan_stat(int op, void *value, int *locate, char **argv, int argc);
/* The received side of the same counter. */
int dev_down_wan_stat(int op, void *value, int *locate, char **argv, int argc);
/* The value is text of the form "vpi/vci", for example "8/35". A malformed or out-of-range pair
   gives -2, and a changed pair gives 1, since it takes effect at the restart. */
int dev_WANConnectionDev_LinkConfig_DestinationAddress(int op, void *value, int *locate, char **argv, int argc);
/* Takes LLC or VCMUX in any case and stores it in capitals; any other word gives -1. */
int dev_WANConnectionDev_LinkConfig_ATMEncapsulation(int op, void *value, int *locate, char **argv, int argc);
/* Speaks the TR-098 names (UBR, CBR, VBR-nrt, VBR-rt) to the caller and the pvc entity's own names
   to the store. */
int dev_WANConnectionDev_LinkConfig_ATMQoS(int op, void *value, int *locate, char **argv, int argc);
/* The three cell settings share one path: 32-bit numbers outside, text on the pvc entity, and 1
   from a set that changed something. */
int dev_WANConnectionDev_LinkConfig_ATMPeakCellRate(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_LinkConfig_ATMSustainableCellRate(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_LinkConfig_ATMMaximumBurstSize(int op, void *value, int *locate, char **argv, int argc);
/* Accepts 0 to 4094 and answers -2 above that. */
int dev_WANConnectionDev_LinkConfig_VLANID(int op, void *value, int *locate, char **argv, int argc);
/* Get only. Translates the mode that dsl-0 reports into a TR-098 standard name, or an empty text
   for a mode it does not know. */
int dev_DSLStandardUsed(int op, void *value, int *locate, char **argv, int argc);
/* The six per-tone lists are get only and ignore locate, because they all come from the one line
   dsl-0. value must be a text buffer of DEV_VALUE_SIZE bytes. */
int dev_GAINSpsds(int op, void *value, int *locate, char **argv, int argc);
int dev_QLNpsds(int op, void *value, int *locate, char **argv, int argc);
int dev_SNRpsds(int op, void *value, int *locate, char **argv, int argc);
int dev_BITSpsds(int op, void *value, int *locate, char **argv, int argc);
int dev_HLOGpsds(int op, void *value, int *locate, char **argv, int argc);
int dev_HLINpsds(int op, void *value, int *locate, char **argv, int argc);

/* WANIPConnection and WANPPPConnection. */
int dev_WANX_Enable(int op, void *value, int *locate, char **argv, int argc);
/* Stored on an entity below the wan instance; a change is applied by a queued apply, so a set
   returns 0 and never 1. */
int dev_WANX_Name(int op, void *value, int *locate, char **argv, int argc);
/* Read from the running wan instance. A set is accepted with 0 and has no effect, and the same
   holds for the uptime. */
int dev_WANX_ConnectionStatus(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_Uptime(int op, void *value, int *locate, char **argv, int argc);
/* The three address parameters read the running value but write the static entity. On a link
   without one, a set succeeds only when it repeats the running value. */
int dev_WANConnectionDev_ExternalIPAdress(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_SubnetMask(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_DefaultGateway(int op, void *value, int *locate, char **argv, int argc);
/* Get only. While the PPP link is down the call returns 0 and leaves value unchanged. */
int dev_WANPPPConn_RemoteIPAddress(int op, void *value, int *locate, char **argv, int argc);
/* Leaves value unchanged and returns 0 for links that are not DHCP, so the caller should set value
   beforehand. */
int dev_WANIPConnection_LastConnectionError(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPPConn_LastConnectionError(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_MACAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPPConn_Username(int op, void *value, int *locate, char **argv, int argc);
/* A get returns 0 without touching value; the password can be set but not read. */
int dev_WANPPPConn_Password(int op, void *value, int *locate, char **argv, int argc);
/* Sizes from 1 to 1540 are accepted, others give -2, and a link that is not PPP gives -1. */
int dev_WANPPP_MaxMRUSize(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPP_MaxMTUSize(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPP_CurrentMRUSize(int op, void *value, int *locate, char **argv, int argc);
/* The four link-control settings are applied at once on a set, so a success means that both the
   store and the apply went through. */
int dev_WANPPPConn_PPPLCPEcho(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPPConn_PPPLCPEchoRetry(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPPConn_X_QEL_PPP_CONN_DELAY(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPPConn_X_QEL_PPP_CONN_DELAY_INC(int op, void *value, int *locate, char **argv, int argc);
/* Fixed at 1500, so locate is not used and a set to another size gives -2. */
int dev_WANIP_MaxMTUSize(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_DNSEnabled(int op, void *value, int *locate, char **argv, int argc);

#endif
