// The radio side of the wireless driver layer against the emulated radio,
// in a network namespace of this test program's own and one device root
// made by mkroot: capability lists, validators, conversions, counters,
// driver queries, module loading and the radio section of /var/wlan.conf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bcm_wl_common.h"
#include "bcm_wllib.h"
#include "bootenv_ioctl.h"
#include "calllog.h"
#include "flash_dev.h"
#include "gw/hostsafe.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "log.h"
#include "timer.h"
#include "wl_common.h"
#include "wlradio/tests/wl_test_util.h"
#include "gw/testkill.h"

namespace {

using wltest::Out;
using wltest::Sh;
using wltest::Slurp;

// Set during static initialization, before main runs the first test, so the namespace is settled
// by the time the fixture makes interfaces in it. When it is false, SetUp skips each test.
bool g_netns = wltest::OwnNetns();

// Holds what the library logged since SetUp last cleared it. Tap puts the level in front and adds
// no newline, so a test looks for text such as "3:DFS GET VAR FAILED\n", whose newline came with
// the message.
std::string g_log;
void Tap(int level, const char *text) { g_log += std::to_string(level) + ":" + text; }

// The program's one device root.
class Driver : public ::testing::Test {
 protected:
  // Made once for the suite and shared by its tests, so a file, boot variable or interface that
  // one test leaves is seen by the next. TearDown and the tests put such state back themselves.
  static gw::TestRoot *root_;
  static std::string fakebin_;
  static void SetUpTestSuite() {
    root_ = new gw::TestRoot("wldrv", {"/etc"});
    fakebin_ = root_->path() + "/fakebin";
    mkdir(fakebin_.c_str(), 0755);
    // A channel picker that answers $CHANPICK_ANSWER and records its line.
    std::ofstream(fakebin_ + "/chanpick")
        << "#!/bin/sh\necho \"$@\" > \"$GW_ROOT/tmp/chanpick.args\"\n"
           "[ -z \"$CHANPICK_ANSWER\" ] || echo \"$CHANPICK_ANSWER\"\n";
    chmod((fakebin_ + "/chanpick").c_str(), 0755);
    // fakebin comes first so that this chanpick is found before one of the same name in a later
    // directory.
    setenv("PATH", (fakebin_ + ":" + GW_BIN_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    // The variables file lies beside the root and not in it: for a root /tmp/x the path is
    // /tmp/x/../x.env, which is /tmp/x.env. It is needed only while mkroot runs.
    std::string envfile = root_->path() + "/../" + std::string(strrchr(root_->path().c_str(), '/') + 1) + ".env";
    std::ofstream(envfile) << "MAC_WLAN_0=00:1A:2B:3C:4D:5E\n";
    std::ofstream(root_->path() + GW_NETNS_FILE) << gw_netns_self() << "\n";
    ASSERT_EQ(Sh("GW_BIN=" GW_BIN_DIR " " GW_SOURCE_DIR "/scripts/mkroot " + root_->path() + " " + envfile +
                 " >/dev/null"),
              0);
    unlink(envfile.c_str());
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Sets (an empty value: removes) a boot variable and saves the
  // environment, as env_test does.
  static bool SetBootVar(const char *name, const char *value) {
    int fd = flash_dev_open("/dev/bootenv", O_RDWR);
    if (fd < 0) return false;
    EnvIoctl_s rec;
    // Zeroing leaves no stray stack bytes in the record, and snprintf cuts a name or value that is
    // too long and still terminates it.
    memset(&rec, 0, sizeof rec);
    snprintf(rec.name, sizeof rec.name, "%s", name);
    snprintf(rec.value, sizeof rec.value, "%s", value);
    // The result is kept in ok so that the descriptor is closed on failure as well.
    bool ok = flash_dev_ioctl(fd, ENV_SETSAVEENV, &rec) == 0;
    flash_dev_close(fd);
    return ok;
  }
  void SetUp() override {
    // A skip here leaves out the test body, but gtest still calls TearDown, which therefore has to
    // work when nothing was set up.
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    g_log.clear();
    OrchLogSetTap(Tap);
  }
  void TearDown() override {
    OrchLogSetTap(nullptr);
    // The result is ignored because many tests never load the driver and have no wl0 to delete.
    Sh("ip link del wl0 2>/dev/null");
    unlink(Path("/var/wlan.conf").c_str());
    unlink(Path("/var/run/wl_fail").c_str());
    unlink(Path("/var/log/wl.calls").c_str());
  }
  static std::string Path(const std::string &p) { return root_->path() + p; }
  // The argument vectors of the wl stand-in since the last reset.
  static std::string WlCalls() {
    // Each call becomes one line with its arguments joined by single spaces, argv[0] included, so
    // expected text starts with "wl ".
    std::string out;
    for (const auto &c : gw::ParseCallLog(Slurp(Path("/var/log/wl.calls")))) {
      for (size_t i = 0; i < c.argv.size(); i++) out += (i ? " " : "") + c.argv[i];
      out += "\n";
    }
    return out;
  }
};
gw::TestRoot *Driver::root_ = nullptr;
std::string Driver::fakebin_;

// Turns a list into text and frees it, so the caller's pointer must not be used afterwards. An
// empty list, given as null, yields an empty vector.
std::vector<std::string> Rows(WlRowNode_s *list, std::string (*show)(void *)) {
  std::vector<std::string> out;
  for (WlRowNode_s *n = list; n; n = n->next) out.push_back(show(n->row));
  WlFreeRowList(list);
  return out;
}
// The row pointer is untyped: the converter passed to Rows has to match the call that built the
// list, since a wrong pairing would compile and read the wrong struct.
std::string RateText(void *r) { return static_cast<WlRateEntry_s *>(r)->rate; }
std::string ChanText(void *r) { return std::to_string(static_cast<WlChannelEntry_s *>(r)->channel); }
std::string Join(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST_F(Driver, CapabilityListsAndFilters) {
  WlRowNode_s *l;
  // An unknown mode, or a width the mode lacks (11bg at 40), still returns 0 and gives an empty
  // list. Callers must look at the rows, not the return value, to see whether a combination
  // exists.
  struct RateCase {
    const char *mode;
    uint32_t bw;
    std::string want;
  } rates[] = {
      {"11bg", 20, "1 2 5.5 11 6 9 12 18 24 36 48 54"},
      {"11bg", 40, ""},
      {"11bgn", 20, "6.5 13 19.5 26 39 52 58.5 65 13* 26* 39* 52* 78* 104* 117* 130*"},
      {"11bgn", 40, "13.5 27 40.5 54 81 108 121.5 135 27* 54* 81* 108* 162* 216* 243* 270*"},
      {"11x", 20, ""},
  };
  for (const auto &c : rates) {
    EXPECT_EQ(WlGetRateList("wl0", c.mode, c.bw, &l), 0);
    EXPECT_EQ(Join(Rows(l, RateText)), c.want) << c.mode << " " << c.bw;
  }
  EXPECT_EQ(WlGetChanBWList("wl0", "11x", &l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(WlGetChanBWList("wl0", "11bgn", &l), 0);
  EXPECT_EQ(Rows(l, [](void *r) { return std::to_string(static_cast<WlChanBwEntry_s *>(r)->chanbw); }),
            (std::vector<std::string>{"20", "40"}));
  EXPECT_EQ(WlGetModeList("wl0", 2400, &l), 0);
  EXPECT_EQ(Rows(l, [](void *r) { return std::string(static_cast<WlModeEntry_s *>(r)->mode); }).size(), 5u);
  EXPECT_EQ(WlGetModeList("wl0", 5000, &l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(WlGetChannelList("wl0", 2400, &l), 0);
  EXPECT_EQ(Join(Rows(l, ChanText)), "1 2 3 4 5 6 7 8 9 10 11 12 13");

  // The index is the place among the unstarred 11bgn rates of one width: 13 is second at 20 MHz,
  // so 1, and 13.5 is first at 40 MHz, so 0. 54 also stands in the 11bg list and gives 0, not its
  // 40 MHz place of 3. Starred rates and AUTO give -1.
  struct McsCase {
    const char *rate;
    int mcs;
  } mcs[] = {{"54", 0}, {"13", 1}, {"13.5", 0}, {"AUTO", -1}, {"13*", -1}};
  for (const auto &c : mcs) EXPECT_EQ(WlGetMcsidxOfRate(c.rate), c.mcs) << c.rate;
  EXPECT_NE(g_log.find("7:Rate cannot find in list!\n"), std::string::npos);

  // 5 GHz rows loaded for the test: (channel, flags).
  const WlChannelEntry_s rows[] = {{36, 5000, 0, 0}, {52, 5000, 0, 1}, {100, 5000, 0, 2},
                                   {120, 5000, 0, 4}, {140, 5000, 0, 8}};
  // Writes straight into the library's global table. The count has to be set with the rows, as it
  // tells the list functions how many are valid.
  for (size_t i = 0; i < 5; i++) wl_chans_5[i] = rows[i];
  wl_chanscount_5 = 5;
  // Flag 1 drops a channel when dfs is 0, flag 2 when fcc is 0, flag 4 when fcc is 1, and flag 8
  // in either region. With dfs at -1 nothing is dropped. So dfs 2 with fcc 0 loses 100 (flag 2)
  // and 140 (flag 8) and keeps 36, 52 and 120.
  struct FilterCase {
    int dfs, fcc;
    std::string want;
  } filters[] = {
      {-1, 0, "36 52 100 120 140"}, {-1, 1, "36 52 100 120 140"}, {0, 0, "36 120"},
      {0, 1, "36 100"},             {2, 0, "36 52 120"},          {2, 1, "36 52 100"},
  };
  for (const auto &c : filters) {
    dfs_mode = c.dfs;
    fcc_reg = c.fcc;
    EXPECT_EQ(WlGetChannelList("wl0", 5000, &l), 0);
    EXPECT_EQ(Join(Rows(l, ChanText)), c.want) << c.dfs << " " << c.fcc;
  }
  // A 5 GHz channel of the table is valid.
  char ch[8] = "52";
  EXPECT_EQ(WlCheckChannelValidity("wl0", ch), 0);
  EXPECT_STREQ(ch, "52");
  // Takes the loaded rows out of use again by bringing the count to 0, so later tests do not see
  // them.
  WlDisable5Ghz();
  EXPECT_EQ(wl_chanscount_5, 0);
  // These are process-wide globals, and the loop left them at its last case; other tests expect 2
  // and 0.
  dfs_mode = 2;
  fcc_reg = 0;

  WlDisable_mimo_2_rates();
  EXPECT_EQ(WlGetRateList("wl0", "11bgn", 20, &l), 0);
  EXPECT_EQ(Join(Rows(l, RateText)), "6.5 13 19.5 26 39 52 58.5 65");
  // Puts the starred rates back for later tests. The count of 16 matches the eight at 20 MHz and
  // the eight at 40 MHz listed above.
  wl_ratescount_mimo_2 = 16;
}

TEST_F(Driver, Validators) {
  // A validator returns 0 for a good value and 1 for a bad one. An SSID has 1 to 32 bytes without
  // control characters, while quotes and bytes above 0x7f pass. A WPA password has 8 to 63
  // characters, or exactly 64 if they are all hex digits, so 64 times 'a' passes and 64 times 'p'
  // does not. A newline is refused because it would split the value over two lines of a line-based
  // file.
  struct Case {
    int (*check)(const char *);
    std::string value;
    int want;
  } cases[] = {
      {WlCheckSSIDValidity, std::string(32, 's'), 0},
      {WlCheckSSIDValidity, std::string(33, 's'), 1},
      {WlCheckSSIDValidity, "", 1},
      {WlCheckSSIDValidity, "home\nwpa=0", 1},
      {WlCheckSSIDValidity, "home\r", 1},
      {WlCheckSSIDValidity, "home\x7f", 1},
      {WlCheckSSIDValidity, "caf\xc3\xa9 \"x\"", 0},
      {WlCheckWEPKeyValidity, "", 0},
      {WlCheckWEPKeyValidity, "abcde", 0},
      {WlCheckWEPKeyValidity, std::string(58, 'k'), 0},
      {WlCheckWEPKeyValidity, std::string(11, 'k'), 1},
      {WlCheckWEPKeyValidity, std::string(10, 'a'), 0},
      {WlCheckWEPKeyValidity, std::string(13, 'k'), 0},
      {WlCheckWEPKeyValidity, std::string(26, 'a'), 0},
      {WlCheckWEPKeyValidity, std::string(12, 'k'), 1},
      {WlCheckWEPKeyValidity, std::string(27, 'a'), 1},
      {WlCheckWEPKeyValidity, "abc\nd", 1},
      {WlCheckWPAPasswordValidity, std::string(7, 'p'), 1},
      {WlCheckWPAPasswordValidity, std::string(8, 'p'), 0},
      {WlCheckWPAPasswordValidity, std::string(63, 'p'), 0},
      {WlCheckWPAPasswordValidity, std::string(64, 'a') , 0},
      {WlCheckWPAPasswordValidity, std::string(32, 'F') + std::string(32, '9'), 0},
      {WlCheckWPAPasswordValidity, std::string(64, 'p'), 1},
      {WlCheckWPAPasswordValidity, std::string(65, 'a'), 1},
      {WlCheckWPAPasswordValidity, "password\nctrl_interface=/tmp", 1},
      {WlCheckWPARadiusKeyValidity, "secret", 0},
      {WlCheckWPARadiusKeyValidity, "", 1},
      {WlCheckWPARadiusKeyValidity, "sec\nret", 1},
      {WlCheckWPARadiusAddrValidity, "1.2.3.4", 0},
      {WlCheckWPARadiusAddrValidity, "1.2.3.4\nx", 1},
      {WlCheckWPARadiusAddrValidity, "host", 1},
      {WlCheckWPARadiusPortValidity, "0", 1},
      {WlCheckWPARadiusPortValidity, "1", 0},
      {WlCheckWPARadiusPortValidity, "65535", 0},
      {WlCheckWPARadiusPortValidity, "65536", 1},
      {WlCheckWPARadiusPortValidity, "abc", 1},
      {WlCheckWPARekeyIntervalValidity, "0", 1},
      {WlCheckWPARekeyIntervalValidity, "1", 0},
      {WlCheckWPARSNPreauthValidity, "1", 0},
      {WlCheckWPARSNPreauthValidity, "2", 1},
      {WlCheckWEPKeyIndexValidity, "4", 0},
      {WlCheckWEPKeyIndexValidity, "5", 1},
      {WlCheckSecurityModeValidity, "wpa_both", 0},
      {WlCheckSecurityModeValidity, "wpa3", 1},
      {WlCheckWPSRoleValidity, "enrollee", 0},
      {WlCheckWPSRoleValidity, "Registrar", 1},
      {WlCheckWPARadiusEAPReauthValidity, "x", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.check(c.value.c_str()), c.want) << "[" << c.value << "]";
  // The table above already held a password of seven characters, so without this clear the search
  // could match that earlier message.
  g_log.clear();
  WlCheckWPAPasswordValidity("1234567");
  EXPECT_NE(g_log.find("3:Invalid WPA password length:7\n"), std::string::npos) << g_log;

  // wpa_passphrase agrees on the passphrase lengths.
  for (size_t n : {7u, 8u, 63u, 64u}) {
    std::string pass(n, 'q');
    int rc = Sh("wpa_passphrase net " + pass + " >/dev/null 2>&1");
    EXPECT_EQ(rc == 0, WlCheckWPAPasswordValidity(pass.c_str()) == 0) << n;
  }

  // The table of 2.4 GHz channels runs from 1 to 13, so 0 and 14 fail, and "auto" matches in
  // either case. "6abc" passes, so a 0 does not prove that the text is a plain number.
  struct Chan {
    const char *in;
    int want;
  } chans[] = {{"auto", 0}, {"AuTo", 0}, {"0", 1}, {"14", 1}, {"6", 0}, {"6abc", 0}};
  for (const auto &c : chans) {
    // The check takes a writable buffer, so the literal is copied instead of being passed
    // directly.
    char buf[16];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(WlCheckChannelValidity("wl0", buf), c.want) << c.in;
  }
  EXPECT_NE(g_log.find("3:CHANNEL [0] is not verified, not setting it!\n"), std::string::npos);

  // The band is matched as "2400", so "2.4" is refused. 11an is refused even at 5000, in line with
  // WlGetModeList giving no modes for that band.
  EXPECT_EQ(WlCheckTxmode("2400", "11an"), 1);
  EXPECT_EQ(WlCheckTxmode("2400", "11bgn"), 0);
  EXPECT_EQ(WlCheckTxmode("5000", "11an"), 1);
  EXPECT_EQ(WlCheckTxmode("2.4", "11bgn"), 1);

  // The last argument counts output bytes, each taking two digits. "12" with a length of 2 stores
  // 0x12, then runs out of text and returns -1, so a failed call can leave the buffer partly
  // written.
  uint8_t b[2] = {0, 0};
  EXPECT_EQ(hexstr2bin("aB0f", b, 2), 0);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(b[1], 0x0F);
  EXPECT_EQ(hexstr2bin("a-0f", b, 2), -1);
  b[0] = b[1] = 0;
  EXPECT_EQ(hexstr2bin("12", b, 2), -1);
  EXPECT_EQ(b[0], 0x12);
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // Seventeen characters and the terminator; the return value leaves the terminator out.
  char text[18];
  EXPECT_EQ(iw_ether_ntop(mac, text), 17);
  EXPECT_STREQ(text, "00:1A:2B:3C:4D:5E");
  EXPECT_STREQ(ether_etoa(mac), "00:1A:2B:3C:4D:5E");
}

TEST_F(Driver, SignalPercentageFollowsTheCurve) {
  // The expected curve is worked out by a separate program. Python's // rounds down while C
  // division drops the fraction, hence abs and the sign put back. At -60: 40 * (62 * -60 + 265) +
  // 422500 = 284300, and 284300 / 4225 gives 67. At -99 the result is -9, which becomes 0.
  std::string want = Out(
      "python3 -c \"\nfor r in range(-110, 1):\n"
      "  x = (-20 - r) * (62 * r + 265) + 422500\n"
      "  v = 0 if r < -99 else 100 if r >= -19 else (abs(x) // 4225) * (1 if x >= 0 else -1)\n"
      "  print(max(v, 0))\"");
  std::string got;
  for (int r = -110; r <= 0; r++) got += std::to_string(RssiToSignalStr(r)) + "\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(RssiToSignalStr(-99), 0);
  EXPECT_EQ(RssiToSignalStr(-94), 2);
  EXPECT_EQ(RssiToSignalStr(-60), 67);
}

TEST_F(Driver, CountersFromProcNetDev) {
  const std::string head2 =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  // eth0.1 stands before eth0 so that a match on the start of the name would pick the wrong row.
  // The last name has 16 characters, one more than a Linux interface name can have.
  const std::string eth = "  eth0.1: 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n"
                          "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                          "  abcdefghijklmnop: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  // The numbers in a row are its column numbers, so a wrong column shows in the result. The
  // selectors 1 to 6 mean sent bytes, received bytes, sent packets, received packets, collisions,
  // and drops of both directions added. In the full layout drops are columns 4 and 12, giving 16.
  // Without the compressed and multicast columns sent bytes move from column 9 to 7, and without
  // byte columns both byte counters read 0.
  struct Case {
    std::string file;
    const char *ifname;
    uint64_t want[6];  // which 1..6
  } cases[] = {
      {head2 + eth, "eth0", {9, 1, 10, 2, 14, 4 + 12}},
      {"Inter-|\n face |bytes    packets errs drop fifo frame|bytes packets errs drop fifo colls carrier\n"
       "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
       "eth0",
       {7, 1, 8, 2, 12, 4 + 10}},
      {"Inter-|\n face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
       "  eth0: 1 2 3 4 5 6 7 8 9 10 11\n",
       "eth0",
       {0, 0, 6, 1, 10, 3 + 8}},
      {"Basic Statistics\nInter-|\n face |packets\n  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "eth0",
       {9, 1, 10, 2, 14, 4 + 12}},
      // A virtual interface after its radio's line; counters past 32 bits.
      {head2 + "   wl0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
               " wl0.1: 5000000001 5000000002 3 4 5 6 7 8 5000000009 5000000010 11 12 13 14 15 16\n",
       "wl0.1",
       {5000000009ULL, 5000000001ULL, 5000000010ULL, 5000000002ULL, 14, 4 + 12}},
  };
  std::string dev = Path("/proc/net/dev");
  std::string keep = dev + ".keep";
  // Moving the entry aside lets the loop create a plain file at this path. The checks up to the
  // rename back are EXPECTs, which do not leave the test, so the entry is restored even if one of
  // them fails.
  ASSERT_EQ(rename(dev.c_str(), keep.c_str()), 0);
  for (const auto &c : cases) {
    std::ofstream(dev) << c.file;
    for (int w = 1; w <= 6; w++) {
      // A start value that no case expects exposes a call that returns 0 without storing, above
      // all where the right answer is 0.
      uint64_t v = 99;
      EXPECT_EQ(interface_get_counter(c.ifname, w, &v), 0);
      EXPECT_EQ(v, c.want[w - 1]) << c.file << " which " << w;
    }
  }
  std::ofstream(dev) << head2 + eth;
  uint64_t v;
  // The failures are told apart by value: -1 for a bad selector or a null result pointer, -2 when
  // the file cannot be opened, -3 when no row has the name.
  EXPECT_EQ(interface_get_counter("eth0", 7, &v), -1);
  EXPECT_EQ(interface_get_counter("eth0", 1, nullptr), -1);
  EXPECT_EQ(interface_get_counter("eth9", 1, &v), -3);
  EXPECT_EQ(interface_get_counter("abcdefghijklmnop", 1, &v), -3);
  unlink(dev.c_str());
  EXPECT_EQ(interface_get_counter("eth0", 1, &v), -2);
  ASSERT_EQ(rename(keep.c_str(), dev.c_str()), 0);
}

TEST_F(Driver, LoadUnloadAndCountersAcrossTheAir) {
  // MAC_WLAN_0 set: the interface takes it.
  EXPECT_EQ(WlLoadModules(), 0);
  EXPECT_NE(Slurp(Path("/var/log/insmod.calls")).find("/lib/modules/wireless/wl.ko\tname=wl0"), std::string::npos);
  // ip prints addresses in lower case, unlike the boot variable.
  EXPECT_NE(Out("ip -br link show wl0").find("00:1a:2b:3c:4d:5e"), std::string::npos);

  // Traffic across wl0: the air's end in a namespace of its own.
  pid_t air = fork();
  if (air == 0) {
    // Gone with this test also when a check below ends it early.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) == 0) pause();
    _exit(1);
  }
  std::string pid = std::to_string(air);
  // readlink does not terminate its result, so the string is built from the returned length. A
  // failed read gives an empty string, which the wait below treats as not ready.
  auto netns = [](const std::string &link) {
    char b[64];
    ssize_t n = readlink(link.c_str(), b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  };
  // Until the child has run unshare, its pid still names this program's namespace, and moving
  // wlair0 there would change nothing. Comparing the two links shows when the move is done.
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        std::string ns = netns("/proc/" + pid + "/ns/net");
        return !ns.empty() && ns != netns("/proc/self/ns/net");
      },
      5000));
  // IPv6 is turned off at both ends because the kernel sends packets of its own for it, which
  // could change the counters between the reading by ip and the six reads below.
  ASSERT_EQ(Sh("ip link set wlair0 netns " + pid + " && nsenter -t " + pid + " -n sh -c 'ip addr add 10.77.0.2/24 dev wlair0 && ip link set wlair0 up && ip link set lo up'"
               " && nsenter -t " + pid + " -n sh -c 'echo 1 > /proc/sys/net/ipv6/conf/wlair0/disable_ipv6'"
               " && echo 1 > /proc/sys/net/ipv6/conf/wl0/disable_ipv6"
               " && ip addr add 10.77.0.1/24 dev wl0 && ip link set wl0 up && /usr/bin/ping -c 3 -i 0.2 -W 2 10.77.0.2 >/dev/null"),
            0);
  // The fields are printed in the order of selectors 1 to 6, so the loop below can build the same
  // line.
  std::string want = Out(
      "ip -s -j link show wl0 | python3 -c \"import json,sys; s=json.load(sys.stdin)[0]['stats64'];"
      "print(s['tx']['bytes'], s['rx']['bytes'], s['tx']['packets'], s['rx']['packets'], s['tx']['collisions'],"
      " s['rx']['dropped'] + s['tx']['dropped'])\"");
  std::string got;
  for (int w = 1; w <= 6; w++) {
    uint64_t v = 0;
    EXPECT_EQ(interface_get_counter("wl0", w, &v), 0);
    got += (w > 1 ? " " : "") + std::to_string(v);
  }
  EXPECT_EQ(got + "\n", want);
  gw::SignalChild(air, SIGKILL);
  // Collects the killed child so that it does not remain as a zombie for the rest of the run.
  waitpid(air, nullptr, 0);

  // Unload removes wl0 and the file; a second unload answers 0.
  std::ofstream(Path("/var/wlan.conf")) << "wl_unit=0\n";
  EXPECT_EQ(WlUnloadModules(), 0);
  EXPECT_EQ(Out("ip -br link show wl0 2>/dev/null"), "");
  EXPECT_NE(access(Path("/var/wlan.conf").c_str(), F_OK), 0);
  EXPECT_EQ(WlUnloadModules(), 0);
  EXPECT_EQ(WlCorePostRestart(), 0);
  EXPECT_EQ(g_log.find("Removing wlconf file failed!"), std::string::npos);

  // An emulated load failure.
  ASSERT_EQ(Sh("wlradioctl fail load"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlLoadModules(), 2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QUELMAR:loading wl module, failed.\n"), std::string::npos);
  ASSERT_EQ(Sh("wlradioctl clear"), 0);

  // MAC_WLAN_0 unset: the driver's own address.
  ASSERT_TRUE(SetBootVar("MAC_WLAN_0", ""));
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlLoadModules(), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("QUELMAR:loading wl module..\n"), std::string::npos) << said;
  EXPECT_NE(said.find("QUELMAR:loaded wl module.\nQUELMAR:loaded wl module, success.\n"), std::string::npos) << said;
  EXPECT_NE(Out("ip -br link show wl0").find("00:16:32:a0:00:01"), std::string::npos);
  // The boot environment belongs to the shared root, so the address has to be set again for later
  // tests.
  ASSERT_TRUE(SetBootVar("MAC_WLAN_0", "00:1A:2B:3C:4D:5E"));
}

TEST_F(Driver, DriverQueries) {
  EXPECT_EQ(WlGetCurrentChannel(nullptr), 11);  // not loaded
  EXPECT_EQ(get_chip_id("wl9"), 0u);
  EXPECT_EQ(WlTotalMicFailures("wl0"), -1);
  ASSERT_EQ(WlLoadModules(), 0);
  EXPECT_EQ(WlGetChipIDFromDriver("wl0"), 0x14E4432Cu);
  char name[16] = "";
  EXPECT_EQ(WlGetChipID("wl0", name), 0);
  EXPECT_STREQ(name, "bcm4322");
  // Prepares the values that the queries below read back: 9, 3, a waiting time for channel 52 and
  // the radar bit for channel 100.
  ASSERT_EQ(Sh("wlradioctl set channel 9 && wlradioctl set micfail 3 && wlradioctl chan 52 0x03000000 &&"
               " wlradioctl chan 100 0x08"),
            0);
  EXPECT_EQ(WlGetCurrentChannel(nullptr), 9);
  EXPECT_EQ(WlTotalMicFailures("wl0"), 3);

  // DFS: the clock is the tick count of timer 29.
  ASSERT_EQ(TimerCreate("wireless_core-0", 29, 1000, 1), 0u);
  // The library reads the clock from this very timer, so the test finds it in the live list and
  // moves time by writing tick_count.
  Timer_s *t = TimerGetList();
  while (t && t->timer_id != 29) t = t->next;
  ASSERT_NE(t, nullptr);
  // available_at starts at 0, meaning that no waiting time has been stored yet and the driver must
  // be asked.
  WlChannelEntry_s row = {52, 5000, 0, 0};
  // The driver's value 0x03000000 carries 3 minutes in its top byte, and the wait is one minute
  // more: (3 + 1) * 60 = 240 seconds. Added to the clock at 100, that makes 340.
  t->tick_count = 100;
  EXPECT_EQ(WlGetDFSInfoFromDriver("wl0", &row), 340u);
  EXPECT_NE(g_log.find("minutes = 3 | seconds = 240 | Current Time(secs) = 100 | Time when that channel [52] is "
                       "available again(secs) = 340\n"),
            std::string::npos);
  ASSERT_EQ(Sh("wlradioctl fail per_chan_info"), 0);  // not asked again
  // With driver reads now failing, the 340 can only come from the time stored in the row. One tick
  // later that time is reached, and both the answer and the stored time go back to 0.
  t->tick_count = 339;
  EXPECT_EQ(WlGetDFSInfoFromDriver("wl0", &row), 340u);
  t->tick_count = 340;
  EXPECT_EQ(WlGetDFSInfoFromDriver("wl0", &row), 0u);
  EXPECT_EQ(row.available_at, 0u);
  // Nothing is stored any more, so the driver is asked again and the failure set above takes
  // effect.
  EXPECT_EQ(WlGetDFSInfoFromDriver("wl0", &row), 0u);  // a failed read: usable
  EXPECT_NE(g_log.find("3:DFS GET VAR FAILED\n"), std::string::npos);
  TimerDelete("wireless_core-0", 29);

  // Radar: the bit and the spectrum-management mode.
  EXPECT_EQ(WlIsRadarSensitive("wl0", 100), -1);  // the read fails
  ASSERT_EQ(Sh("wlradioctl clear"), 0);
  ASSERT_EQ(Sh("wlradioctl chan 100 0x08 && wlradioctl chan 36 0x00"), 0);
  // A channel counts as radar sensitive only with bit 0x08 set and spectrum management in mode 1
  // or 2. Channel 36 lacks the bit and stays 0 in every mode.
  for (int mode = 0; mode <= 3; mode++) {
    ASSERT_EQ(Sh("wlradioctl set spect " + std::to_string(mode)), 0);
    EXPECT_EQ(WlIsRadarSensitive("wl0", 36), 0) << mode;
    EXPECT_EQ(WlIsRadarSensitive("wl0", 100), mode == 1 || mode == 2 ? 1 : 0) << mode;
  }
  EXPECT_EQ(WlDeinitScanIface(), 0);
}

TEST_F(Driver, InterfaceNames) {
  // One buffer serves all cases, so each call has to end its own text: "0" is written over the
  // longer "0.2".
  char out[16];
  // Access point 0 is the radio's own interface and has no suffix, while number 2 becomes wl0.2.
  // WDS links count from one in the name, so instance 3 becomes wds0.4.
  struct Case {
    int (*fn)(const char *, char *);
    const char *in, *want;
  } cases[] = {
      {WlGetWifiIFaceNameFromInstID, "wireless_core-0", "wl0"},
      {WlGetAPIFaceNameFromInstID, "wireless_ap-0", "wl0"},
      {WlGetAPIFaceNameFromInstID, "wireless_ap-2", "wl0.2"},
      {WlGetWDSIFaceNameFromInstID, "wireless_wds-3", "wds0.4"},
      {WlGetSTAIFaceNameFromInstID, "wireless_core-0", "sta0"},
      {WlGetAPIFPrefix, "wl0.2", "0.2"},
      {WlGetAPIFPrefix, "wl0", "0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.fn(c.in, out), 0);
    EXPECT_STREQ(out, c.want) << c.in;
  }
}

TEST_F(Driver, RadioSectionAndPower) {
  ASSERT_EQ(WlLoadModules(), 0);
  // Channel 0 asks for automatic choice: the radio is taken down, band and country are set, and
  // the picker runs, with -w at 40 MHz. The country follows the globals: dfs 2 with fcc 0 gives
  // TR, dfs 0 with fcc 1 gives US, and dfs -1 gives TRA although fcc is 1. fixed165_5g_40 asks for
  // 40 MHz yet turns obss_coex off as the 20 MHz cases do.
  struct Case {
    const char *golden;
    uint32_t channel, freq, chanbw;
    const char *txmode;
    int dfs, fcc;
    const char *answer;  // of the picker
    std::string wl;      // wl lines
    const char *picker;  // its argument line, "" when not run
    int autoch;          // the sysctl flag
  } cases[] = {
      {"fixed11_20_bgn", 11, 2400, 20, "11bgn", 2, 0, "", "obss_coex 0\ntxpwr1 -1\n", "", 0},
      {"auto3_40_bgn", 0, 2400, 40, "11bgn", 2, 0, "3", "down\nband b\ncountry TR\nup\ntxpwr1 -1\n",
       "-b -f /tmp/chanpick.out -w", 1},
      {"auto5_40_bgn", 0, 2400, 40, "11bgn", 2, 0, "5", "down\nband b\ncountry TR\nup\ntxpwr1 -1\n",
       "-b -f /tmp/chanpick.out -w", 1},
      {"auto_none_20_bg", 0, 2400, 20, "11bg", 0, 1, "", "down\nband b\ncountry US\nup\nobss_coex 0\ntxpwr1 -1\n",
       "-b -f /tmp/chanpick.out", 1},
      {"auto6_20_g_tra", 0, 2400, 20, "11g", -1, 1, "6",
       "down\nband b\ncountry TRA\nup\nobss_coex 0\ntxpwr1 -1\n", "-b -f /tmp/chanpick.out", 1},
      {"fixed140_5g", 140, 5000, 20, "11n", 1, 0, "", "obss_coex 0\ntxpwr 63\n", "", 0},
      {"fixed165_5g_40", 165, 5000, 40, "11an", 0, 0, "", "obss_coex 0\ntxpwr 63\n", "", 0},
      {"fixed1_11x", 1, 2400, 20, "11x", 2, 0, "", "obss_coex 0\n", "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    unlink(Path("/var/wlan.conf").c_str());
    unlink(Path("/var/log/wl.calls").c_str());
    unlink(Path("/tmp/chanpick.args").c_str());
    std::ofstream(Path("/tmp/chanpick.out")) << "old graph";
    // The picker script inherits this. An empty answer makes it print nothing, which is the case
    // of no channel being found.
    setenv("CHANPICK_ANSWER", c.answer, 1);
    dfs_mode = c.dfs;
    fcc_reg = c.fcc;
    WirelessRadioSettings_s radio;
    memset(&radio, 0, sizeof radio);
    radio.channel = c.channel;
    radio.freq = c.freq;
    radio.chanbw = c.chanbw;
    // Asked for in every case, so the "obss_coex 0" lines show the library overruling the setting.
    radio.obss_coex = 1;
    snprintf(radio.txmode, sizeof radio.txmode, "%s", c.txmode);
    EXPECT_EQ(WlCoreConfigure(&radio, "wl0"), 0);
    EXPECT_EQ(Slurp(Path("/var/wlan.conf")), Slurp(std::string(GW_TEST_DATA) + "/golden/" + c.golden + ".conf"));
    std::string wl;
    for (const auto &call : gw::ParseCallLog(Slurp(Path("/var/log/wl.calls")))) {
      // Starts at 1 to leave out the program name, unlike WlCalls.
      for (size_t i = 1; i < call.argv.size(); i++) wl += (i > 1 ? " " : "") + call.argv[i];
      wl += "\n";
    }
    EXPECT_EQ(wl, c.wl);
    std::string args = Slurp(Path("/tmp/chanpick.args"));
    if (!*c.picker) {
      // The argument file was removed before the call, and the script would write at least a
      // newline, so empty text means that the picker did not run.
      EXPECT_EQ(args, "");
    } else {
      // The device path: the picker roots it.
      EXPECT_EQ(args, std::string(c.picker) + "\n");
    }
    EXPECT_NE(access(Path("/tmp/chanpick.out").c_str(), F_OK), 0);
    // The flag outlives a case, so the fixed channels after the automatic ones prove that it is
    // also set back to 0.
    EXPECT_EQ(Slurp(Path("/proc/sys/qel_config/qel_mesh_autoch_enabled")), std::to_string(c.autoch) + "\n");
  }
  unsetenv("CHANPICK_ANSWER");
  dfs_mode = 2;
  fcc_reg = 0;
  struct stat st;
  ASSERT_EQ(stat(Path("/var/wlan.conf").c_str(), &st), 0);
  // The mask drops the file type bits; the file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Out("stat -c %a " + Path("/var/wlan.conf")), "600\n");

  // Power: offsets on the 2.4 GHz base and the 5 GHz one.
  struct Power {
    const char *txmode;
    uint32_t freq;
    int offset;
    std::string wl;
  } powers[] = {
      {"11bgn", 2400, -3, "txpwr 16\n"}, {"11bgn", 2400, -9, "txpwr 4\n"}, {"11bgn", 2400, 0, "txpwr1 -1\n"},
      {"11n", 5000, 0, "txpwr 63\n"},     {"11an", 5000, -3, "txpwr 32\n"}, {"11n", 5000, 5, "txpwr 63\n"},
      {"11n", 3000, 0, ""},               {"11x", 2400, 0, ""},
  };
  for (const auto &p : powers) {
    unlink(Path("/var/log/wl.calls").c_str());
    WirelessRadioSettings_s radio;
    memset(&radio, 0, sizeof radio);
    radio.freq = p.freq;
    radio.txpower = p.offset;
    snprintf(radio.txmode, sizeof radio.txmode, "%s", p.txmode);
    EXPECT_EQ(WlChipSetTXpower("wl0", &radio), 0);
    std::string wl = WlCalls();
    // An empty expectation stands for no call at all, so the "wl " prefix is added only when there
    // is a command.
    EXPECT_EQ(wl, p.wl.empty() ? "" : "wl " + p.wl) << p.txmode << " " << p.offset;
  }
  unlink(Path("/var/log/wl.calls").c_str());
  testing::internal::CaptureStdout();
  // The offset and the base are added: 0 + 25 is above the limit and is cut to 19 dBm, sent as 80.
  // -20 + 15 is -5 dBm, about 0.3 mW, and is sent as 1, not as 0.
  EXPECT_EQ(set_txpower("wl0", 0, 25), 0);
  EXPECT_EQ(set_txpower("wl0", -20, 15), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\033[32;2mWireless Tx Power value is too high ( = 25) to be set by manager, using max. "
                     "feasible value (19dBm)\033[0m"),
            std::string::npos);
  EXPECT_EQ(WlCalls(), "wl txpwr 80\nwl txpwr 1\n");
}

}  // namespace
