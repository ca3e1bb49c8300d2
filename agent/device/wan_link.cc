// WANCommonInterfaceConfig (link status, layer-1 rates, byte totals), the
// ATM link settings of a DSL connection device, the DSL standard in use and
// the per-tone line diagnostics.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "wan_if.h"
#include "wan_map.h"

// Serves the link side of a WANDevice: physical state, maximum rates, byte totals, the ATM
// settings of a DSL link, and the DSL diagnostics. The ATM handlers check and translate the value,
// and most of them then share link_setting, which finds the pvc or rfc2684 entity and gets, sets
// or watches one key. A set that changes an ATM setting returns 1 because it waits for the
// restart, and one that repeats the stored value returns 0. WANDevice numbers above 1 are Ethernet
// and skip the ATM part. Totals are built from per-connection counters, and the diagnostics go
// straight to dsl-0.
static_assert(std::is_same<decltype(&dev_WANConnectionDev_LinkConfig_ATMQoS), dev_param_fn>::value,
              "parameter shape");

namespace {

void say(const char *text) { dev_say(text); }

char *text_of(void *value) { return static_cast<char *>(value); }
int32_t &int_of(void *value) { return *static_cast<int32_t *>(value); }

// One traffic class under its two names: tr098 is what the caller sends and sees, stored is what
// the pvc entity keeps.
struct QosRow {
  const char *tr098, *stored;
};
// Read in both directions, so each name may appear in one row only. A get replaces the name while
// still walking the rows, so a stored name must not equal the tr098 name of an earlier row, or it
// would be translated twice.
const QosRow kQos[] = {{"UBR", "UBR"}, {"CBR", "CBR"}, {"VBR-nrt", "VBR_NRT"}, {"VBR-rt", "VBR_RT"}};

// Digits only, at least one, at most max.
bool number_upto(const std::string &text, unsigned long max) {
  // Ten digits at most keep the number within what strtoul can take or saturate at, which is still
  // far above the limits in use. Leading zeros pass: "0035" counts as 35.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return strtoul(text.c_str(), nullptr, 10) <= max;
}

// One ATM link setting of a DSL connection device.
struct LinkKey {
  bool rfc2684;  // the rfc2684 entity, else the pvc entity
  // key is the setting's name on the entity; the two texts are printed when a get or a set of it
  // fails.
  const char *key, *get_fail, *set_fail;
};

// The entity of (locate[0], locate[1]) the setting lives on; 0 or -1.
int link_entity(const int *locate, bool rfc2684, char *entity) {
  char wan[WAN_NAME_SIZE];
  // locate is read without a null test, so callers must have gone through not_dsl first, which
  // turns a null away.
  if (get_WAN_name_of_WANDevice(locate[0], locate[1], wan, sizeof wan) != 0) return -1;
  entity[0] = '\0';
  // Exactly one of the first two entity slots gets the buffer. The rest are null, so entity stays
  // empty when the wan lacks the wanted one.
  GetWanEntities(wan, rfc2684 ? nullptr : entity, rfc2684 ? entity : nullptr, nullptr, nullptr, nullptr, nullptr);
  return entity[0] ? 0 : -1;
}

// Get, set and op 2 of a link setting; text is the stored form of a set
// (already checked), out the stored text of a get. Sets return 1: the link
// changes when the device restarts; the value as stored changes nothing.
int link_setting(int op, const int *locate, const LinkKey &k, const std::string &text, std::string *out,
                 void *value) {
  char entity[WAN_NAME_SIZE];
  if (link_entity(locate, k.rfc2684, entity) != 0) return -1;
  // Watches the stored setting by its path, for example "settings/pcr" on the pvc entity.
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, entity, (std::string("settings/") + k.key).c_str(), nullptr, nullptr);
  if (op == DEV_OP_GET) {
    if (wan_ask(entity, REQ_GET, k.key, nullptr, nullptr, 0, out) != 0) {
      say(k.get_fail);
      return -1;
    }
    return 0;
  }
  // Holds the stored value for the comparison below. If that read fails, the set goes on to write,
  // so an unreadable value cannot pass for an unchanged one.
  std::string now;
  // The encapsulation is one word whatever its case (older files hold "llc").
  if (wan_ask(entity, REQ_GET, k.key, nullptr, nullptr, 0, &now) == 0 &&
      (now == text || (k.rfc2684 && strcasecmp(now.c_str(), text.c_str()) == 0)))
    return 0;
  // Reached only for a value that differs, which keeps a repeated set from asking for a restart.
  if (wan_store(entity, k.key, text.c_str()) != 0) {
    say(k.set_fail);
    return -1;
  }
  return 1;
}

// The Ethernet WANDevice has no ATM link: every operation is a quiet 0.
bool not_dsl(const int *locate) { return !locate || locate[0] > 1; }

int cell_rate(int op, void *value, const int *locate, const LinkKey &k) {
  // Only op 2 needs an answer built for it; a get returns 0 with value untouched and a set is
  // dropped.
  if (not_dsl(locate)) return op == DEV_OP_NOTI ? wan_noti_none(value, 0) : 0;
  std::string text, out;
  if (op == DEV_OP_SET) text = std::to_string(int_of(value));
  int rc = link_setting(op, locate, k, text, &out, value);
  // Converted only after a good get. On a failure value stays as it was, and after a set out is
  // empty.
  if (op == DEV_OP_GET && rc == 0) int_of(value) = atoi(out.c_str());
  return rc;
}

// The layer-2 device of the WANDevice (that of its first connection device).
int l2_device(const int *locate, char *l2) {
  // Only locate[0] counts, so all connection devices of a WANDevice share one layer-2 device.
  if (!locate || get_WAN_l2device_of_WANDevice(locate[0], l2) != 0) return -1;
  return 0;
}

int max_rate(int op, void *value, const int *locate, const char *dir) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  // The Ethernet rate needs no request, so no layer-2 device either: a
  // WANDevice without connection devices has none to name.
  if (locate && locate[0] >= 2) {
    int_of(value) = 100000000;
    return 0;
  }
  char l2[WAN_NAME_SIZE];
  if (l2_device(locate, l2) != 0) return -1;
  // The reply for dir holds several figures, and the filter picks one: "uplink" on device L gives
  // "L:uplink.maxrate".
  std::string filter = std::string(l2) + ":" + dir + ".maxrate", v;
  if (wan_ask(l2, REQ_QUERY, dir, nullptr, filter.c_str(), 0, &v) != 0) {
    say("@@@ DSL device stats query failed");
    return -1;
  }
  int_of(value) = atoi(v.c_str());
  return 0;
}

int total_bytes(int op, void *value, const int *locate, int sent) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET || !locate) return -1;
  uint32_t v = 0;
  // The result needs no test, since wan_total_bytes returns 0 in every case and leaves out what it
  // cannot read.
  wan_total_bytes(locate[0], sent, &v);
  dev_put_u32(value, v);
  return 0;
}

int conn_bytes(int op, void *value, const int *locate, int sent) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET || !locate) return -1;
  uint32_t v = 0;
  // A single connection has nothing to fall back on, so a missing counter is an error here and
  // value is not written.
  if (wan_conn_bytes(locate[0], locate[1], sent, &v) != 0) return -1;
  dev_put_u32(value, v);
  return 0;
}

// The shared body of the per-tone handlers: name is both the parameter's list and the key asked of
// dsl-0.
int psd(int op, void *value, const char *name) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  return get_dsl_psd(name, text_of(value));
}

}  // namespace

int wan_total_bytes(int dev, int sent, uint32_t *out) {
  uint32_t sum = 0;
  // The connection devices by their numbers, which are not positions.
  int list[DEV_INST_SLOTS], locate[4] = {dev, 0, 0, 0};
  // Only the device number is filled in for the listing. The list ends at the first 0 or after
  // DEV_INST_SLOTS entries, and when the listing fails the sum stays 0.
  if (get_wanconndev_instance(list, locate) == 0)
    for (int i = 0; i < DEV_INST_SLOTS && list[i]; ++i) {
      uint32_t one = 0;
      // A counter that cannot be read is skipped, so one broken connection does not hide the
      // others. As an example of the wrap, 4294967290 plus 10 gives 4.
      if (wan_conn_bytes(dev, list[i], sent, &one) == 0) sum += one;  // modulo 2^32, as the counters wrap
    }
  if (out) *out = sum;
  return 0;
}

int get_dsl_psd(const char *name, char *out) {
  Request_s *r = RequestGenerateHead(REQ_QUERY, "dsl-0", name, nullptr, nullptr);
  if (send_message(r, 0, 1) != 0) return -1;
  // Cleared only after the send succeeded, so a reply without values yields an empty text and a
  // failed request leaves out alone.
  out[0] = '\0';
  size_t used = 0;
  // Each piece, its comma included, is cut to 31 characters.
  for (const Response_s *e = r->pstResponse; e && e->value && e->value[0]; e = e->next) {
    // The comma belongs to the piece and takes part in its limit: a later value of 40 characters
    // adds the comma and its first 30 characters, the first value would add 31.
    std::string piece = (used ? "," : "") + std::string(e->value);
    if (piece.size() > 31) piece.resize(31);
    // The >= keeps one byte for the end mark. A piece that does not fit ends the list whole, so no
    // value is cut in two by the buffer's end.
    if (used + piece.size() >= DEV_VALUE_SIZE) break;
    memcpy(out + used, piece.data(), piece.size());
    used += piece.size();
    // Ended after each piece, so the text is complete whenever the loop stops.
    out[used] = '\0';
  }
  RequestFree(r);
  return 0;
}

int dev_WANCommon_If_PhysicalLinkStatus(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  char l2[WAN_NAME_SIZE];
  // Must come before the count, which reads locate[0].
  if (!locate) return -1;
  if (get_WAN_count_of_WANDevice(locate[0]) == 0) {
    // No connection device names a layer-2 device: no link to report, and
    // a fault here would fail every whole-tree read.
    strcpy(text_of(value), "Unavailable");
    return 0;
  }
  if (l2_device(locate, l2) != 0) return -1;
  std::string v;
  // The two kinds of link answer differently: the DSL device gives the status as text to pass on,
  // the Ethernet device a digit to translate.
  if (locate[0] < 2) {
    if (wan_ask(l2, REQ_QUERY, "physLinkStatus", nullptr, nullptr, 0, &v) != 0) {
      say("@@@ DSL device stats query failed");
      return -1;
    }
    snprintf(text_of(value), DEV_VALUE_SIZE, "%s", v.c_str());
    return 0;
  }
  if (wan_ask(l2, REQ_QUERY, "linkstate", nullptr, nullptr, 1, &v) != 0) return -1;
  // Any answer other than "0" or "1" leaves value unchanged, and the result is still 0.
  if (v == "0" || v == "1") strcpy(text_of(value), v == "1" ? "Up" : "Down");
  return 0;
}

// The direction names are the keys of the DSL device: "uplink" here and "downlink" for the other
// rate.
int dev_WANCommon_If_Layer1UpstreamMaxBitRate(int op, void *value, int *locate, char **, int) {
  return max_rate(op, value, locate, "uplink");
}
int dev_WANCommon_If_Layer1DownstreamMaxBitRate(int op, void *value, int *locate, char **, int) {
  return max_rate(op, value, locate, "downlink");
}
// The last argument selects the counter, 1 for sent and 0 for received.
int dev_WANCommon_If_TotalBytesSent(int op, void *value, int *locate, char **, int) {
  return total_bytes(op, value, locate, 1);
}
int dev_WANCommon_If_TotalBytesReceived(int op, void *value, int *locate, char **, int) {
  return total_bytes(op, value, locate, 0);
}
// Up means sent and down means received, counted for the one connection device in locate rather
// than for the whole WANDevice.
int dev_up_wan_stat(int op, void *value, int *locate, char **, int) { return conn_bytes(op, value, locate, 1); }
int dev_down_wan_stat(int op, void *value, int *locate, char **, int) { return conn_bytes(op, value, locate, 0); }

int dev_WANConnectionDev_LinkConfig_DestinationAddress(int op, void *value, int *locate, char **, int) {
  if (not_dsl(locate)) return op == DEV_OP_NOTI ? wan_noti_none(value, 0) : 0;
  std::string vpi, vci;
  if (op == DEV_OP_SET) {
    // A PVC that cannot exist would take the link down at the restart.
    std::string text = value ? text_of(value) : "";
    // Splits at the first slash: "8/35" gives vpi "8" and vci "35". In "1/2/3" the second part is
    // "2/3", which fails the digit check.
    size_t slash = text.find('/');
    if (slash == std::string::npos) return -2;
    vpi = text.substr(0, slash);
    vci = text.substr(slash + 1);
    // The limits are those of the 8-bit VPI and the 16-bit VCI. "8/35" passes, while "256/35",
    // "8/70000" and "/35" return -2 before anything is looked up.
    if (!number_upto(vpi, 255) || !number_upto(vci, 65535)) return -2;
  }
  char pvc[WAN_NAME_SIZE];
  if (link_entity(locate, false, pvc) != 0) return -1;
  // One parameter covers two stored settings, so a change of either has to be watched.
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, pvc, "settings/vpi", pvc, "settings/vci");
  if (op == DEV_OP_GET) {
    // Both halves must be read before value is written, so a failure never leaves half an address
    // in it.
    if (wan_ask(pvc, REQ_GET, "vpi", nullptr, nullptr, 0, &vpi) != 0) {
      say("@@@ Get vpi request failed");
      return -1;
    }
    if (wan_ask(pvc, REQ_GET, "vci", nullptr, nullptr, 0, &vci) != 0) {
      say("@@@ Get vci request failed");
      return -1;
    }
    snprintf(text_of(value), DEV_VALUE_SIZE, "%s/%s", vpi.c_str(), vci.c_str());
    return 0;
  }
  std::string was_vpi, was_vci;
  // Both halves are compared as text, so "08" against a stored "8" counts as a change. A failed
  // read also leads on to the write.
  if (wan_ask(pvc, REQ_GET, "vpi", nullptr, nullptr, 0, &was_vpi) == 0 &&
      wan_ask(pvc, REQ_GET, "vci", nullptr, nullptr, 0, &was_vci) == 0 && was_vpi == vpi && was_vci == vci)
    return 0;  // the PVC as it is
  // Both numbers travel in one chain and one send, and if the second cannot be added nothing is
  // sent, so a vpi does not go out without its vci.
  Request_s *chain = RequestGenerateHead(REQ_SET, pvc, "vpi", vpi.c_str(), nullptr);
  int rc = chain && RequestAdd(chain, REQ_SET, pvc, "vci", vci.c_str(), nullptr) == 0 ? RequestSend(chain) : -1;
  RequestFree(chain);
  if (rc != REQ_OK) {
    say("@@@ Set vpi/vci request failed");
    return -1;
  }
  return 1;
}

int dev_WANConnectionDev_LinkConfig_ATMEncapsulation(int op, void *value, int *locate, char **, int) {
  if (not_dsl(locate)) return op == DEV_OP_NOTI ? wan_noti_none(value, 0) : 0;
  static const LinkKey k = {true, "encaps", "@@@ Get atm encaps request failed", "@@@ Set atm encaps request failed"};
  std::string text, out;
  if (op == DEV_OP_SET) {
    text = value ? text_of(value) : "";
    // Compared without regard to case, so "llc" is taken. A null value has become "" and is
    // refused with -1 like any other word.
    if (strcasecmp(text.c_str(), "LLC") != 0 && strcasecmp(text.c_str(), "VCMUX") != 0) return -1;
    // rfc2684 takes the two words as they are written here, case and all.
    text = strcasecmp(text.c_str(), "LLC") == 0 ? "LLC" : "VCMUX";
  }
  int rc = link_setting(op, locate, k, text, &out, value);
  // Shows the stored word as it is, so an older "llc" is read back in lower case.
  if (op == DEV_OP_GET && rc == 0) snprintf(text_of(value), DEV_VALUE_SIZE, "%s", out.c_str());
  return rc;
}

int dev_WANConnectionDev_LinkConfig_ATMQoS(int op, void *value, int *locate, char **, int) {
  if (not_dsl(locate)) return op == DEV_OP_NOTI ? wan_noti_none(value, 0) : 0;
  static const LinkKey k = {false, "traffic_class", "@@@ Get atm Qos request failed",
                            "@@@ Set atm Qos request failed"};
  std::string text, out;
  if (op == DEV_OP_SET) {
    // Matched with regard to case, unlike the encapsulation: "VBR-nrt" is stored as "VBR_NRT", but
    // "vbr-nrt" finds no row.
    const char *want = value ? text_of(value) : "";
    for (const QosRow &row : kQos)
      if (strcmp(want, row.tr098) == 0) text = row.stored;
    // No stored name is empty, so an empty text here means that no row matched.
    if (text.empty()) return -1;
  }
  int rc = link_setting(op, locate, k, text, &out, value);
  if (op == DEV_OP_GET && rc == 0) {
    // Translates back for the caller; a stored class without a row is passed on as it stands.
    for (const QosRow &row : kQos)
      if (out == row.stored) out = row.tr098;
    snprintf(text_of(value), DEV_VALUE_SIZE, "%s", out.c_str());
  }
  return rc;
}

// "pcr", like "scr" and "mbs" after it, lives on the pvc entity, hence the false in its key row.
int dev_WANConnectionDev_LinkConfig_ATMPeakCellRate(int op, void *value, int *locate, char **, int) {
  static const LinkKey k = {false, "pcr", "@@@ Get atm pcr request failed", "@@@ Set atm pcr request failed"};
  return cell_rate(op, value, locate, k);
}
int dev_WANConnectionDev_LinkConfig_ATMSustainableCellRate(int op, void *value, int *locate, char **, int) {
  static const LinkKey k = {false, "scr", "@@@ Get atm scr request failed", "@@@ Set atm scr request failed"};
  return cell_rate(op, value, locate, k);
}
int dev_WANConnectionDev_LinkConfig_ATMMaximumBurstSize(int op, void *value, int *locate, char **, int) {
  static const LinkKey k = {false, "mbs", "@@@ Get atm mbs request failed", "@@@ Set atm mbs request failed"};
  return cell_rate(op, value, locate, k);
}

int dev_WANConnectionDev_LinkConfig_VLANID(int op, void *value, int *locate, char **, int) {
  if (not_dsl(locate)) return op == DEV_OP_NOTI ? wan_noti_none(value, 0) : 0;
  static const LinkKey k = {false, "vlanid", "@@@ Get vlanid request failed", "@@@ Set vlanid request failed"};
  std::string text, out;
  if (op == DEV_OP_SET) {
    // The cast lets one comparison catch negative numbers too: -1 becomes 4294967295 and is
    // refused. 4094 is the highest VLAN ID that IEEE 802.1Q leaves for use, and 0 is accepted as
    // well.
    uint32_t id = static_cast<uint32_t>(int_of(value));
    if (id > 4094) return -2;
    text = std::to_string(id);
  }
  int rc = link_setting(op, locate, k, text, &out, value);
  if (op == DEV_OP_GET && rc == 0) int_of(value) = atoi(out.c_str());
  return rc;
}

int dev_DSLStandardUsed(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  printf("%s:%d\n", __func__, __LINE__);
  fflush(stdout);
  std::string mode;
  if (wan_ask("dsl-0", REQ_QUERY, "status", nullptr, "dsl-0:status.mode", 1, &mode) != 0) return -1;
  printf("%s:%d\n", __func__, __LINE__);
  fflush(stdout);
  // Only the first 15 characters of the mode take part in the tests below, so a name added there
  // must not be longer.
  if (mode.size() > 15) mode.resize(15);
  auto has = [&mode](const char *s) { return mode.find(s) != std::string::npos; };
  const char *std_used = "";
  // The order matters. "RE-ADSL2" and "ADSL2+" both contain "ADSL2", so their exact tests have to
  // come before the two searches for it, and the Annex M search before the plain one. With the
  // plain one first, "ADSL2+" would be reported as G.992.3_Annex_A. A mode that matches nothing
  // gives an empty text and 0.
  if (mode == "G.DMT") std_used = "G.992.1_Annex_A";
  else if (mode == "T1.413") std_used = "T1.413";
  else if (mode == "G.lite") std_used = "G.992.2";
  else if (mode == "RE-ADSL2") std_used = "G.992.3_Annex_L";
  else if (mode == "ADSL2+") std_used = "G.992.5_Annex_A";
  else if (has("ADSL2") && has("AnnexM")) std_used = "G.992.3_Annex_M";
  else if (has("ADSL2")) std_used = "G.992.3_Annex_A";
  else if (mode == "AnnexI") std_used = "G.992.3_Annex_I";
  else if (mode == "VDSL2") std_used = "G.993.2_Annex_B";
  snprintf(text_of(value), DEV_VALUE_SIZE, "%s", std_used);
  return 0;
}

// The text handed to psd is sent to dsl-0 as the key, so it must match the modem side exactly.
int dev_GAINSpsds(int op, void *value, int *, char **, int) { return psd(op, value, "GAINSpsds"); }
int dev_QLNpsds(int op, void *value, int *, char **, int) { return psd(op, value, "QLNpsds"); }
int dev_SNRpsds(int op, void *value, int *, char **, int) { return psd(op, value, "SNRpsds"); }
int dev_BITSpsds(int op, void *value, int *, char **, int) { return psd(op, value, "BITSpsds"); }
int dev_HLOGpsds(int op, void *value, int *, char **, int) { return psd(op, value, "HLOGpsds"); }
int dev_HLINpsds(int op, void *value, int *, char **, int) { return psd(op, value, "HLINpsds"); }
