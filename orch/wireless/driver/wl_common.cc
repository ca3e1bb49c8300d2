// Tables, validators, conversions and counters of the wireless driver layer.
#include "wl_common.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

#include "bcm_wl_common.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"

extern "C" {
// Read by Wl_dfs_fcc_filter. At -1 none of its tests applies; at 0 channels flagged
// WL_CHAN_NEEDS_DFS are barred as well; the initial 2 lets those through.
int32_t dfs_mode = 2;
// Chooses which flag bars a channel in Wl_dfs_fcc_filter: nonzero bars WL_CHAN_NOT_FCC rows, zero
// bars WL_CHAN_NOT_NON_FCC rows.
int32_t fcc_reg = 0;
char mimo_cap[4];
char tx_ant[5];
int wireless_debug = 0;
}

// The text goes through "%s" and is not used as the format itself, so a percent sign in it is
// printed as it stands.
void WlTrace(const char *file, const char *func, int line, const char *text) {
  OrchLog(7, "%s", text);
  if (wireless_debug) printf("%s:%s:%i:%s", file, func, line, text);
}

void WlTraceRet(const char *file, const char *func, int line, int ret) {
  OrchLog(7, "finished(ret=%i)\n", ret);
  if (wireless_debug) printf("%s:%s:%i:finished(ret=%i)\n", file, func, line, ret);
}

// ---- Capability tables ----

WlRateEntry_s wl_rates[] = {
    {"1", "11b", 20, 0},      {"2", "11b", 20, 0},      {"5.5", "11b", 20, 0},    {"11", "11b", 20, 0},
    {"6", "11g", 20, 0},      {"9", "11g", 20, 0},      {"12", "11g", 20, 0},     {"18", "11g", 20, 0},
    {"24", "11g", 20, 0},     {"36", "11g", 20, 0},     {"48", "11g", 20, 0},     {"54", "11g", 20, 0},
    {"6.5", "11n", 20, 0},    {"13", "11n", 20, 1},     {"19.5", "11n", 20, 2},   {"26", "11n", 20, 3},
    {"39", "11n", 20, 4},     {"52", "11n", 20, 5},     {"58.5", "11n", 20, 6},   {"65", "11n", 20, 7},
    {"13.5", "11n", 40, 0},   {"27", "11n", 40, 1},     {"40.5", "11n", 40, 2},   {"54", "11n", 40, 3},
    {"81", "11n", 40, 4},     {"108", "11n", 40, 5},    {"121.5", "11n", 40, 6},  {"135", "11n", 40, 7},
};
// The array is declared without a size in the header, so readers depend on this count: it must
// change with the rows. Now it is 12 rows for 11b and 11g, 8 for 11n at 20 MHz and 8 at 40 MHz.
int wl_ratescount = 28;

// The star keeps these rate texts distinct from those in wl_rates: "13" there is index 1, while
// "13*" here is index 8, twice the 6.5 of index 0.
WlRateEntry_s wl_rates_mimo_2[] = {
    {"13*", "11n", 20, 8},   {"26*", "11n", 20, 9},   {"39*", "11n", 20, 10},  {"52*", "11n", 20, 11},
    {"78*", "11n", 20, 12},  {"104*", "11n", 20, 13}, {"117*", "11n", 20, 14}, {"130*", "11n", 20, 15},
    {"27*", "11n", 40, 8},   {"54*", "11n", 40, 9},   {"81*", "11n", 40, 10},  {"108*", "11n", 40, 11},
    {"162*", "11n", 40, 12}, {"216*", "11n", 40, 13}, {"243*", "11n", 40, 14}, {"270*", "11n", 40, 15},
};
// Also serves as the switch of this table: WlDisable_mimo_2_rates sets it to 0 and the rows are no
// longer listed.
int wl_ratescount_mimo_2 = 16;

WlFreqEntry_s wl_freqs_24[] = {{2400, "2.4 GHz", 0, "11bgn"}};
int wl_freqscount_24 = 1;
WlFreqEntry_s wl_freqs_5[WL_ROWS_5GHZ];
int wl_freqscount_5 = 0;

// The last field is a list of security modes separated by "|". The two rows with 11n rates leave
// out wep.
WlModeEntry_s wl_modes_24[] = {
    {"802.11b", "11b", 2400, 20, "wpa2|wpa_both|wpa|wep|off"},
    {"802.11g", "11g", 2400, 20, "wpa2|wpa_both|wpa|wep|off"},
    {"802.11b/g", "11bg", 2400, 20, "wpa2|wpa_both|wpa|wep|off"},
    {"802.11b/g/n", "11bgn", 2400, 40, "wpa2|wpa_both|wpa|off"},
    {"802.11n", "11n", 2400, 40, "wpa2|off"},
};
// Bounds both WlGetModeList and WlCheckTxmode, so a row beyond the count would be neither offered
// nor accepted.
int wl_modescount_24 = 5;
WlModeEntry_s wl_modes_5[WL_ROWS_5GHZ];
int wl_modescount_5 = 0;

WlChannelEntry_s wl_chans_24[] = {
    {1, 2400, 0, 0}, {2, 2400, 0, 0},  {3, 2400, 0, 0},  {4, 2400, 0, 0},  {5, 2400, 0, 0},
    {6, 2400, 0, 0}, {7, 2400, 0, 0},  {8, 2400, 0, 0},  {9, 2400, 0, 0},  {10, 2400, 0, 0},
    {11, 2400, 0, 0}, {12, 2400, 0, 0}, {13, 2400, 0, 0},
};
int wl_chanscount_24 = 13;
WlChannelEntry_s wl_chans_5[WL_ROWS_5GHZ];
int wl_chanscount_5 = 0;

// Offset and label go together as decibels and share of full power: each step of -3 halves it, so
// -6 is 25% and -9 is 12.5%.
WlTxPowerEntry_s wl_txpowers_24[] = {
    {0, "100%", 2400}, {-3, "50%", 2400}, {-6, "25%", 2400}, {-9, "12.5%", 2400}};
int wl_txpowerscount_24 = 4;
WlTxPowerEntry_s wl_txpowers_5[WL_ROWS_5GHZ];
int wl_txpowerscount_5 = 0;

// A mode has one row for each width it can use. 11bgn and 11n appear twice, so WlGetChanBWList
// returns 20 and then 40 for them.
WlChanBwEntry_s wl_chanbws_24[] = {{20, "11b"},   {20, "11g"}, {20, "11bg"}, {20, "11bgn"},
                                   {40, "11bgn"}, {20, "11n"}, {40, "11n"}};
int wl_chanbwscount_24 = 7;
WlChanBwEntry_s wl_chanbws_5[WL_ROWS_5GHZ];
int wl_chanbwscount_5 = 0;

namespace {

// Appends a node for row at *tail; false when no node can be made (the
// list then ends there).
bool Append(WlRowNode_s ***tail, void *row) {
  // calloc leaves next null, so the list is properly ended after each append and the caller can
  // walk it even if a later append fails.
  WlRowNode_s *n = static_cast<WlRowNode_s *>(calloc(1, sizeof *n));
  if (!n) return false;
  // The node points at the table row itself and owns nothing. Changes to a row show through lists
  // already handed out, and the row must not be freed.
  n->row = row;
  **tail = n;
  *tail = &n->next;
  return true;
}

// Maps a radio mode to the rate rows it offers. The combined 11bg takes the rows of both 11b and
// 11g, while 11bgn, 11n and 11an take the 11n rows only. An unknown mode matches nothing, which
// gives an empty list.
bool RateModeMatches(const char *want, const char *row) {
  if (!strcmp(want, "11b")) return !strcmp(row, "11b");
  if (!strcmp(want, "11g")) return !strcmp(row, "11g");
  if (!strcmp(want, "11bg")) return !strcmp(row, "11b") || !strcmp(row, "11g");
  if (!strcmp(want, "11bgn") || !strcmp(want, "11n") || !strcmp(want, "11an")) return !strcmp(row, "11n");
  return false;
}

// A number as the validators read it: optional blanks and sign, then
// digits; a text without digits reads 0.
long Number(const char *s) {
  // A null text reads 0, so validators with a minimum of 1 refuse it while the preauth flag takes
  // it as 0. A number too large for long is clamped by strtol and so still fails an upper limit.
  if (!s) return 0;
  return strtol(s, nullptr, 10);
}

}  // namespace

// Frees the nodes only, as the rows belong to the static tables. The successor is saved before the
// free because the node may not be read afterwards. An empty list is fine.
void WlFreeRowList(WlRowNode_s *list) {
  while (list) {
    WlRowNode_s *next = list->next;
    free(list);
    list = next;
  }
}

// Selects by width and mode, first from wl_rates and then from the two-stream table. For 11bg at
// 20 MHz this gives 4 + 8 = 12 nodes; for 11bgn at 40 MHz it gives 8 + 8 = 16. 11b at 40 MHz gives
// an empty list, and the answer is still 0.
int WlGetRateList(const char *, const char *mode, uint32_t chanbw, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  OrchLog(7, "mode = %s, chanbw = %u, wl_ratescount = %d\n", mode, chanbw, wl_ratescount);
  bool room = true;
  for (int i = 0; room && i < wl_ratescount; i++)
    if (wl_rates[i].chanbw == chanbw && RateModeMatches(mode, wl_rates[i].mode)) room = Append(&tail, &wl_rates[i]);
  // Skipped once an append has failed, so a list cut short holds the leading rows with no gap in
  // the middle.
  for (int i = 0; room && i < wl_ratescount_mimo_2; i++)
    if (wl_rates_mimo_2[i].chanbw == chanbw && RateModeMatches(mode, wl_rates_mimo_2[i].mode))
      room = Append(&tail, &wl_rates_mimo_2[i]);
  WL_TRACE_END(0);
  return 0;
}

int WlGetFreqList(const char *, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  bool room = true;
  for (int i = 0; room && i < wl_freqscount_24; i++) room = Append(&tail, &wl_freqs_24[i]);
  for (int i = 0; room && i < wl_freqscount_5; i++) room = Append(&tail, &wl_freqs_5[i]);
  WL_TRACE_END(0);
  return 0;
}

int WlGetModeList(const char *, uint32_t freq, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  OrchLog(7, "freq = %u\n", freq);
  bool room = true;
  for (int i = 0; room && i < wl_modescount_24; i++)
    if (wl_modes_24[i].freq == freq) room = Append(&tail, &wl_modes_24[i]);
  for (int i = 0; room && i < wl_modescount_5; i++)
    if (wl_modes_5[i].freq == freq) room = Append(&tail, &wl_modes_5[i]);
  WL_TRACE_END(0);
  return 0;
}

// Rows of the 2.4 GHz table are taken on frequency alone. Rows of the 5 GHz table must also pass
// the driver query and both filters, so the result can differ between calls.
int WlGetChannelList(const char *ifname, uint32_t freq, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  OrchLog(7, "freq = %u\n", freq);
  bool room = true;
  for (int i = 0; room && i < wl_chanscount_24; i++)
    if (wl_chans_24[i].freq == freq) room = Append(&tail, &wl_chans_24[i]);
  for (int i = 0; room && i < wl_chanscount_5; i++) {
    WlChannelEntry_s *row = &wl_chans_5[i];
    // Tested first, so the driver is not asked about rows of another band.
    if (row->freq != freq) continue;
    // The driver call receives the table row and not a copy, so anything it stores there is what
    // the filter below reads. A nonzero answer leaves the channel out.
    if (WlGetDFSInfoFromDriver(ifname, row) != 0) continue;
    if (WlDFSChannelFilter() != 0) continue;
    if (Wl_dfs_fcc_filter(row) != 0) continue;
    room = Append(&tail, row);
  }
  WL_TRACE_END(0);
  return 0;
}

int WlGetTXPowerList(const char *, uint32_t freq, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  OrchLog(7, "freq = %u\n", freq);
  bool room = true;
  for (int i = 0; room && i < wl_txpowerscount_24; i++)
    if (wl_txpowers_24[i].freq == freq) room = Append(&tail, &wl_txpowers_24[i]);
  for (int i = 0; room && i < wl_txpowerscount_5; i++)
    if (wl_txpowers_5[i].freq == freq) room = Append(&tail, &wl_txpowers_5[i]);
  WL_TRACE_END(0);
  return 0;
}

int WlGetChanBWList(const char *, const char *mode, WlRowNode_s **list) {
  WL_TRACE_START();
  *list = nullptr;
  WlRowNode_s **tail = list;
  OrchLog(7, "mode = %s\n", mode);
  bool room = true;
  for (int i = 0; room && i < wl_chanbwscount_24; i++)
    if (!strcmp(wl_chanbws_24[i].mode, mode)) room = Append(&tail, &wl_chanbws_24[i]);
  for (int i = 0; room && i < wl_chanbwscount_5; i++)
    if (!strcmp(wl_chanbws_5[i].mode, mode)) room = Append(&tail, &wl_chanbws_5[i]);
  WL_TRACE_END(0);
  return 0;
}

// Bars no channel; the flag tests are in Wl_dfs_fcc_filter.
int WlDFSChannelFilter(void) { return 0; }

// Answers 1 to bar the channel and 0 to keep it. With the initial dfs_mode 2 and fcc_reg 0, a row
// flagged WL_CHAN_NOT_NON_FCC (2) is barred and one flagged only WL_CHAN_NOT_FCC (4) is kept; with
// fcc_reg 1 it is the other way round.
int Wl_dfs_fcc_filter(const WlChannelEntry_s *row) {
  uint32_t f = row->flags;
  if (dfs_mode != -1 && fcc_reg != 0 && (f & WL_CHAN_NOT_FCC)) return 1;
  if (dfs_mode != -1 && fcc_reg == 0 && (f & WL_CHAN_NOT_NON_FCC)) return 1;
  if (dfs_mode == 0 && (f & WL_CHAN_NEEDS_DFS)) return 1;
  if (dfs_mode != -1 && (f & WL_CHAN_ONLY_NO_DFS)) return 1;
  return 0;
}

// Searches wl_rates by exact text and stops at the first equal row, so "13" gives 1. The answer is
// -1 for "auto" in any case and for a text the table does not hold; only the latter is logged.
int WlGetMcsidxOfRate(const char *rate) {
  WL_TRACE_START();
  int ret = -1;
  if (strcasecmp(rate, "auto") != 0) {
    int i = 0;
    while (i < wl_ratescount && strcmp(wl_rates[i].rate, rate) != 0) i++;
    if (i < wl_ratescount)
      ret = wl_rates[i].mcs;
    else
      OrchLog(7, "Rate cannot find in list!\n");
  }
  WL_TRACE_END(ret);
  return ret;
}

// Works by emptying the count that bounds WlGetRateList. The rows stay in memory, so nodes already
// handed out remain valid.
void WlDisable_mimo_2_rates(void) {
  wl_ratescount_mimo_2 = 0;
  OrchLog(7, "\033[32;2mMimo 2x2 rate scheme is disabled\n\033[0m");
  if (wireless_debug) printf("\033[32;2mMimo 2x2 rate scheme is disabled\n\033[0m");
}

// The five counts are cleared together because each list function reads its own. WlCheckTxmode
// then refuses every mode for "5000", and WlCheckChannelValidity refuses numbers above 13.
void WlDisable5Ghz(void) {
  wl_freqscount_5 = 0;
  wl_modescount_5 = 0;
  wl_chanscount_5 = 0;
  wl_txpowerscount_5 = 0;
  wl_chanbwscount_5 = 0;
  OrchLog(7, "\033[32;2m5GHz is disabled\n\033[0m");
  if (wireless_debug) printf("\033[32;2m5GHz is disabled\n\033[0m");
}

// Answers 0 and copies the chip's name, or answers 1 and leaves name untouched. The caller's
// buffer needs at least 10 bytes, for "simulator" and its end.
int WlGetChipID(const char *ifname, char *name) {
  WL_TRACE_START();
  // Two IDs share the name ar2417, so the name alone does not tell which ID the driver returned.
  static const struct {
    uint32_t id;
    const char *name;
  } kChips[] = {{0x168C001D, "ar2417"}, {0x168CFF1A, "ar2417"}, {0x168C000B, "ar5416"},
                {0x14E44315, "bcm4312"}, {0x14E4432C, "bcm4322"}, {0x168C0090, "ar2317"},
                {0xFFFF0000, "simulator"}};
  uint32_t id = WlGetChipIDFromDriver(ifname);
  int ret = 1;
  for (const auto &c : kChips)
    if (c.id == id) {
      strcpy(name, c.name);
      ret = 0;
    }
  if (ret) {
    // Logged at level 7 with the other traces and again at level 3, so that it also appears among
    // the errors.
    OrchLog(7, "Wrong chip ID returned from driver: %X\n", id);
    OrchLog(3, "Wrong chip ID returned from driver: %X\n", id);
  }
  WL_TRACE_END(ret);
  return ret;
}

// ---- Validators ----

namespace {
// The shared ending of a validator: traces and answers.
int Done(const char *func, int ret) {
  WlTraceRet(__FILE__, func, __LINE__, ret);
  return ret;
}
// Printable text: a line break or control byte would end a line of a
// configuration file the value is written into.
bool Printable(const char *s) { return gw_valid_text(s, SIZE_MAX) != 0; }
bool IsHex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
      return false;
  return true;
}
}  // namespace

// The frequency is compared as text, so only exactly "2400" or "5000" selects a table. Any other
// text leaves the answer at 1 and prints a console line.
int WlCheckTxmode(const char *freq, const char *txmode) {
  WL_TRACE_START();
  int ret = 1;
  if (!strcmp(freq, "2400")) {
    for (int i = 0; i < wl_modescount_24; i++)
      if (!strcmp(wl_modes_24[i].mode, txmode)) ret = 0;
  } else if (!strcmp(freq, "5000")) {
    for (int i = 0; i < wl_modescount_5; i++)
      if (!strcmp(wl_modes_5[i].mode, txmode)) ret = 0;
  } else {
    printf("\033[32;2m%s:%d wtf? %s\n\033[0m", __func__, __LINE__, freq);
  }
  return Done(__func__, ret);
}

// May rewrite its argument, so channel must be writable and have room for "36" and its end.
// Numbers 1 to 13 pass without asking the driver; others must be in the 5 GHz table.
int WlCheckChannelValidity(const char *ifname, char *channel) {
  WL_TRACE_START();
  // Compares four characters without regard to case, so any text beginning with "auto" passes.
  if (!strncasecmp(channel, "auto", 4)) return 0;
  long n = Number(channel);
  if (n >= 1 && n <= 13) return 0;
  for (int i = 0; i < wl_chanscount_5; i++) {
    if (static_cast<long>(wl_chans_5[i].channel) != n) continue;
    // A channel still barred after radar: channel 36 is stored instead.
    if (WlGetDFSInfoFromDriver(ifname, &wl_chans_5[i]) != 0) strcpy(channel, "36");
    return 0;
  }
  OrchLog(3, "CHANNEL [%i] is not verified, not setting it!\n", static_cast<int>(n));
  return 1;
}

// The length is counted in bytes, so a character encoded in several bytes uses up several of the
// 32. Only the first broken rule is reported, in the order empty, too long, control character.
int WlCheckSSIDValidity(const char *ssid) {
  WL_TRACE_START();
  size_t n = strlen(ssid);
  bool printable = Printable(ssid);
  // The requester hears which rule the SSID broke.
  if (n == 0) RequestRefusal("empty (an SSID has 1 to 32 bytes)");
  else if (n > 32) RequestRefusal("too long (%zu bytes, at most 32)", n);
  else if (!printable) RequestRefusal("holds a control character (a line break or tab)");
  return Done(__func__, n >= 1 && n <= 32 && printable ? 0 : 1);
}

// The comparison is exact, so capitals are refused. The texts are the same ones the security lists
// in wl_modes_24 use.
int WlCheckSecurityModeValidity(const char *mode) {
  WL_TRACE_START();
  int ret = 1;
  for (const char *m : {"off", "wep", "wpa2", "wpa_both", "wpa"})
    if (!strcmp(mode, m)) ret = 0;
  if (ret) RequestRefusal("not a security mode (off, wep, wpa, wpa2 or wpa_both)");
  return Done(__func__, ret);
}

int WlCheckWEPKeyIndexValidity(const char *index) {
  WL_TRACE_START();
  // A text without digits reads 0 and is refused by the lower limit.
  long n = Number(index);
  if (n < 1 || n > 4) RequestRefusal("not a WEP key index (1 to 4)");
  return Done(__func__, n >= 1 && n <= 4 ? 0 : 1);
}

int WlCheckWEPKeyValidity(const char *key) {
  WL_TRACE_START();
  size_t n = strlen(key);
  // The empty key passes on purpose here, as the refusal text says. A wrong length already decides
  // the answer, so the characters are then not examined.
  bool len_ok = n == 0 || n == 5 || n == 10 || n == 13 || n == 20 || n == 26 || n == WL_WEP_KEY_MAX;
  bool ok = len_ok && Printable(key);
  if (!ok) RequestRefusal("not a WEP key (5, 10, 13, 20, 26 or 58 printable characters, or empty)");
  return Done(__func__, ok ? 0 : 1);
}

int WlCheckWPAPasswordValidity(const char *password) {
  WL_TRACE_START();
  size_t n = strlen(password);
  // 8 to 63 characters are a passphrase; 64 are the raw key in hexadecimal.
  bool len_ok = (n >= 8 && n <= 63) || (n == 64 && IsHex(password, n));
  if (!len_ok) OrchLog(3, "Invalid WPA password length:%d\n", static_cast<int>(n));
  bool printable = Printable(password);
  if (!len_ok || !printable)
    RequestRefusal("not a WPA key (8 to 63 printable characters, or 64 hexadecimal digits)");
  return Done(__func__, len_ok && printable ? 0 : 1);
}

int WlCheckWPARekeyIntervalValidity(const char *interval) {
  WL_TRACE_START();
  // Zero, a negative number and a text without digits all fail this one test.
  bool ok = Number(interval) >= 1;
  if (!ok) RequestRefusal("not a rekey interval (a number of seconds from 1 on)");
  return Done(__func__, ok ? 0 : 1);
}

// A text without digits reads 0 and therefore passes as switched off.
int WlCheckWPARSNPreauthValidity(const char *flag) {
  WL_TRACE_START();
  long n = Number(flag);
  if (n != 0 && n != 1) RequestRefusal("not 0 or 1");
  return Done(__func__, n == 0 || n == 1 ? 0 : 1);
}

int WlCheckWPARadiusAddrValidity(const char *addr) {
  WL_TRACE_START();
  // Null is refused before the address check is called.
  bool ok = addr && gw_valid_ipv4(addr, nullptr);
  if (!ok) RequestRefusal("not an IPv4 address");
  return Done(__func__, ok ? 0 : 1);
}

int WlCheckWPARadiusPortValidity(const char *port) {
  WL_TRACE_START();
  long n = Number(port);
  if (n < 1 || n > 65535) RequestRefusal("not a port (1 to 65535)");
  return Done(__func__, n >= 1 && n <= 65535 ? 0 : 1);
}

int WlCheckWPARadiusKeyValidity(const char *secret) {
  WL_TRACE_START();
  // The record holds 64 characters: a longer secret would reach hostapd cut.
  bool ok = secret[0] && strlen(secret) <= 64 && Printable(secret);
  if (!ok) RequestRefusal("not a RADIUS secret (1 to 64 printable characters)");
  return Done(__func__, ok ? 0 : 1);
}

// Accepts every value, including null, since the argument is not read.
int WlCheckWPARadiusEAPReauthValidity(const char *) {
  WL_TRACE_START();
  return Done(__func__, 0);
}

// Only the two lower-case words pass. A refusal here is given by the return value alone, with no
// reason sent to the requester.
int WlCheckWPSRoleValidity(const char *role) {
  WL_TRACE_START();
  return Done(__func__, !strcmp(role, "registrar") || !strcmp(role, "enrollee") ? 0 : 1);
}

// ---- Conversions ----

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// len counts bytes written, so hex must supply twice as many digits; "1f" with len 1 gives 1 << 4
// | 15 = 31. On -1 the bytes before the bad pair have already been stored. Characters after the
// last pair are not looked at.
int hexstr2bin(const char *hex, uint8_t *buf, size_t len) {
  for (size_t i = 0; i < len; i++) {
    int hi = HexDigit(hex[2 * i]);
    // Returning before the second digit is read matters: the end of a short text is no hex digit,
    // so reading stops there and never goes past it.
    if (hi < 0) return -1;
    int lo = HexDigit(hex[2 * i + 1]);
    if (lo < 0) return -1;
    buf[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

// Writes 17 characters and the end, so text needs 18 bytes; the answer is 17.
int iw_ether_ntop(const uint8_t *addr, char *text) {
  return sprintf(text, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

// The result lives in one static buffer that the next call overwrites. Copy it before converting a
// second address, and do not use two calls in the same print.
char *ether_etoa(const uint8_t *addr) {
  static char text[18];
  char *p = text;
  for (int i = 0; i < 6; i++) {
    if (i) *p++ = ':';
    p += sprintf(p, "%02X", addr[i]);
  }
  return text;
}

void UpdateWirelessNoPasswordProxy(void) {}

// ---- Counters and signal ----

namespace {

// kFields comes last and so equals the number of fields, which sizes the value array of the
// reader.
enum { kRxBytes, kRxPackets, kRxDrop, kTxBytes, kTxPackets, kTxDrop, kColls, kFields };

// Column lists of the three layouts: the field each number fills, or -1.
const int kLayout2[] = {kRxBytes, kRxPackets, -1, kRxDrop, -1, -1, -1, -1,
                        kTxBytes, kTxPackets, -1, kTxDrop, -1, kColls, -1, -1};
// Without the compressed and multicast columns the transmit half starts at column 6 instead of 8.
const int kLayout1[] = {kRxBytes, kRxPackets, -1, kRxDrop, -1, -1, kTxBytes,
                        kTxPackets, -1, kTxDrop, -1, kColls, -1};
// This layout has no byte columns, so both byte counters read 0 under it.
const int kLayout0[] = {kRxPackets, -1, kRxDrop, -1, -1, kTxPackets, -1, kTxDrop, -1, kColls, -1};

}  // namespace

// Reads two heading lines, picks the column layout from them, then scans for the interface's line.
// The caller keeps ownership of f, which must stand at the start of the text. value must not be
// null here, and it is written only when the answer is 0.
int interface_get_counter_from(FILE *f, const char *ifname, int which, uint64_t *value) {
  char line[512];
  int layout = -1;
  if (!fgets(line, sizeof line, f)) return -3;
  if (strstr(line, "Basic Statistics")) {
    // The banner is an extra line before the usual two headings, so one more line is read to keep
    // the scan in step.
    if (!fgets(line, sizeof line, f)) return -3;
    layout = 2;
  }
  if (!fgets(line, sizeof line, f)) return -3;
  // "compressed" must be tested before "bytes", because the 16-column heading contains both words.
  if (layout < 0) layout = strstr(line, "compressed") ? 2 : strstr(line, "bytes") ? 1 : 0;
  while (fgets(line, sizeof line, f)) {
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    char *name = p;
    while (*p && *p != ':' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
    size_t n = static_cast<size_t>(p - name);
    // The name must end directly at the colon and match in full, so wl0 does not pick the line of
    // wl01. The limit of 15 is the longest Linux interface name.
    if (*p != ':' || n > 15 || n != strlen(ifname) || strncmp(name, ifname, n) != 0) continue;
    // Checked only once the line is found, so an unknown interface answers -3 even with a bad
    // which.
    if (which < 1 || which > 6) return -1;
    const int *cols = layout == 2 ? kLayout2 : layout == 1 ? kLayout1 : kLayout0;
    size_t ncols = layout == 2 ? 16 : layout == 1 ? 13 : 11;
    uint64_t v[kFields] = {};
    // Starting just after the colon handles kernels that print the first number without a blank.
    // For "wl0:100 2 0 3 0 0 0 0 900 7 0 4 0 5 0 0", received bytes are 100, sent bytes 900 and
    // collisions 5.
    char *q = p + 1;
    for (size_t i = 0; i < ncols; i++) {
      char *end;
      unsigned long long x = strtoull(q, &end, 10);
      if (end == q) break;  // the numbers that are not there read 0
      q = end;
      if (cols[i] < 0) continue;
      // Bytes and packets keep 64 bits; drops and collisions are cut to 32.
      bool wide = cols[i] == kRxBytes || cols[i] == kRxPackets || cols[i] == kTxBytes || cols[i] == kTxPackets;
      v[cols[i]] = wide ? x : static_cast<uint32_t>(x);
    }
    switch (which) {
      case 1: *value = v[kTxBytes]; break;
      case 2: *value = v[kRxBytes]; break;
      case 3: *value = v[kTxPackets]; break;
      case 4: *value = v[kRxPackets]; break;
      case 5: *value = v[kColls]; break;
      // The sum wraps at 32 bits as well. In the line traced above it is 3 + 4 = 7.
      default: *value = static_cast<uint32_t>(v[kRxDrop] + v[kTxDrop]); break;
    }
    return 0;
  }
  return -3;
}

int interface_get_counter(const char *ifname, int which, uint64_t *value) {
  if (!value) return -1;
  // The "e" closes the descriptor on exec, so programs started meanwhile do not inherit it.
  FILE *f = fopen(gw::path("/proc/net/dev").c_str(), "re");
  if (!f) {
    fprintf(stderr, "Error opening /proc/net/dev\n");
    return -2;
  }
  int ret = interface_get_counter_from(f, ifname, which, value);
  fclose(f);
  return ret;
}

// Integer arithmetic on a quadratic curve. For -60 it is (40 * -3455 + 422500) / 4225 = 284300 /
// 4225, cut to 67. At -20 the product is 0 and the result 100, which joins the fixed 100 from -19
// up; zero and positive readings therefore also give 100.
int RssiToSignalStr(int rssi) {
  WL_TRACE_START();
  OrchLog(7, "Received rssi value to be converted to percentage = %i\n", rssi);
  int ret;
  if (rssi < -99)
    ret = 0;
  else if (rssi >= -19)
    ret = 100;
  else
    ret = ((-20 - rssi) * (62 * rssi + 265) + 422500) / 4225;
  if (ret < 0) ret = 0;  // the curve dips below 0 from -99 to -96 dBm
  WL_TRACE_END(ret);
  return ret;
}
