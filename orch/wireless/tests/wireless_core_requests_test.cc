// The request keys of wireless_core-0 from outside: queries, commands (with
// the hook commands of the stand-in hostapd), get and set keys, over the
// real socket to orch-probe in its box with the emulated radio.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wl_core_gateway.h"
#include "gw/testkill.h"

namespace {

using wltest::Edit;
using Items = std::vector<std::pair<std::string, std::string>>;

wltest::Gateway *g_req_gw = nullptr;

const char kCore[] = "wireless_core-0";

class WlCoreReq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_req_gw = new wltest::Gateway(); }
  static void TearDownTestSuite() {
    delete g_req_gw;
    g_req_gw = nullptr;
  }
  // The assertion stops a test before its body when the box could not be made, so the bodies can
  // use gw() without checking the pointer.
  void SetUp() override { ASSERT_TRUE(g_req_gw && g_req_gw->Made()); }
  void TearDown() override {
    gw().timer_scale = wltest::TimerScale();
    for (pid_t pid : hostapds_) {
      gw::SignalChild(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  wltest::Gateway &gw() { return *g_req_gw; }
  // The debug log level is needed because many checks match log lines. The edits are applied one
  // after another, so a later one works on the text the earlier ones left.
  std::string Core(const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    std::string core = gw().Factory("wireless_core");
    core = Edit(core, "<wireless_core-0>", "<wireless_core-0><log><level>debug</level></log>");
    for (auto &e : edits) core = Edit(core, e.first, e.second);
    return core;
  }
  // Starts orch with these boot variables over the defaults; loaded: waits
  // for the driver to be loaded.
  bool Boot(const std::string &config, const std::map<std::string, std::string> &boot = {}, bool loaded = true) {
    std::map<std::string, std::string> all{{"calstate", ""},   {"DFS_MODE", "2"},   {"FCC_REG", "0"},
                                           {"MAC_WLAN_0", "00:1A:2B:3C:4D:52"}, {"WLAN_SEC_0", ""},
                                           {"WLAN_KEY_0", ""}, {"WPS_PIN_0", ""}};
    // An entry of the caller replaces the default of the same name. The defaults leave security,
    // key and PIN empty, so a test that reads a board value has to pass it in.
    for (auto &kv : boot) all[kv.first] = kv.second;
    // These files outlive a boot because the box is shared. A mark or a recorded command left by
    // an earlier test would otherwise decide the checks for the configured mark and for the PIN in
    // the timings.
    gw().box().Run({"sh", "-c", "cd \"$GW_ROOT\" && rm -f var/asd/wireless_configured var/log/hostapd.hooks var/exec_cmd.times"});
    if (!gw().Boot(config, all)) return false;
    // With the radio disabled the core stays in CORE_DOWN and the driver line is not there to wait
    // for, so such a boot passes loaded as false and waits for the console line instead.
    return loaded ? gw().LogHas("Config UUID Mask Set on wl driver") : gw().OutHas("fcc_reg=");
  }
  Answer Query(const std::string &key, const std::string &value = "") {
    return gw().Req({Q(std::string(kCore) + ":" + key, value)});
  }
  // The items of a query with the instance name dropped.
  Items QueryItems(const std::string &key, const std::string &value = "") {
    Items out;
    // sizeof counts the terminating zero: 15 characters of name plus 1 is 16, which also covers
    // the separator, so "wireless_core-0.state" becomes "state". A key shorter than 16 characters
    // would make substr throw.
    for (auto &kv : Query(key, value).items) out.push_back({kv.first.substr(sizeof kCore), kv.second});
    return out;
  }
  // Gives the value only for status 0 with exactly one item. Anything else comes back as the
  // status in angle brackets, for example "<1>" for an unknown key, or "<0>" for a good answer
  // with no item or two, so a failed comparison shows the reason.
  std::string One(const std::string &key, const std::string &value = "") {
    Answer a = Query(key, value);
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<" + std::to_string(a.status) + ">";
  }
  int Cmd(const std::string &key, const std::string &value = "") { return gw().Cmd(std::string(kCore) + ":" + key, value); }
  // A set in a committed transaction of its own: the set's status.
  int Set(const std::string &key, const std::string &value) {
    Answer a = gw().Req({C("cfgmgr-0:begin_transaction", kCore), {UIKEY_SET, std::string(kCore) + ":" + key, value},
                         C("cfgmgr-0:commit", kCore)});
    // The end goes in a request of its own, so the transaction is closed whatever the first answer
    // was, and the status returned is that of the first request.
    gw().Cmd("cfgmgr-0:end_transaction", kCore);
    return a.status;
  }
  std::pair<int, std::string> Get(const std::string &key) {
    Answer a = gw().Req({C("cfgmgr-0:begin_transaction", kCore), {UIKEY_GET, std::string(kCore) + ":" + key, ""}});
    gw().Cmd("cfgmgr-0:end_transaction", kCore);
    return {a.status, a.items.empty() ? "<none>" : a.items.back().second};
  }
  // Period in seconds of the core's timer with this id; -1 none.
  int Period(uint32_t id) {
    // The length test comes first because size() is unsigned: for a key shorter than 7 characters
    // the subtraction would wrap and compare would throw. The first key ending in ".period"
    // decides.
    for (auto &kv : gw().Req({Q("tmrmgr-0:list", std::to_string(id))}).items)
      if (kv.first.size() > 7 && kv.first.compare(kv.first.size() - 7, 7, ".period") == 0)
        return std::atoi(kv.second.c_str());
    return -1;
  }
  bool Configured() { return access(gw().Path("/var/asd/wireless_configured").c_str(), F_OK) == 0; }
  void Unconfigure() { unlink(gw().Path("/var/asd/wireless_configured").c_str()); }
  std::string GetLog() {
    std::string all;
    for (auto &kv : gw().Req({Q("logger-0:getlog")}).items) all += kv.second + "\n";
    return all;
  }
  // A stand-in hostapd on ifname, answering at /var/run/hostapd/<ifname>.
  bool StartHostapd(const std::string &ifname) {
    std::string conf = "/var/hostapd.conf." + ifname;
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the process that reads it is started.
    std::ofstream(gw().Path(conf)) << "ctrl_interface=/var/run/hostapd\ninterface=" << ifname << "\nwps_state=2\n";
    gw::NsSpawn io;
    pid_t pid = gw().box().Spawn({gw().Path("/sbin/hostapd"), conf}, io);
    if (pid <= 0) return false;
    // Noted before the wait, so TearDown ends the process even when it does not answer in time.
    hostapds_.push_back(pid);
    // A started process is not yet a listening one. Waiting for PONG makes sure that a command the
    // core sends next finds the control socket.
    return gw::WaitUntil([&] { return HostapdCli(ifname, {"ping"}) == "PONG\n"; }, 10000, 50);
  }
  std::string HostapdCli(const std::string &ifname, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/sbin/hostapd_cli", "-p", gw().Path("/var/run/hostapd"), "-i", ifname};
    argv.insert(argv.end(), args.begin(), args.end());
    return gw().box().Run(argv).out;
  }
  // The control commands a stand-in received on ifname, in order.
  std::vector<std::string> Ctrl(const std::string &ifname) {
    std::vector<std::string> out;
    // Leaves out the PING of the start-up wait and the STANDIN_HOOK lines the tests send
    // themselves, so what remains can be compared with what the core is expected to send. The list
    // grows through a test: a later comparison has to name the earlier commands too.
    for (auto &c : gw::ParseCallLog(gw().Read("/var/log/hostapd.ctrl")))
      if (c.argv.size() == 2 && c.argv[0] == ifname && c.argv[1] != "PING" && c.argv[1].rfind("STANDIN_HOOK", 0) != 0)
        out.push_back(c.argv[1]);
    return out;
  }
  // Processes started by the current test. A second Boot in the same test does not stop them, so
  // they can still receive commands from the new core.
  std::vector<pid_t> hostapds_;
};

// Percentage of an RSSI as the radio side computes it.
int Strength(int rssi) {
  if (rssi < -99) return 0;
  if (rssi >= -19) return 100;
  // Integer arithmetic, with the quotient cut towards zero. For -41: 21 * (-2542 + 265) is -47817,
  // plus 422500 is 374683, divided by 4225 gives 88. At -20 the product is 0 and the result 100,
  // which meets the upper limit above. Near -99 the quotient is negative (-9), hence the max with
  // 0.
  return std::max(0, ((-20 - rssi) * (62 * rssi + 265) + 422500) / 4225);
}

// The capability answers: frequencies, channels, rates, bandwidths,
// security modes, and the fixed and state answers.
TEST_F(WlCoreReq, CapabilityAndStateQueries) {
  ASSERT_TRUE(Boot(Core({{"<txpower>0</txpower>", "<txpower>-9</txpower>"}}))) << gw().Out();
  const std::string chans = "1|2|3|4|5|6|7|8|9|10|11|12|13";
  EXPECT_EQ(QueryItems("freqs"), (Items{{"freq1.freq", "2400"},
                                        {"freq1.freqValue", "2.4 GHz"},
                                        {"freq1.defaultMode", "11bgn"},
                                        {"freq1.defaultChannel", "0"},
                                        {"freq1.modes", "802.11b|802.11g|802.11b/g|802.11b/g/n|802.11n"},
                                        {"freq1.modeValues", "11b|11g|11bg|11bgn|11n"},
                                        {"freq1.defaultChanbw", "20|20|20|40|40"},
                                        {"freq1.channels", "Auto|" + chans},
                                        {"freq1.txpower", "100%|50%|25%|12.5%"},
                                        {"freq1.txpowerValues", "0|-3|-6|-9"}}));
  EXPECT_EQ(QueryItems("channels"), (Items{{"freq1.channels", "Auto|" + chans}}));
  EXPECT_TRUE(gw().LogHas("AutoChan 1"));

  struct RateCase {
    const char *value;
    int status;
    Items items;
  };
  const std::string n40 = "13.5|27|40.5|54|81|108|121.5|135|27*|54*|81*|108*|162*|216*|243*|270*";
  std::string n40v;
  // Builds the display form of the same list by adding the unit to each entry: "13.5|27" becomes
  // "13.5 Mb/s|27 Mb/s". For the last entry find returns npos, end becomes the length, and the
  // step to end + 1 ends the loop.
  for (size_t at = 0, end; at <= n40.size(); at = end + 1) {
    end = n40.find('|', at);
    if (end == std::string::npos) end = n40.size();
    n40v += (n40v.empty() ? "" : "|") + n40.substr(at, end - at) + " Mb/s";
  }
  // An 18-character mode comes back cut to its first 15, while the bandwidth, the largest 32-bit
  // signed number, comes back whole. The string has to be a named variable because the table below
  // keeps only a pointer into it.
  const std::string long_mode(15, 'm'), long_value = long_mode + "xyz|2147483647";
  const RateCase rates[] = {
      {"11bgn|40", 0, {{"rates.11bgn_40", n40}, {"rateValues.11bgn_40", n40v}}},
      {"11bgn", 2, {}},
      {"", 4, {}},
      {long_value.c_str(), 0,
       {{"rates." + long_mode + "_2147483647", ""}, {"rateValues." + long_mode + "_2147483647", ""}}},
  };
  for (const RateCase &c : rates) {
    SCOPED_TRACE(c.value);
    Answer a = Query("rates", c.value);
    EXPECT_EQ(a.status, c.status);
    Items got;
    for (auto &kv : a.items) got.push_back({kv.first.substr(sizeof kCore), kv.second});
    EXPECT_EQ(got, c.items);
  }
  EXPECT_TRUE(gw().LogHas("Bad parameter!"));
  // No bandwidth: the 20 MHz rows under the name "_none".
  Items bg = QueryItems("rates", "11bg|none");
  ASSERT_EQ(bg.size(), 2u);
  EXPECT_EQ(bg[0].first, "rates.11bg_none");
  EXPECT_EQ(bg[1].first, "rateValues.11bg_none");
  EXPECT_EQ(bg[0].second, QueryItems("rates", "11bg|20")[0].second);
  // Without this the comparison above would also hold if both lists were empty.
  EXPECT_NE(bg[0].second, "");

  Items bw = QueryItems("chanbw");
  // A mode takes four items here, so index 12 is where the fourth mode starts (3 * 4). The size is
  // asserted first because the lines below index without a check.
  ASSERT_GE(bw.size(), 16u);
  EXPECT_EQ(bw[12], (std::pair<std::string, std::string>{"mode4.freq", "2400"}));
  EXPECT_EQ(bw[13], (std::pair<std::string, std::string>{"mode4.mode", "11bgn"}));
  EXPECT_EQ(bw[14], (std::pair<std::string, std::string>{"mode4.chanbw", "20 MHz|Auto 20/40 MHz"}));
  EXPECT_EQ(bw[15], (std::pair<std::string, std::string>{"mode4.chanbwValues", "20|40"}));
  Items sec = QueryItems("securitymodes");
  // Three items a mode and five modes make 15. Index 13 and 14 are the second and third item of
  // the last mode, whose first is at 12.
  ASSERT_EQ(sec.size(), 15u);
  EXPECT_EQ(sec[13], (std::pair<std::string, std::string>{"securitymode5.mode", "11n"}));
  EXPECT_EQ(sec[14], (std::pair<std::string, std::string>{"securitymode5.security", "wpa2|off"}));

  struct Fixed {
    const char *key;
    Items items;
  };
  const Fixed fixed[] = {
      {"state", {{"state", "MODULES_LOADED"}}},
      {"sta_state", {{"sta_state", "STA_NONE"}}},
      {"op_mode", {{"op_mode", "ap"}}},
      {"op_mode_list", {{"op_mode_list", "ap"}}},
      {"instant_txpwr", {{"instant_txpwr", "6dBm"}}},
      {"wpaAuthanticationTypes", {{"type1.code", "0"}, {"type2.code", "1"}}},
      {"chan_exts", {{"chan_exts", ""}}},
      {"security_proxy", {{"security_proxy", "0"}}},
      {"maxuser_proxy", {{"maxuser_proxy", "0"}}},
      {"maxuser_count", {{"maxuser_count", "N/A"}}},
      {"wps_role", {{"wps_role", "registrar"}}},
      {"wps_tapshare_remaining", {{"wps_tapshare_remaining", "0"}}},
      {"wps_config_uuid", {{"wps_config_uuid", ""}}},
      {"wps_active_pin_bssid", {{"wps_active_pin_bssid", ""}}},
      {"wps_status", {{"wps_status", "idle"}}},
      {"wps_version", {{"wps_version", "2.0"}}},
      {"wps_registrar_num", {{"wps_registrar_num", "0"}}},
      {"wps_registrar_established", {{"wps_registrar_established", "0"}}},
      {"ap_scan_status", {{"ap_scan_status", "NO_SCAN"}}},
      {"connected_ap_rssi", {}},
  };
  // Taken with the driver loaded but no access point reported. An empty item list, as for
  // connected_ap_rssi, means no item at all, which differs from an item with an empty value such
  // as chan_exts.
  for (const Fixed &f : fixed) EXPECT_EQ(QueryItems(f.key), f.items) << f.key;
  // The number is set on the emulated radio, not in the configuration, so the answer shows that
  // the query reads the channel from the radio.
  ASSERT_EQ(gw().box().Run({"wlradioctl", "set", "channel", "11"}).status, 0);
  EXPECT_EQ(One("channel"), "11");

  EXPECT_EQ(Query("x").status, 1);
  EXPECT_TRUE(gw().LogHas("Query-wireless_core-0: Invalid key x"));

  // Automatic choice not offered: no "Auto"; another chip has no rates.
  ASSERT_EQ(Cmd("auto_channel", "-1"), 0);
  EXPECT_EQ(QueryItems("channels"), (Items{{"freq1.channels", chans}}));
  ASSERT_EQ(gw().box().Run({"wlradioctl", "set", "chipid", std::to_string(0x168C000B)}).status, 0);
  EXPECT_EQ(QueryItems("rates", "11bgn|40"), (Items{{"rates.11bgn_40", "none"}, {"rateValues.11bgn_40", "none"}}));
  // The radio's settings belong to the box and not to the boot, so the foreign chip id is removed
  // before the next configuration is tried.
  ASSERT_EQ(gw().box().Run({"wlradioctl", "clear"}).status, 0);

  // A frequency no row has: no channel item.
  ASSERT_TRUE(Boot(Core({{"<freq>2400</freq>", "<freq>5000</freq>"}})));
  Answer none = Query("channels");
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.items.empty());

  // The radio off in access-point mode, no scan yet.
  ASSERT_TRUE(Boot(Core({{"<enabled>1</enabled>", "<enabled>0</enabled>"}}), {}, false));
  // The same name appears twice, in this order. Items is a vector of pairs so that neither is
  // lost, and One() could not be used here because it accepts a single item only.
  EXPECT_EQ(QueryItems("ap_scan_status"), (Items{{"ap_scan_status", "SCAN_OK"}, {"ap_scan_status", "NO_SCAN"}}));
  EXPECT_EQ(One("state"), "CORE_DOWN");
}

// The scan results a page at a time after "ap_scan".
TEST_F(WlCoreReq, ApListPages) {
  // An assertion that fails in this lambda leaves the lambda only, and the test goes on with the
  // radio's previous scan records. The records are first written to a file in the box and then
  // handed to the emulated radio.
  auto load = [&](const char *which) {
    std::string file = "/tmp/scan." + std::string(which);
    ASSERT_EQ(gw().box()
                  .Run({"/usr/bin/python3", std::string(GW_TEST_DATA) + "/wl_records.py", "scan", which,
                        gw().Path(file)})
                  .status,
              0);
    ASSERT_EQ(gw().box().Run({"wlradioctl", "scan", gw().Path(file)}).status, 0);
  };
  ASSERT_TRUE(Boot(Core()));
  Answer empty = Query("ap_list", "0");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.items.empty());

  load("twenty");
  // Not up yet (no child reported): the scan needs the core up.
  ASSERT_EQ(Cmd("ap_scan"), 0);
  EXPECT_TRUE(Query("ap_list", "0").items.empty());
  // The three reports have to come in this order: the child registers with its interface down,
  // then reports it configured, then up. Together they bring the core from MODULES_LOADED to
  // CORE_UP, which the scan needs.
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", "wireless_ap-0", wltest::ChildHex("wl0", 0, WL_IF_DOWN)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", "wireless_ap-0", wltest::ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_UP", "wireless_ap-0"), 0);
  gw().Tap();
  ASSERT_EQ(One("state"), "CORE_UP");
  ASSERT_EQ(Cmd("ap_scan"), 0);
  EXPECT_EQ(QueryItems("ap_scan_status"), (Items{{"ap_scan_status", "SCAN_OK"}}));

  std::vector<std::string> seen;
  auto page = [&](const std::string &value, int first, int last, bool requery) {
    SCOPED_TRACE(value);
    Items items = QueryItems("ap_list", value);
    // Seven items for an access point and one more when entries remain: page "0" has 7 * 14 + 1 =
    // 99 items, page "14" has 7 * 6 = 42. The assertion also keeps the row pointer below inside
    // the vector.
    ASSERT_EQ(items.size(), size_t(7 * (last - first + 1) + (requery ? 1 : 0)));
    for (int k = first; k <= last; k++) {
      const auto *row = &items[size_t(7 * (k - first))];
      const std::string ap = "AP" + std::to_string(k) + ".";
      EXPECT_EQ(row[0].first, ap + "ssid");
      EXPECT_EQ(row[1].first, ap + "mac");
      EXPECT_EQ(row[2].first, ap + "channel");
      EXPECT_EQ(row[3].first, ap + "rssi");
      EXPECT_EQ(row[4].first, ap + "strength");
      EXPECT_EQ(row[5].first, ap + "security");
      EXPECT_EQ(row[6].first, ap + "protocol");
      // The record number is taken from the SSID, not from the position k, so the checks hold in
      // whatever order the list comes. Record 14, for example, must show an RSSI of -54, a
      // strength of 75 and channel 1, as the channel starts over after 13.
      int i = std::stoi(row[0].second.substr(3));
      EXPECT_EQ(row[3].second, std::to_string(-40 - i));
      EXPECT_EQ(row[4].second, std::to_string(Strength(-40 - i)));
      EXPECT_EQ(row[2].second, std::to_string(1 + (i - 1) % 13));
      seen.push_back(row[0].second);
    }
    if (requery) {
      EXPECT_EQ(items.back(), (std::pair<std::string, std::string>{"ap_requery", "1"}));
    }
  };
  page("0", 1, 14, true);
  page("", 1, 14, true);
  // Only the two pages that follow may count; the calls above have already put the first page in
  // twice.
  seen.clear();
  page("0", 1, 14, true);
  // The value is the number of entries already received, so "14" continues with AP15.
  page("14", 15, 20, false);
  // std::unique finds only neighbouring duplicates, so the names are sorted first. Twenty names of
  // which none repeats show that the two pages neither overlap nor leave a gap.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

  load("fourteen");
  ASSERT_EQ(Cmd("ap_scan"), 0);
  // Exactly one full page and no ap_requery: the hint depends on entries being left over, not on
  // the page being full.
  page("0", 1, 14, false);
}

// Commands acting on the running radio.
TEST_F(WlCoreReq, Commands) {
  ASSERT_TRUE(Boot(Core()));
  ASSERT_EQ(One("state"), "MODULES_LOADED");
  ASSERT_EQ(Cmd("change_state", "down"), 0);
  EXPECT_EQ(One("state"), "CORE_DOWN");
  // A state it does not know is refused, not taken for done: a misspelt
  // word leaves the radio as it is.
  for (const char *bad : {"x", "UP", "Load", ""}) EXPECT_EQ(Cmd("change_state", bad), 22) << bad;
  EXPECT_EQ(One("state"), "CORE_DOWN");
  ASSERT_EQ(Cmd("change_state", "load"), 0);
  EXPECT_EQ(One("state"), "MODULES_LOADED");
  EXPECT_EQ(Cmd("change_state", "up"), 0);
  EXPECT_EQ(One("state"), "MODULES_LOADED") << "up when the children are ready";
  EXPECT_TRUE(gw().LogHas("Core command handler: change_state"));

  // Two applies leave one timer 20.
  gw().timer_scale = 1;
  ASSERT_TRUE(Boot(Core()));
  gw().timer_scale = wltest::TimerScale();
  // Both in one request: no timer can fire between them.
  ASSERT_EQ(gw().Req({C(std::string(kCore) + ":apply"), C(std::string(kCore) + ":apply")}).status, 0);
  // The listing may already find the timer expired, so at most one is accepted here. That there
  // was only one is settled by the driver load count further down: one load at boot and one for
  // both applies.
  Answer timers = gw().Req({Q("tmrmgr-0:list", "20")});
  size_t twenty = 0;
  for (auto &kv : timers.items) twenty += kv.first.find(".timer_id") != std::string::npos;
  EXPECT_LE(twenty, 1u);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().TimerLeftSecs(20) == -1 && gw().Count("insmod") >= 2; }, 20000));
  gw().Settle();
  EXPECT_EQ(gw().Count("insmod"), 2u) << "applied once";

  // Clears the calls made during the boot, so the comparison covers these two commands alone.
  // ledoff makes two calls and ledon one, which is why three are waited for.
  gw().box().Run({"rm", "-f", gw().Path("/var/log/ledlib.calls")});
  ASSERT_EQ(Cmd("ledoff"), 0);
  ASSERT_EQ(Cmd("ledon"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Calls("ledlib").size() >= 3; }, 5000));
  EXPECT_EQ(gw().Calls("ledlib"), (std::vector<std::string>{"LEDBlinkOff 7", "LEDTurnOff 7", "LEDTurnOn 7 1"}));

  ASSERT_EQ(Cmd("sta_disconnect"), 1);
  EXPECT_TRUE(gw().LogHas("Device is not in client mode, ignoring!"));
  EXPECT_EQ(Cmd("debug", "1"), 0);
  EXPECT_EQ(Cmd("debug", "0"), 0);

  struct AutoCase {
    const char *value;
    int status;
    const char *file;
  };
  // The cases build on each other. "2" is refused and must leave the "-1" of the case before it in
  // the file, while "1abc" is taken by its leading number and stored as "1".
  const AutoCase autos[] = {{"-1", 0, "-1"}, {"2", 1, "-1"}, {"1abc", 0, "1"}, {"0", 0, "0"}};
  for (const AutoCase &c : autos) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Cmd("auto_channel", c.value), c.status);
    EXPECT_EQ(gw().Read("/var/asd/wl_auto_channel"), c.file);
  }
  EXPECT_TRUE(gw().LogHas("Invalid auto chan flag value!"));

  Answer unknown = gw().Req({C(std::string(kCore) + ":x", "1")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.items.empty());

  // While the channel availability check runs, the button command arms
  // nothing.
  ASSERT_TRUE(Boot(Core({{"<channel>0</channel>", "<channel>6</channel>"}}), {{"DFS_MODE", "1"}}));
  // The radio has to be on channel 6 with spectrum management on before timer 23 is fired by hand,
  // since its handler then starts the 75-second check.
  ASSERT_EQ(gw().box().Run({"wlradioctl", "chan", "6", "8"}).status, 0);
  ASSERT_EQ(gw().box().Run({"wlradioctl", "set", "spect", "1"}).status, 0);
  ASSERT_EQ(gw().Timer(kCore, 23), 0);
  ASSERT_TRUE(gw().LogHas("Setting RADAR CAC timer to 75secs"));
  // Counted before the command, so that lines already logged do not pass for its effect. The
  // command still answers 0, so the log line and the missing timer 26 are what show that it was
  // ignored.
  size_t ignored = gw().LogCount("CAC Timer is active, ignoring WPS-PBC");
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  // (The button poll says the same every 2 s.)
  EXPECT_GE(gw().LogCount("CAC Timer is active, ignoring WPS-PBC"), ignored + 1);
  EXPECT_EQ(gw().TimerLeftSecs(26), -1);
  EXPECT_EQ(gw().Count("/sbin/hostapd_cli"), 0u);
  ASSERT_EQ(gw().box().Run({"wlradioctl", "clear"}).status, 0);
}

// A WPS session over the stand-in hostapd: the commands reach wl0's
// hostapd through Debian's hostapd_cli and its hook commands drive the
// session's outcome.
TEST_F(WlCoreReq, WpsSessionOverStandIns) {
  // Real seconds: the outcome shows long enough to be asked for.
  gw().timer_scale = 1;
  ASSERT_TRUE(Boot(Core()));
  ASSERT_TRUE(StartHostapd("wl0"));
  ASSERT_TRUE(StartHostapd("wl0.1"));
  ASSERT_TRUE(gw().LogHas("Core command handler: hostapd_ready"));
  // No trusted PIN configured: hostapd_ready runs nothing.
  EXPECT_TRUE(Ctrl("wl0").empty());

  ASSERT_EQ(Cmd("wps_pbc"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("wl0") == std::vector<std::string>{"WPS_PBC"}; }, 10000, 50))
      << gw().Read("/var/log/hostapd.ctrl");
  EXPECT_EQ(Period(26), 130) << "the walk armed";
  const int left = std::atoi(One("wps_tapshare_remaining").c_str());
  // The answer counts down from 130 in real seconds, so only a range can be checked. A failed
  // query gives text such as "<1>", which atoi turns into 0, and the lower limit rejects it.
  EXPECT_TRUE(left > 0 && left <= 130) << left;
  EXPECT_EQ(One("wps_status"), "running");

  // wps_done configured: "successful" while the outcome shows and once
  // after, then "idle"; the radio is re-applied about 11 s later.
  size_t loads = gw().Count("insmod");
  ASSERT_EQ(HostapdCli("wl0", {"raw", "STANDIN_HOOK wps_done configured"}), "OK\n");
  ASSERT_TRUE(gw().LogHas("WPS Inform START!"));
  EXPECT_EQ(gw().TimerLeftSecs(26), -1);
  EXPECT_EQ(One("wps_status"), "successful");
  // Reading the outcome while it is being shown does not use it up, but the first read after the
  // END line does. One more status query between that line and the checks below would turn the
  // expected "successful" into "idle".
  EXPECT_EQ(One("wps_status"), "successful");
  ASSERT_TRUE(gw().LogHas("WPS Inform END! - Wps Status = 1 | Apply Required = 1"));
  EXPECT_EQ(One("wps_status"), "successful");
  EXPECT_EQ(One("wps_status"), "idle");
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Count("insmod") == loads + 1; }, 20000)) << "re-applied";

  // PINs: a refused one arms no walk; a good one reaches wl0 alone.
  for (const char *bad : {"", "12a4"}) {
    EXPECT_EQ(Cmd("wps_pin", bad), 1) << bad;
    EXPECT_EQ(gw().TimerLeftSecs(26), -1) << bad;
  }
  ASSERT_EQ(Cmd("wps_pin", "12345670"), 0);
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return Ctrl("wl0") == std::vector<std::string>{"WPS_PBC", "WPS_PIN any 12345670"}; }, 10000, 50))
      << gw().Read("/var/log/hostapd.ctrl");
  EXPECT_EQ(Period(26), 130) << "the walk armed";
  EXPECT_TRUE(Ctrl("wl0.1").empty());

  // The time-out outcome.
  ASSERT_EQ(HostapdCli("wl0", {"raw", "STANDIN_HOOK wps_pbc_timeout"}), "OK\n");
  ASSERT_TRUE(gw().LogHas("WPS-TIMEOUT, wireless will be re-initialized!"));
  EXPECT_TRUE(gw().OutHas("WPS-TIMEOUT, wireless will be re-initialized!"));
  EXPECT_EQ(One("wps_status"), "timeout");

  // Configuration errors by their TR-098 names.
  struct ErrCase {
    const char *code, *name;
  };
  // Neighbouring cases expect different names, so the wait cannot be met by the answer of the case
  // before. Code 3 has no name in the standard's list and reads as NoError, replacing the
  // MessageTimeout left by 16.
  for (const ErrCase &c :
       {ErrCase{"16", "MessageTimeout"}, ErrCase{"3", "NoError"}, ErrCase{"18", "DevicePasswordAuthFailure"}}) {
    ASSERT_EQ(HostapdCli("wl0", {"raw", std::string("STANDIN_HOOK wps_config_error ") + c.code}), "OK\n");
    ASSERT_TRUE(gw::WaitUntil([&] { return One("wps_config_error") == c.name; }, 10000, 50)) << c.code;
  }
  EXPECT_TRUE(gw().LogHas("Last config error is not defined by TR098 so ignore it!"));
  EXPECT_NE(gw().Read("/var/log/hostapd.hooks").find("wps_config_error"), std::string::npos);
  // The PIN went to hostapd in clear text, so the places that record commands are searched for it:
  // the logger's records, the whole log, the console and the list of slow runs.
  EXPECT_EQ(GetLog().find("12345670"), std::string::npos);
  EXPECT_EQ(gw().Log().find("12345670"), std::string::npos) << "the whole log, not only its last records";
  EXPECT_EQ(gw().Out().find("12345670"), std::string::npos);
  EXPECT_EQ(gw().Read("/var/exec_cmd.times").find("12345670"), std::string::npos);
}

// The outcomes that re-apply nothing, as hostapd reports them: a success
// without a configuration (wps_done with no value) arms WPS again, and an
// overlap shows for 5 s; the radio is not reloaded either time.
TEST_F(WlCoreReq, OutcomesWithoutReApply) {
  // Real seconds: the outcome shows long enough to be asked for.
  gw().timer_scale = 1;
  ASSERT_TRUE(Boot(Core()));
  ASSERT_TRUE(StartHostapd("wl0"));
  // Awaited before the session starts, so that the count of 2 further down means once at boot and
  // once after the success.
  ASSERT_TRUE(gw().LogHas("Config Update Poll Timer is Created"));
  const size_t loads = gw().Count("insmod");
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  ASSERT_EQ(HostapdCli("wl0", {"raw", "STANDIN_HOOK wps_done"}), "OK\n");
  ASSERT_TRUE(gw().LogHas("WPS Inform END! - Wps Status = 1 | Apply Required = 0"));
  EXPECT_EQ(One("wps_status"), "successful");
  EXPECT_EQ(One("wps_status"), "idle");
  EXPECT_EQ(gw().LogCount("Config Update Poll Timer is Created"), 2u) << "WPS armed again";

  ASSERT_EQ(Cmd("wps_pbc"), 0);
  ASSERT_EQ(HostapdCli("wl0", {"raw", "STANDIN_HOOK wps_pbc_overlap"}), "OK\n");
  ASSERT_TRUE(gw().LogHas("WPS-PBC Overlap detected, wireless will be re-initialized!"));
  EXPECT_EQ(One("wps_status"), "overlap");
  ASSERT_TRUE(gw().LogHas("WPS Inform END! - Wps Status = 3 | Apply Required = 0"));
  EXPECT_EQ(One("wps_status"), "overlap");
  EXPECT_EQ(One("wps_status"), "idle");
  // The two checks below are for things that must not happen, which can be judged only after
  // pending work has run.
  gw().Settle();
  EXPECT_EQ(gw().TimerLeftSecs(20), -1);
  EXPECT_EQ(gw().Count("insmod"), loads);
}

// hostapd_ready: the event for the children, timer 23, and the trusted PIN
// of the settings on wl0's hostapd, never shown.
TEST_F(WlCoreReq, HostapdReadyAndTrustedPin) {
  // The setting is hexadecimal text of the PIN's characters, filled with zeros to 32: 31 32 33 34
  // 35 36 37 30 is "12345670", 16 digits, followed by 16 zeros.
  const std::string trusted = "3132333435363730" + std::string(16, '0');
  ASSERT_TRUE(Boot(Core({{"<trusted_pin></trusted_pin>", "<trusted_pin>" + trusted + "</trusted_pin>"}})));
  ASSERT_EQ(gw().Cmd("probe-0:subscribe", "type=EVT_WL_AUTHD_CONFIGURED"), 0);
  ASSERT_TRUE(StartHostapd("wl0"));
  ASSERT_TRUE(StartHostapd("wl0.1"));
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("wl0").size() >= 2; }, 10000, 50))
      << gw().Read("/var/log/hostapd.ctrl");
  EXPECT_EQ(Ctrl("wl0"), (std::vector<std::string>{"WPS_PIN any 12345670", "WPS_PIN any 12345670"}));
  EXPECT_TRUE(Ctrl("wl0.1").empty());
  auto events = gw().Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "EVT_WL_AUTHD_CONFIGURED wireless_core-0>"), 2);
  // The console shows the command (exec_cmd.times only records slow runs).
  EXPECT_TRUE(gw().OutHas("hostapd_cli"));
  EXPECT_EQ(GetLog().find("12345670"), std::string::npos);
  EXPECT_EQ(gw().Log().find("12345670"), std::string::npos) << "the whole log, not only its last records";
  EXPECT_EQ(gw().Out().find("12345670"), std::string::npos);
  EXPECT_EQ(gw().Read("/var/exec_cmd.times").find("12345670"), std::string::npos);

  // 31 or 33 characters: the event and timer 23 only.
  for (const std::string &t : {trusted.substr(0, 31), trusted + "0"}) {
    SCOPED_TRACE(t.size());
    ASSERT_TRUE(Boot(Core({{"<trusted_pin></trusted_pin>", "<trusted_pin>" + t + "</trusted_pin>"}})));
    ASSERT_EQ(gw().Cmd("probe-0:subscribe", "type=EVT_WL_AUTHD_CONFIGURED"), 0);
    ASSERT_EQ(Cmd("hostapd_ready"), 0);
    // Also serves as the wait: once timer 23 has done its work, the ready command has been handled
    // and the missing PIN below can be trusted to stay missing.
    EXPECT_TRUE(gw().OutHas("[Tapshare] Config share scan completed [regular]")) << "timer 23";
    EXPECT_EQ(gw().Events(), (std::vector<std::string>{"EVT_WL_AUTHD_CONFIGURED wireless_core-0>"}));
    EXPECT_EQ(gw().Read("/var/exec_cmd.times").find("wps_pin"), std::string::npos);
    // wl0's hostapd of the first boot still listens: a PIN would reach it.
    EXPECT_TRUE(Ctrl("wl0").empty()) << gw().Read("/var/log/hostapd.ctrl");
    EXPECT_EQ(gw().Out().find("wps_pin"), std::string::npos);
  }
}

// The get and set keys over one transaction each.
TEST_F(WlCoreReq, GetAndSetKeys) {
  ASSERT_TRUE(Boot(Core()));
  // Every set key of the tables stores on the factory configuration.
  const Items good = {
      {"enabled", "1"}, {"slottime", "9"}, {"acktimeout", "3"}, {"ctstimeout", "4"}, {"range", "5"},
      {"channel", "6"}, {"freq", "2400"}, {"chanbw", "40"}, {"obss_coex", "1"}, {"chan_ext", "1"},
      {"txpower", "-3"}, {"txmode", "11bgn"}, {"turbog", "0"}, {"wps_enabled", "1"}, {"wps_role", "registrar"},
      {"wps_role_override", "registrar"}, {"wps_state", "1"}, {"wps_pin", "12345670"},
      {"wps_trusted_pin", "3132333435363730"}, {"wps_config_uuid", "00112233"}, {"wps_config_uuid_update", "x"},
      {"sta_enabled", "0"}, {"sta_ssid", "net"}, {"sta_mac", "00:11:22:33:44:55"}, {"sta_sec_mode", "wpa2"},
      {"sta_wep_auth_type", "open"}, {"sta_wep_key_type", "0"}, {"sta_wep_key_index", "1"},
      {"sta_wep_key1", "12345"}, {"sta_wep_key2", "12345"}, {"sta_wep_key3", "12345"}, {"sta_wep_key4", "12345"},
      {"sta_wpa_auth_type", "0"}, {"sta_wpa_password", "Xyz12345pw"}, {"sta_wpa_rekey_interval", "3600"},
      {"sta_wpa2_rsn_preauth", "1"}, {"sta_wpa_radius_addr", "10.0.0.1"}, {"sta_wpa_radius_port", "1812"},
      {"sta_wpa_radius_key", "secret"}, {"sta_wpa_radius_eap_reauth_period", "3600"}, {"op_mode", "ap"},
  };
  for (auto &kv : good) EXPECT_EQ(Set(kv.first, kv.second), 0) << kv.first;
  EXPECT_EQ(Get("sta_wpa_password"), (std::pair<int, std::string>{0, "Xyz12345pw"}));
  // Stored under chan_ext but read under chan_extension. The name used for setting is refused by
  // get, as is op_mode, which is stored through sta_enabled.
  EXPECT_EQ(Get("chan_extension"), (std::pair<int, std::string>{0, "1"}));
  EXPECT_EQ(Get("sta_wpa_radius_eap_reauth_period"), (std::pair<int, std::string>{0, "3600"}));
  // The line break straight after the equals sign shows that the value was left out of the log
  // line.
  EXPECT_TRUE(gw().LogHas("Core set handler: sta_wpa_password=\n"));
  EXPECT_EQ(gw().Log().find("Xyz12345pw"), std::string::npos);
  EXPECT_EQ(GetLog().find("Xyz12345pw"), std::string::npos);

  struct SetCase {
    const char *key, *value;
    int status;
    const char *get_key, *stored;  // what the key then reads (nullptr: not read)
  };
  // One character more than the 48 a complete block takes: 32 for the UUID and 16 for the sequence
  // number.
  const std::string too_long(49, '1');
  // Status 0 does not prove that the value was stored: chanbw answers 0 for "0" and "x" and keeps
  // 40. For this reason most rows also name a key to read back, which for op_mode is sta_enabled.
  const SetCase sets[] = {
      {"channel", "14", 22, "channel", "6"},
      {"channel", "AUTO", 0, "channel", "AUTO"},
      {"chanbw", "0", 0, "chanbw", "40"},
      {"chanbw", "x", 0, "chanbw", "40"},
      {"op_mode", "sta", 0, "sta_enabled", "1"},
      {"op_mode", "ap", 0, "sta_enabled", "0"},
      {"op_mode", "x", 1, "sta_enabled", "0"},
      {"sta_sec_mode", "wpa3", 22, "sta_sec_mode", "wpa2"},
      {"sta_wep_key_index", "5", 22, "sta_wep_key_index", "1"},
      {"sta_wep_key1", "123", 22, nullptr, nullptr},
      {"sta_wpa_password", "short", 22, "sta_wpa_password", "Xyz12345pw"},
      {"sta_wpa_radius_port", "0", 22, nullptr, nullptr},
      {"wps_role", "boss", 22, "wps_role", "registrar"},
      {"wps_config_uuid", too_long.c_str(), 1, nullptr, nullptr},
      {"x", "1", 1, nullptr, nullptr},
  };
  for (const SetCase &c : sets) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(Set(c.key, c.value), c.status);
    if (c.get_key) {
      EXPECT_EQ(Get(c.get_key).second, c.stored);
    }
  }
  EXPECT_TRUE(gw().LogHas("CHANNEL [14] is not verified, not setting it!"));
  EXPECT_TRUE(gw().LogHas("Error: Invalid opmode: x"));
  EXPECT_TRUE(gw().LogHas("Error: Invalid key: x"));
  EXPECT_EQ(Get("op_mode").first, 1);
  EXPECT_EQ(Get("chan_ext").first, 1);
  EXPECT_TRUE(gw().OutHas("\033[32;2mmode changed to sta! reboot required is set to 1\n\033[0m"));

  // The configured mark: every key but wps_role and wps_config_uuid, even
  // an unknown one or a refused value.
  struct MarkCase {
    const char *key, *value;
    bool marks;
  };
  for (const MarkCase &c : {MarkCase{"wps_role", "enrollee", false}, MarkCase{"wps_config_uuid", "00", false},
                            MarkCase{"wps_role_override", "enrollee", true}, MarkCase{"chanbw", "0", true},
                            MarkCase{"x", "1", true}, MarkCase{"sta_wep_key_index", "9", true}}) {
    SCOPED_TRACE(c.key);
    // The mark stays once it is set, so it is removed before each case. The status of the set is
    // not looked at because two of the cases are refused and still have to leave the mark.
    Unconfigure();
    Set(c.key, c.value);
    EXPECT_EQ(Configured(), c.marks);
  }
  // wps_role sets the state to "2", the override leaves it alone.
  ASSERT_EQ(Set("wps_state", "1"), 0);
  ASSERT_EQ(Set("wps_role_override", "registrar"), 0);
  EXPECT_EQ(Get("wps_state").second, "1");
  ASSERT_EQ(Set("wps_role", "enrollee"), 0);
  EXPECT_EQ(Get("wps_state").second, "2");
  EXPECT_EQ(Get("wps_role").second, "enrollee");

  // freq against the running transmit mode (11bgn).
  ASSERT_EQ(Set("txmode", "11bgn"), 0);
  ASSERT_EQ(Set("freq", "5000"), 0);
  EXPECT_EQ(Get("txmode").second, "11an");
  // Now the stored mode differs from the running one. The frequency is compared with the running
  // 11bgn, which fits 2400, so the stored 11b is not touched; above, 11bgn did not fit 5000 and
  // was replaced by 11an.
  ASSERT_EQ(Set("txmode", "11b"), 0);
  ASSERT_EQ(Set("freq", "2400"), 0);
  EXPECT_EQ(Get("txmode").second, "11b") << "11bgn runs at 2400: nothing rewritten";

  // The configuration UUID: the running block answers the query; an update
  // advances the sequence number.
  ASSERT_EQ(Set("wps_config_uuid", std::string(32, 'A') + "3030303030303031"), 0);
  EXPECT_EQ(One("wps_config_uuid"), std::string(32, 'A') + "3030303030303031");
  ASSERT_EQ(Set("wps_config_uuid_update", "ignored"), 0);
  std::string first = Get("wps_config_uuid").second;
  ASSERT_EQ(Set("wps_config_uuid_update", "x"), 0);
  std::string second = Get("wps_config_uuid").second;
  ASSERT_EQ(first.size(), 48u);
  ASSERT_EQ(second.size(), 48u);
  // Two updates in a row keep the UUID part, the first 32 digits, and differ in the sequence
  // number after it. The text given with the update has no effect on either.
  EXPECT_EQ(first.substr(0, 32), second.substr(0, 32));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(One("wps_config_uuid"), second);
  // 48 characters, so the length is accepted, but a block whose first byte is 0 reads as no
  // configuration and the query answers with an empty value.
  ASSERT_EQ(Set("wps_config_uuid", "00" + std::string(46, 'F')), 0);
  EXPECT_EQ(One("wps_config_uuid"), "") << "byte 0 is 0";

  // Get fallbacks: the boot variables, then the default PIN.
  ASSERT_TRUE(Boot(Core()));
  EXPECT_EQ(Get("wps_pin"), (std::pair<int, std::string>{0, "86194020"}));
  EXPECT_TRUE(gw().LogHas("WPS PIN not found on board config."));
  EXPECT_EQ(Get("sta_wpa_password"), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(Get("wps_state"), (std::pair<int, std::string>{0, "1"}));
  EXPECT_EQ(Get("x").first, 1);
  ASSERT_TRUE(Boot(Core(), {{"WPS_PIN_0", "11112222"}, {"WLAN_KEY_0", "boardkey1"}, {"WLAN_SEC_0", "wpa2"}}));
  EXPECT_EQ(Get("wps_pin").second, "11112222");
  EXPECT_EQ(Get("sta_wpa_password").second, "boardkey1");
  EXPECT_EQ(Get("sta_wep_key1").second, "boardkey1");
  EXPECT_EQ(Get("sta_sec_mode").second, "wpa2");
  EXPECT_EQ(Get("wps_state").second, "2");
}

}  // namespace
