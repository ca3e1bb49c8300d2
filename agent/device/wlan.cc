// WLANConfiguration: radio and access-point settings, security and WPS
// state, associated stations, each turned into requests to the wireless
// managers; a write that orch took queues the radio's apply.
#include "wlan.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dev_common.h"
#include "dev_items.h"
#include "gw/shellarg.h"
#include "wan_if.h"

static_assert(std::is_same<decltype(&dev_WLAN_SSID), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_obj_wlandev), dev_param_fn>::value, "object shape");
static_assert(std::is_same<decltype(&get_wlan_instance), dev_inst_fn>::value, "instance-list shape");

namespace {

const char kCore[] = "wireless_core-0";
const char kFreqs[] = "freqs";
// WPA: a passphrase of 8 to 63 characters, a raw key of 64 hex digits.
const size_t kPassphraseMin = 8, kPassphraseMax = 63, kRawKeyDigits = 64;

using Items = devitems::Items;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// "<cls>-<n-1>" for the TR-098 number at locate[at]; false without one.
bool inst_of(const int *locate, int at, const char *cls, char *name, size_t size) {
  if (!locate || locate[at] < 1) return false;
  return snprintf(name, size, "%s-%d", cls, locate[at] - 1) < static_cast<int>(size);
}

bool ap_of(const int *locate, char *name, size_t size) { return inst_of(locate, 1, "wireless_ap", name, size); }

// One request; the first reply value into out. 0, or -1 for no request, a
// refusal or no value.
int fetch(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
          std::string *out) {
  return devitems::Fetch(module, type, key, value, filter, out) == devitems::kValue ? 0 : -1;
}

// One request; every reply item in order (an item without key or value as
// the empty text). 0, or -1 when the request failed.
int fetch_all(const char *module, uint32_t type, const char *key, const char *value, Items *out) {
  return devitems::FetchAll(module, type, key, value, out);
}

// One wrapped set of its own; 0 when orch took it.
int store(const char *module, const char *key, const char *value) { return devitems::Store(module, key, value); }

void queue_apply() {
  if (send_apply_to_module(kCore, "apply") != 0) say("@@@ Unable to set radio apply\n");
}

// A write orch took: the radio apply is queued; 0. A value orch refused
// is -2.
int stored(const char *module, const char *key, const char *value, const char *who) {
  if (store(module, key, value) != 0) {
    say("@@@ Unable to set %s\n", who);
    return RequestSetFailure();
  }
  queue_apply();
  return 0;
}

int noti_none(void *value, int rc) {
  if (value) static_cast<dev_noti_sources *>(value)->count = 0;
  return rc;
}

char *text_of(void *value) { return static_cast<char *>(value); }
int32_t &int_of(void *value) { return *static_cast<int32_t *>(value); }

void put_text(void *value, const std::string &text) { snprintf(text_of(value), DEV_VALUE_SIZE, "%s", text.c_str()); }

// A line break would start a line of its own in /var/wlan.conf and
// hostapd's file.
bool one_line(const char *text) { return text && !strpbrk(text, "\r\n"); }

// Tokens of text split at the characters of first, later ones also at
// those of later (strtok's rule: empty tokens vanish).
std::vector<std::string> tokens(const std::string &text, const char *first, const char *later) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    const char *seps = out.empty() ? first : later;
    if (strchr(seps, c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

const std::string *first_containing(const Items &items, const char *word) {
  for (const auto &kv : items)
    if (kv.first.find(word) != std::string::npos) return &kv.second;
  return nullptr;
}

// Shared shape of a parameter read from one key and written to the same:
// read converts orch's text into the value; write the value into orch's
// text (false: not in the mapping, nothing sent).
struct Mapped {
  const char *who;
  bool core;  // wireless_core-0, else the access point
  const char *key;
  int (*read)(const std::string &text, void *value);
  bool (*write)(void *value, std::string *text);
};

// The value stored now, read and written back as the parameter does, is
// text: writing text would change nothing (and restart nothing).
bool reads_as(const Mapped &m, const char *module, const std::string &text) {
  std::string now, again;
  std::vector<char> buf(DEV_VALUE_SIZE, '\0');
  return fetch(module, REQ_GET, m.key, nullptr, nullptr, &now) == 0 && m.read(now, buf.data()) == 0 &&
         m.write(buf.data(), &again) && again == text;
}

int mapped(const Mapped &m, int op, void *value, int *locate) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  char ap[16];
  const char *module = kCore;
  if (!m.core) {
    if (!ap_of(locate, ap, sizeof ap)) {
      say("@@@ Unable to get instance %s\n", m.who);
      return -1;
    }
    module = ap;
  }
  if (op == DEV_OP_GET) {
    std::string text;
    if (fetch(module, REQ_GET, m.key, nullptr, nullptr, &text) != 0) {
      say("@@@ Unable to get %s\n", m.who);
      return -1;
    }
    return m.read(text, value);
  }
  std::string text;
  if (!m.write(value, &text)) return -1;
  if (reads_as(m, module, text)) return 0;
  return stored(module, m.key, text.c_str(), m.who);
}

// A text parameter orch keeps as it is.
int text_in(const std::string &text, void *value) {
  put_text(value, text);
  return 0;
}
bool text_out(void *value, std::string *text) {
  *text = text_of(value);
  return true;
}

bool bool_text(void *value, std::string *text) {
  int v = int_of(value);
  if (v != 0 && v != 1) return false;
  *text = v ? "1" : "0";
  return true;
}

int read_flag(const std::string &text, void *value, const char *unknown) {
  if (text == "1" || text == "0") {
    int_of(value) = text == "1";
    return 0;
  }
  say(unknown, text.c_str());
  return -1;
}

struct Pair {
  const char *tr098, *orch;
};

const Pair *by_tr098(const Pair *rows, size_t n, const char *v) {
  for (size_t i = 0; i < n; ++i)
    if (v && strcmp(rows[i].tr098, v) == 0) return &rows[i];
  return nullptr;
}
const Pair *by_orch(const Pair *rows, size_t n, const std::string &v) {
  for (size_t i = 0; i < n; ++i)
    if (v == rows[i].orch) return &rows[i];
  return nullptr;
}

// A written word's orch text by its row; unknown: the trace, nothing sent.
template <size_t N>
bool to_orch(const Pair (&rows)[N], const char *word, std::string *text, const char *unknown) {
  const Pair *row = by_tr098(rows, N, word);
  if (!row) {
    say("%s", unknown);
    return false;
  }
  *text = row->orch;
  return true;
}

int read_only(int op, void *value, const char *who) {
  if (op == DEV_OP_SET) {
    say("@@@ Unable to set %s\n", who);
    return -1;
  }
  return noti_none(value, 0);
}

// A read-only text: the first value of one request.
int read_text(int op, void *value, const char *module, uint32_t type, const char *key, const char *arg,
              const char *filter, const char *who, int noti_rc) {
  if (op == DEV_OP_SET) return read_only(op, value, who);
  if (op != DEV_OP_GET) return noti_none(value, noti_rc);
  std::string text;
  if (!value || !module || fetch(module, type, key, arg, filter, &text) != 0) {
    say("@@@ Unable to get %s\n", who);
    return -1;
  }
  put_text(value, text);
  return 0;
}

// The stations of the access point at locate, as sta_list answers them.
int stations(const int *locate, Items *items) {
  char ap[16];
  if (!ap_of(locate, ap, sizeof ap)) return -1;
  return fetch_all(ap, REQ_QUERY, "sta_list", nullptr, items);
}

// The digit right after "station" in a key, -1 when there is none.
int station_digit(const std::string &key) {
  size_t at = key.find("station");
  if (at == std::string::npos || at + 7 >= key.size()) return -1;
  char c = key[at + 7];
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

const std::string *station_item(const Items &items, const char *word, int k) {
  for (const auto &kv : items)
    if (kv.first.find("station") != std::string::npos && kv.first.find(word) != std::string::npos &&
        station_digit(kv.first) == k)
      return &kv.second;
  return nullptr;
}

// MAC or strength of station k: 0 with the value (empty when the list
// could not be had), -1 when k is not listed.
int station_value(int op, void *value, int *locate, const char *word, const char *who) {
  if (op == DEV_OP_SET) return -1;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  text_of(value)[0] = '\0';
  Items items;
  if (stations(locate, &items) != 0 || items.empty()) {
    say("@@@ List wlan clients returns Null in %s\n", who);
    return 0;
  }
  const std::string *v = locate ? station_item(items, word, locate[2]) : nullptr;
  if (!v) return -1;
  put_text(value, *v);
  return 0;
}

void fixed_list(int *list, int count) {
  if (!list) return;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = i < count ? i + 1 : 0;
}

int refuse_object(const char *what) {
  say("--------%s device object add/delete not supported----\n ", what);
  return -1;
}

// Decimal integer of a reply; false for anything else.
bool number(const std::string &text, int *out) { return dev_parse_int(text.c_str(), out) == 0; }

// A decimal reply into the integer value; anything else fails the read.
int read_int(const std::string &text, void *value, const char *who) {
  int n = 0;
  if (!number(text, &n)) {
    say("@@@ Unable to get %s\n", who);
    return -1;
  }
  int_of(value) = n;
  return 0;
}

} // namespace

// ---- Radio and basic settings ----

int dev_WLAN_Enable(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_Enable", false, "enabled",
                           [](const std::string &t, void *v) { return read_flag(t, v, "@@@ Unknown WLAN enabled status %s\n"); },
                           bool_text};
  return mapped(m, op, value, locate);
}

int dev_WLAN_RadioEnabled(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_RadioEnabled", true, "enabled",
                           [](const std::string &t, void *v) { return read_flag(t, v, "@@@ Unknown RadioEnabled mode %s\n"); },
                           bool_text};
  return mapped(m, op, value, locate);
}

int dev_WLAN_Status(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_Status", false, "enabled",
                           [](const std::string &t, void *v) {
                             if (t != "1" && t != "0") {
                               say("@@@ Unknown WLAN status %s\n", t.c_str());
                               return -1;
                             }
                             put_text(v, t == "1" ? "Up" : "Disabled");
                             return 0;
                           },
                           nullptr};
  if (op == DEV_OP_SET) return read_only(op, value, m.who);
  int rc = mapped(m, op, value, locate);
  if (rc != 0 || op != DEV_OP_GET || strcmp(text_of(value), "Up") != 0) return rc;
  // Enabled is not yet up: an access point orch does not have up (one
  // taken down after its hostapd ended too often, or one being raised)
  // reads Error.
  char ap[16];
  std::string state;
  if (!ap_of(locate, ap, sizeof ap) || fetch(ap, REQ_QUERY, "state", nullptr, nullptr, &state) != 0) {
    say("@@@ Unable to get %s\n", m.who);
    return -1;
  }
  if (state != "WL_IF_UP") put_text(value, "Error");
  return 0;
}

int dev_WLAN_SSID(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_SSID", false, "ssid",
                           text_in, text_out};
  if (op == DEV_OP_SET && !one_line(text_of(value))) {
    say("@@@ Unable to set dev_WLAN_SSID: line break\n");
    return -2;
  }
  // orch judges the SSID: a value it refuses is a wrong value (-2).
  return mapped(m, op, value, locate);
}

int dev_WLAN_MaxBitRate(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_MaxBitRate", false, "tx_rate",
                           text_in, text_out};
  return mapped(m, op, value, locate);
}

int dev_WLANName(int op, void *value, int *locate, char **, int) {
  char ap[16];
  return read_text(op, value, ap_of(locate, ap, sizeof ap) ? ap : nullptr, REQ_QUERY, "ifname", nullptr, nullptr,
                   "dev_WLANName", -1);
}

// The first access point is the radio's own address, the board's; each
// other one has an address of its own, its interface's (none while the
// interface is not made: the empty text).
int dev_WLAN_BSSID(int op, void *value, int *locate, char **, int) {
  if (!locate || locate[1] <= 1)
    return read_text(op, value, "sysmgr-0", REQ_QUERY, "getenv", "MAC_WLAN_0", nullptr, "dev_WLAN_BSSID", 0);
  char ap[16];
  int rc = read_text(op, value, ap_of(locate, ap, sizeof ap) ? ap : nullptr, REQ_QUERY, "ap_mac", nullptr, nullptr,
                     "dev_WLAN_BSSID", 0);
  if (rc != 0 || op != DEV_OP_GET) return rc;
  char *mac = text_of(value);
  for (char *c = mac; *c; ++c)
    if (*c == '-') *c = ':';
  if (strspn(mac, "0:") == strlen(mac)) mac[0] = '\0';
  return 0;
}

namespace {

// orch keeps an automatic channel as "auto" (any case) or the factory's "0".
bool auto_channel(const std::string &text) { return text == "0" || strcasecmp(text.c_str(), "auto") == 0; }

// The channel the radio uses now; false when it cannot be had.
bool channel_used(int *n) {
  std::string text;
  return fetch(kCore, REQ_QUERY, "channel", nullptr, nullptr, &text) == 0 && number(text, n);
}

} // namespace

int dev_WLAN_Channel(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_SET) {
    char text[16];
    snprintf(text, sizeof text, "%d", int_of(value));
    // The channel the radio has changes nothing: the fixed one, or while
    // the radio chooses, the one it chose.
    std::string conf;
    int n = 0;
    if (fetch(kCore, REQ_GET, "channel", nullptr, nullptr, &conf) == 0 &&
        (auto_channel(conf) ? channel_used(&n) : number(conf, &n)) && n == int_of(value))
      return 0;
    return stored(kCore, "channel", text, "dev_WLAN_Channel");
  }
  std::string text;
  int n = 0;
  if (fetch(kCore, REQ_QUERY, "channel", nullptr, nullptr, &text) != 0 || !number(text, &n)) {
    say("@@@ Unable to get dev_WLAN_Channel\n");
    return -1;
  }
  int_of(value) = n;
  return 0;
}

int dev_WLANAutoChanEnable(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, -1);
  if (!value) return -1;
  std::string text;
  const bool known = fetch(kCore, REQ_GET, "channel", nullptr, nullptr, &text) == 0;
  if (op == DEV_OP_GET) {
    if (!known) {
      say("@@@ Unable to get dev_WLANAutoChanEnable\n");
      return -1;
    }
    int_of(value) = auto_channel(text);
    return 0;
  }
  // What the radio does already changes nothing: a channel fixed stays
  // fixed, the request's own Channel (written before, in either order) too.
  if (known && auto_channel(text) == (int_of(value) != 0)) return 0;
  if (int_of(value)) return stored(kCore, "channel", "Auto", "dev_WLANAutoChanEnable");
  // Off: the channel the radio uses now becomes the fixed one.
  if (fetch(kCore, REQ_QUERY, "channel", nullptr, nullptr, &text) != 0) {
    say("@@@ Unable to get dev_WLANAutoChanEnable\n");
    return -1;
  }
  return stored(kCore, "channel", text.c_str(), "dev_WLANAutoChanEnable");
}

int dev_WLANChannelsInUse(int op, void *value, int *, char **, int) {
  return read_text(op, value, kCore, REQ_QUERY, kFreqs, nullptr, "wireless_core-0:freq1.channels",
                   "dev_WLANChannelsInUse", -1);
}

int dev_WLAN_PossibleChannels(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET) return read_only(op, value, "dev_WLAN_PossibleChannels");
  if (!value) return -1;
  text_of(value)[0] = '\0';
  std::string text;
  int want = 0;
  Items items;
  if (fetch(kCore, REQ_GET, "freq", nullptr, nullptr, &text) != 0 || !number(text, &want) ||
      fetch_all(kCore, REQ_QUERY, kFreqs, nullptr, &items) != 0 || items.empty()) {
    say("@@@ Unable to get dev_WLAN_PossibleChannels\n");
    return -1;
  }
  int band = -1;
  for (const auto &kv : items) {
    int n = 0;
    char prop[64] = "";
    if (sscanf(kv.first.c_str(), "wireless_core-0:freq%d.%63s", &n, prop) == 2 && strcmp(prop, "freq") == 0 &&
        !number(kv.second, &band))
      band = -1;
    if (kv.first.find("channels") != std::string::npos && band == want)
      put_text(value, joined(tokens(kv.second, "%|", "%| ")));
  }
  return 0;
}

namespace {

const Pair kStandards[] = {{"b", "11b"},   {"g-only", "11g"}, {"g", "11bg"}, {"g++", "11g++"},
                           {"bgn", "11bgn"}, {"n", "11n"},    {"an", "11an"}};
const char *const kChanbw[] = {"20", "20", "20", "20", "40", "40", "40"};

// The radio's mode and width before the first change of the standard in a
// SetParameterValues: that mode written again in the same request (put
// back, a later value having failed) gets its width back, not the row's.
struct StandardBefore {
  unsigned request = 0;
  std::string txmode, chanbw;
};
StandardBefore g_standard_before;

std::string txmode_of(const std::string &text) { return text == "11na" ? "11an" : text; }

} // namespace

int dev_WLAN_Standard(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  const size_t n = sizeof kStandards / sizeof kStandards[0];
  if (op == DEV_OP_GET) {
    std::string text;
    if (fetch(kCore, REQ_GET, "txmode", nullptr, nullptr, &text) != 0) {
      say("@@@ Unable to get dev_WLAN_Standard\n");
      return -1;
    }
    const Pair *row = by_orch(kStandards, n, txmode_of(text));
    if (!row) {
      say("@@@ Unknown tx mode %s\n", text.c_str());
      return -1;
    }
    put_text(value, row->tr098);
    return 0;
  }
  const Pair *row = by_tr098(kStandards, n, text_of(value));
  if (!row) {
    say("@@@ Unknown tx mode %s\n", text_of(value));
    return -2;
  }
  // The mode the radio has (its width as chosen) changes nothing.
  std::string now, bw;
  const bool known = fetch(kCore, REQ_GET, "txmode", nullptr, nullptr, &now) == 0;
  if (known && txmode_of(now) == row->orch) return 0;
  std::string chanbw = kChanbw[row - kStandards];
  if (!RequestProbing()) {
    StandardBefore &before = g_standard_before;
    if (before.request != RequestNumber()) {
      if (known && fetch(kCore, REQ_GET, "chanbw", nullptr, nullptr, &bw) == 0)
        before = {RequestNumber(), txmode_of(now), bw};
    } else if (before.txmode == row->orch) {
      chanbw = before.chanbw;
    }
  }
  if (store(kCore, "txmode", row->orch) != 0) {
    say("@@@ Unable to set Standard");
    return -1;
  }
  // The txmode stays set when the bandwidth is refused.
  if (store(kCore, "chanbw", chanbw.c_str()) != 0) {
    say("@@@ Unable to set Bandwidth");
    return -1;
  }
  queue_apply();
  return 0;
}

int dev_WLAN_AutoRateFallBackEnabled(int op, void *value, int *locate, char **, int) {
  // orch and the factory keep "auto"; the old writer stores "Auto".
  static const Mapped m = {"dev_WLAN_AutoRateFallBackEnabled", false, "tx_rate",
                           [](const std::string &t, void *v) {
                             int_of(v) = strcasecmp(t.c_str(), "auto") == 0;
                             return 0;
                           },
                           [](void *v, std::string *t) {
                             *t = "Auto";
                             return int_of(v) == 1;
                           }};
  if (op == DEV_OP_SET && value && int_of(value) != 1) {
    // Off is taken where the rate is fixed already: it changes nothing.
    int now = 1;
    if (mapped(m, DEV_OP_GET, &now, locate) == 0 && now == int_of(value)) return 0;
    say("@@@ Warning: AutoRateFallBack disabled is not implemented!");
    return -2;
  }
  return mapped(m, op, value, locate);
}

int dev_WLAN_BasicDataTransmitRates(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) {
    say("@@@ Request Failed: Set option is not supported (yet)! %s\n", "dev_WLAN_BasicDataTransmitRates");
    return -1;
  }
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  put_text(value, "1,2,5.5,6,11,12,24");
  return 0;
}

namespace {

int rates(int op, void *value, const char *who) {
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  std::string txmode, chanbw, list;
  if (fetch(kCore, REQ_GET, "txmode", nullptr, nullptr, &txmode) != 0) {
    say("@@@ Request Failed txmode : %s\n", who);
    return -1;
  }
  if (fetch(kCore, REQ_GET, "chanbw", nullptr, nullptr, &chanbw) != 0) {
    say("@@@ Request Failed chanbw : %s\n", who);
    return -1;
  }
  std::string ask = txmode + "|" + chanbw;
  std::string filter = "wireless_core-0:rates." + txmode + "_" + chanbw;
  if (fetch(kCore, REQ_QUERY, "rates", ask.c_str(), filter.c_str(), &list) != 0) {
    say("@@@ Request Failed rates : %s\n", who);
    return -1;
  }
  for (char &c : list)
    if (c == '|') c = ',';
  put_text(value, list);
  return 0;
}

} // namespace

int dev_WLAN_PossibleDataTransmitRates(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return read_only(op, value, "dev_WLAN_PossibleDataTransmitRates");
  return rates(op, value, "dev_WLAN_PossibleDataTransmitRates");
}

int dev_WLAN_OperationalDataTransmitRates(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) {
    say("@@@ Request Failed: Set option is not supported (yet)! %s\n", "dev_WLAN_OperationalDataTransmitRates");
    return -1;
  }
  return rates(op, value, "dev_WLAN_OperationalDataTransmitRates");
}

namespace {

const int kPercent[] = {100, 50, 25, 12};
const int kOffset[] = {0, -3, -6, -9};

} // namespace

int dev_WLANTransmitPower(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, -1);
  if (!value) return -1;
  if (op == DEV_OP_SET) {
    for (size_t i = 0; i < 4; ++i)
      if (int_of(value) == kPercent[i]) {
        // The power the radio has changes nothing.
        int now = 0;
        if (dev_WLANTransmitPower(DEV_OP_GET, &now, nullptr, nullptr, 0) == 0 && now == int_of(value)) return 0;
        char text[8];
        snprintf(text, sizeof text, "%d", kOffset[i]);
        return stored(kCore, "txpower", text, "dev_WLANTransmitPower");
      }
    return -2;
  }
  std::string text;
  int p = 0;
  if (fetch(kCore, REQ_GET, "txpower", nullptr, nullptr, &text) != 0 || !number(text, &p)) {
    say("@@@ Unable to get dev_WLANTransmitPower\n");
    return -1;
  }
  int_of(value) = p;
  for (size_t i = 0; i < 4; ++i)
    if (p == kOffset[i]) int_of(value) = kPercent[i];
  return 0;
}

int dev_WLAN_TransmitPower(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  std::string power;
  if (op == DEV_OP_GET) {
    text_of(value)[0] = '\0';
    if (fetch(kCore, REQ_GET, "txpower", nullptr, nullptr, &power) != 0) {
      say("@@@ dev_WLAN_TransmitPower: Unable to get power");
      return -1;
    }
  }
  Items items;
  if (fetch_all(kCore, REQ_QUERY, kFreqs, nullptr, &items) != 0) {
    say("@@@ dev_WLAN_TransmitPower: Unable to get supported frequency levels ");
    return -1;
  }
  const std::string *labels = first_containing(items, "txpower");
  const std::string *offsets = first_containing(items, "txpowerValues");
  std::vector<std::string> l = labels ? tokens(*labels, "%|", "%|") : std::vector<std::string>();
  std::vector<std::string> o = offsets ? tokens(*offsets, "|", "|") : std::vector<std::string>();
  if (op == DEV_OP_SET) {
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != text_of(value)) continue;
      int db = 0;
      if (i >= o.size() || !number(o[i], &db)) return -1;
      char text[16];
      snprintf(text, sizeof text, "%d", db);
      return stored(kCore, "txpower", text, "dev_WLAN_TransmitPower");
    }
    return -1;
  }
  int p = 0;
  if (!number(power, &p)) return 0;
  for (size_t i = 0; i < o.size(); ++i) {
    int db = 0;
    if (number(o[i], &db) && db == p) {
      if (i < l.size()) put_text(value, l[i]);
      break;
    }
  }
  return 0;
}

int dev_WLANTransPowSup(int op, void *value, int *, char **, int) {
  return read_text(op, value, kCore, REQ_QUERY, kFreqs, nullptr, "wireless_core-0:freq1.txpower",
                   "dev_WLANTransPowSup", -1);
}

int dev_WLAN_TransmitPowerSupported(int op, void *value, int *, char **, int) {
  if (op != DEV_OP_GET) return read_only(op, value, "dev_WLAN_TransmitPowerSupported");
  if (!value) return -1;
  text_of(value)[0] = '\0';
  Items items;
  if (fetch_all(kCore, REQ_QUERY, kFreqs, nullptr, &items) != 0) {
    say("@@@ Unable to get dev_WLAN_TransmitPowerSupported\n");
    return -1;
  }
  // Each step as TransmitPower takes and reads it: a whole percentage
  // (12.5% is 12).
  if (const std::string *labels = first_containing(items, "txpower")) {
    std::vector<std::string> steps = tokens(*labels, "%|", "%| ");
    for (std::string &step : steps) step = step.substr(0, step.find('.'));
    put_text(value, joined(steps));
  }
  return 0;
}

int dev_WLAN_BeaconAdvertisementEnabled(int op, void *value, int *locate, char **, int) {
  // The key holds the hidden flag: advertised is "0".
  static const Mapped m = {"dev_WLAN_BeaconAdvertisementEnabled", false, "ssid_hidden",
                           [](const std::string &t, void *v) {
                             if (t != "1" && t != "0") {
                               say("@@@ Unknown ssid_hidden mode %s\n", t.c_str());
                               return -1;
                             }
                             int_of(v) = t == "0";
                             return 0;
                           },
                           [](void *v, std::string *t) {
                             if (int_of(v) != 0 && int_of(v) != 1) return false;
                             *t = int_of(v) ? "0" : "1";
                             return true;
                           }};
  return mapped(m, op, value, locate);
}

int dev_WLANSSIDAdv(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLANSSIDAdv", false, "ssid_hidden",
                           [](const std::string &t, void *v) { return read_int(t, v, "dev_WLANSSIDAdv"); },
                           [](void *v, std::string *t) {
                             char text[16];
                             // At most four characters: a longer number is not cut into another.
                             if (snprintf(text, sizeof text, "%d", int_of(v)) > 4) return false;
                             *t = text;
                             return true;
                           }};
  if (op == DEV_OP_NOTI) return noti_none(value, -1);
  return mapped(m, op, value, locate);
}

int dev_WLAN_MACAddressControlEnabled(int op, void *value, int *locate, char **, int) {
  // "1" is an allow list; orch also keeps "2" (a deny list), which is no
  // control by allowed addresses and must not fault a whole-tree read.
  static const Mapped m = {"dev_WLAN_MACAddressControlEnabled", false, "acl_mode",
                           [](const std::string &t, void *v) {
                             int_of(v) = t == "1";
                             return 0;
                           },
                           bool_text};
  return mapped(m, op, value, locate);
}

int dev_WLAN_DeviceOperationMode(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_DeviceOperationMode", true, "sta_enabled",
                           [](const std::string &t, void *v) {
                             put_text(v, t == "1" ? "WirelessStation" : "InfrastructureAccessPoint");
                             return 0;
                           },
                           [](void *v, std::string *t) {
                             static const Pair rows[] = {{"InfrastructureAccessPoint", "0"}, {"WirelessStation", "1"}};
                             return to_orch(rows, text_of(v), t, "@@@ Unable to set dev_WLAN_DeviceOperationMode\n");
                           }};
  return mapped(m, op, value, locate);
}

int dev_WLAN_PeerBSSID(int op, void *value, int *locate, char **, int) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  // The peer goes into wdskey's command line and /var/wlan.conf; the empty
  // value is taken where it is what the peer reads (none set).
  const bool none = op == DEV_OP_SET && !text_of(value)[0];
  if (op == DEV_OP_SET && !none && !gw_valid_mac(text_of(value))) {
    say("@@@ Unable to set dev_WLAN_PeerBSSID: not a MAC address\n");
    return -2;
  }
  int count = 0;
  get_devmgr_instance_count(&count, "wireless_wds");
  if (count == 0) {
    say("@@@ wireless_wds get instances failed");
    return 0;
  }
  char wds[16];
  if (!inst_of(locate, 1, "wireless_wds", wds, sizeof wds)) {
    say("@@@ Unable to get instance dev_WLAN_PeerBSSID\n");
    return -1;
  }
  std::string text;
  const bool known = fetch(wds, REQ_GET, "mac", nullptr, nullptr, &text) == 0;
  // The peer it has changes nothing.
  if (op == DEV_OP_SET && !none) {
    if (known && !strcasecmp(text.c_str(), text_of(value))) return 0;
    return stored(wds, "mac", text_of(value), "dev_WLAN_PeerBSSID");
  }
  if (!known) {
    say("@@@ Unable to get dev_WLAN_PeerBSSID\n");
    return -1;
  }
  if (none) {
    if (text.empty()) return 0;
    say("@@@ Unable to set dev_WLAN_PeerBSSID: not a MAC address\n");
    return -2;
  }
  put_text(value, text);
  return 0;
}

// The radio has no such access to open: off is what it is, on cannot be
// done and is a wrong value.
int dev_WLAN_InsecureOOBAccessEnabled(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return value && int_of(value) == 0 ? 0 : -2;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  int_of(value) = 0;
  return 0;
}

int dev_obj_wlandev(int, void *, int *, char **, int) { return refuse_object("WLAN"); }

int get_lan_instance(int *list, int *) { return get_devmgr_instance_list(list, "lan", "lan-"); }

int get_wlan_instance(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  char lan[16];
  if (!inst_of(locate, 0, "lan", lan, sizeof lan)) {
    say("@@@ Lan get settings failed\n");
    return -1;
  }
  std::string filter = std::string(lan) + ":settings.bridge", bridge;
  if (fetch(lan, REQ_GET, "settings", nullptr, filter.c_str(), &bridge) != 0) {
    say("@@@ Lan get settings failed\n");
    return -1;
  }
  if (bridge.compare(0, 12, "bridge_vlan-") != 0) return get_devmgr_instance_list(list, "wireless_ap", "wireless_ap-");
  Items items;
  if (fetch_all(bridge.c_str(), REQ_GET, "ifaces", nullptr, &items) != 0) {
    say("@@@ Bridge-VLan get ifaces failed\n");
    return -1;
  }
  int slot = 0;
  for (const auto &kv : items) {
    const std::string &m = kv.second;
    if (slot < DEV_INST_SLOTS && m.compare(0, 12, "wireless_ap-") == 0 && m.size() > 12 && m[12] >= '0' &&
        m[12] <= '9')
      list[slot++] = m[12] - '0' + 1;
  }
  return 0;
}

// ---- Security and WPS state ----

namespace {

const Pair kBeacon[] = {{"None", "off"}, {"Basic", "wep"}, {"WPA", "wpa"}, {"11i", "wpa2"}, {"WPAand11i", "wpa_both"}};

// "sec_mode" of the access point at locate into mode; 0 or -1.
int sec_mode(const int *locate, std::string *mode) {
  char ap[16];
  if (!ap_of(locate, ap, sizeof ap)) return -1;
  return fetch(ap, REQ_GET, "sec_mode", nullptr, nullptr, mode);
}

// What each encryption mode reads under an orch security mode.
enum EncPart { kBasicPart, kWpaPart, k11iPart, kBeaconPart };
const char *enc_reads(int part, const std::string &mode) {
  if (part == kBasicPart) return "WEPEncryption";
  if (mode == "wpa_both") return "TKIPandAESEncryption";
  return part == kWpaPart ? "TKIPEncryption" : "AESEncryption";
}

// Each security mode's own encryption mode name.
bool own_mode(const std::string &mode, const char *value) {
  static const Pair kOwn[] = {{"TKIPandAESEncryption", "wpa_both"}, {"AESEncryption", "wpa2"},
                              {"TKIPEncryption", "wpa"}, {"WEPEncryption", "wep"}, {"None", "off"}};
  for (const Pair &p : kOwn)
    if (mode == p.orch && strcmp(value, p.tr098) == 0) return true;
  return false;
}

// An encryption mode goes with a security mode when it is what the mode
// reads, or the mode's own name.
bool enc_fits(int part, const std::string &mode, const char *value) {
  return strcmp(value, enc_reads(part, mode)) == 0 || own_mode(mode, value);
}

// What one SetParameterValues sets of an access point's security: its
// BeaconType and encryption modes, kept until the request's values are all
// in and judged together, so that a mode is judged against the request's
// BeaconType whatever their order (DEV_SET_DEFERRED).
struct KeptSecurity {
  std::map<int, std::string> values;  // EncPart -> value (BeaconType: orch's mode)
};
std::map<int, KeptSecurity> g_sec_kept;             // by WLANConfiguration number
std::map<int, std::map<int, int>> g_sec_verdict;  // the last judgement, by number and part

int keep_security(const int *locate, int part, const std::string &value) {
  g_sec_verdict.clear();  // a new request
  g_sec_kept[locate ? locate[1] : 0].values[part] = value;
  return DEV_SET_DEFERRED;
}

// One access point's kept security judged (checked, or written): each mode
// against the request's BeaconType (or the one the access point has), a
// mode that does not go with it refused (-2); the BeaconType written when
// every mode goes with it and it changes the mode (written: the mode each
// access point written had).
void judge_security(int number, const KeptSecurity &k, bool check, std::map<int, std::string> *written) {
  std::map<int, int> &verdict = g_sec_verdict[number];
  int loc[4] = {0, number, 0, 0};
  std::string now;
  const bool known = sec_mode(loc, &now) == 0;
  auto beacon = k.values.find(kBeaconPart);
  const std::string mode = beacon != k.values.end() ? beacon->second : now;
  bool fits = true;
  for (const auto &kv : k.values) {
    if (kv.first == kBeaconPart) continue;
    if (!known && beacon == k.values.end()) {
      say("@@@ Unable to get sec mode of wireless_ap-%d\n", number - 1);
      verdict[kv.first] = -1;
      fits = false;
    } else if (!enc_fits(kv.first, mode, kv.second.c_str())) {
      say("@@@ Encryption mode %s does not go with sec mode %s\n", kv.second.c_str(), mode.c_str());
      verdict[kv.first] = -2;
      fits = false;
    } else {
      verdict[kv.first] = 0;
    }
  }
  if (beacon == k.values.end()) return;
  verdict[kBeaconPart] = 0;
  if (!fits || check || (known && mode == now)) return;
  char ap[16];
  if (!ap_of(loc, ap, sizeof ap) || store(ap, "sec_mode", mode.c_str()) != 0) {
    say("@@@ Unable to set BeaconType");
    verdict[kBeaconPart] = RequestSetFailure();
    return;
  }
  if (known) (*written)[number] = now;
  queue_apply();
}

// op DEV_OP_DONE for a kept security value: the request's verdict on it,
// every access point's kept security judged with the request's first call.
int security_done(void *value, const int *locate, int part) {
  if (!value || int_of(value) == 0) {
    g_sec_kept.clear();
    return 0;
  }
  const bool check = RequestProbing();
  std::map<int, std::string> written;
  for (const auto &kv : g_sec_kept) judge_security(kv.first, kv.second, check, &written);
  g_sec_kept.clear();
  // Another access point's value failed: the request is refused whole, so
  // those this judgement wrote get their modes back (the engine puts back
  // only the values it was told were written).
  bool failed = false;
  for (const auto &ap : g_sec_verdict)
    for (const auto &v : ap.second) failed = failed || v.second != 0;
  for (const auto &w : written) {
    char ap[16];
    int loc[4] = {0, w.first, 0, 0};
    if (failed && ap_of(loc, ap, sizeof ap) && store(ap, "sec_mode", w.second.c_str()) != 0)
      say("@@@ Unable to put back sec mode of %s\n", ap);
  }
  auto ap = g_sec_verdict.find(locate ? locate[1] : 0);
  if (ap == g_sec_verdict.end()) return -1;
  auto it = ap->second.find(part);
  return it == ap->second.end() ? -1 : it->second;
}

// Encryption-mode reads: all three answer from "sec_mode". A write is kept
// and judged with the request's BeaconType.
int encryption(int op, void *value, int *locate, int part, const char *who) {
  if (op != DEV_OP_GET && op != DEV_OP_SET && op != DEV_OP_DONE) return noti_none(value, 0);
  if (op == DEV_OP_DONE) return security_done(value, locate, part);
  if (!value) return -1;
  if (op == DEV_OP_SET) {
    if (!locate || locate[1] < 1) {
      say("@@@ Unable to set %s\n", who);
      return -1;
    }
    return keep_security(locate, part, text_of(value));
  }
  std::string mode;
  if (part != kBasicPart && sec_mode(locate, &mode) != 0) {
    say("@@@ Unable to get %s\n", who);
    return -1;
  }
  put_text(value, enc_reads(part, mode));
  return 0;
}

} // namespace

int dev_WLAN_BeaconType(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_DONE) return security_done(value, locate, kBeaconPart);
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  const size_t n = sizeof kBeacon / sizeof kBeacon[0];
  char ap[16];
  if (!ap_of(locate, ap, sizeof ap)) {
    say("@@@ Unable to allocate memory: dev_WLAN_BeaconType\n");
    return -1;
  }
  if (op == DEV_OP_SET) {
    const Pair *row = by_tr098(kBeacon, n, text_of(value));
    if (!row) {
      say("@@@ Unknown sec mode %s\n", text_of(value));
      return -2;
    }
    return keep_security(locate, kBeaconPart, row->orch);
  }
  text_of(value)[0] = '\0';
  std::string mode;
  if (fetch(ap, REQ_GET, "sec_mode", nullptr, nullptr, &mode) != 0) {
    say("@@@ Unable to get wep key type dev_WLAN_BeaconType");
    return 0;
  }
  const Pair *row = by_orch(kBeacon, n, mode);
  if (!row) {
    say("@@@ Unknown sec mode %s\n", mode.c_str());
    return 0;
  }
  put_text(value, row->tr098);
  return 0;
}

int is_valid_mode(const char *value, const int *locate) {
  std::string mode;
  if (!value || sec_mode(locate, &mode) != 0) {
    say("Error: %s %d\n", "is_valid_mode", __LINE__);
    return -1;
  }
  return own_mode(mode, value) ? 0 : -1;
}

int dev_WLAN_BasicEncryptionModes(int op, void *value, int *locate, char **, int) {
  return encryption(op, value, locate, kBasicPart, "dev_WLAN_BasicEncryptionModes");
}

int dev_WLAN_WPAEncryptionModes(int op, void *value, int *locate, char **, int) {
  return encryption(op, value, locate, kWpaPart, "dev_WLAN_WPAEncryptionModes");
}

int dev_WLAN_IEEE11iEncryptionModes(int op, void *value, int *locate, char **, int) {
  return encryption(op, value, locate, k11iPart, "dev_WLAN_IEEE11iEncryptionModes");
}

namespace {

// An authentication mode: known pairs both ways, an unknown stored text
// reads as the empty text.
int auth_mode(int op, void *value, int *locate, const char *key, const Pair (&rows)[2], const char *bad_set,
              const char *bad_get, const char *who) {
  if (op != DEV_OP_GET && op != DEV_OP_SET) return noti_none(value, 0);
  if (!value) return -1;
  char ap[16];
  if (!ap_of(locate, ap, sizeof ap)) {
    say("@@@ Unable to get %s\n", who);
    return -1;
  }
  std::string text;
  if (op == DEV_OP_SET) {
    // What the mode reads now (the empty text for a stored one it does
    // not know) changes nothing.
    std::string now;
    if (fetch(ap, REQ_GET, key, nullptr, nullptr, &now) == 0) {
      const Pair *row = by_orch(rows, 2, now);
      if (!strcmp(text_of(value), row ? row->tr098 : "")) return 0;
    }
    if (!to_orch(rows, text_of(value), &text, bad_set)) return -2;
    // EAP needs the RADIUS server hostapd is to ask: without its address
    // and secret hostapd refuses its file and the access point stays down.
    std::string addr, secret;
    if (text == "1" && !strcmp(key, "wpa_auth_type") &&
        (fetch(ap, REQ_GET, "wpa_radius_addr", nullptr, nullptr, &addr) != 0 || addr.empty() ||
         fetch(ap, REQ_GET, "wpa_radius_key", nullptr, nullptr, &secret) != 0 || secret.empty())) {
      say("@@@ Unable to set %s: no RADIUS server address and secret\n", who);
      return -2;
    }
    return stored(ap, key, text.c_str(), who);
  }
  if (fetch(ap, REQ_GET, key, nullptr, nullptr, &text) != 0) {
    say("@@@ Unable to get %s\n", who);
    return -1;
  }
  const Pair *row = by_orch(rows, 2, text);
  if (!row) say("%s", bad_get);
  put_text(value, row ? row->tr098 : "");
  return 0;
}

} // namespace

int dev_WLAN_BasicAuthenticationMode(int op, void *value, int *locate, char **, int) {
  static const Pair rows[2] = {{"None", "open"}, {"SharedAuthentication", "restricted"}};
  return auth_mode(op, value, locate, "wep_auth_type", rows,
                   "@@@ Unsupported set wep mode dev_WLAN_BasicAuthenticationMode",
                   "@@@ Unsupported wep mode dev_WLAN_BasicAuthenticationMode", "dev_WLAN_BasicAuthenticationMode");
}

int dev_WLAN_WPAAuthenticationMode(int op, void *value, int *locate, char **, int) {
  static const Pair rows[2] = {{"PSKAuthentication", "0"}, {"EAPAuthentication", "1"}};
  return auth_mode(op, value, locate, "wpa_auth_type", rows,
                   "@@@ Unsupported set wpa  mode dev_WLAN_WPAAuthenticationMode",
                   "@@@ Unsupported wep mode dev_WLAN_WPAAuthenticationMode", "dev_WLAN_WPAAuthenticationMode");
}

int dev_WLAN_AuthenticationServiceMode(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return 0;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  char ap[16];
  std::string text;
  if (!value || !ap_of(locate, ap, sizeof ap) || fetch(ap, REQ_GET, "wpa_auth_type", nullptr, nullptr, &text) != 0) {
    say("@@@ Unable to get dev_WLAN_AuthenticationServiceMode\n");
    return -1;
  }
  put_text(value, !text.empty() && text[0] == '0' ? "None" : "RadiusClient");
  return 0;
}

int dev_WLAN_WEPEncryptionLevel(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return 0;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  char ap[16];
  std::string text;
  if (!value || !ap_of(locate, ap, sizeof ap) || fetch(ap, REQ_GET, "wep_key_type", nullptr, nullptr, &text) != 0) {
    say("@@@ Unable to get dev_WLAN_WEPEncryptionLevel\n");
    return -1;
  }
  int t = -1;
  if (!number(text, &t) || t < 0 || t > 3) {
    say("@@@ Unsupported encryption level dev_WLAN_WEPEncryptionLevel");
    text_of(value)[0] = '\0';
    return 0;
  }
  put_text(value, t < 2 ? "40-bit" : "104-bit");
  return 0;
}

int dev_WLAN_WEPKeyIndex(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_WEPKeyIndex", false, "wep_key_index",
                           [](const std::string &t, void *v) { return read_int(t, v, "dev_WLAN_WEPKeyIndex"); },
                           [](void *v, std::string *t) {
                             *t = std::to_string(int_of(v));
                             return true;
                           }};
  return mapped(m, op, value, locate);
}

// A key is never traced: only what went wrong.
int dev_WLAN_WEPKey(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_GET) {
    if (!value) return -1;
    text_of(value)[0] = '\0';
    return 0;
  }
  if (op != DEV_OP_SET) return noti_none(value, 0);
  char ap[16];
  const char *key = text_of(value);
  if (!key || !ap_of(locate, ap, sizeof ap) || locate[2] < 1 || locate[2] > 4) {
    say("@@@ Unable to set dev_WLAN_WEPKey\n");
    return -1;
  }
  std::string text;
  int t = -1;
  if (fetch(ap, REQ_GET, "wep_key_type", nullptr, nullptr, &text) != 0 || !number(text, &t)) {
    say("@@@ Unable to get wep key type dev_WLAN_WEPKey");
    return -1;
  }
  size_t want;
  const char *retype = nullptr;
  if (t == 0 || t == 1) {
    want = 10;
    if (t == 1) retype = "0";
  } else if (t == 2 || t == 3) {
    want = 26;
    if (t == 3) retype = "2";
  } else {
    return -1;
  }
  if (retype && store(ap, "wep_key_type", retype) != 0) {
    say("@@@ Unable to set correct  wep key type dev_WLAN_WEPKey");
    return RequestSetFailure();
  }
  // A key of another length or not in hexadecimal digits is a wrong value.
  if (strlen(key) != want) {
    say("@@@ Incorrect  wep key type length dev_WLAN_WEPKey");
    return -2;
  }
  for (const char *p = key; *p; ++p)
    if (!strchr("0123456789abcdefABCDEF", *p)) {
      say("@@@ Wep key not hex format error dev_WLAN_WEPKey");
      return -2;
    }
  char name[16];
  snprintf(name, sizeof name, "wep_key%d", locate[2]);
  // A key orch refuses is a wrong value (-2), not a failure of the device.
  if (store(ap, name, key) != 0) {
    say("@@@ Unable to set correct  wep key dev_WLAN_WEPKey");
    return RequestSetFailure();
  }
  queue_apply();
  return 0;
}

int dev_wep_inst(int *list, int *) {
  fixed_list(list, 4);
  return 0;
}

int dev_WLAN_KeyPassphrase(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_GET) {
    if (!value) return -1;
    text_of(value)[0] = '\0';
    return 0;
  }
  if (op != DEV_OP_SET) return noti_none(value, 0);
  char ap[16];
  if (!one_line(text_of(value))) {
    say("@@@ Unable to set keypassphrase: line break\n");
    return -2;
  }
  // A passphrase is 8 to 63 characters; 64 would be taken as a raw key.
  size_t len = strlen(text_of(value));
  if (len < kPassphraseMin || len > kPassphraseMax) {
    say("@@@ Unable to set keypassphrase: %zu characters\n", len);
    return -2;
  }
  if (!ap_of(locate, ap, sizeof ap)) {
    say("@@@ Unable to set keypassphrase");
    return -1;
  }
  // A passphrase orch refuses is a wrong value (-2).
  if (store(ap, "wpa_password", text_of(value)) != 0) {
    say("@@@ Unable to set keypassphrase");
    return RequestSetFailure();
  }
  queue_apply();
  return 0;
}

namespace {

int empty_accepted(int op, void *value) {
  if (op == DEV_OP_SET) return 0;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  text_of(value)[0] = '\0';
  return 0;
}

int zero_counter(int op, void *value, bool writable) {
  if (op == DEV_OP_SET) return writable ? 0 : -1;
  if (op != DEV_OP_GET) return noti_none(value, writable ? 0 : -1);
  if (!value) return -1;
  int_of(value) = 0;
  return 0;
}

} // namespace

// The key is stored where the passphrase is: the access point hands 64
// hexadecimal digits to the radio as the raw key. Anything else is no key.
int dev_WLAN_PreSharedKey_PreSharedKey(int op, void *value, int *locate, char **, int) {
  if (op != DEV_OP_SET) return empty_accepted(op, value);
  if (!value) return -1;
  const char *key = text_of(value);
  size_t len = strlen(key);
  if (len != kRawKeyDigits || strspn(key, "0123456789abcdefABCDEF") != len) {
    say("@@@ Unable to set presharedkey: not %zu hexadecimal digits\n", kRawKeyDigits);
    return -2;
  }
  char ap[16];
  if (!ap_of(locate, ap, sizeof ap) || store(ap, "wpa_password", key) != 0) {
    say("@@@ Unable to set presharedkey");
    return -1;
  }
  queue_apply();
  return 0;
}

int dev_WLAN_PreSharedKey_AssociatedDeviceMACAddress(int op, void *value, int *, char **, int) {
  return empty_accepted(op, value);
}

int dev_presharedkey_inst(int *list, int *) {
  fixed_list(list, 1);
  return 0;
}

int dev_WLAN_WPSState(int op, void *value, int *locate, char **, int) {
  static const Mapped m = {"dev_WLAN_WPSState", true, "wps_state",
                           [](const std::string &t, void *v) {
                             put_text(v, t == "1" ? "unconfigured" : t == "2" ? "configured" : "");
                             return 0;
                           },
                           [](void *v, std::string *t) {
                             static const Pair rows[] = {{"unconfigured", "1"}, {"configured", "2"}};
                             return to_orch(rows, text_of(v), t, "@@@ Unsupported wps state set dev_WLAN_WPSState");
                           }};
  return mapped(m, op, value, locate);
}

int dev_WLAN_TotalPSKFailures(int op, void *value, int *, char **, int) { return zero_counter(op, value, true); }

int dev_WLAN_TotalIntFailures(int op, void *value, int *, char **, int) { return zero_counter(op, value, false); }

int dev_obj_wep(int, void *, int *, char **, int) { return refuse_object("WEP"); }

int dev_obj_preshared(int, void *, int *, char **, int) { return refuse_object("preshared"); }

// ---- Associated stations ----

int dev_WLAN_TotalAssociations(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op != DEV_OP_GET) return noti_none(value, 0);
  if (!value) return -1;
  Items items;
  if (stations(locate, &items) != 0) {
    say("@@@ WLAN client query failed");
    return -1;
  }
  int count = 0;
  for (const auto &kv : items) {
    if (kv.first.find("station") == std::string::npos) break;
    if (kv.first.find("mac") != std::string::npos) ++count;
  }
  say("@@@ List wlan clients : %d\n", count);
  int_of(value) = count;
  return 0;
}

int dev_WLAN_Associations_inst(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  Items items;
  if (stations(locate, &items) != 0) {
    say("@@@ WLAN client query instance failed");
    return -1;
  }
  int slot = 0;
  for (const auto &kv : items) {
    if (slot >= WLAN_MAX_STATIONS) break;
    int d = station_digit(kv.first);
    if (d >= 0 && kv.first.find("mac") != std::string::npos) list[slot++] = d;
  }
  return 0;
}

int dev_WLAN_Assoc_DeviceMACAddress(int op, void *value, int *locate, char **, int) {
  return station_value(op, value, locate, "mac", "dev_WLAN_Assoc_DeviceMACAddress");
}

int dev_WLAN_Assoc_DeviceRSSI(int op, void *value, int *locate, char **, int) {
  return station_value(op, value, locate, "strength", "dev_WLAN_Assoc_DeviceRSSI");
}

int dev_WLAN_Assoc_DeviceIPAddress(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op != DEV_OP_GET) return noti_none(value, -1);
  if (!value) return -1;
  text_of(value)[0] = '\0';
  Items items;
  if (stations(locate, &items) != 0 || items.empty()) {
    say("@@@ List wlan clients returns Null  in dev_WLAN_Assoc_DeviceIPAddress");
    return 0;
  }
  const std::string *mac = locate ? station_item(items, "mac", locate[2]) : nullptr;
  if (!mac) return -1;
  std::string station = *mac;
  // Every part of a long lease list: the station's lease may be past the first.
  Items leases;
  if (devitems::FetchLeases("dhcps-0", &leases) != 0) return 0;
  for (size_t i = 0; i < leases.size(); ++i)
    if (leases[i].first.find("mac") != std::string::npos && strcasecmp(leases[i].second.c_str(), station.c_str()) == 0) {
      if (i + 1 < leases.size()) put_text(value, leases[i + 1].second);
      break;
    }
  return 0;
}

int dev_WLAN_Assoc_DeviceAuthState(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op != DEV_OP_GET) return noti_none(value, -1);
  if (!value) return -1;
  int_of(value) = 0;
  return 0;
}

int dev_obj_wlan_assoc(int, void *, int *, char **, int) { return refuse_object("WLAN Assoc"); }
