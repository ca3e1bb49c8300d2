// Interface counters: the WLAN access points' totals and Stats, the LAN
// Ethernet ports' Stats and the Ethernet counters of a WAN connection
// device, all read from conn-0's net_dev_stats; and the request helpers
// the WAN units share.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "dev_items.h"
#include "wan_if.h"
#include "wan_map.h"

// Turns interface counters into device parameters. Each handler made by the macros near the end
// binds one counter name to wlan_total or, through family, to one of three lookups. Those find the
// interface belonging to locate, and dev_net_counter then asks conn-0 for the counter's text and
// dev_counter_parse turns it into 32 bits. The paths differ mainly in how they find the interface
// and in whether an unanswered counter fails or reads 0. Nothing is remembered between calls, so
// every read queries again.
static_assert(std::is_same<decltype(&dev_WLANErrorsPktTx), dev_param_fn>::value, "parameter shape");

// Any fetch result other than kValue becomes -1, so a caller cannot tell a failed request from an
// answer without a value. out may be null when only the success matters.
int wan_ask(const char *module, uint32_t type, const char *key, const char *value, const char *filter, int no_save,
            std::string *out) {
  // The reply goes into a local first, so out keeps its old text when the fetch fails.
  std::string got;
  if (devitems::Fetch(module, type, key, value, filter, &got, no_save != 0) != devitems::kValue) return -1;
  if (out) *out = got;
  return 0;
}

int wan_store(const char *module, const char *key, const char *value) { return devitems::Store(module, key, value); }

int wan_noti_none(void *value, int rc) { return devitems::NotiNone(value, rc); }

// The first pair is required; if either half of the second is missing, only the first is handed to
// dev_noti_source. With two pairs, value receives a heap array of four heap copies, so the
// arguments need not outlive the call.
int wan_noti_pairs(void *value, const char *a1, const char *b1, const char *a2, const char *b2) {
  if (!value || !a1 || !b1) return -1;
  if (!a2 || !b2) return dev_noti_source(value, a1, b1);
  char **texts = static_cast<char **>(calloc(4, sizeof(char *)));
  if (!texts) return -1;
  const char *words[] = {a1, b1, a2, b2};
  bool ok = true;
  // The strdup stands left of the &&, so every slot is tried even after one has failed. Each then
  // holds a copy or null, and free accepts both.
  for (int i = 0; i < 4; ++i) ok = (texts[i] = strdup(words[i])) != nullptr && ok;
  if (!ok) {
    for (int i = 0; i < 4; ++i) free(texts[i]);
    free(texts);
    return -1;
  }
  auto *src = static_cast<dev_noti_sources *>(value);
  // The count is of pairs, not strings: 2 for the four texts a1, b1, a2, b2.
  src->count = 2;
  src->texts = texts;
  return 0;
}

// Writes out only on success; lookups that set it to 0 beforehand rely on this.
int dev_counter_parse(const char *text, uint32_t *out) {
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge number.
  // Demanding a digit first rejects these and the empty text.
  if (!text || !out || text[0] < '0' || text[0] > '9') return -1;
  // strtoull reports overflow through errno but does not clear it on success, so a stale value
  // would look like a failure.
  errno = 0;
  char *end = nullptr;
  // Parsed in at least 64 bits and then cut to the low 32, so a large counter wraps instead of
  // failing: 4294967301 gives 5.
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return -1;
  *out = static_cast<uint32_t>(v & 0xFFFFFFFFULL);
  return 0;
}

// The two failures are kept apart: -1 means no counter text was obtained, -2 that the text is no
// number. Callers use this to read a missing counter as 0 while still refusing a malformed one.
int dev_net_counter(const char *ifname, const char *counter, int no_save, uint32_t *out) {
  char key[64];
  // snprintf returns the length it needed, so a result of 64 or more means the key was cut. The
  // prefix takes 14 characters, which leaves 49 for the counter name.
  if (!ifname || !counter || snprintf(key, sizeof key, "net_dev_stats:%s", counter) >= static_cast<int>(sizeof key))
    return -1;
  std::string text;
  if (wan_ask("conn-0", REQ_QUERY, key, ifname, nullptr, no_save, &text) != 0) return -1;
  return dev_counter_parse(text.c_str(), out) == 0 ? 0 : -2;
}

// value must point at an int32_t. The bits are copied unchanged, so 4294967295 is stored as -1 and
// has to be read back as unsigned.
void dev_put_u32(void *value, uint32_t v) {
  int32_t bits;
  memcpy(&bits, &v, sizeof bits);
  *static_cast<int32_t *>(value) = bits;
}

namespace {

void say(const char *text) { dev_say(text); }

// The WLAN totals: the access point's interface, then its counter; any
// failure is a fault.
int wlan_total(int op, void *value, const int *locate, const char *counter) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  char ap[WAN_NAME_SIZE];
  std::string ifname;
  // locate[1] counts from 1 and the instances from 0, so 3 asks wireless_ap-2. Names over 15
  // characters are refused, the longest a Linux interface name can be.
  if (!locate || locate[1] < 1 || snprintf(ap, sizeof ap, "wireless_ap-%d", locate[1] - 1) >= (int)sizeof ap ||
      wan_ask(ap, REQ_QUERY, "ifname", nullptr, nullptr, 0, &ifname) != 0 || ifname.size() > 15) {
    say("@@@ Unable to get ifname\n");
    return -1;
  }
  uint32_t v = 0;
  // Both failure codes end the read here, whereas get_wlan_stat lets -1 pass as 0.
  if (dev_net_counter(ifname.c_str(), counter, 0, &v) != 0) {
    say("@@@ Unable to get counter\n");
    return -1;
  }
  dev_put_u32(value, v);
  return 0;
}

// Access point j is wl0 for 1 and wl0.(j-1) for 2 to 4; an unanswered
// counter reads 0, a text that is no number fails.
int get_wlan_stat(const int *locate, const char *counter, uint32_t *out) {
  // These names are fixed, while wlan_total asks the access point for its ifname.
  static const char *const kIfs[] = {"wl0", "wl0.1", "wl0.2", "wl0.3"};
  // Keeps the index into kIfs within 0 to 3.
  if (!locate || locate[1] < 1 || locate[1] > 4) return -1;
  *out = 0;
  // When the result is -1, the 0 written above stands as the answer, since dev_net_counter leaves
  // out alone on failure.
  return dev_net_counter(kIfs[locate[1] - 1], counter, 1, out) == -2 ? -1 : 0;
}

// Port j is eth-(j-1): its own interface's counters, not its bridge's.
int get_port_stat(const int *locate, const char *counter, uint32_t *out) {
  char eth[WAN_NAME_SIZE];
  std::string ifname;
  // For locate[1] of 3 this asks eth-2 for its name; an empty name fails too, as it identifies no
  // interface.
  if (!locate || locate[1] < 1 || snprintf(eth, sizeof eth, "eth-%d", locate[1] - 1) >= (int)sizeof eth ||
      wan_ask(eth, REQ_QUERY, "name", nullptr, nullptr, 1, &ifname) != 0 || ifname.empty())
    return -1;
  // A port counter without an answer is a failure, unlike the WLAN and WAN lookups.
  return dev_net_counter(ifname.c_str(), counter, 1, out) == 0 ? 0 : -1;
}

// The link interface of a WAN connection device: its rfc2684 entity's, else
// its wan_vlan entity's. 0 and the name (empty when the entity has none
// yet), or -1.
int wan_link_iface(int dev, int conndev, std::string *ifname) {
  // Both entity names start empty because the choice below tests their first character; when both
  // are filled, rfc wins.
  char wan[WAN_NAME_SIZE], rfc[WAN_NAME_SIZE] = "", vlan[WAN_NAME_SIZE] = "";
  if (get_WAN_name_of_WANDevice(dev, conndev, wan, sizeof wan) != 0) return -1;
  GetWanEntities(wan, nullptr, rfc, vlan, nullptr, nullptr, nullptr);
  const char *entity = rfc[0] ? rfc : vlan;
  if (!entity[0]) return -1;
  return wan_ask(entity, REQ_QUERY, "iface", nullptr, nullptr, 1, ifname);
}

// locate[0] is the WAN device and locate[1] its connection device.
int get_wan_eth_stat(const int *locate, const char *counter, uint32_t *out) {
  std::string ifname;
  if (!locate || wan_link_iface(locate[0], locate[1], &ifname) != 0) return -1;
  *out = 0;
  // Without a link interface there is nothing to count, so the read succeeds with 0 and conn-0 is
  // not asked.
  if (ifname.empty()) return 0;
  return dev_net_counter(ifname.c_str(), counter, 1, out) == -2 ? -1 : 0;
}

using Lookup = int (*)(const int *, const char *, uint32_t *);

// A read-only counter of a lookup family: set and op 2 fail.
int family(Lookup lookup, int op, void *value, const int *locate, const char *counter) {
  if (op != DEV_OP_GET) return -1;
  // The lookup fills a local, so a failed get leaves the caller's value untouched.
  uint32_t v = 0;
  if (lookup(locate, counter, &v) != 0) return -1;
  dev_put_u32(value, v);
  return 0;
}

}  // namespace

// The byte counters for callers that hold the two instance numbers instead of a locate array. Any
// nonzero sent picks the sent bytes. out is already 0 when a later step fails, so the return code
// must be checked to tell a fault from a zero count.
int wan_conn_bytes(int dev, int conndev, int sent, uint32_t *out) {
  if (!out) return -1;
  *out = 0;
  std::string ifname;
  if (wan_link_iface(dev, conndev, &ifname) != 0) return -1;
  if (ifname.empty()) return 0;
  return dev_net_counter(ifname.c_str(), sent ? "snd_byt" : "rcv_byt", 1, out) == -2 ? -1 : 0;
}

// The generated function must keep the dev_param_fn shape; argv and argc stay unnamed because no
// counter uses them.
#define WLAN_TOTAL(fn, counter) \
  int fn(int op, void *value, int *locate, char **, int) { return wlan_total(op, value, locate, counter); }
// The lookup argument decides how locate is read and what a missing answer means, so a handler
// moved to another lookup changes both.
#define FAMILY(fn, lookup, counter) \
  int fn(int op, void *value, int *locate, char **, int) { return family(lookup, op, value, locate, counter); }

// The strings are the part of the key after "net_dev_stats:", so they must match conn-0's spelling
// exactly. The handlers stand outside the unnamed namespace because other units link to them.
WLAN_TOTAL(dev_WLAN_TotalBytesSent, "snd_byt")
WLAN_TOTAL(dev_WLAN_TotalBytesReceived, "rcv_byt")
WLAN_TOTAL(dev_WLAN_TotalPacketsSent, "snd_pkt")
WLAN_TOTAL(dev_WLAN_TotalPacketsReceived, "rcv_pkt")

FAMILY(dev_WLANErrorsPktTx, get_wlan_stat, "errors_tx_packets")
FAMILY(dev_WLANErrorsPktRx, get_wlan_stat, "errors_rx_packets")
FAMILY(dev_WLANUnicastPktTx, get_wlan_stat, "unicast_tx_packets")
FAMILY(dev_WLANUnicastPktRx, get_wlan_stat, "unicast_rx_packets")
FAMILY(dev_WLANDiscardPktTx, get_wlan_stat, "discard_tx_packets")
FAMILY(dev_WLANDiscardPktRx, get_wlan_stat, "discard_rx_packets")
FAMILY(dev_WLANMulticastPktTx, get_wlan_stat, "mcast_tx_packets")
FAMILY(dev_WLANMulticastPktRx, get_wlan_stat, "mcast_rx_packets")
FAMILY(dev_WLANBroadcastPktTx, get_wlan_stat, "broadcast_tx_packets")
FAMILY(dev_WLANBroadcastPktRx, get_wlan_stat, "broadcast_rx_packets")
FAMILY(dev_WLANUnknownProtoPktRx, get_wlan_stat, "unknown_rx_packets")

FAMILY(dev_LANEthIntCfgStats_BytesSent, get_port_stat, "snd_byt")
FAMILY(dev_LANEthIntCfgStats_BytesReceived, get_port_stat, "rcv_byt")
FAMILY(dev_LANEthIntCfgStats_PacketsSent, get_port_stat, "snd_pkt")
FAMILY(dev_LANEthIntCfgStats_PacketsReceived, get_port_stat, "rcv_pkt")
FAMILY(dev_LANEthIntCfgStats_UnicastPacketsSent, get_port_stat, "unicast_tx_packets")
FAMILY(dev_LANEthIntCfgStats_UnicastPacketsReceived, get_port_stat, "unicast_rx_packets")
FAMILY(dev_LANEthIntCfgStats_MulticastPacketsSent, get_port_stat, "mcast_tx_packets")
FAMILY(dev_LANEthIntCfgStats_MulticastPacketsReceived, get_port_stat, "mcast_rx_packets")
FAMILY(dev_LANEthIntCfgStats_DiscardPacketsSent, get_port_stat, "discard_tx_packets")
FAMILY(dev_LANEthIntCfgStats_DiscardPacketsReceived, get_port_stat, "discard_rx_packets")

FAMILY(dev_EthTotalPktTx, get_wan_eth_stat, "total_tx_packets")
FAMILY(dev_EthTotalPktRx, get_wan_eth_stat, "total_rx_packets")
FAMILY(dev_EthUnicastPktTx, get_wan_eth_stat, "unicast_tx_packets")
FAMILY(dev_EthUnicastPktRx, get_wan_eth_stat, "unicast_rx_packets")
FAMILY(dev_EthMulticastPktTx, get_wan_eth_stat, "mcast_tx_packets")
FAMILY(dev_EthMulticastPktRx, get_wan_eth_stat, "mcast_rx_packets")
FAMILY(dev_EthBroadcastPktTx, get_wan_eth_stat, "broadcast_tx_packets")
FAMILY(dev_EthBroadcastPktRx, get_wan_eth_stat, "broadcast_rx_packets")
FAMILY(dev_EthErrorsPktTx, get_wan_eth_stat, "errors_tx_packets")
FAMILY(dev_EthErrorsPktRx, get_wan_eth_stat, "errors_rx_packets")
FAMILY(dev_EthDiscardPktTx, get_wan_eth_stat, "discard_tx_packets")
FAMILY(dev_EthDiscardPktRx, get_wan_eth_stat, "discard_rx_packets")
FAMILY(dev_EthUnknownProtoPktRx, get_wan_eth_stat, "unknown_rx_packets")
