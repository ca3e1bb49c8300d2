// The access-point side of the wireless driver layer against the emulated
// radio, the stand-in process controller and the stand-in hostapd, in a
// network namespace of this test program's own and one device root made by
// mkroot: BSS sections of /var/wlan.conf, hostapd's files (also read by
// Debian's hostapd), the authenticator's start, stop and recovery, the
// main-address test, site scans and station lists.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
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
#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "log.h"
#include "msgclient.h"
#include "orch.h"
#include "pc/tests/pc_spawn.h"
#include "pcclient.h"
#include "request.h"
#include "timer.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_wds.h"
#include "wlradio.h"
#include "wlradio/tests/wl_test_util.h"

namespace {

using wltest::Out;
using wltest::Sh;
using wltest::Slurp;
// Set during static initialisation, before any test body runs, so the network devices and child
// processes the tests make later land in that namespace. The result is kept so that SetUp can skip
// a test when the namespace could not be made.
bool g_netns = wltest::OwnNetns();

// Log text gathered since the last clear. Tap puts the level and a colon straight before the
// message, so a search for "3:Failed to get rssi" checks the level and the wording at once.
std::string g_log;
void Tap(int level, const char *text) { g_log += std::to_string(level) + ":" + text; }

// Waits the scan code asked for, in milliseconds. RecordSleep stands in for the real sleep through
// wl_scan_sleep, so the retry schedules can be compared exactly and cost no time.
std::vector<unsigned> g_sleeps;
void RecordSleep(unsigned ms) { g_sleeps.push_back(ms); }

class Ap : public ::testing::Test {
  friend class RootCleanup;

 protected:
  // One device root for the whole program (made once: mkroot is the
  // slowest step here); every suite keeps to its own files in it.
  static gw::TestRoot *root_;
  // gtest calls this again for the suites of the derived fixtures, so the check on root_ keeps the
  // root that the first suite made. RootCleanup, a friend because root_ is protected, deletes it
  // once at the end of the program.
  static void SetUpTestSuite() {
    if (root_) return;
    root_ = new gw::TestRoot("wlap", {"/etc"});
    // GW_BIN_DIR comes first so that a bare command name such as "hostapd" resolves to the program
    // built here before a system one. Where a test wants Debian's control tool it gives the full
    // path, /usr/sbin/hostapd_cli.
    setenv("PATH", (std::string(GW_BIN_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    std::ofstream(root_->path() + GW_NETNS_FILE) << gw_netns_self() << "\n";
    ASSERT_EQ(Sh("GW_BIN=" GW_BIN_DIR " " GW_SOURCE_DIR "/scripts/mkroot " + root_->path() + " >/dev/null"), 0);
  }
  // The driver layer keeps its settings in globals, and BssSections changes mimo_cap and tx_ant,
  // so they are set again before each test. Without that, the result of a test would depend on
  // which one ran before it.
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    g_log.clear();
    OrchLogSetTap(Tap);
    dfs_mode = 2;
    fcc_reg = 0;
    snprintf(mimo_cap, sizeof mimo_cap, "2x2");
    snprintf(tx_ant, sizeof tx_ant, "auto");
    ASSERT_EQ(WlLoadModules(), 0);
  }
  // gtest runs this after a skipped or failed SetUp as well. The radio's state and the wl call log
  // are cleared here, but /var/wlan.conf is not: a test that compares that file removes it first.
  void TearDown() override {
    OrchLogSetTap(nullptr);
    WlUnloadModules();
    Sh("wlradioctl clear");
    unlink(Path("/var/log/wl.calls").c_str());
  }
  static std::string Path(const std::string &p) { return root_->path() + p; }

  // Builds a zeroed record with valid settings, so a test changes just the field it is about. The
  // interface is marked up, because the recovery code restarts hostapd for an interface in that
  // state and leaves other states alone. The memset also ends each text field and empties the
  // lists.
  static WirelessApPrivate_s MakeAp(const char *ifname, const char *mode) {
    WirelessApPrivate_s ap;
    memset(&ap, 0, sizeof ap);
    snprintf(ap.ifname, sizeof ap.ifname, "%s", ifname);
    snprintf(ap.settings.ssid, sizeof ap.settings.ssid, "home");
    snprintf(ap.settings.tx_rate, sizeof ap.settings.tx_rate, "auto");
    snprintf(ap.settings.sec_mode, sizeof ap.settings.sec_mode, "%s", mode);
    snprintf(ap.settings.wpa.password, sizeof ap.settings.wpa.password, "secret-pass");
    ap.settings.wpa.rekey_interval = 3600;
    snprintf(ap.settings.uuid, sizeof ap.settings.uuid, "12345678-9abc-def0-1234-56789abcdef0");
    snprintf(ap.settings.wps_config_methods, sizeof ap.settings.wps_config_methods, "push_button virtual_display");
    ap.if_state = WL_IF_UP;
    return ap;
  }
};
gw::TestRoot *Ap::root_ = nullptr;

// Removes the shared device root after the last suite.
class RootCleanup : public ::testing::Environment {
 public:
  // Clearing the pointer keeps a later use from reaching the deleted root. If no suite ever made a
  // root, the pointer is null and the delete does nothing.
  void TearDown() override {
    delete Ap::root_;
    Ap::root_ = nullptr;
  }
};
::testing::Environment *const g_root_cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// Splits without the newlines. A last line with no newline still counts, and empty text gives an
// empty vector, so a comparison of vectors does not notice whether the final newline is there.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::string Line(const std::string &text, const std::string &key) {
  for (const auto &l : Lines(text))
    if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
  return "<none>";
}

TEST_F(Ap, BssSections) {
  // Sections are appended to this file, as the WEP test shows with two in a row, so it has to go
  // before each comparison or the section of an earlier call would be read instead.
  unlink(Path("/var/wlan.conf").c_str());
  WirelessApPrivate_s ap = MakeAp("wl0", "off");
  ap.settings.acl_mode = 2;
  snprintf(ap.settings.acl_list[0], sizeof ap.settings.acl_list[0], "00:11:22:33:44:55");
  snprintf(ap.settings.acl_list[1], sizeof ap.settings.acl_list[1], "66:77:88:99:AA:BB");
  // Slot 2 stays empty from the memset while slot 3 is filled, so the golden file also fixes what
  // becomes of an entry that follows an empty one.
  snprintf(ap.settings.acl_list[3], sizeof ap.settings.acl_list[3], "after-the-gap");
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlAPConfigureInterface(&ap), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("\033[32;2mMIMO 2x2\033[0m"), std::string::npos);
  EXPECT_NE(said.find("\033[32;2mTX_ANT:3\033[0m"), std::string::npos);
  // The fixture's "auto" becomes 3 here; the "0" set further down becomes 0.
  EXPECT_EQ(tx_ant_num, 3);
  EXPECT_EQ(Slurp(Path("/var/wlan.conf")), Slurp(std::string(GW_TEST_DATA) + "/golden/bss_wl0.conf"));
  // Compares two offsets: the first record with value -1 has to start where the last sgi_tx record
  // starts. An earlier -1 call, or a later sgi_tx call with another value, makes them differ.
  EXPECT_EQ(Slurp(Path("/var/log/wl.calls")).find("sgi_tx\t-1"), Slurp(Path("/var/log/wl.calls")).rfind("sgi_tx"));

  unlink(Path("/var/wlan.conf").c_str());
  WirelessApPrivate_s vap = MakeAp("wl0.2", "wpa2");
  snprintf(vap.settings.ssid, sizeof vap.settings.ssid, "guest");
  vap.settings.isolation = 1;
  vap.settings.acl_mode = 3;
  snprintf(vap.settings.acl_list[0], sizeof vap.settings.acl_list[0], "00:11:22:33:44:55");
  EXPECT_EQ(WlAPConfigureInterface(&vap), 0);
  EXPECT_EQ(Slurp(Path("/var/wlan.conf")), Slurp(std::string(GW_TEST_DATA) + "/golden/bss_wl0.2.conf"));

  // Rates, hidden SSIDs and filter modes, line by line.
  struct Case {
    const char *rate;
    int hidden, acl;
    const char *mcs, *bps, *closed, *macmode;
  } cases[] = {
      {"5.5", 0, 0, "0", "5500000", "0", "disabled"}, {"54", 1, 1, "0", "54000000", "1", "allow"},
      {"130*", 2, 3, "-1", "130000000", "0", "disabled"}, {"13.5", 0, 0, "0", "13500000", "0", "disabled"},
  };
  // Rates become bits per second: "13.5" gives 13500000 with index 0, while the starred "130*"
  // gives 130000000 with index -1. A hidden value of 1 closes the network and 2 does not. Filter
  // mode 1 writes "allow" and the list; modes 0 and 3 write "disabled" and an empty list although
  // an address is set.
  for (const auto &c : cases) {
    unlink(Path("/var/wlan.conf").c_str());
    WirelessApPrivate_s a = MakeAp("wl0", "off");
    snprintf(a.settings.tx_rate, sizeof a.settings.tx_rate, "%s", c.rate);
    a.settings.ssid_hidden = static_cast<uint8_t>(c.hidden);
    a.settings.acl_mode = static_cast<uint32_t>(c.acl);
    snprintf(a.settings.acl_list[0], sizeof a.settings.acl_list[0], "00:11:22:33:44:55");
    // gtest allows one stdout capture at a time, so the text is collected again after the call
    // even though these cases don't look at it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(WlAPConfigureInterface(&a), 0);
    testing::internal::GetCapturedStdout();
    std::string conf = Slurp(Path("/var/wlan.conf"));
    EXPECT_EQ(Line(conf, "wl0_nmcsidx"), c.mcs) << c.rate;
    EXPECT_EQ(Line(conf, "wl0_rate"), c.bps) << c.rate;
    EXPECT_EQ(Line(conf, "wl0_closed"), c.closed) << c.hidden;
    EXPECT_EQ(Line(conf, "wl0_macmode"), c.macmode) << c.acl;
    EXPECT_EQ(Line(conf, "wl0_maclist"), c.acl == 1 ? "00:11:22:33:44:55 " : "") << c.acl;
  }

  // 1x1: one stream, and the two-stream rates are gone for good.
  WlRowNode_s *list = nullptr;
  // Asks for the rate list anew on each call and frees it again, so the answer follows the state
  // of the driver layer at that moment. The rows are untyped pointers; for a rate list they point
  // to WlRateEntry_s.
  auto has130 = [&] {
    WlGetRateList("wl0", "11n", 20, &list);
    bool found = false;
    for (WlRowNode_s *n = list; n; n = n->next) found = found || !strcmp(static_cast<WlRateEntry_s *>(n->row)->rate, "130*");
    WlFreeRowList(list);
    return found;
  };
  // Taken before the switch to 1x1. It shows that the rate was on offer, so that its absence at
  // the end of this block can be put down to the 1x1 configuration.
  EXPECT_TRUE(has130());
  unlink(Path("/var/wlan.conf").c_str());
  snprintf(mimo_cap, sizeof mimo_cap, "1x1");
  snprintf(tx_ant, sizeof tx_ant, "0");
  WirelessApPrivate_s one = MakeAp("wl0", "off");
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlAPConfigureInterface(&one), 0);
  said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("MIMO 1x1"), std::string::npos);
  std::string conf = Slurp(Path("/var/wlan.conf"));
  EXPECT_EQ(Line(conf, "wl0_txstreams"), "1");
  EXPECT_EQ(Line(conf, "wl0_txchain"), "1");
  EXPECT_EQ(tx_ant_num, 0);
  EXPECT_FALSE(has130());

  // A control byte in a value: nothing written, result 1.
  unlink(Path("/var/wlan.conf").c_str());
  WirelessApPrivate_s bad = MakeAp("wl0", "off");
  // The file is read line by line, so this newline would end the wl0_ssid line early and turn the
  // rest of the name into a second setting, "wl0_ssid=b".
  snprintf(bad.settings.ssid, sizeof bad.settings.ssid, "a\nwl0_ssid=b");
  EXPECT_EQ(WlAPConfigureInterface(&bad), 1);
  EXPECT_NE(access(Path("/var/wlan.conf").c_str(), F_OK), 0);
  // A fresh record, so the SSID is valid again and the password is the one thing that can cause
  // the refusal. Byte 0x7f is the DEL character, which lies above the printable range and not
  // below it like the newline.
  bad = MakeAp("wl0", "wpa2");
  snprintf(bad.settings.wpa.password, sizeof bad.settings.wpa.password, "pass\x7fword");
  EXPECT_EQ(WlAPConfigureInterface(&bad), 1);
  EXPECT_NE(access(Path("/var/wlan.conf").c_str(), F_OK), 0);
  EXPECT_NE(g_log.find("3:WlAPConfigureInterface: a setting of wl0 holds a control character"), std::string::npos);
  // An SSID that fills its field with no end inside it is refused too (the
  // byte after it, ssid_hidden, is 0 and must not pass for its end).
  bad = MakeAp("wl0", "off");
  std::memset(bad.settings.ssid, 'a', sizeof bad.settings.ssid);
  bad.settings.ssid_hidden = 0;
  EXPECT_EQ(WlAPConfigureInterface(&bad), 1);
  EXPECT_NE(access(Path("/var/wlan.conf").c_str(), F_OK), 0);
}

TEST_F(Ap, WepLinesAndInterfaceControl) {
  unlink(Path("/var/wlan.conf").c_str());
  WirelessWepSettings_s wep;
  memset(&wep, 0, sizeof wep);
  snprintf(wep.auth_type, sizeof wep.auth_type, "restricted");
  // The index counts from 1 and the array from 0: index 2 selects keys[1], which comes out as
  // "key2" in the file. "restricted" is written as SHARED and "open" as OPEN.
  wep.key_index = 2;
  snprintf(wep.keys[1], sizeof wep.keys[1], "0123456789");
  EXPECT_EQ(WlInstSetWEPParams("wl0.1", wep), 0);
  snprintf(wep.auth_type, sizeof wep.auth_type, "open");
  EXPECT_EQ(WlInstSetWEPParams("wl0", wep), 0);
  // Both calls add to the same file, in call order. A WEP section also writes the WPA keys with
  // empty or zero values, so they are part of the expected text.
  EXPECT_EQ(Slurp(Path("/var/wlan.conf")),
            "wl0.1_wep=enabled\nwl0.1_akm=\nwl0.1_wpa_psk=\nwl0.1_crypto=\nwl0.1_wpa_gtk_rekey=0\nwl0.1_auth=SHARED\n"
            "wl0.1_key=2\nwl0.1_key1=\nwl0.1_key2=0123456789\nwl0.1_key3=\nwl0.1_key4=\n"
            "wl0_wep=enabled\nwl0_akm=\nwl0_wpa_psk=\nwl0_crypto=\nwl0_wpa_gtk_rekey=0\nwl0_auth=OPEN\n"
            "wl0_key=2\nwl0_key1=\nwl0_key2=0123456789\nwl0_key3=\nwl0_key4=\n");

  // wlconf takes every section written here, brings wl0 up and makes the
  // virtual interfaces with locally administered addresses.
  WirelessRadioSettings_s radio;
  memset(&radio, 0, sizeof radio);
  radio.channel = 6;
  radio.freq = 2400;
  radio.chanbw = 20;
  snprintf(radio.txmode, sizeof radio.txmode, "11bgn");
  const char *ifs[] = {"wl0", "wl0.1", "wl0.2", "wl0.3"};
  const char *modes[] = {"wpa_both", "wep", "off", "wpa"};
  // Four interfaces with four security modes, and the loop index doubles as the filter mode, so
  // modes 0 to 3 each occur once. No unlink happens between the rounds: the sections have to add
  // up in one file before WlCoreConfigure is called.
  for (int i = 0; i < 4; i++) {
    WirelessApPrivate_s a = MakeAp(ifs[i], modes[i]);
    a.settings.wep = wep;
    a.settings.acl_mode = static_cast<uint32_t>(i);
    snprintf(a.settings.acl_list[0], sizeof a.settings.acl_list[0], "00:11:22:33:44:55");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WlAPCreateInterface(&a), 0);
    EXPECT_EQ(WlAPConfigureInterface(&a), 0) << ifs[i];
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(WlCoreConfigure(&radio, "wl0"), 0);
  WirelessApPrivate_s main_ap = MakeAp("wl0", "off");
  EXPECT_EQ(WlAPGetIFaceUp(&main_ap), 0);
  std::string links = Out("ip -br link");
  // A veth end is listed as "NAME@PEER", so the "@" makes this match wl0 itself and not the name
  // of a virtual interface such as wl0.1.
  EXPECT_NE(links.find("wl0@"), std::string::npos) << links;
  EXPECT_NE(Out("ip -br link show wl0").find("UP"), std::string::npos) << links;
  for (const char *vif : {"wl0.1", "wl0.2", "wl0.3"}) {
    // "NAME@PEER STATE ADDRESS <FLAGS>"
    std::istringstream row(Out(std::string("ip -br link show ") + vif));
    std::string name, state, mac;
    row >> name >> state >> mac;
    // Six pairs of digits and five colons make 17 characters. Checking the length first makes sure
    // that an address was read, as substr would otherwise work on an empty string.
    ASSERT_EQ(mac.size(), 17u) << vif;
    // Bit 0x02 of the first octet marks a locally administered address: 0x02 and 0x06 have it,
    // 0x00 does not.
    EXPECT_TRUE(strtoul(mac.substr(0, 2).c_str(), nullptr, 16) & 0x02) << vif << " " << mac;
  }
  EXPECT_EQ(WlAPGetIFaceDown(&main_ap), 0);
  EXPECT_EQ(WlDestroyInterface("wl0.1"), 0);
  std::string calls;
  for (const auto &c : gw::ParseCallLog(Slurp(Path("/var/log/wlconf.calls")))) {
    // Joins the arguments from index 1 on, leaving out the program name, so that each call becomes
    // one short line such as "wl0 up".
    for (size_t i = 1; i < c.argv.size(); i++) calls += (i > 1 ? " " : "") + c.argv[i];
    calls += "\n";
  }
  // The complete log has to be these four commands in this order, so creating interfaces and
  // writing their sections must not run wlconf.
  EXPECT_EQ(calls, "wl0 up\nwl0 start\nwl0 down\nwl0.1 down\n");
  // One search covers both the state column and the flags: an interface that is down shows "DOWN",
  // which does not contain "UP", and lacks the UP flag.
  EXPECT_EQ(Out("ip -br link show wl0").find("UP"), std::string::npos);

  // The address conversions.
  uint8_t b[6];
  // The result is 1 for six octets and 0 otherwise. A short text still fills the array: "00:11:22"
  // leaves its three octets and zeros behind, so a caller has to look at the result and not at the
  // bytes. Dashes and single digits are accepted, and the text made from the bytes has two
  // upper-case digits per octet.
  EXPECT_EQ(wl_ether_atoe("00:11:22:33:44:55", b), 1);
  EXPECT_STREQ(wl_ether_etoa(b), "00:11:22:33:44:55");
  EXPECT_EQ(wl_ether_atoe("0-1-2-3-4-a", b), 1);
  EXPECT_STREQ(wl_ether_etoa(b), "00:01:02:03:04:0A");
  EXPECT_EQ(wl_ether_atoe("00:11:22", b), 0);
  EXPECT_STREQ(wl_ether_etoa(b), "00:11:22:00:00:00");
  EXPECT_EQ(wl_ether_atoe("", b), 0);
  EXPECT_STREQ(wl_ether_etoa(b), "00:00:00:00:00:00");
}

TEST_F(Ap, HostapdFiles) {
  // wl0 keeps the driver's universally administered address; wl0.2 is a
  // virtual BSS (locally administered).
  ASSERT_EQ(Sh("ip link add wl0.2 address 02:16:32:a0:00:03 type veth peer name air-wl0.2"), 0);
  // The length decides how the secret is written. Up to 63 characters it is a passphrase and goes
  // into wpa_passphrase; 64 hex digits are the key itself and go into wpa_psk. The letter "a" is a
  // hex digit, so the second string is a valid key. Both strings have to outlive the table, which
  // keeps pointers into them.
  std::string pass63(63, 'p'), psk64(64, 'a');
  struct Case {
    // The rows vary one thing at a time. wpa, wpa2 and wpa_both give wpa=1, 2 and 3, and
    // rsn_preauth is missing for plain wpa although the loop below sets it for every row. A bridge
    // adds two lines at the end. WPS on wl0 brings its own block, while on the virtual wl0.2 the
    // file still says wps_state=0.
    const char *name, *ifname, *mode;
    uint32_t auth;
    const char *password;
    int wps;
    const char *bridge;
    std::vector<std::string> want;  // the security lines and what follows line 9
  } cases[] = {
      {"psk63", "wl0", "wpa2", 0, pass63.c_str(), 0, "",
       {"wpa_passphrase=" + pass63, "wpa_key_mgmt=WPA-PSK", "wpa=2", "wpa_pairwise=CCMP", "rsn_preauth=1",
        "wpa_group_rekey=3600", "wps_state=0"}},
      {"psk64", "wl0", "wpa", 0, psk64.c_str(), 0, "br0",
       {"wpa_psk=" + psk64, "wpa_key_mgmt=WPA-PSK", "wpa=1", "wpa_pairwise=TKIP", "wpa_group_rekey=3600",
        "wps_state=0", "bridge=br0", "upnp_iface=br0"}},
      {"both", "wl0", "wpa_both", 0, "secret-pass", 0, "",
       {"wpa_passphrase=secret-pass", "wpa_key_mgmt=WPA-PSK", "wpa=3", "wpa_pairwise=TKIP CCMP", "rsn_preauth=1",
        "wpa_group_rekey=3600", "wps_state=0"}},
      {"radius", "wl0", "wpa2", 1, "", 0, "",
       {"ieee8021x=1", "auth_server_addr=192.168.1.5", "auth_server_port=1812",
        "auth_server_shared_secret=radius-key", "wpa_key_mgmt=WPA-EAP", "eap_reauth_period=600", "wpa=2",
        "wpa_pairwise=CCMP", "rsn_preauth=1", "wpa_group_rekey=3600", "wps_state=0"}},
      {"off_wps", "wl0", "off", 0, "", 1, "br0",
       {"wpa=0", "eap_server=1", "ap_setup_locked=0", "uuid=12345678-9abc-def0-1234-56789abcdef0",
        "wps_pin_requests=/var/run/hostapd.pin-req", "manufacturer=Quelmar Wireless Networks",
        "device_type=6-0050F204-1", "os_version=01020300", "config_methods=push_button virtual_display",
        "bridge=br0", "upnp_iface=br0"}},
      {"wep_wl0", "wl0", "wep", 0, "", 0, "", {"wep_key1=\"abcde\"", "wep_default_key=1", "wps_state=0"}},
      {"vbss_wps", "wl0.2", "wpa2", 0, "secret-pass", 1, "",
       {"wpa_passphrase=secret-pass", "wpa_key_mgmt=WPA-PSK", "wpa=2", "wpa_pairwise=CCMP", "rsn_preauth=1",
        "wpa_group_rekey=3600", "wps_state=0"}},
  };
  // Every round fills in the RADIUS and WEP fields as well, whatever the mode, so an exact match
  // also shows that settings of another mode do not leak into the file.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(std::string("/var/hostapd.conf.") + c.ifname);
    unlink(file.c_str());
    unlink(Path("/var/wlan.conf").c_str());
    WirelessApPrivate_s ap = MakeAp(c.ifname, c.mode);
    ap.settings.wpa.auth_type = c.auth;
    snprintf(ap.settings.wpa.password, sizeof ap.settings.wpa.password, "%s", c.password);
    ap.settings.wpa.wpa2_rsn_preauth = 1;
    snprintf(ap.settings.wpa.radius_addr, sizeof ap.settings.wpa.radius_addr, "192.168.1.5");
    ap.settings.wpa.radius_port = 1812;
    snprintf(ap.settings.wpa.radius_key, sizeof ap.settings.wpa.radius_key, "radius-key");
    ap.settings.wpa.radius_reauth_period = 600;
    ap.settings.wps_enabled = static_cast<uint8_t>(c.wps);
    ap.settings.wep.key_type = 1;
    // hostapd counts WEP keys from 0, so index 2 becomes wep_key1 and wep_default_key=1. The wl0.1
    // section of wlan.conf, checked in the WEP test, counts from 1 and calls the same slot key2.
    // Key type 1 here gives a quoted text key.
    ap.settings.wep.key_index = 2;
    snprintf(ap.settings.wep.keys[1], sizeof ap.settings.wep.keys[1], "abcde");
    snprintf(ap.bridge_name, sizeof ap.bridge_name, "%s", c.bridge);
    // An older file readable by others is made owner-only.
    std::ofstream(file) << "old\n";
    // The mode is set explicitly because the umask decides what a newly made file gets. The later
    // check for 600 then shows that the mode of an existing file was tightened.
    chmod(file.c_str(), 0644);
    EXPECT_EQ(WlGenerateSecurityConfig(c.ifname, &ap), 0);
    std::vector<std::string> want = {"ctrl_interface=/var/run/hostapd",
                                     std::string("interface=") + c.ifname,
                                     "driver=broadcom",
                                     "logger_syslog=0",
                                     "logger_syslog_level=0",
                                     "logger_stdout=0",
                                     "logger_stdout_level=0",
                                     std::string("dump_file=/var/hostapd.dump.") + c.ifname + ".0",
                                     "ssid=home"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    std::string text = Slurp(file);
    // Compares whole lines in order, so an extra, missing or misplaced line fails as well as a
    // wrong value.
    EXPECT_EQ(Lines(text), want);
    EXPECT_EQ(Out("stat -c %a " + file), "600\n");

    // Debian's hostapd reads the same file (with a driver it has) without a
    // complaint about any line but the dump file's.
    std::string deb = Path(std::string("/tmp/deb.") + c.name);
    std::string out = wltest::DebianHostapd(text, root_->path(), c.ifname, deb);
    // The one complaint tolerated here concerns WEP, and just in the WEP case, for a Debian
    // hostapd without WEP support. In the other cases any complaint that the helper returns fails
    // the test.
    for (const auto &l : wltest::HostapdComplaints(out)) {
      bool wep_unsupported = !strcmp(c.mode, "wep") && l.find("wep") != std::string::npos;
      EXPECT_TRUE(wep_unsupported) << l;
    }
    // Proves that Debian's hostapd ran and opened this copy. Without it, a program that failed to
    // start would yield no complaints and the loop above would pass.
    EXPECT_NE(out.find("Configuration file: " + deb), std::string::npos) << out;
  }

  // WEP on a virtual BSS: the driver keys it, no file.
  unlink(Path("/var/hostapd.conf.wl0.2").c_str());
  WirelessApPrivate_s vwep = MakeAp("wl0.2", "wep");
  vwep.settings.wep.key_index = 1;
  EXPECT_EQ(WlGenerateSecurityConfig("wl0.2", &vwep), 0);
  EXPECT_NE(access(Path("/var/hostapd.conf.wl0.2").c_str(), F_OK), 0);
  // The file is missing on purpose, so this line is the evidence that the call did its work: the
  // key settings went to wlan.conf.
  EXPECT_EQ(Line(Slurp(Path("/var/wlan.conf")), "wl0.2_wep"), "enabled");
  // The file cannot be made: 2.
  mkdir(Path("/var/hostapd.conf.wl0").c_str(), 0755);
  unlink(Path("/var/hostapd.conf.wl0").c_str());
  WirelessApPrivate_s wpa = MakeAp("wl0", "wpa2");
  // A directory in place of the file makes creating it fail even for root, whom file permissions
  // would not stop. The tests need root for their namespace, so a read-only mode would not do
  // here.
  Sh("rm -f " + Path("/var/hostapd.conf.wl0") + " && mkdir " + Path("/var/hostapd.conf.wl0"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(WlGenerateSecurityConfig("wl0", &wpa), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error on creating hostapd conf file!");
  rmdir(Path("/var/hostapd.conf.wl0").c_str());
  // The link lives in the namespace that all tests share, so it has to go before another test can
  // use the name. Deleting one end of a veth pair removes the other too.
  Sh("ip link del wl0.2");
}

TEST_F(Ap, MainApByAddress) {
  struct Case {
    const char *mac;
    int want;
  } cases[] = {{"00:16:32:a0:00:10", 1}, {"02:16:32:a0:00:11", 0}, {"06:16:32:a0:00:12", 0}};
  // Decided by bit 0x02 of the first octet: 0x00 lacks it and means the main access point, 0x02
  // and 0x06 (binary 110) have it. The device name is the same in each round, so the link must be
  // deleted before the next one is added.
  for (const auto &c : cases) {
    ASSERT_EQ(Sh(std::string("ip link add tst0 address ") + c.mac + " type veth peer name tstp0"), 0);
    EXPECT_EQ(WlIsMainAP("tst0"), c.want) << c.mac;
    Sh("ip link del tst0");
  }
  // All-zero bytes have the local bit clear, so a device that cannot be read counts as the main
  // access point.
  EXPECT_EQ(WlIsMainAP("nosuch0"), 1);  // unreadable: zeros
}

// Signal readings of WDS peers and of the joined access point from the
// emulated radio.
TEST_F(Ap, WdsAndStationRssi) {
  const std::string fail = Path("/var/run/wl_fail");
  // Signal readings are negative, which leaves room for two special results: 0 when there is no
  // peer and 1 when reading failed. Callers have to tell these from a real value.
  EXPECT_EQ(WlGetMinWDSRSSI(), 0);  // no peer
  ASSERT_EQ(Sh("wlradioctl wds 00:1A:2B:3C:4D:01 -70"), 0);
  // The peer was entered in upper case and is found in lower case, so the comparison works on the
  // address bytes.
  EXPECT_EQ(WlGetRSSI("wl0", "00:1a:2b:3c:4d:01"), -70);
  EXPECT_EQ(WlGetMinWDSRSSI(), -70);
  ASSERT_EQ(Sh("wlradioctl wds 00:1A:2B:3C:4D:02 -82"), 0);
  // The minimum is the weakest signal: of -70 and -82 it is -82, while the maximum below is -70.
  EXPECT_EQ(WlGetMinWDSRSSI(), -82);
  EXPECT_EQ(WlGetMaxRSSI(1), -70);
  EXPECT_EQ(WlGetMaxRSSI(9), 1);
  // Starts with an empty log, so the messages searched for below must come from the calls that
  // follow.
  g_log.clear();
  EXPECT_EQ(WlGetRSSI("wl0", "00:11:22"), 1);
  EXPECT_NE(g_log.find("3:Failed to convert MAC address\n"), std::string::npos);
  EXPECT_EQ(WlGetRSSI("wl0", "00:1A:2B:3C:4D:09"), 1);  // not a peer
  EXPECT_NE(g_log.find("3:Failed to get RSSI via wl_ioctl\n"), std::string::npos);
  std::ofstream(fail) << "123\n";
  EXPECT_EQ(WlGetMinWDSRSSI(), 1);
  EXPECT_NE(g_log.find("3:Failed to get mac list via wl_ioctl\n"), std::string::npos);
  unlink(fail.c_str());

  ASSERT_EQ(Sh("ip link add sta0 type veth peer name stap0"), 0);
  // The preset text shows that a failed call leaves the caller's buffer alone. Note the result: 1
  // means success here and 0 failure, the other way round from most calls in these tests.
  char text[12] = "untouched";
  EXPECT_EQ(WlGetConnectedAPRssi(text), 0);  // not joined
  EXPECT_STREQ(text, "untouched");
  EXPECT_NE(g_log.find("3:Failed to get rssi via wl_ioctl\n"), std::string::npos);
  ASSERT_EQ(Sh("wlradioctl set ap_rssi -60"), 0);
  EXPECT_EQ(WlGetConnectedAPRssi(text), 1);
  EXPECT_STREQ(text, "-60");
  Sh("ip link del sta0");
}

// The authenticator through the stand-in controller and the stand-in
// hostapd.
class Authd : public Ap {
 protected:
  // GTEST_SKIP in the base SetUp returns from that function alone, so the check on IsSkipped is
  // needed to stop here as well. The logs must be removed before the controller starts, or it
  // could already be writing to them.
  void SetUp() override {
    Ap::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(CommOpen(&giUIFileDesc, "devmgr"), 0);
    // Each case reads the controller's and hostapd's logs from its own
    // start, and finds no control socket another case left behind.
    for (const char *f : {"/var/log/pc.log", "/var/log/hostapd.hooks", "/var/log/hostapd.ctrl",
                          "/var/run/hostapd/wl0"})
      unlink(Path(f).c_str());
    StartPc();
  }
  void TearDown() override {
    StopPc();
    CommClose(giUIFileDesc, "devmgr");
    giUIFileDesc = -1;
    Ap::TearDown();
  }
  // A failed ASSERT here leaves just this helper and not the test that called it, though the test
  // is still marked as failed.
  void StartPc() {
    pc_ = SpawnStandInPc(GW_BIN_DIR "/pc", Path("/tmp/pc.err").c_str());
    ASSERT_GT(pc_, 0);
  }
  // Waiting for the process makes sure that it is gone when the caller goes on, which the tests of
  // a missing controller rely on. The check on pc_ matters: kill with -1 would signal every
  // process this one may reach. It also makes a second call harmless, as in TearDown after a test
  // stopped the controller itself.
  void StopPc() {
    if (pc_ > 0) {
      kill(pc_, SIGTERM);
      waitpid(pc_, nullptr, 0);
    }
    pc_ = -1;
  }
  // Start records of the controller's log for hostapd.
  static std::vector<gw::LoggedCall> Records(const char *what) {
    std::vector<gw::LoggedCall> out;
    for (auto &c : gw::ParseCallLog(Slurp(Path("/var/log/pc.log"))))
      if (c.argv.size() >= 4 && c.argv[0] == "record" && c.argv[2] == "hostapd" && c.argv[3] == what)
        out.push_back(c);
    return out;
  }
  // Waits until the controller has logged a record of a marker process,
  // so every record sent before it is in the log too.
  bool Sync() {
    std::string p = "mark" + std::to_string(++marks_);
    if (PCStop("wireless_ap-0", p.c_str()) != 0) return false;
    return gw::WaitUntil([&] { return Slurp(Path("/var/log/pc.log")).find(p) != std::string::npos; }, 5000);
  }
  // The running instance wireless_ap-0 with ap as its record.
  static Instance_s Inst(WirelessApPrivate_s *ap) {
    static char name[] = "wireless_ap-0";
    Instance_s inst;
    memset(&inst, 0, sizeof inst);
    inst.name = name;
    inst.state = INST_RUNNING;
    inst.private_data = ap;
    return inst;
  }
  pid_t pc_ = -1;
  int marks_ = 0;
};

// wpa_supplicant on the station interface: its argument vector and report
// pattern as the controller received them, and the bounded restarts.
TEST_F(Authd, StationSupplicant) {
  static WirelessCorePrivate_s core;
  memset(&core, 0, sizeof core);
  static char name[] = "wireless_core-0";
  Instance_s inst;
  memset(&inst, 0, sizeof inst);
  inst.name = name;
  inst.state = INST_RUNNING;
  inst.private_data = &core;
  // Like Records, but for wpa_supplicant, and with the four leading words cut off so that just the
  // fields of the start remain.
  auto starts = [&] {
    std::vector<std::vector<std::string>> out;
    for (auto &c : gw::ParseCallLog(Slurp(Path("/var/log/pc.log"))))
      if (c.argv.size() >= 4 && c.argv[0] == "record" && c.argv[2] == "wpa_supplicant" && c.argv[3] == "start")
        out.push_back(std::vector<std::string>(c.argv.begin() + 4, c.argv.end()));
    return out;
  };
  // The order of the arguments is part of the check. Between head and tail come the bridge
  // argument, left out when there is no bridge, and the WPS argument, which is sent even when it
  // is empty and then appears as "arg=".
  const std::string head = "flags=5|path=/sbin/wpa_supplicant|arg=-iwl0|arg=-Dbroadcom|";
  const std::string tail = "arg=-c/var/wpa_supplicant.conf|arg=-a|pattern=state=State: (.*)|";
  struct Row {
    const char *bridge, *wps;
    std::string want;
  } rows[] = {
      {"br0", "-ewps_pbc", head + "arg=-bbr0|arg=-ewps_pbc|" + tail},
      {"br0", "", head + "arg=-bbr0|arg=|" + tail},
      {"", "", head + "arg=|" + tail},
  };
  snprintf(core.sta.ifname, sizeof core.sta.ifname, "wl0");
  for (const auto &r : rows) {
    snprintf(core.sta.bridge_name, sizeof core.sta.bridge_name, "%s", r.bridge);
    snprintf(core.sta.supplicant_wps_arg, sizeof core.sta.supplicant_wps_arg, "%s", r.wps);
    // The log grows from row to row, so each row counts from what was there before. The wait is
    // needed because the controller writes its log in its own time after the call has returned.
    size_t before = starts().size();
    EXPECT_EQ(WlStartClientDaemon(&inst), 0);
    EXPECT_EQ(core.sta.supplicant_running, 1u);
    ASSERT_TRUE(gw::WaitUntil([&] { return starts().size() == before + 1; }, 5000));
    auto all = starts();
    std::string got;
    for (const auto &f : all.back()) got += f + "|";
    EXPECT_EQ(got, r.want) << r.bridge << " " << r.wps;
    EXPECT_EQ(WlStopSTADaemon(&inst), 0);
    EXPECT_EQ(core.sta.supplicant_running, 0u);
  }
  // Ends: nothing while stopped or with the station off; five restarts,
  // then the limit.
  sta_recover_count = 0;
  size_t before = starts().size();
  // A restart takes both conditions: the supplicant noted as running and the station enabled. The
  // first call has neither, the second has just the first, and neither call may start anything.
  EXPECT_EQ(WlHandleSTADaemonExit(&inst), 0);
  core.sta.supplicant_running = 1;
  EXPECT_EQ(WlHandleSTADaemonExit(&inst), 0);
  EXPECT_EQ(core.sta.supplicant_running, 1u);
  core.sta.enabled = 1;
  // Six ends: five are restarted and the sixth meets the limit. The result stays 0 even then, so
  // the limit shows in the log message, in the running mark going to 0 and in the counter being
  // reset.
  for (int i = 0; i < 6; i++) EXPECT_EQ(WlHandleSTADaemonExit(&inst), 0) << i;
  EXPECT_TRUE(gw::WaitUntil([&] { return starts().size() == before + 5; }, 5000));
  EXPECT_NE(g_log.find("3:There is a problem about wpa_supplicant! Recover limit exceeded!\n"), std::string::npos);
  EXPECT_EQ(sta_recover_count, 0u);
  EXPECT_EQ(core.sta.supplicant_running, 0u);
  WlStopSTADaemon(&inst);
}

// The window slides: restarts a window old no longer count, the recent ones
// still do. One end, four more 60 s later, a sixth once the first is a
// window old: all restarted; a seventh at once is past the limit.
TEST_F(Authd, RecoverWindowSlides) {
  WirelessApPrivate_s ap = MakeAp("wl0", "wpa2");
  Instance_s inst = Inst(&ap);
  ASSERT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0);
  // A second of the orch clock in 10 ms: the window is 1.2 s.
  struct Scaled {
    // The destructor sets the normal scale back even when an ASSERT leaves the test early;
    // otherwise the tests after this one would run on the fast clock.
    Scaled() { TimerSetScale(100); }
    ~Scaled() { TimerSetScale(1); }
  } scaled;
  const long t0 = OrchUptime();
  // Waits for a point on the scaled orch clock, counted from t0, and gives up after 30 s of real
  // time so that a stuck clock fails the test and does not hang it.
  auto at = [&](long s) { return gw::WaitUntil([&] { return OrchUptime() >= t0 + s; }, 30000, 5); };
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0);
  ASSERT_TRUE(at(60));
  for (int i = 0; i < 4; i++) EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0) << i;
  // Just past the window, the end at t0 has dropped out and the four from t0 + 60 remain. The next
  // end makes five and is restarted; the one after it would be the sixth and returns 2.
  ASSERT_TRUE(at(WL_HOSTAPD_RECOVER_WINDOW + 1));
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0);
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 2);
  const long end = OrchUptime();
  // (The four of the second round were still within their window.)
  EXPECT_LT(end, t0 + 60 + WL_HOSTAPD_RECOVER_WINDOW);
  EXPECT_EQ(ap.authd_state, 0u);
  ASSERT_TRUE(Sync());
  // One start, then restarts of 1, 4 and 1 make 7. The end that met the limit sent nothing.
  EXPECT_EQ(Records("start").size(), 7u);
}

TEST_F(Authd, StartStopAndRecovery) {
  WirelessApPrivate_s ap = MakeAp("wl0", "wpa2");
  Instance_s inst = Inst(&ap);

  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0);
  EXPECT_EQ(ap.authd_state, 1u);
  ASSERT_TRUE(Sync());
  auto starts = Records("start");
  ASSERT_EQ(starts.size(), 1u);
  // The complete record is compared, so an added argument or a changed flag fails the test too.
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{"record", "wireless_ap-0", "hostapd", "start", "flags=5",
                                                      "path=/sbin/hostapd", "arg=/var/hostapd.conf.wl0"}));
  // The stand-in runs and answers Debian's control tool.
  std::string dir = Path("/var/run/hostapd");
  ASSERT_TRUE(gw::WaitUntil([&] { return access((dir + "/wl0").c_str(), F_OK) == 0; }, 5000))
      << Slurp(Path("/tmp/pc.err"));
  EXPECT_EQ(Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 ping"), "PONG\n");
  EXPECT_EQ(Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 wps_pbc"), "FAIL\n");  // wps_state=0
  EXPECT_NE(Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 raw FOO").find("UNKNOWN COMMAND"), std::string::npos);
  EXPECT_NE(Slurp(Path("/var/log/hostapd.ctrl")).find("wl0\tPING"), std::string::npos);
  ASSERT_TRUE(gw::WaitUntil([&] { return Slurp(Path("/var/log/hostapd.hooks")).find("hostapd_ready") != std::string::npos; }, 5000));

  // Already running: 1 and nothing sent.
  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 1);
  // Ends while up are restarted five times within the window, counted per
  // access point: five ends of the guest's hostapd leave wl0 all of its
  // restarts; wl0's sixth end reaches its limit (2, no restart).
  WirelessApPrivate_s guest = MakeAp("wl0.1", "wpa2");
  // The state is set by hand and no start is sent, so the guest adds to the log just through its
  // restarts.
  guest.authd_state = 1;
  Instance_s guest_inst = Inst(&guest);
  for (int i = 0; i < 5; i++) EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&guest_inst), 0) << i;
  for (int i = 0; i < 5; i++) EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0) << i;
  EXPECT_EQ(g_log.find("Recover limit exceeded"), std::string::npos);
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 2);
  ASSERT_TRUE(Sync());
  // One start, five restarts for the guest and five for wl0 make 11; the sixth end of wl0 sent
  // nothing.
  EXPECT_EQ(Records("start").size(), 11u);
  EXPECT_NE(g_log.find("3:There is a problem about Authenticator! Recover limit exceeded!\n"), std::string::npos);
  EXPECT_EQ(ap.authd_state, 0u);
  // A new start; an end while the interface is not up changes nothing.
  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0);
  // With the interface not up, an end returns 0 and leaves the state at 1, so the state alone does
  // not prove that hostapd is running.
  ap.if_state = WL_IF_CONFIGURED;
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0);
  EXPECT_EQ(ap.authd_state, 1u);
  ap.if_state = WL_IF_UP;
  // Once the window has passed, an end is restarted and counted anew.
  for (int32_t &at : ap.authd_restart_at) at -= WL_HOSTAPD_RECOVER_WINDOW;
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0);
  EXPECT_EQ(ap.authd_restarts, 1u);
  EXPECT_EQ(ap.authd_state, 1u);
  // Stop: state 2, and its end starts nothing.
  EXPECT_EQ(WlAPStopAuthDaemon(&inst), 0);
  EXPECT_EQ(ap.authd_state, 2u);
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 0);
  ASSERT_TRUE(Sync());
  // The 11 from before, the new start and one restart make 13. The end with the interface not up
  // and the end after the stop added none.
  EXPECT_EQ(Records("start").size(), 13u);
  // The markers of Sync are stop records too, but under their own process name, so they don't
  // count here.
  EXPECT_EQ(Records("stop").size(), 1u);

  // Which access points run hostapd.
  struct Row {
    int wps;
    const char *ifname, *mode;
    int started;
  } rows[] = {
      {1, "wl0", "off", 1},   {1, "wl0", "wep", 1},    {1, "wl0", "wpa", 1},      {1, "wl0.1", "off", 0},
      {1, "wl0.1", "wep", 0}, {1, "wl0.1", "wpa2", 1}, {0, "wl0", "off", 0},      {0, "wl0", "wep", 0},
      {0, "wl0.1", "wep", 0}, {0, "wl0.3", "wpa_both", 1},
  };
  // On wl0, WPS alone is enough to need hostapd, even with security off or WEP. On a virtual
  // interface WPS changes nothing, and just the WPA modes start it. The call returns 0 even when
  // there is nothing to start, so the difference shows in authd_state and in the number of
  // records.
  for (const auto &r : rows) {
    WirelessApPrivate_s a = MakeAp(r.ifname, r.mode);
    a.settings.wps_enabled = static_cast<uint8_t>(r.wps);
    a.settings.wep.key_index = 1;
    // This record lives for one round. The instance has to be pointed back to ap after the loop,
    // or the calls further down would use a record that no longer exists.
    inst.private_data = &a;
    size_t before = Records("start").size();
    EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0) << r.ifname << " " << r.mode;
    EXPECT_EQ(a.authd_state, r.started ? 1u : 0u) << r.ifname << " " << r.mode;
    ASSERT_TRUE(Sync());
    EXPECT_EQ(Records("start").size(), before + static_cast<size_t>(r.started)) << r.ifname << " " << r.mode;
  }
  inst.private_data = &ap;
  // A stopping instance starts nothing.
  inst.state = INST_STOPPING;
  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 1);
  inst.state = INST_RUNNING;

  // The controller is gone: the start fails and the state stays, so the
  // next start (with the controller back) goes out.
  StopPc();
  // Set by hand so that the failure comes from the missing controller and not from the check for a
  // hostapd that already runs, which also returns 1.
  ap.authd_state = 0;
  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 1);
  EXPECT_EQ(ap.authd_state, 0u);
  ap.authd_state = 1;
  EXPECT_EQ(WlAPStopAuthDaemon(&inst), 1);
  // A stop that could not be sent leaves the state at 1, so hostapd still counts as running and
  // the stop can be tried again.
  EXPECT_EQ(ap.authd_state, 1u);
  // An end whose restart the controller never gets: 1, and counted.
  uint32_t restarts = ap.authd_restarts;
  // Here the state does change, unlike with the failed stop: hostapd has ended and nothing
  // replaced it, so 0 lets a later start go out. The attempt uses up one restart even though it
  // failed.
  EXPECT_EQ(WlAPHandleAuthDaemonExitHostapd(&inst), 1);
  EXPECT_EQ(ap.authd_restarts, restarts + 1);
  EXPECT_EQ(ap.authd_state, 0u);
  ap.authd_state = 0;
  StartPc();
  // The new controller is reached without opening the message connection again.
  EXPECT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0);
  EXPECT_EQ(ap.authd_state, 1u);
}

TEST_F(Authd, StandInHostapd) {
  // WPS on the main access point: WPS_PBC is taken; the hook commands a
  // test asks for go out; a malformed file is refused by line.
  WirelessApPrivate_s ap = MakeAp("wl0", "off");
  ap.settings.wps_enabled = 1;
  Instance_s inst = Inst(&ap);
  ASSERT_EQ(WlAPStartAuthDaemonHostapd(&inst), 0);
  std::string dir = Path("/var/run/hostapd");
  // Ready once it answers: a socket file left by a hostapd killed before
  // may still lie there.
  ASSERT_TRUE(gw::WaitUntil([&] { return Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 ping 2>&1") == "PONG\n"; },
                            5000, 50));
  // The same command gives FAIL in StartStopAndRecovery, where WPS is off; wps_enabled makes the
  // difference.
  EXPECT_EQ(Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 wps_pbc"), "OK\n");
  EXPECT_EQ(Out("/usr/sbin/hostapd_cli -p " + dir + " -i wl0 raw STANDIN_HOOK wps_pbc_overlap"), "OK\n");
  ASSERT_TRUE(gw::WaitUntil(
      [&] { return Slurp(Path("/var/log/hostapd.hooks")).find("wps_pbc_overlap") != std::string::npos; }, 5000));
  EXPECT_EQ(WlAPStopAuthDaemon(&inst), 0);
  // The stop returns once the request is out, so the removal of the control socket, a sign that
  // hostapd has shut down, has to be waited for.
  ASSERT_TRUE(gw::WaitUntil([&] { return access((dir + "/wl0").c_str(), F_OK) != 0; }, 5000));

  std::ofstream(Path("/tmp/bad.conf")) << "interface=wl0\nno equals sign\nwpa=2\nbogus_key=1\n";
  std::string out = Out("hostapd /tmp/bad.conf 2>&1; echo rc=$?");
  EXPECT_NE(out.find("Line 2: invalid line 'no equals sign'"), std::string::npos) << out;
  EXPECT_NE(out.find("Line 4: unknown configuration item 'bogus_key'"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  // A control socket path leaving the device root is refused.
  std::ofstream(Path("/tmp/escape.conf")) << "ctrl_interface=/../../wlap-escape\ninterface=wl0\n";
  EXPECT_NE(Sh("hostapd /tmp/escape.conf 2>/dev/null"), 0);
}

// ---- Scans ----

class Scan : public Ap {
 protected:
  // The access point goes into slot 1 and slot 0 stays empty, so the search for a live interface
  // has to pass over an unused slot.
  void SetUp() override {
    Ap::SetUp();
    if (IsSkipped()) return;
    memset(&core_, 0, sizeof core_);
    snprintf(core_.ap_children[1].name, sizeof core_.ap_children[1].name, "wireless_ap-0");
    core_.ap_children[1].if_state = WL_IF_UP;
    g_sleeps.clear();
    wl_scan_sleep = RecordSleep;
  }
  void TearDown() override {
    WlCleanScanResults(&core_.radio);
    Ap::TearDown();
  }
  // The script makes the scan records as a file, and wlradioctl hands that file to the emulated
  // radio, which returns it to the following scans until the state is cleared or another file is
  // loaded.
  void Load(const char *which) {
    std::string file = Path(std::string("/tmp/scan.") + which);
    ASSERT_EQ(Sh(std::string("/usr/bin/python3 ") + GW_TEST_DATA + "/wl_records.py scan " + which + " " + file), 0);
    ASSERT_EQ(Sh("wlradioctl scan " + file), 0);
  }
  // Keeps the order of the linked list, so a comparison checks the sorting as well as the fields:
  // name, address, channel, signal, security and protocol.
  std::vector<std::string> List() {
    std::vector<std::string> out;
    for (WlScanResult_s *n = core_.radio.scan_results; n; n = n->next)
      out.push_back(std::string(n->ssid) + " " + n->mac + " " + std::to_string(n->channel) + " " + n->rssi + " " +
                    n->security + " " + n->protocol);
    return out;
  }
  WirelessCorePrivate_s core_;
};

TEST_F(Scan, OrderDuplicatesAndHidden) {
  Load("order");
  EXPECT_EQ(WlProcessAPScan(&core_, 2), 0);
  EXPECT_EQ(core_.radio.scan_status, 1u);
  // The call with 2 makes two waits of 2000 ms, noted by RecordSleep and not spent.
  EXPECT_EQ(g_sleeps, (std::vector<unsigned>{2000, 2000}));
  EXPECT_EQ(WlSortScanRes(&core_), 0);
  // Sorted by channel: 1, 1, 6, 11. The two entries on channel 1 are separate networks and both
  // stay.
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "one-a 00:11:22:33:44:03 1 -50 off 11bg",
                        "one-b 00:11:22:33:44:06 1 -50 off 11bg",
                        "six 00:11:22:33:44:05 6 -50 off 11bg",
                        "eleven 00:11:22:33:44:02 11 -50 off 11bg",
                    }));
  // The first entry of the list and a later one are removed with different messages, since
  // removing the first also has to move the start of the list. The data has one case of each.
  EXPECT_NE(g_log.find("Freeing head scan result. MAC=00:11:22:33:44:01\n"), std::string::npos);
  EXPECT_NE(g_log.find("Freeing scan result. MAC=00:11:22:33:44:07\n"), std::string::npos);
  WlCleanScanResults(&core_.radio);
  // With nothing to sort the result is 1, so a caller must not take it for a damaged list.
  EXPECT_EQ(WlSortScanRes(&core_), 1);
}

TEST_F(Scan, ModesAndSecurity) {
  Load("modes");
  EXPECT_EQ(WlPrintAPScanResults(&core_), 0);
  // The entries come in the order of the records, with channel 36 in the middle, since this path
  // does not sort. The mode "gn" has no name of its own: it is listed as 11g and logged as an
  // error at level 7.
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "bgn 00:11:22:33:44:01 6 -50 off 11bgn",
                        "bg 00:11:22:33:44:02 6 -50 off 11bg",
                        "b 00:11:22:33:44:03 6 -50 off 11b",
                        "gn 00:11:22:33:44:04 6 -50 off 11g",
                        "an 00:11:22:33:44:05 36 -50 off 11an",
                        "wep 00:11:22:33:44:06 1 -50 WEP 11bg",
                        "wpa 00:11:22:33:44:07 1 -50 WPA 11bg",
                        "wpa2 00:11:22:33:44:08 1 -50 WPA2 11bg",
                        "both 00:11:22:33:44:09 1 -50 WPA_BOTH 11bg",
                        "open 00:11:22:33:44:0A 1 -50 off 11bg",
                        "old6 00:11:22:33:44:0B 6 -50 off 11bg",
                        "old36 00:11:22:33:44:0C 36 -50 WPA2 11a",
                    }));
  EXPECT_NE(g_log.find("7:Error in AP scan result mode: 802.11 gn\n"), std::string::npos);
}

TEST_F(Scan, MalformedRecords) {
  struct Case {
    const char *which;
    std::vector<std::string> ssids;
  } cases[] = {
      {"short", {"first", "longie"}}, {"past", {"first"}}, {"count", {"only"}}, {"version", {}},
  };
  for (const auto &c : cases) {
    Load(c.which);
    // Empties the list first, so that what is compared comes from this file alone. Bad records do
    // not make the call fail: it returns 0 with the entries read up to the fault, and with an
    // empty list for the wrong version.
    WlCleanScanResults(&core_.radio);
    EXPECT_EQ(WlPrintAPScanResults(&core_), 0) << c.which;
    std::vector<std::string> ssids;
    for (WlScanResult_s *n = core_.radio.scan_results; n; n = n->next) ssids.push_back(n->ssid);
    EXPECT_EQ(ssids, c.ssids) << c.which;
  }
  EXPECT_NE(g_log.find("Sorry, your driver has bss_info_version 108 but this program supports only version 109.\n"),
            std::string::npos);
}

TEST_F(Scan, FailuresAndNoInterface) {
  ASSERT_EQ(Sh("wlradioctl fail scan"), 0);
  EXPECT_EQ(WlProcessAPScan(&core_, 2), 1);
  EXPECT_EQ(g_sleeps, std::vector<unsigned>(10, 1000));  // 10 attempts, 10 s in all
  EXPECT_EQ(core_.radio.scan_results, nullptr);
  // The status is 1 after a failed scan as well as after a good one, so it does not say whether
  // there are results; the return value does.
  EXPECT_EQ(core_.radio.scan_status, 1u);
  ASSERT_EQ(Sh("wlradioctl clear && wlradioctl fail fetch"), 0);
  g_sleeps.clear();
  EXPECT_NE(WlPrintAPScanResults(&core_), 0);
  EXPECT_EQ(g_sleeps, std::vector<unsigned>(9, 1500));

  // No access point up and no station: the list stays.
  Sh("wlradioctl clear");
  Load("modes");
  EXPECT_EQ(WlPrintAPScanResults(&core_), 0);
  // With neither an access point up nor the station connected, the scan is refused before it
  // touches anything. scan_status is set to 0 by hand to show that it stays, and the twelve
  // entries of the earlier fetch must still be there.
  core_.ap_children[1].if_state = WL_IF_CONFIGURED;
  core_.sta.state = STA_DOWN;
  core_.radio.scan_status = 0;
  EXPECT_EQ(WlProcessAPScan(&core_, 2), 1);
  EXPECT_NE(g_log.find("3:No alive iface for AP scan!"), std::string::npos);
  EXPECT_EQ(List().size(), 12u);
  EXPECT_EQ(core_.radio.scan_status, 0u);
  // The station interface while it is connected.
  core_.sta.state = STA_CONNECTED;
  snprintf(core_.sta.ifname, sizeof core_.sta.ifname, "wl0");
  EXPECT_EQ(WlProcessAPScan(&core_, 1), 0);
  // Twelve and not twenty-four: a new scan replaces the old list and does not add to it.
  EXPECT_EQ(List().size(), 12u);
}

// ---- Stations ----

TEST_F(Scan, StationList) {
  std::string dir = Path("/tmp/sta");
  mkdir(dir.c_str(), 0755);
  // The script writes records for 30 stations and an index file, "stations", with an address, a
  // signal value and a record file on each line.
  ASSERT_EQ(Sh(std::string("/usr/bin/python3 ") + GW_TEST_DATA + "/wl_records.py sta " + dir + " 30"), 0);
  // Straight into the radio's state, as "wlradioctl sta MAC RSSI FILE"
  // puts them, without 30 runs of the tool.
  std::string stations;
  for (const auto &l : Lines(Slurp(dir + "/stations"))) {
    std::istringstream row(l);
    std::string m, r, f;
    row >> m >> r >> f;
    stations += m + " " + r + "\n";
    ASSERT_TRUE(wlradio::Write("sta_" + m + ".bin", Slurp(f)));
  }
  // The list of addresses and signals goes in after the records it refers to, one "MAC RSSI" line
  // for each station.
  ASSERT_TRUE(wlradio::Write("stations", stations));
  WirelessApSettings_s s;
  memset(&s, 0, sizeof s);
  EXPECT_EQ(WlAPGetSTAList("wl0", &s), 0);
  int i = 0;
  for (WlStationInfo_s *n = s.sta_list; n; n = n->next, i++) {
    char mac[32];
    // The last octet is i * 37 modulo 256: station 1 gets 37, hex 25, and station 7 gets 259 - 256
    // = 3. As 37 is odd, no two of the 30 addresses are equal, so a mixed-up order would show.
    snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i / 256, (i * 37) % 256);
    EXPECT_STREQ(n->sta_mac, mac) << i;
    // Station 29 is the unassociated one and reads 0; the others read 100 + i.
    EXPECT_EQ(n->time, i == 29 ? 0u : static_cast<uint32_t>(100 + i)) << i;
    EXPECT_EQ(n->rssi, -40 - i) << i;
    EXPECT_EQ(std::string(n->rate), std::to_string(54 + i) + "M") << i;
    EXPECT_EQ(std::string(n->tx_packets), std::to_string(1000 + i));
    EXPECT_EQ(std::string(n->tx_bytes), std::to_string(2000 + i));
    EXPECT_EQ(std::string(n->rx_packets), std::to_string(70 + 2 * i));
    EXPECT_EQ(std::string(n->rx_bytes), std::to_string(5000 + i));
  }
  EXPECT_EQ(i, 30);
  // Largest time first; the unassociated one last.
  EXPECT_EQ(WlSortSTAListByAssoctime(&s), 0);
  // Station 28 has the largest time, 100 + 28 = 128, because station 29 would have 129 but reads
  // 0.
  EXPECT_EQ(s.sta_list->time, 128u);
  WlStationInfo_s *last = s.sta_list;
  while (last->next) last = last->next;
  EXPECT_EQ(last->time, 0u);

  // Authorization: even stations have the bit.
  EXPECT_EQ(WlGetAuthState("wl0", "02:00:00:00:00:00"), 1);
  // Hex 25 is 37, which is station 1, an odd one, so the bit is missing. An unknown station gives
  // 0 as well; -1 is kept for an address that cannot be converted.
  EXPECT_EQ(WlGetAuthState("wl0", "02:00:00:00:00:25"), 0);
  EXPECT_EQ(WlGetAuthState("wl0", "02:00:00:00:99:99"), 0);  // unknown
  EXPECT_EQ(WlGetAuthState("wl0", "00:11:22"), -1);
  EXPECT_NE(g_log.find("3:Failed to convert MAC address\n"), std::string::npos);

  // An unreadable RSSI reads -1.
  ASSERT_EQ(Sh("wlradioctl fail 127"), 0);
  EXPECT_EQ(WlAPGetSTAList("wl0", &s), 0);
  // An unreadable signal does not drop the station from the list or fail the call. -1 takes the
  // place of the value for each entry.
  for (WlStationInfo_s *n = s.sta_list; n; n = n->next) EXPECT_EQ(n->rssi, -1);
  ASSERT_EQ(Sh("wlradioctl fail 159"), 0);
  EXPECT_EQ(WlAPGetSTAList("wl0", &s), 1);
  // When the address list itself cannot be read, the old entries are gone too, so a caller does
  // not show stations from an earlier reading. The count further down also relies on starting from
  // an empty list.
  EXPECT_EQ(s.sta_list, nullptr);
  EXPECT_NE(g_log.find("3:Failed to get mac list via wl_ioctl\n"), std::string::npos);

  // An association list claiming more than its buffer holds (the driver's
  // buffer holds exactly the 256 addresses asked for).
  EXPECT_EQ((WL_MACLIST_SIZE - 4) / 6, WL_MACLIST_MAX);
  // 4 + 18 + 5 = 27 bytes: the count, three whole addresses and five bytes that are too few for a
  // fourth. The count claims 100000, so the number of entries has to be limited by the size passed
  // in: (27 - 4) / 6 = 3.
  std::vector<uint8_t> buf(4 + 3 * 6 + 5, 0);
  uint32_t many = 100000;
  memcpy(buf.data(), &many, 4);
  AddStationsFromList("wl0", buf.data(), static_cast<uint32_t>(buf.size()), &s);
  i = 0;
  for (WlStationInfo_s *n = s.sta_list; n; n = n->next) i++;
  EXPECT_EQ(i, 3);
  WlCleanSTAList(&s);
}

}  // namespace
