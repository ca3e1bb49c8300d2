// The emulated radio behind the driver seam, in a network namespace of this
// test program's own: the stand-ins (insmod wl.ko, wl, wlconf, iwlist), the
// control tool and the seam's answers from one shared state.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gw/hostsafe.h"
#include "gw/testroot.h"
#include "wl_seam.h"
#include "wl_test_util.h"

namespace {

using wltest::Out;
using wltest::Sh;
using wltest::Slurp;

// Exercises the emulated radio the way its users do: shell commands run through Sh and Out load
// the driver and set state, and the tests read that state back through wl_ioctl, the wl_ops table,
// the log and the output of ip. The tests share one network namespace while each constructs its
// own root_, so interfaces outlive a test unless they are removed. The namespace is entered here,
// during static initialisation, so every child process started later inherits it.
bool g_netns = wltest::OwnNetns();

class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    ASSERT_TRUE(root_.ok());
    std::ofstream(root_.path() + GW_NETNS_FILE) << gw_netns_self() << "\n";
    setenv("PATH", (std::string(GW_BIN_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  }
  // GoogleTest runs this even after a skip in SetUp, so the guard keeps the delete away from a wl0
  // of the host. A wl0 left behind would make the next test's insmod fail with "File exists".
  void TearDown() override {
    if (g_netns) Sh("ip link del wl0 2>/dev/null");
  }
  std::string Log() { return Slurp(root_.path() + "/var/log/wl_ioctl.log"); }
  gw::TestRoot root_{"wlradio", {"/etc", "/var/log", "/var/run"}};
};

TEST_F(Radio, ScanBufferComesBackByteForByte) {
  ASSERT_EQ(Sh("insmod /lib/modules/wireless/wl.ko name=wl0"), 0);
  // Native order records as the driver hands them over.
  std::string file = root_.path() + "/scan.bin";
  // Packs a 12-byte header, a 12-byte record start and 160 filler bytes, 184 in all. The header's
  // own length word says 300, which does not matter to the radio: it copies the file without
  // parsing it.
  ASSERT_EQ(Sh("python3 -c \"import struct,sys; sys.stdout.buffer.write(struct.pack('=III', 300, 109, 2)"
                " + struct.pack('=IH6s', 120, 11, b'\\x00\\x1a\\x2b\\x3c\\x4d\\x5e') + bytes(range(256))[:160])\" > " +
                file),
            0);
  std::string want = Slurp(file);
  ASSERT_EQ(want.size(), 184u);
  ASSERT_EQ(Sh("wlradioctl scan " + file), 0);
  // The 0x55 filler shows that the answer clears the whole buffer: past the 184 bytes of the file
  // only zeros may remain.
  std::string buf(130048, '\x55');
  uint32_t len = 130048;
  memcpy(&buf[0], &len, 4);
  char ifname[] = "wl0";
  ASSERT_EQ(wl_ioctl(ifname, WLC_SCAN_RESULTS, &buf[0], 130048), 0);
  EXPECT_EQ(buf.substr(0, want.size()), want);
  EXPECT_EQ(buf.substr(want.size()), std::string(130048 - want.size(), '\0'));
  EXPECT_NE(Log().find("wl0 51 get 130048\n"), std::string::npos) << Log();
  // The switch "fetch" makes the fetch fail.
  ASSERT_EQ(Sh("wlradioctl fail fetch"), 0);
  EXPECT_NE(wl_ioctl(ifname, WLC_SCAN_RESULTS, &buf[0], 130048), 0);
}

// Walks one driver through its life, so the steps depend on their order: not loaded, load refused,
// loaded, configured, up, down, unloaded.
TEST_F(Radio, LoadConfigureAndUnload) {
  // Not loaded: every query fails as with a missing interface.
  char wl0[] = "wl0";
  uint32_t ch[3];
  EXPECT_NE(wl_ioctl(wl0, WLC_GET_CHANNEL, ch, sizeof ch), 0);
  PrivIoctlReq_s req{0, 0, WL_PRIV_CHIP_ID};
  // Calls the table directly because wl_ioctl covers only driver commands; handle 0 will do, since
  // the emulated calls ignore it. errno has to be checked before any other call can change it.
  EXPECT_LT(wl_ops()->priv(0, "wl0", &req), 0);
  EXPECT_EQ(errno, ENODEV);

  ASSERT_EQ(Sh("wlradioctl fail load"), 0);
  EXPECT_NE(Sh("insmod /lib/modules/wireless/wl.ko name=wl0 2>/dev/null"), 0);
  // The refused load must leave no interface behind, as LoadDriver tests the switch before it
  // makes the link.
  EXPECT_EQ(Out("ip -br link show wl0 2>/dev/null"), "");
  ASSERT_EQ(Sh("wlradioctl clear"), 0);
  ASSERT_EQ(Sh("insmod /lib/modules/wireless/wl.ko name=wl0"), 0);
  EXPECT_NE(Out("ip -br link show wl0").find("00:16:32:a0:00:01"), std::string::npos);
  EXPECT_NE(Slurp(root_.path() + "/var/log/insmod.calls").find("name=wl0"), std::string::npos);

  // wl lines are recorded and applied.
  for (const char *c : {"wl down", "wl band b", "wl country TR", "wl up", "wl txpwr 16", "wl obss_coex 0"})
    EXPECT_EQ(Sh(c), 0) << c;
  EXPECT_NE(Sh("wl frobnicate 2>/dev/null"), 0);
  std::string state = Out("wlradioctl show");
  for (const char *kv : {"up=1\n", "band=b\n", "country=TR\n", "txpwr=16\n", "obss_coex=0\n"})
    EXPECT_NE(state.find(kv), std::string::npos) << kv << state;

  // wlconf: a malformed file is refused; a good one makes the virtual BSS
  // and WDS interfaces and sets the channel.
  std::ofstream(root_.path() + "/var/wlan.conf") << "wl_unit=0\nnonsense\n";
  // The second line has no '=', so the whole file is rejected before any interface is made.
  EXPECT_NE(Sh("wlconf wl0 up 2>/dev/null"), 0);
  std::ofstream(root_.path() + "/var/wlan.conf")
      << "wl_unit=0\nwl0_channel=6\nwl0_wds=00:11:22:33:44:55\nwl0_vifs=wl0.1 wl0.2\n";
  ASSERT_EQ(Sh("wlconf wl0 up"), 0);
  EXPECT_EQ(Sh("wlconf wl0.1 start"), 0);
  std::string links = Out("ip -br link show");
  for (const char *n : {"wl0.1@", "wl0.2@", "wds0.1@"}) EXPECT_NE(links.find(n), std::string::npos) << links;
  // wlconf derives this address from 00:16:32:a0:00:01: the first byte gets bit 0x02 and the last
  // byte adds the interface's number, 01 + 1 = 02.
  EXPECT_NE(Out("ip -br link show wl0.1").find("02:16:32:a0:00:02"), std::string::npos);
  // The comma ties the match to the UP flag in the flag list; LOWER_UP would not match.
  EXPECT_NE(Out("ip -o link show wl0").find(",UP"), std::string::npos);
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_CHANNEL, ch, sizeof ch), 0);
  EXPECT_EQ(ch[0], 6u);
  EXPECT_EQ(Sh("wlconf wl0 down"), 0);
  EXPECT_EQ(Out("ip -o link show wl0").find(",UP"), std::string::npos);

  // Unloading takes every interface of the driver; a second one fails.
  EXPECT_EQ(wl_ops()->remove_module("wl"), 0);
  // The pattern also covers wlair0, the peer that disappears together with wl0.
  EXPECT_EQ(Out("ip -br link show | grep -E '^(wl|wds)'"), "");
  EXPECT_EQ(wl_ops()->remove_module("wl"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Radio, QueriesAnswerFromTheState) {
  ASSERT_EQ(Sh("insmod /lib/modules/wireless/wl.ko"), 0);
  ASSERT_EQ(Sh("wlradioctl sta 00:aa:bb:cc:dd:01 -55 && wlradioctl sta 00:AA:BB:CC:DD:02 -70 &&"
                " wlradioctl wds 00:11:22:33:44:55 -60 && wlradioctl chan 52 0x03000008 &&"
                " wlradioctl set spect 2 && wlradioctl set micfail 7 && wlradioctl set ap_rssi -48 &&"
                " wlradioctl cfgupd 02:11:22:33:44:66 && wlradioctl set chipid 0x14E44315"),
            0);
  char wl0[] = "wl0";
  // Room for a count word and 256 addresses: 4 + 256 * 6 = 1540 bytes.
  unsigned char buf[1540] = {};
  uint32_t word = 256;
  memcpy(buf, &word, 4);
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_ASSOCLIST, buf, sizeof buf), 0);
  memcpy(&word, buf, 4);
  EXPECT_EQ(word, 2u);
  // The second address starts at 4 + 6 = 10. It was entered in upper case and comes back as the
  // same bytes.
  EXPECT_EQ(memcmp(buf + 10, "\x00\xaa\xbb\xcc\xdd\x02", 6), 0);

  // A buffer of at least 10 bytes asks about one station, whose address sits at byte 4; the signal
  // overwrites the first word. The 4-byte request further down asks for ap_rssi instead.
  unsigned char scb[12] = {};
  memcpy(scb + 4, "\x00\xaa\xbb\xcc\xdd\x01", 6);
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_RSSI, scb, sizeof scb), 0);
  int32_t rssi;
  memcpy(&rssi, scb, 4);
  EXPECT_EQ(rssi, -55);
  char sta0[] = "wl0";
  int32_t ap = 0;
  ASSERT_EQ(wl_ioctl(sta0, WLC_GET_RSSI, &ap, 4), 0);
  EXPECT_EQ(ap, -48);

  unsigned char var[200] = {};
  strcpy(reinterpret_cast<char *>(var), "per_chan_info");
  uint32_t chanspec = 52 | 0x1000;
  // The argument follows the name and its terminator, 13 + 1 = 14. Only the low byte of 0x1034
  // picks the channel: 0x34 is 52.
  memcpy(var + 14, &chanspec, 4);
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_VAR, var, sizeof var), 0);
  memcpy(&word, var, 4);
  EXPECT_EQ(word, 0x03000008u);
  EXPECT_NE(Log().find("wl0 262 get 200 per_chan_info\n"), std::string::npos);

  int32_t spect = 0;
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_SPECT_MANAGMENT, &spect, 4), 0);
  EXPECT_EQ(spect, 2);
  unsigned char cnt[1500] = {};
  strcpy(reinterpret_cast<char *>(cnt), "counters");
  ASSERT_EQ(wl_ioctl(wl0, WLC_GET_VAR, cnt, sizeof cnt), 0);
  memcpy(&word, cnt + WL_CNT_MICFAIL_OFFSET, 4);
  EXPECT_EQ(word, 7u);

  const WlOps_s *ops = wl_ops();
  PrivIoctlReq_s req{0, 0, WL_PRIV_CHIP_ID};
  ASSERT_EQ(ops->priv(0, "wl0", &req), 0);
  EXPECT_EQ(req.data, 0x14E44315u);
  unsigned char uuid[24];
  for (int i = 0; i < 24; i++) uuid[i] = static_cast<unsigned char>(i * 7);
  // Here data carries the address of the block and not a value, so uuid must stay alive during the
  // call.
  req = {reinterpret_cast<uintptr_t>(uuid), 0, WL_PRIV_UUID_MASK};
  ASSERT_EQ(ops->priv(0, "wl0", &req), 0);
  EXPECT_EQ(Slurp(root_.path() + "/var/wlradio/uuid.bin"), std::string(reinterpret_cast<char *>(uuid), 24));
  unsigned char got[32] = {};
  req = {reinterpret_cast<uintptr_t>(got), 0, WL_PRIV_CFG_NOTIFY};
  ASSERT_EQ(ops->priv(0, "wl0", &req), 0);
  EXPECT_NE(req.status, 0u);
  EXPECT_EQ(memcmp(got, "\x02\x11\x22\x33\x44\x66", 6), 0);
  // The same request again: the first answer used up the pending notice, so status must fall back
  // to 0.
  ASSERT_EQ(ops->priv(0, "wl0", &req), 0);
  EXPECT_EQ(req.status, 0u);  // told once
}

TEST_F(Radio, IwlistListsTheNeighbours) {
  ASSERT_EQ(Sh("insmod /lib/modules/wireless/wl.ko"), 0);
  ASSERT_EQ(Sh("wlradioctl bss 00:11:22:33:44:01 6 -40 'home ap' && wlradioctl bss 00:11:22:33:44:02 1 -70 x"), 0);
  unsetenv("IWLIST_FIXTURE");
  std::string out = Out("iwlist wl0 scanning");
  EXPECT_NE(out.find("Cell 01 - Address: 00:11:22:33:44:01"), std::string::npos) << out;
  EXPECT_NE(out.find("ESSID:\"home ap\""), std::string::npos);
  EXPECT_NE(out.find("(Channel 6)"), std::string::npos);
  EXPECT_NE(out.find("Signal level=-70 dBm"), std::string::npos);
  // An empty air lists no cell, and its switch fails the scan.
  ASSERT_EQ(Sh("wlradioctl clear"), 0);
  out = Out("iwlist wl0 scanning");
  EXPECT_NE(out.find("Scan completed"), std::string::npos) << out;
  // Looking for "Cell" as well proves that the list is empty and not merely that the scan ended.
  EXPECT_EQ(out.find("Cell"), std::string::npos) << out;
  ASSERT_EQ(Sh("wlradioctl fail scan"), 0);
  EXPECT_NE(Sh("iwlist wl0 scanning >/dev/null 2>&1"), 0);
}

}  // namespace
