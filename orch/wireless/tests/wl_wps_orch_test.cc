// WPS sessions inside a running orch, started by wireless_core-0's keys: the
// core's timers as tmrmgr-0:list shows them, the stand-in hostapd reached
// through Debian's hostapd_cli, and the enrollee's supplicant started and
// stopped by the process controller, with Debian's wpa_cli handing over
// the PIN.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge_vlan_orch.h"
#include "wl_core_gateway.h"

namespace {

using Words = std::vector<std::string>;
using wltest::Edit;

const char kCore[] = "wireless_core-0";

wltest::Gateway *g_wps_gw = nullptr;
bool g_wps_pc = false;

// One device root and process controller for the program; orch-probe is
// started per case with its configuration.
class WpsOrch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_wps_gw = new wltest::Gateway();
    if (g_wps_gw->Made()) g_wps_pc = g_wps_gw->root().StartPc();
  }
  static void TearDownTestSuite() {
    if (g_wps_pc) g_wps_gw->root().StopPc();
    delete g_wps_gw;
    g_wps_gw = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g_wps_gw && g_wps_gw->Made() && g_wps_pc); }
  void TearDown() override {
    gw().timer_scale = wltest::TimerScale();
    if (hostapd_ > 0) {
      kill(hostapd_, SIGTERM);
      waitpid(hostapd_, nullptr, 0);
    }
  }
  wltest::Gateway &gw() { return *g_wps_gw; }

  // The factory's core with edits; waits for the driver when loaded.
  bool Boot(const std::vector<std::pair<std::string, std::string>> &edits = {}, bool loaded = true) {
    std::string core = gw().Factory("wireless_core");
    core = Edit(core, "<wireless_core-0>", "<wireless_core-0><log><level>debug</level></log>");
    for (auto &e : edits) core = Edit(core, e.first, e.second);
    if (!gw().Boot(core, {{"calstate", ""}, {"DFS_MODE", "2"}, {"WLAN_SEC_0", ""}, {"MAC_WLAN_0", "00:1A:2B:3C:4D:52"}}))
      return false;
    return loaded ? gw().LogHas("Config UUID Mask Set on wl driver") : gw().OutHas("fcc_reg=");
  }
  int Cmd(const std::string &key, const std::string &value = "") { return gw().Cmd(std::string(kCore) + ":" + key, value); }
  // The radio's bridge as the bridge manager reports it.
  int Bridge(const char *bridge) {
    BridgeIfaceInfo_s b;
    std::memset(&b, 0, sizeof b);
    std::snprintf(b.bridge, sizeof b.bridge, "%s", bridge);
    std::snprintf(b.iface, sizeof b.iface, "%s", "wl0");
    int r = gw().Send("type=EVT_BRIDGE_IFACE_ADDED prio=1 from=bridge_vlan-0 to=wireless_core-0 data=" +
                      wltest::Hex(b));
    gw().Settle();
    return r;
  }
  bool StartHostapd() {
    std::ofstream(gw().Path("/var/hostapd.conf.wl0")) << "ctrl_interface=/var/run/hostapd\ninterface=wl0\nwps_state=2\n";
    gw::NsSpawn io;
    hostapd_ = gw().box().Spawn({gw().Path("/sbin/hostapd"), "/var/hostapd.conf.wl0"}, io);
    return hostapd_ > 0 &&
           gw::WaitUntil([&] { return access(gw().Path("/var/run/hostapd/wl0").c_str(), F_OK) == 0; }, 10000);
  }
  struct Timer {
    long period, left, start;  // seconds; start: orch's uptime when armed
  };
  // The timers of wireless_core-0 by id.
  std::map<int, Timer> Timers() {
    std::map<int, Timer> out;
    std::map<std::string, std::map<std::string, std::string>> rows;
    for (auto &kv : gw().Req({Q("tmrmgr-0:list")}).items) {
      size_t dot = kv.first.rfind('.');
      size_t at = kv.first.rfind("timer", dot);
      if (dot == std::string::npos || at == std::string::npos) continue;
      rows[kv.first.substr(at, dot - at)][kv.first.substr(dot + 1)] = kv.second;
    }
    for (auto &r : rows)
      if (r.second["module_id"] == kCore)
        out[std::stoi(r.second["timer_id"])] = {std::stol(r.second["period"]), std::stol(r.second["left"]),
                                                std::stol(r.second["start_time"])};
    return out;
  }
  // The controller's log lines of a kind for the core's supplicant.
  std::vector<gw::LoggedCall> Pc(const std::string &kind) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : gw::ParseCallLog(gw().Read("/var/log/pc.log")))
      if (l.argv.size() > 3 && l.argv[0] == kind && l.argv[1] == kCore && l.argv[2] == "wpa_supplicant")
        out.push_back(l);
    return out;
  }
  // Arguments ("arg=") and patterns ("pattern=") of the nth start record.
  bool StartRecord(size_t n, Words *args, Words *patterns, std::string *flags) {
    std::vector<gw::LoggedCall> got;
    if (!gw::WaitUntil([&] {
          got.clear();
          for (auto &l : Pc("record"))
            if (l.argv[3] == "start") got.push_back(l);
          return got.size() > n;
        }, 15000, 50))
      return false;
    for (size_t i = 4; i < got[n].argv.size(); i++) {
      const std::string &f = got[n].argv[i];
      if (f.rfind("arg=", 0) == 0) args->push_back(f.substr(4));
      if (f.rfind("pattern=", 0) == 0) patterns->push_back(f.substr(8));
      if (f.rfind("flags=", 0) == 0) *flags = f.substr(6);
    }
    return true;
  }
  std::string Ctrl(const std::string &daemon) {
    std::string out;
    for (const auto &c : gw::ParseCallLog(gw().Read("/var/log/" + daemon + ".ctrl")))
      if (c.argv.size() == 2 && c.argv[0] == "wl0" && c.argv[1] != "PING" && c.argv[1] != "STATUS" &&
          c.argv[1].rfind("STANDIN_HOOK", 0) != 0)
        out += c.argv[1] + "\n";
    return out;
  }

  pid_t hostapd_ = -1;
};

// hostapd's start arms WPS one second later (timer 23): the button poll
// every second, the configuration-update poll every 2 s and the mesh-link
// check every 5 s; in station mode the configuration-update poll stays off.
TEST_F(WpsOrch, InitArmsTheCoreTimers) {
  ASSERT_TRUE(Boot());
  ASSERT_EQ(Timers()[21].period, 2) << "the start's button poll";
  ASSERT_EQ(Cmd("hostapd_ready"), 0);
  ASSERT_TRUE(gw().LogHas("Config Update Poll Timer is Created"));
  auto t = Timers();
  EXPECT_EQ(t.count(21) + t.count(25) + t.count(32), 3u);
  EXPECT_EQ(t[25].period, 2);  // seconds
  EXPECT_EQ(t[21].period, 1);
  EXPECT_EQ(t[32].period, 5);

  ASSERT_TRUE(Boot({{"<sta>\n          <enabled>0</enabled>", "<sta><enabled>1</enabled>"}}, false));
  ASSERT_EQ(Cmd("change_state", "load"), 0);
  ASSERT_TRUE(gw().LogHas("Config UUID Mask Set on wl driver"));
  ASSERT_EQ(Cmd("hostapd_ready"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Timers()[21].period == 1; }, 20000, 50));
  t = Timers();
  EXPECT_EQ(t.count(25), 0u);
  EXPECT_EQ(t.count(32), 0u);
}

// As registrar the button command reaches wl0's hostapd each time and arms
// the 130-second walk anew; the running LED pattern is set once.
TEST_F(WpsOrch, RegistrarButtonTwiceReachesHostapdAndRestartsTheWalk) {
  ASSERT_TRUE(Boot());
  ASSERT_TRUE(StartHostapd());
  gw().box().Run({"rm", "-f", gw().Path("/var/log/ledlib.calls")});
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  auto t = Timers();
  ASSERT_EQ(t.count(26), 1u);
  EXPECT_EQ(t[26].period, 130);
  const long armed = t[26].start;
  // Once the walk has run a little, a further press arms it anew.
  ASSERT_TRUE(gw::WaitUntil([&] { return Timers()[26].left < 130; }, 10000, 100));
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  t = Timers();
  EXPECT_GT(t[26].start, armed);
  EXPECT_EQ(t[26].period, 130);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("hostapd") == "WPS_PBC\nWPS_PBC\nWPS_PBC\n"; }, 10000, 50))
      << Ctrl("hostapd");
  int intervals = 0;
  for (auto &c : gw::ParseCallLog(gw().Read("/var/log/ledlib.calls")))
    intervals += c.argv == Words{"__LEDSetInterval", "14", "2000", "1000"};
  EXPECT_EQ(intervals, 1);
}

// As enrollee a PIN starts the supplicant through the process controller
// and wpa_cli hands it the PIN; the supplicant's time-out stops it and the
// radio leaves access-point-plus-station mode; a push-button enrollee
// without a bridge runs with "-ewps_pbc".
TEST_F(WpsOrch, EnrolleePinStartsTheSupplicantAndAnErrorStopsIt) {
  // Real seconds: the outcome shows for 5 s before the re-apply.
  gw().timer_scale = 1;
  ASSERT_TRUE(Boot({{"<role>registrar</role>", "<role>enrollee</role>"}}));
  ASSERT_EQ(Bridge("br0"), 0);
  size_t started = 0;
  for (auto &l : Pc("record")) started += l.argv[3] == "start";
  ASSERT_EQ(Cmd("wps_pin", "12345670"), 0);
  Words args, patterns;
  std::string flags;
  ASSERT_TRUE(StartRecord(started, &args, &patterns, &flags)) << gw().Read("/var/log/pc.log");
  EXPECT_EQ(args, (Words{"-iwl0", "-Dbroadcom", "-bbr0", "", "-c/var/wpa_supplicant.conf", "-a"}));
  EXPECT_EQ(patterns, Words{"state=State: (.*)"});
  EXPECT_EQ(flags, "5");
  EXPECT_EQ(gw().Read("/var/wpa_supplicant.conf"), "ctrl_interface=/var/run/wpa_supplicant\n");
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("wpa_supplicant") == "WPS_PIN any 12345670\n"; }, 20000, 100))
      << Ctrl("wpa_supplicant") << gw().Out();
  EXPECT_EQ(gw().Out().find("12345670"), std::string::npos);
  EXPECT_EQ(gw().Read("/var/exec_cmd.times").find("12345670"), std::string::npos);

  // The supplicant reports the time-out: it is stopped, then the radio
  // leaves access-point-plus-station mode (wl0 is up again afterwards).
  const std::string ctrl = gw().Path("/var/run/wpa_supplicant");
  ASSERT_EQ(gw().box().Run({"/usr/sbin/wpa_cli", "-p", ctrl, "-i", "wl0", "raw", "STANDIN_HOOK wps_pbc_timeout"}).out,
            "OK\n");
  EXPECT_TRUE(gw::WaitUntil([&] {
    for (auto &l : Pc("record"))
      if (l.argv[3] == "stop") return true;
    return false;
  }, 15000, 50)) << gw().Read("/var/log/pc.log");
  ASSERT_TRUE(gw().OutHas("ifconfig wl0 up"));
  std::string out = gw().Out();
  size_t down = out.find("ifconfig wl0 down"), apsta = out.find("wl apsta 0"), up = out.find("ifconfig wl0 up");
  EXPECT_LT(down, apsta);
  EXPECT_LT(apsta, up);
  // The trace shows a command as it starts: on a loaded machine the test may
  // read the link before ifconfig has brought it up.
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Up("wl0"); }, 5000, 50));

  // After the end of the session, a push-button enrollee without a bridge.
  ASSERT_TRUE(gw().LogHas("WPS Inform END! - Wps Status = 2 | Apply Required = 1"));
  ASSERT_EQ(Bridge(""), 0);
  ASSERT_EQ(Cmd("wps_pbc"), 0);
  args.clear();
  patterns.clear();
  ASSERT_TRUE(StartRecord(started + 1, &args, &patterns, &flags)) << gw().Read("/var/log/pc.log");
  EXPECT_EQ(args, (Words{"-iwl0", "-Dbroadcom", "-ewps_pbc", "-c/var/wpa_supplicant.conf", "-a"}));
}

}  // namespace
