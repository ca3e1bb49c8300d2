// boxtrack: the lease parsing on its own, and the daemon against the real
// iptables inside a network namespace of this test process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "boxtrack.h"
#include "nvs.h"
#include "toolrun.h"

namespace {

const char kBox1[] =
    "1700000000 00:11:22:33:44:55 192.168.1.10 stb1 01:00:11:22:33:44:55 vendor 1:00D09E 2:SN0001 "
    "3:IPTV 0\n";
const char kPc[] = "1700000001 00:aa:bb:cc:dd:ee 192.168.1.20 pc 01:00:aa:bb:cc:dd:ee *\n";

FILE *Stream(const std::string &text) {
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

BoxScan_s Scan(const std::string &leases, const std::string *saved, int alive_answer = 1) {
  BoxScan_s s;
  boxscan_clear(&s);
  FILE *f = Stream(leases);
  boxscan_leases(&s, f);
  fclose(f);
  if (saved) {
    FILE *g = Stream(*saved);
    boxscan_saved(
        &s, g, [](const char *, const char *, void *ctx) { return *static_cast<int *>(ctx); },
        &alive_answer);
    fclose(g);
  }
  return s;
}

int Filled(const BoxScan_s &s) {
  int n = 0;
  for (const StbClient_s &c : s.clients) n += c.ip[0] != 0;
  return n;
}

}  // namespace

TEST(BoxtrackLeases, BoxLinesFillSlotsOthersMarkTheScan) {
  BoxScan_s s = Scan(std::string(kBox1) + kPc, nullptr);
  ASSERT_EQ(Filled(s), 1);
  EXPECT_STREQ(s.clients[0].mac, "00:11:22:33:44:55");
  EXPECT_STREQ(s.clients[0].ip, "192.168.1.10");
  EXPECT_STREQ(s.clients[0].host, "stb1");
  EXPECT_STREQ(s.clients[0].oui, "00D09E");
  EXPECT_STREQ(s.clients[0].serial, "SN0001");
  EXPECT_STREQ(s.clients[0].pclass, "IPTV");
  EXPECT_EQ(s.leases, 1);
  EXPECT_EQ(s.result, -1);  // the PC's line

  // Hostile or malformed box lines never fill a slot.
  const char *bad[] = {
      "1 00:11:22:33:44:55 1.2.3.4;touch${IFS}x h c vendor 1:a 2:b 3:c 0\n",
      "1 00:11:22:33:44:55 1.2.3.4;touch /tmp/x h c vendor 1:a 2:b 3:c 0\n",
      "1 00:11:22:33:44:55 $(reboot) h c vendor 1:a 2:b 3:c 0\n",
      "1 00:11:22:33:44:5;x 1.2.3.4 h c vendor 1:a 2:b 3:c 0\n",
      "1 -j 1.2.3.4 h c vendor 1:a 2:b 3:c 0\n",
      "1 00:11:22:33:44:55 192.168.001.10 h c vendor 1:a 2:b 3:c 0\n",
      "1 00:11:22:33:44:55 1.2.3.4 h c vendor 1:a 2:b 3:c\n",  // nine fields
  };
  for (const char *line : bad) {
    BoxScan_s b = Scan(line, nullptr);
    EXPECT_EQ(Filled(b), 0) << line;
    EXPECT_EQ(b.result, -1) << line;
  }
  // Ten fields with other option numbers: neither a box nor a fault.
  BoxScan_s o = Scan("1 00:11:22:33:44:55 1.2.3.4 h c vendor 4:a 2:b 3:c 0\n", nullptr);
  EXPECT_EQ(Filled(o), 0);
  EXPECT_EQ(o.result, 0);
  // An empty line ends the file.
  EXPECT_EQ(Filled(Scan(std::string("\n") + kBox1, nullptr)), 0);
}

TEST(BoxtrackLeases, SavedListMergesPresentBoxes) {
  // Three saved lines, one current box: a present saved box asks for a
  // rewrite, absent ones do not.
  std::string saved =
      "00:11:22:33:44:55 192.168.1.10 stb1 SN0001 IPTV\n"
      "00:11:22:33:44:66 192.168.1.11 stb2 SN0002 IPTV\n"
      "00:11:22:33:44:77 bad;ip stb3 SN0003 IPTV";
  BoxScan_s present = Scan(kBox1, &saved, 1);
  EXPECT_EQ(present.result, 2);
  ASSERT_EQ(Filled(present), 2);
  EXPECT_STREQ(present.clients[1].ip, "192.168.1.11");
  EXPECT_STREQ(present.clients[1].pclass, "IPTV");  // no line end kept
  EXPECT_EQ(present.clients[1].oui[0], '\0');
  BoxScan_s absent = Scan(kBox1, &saved, 0);
  EXPECT_EQ(absent.result, 0);
  EXPECT_EQ(Filled(absent), 1);
  // An empty saved list with a box seen asks for a rewrite.
  std::string empty;
  EXPECT_EQ(Scan(kBox1, &empty).result, 2);

  // Written back: one line a box, the last without a newline.
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  boxtrack_write_saved(&present, out);
  fclose(out);
  EXPECT_EQ(std::string(text, len),
            "00:11:22:33:44:55 192.168.1.10 stb1 SN0001 IPTV\n00:11:22:33:44:66 192.168.1.11 stb2 SN0002 IPTV");
  free(text);
}

// Fields of full length make lines of over 200 characters, in the lease
// file and in the saved list alike; each is still one box.
TEST(BoxtrackLeases, LongLinesAreOneBoxEach) {
  const std::string host(63, 'h'), serial(63, 's'), pclass(63, 'p');
  const std::string lease = "1700000000 00:11:22:33:44:55 192.168.1.10 " + host +
                            " 01:00:11:22:33:44:55 vendor 1:00D09E 2:" + serial + " 3:" + pclass + " 0\n";
  BoxScan_s s = Scan(lease, nullptr);
  ASSERT_EQ(Filled(s), 1);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.clients[0].host, host);
  EXPECT_EQ(s.clients[0].pclass, pclass);
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  boxtrack_write_saved(&s, out);
  fclose(out);
  std::string saved(text, len);
  free(text);
  // Read back after a restart with no lease: the same box, once.
  BoxScan_s back = Scan("", &saved, 1);
  ASSERT_EQ(Filled(back), 1);
  EXPECT_STREQ(back.clients[0].mac, "00:11:22:33:44:55");
  EXPECT_EQ(back.clients[0].serial, serial);
  EXPECT_EQ(back.clients[0].pclass, pclass);
}

// The daemon in this process's own network namespace.
class BoxtrackNet : public testing::Test {
 protected:
  static void SetUpTestSuite() { netns_ok_ = toolrun::EnterOwnNetns(); }
  void SetUp() override {
    if (!netns_ok_) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(root_.ok());
    for (const char *t : {"filter", "nat"}) {
      RunProg({"iptables", "-t", t, "-F"});
      RunProg({"iptables", "-t", t, "-X"});
    }
    ASSERT_EQ(RunProg({"iptables", "-N", "stb-f"}).status, 0);
    ASSERT_EQ(RunProg({"iptables", "-t", "nat", "-N", "stb-pre"}).status, 0);
    ASSERT_EQ(RunProg({"iptables", "-t", "nat", "-N", "stb-post"}).status, 0);
  }
  static std::string Rules() {
    return RunProg({"iptables", "-S", "stb-f"}).out + RunProg({"iptables", "-t", "nat", "-S", "stb-pre"}).out +
           RunProg({"iptables", "-t", "nat", "-S", "stb-post"}).out;
  }
  static std::string RulesFor(const std::string &ip) {
    return "-N stb-f\n-A stb-f -s " + ip + "/32 -j ACCEPT\n-A stb-f -d " + ip +
           "/32 -j ACCEPT\n-N stb-pre\n-A stb-pre -s " + ip + "/32 -j ACCEPT\n-N stb-post\n-A stb-post -d " +
           ip + "/32 -j ACCEPT\n";
  }
  static const char *Empty() { return "-N stb-f\n-N stb-pre\n-N stb-post\n"; }
  // The filter chain's rules for these box addresses, in order.
  static std::string FilterRules(std::initializer_list<const char *> ips) {
    std::string r = "-N stb-f\n";
    for (const char *ip : ips)
      r += std::string("-A stb-f -s ") + ip + "/32 -j ACCEPT\n-A stb-f -d " + ip + "/32 -j ACCEPT\n";
    return r;
  }
  std::unique_ptr<toolrun::Bg> Start() {
    return std::make_unique<toolrun::Bg>(std::vector<std::string>{Bin("boxtrack"), "stb-f", "stb-pre", "stb-post"},
                                         root_.path("/out"), root_.path("/out"), root_.env());
  }
  void Leases(const std::string &text) { WriteFile(root_.path(BOXTRACK_LEASE_FILE), text); }
  std::string Saved() { return ReadFile(root_.path(BOXTRACK_SAVED_FILE)); }
  bool SavedExists() {
    struct stat st;
    return stat(root_.path(BOXTRACK_SAVED_FILE).c_str(), &st) == 0;
  }

  static bool netns_ok_;
  TestRoot root_;
};
bool BoxtrackNet::netns_ok_ = false;

TEST_F(BoxtrackNet, BoxLeaseInstallsRulesAndSurvivesRestart) {
  // An old rule that the first scan flushes.
  RunProg({"iptables", "-A", "stb-f", "-s", "10.9.9.9", "-j", "ACCEPT"});
  Leases(std::string(kBox1) + kPc);
  {
    auto d = Start();
    ASSERT_TRUE(toolrun::WaitFor([&] { return Rules() == RulesFor("192.168.1.10"); }, 5000)) << Rules();
    // The list goes to flash after its file: boxtrack stops only once the
    // flash holds it (a stop in between leaves the flash without it).
    ASSERT_TRUE(toolrun::WaitFor([&] { return SavedExists() && ASDLoad() == 0; }, 5000));
  }
  EXPECT_EQ(Saved(), "00:11:22:33:44:55 192.168.1.10 stb1 SN0001 IPTV");
  // The saved list went to flash: it comes back from there.
  unlink(root_.path(BOXTRACK_SAVED_FILE).c_str());
  ASSERT_EQ(ASDLoad(), 0);
  EXPECT_EQ(Saved(), "00:11:22:33:44:55 192.168.1.10 stb1 SN0001 IPTV");

  // Restart on fresh chains with the same leases and saved list.
  for (const char *c : {"stb-f"}) RunProg({"iptables", "-F", c});
  RunProg({"iptables", "-t", "nat", "-F"});
  ASSERT_EQ(Rules(), Empty());
  auto d = Start();
  ASSERT_TRUE(toolrun::WaitFor([&] { return Rules() == RulesFor("192.168.1.10"); }, 5000)) << Rules();

  // The lease moves to a new address; the file keeps its size, inode and
  // modification second: the exception follows it.
  std::string moved = kBox1;
  moved.replace(moved.find("192.168.1.10"), 12, "192.168.1.77");
  std::string lease_file = root_.path(BOXTRACK_LEASE_FILE);
  struct stat before;
  ASSERT_EQ(stat(lease_file.c_str(), &before), 0);
  Leases(moved);
  struct timespec same_second[2] = {before.st_atim, before.st_mtim};
  same_second[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, lease_file.c_str(), same_second, 0), 0);
  EXPECT_TRUE(toolrun::WaitFor([&] { return Rules() == RulesFor("192.168.1.77"); }, 5000)) << Rules();
  EXPECT_TRUE(toolrun::WaitFor([&] { return Saved().find("192.168.1.77") != std::string::npos; }, 2000));
}

// A saved box without a lease that is not yet in the ARP table: pinged once,
// then kept once it shows up there.
TEST_F(BoxtrackNet, SavedBoxKeptWhenItAppearsInArp) {
  mkdir(root_.path("/proc/net").c_str(), 0755);
  const std::string head = "IP address       HW type     Flags       HW address            Mask     Device\n";
  WriteFile(root_.path("/proc/net/arp"), head + "192.168.1.10     0x1         0x2         00:11:22:33:44:55     *        br0\n");
  WriteFile(root_.path(BOXTRACK_SAVED_FILE),
            "00:11:22:33:44:55 192.168.1.10 stb1 SN0001 IPTV\n00:11:22:33:44:66 192.168.1.11 stb2 SN0002 IPTV");
  Leases(kBox1);
  auto d = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Rules(), Empty());  // still waiting for the second box
  WriteFile(root_.path("/proc/net/arp"),
            head + "192.168.1.11     0x1         0x2         00:11:22:33:44:66     *        br0\n");
  const std::string both = FilterRules({"192.168.1.10", "192.168.1.11"});
  ASSERT_TRUE(toolrun::WaitFor([&] { return RunProg({"iptables", "-S", "stb-f"}).out == both; }, 4000))
      << RunProg({"iptables", "-S", "stb-f"}).out;
  EXPECT_TRUE(toolrun::WaitFor([&] { return Saved().find("192.168.1.11 stb2 SN0002 IPTV") != std::string::npos; }, 2000));
}

// Without a readable ARP table saved boxes count as present at once.
TEST_F(BoxtrackNet, SavedBoxKeptWhenArpTableUnreadable) {
  unlink(root_.path("/proc/net/arp").c_str());
  WriteFile(root_.path(BOXTRACK_SAVED_FILE), "00:11:22:33:44:66 192.168.1.11 stb2 SN0002 IPTV");
  Leases(kBox1);
  auto d = Start();
  const std::string both = FilterRules({"192.168.1.10", "192.168.1.11"});
  ASSERT_TRUE(toolrun::WaitFor([&] { return RunProg({"iptables", "-S", "stb-f"}).out == both; }, 3000))
      << RunProg({"iptables", "-S", "stb-f"}).out;
  EXPECT_TRUE(toolrun::WaitFor([&] { return Saved().find("192.168.1.11 stb2 SN0002 IPTV") != std::string::npos; }, 2000));
}

TEST_F(BoxtrackNet, ClientLeasesAndHostileLinesAddNothing) {
  std::string marker = root_.path("/pwned");
  Leases(std::string(kPc) + "1 00:11:22:33:44:55 1.2.3.4;touch${IFS}" + marker +
         " h c vendor 1:a 2:b 3:c 0\n1 00:11:22:33:44:56 1.2.3.4;touch " + marker +
         " h c vendor 1:a 2:b 3:c 0\n");
  auto d = Start();
  // The first scan writes the (empty) list of boxes.
  ASSERT_TRUE(toolrun::WaitFor([&] { return SavedExists(); }, 5000));
  d->Stop();
  EXPECT_EQ(Saved(), "");
  EXPECT_EQ(Rules(), Empty());
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(d->Output().find("touch"), std::string::npos);
}

TEST(BoxtrackUsage, FewerThanThreeChains) {
  toolrun::TempDir root;
  RunResult r = RunProg({Bin("boxtrack"), "a", "b"}, {"GW_ROOT=" + root.path});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Usage: boxtrack filter_chain_name prerouting_nat_chain_name postrouting_nat_chain_name\n");
}
