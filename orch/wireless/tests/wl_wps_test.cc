// The WPS toolbox: UUID and sequence number, the flag files under /var/asd
// kept in the ASD area, the button file, the driver's configuration-update
// notice and UUID block, the core's WPS timers, and PIN sessions as
// registrar through a recording hostapd_cli.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "calllog.h"
#include "ledlib.h"
#include "nvs.h"
#include "orch.h"
#include "testroot.h"
#include "wlradio/tests/wl_test_util.h"
#include "timer.h"
#include "wl_log_tap.h"
#include "wl_wps.h"

namespace {

// Commands that reach daemons run only in the namespace of the device root:
// the test program takes one of its own and records it in each root.
bool g_netns = wltest::OwnNetns();

// The inode of /proc/self/ns/net identifies a network namespace, so two processes that read the
// same number share one. When stat fails no file is written, and the root is left without a
// recorded namespace.
void RecordNetns(const TestRoot &root) {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) == 0) WriteFile(root.path("/etc/netns.inode"), std::to_string(st.st_ino) + "\n");
}

// A reference to the tap's own string, not a copy: clearing it here empties what the tap has
// gathered. Entries begin with the log level, as in "3:Failed to open ...".
std::string &g_log = wltest::TapLog();

// Googletest builds a new fixture object for each test, so priv_ and core_ start zeroed every
// time, while the device root is one static object whose files outlive a test. That is why SetUp
// removes files but resets no fields.
class WlWps : public wltest::LogTapTest {
 protected:
  void SetUp() override {
    LogTapTest::SetUp();
    ASSERT_TRUE(root_.ok());
    // One root for the program: each test starts without the files of the
    // one before.
    for (const char *f : {"/var/asd/wireless_configured", "/var/asd/wps_setup_lock", "/var/asd/wps_config_error",
                          "/var/asd/later", LEDLIB_CALL_LOG, "/tmp/hostapd_cli.args", "/var/wpa_supplicant.conf",
                          "/proc/driver/wpsbutton", "/var/wlradio/cfgupd", "/var/wlradio/uuid.bin"})
      unlink(root_.path(f).c_str());
    // From the second test on both directories exist already and mkdir fails with EEXIST, so the
    // results are not looked at.
    mkdir(root_.path("/var/wlradio").c_str(), 0700);
    mkdir(root_.path("/proc/driver").c_str(), 0755);
    core_.name = name_;
    core_.state = INST_RUNNING;
    // The record is a member of the fixture, not heap memory: nothing may free it, and tests set
    // its fields directly through priv_.
    core_.private_data = &priv_;
  }
  void TearDown() override {
    // Timers live in a list outside the fixture under the owner's name, and each test uses the
    // same name. One left armed would show up in the next test's CoreTimers.
    TimerFreeAll();
    LogTapTest::TearDown();
  }
  std::string Read(const std::string &abs) { return ReadFile(root_.path(abs)); }
  bool Exists(const std::string &abs) { return access(root_.path(abs).c_str(), F_OK) == 0; }
  // LED library calls since the last look, "name a b; ..." in order.
  std::string LedCalls() {
    std::string file = root_.path(LEDLIB_CALL_LOG);
    std::string out;
    for (const auto &c : gw::ParseCallLog(ReadFile(file))) {
      if (!out.empty()) out += "; ";
      for (size_t i = 0; i < c.argv.size(); i++) out += (i ? " " : "") + c.argv[i];
    }
    // Removing the file is what makes the next call return new calls only. A second look with
    // nothing in between gives an empty string.
    unlink(file.c_str());
    return out;
  }
  // Collects the ids of timers owned by name_ and skips other owners. Being a set, it shows which
  // timers are armed, not how often or in what order.
  std::set<uint32_t> CoreTimers() {
    std::set<uint32_t> ids;
    for (Timer_s *t = TimerGetList(); t; t = t->next)
      if (std::string(t->owner) == name_) ids.insert(t->timer_id);
    return ids;
  }
  // Built at the first use and destroyed at program exit, so a test must not rely on files it did
  // not write itself.
  static TestRoot &Root() {
    static TestRoot root;
    return root;
  }
  TestRoot &root_ = Root();
  char name_[32] = "wireless_core-0";
  WirelessCorePrivate_s priv_{};
  Instance_s core_{};
};

// The MAC is hashed as text, not parsed: the lower-case spelling gives another UUID, and even an
// empty text gives one. Only the first 17 characters count, the length of "00:1A:2B:3C:4D:5E", so
// the case with trailing words equals the first.
TEST_F(WlWps, UuidFromMacTextAndNames) {
  const struct {
    const char *mac, *uuid;
  } cases[] = {{"00:1A:2B:3C:4D:5E", "2f78a641-9212-bbfc-84a6-967414cc33ac"},
               {"00:1a:2b:3c:4d:5e", "4e3090a0-d2d7-6aeb-0f85-377be54044bb"},
               {"", "d517d9e4-ffe1-28c5-6484-2a47cc929cca"},
               {"00:1A:2B:3C:4D:5E and more", "2f78a641-9212-bbfc-84a6-967414cc33ac"}};
  // The same digests from Python's hmac module, over the first 17 bytes.
  std::string cmd = std::string("/usr/bin/python3 -c \"import hmac,hashlib,sys\n"
                                "for m in sys.argv[2:]:\n"
                                "  d=hmac.new(sys.argv[1].encode(),m[:17].encode(),hashlib.md5).hexdigest()\n"
                                "  print('-'.join([d[:8],d[8:12],d[12:16],d[16:20],d[20:]]))\" '") +
                    WlWpsUuidKey() + "'";
  // The quotes keep the empty MAC as an argument of its own. Without them the shell would drop it
  // and Python would print three lines for four cases.
  for (const auto &c : cases) cmd += std::string(" '") + c.mac + "'";
  std::vector<std::string> python;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) python.emplace_back(buf, strcspn(buf, "\n"));
    pclose(p);
  }
  // The loop below indexes cases by the number of lines read, so the count has to match first. An
  // absent python3 also ends here, with no lines at all.
  ASSERT_EQ(python.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < python.size(); i++) {
    // 32 hexadecimal digits, 4 dashes and the closing NUL.
    char out[37];
    EXPECT_EQ(WlGenerateUuid(out, cases[i].mac), 0);
    EXPECT_STREQ(out, cases[i].uuid) << cases[i].mac;
    EXPECT_EQ(python[i], out) << cases[i].mac;
  }
  EXPECT_EQ(WlNameToWPSRole("enrollee"), 0u);
  for (const char *r : {"registrar", "", "Registrar", "Enrollee"}) EXPECT_EQ(WlNameToWPSRole(r), 1u) << r;
  EXPECT_EQ(WlNameToWPSState("2"), 2u);
  for (const char *s : {"1", "0", "", "22"}) EXPECT_EQ(WlNameToWPSState(s), 1u) << s;
}

TEST_F(WlWps, SequenceNumberStepsAndLeavesRandAlone) {
  // Eight digits and a marker: a function that closed its eight digits with a NUL would overwrite
  // the Z.
  char block[10] = "ffffffffZ";
  WlUpdateConfigUUID_CSN(block);
  EXPECT_EQ(block[8], 'Z');
  unsigned long v = strtoul(std::string(block, 8).c_str(), nullptr, 16);
  // The number wraps at 32 bits: ffffffff plus a step of 1 is 0, plus a step of 1000 is 999.
  EXPECT_LE(v, 999u);
  srand(1);
  int want[5];
  for (int &w : want) w = rand();
  // The same seed gives the same five numbers again. Were the function to draw from rand() itself,
  // the comparisons from the second round on would be out of step.
  srand(1);
  // Starting at 0xfff0, the total passes 0x10000 after 16, so the carry into the upper four digits
  // is covered. A thousand steps of at most 1000 stay far below the 32-bit limit.
  strcpy(block, "0000fff0Z");
  for (int i = 0; i < 1000; i++) {
    if (i < 5) {
      EXPECT_EQ(rand(), want[i]);
    }
    std::string before(block, 8);
    WlUpdateConfigUUID_CSN(block);
    std::string after(block, 8);
    ASSERT_EQ(after.find_first_not_of("0123456789abcdef"), std::string::npos) << after;
    uint32_t step = uint32_t(strtoul(after.c_str(), nullptr, 16) - strtoul(before.c_str(), nullptr, 16));
    ASSERT_GE(step, 1u);
    ASSERT_LE(step, 1000u);
  }
}

TEST_F(WlWps, FlagFilesKeptInTheAsdArea) {
  EXPECT_EQ(IsWirelessDefaultConfig(), 1);
  SetWirelessConfigured();
  EXPECT_EQ(IsWirelessDefaultConfig(), 0);
  // A second call stores nothing: a file made after the first store does
  // not come back from the area.
  WriteFile(root_.path("/var/asd/later"), "x");
  SetWirelessConfigured();
  unlink(root_.path("/var/asd/wireless_configured").c_str());
  unlink(root_.path("/var/asd/later").c_str());
  // Both files were removed from the root just before, so what exists after the load came out of
  // the stored area.
  ASSERT_EQ(ASDLoad(), 0);
  EXPECT_TRUE(Exists("/var/asd/wireless_configured"));
  EXPECT_FALSE(Exists("/var/asd/later"));

  EXPECT_EQ(WlSetWpsSetupLockState(1), 0);
  EXPECT_EQ(WlIsWpsSetupLocked(), 1);
  // Only 1 locks; the value 2 is accepted but reads back as unlocked.
  EXPECT_EQ(WlSetWpsSetupLockState(2), 0);
  EXPECT_EQ(WlIsWpsSetupLocked(), 0);
  EXPECT_EQ(WlSetWpsSetupLockState(0), 0);
  EXPECT_EQ(WlIsWpsSetupLocked(), 0);

  g_log.clear();
  EXPECT_EQ(WlRetrieveLastWpsConfigError(), 0);
  EXPECT_NE(g_log.find("7:Fatal error on reading wps_config_error!\n"), std::string::npos);
  EXPECT_EQ(WlSetLastWpsConfigError(-5), 0);
  EXPECT_EQ(Read("/var/asd/wps_config_error"), "-5\n");
  EXPECT_EQ(WlRetrieveLastWpsConfigError(), -5);
  // The reader takes the base from the prefix, so 0x10 is 16. Text that is no number gives 0, the
  // same result as a missing file, so 0 alone does not prove that an error was recorded.
  WriteFile(root_.path("/var/asd/wps_config_error"), "0x10\n");
  EXPECT_EQ(WlRetrieveLastWpsConfigError(), 16);
  WriteFile(root_.path("/var/asd/wps_config_error"), "abc\n");
  EXPECT_EQ(WlRetrieveLastWpsConfigError(), 0);
}

TEST_F(WlWps, ButtonFile) {
  const std::string file = root_.path("/proc/driver/wpsbutton");
  g_log.clear();
  EXPECT_EQ(WlWPSButtonState(), 0);
  EXPECT_NE(g_log.find("3:Failed to open /proc/driver/wpsbutton\n"), std::string::npos);
  // The first pair is spelled with make_pair because the loop deduces its element type from it;
  // the braced ones follow. The answer is a flag, not the number in the file: "10" gives 1.
  for (auto c : {std::make_pair("1", 1), {"10", 1}, {"0", 0}, {"", 0}}) {
    WriteFile(file, c.first);
    EXPECT_EQ(WlWPSButtonState(), c.second) << c.first;
  }
}

// The UUID's HMAC-MD5 is the shared one of gw/md5.h: orch needs no crypto
// library (a few MiB of resident size on the device).
TEST(WlWpsLink, OrchLinksNoCryptoLibrary) {
  std::string needed;
  if (FILE *p = popen("/usr/bin/readelf -d '" ORCH_BIN "'", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) needed += buf;
    pclose(p);
  }
  // Proves that readelf ran and printed the dynamic section. With empty output the two absence
  // checks below would pass without having tested anything.
  EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
}

TEST_F(WlWps, ConfigUpdateNoticeAndUuidBlock) {
  // Room for 17 characters and the NUL. The marker text shows that a failed call leaves the
  // caller's buffer as it was.
  char text[18] = "untouched";
  EXPECT_EQ(WlGetConfigUpdateNotify("lo", text), -1);
  EXPECT_STREQ(text, "untouched");
  // In these cases a first byte with bit 0x02 set comes out as 00 (02 and F3), one without it is
  // kept (00 and F1), and the letters come out in upper case.
  for (auto c : {std::make_pair("02:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"), {"00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E"},
                 {"F3:01:02:03:04:05", "00:01:02:03:04:05"}, {"f1:01:02:03:04:05", "F1:01:02:03:04:05"}}) {
    WriteFile(root_.path("/var/wlradio/cfgupd"), std::string(c.first) + "\n");
    ASSERT_EQ(WlGetConfigUpdateNotify("lo", text), 0) << c.first;
    EXPECT_STREQ(text, c.second);
  }
  EXPECT_EQ(WlGetConfigUpdateNotify("gw-no-such0", text), -1);
  uint8_t block[24];
  // Bytes 0xA0 to 0xB7, all different, so a shifted, cut or reordered block cannot compare equal.
  for (int i = 0; i < 24; i++) block[i] = uint8_t(0xA0 + i);
  EXPECT_EQ(WlSetConfigUuidMask("lo", block), 0);
  EXPECT_EQ(Read("/var/wlradio/uuid.bin"), std::string(reinterpret_cast<char *>(block), 24));
  EXPECT_EQ(WlSetConfigUuidMask("gw-no-such0", block), -1);
}

TEST_F(WlWps, InitArmsTheCoreTimers) {
  priv_.wps_enabled = 1;
  // A timer armed beforehand: the set expected after WlInitWPS lacks 33, which shows that the call
  // deletes it.
  TimerCreate(name_, 33, 1000, 0);
  WlInitWPS(&core_);
  EXPECT_EQ(CoreTimers(), (std::set<uint32_t>{21, 25, 32}));
  EXPECT_EQ(LedCalls(), "LEDBlinkOff 14; LEDTurnOff 14; LEDTurnOn 14 1");
  TimerFreeAll();
  // WPS stays enabled here; station mode alone reduces the set to timer 21. With both flags off
  // further down, only timer 32 remains.
  priv_.sta.enabled = 1;
  WlInitWPS(&core_);
  EXPECT_EQ(CoreTimers(), (std::set<uint32_t>{21}));
  TimerFreeAll();
  priv_.wps_enabled = 0;
  priv_.sta.enabled = 0;
  WlInitWPS(&core_);
  EXPECT_EQ(CoreTimers(), (std::set<uint32_t>{32}));
}

// Registrar sessions through a hostapd_cli that records its arguments.
class WlWpsRegistrar : public WlWps {
 protected:
  void SetUp() override {
    WlWps::SetUp();
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    RecordNetns(root_);
    std::string cli = root_.path("/sbin/hostapd_cli");
    unlink(cli.c_str());
    // Each run appends one line with its arguments joined by blanks, so the file shows how often
    // the tool ran as well as with what. The script ends with status 0, which stands for success.
    WriteFile(cli, "#!/bin/sh\necho \"$*\" >> \"$GW_ROOT/tmp/hostapd_cli.args\"\n");
    chmod(cli.c_str(), 0755);
    priv_.wps_role = 1;
  }
  std::string Args() { return Read("/tmp/hostapd_cli.args"); }
};

TEST_F(WlWpsRegistrar, PinSessionsAndRefusedTexts) {
  // A letter, no text at all and a blank inside: each is refused with 1 before a session is marked
  // busy.
  for (const char *bad : {"12a4", "", "1 2"}) {
    EXPECT_EQ(WlHandleWPSPIN(&core_, nullptr, bad, 1), 1) << bad;
    EXPECT_EQ(priv_.wps_busy, 0);
  }
  EXPECT_EQ(WlHandleWPSPIN(&core_, "x;y", "1234", 1), 1);
  EXPECT_EQ(Args(), "");
  EXPECT_EQ(LedCalls(), "");
  testing::internal::CaptureStdout();
  // A null PIN is not an empty one: it starts a session, here with 86194020, and a null peer
  // becomes "any".
  EXPECT_EQ(WlHandleWPSPIN(&core_, nullptr, nullptr, 1), 0);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Args(), "-i wl0 wps_pin any 86194020\n");
  // The PIN may reach the tool's arguments, but neither the console trace nor the file of command
  // times.
  EXPECT_EQ(console.find("86194020"), std::string::npos) << console;
  EXPECT_EQ(Read("/var/exec_cmd.times").find("86194020"), std::string::npos);
  EXPECT_EQ(priv_.wps_busy, 1);
  EXPECT_EQ(priv_.wps_status, 0u);
  EXPECT_EQ(LedCalls(), "LEDTurnOn 14 1; __LEDSetInterval 14 2000 1000");
  // Pending: nothing more runs.
  EXPECT_EQ(WlHandleWPSPIN(&core_, nullptr, "1234", 1), 0);
  EXPECT_EQ(Args(), "-i wl0 wps_pin any 86194020\n");
}

TEST_F(WlWpsRegistrar, SecondPressRestartsTheWindowOnly) {
  WlHandleWPSButton(&core_);
  EXPECT_EQ(LedCalls(), "LEDTurnOn 14 1; __LEDSetInterval 14 2000 1000");
  EXPECT_TRUE(CoreTimers().empty());
  WlHandleWPSButton(&core_);
  EXPECT_EQ(Args(), "wps_pbc -i wl0\nwps_pbc -i wl0\n") << g_log;
  // LedCalls emptied its file after the first press, so an empty result means that the second
  // press touched no LED. Only this press arms timer 26.
  EXPECT_EQ(LedCalls(), "");
  EXPECT_EQ(CoreTimers(), (std::set<uint32_t>{26}));
  EXPECT_GE(TimerLeft(26), 120);
}

TEST_F(WlWpsRegistrar, OutcomesSetStatusAndLed) {
  // No supplicant runs; the flag is a marker. The enrollee's error path sets it to 0, as the next
  // test shows, so a 1 afterwards proves that the registrar did not take that path.
  priv_.sta.supplicant_running = 1;
  testing::internal::CaptureStdout();
  WlWPS_InformError(&core_);
  std::string out = testing::internal::GetCapturedStdout() + g_log;
  // A registrar's failure leaves the supplicant and the radio's mode alone.
  EXPECT_EQ(out.find("ifconfig"), std::string::npos) << out;
  EXPECT_EQ(out.find("apsta"), std::string::npos) << out;
  EXPECT_EQ(priv_.sta.supplicant_running, 1u);
  // The status values seen in these tests are 0 for a started session, 1 for success, 2 for an
  // error and 3 for an overlap.
  EXPECT_EQ(priv_.wps_status, 2u);
  EXPECT_EQ(LedCalls(), "LEDBlinkOff 14; LEDTurnOn 14 1; __LEDSetInterval 14 250 250");
  EXPECT_EQ(Args(), "");
  WlWPS_InformOverlap(&core_);
  EXPECT_EQ(priv_.wps_status, 3u);
  EXPECT_EQ(LedCalls(), "LEDBlinkOff 14; LEDTurnOn 14 1; __LEDSetInterval 14 250 250");
  WlWPS_InformSuccess(&core_);
  EXPECT_EQ(priv_.wps_status, 1u);
  EXPECT_EQ(LedCalls(), "LEDBlinkOff 14; LEDTurnOn 14 1");
  EXPECT_NE(g_log.find("3:WPS Operation Timed out!\n"), std::string::npos);
}

TEST_F(WlWpsRegistrar, EnrolleeStartsAndStopsTheSupplicant) {
  priv_.wps_role = 0;
  snprintf(priv_.radio_bridge, sizeof priv_.radio_bridge, "br0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlHandleWPSPIN(&core_, nullptr, "12345670", 0), 0);
  std::string out = testing::internal::GetCapturedStdout() + g_log;
  EXPECT_EQ(Read("/var/wpa_supplicant.conf"), "ctrl_interface=/var/run/wpa_supplicant\n");
  EXPECT_STREQ(priv_.sta.ifname, "wl0");
  EXPECT_STREQ(priv_.sta.bridge_name, "br0");
  // A PIN session gives the supplicant no extra argument, while the button at the end of the test
  // gives it "-ewps_pbc".
  EXPECT_STREQ(priv_.sta.supplicant_wps_arg, "");
  EXPECT_EQ(priv_.sta.supplicant_running, 1u);
  EXPECT_EQ(priv_.wps_busy, 1);
  EXPECT_EQ(out.find("wpa_cli"), std::string::npos);
  EXPECT_LT(out.find("wl wds clear"), out.find("wl up"));
  EXPECT_EQ(LedCalls(), "LEDTurnOn 14 1; LEDTurnOn 14 1; __LEDSetInterval 14 2000 1000");
  g_log.clear();
  testing::internal::CaptureStdout();
  WlWPS_InformError(&core_);
  out = testing::internal::GetCapturedStdout() + g_log;
  EXPECT_EQ(priv_.sta.supplicant_running, 0u);
  size_t down = out.find("ifconfig wl0 down"), apsta = out.find("wl apsta 0"), up = out.find("ifconfig wl0 up");
  // A missing text gives npos, the largest size_t. With up known to be found, the two comparisons
  // below also fail when one of the other commands is missing.
  ASSERT_NE(up, std::string::npos) << out;
  EXPECT_LT(down, apsta);
  EXPECT_LT(apsta, up);
  // Cleared by hand so that the press below starts a session of its own instead of meeting a
  // pending one.
  priv_.wps_busy = 0;
  WlHandleWPSButton(&core_);
  EXPECT_STREQ(priv_.sta.supplicant_wps_arg, "-ewps_pbc");
}

}  // namespace
