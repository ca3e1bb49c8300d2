// WPS commands reaching the daemons: the stand-in hostapd and
// wpa_supplicant of the build on a device root made by mkroot, Debian's
// hostapd_cli and wpa_cli through the adapters linked in the root's sbin/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "orch.h"
#include "testroot.h"
#include "wlradio/tests/wl_test_util.h"
#include "wl_wps.h"
#include "gw/testkill.h"

extern char **environ;

namespace {

// Commands that reach daemons run only in the namespace of the device root:
// the test program takes one of its own and records it in each root.
bool g_netns = wltest::OwnNetns();

void RecordNetns(const TestRoot &root) {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) == 0) WriteFile(root.path("/etc/netns.inode"), std::to_string(st.st_ino) + "\n");
}

class WlWpsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    RecordNetns(root_);
    // One root for the program (mkroot is slow on a loaded machine): each
    // test starts without the logs of the one before.
    for (const char *f : {"/var/log/hostapd.ctrl", "/var/log/wpa_supplicant.ctrl", "/var/log/wpa_supplicant.calls",
                          "/var/log/wpa_supplicant.hooks", "/var/wpa_supplicant.conf"})
      unlink(root_.path(f).c_str());
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      gw::SignalChild(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  // Starts a program of the build; its standard output goes to file.
  void Start(const std::vector<std::string> &args, const std::string &out) {
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, root_.path(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    pids_.push_back(pid);
  }
  bool Exists(const std::string &abs) { return access(root_.path(abs).c_str(), F_OK) == 0; }
  // Control commands a daemon received on an interface, one a line.
  std::string Ctrl(const std::string &daemon, const std::string &ifname) {
    std::string out;
    for (const auto &c : gw::ParseCallLog(ReadFile(root_.path("/var/log/" + daemon + ".ctrl"))))
      if (c.argv.size() == 2 && c.argv[0] == ifname) out += c.argv[1] + "\n";
    return out;
  }
  void StartHostapd(const std::string &ifname) {
    std::string conf = "/var/hostapd.conf." + ifname;
    WriteFile(root_.path(conf), "ctrl_interface=/var/run/hostapd\ninterface=" + ifname + "\nwps_state=2\n");
    Start({Bin("hostapd"), conf}, "/tmp/hostapd." + ifname + ".out");
    ASSERT_TRUE(gw::WaitUntil([&] { return Exists("/var/run/hostapd/" + ifname); }, 5000));
  }
  static TestRoot &Root() {
    static TestRoot root;
    return root;
  }
  TestRoot &root_ = Root();
  std::vector<pid_t> pids_;
  char name_[32] = "wireless_core-0";
  WirelessCorePrivate_s priv_{};
};

TEST_F(WlWpsCli, RegistrarCommandsReachTheHostapdOfWl0) {
  StartHostapd("wl0");
  StartHostapd("wl0.1");
  Instance_s core{};
  core.name = name_;
  core.state = INST_RUNNING;
  core.private_data = &priv_;
  priv_.wps_role = 1;
  ASSERT_EQ(WlHandleWPSPIN(&core, nullptr, nullptr, 1), 0);
  priv_.wps_busy = 0;
  WlHandleWPSButton(&core);
  WlHandleWPSButton(&core);
  EXPECT_EQ(Ctrl("hostapd", "wl0"), "WPS_PIN any 86194020\nWPS_PBC\nWPS_PBC\n");
  EXPECT_EQ(Ctrl("hostapd", "wl0.1"), "");
}

TEST_F(WlWpsCli, SupplicantTakesItsFileAndThePin) {
  ASSERT_EQ(generate_empty_wps_config(), 0);
  EXPECT_EQ(ReadFile(root_.path("/var/wpa_supplicant.conf")), "ctrl_interface=/var/run/wpa_supplicant\n");
  Start({root_.path("/sbin/wpa_supplicant"), "-iwl0", "-Dbroadcom", "-bbr0", "", "-c/var/wpa_supplicant.conf", "-a"},
        "/tmp/wpa_supplicant.out");
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("/var/run/wpa_supplicant/wl0"); }, 5000));
  std::vector<std::string> want = {"wpa_supplicant", "-iwl0", "-Dbroadcom", "-bbr0", "", "-c/var/wpa_supplicant.conf", "-a"};
  auto calls = gw::ParseCallLog(ReadFile(root_.path("/var/log/wpa_supplicant.calls")));
  ASSERT_EQ(calls.size(), 1u);
  calls[0].argv[0] = calls[0].argv[0].substr(calls[0].argv[0].rfind('/') + 1);
  EXPECT_EQ(calls[0].argv, want);
  RunResult r = RunProg({root_.path("/sbin/wpa_cli"), "wps_pin", "any", "12345670"}, root_.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("12345670"), std::string::npos) << r.out;
  EXPECT_EQ(Ctrl("wpa_supplicant", "wl0"), "WPS_PIN any 12345670\n");
  // An enrollee PIN session hands its PIN over a few seconds later.
  Instance_s core{};
  core.name = name_;
  core.state = INST_RUNNING;
  core.private_data = &priv_;
  priv_.wps_role = 0;
  ASSERT_EQ(WlHandleWPSPIN(&core, nullptr, "87654325", 1), 0);
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return Ctrl("wpa_supplicant", "wl0") == "WPS_PIN any 12345670\nWPS_PIN any 87654325\n"; }, 15000, 50))
      << Ctrl("wpa_supplicant", "wl0");
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return ReadFile(root_.path("/tmp/wpa_supplicant.out")).find("State: SCANNING\n") == 0; }, 5000));
  // A test asks the supplicant for the hook command of a finished session.
  r = RunProg({root_.path("/sbin/wpa_cli"), "raw", "STANDIN_HOOK", "wps_enrollee_done"}, root_.env());
  EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ReadFile(root_.path("/var/log/wpa_supplicant.hooks")).find("wps_enrollee_done"), std::string::npos);
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return ReadFile(root_.path("/tmp/wpa_supplicant.out")).find("State: COMPLETED\n") != std::string::npos; },
      5000));
}

// Debian's wpa_supplicant reads the enrollee's file as written: the
// configuration is read before the interface, which does not exist in this
// namespace, so the run ends there; -O keeps any control socket in the root.
TEST_F(WlWpsCli, DebianSupplicantParsesTheFile) {
  ASSERT_EQ(generate_empty_wps_config(), 0);
  auto parse = [&](const std::string &file) {
    return RunProg({"/sbin/wpa_supplicant", "-d", "-Dnone", "-igw-nosuch0", "-c" + file,
                    "-O" + root_.path("/var/run/wpa_supplicant")});
  };
  RunResult r = parse(root_.path("/var/wpa_supplicant.conf"));
  std::string out = r.out + r.err;
  EXPECT_NE(out.find("ctrl_interface='/var/run/wpa_supplicant'"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to read or parse configuration"), std::string::npos) << out;
  EXPECT_EQ(out.find("Line "), std::string::npos) << out;
  // The same check sees a line it does not know.
  WriteFile(root_.path("/tmp/bad.conf"), "ctrl_interface=/var/run/wpa_supplicant\nbogus=1\n");
  r = parse(root_.path("/tmp/bad.conf"));
  EXPECT_NE((r.out + r.err).find("Failed to read or parse configuration"), std::string::npos) << r.out + r.err;
}

}  // namespace
