// WPS sessions inside a running orch (orch-wps, whose test manager
// wpsprobe-0 stands for the wireless core): the core's timers as
// tmrmgr-0:list shows them, the stand-in hostapd reached through Debian's
// hostapd_cli, and the enrollee's supplicant started and stopped by the
// process controller, with Debian's wpa_cli handing over the PIN.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "orch_fixture.h"

namespace {

using Words = std::vector<std::string>;

// One gateway for the whole program: orch-wps and pc in their box, a veth
// wl0 for the radio's commands, the stand-in hostapd on wl0.
class WpsOrch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new OrchRoot();
    gw::NsBox &box = root_->Box();
    ready_ = root_->Made() && box.Run({"ip", "link", "add", "wl0", "type", "veth", "peer", "name", "wlpeer0"}).status == 0;
    if (!ready_) return;
    std::ofstream(root_->Root() + "/var/hostapd.conf.wl0") << "ctrl_interface=/var/run/hostapd\ninterface=wl0\nwps_state=2\n";
    gw::NsSpawn io;
    hostapd_ = box.Spawn({root_->Root() + "/sbin/hostapd", "/var/hostapd.conf.wl0"}, io);
    ready_ = hostapd_ > 0 &&
             gw::WaitUntil([] { return access((root_->Root() + "/var/run/hostapd/wl0").c_str(), F_OK) == 0; }, 10000) &&
             root_->StartPc() && root_->Start(ORCH_WPS_BIN);
  }
  static void TearDownTestSuite() {
    if (hostapd_ > 0) {
      kill(hostapd_, SIGTERM);
      waitpid(hostapd_, nullptr, 0);
    }
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << (root_ ? root_->Err() : ""); }

  int Cmd(const std::string &key, const std::string &value = "") {
    Answer a = c_.Request({C("wpsprobe-0:" + key, value)});
    return a.got ? a.status : -1;
  }
  struct Timer {
    long period, left, start;  // seconds; start: orch's uptime when armed
  };
  // The timers of wpsprobe-0 by id.
  std::map<int, Timer> Timers() {
    std::map<int, Timer> out;
    std::map<std::string, std::map<std::string, std::string>> rows;
    for (auto &kv : c_.Request({Q("tmrmgr-0:list")}).items) {
      size_t dot = kv.first.rfind('.');
      size_t at = kv.first.rfind("timer", dot);
      if (dot == std::string::npos || at == std::string::npos) continue;
      rows[kv.first.substr(at, dot - at)][kv.first.substr(dot + 1)] = kv.second;
    }
    for (auto &r : rows)
      if (r.second["module_id"] == "wpsprobe-0")
        out[std::stoi(r.second["timer_id"])] = {std::stol(r.second["period"]), std::stol(r.second["left"]),
                                                std::stol(r.second["start_time"])};
    return out;
  }
  // The controller's log lines of a kind for wpsprobe-0's supplicant.
  std::vector<gw::LoggedCall> Pc(const std::string &kind) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : gw::ParseCallLog(root_->Read("/var/log/pc.log")))
      if (l.argv.size() > 3 && l.argv[0] == kind && l.argv[1] == "wpsprobe-0" && l.argv[2] == "wpa_supplicant")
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
    for (const auto &c : gw::ParseCallLog(root_->Read("/var/log/" + daemon + ".ctrl")))
      if (c.argv.size() == 2 && c.argv[0] == "wl0") out += c.argv[1] + "\n";
    return out;
  }

  static OrchRoot *root_;
  static bool ready_;
  static pid_t hostapd_;
  Client c_{"cli"};
};

OrchRoot *WpsOrch::root_ = nullptr;
bool WpsOrch::ready_ = false;
pid_t WpsOrch::hostapd_ = -1;

TEST_F(WpsOrch, InitArmsTheCoreTimers) {
  ASSERT_EQ(Cmd("set", "wps=1 sta=0"), 0);
  ASSERT_EQ(Cmd("arm", "id=33 ms=600000"), 0);
  ASSERT_EQ(Timers().count(33), 1u);
  ASSERT_EQ(Cmd("init"), 0);
  auto t = Timers();
  EXPECT_EQ(t.count(21) + t.count(25) + t.count(32), 3u);
  EXPECT_EQ(t.count(33), 0u);
  EXPECT_EQ(t[25].period, 2);  // seconds
  EXPECT_EQ(t[21].period, 1);
  EXPECT_EQ(t[32].period, 5);
  // Station mode: the button poll is armed again, the configuration poll
  // goes, and the mesh wait is left as it was.
  ASSERT_EQ(Cmd("set", "sta=1"), 0);
  ASSERT_EQ(Cmd("arm", "id=33 ms=600000"), 0);
  ASSERT_EQ(Cmd("init"), 0);
  t = Timers();
  EXPECT_EQ(t.count(21), 1u);
  EXPECT_EQ(t.count(25), 0u);
  EXPECT_EQ(t.count(33), 0u);
  ASSERT_EQ(Cmd("set", "wps=0 sta=0"), 0);
}

TEST_F(WpsOrch, RegistrarButtonTwiceReachesHostapdAndRestartsTheWalk) {
  ASSERT_EQ(Cmd("set", "role=1 busy=0"), 0);
  ASSERT_EQ(Cmd("button"), 0);
  EXPECT_EQ(Timers().count(26), 0u);  // the core arms the walk for a first press
  ASSERT_EQ(Cmd("button"), 0);
  auto t = Timers();
  ASSERT_EQ(t.count(26), 1u);
  EXPECT_EQ(t[26].period, 130);
  const long armed = t[26].start;
  // Once the walk has run a little, a further press arms it anew.
  ASSERT_TRUE(gw::WaitUntil([&] { return Timers()[26].left < 130; }, 10000, 100));
  ASSERT_EQ(Cmd("button"), 0);
  t = Timers();
  EXPECT_GT(t[26].start, armed);
  EXPECT_EQ(t[26].period, 130);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("hostapd") == "WPS_PBC\nWPS_PBC\nWPS_PBC\n"; }, 10000, 50))
      << Ctrl("hostapd");
  // The running pattern was set by the first press alone.
  int intervals = 0;
  for (auto &c : gw::ParseCallLog(root_->Read("/var/log/ledlib.calls")))
    intervals += c.argv == Words{"__LEDSetInterval", "14", "2000", "1000"};
  EXPECT_EQ(intervals, 1);
  ASSERT_EQ(Cmd("set", "busy=0"), 0);
}

TEST_F(WpsOrch, EnrolleePinStartsTheSupplicantAndAnErrorStopsIt) {
  ASSERT_EQ(Cmd("set", "role=0 busy=0 bridge=br0"), 0);
  ASSERT_EQ(Cmd("pin", "client=1 pin=12345670"), 0);
  Words args, patterns;
  std::string flags;
  ASSERT_TRUE(StartRecord(0, &args, &patterns, &flags)) << root_->Read("/var/log/pc.log");
  EXPECT_EQ(args, (Words{"-iwl0", "-Dbroadcom", "-bbr0", "", "-c/var/wpa_supplicant.conf", "-a"}));
  EXPECT_EQ(patterns, Words{"state=State: (.*)"});
  EXPECT_EQ(flags, "5");
  EXPECT_EQ(root_->Read("/var/wpa_supplicant.conf"), "ctrl_interface=/var/run/wpa_supplicant\n");
  EXPECT_TRUE(gw::WaitUntil([&] { return Ctrl("wpa_supplicant") == "WPS_PIN any 12345670\n"; }, 20000, 100))
      << Ctrl("wpa_supplicant") << root_->Out();
  EXPECT_EQ(root_->Out().find("12345670"), std::string::npos) << root_->Out();
  EXPECT_EQ(root_->Read("/var/exec_cmd.times").find("12345670"), std::string::npos);

  // The outcome "error" of an enrollee: the supplicant stops, then the radio
  // leaves access-point-plus-station mode (wl0 is up again afterwards).
  ASSERT_EQ(Cmd("error"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] {
    for (auto &l : Pc("record"))
      if (l.argv[3] == "stop") return true;
    return false;
  }, 15000, 50)) << root_->Read("/var/log/pc.log");
  std::string out = root_->Out();
  size_t down = out.find("ifconfig wl0 down"), apsta = out.find("wl apsta 0"), up = out.find("ifconfig wl0 up");
  ASSERT_NE(up, std::string::npos) << out;
  EXPECT_LT(down, apsta);
  EXPECT_LT(apsta, up);
  EXPECT_NE(root_->Box().Run({"ip", "-o", "link", "show", "wl0"}).out.find(",UP"), std::string::npos);

  // A push-button enrollee without a bridge: "-ewps_pbc" and no -b.
  ASSERT_EQ(Cmd("set", "busy=0 bridge="), 0);
  ASSERT_EQ(Cmd("button"), 0);
  args.clear();
  patterns.clear();
  ASSERT_TRUE(StartRecord(1, &args, &patterns, &flags)) << root_->Read("/var/log/pc.log");
  EXPECT_EQ(args, (Words{"-iwl0", "-Dbroadcom", "-ewps_pbc", "-c/var/wpa_supplicant.conf", "-a"}));
}

}  // namespace
