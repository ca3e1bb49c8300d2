// Network utilities against the real kernel, inside a network namespace of
// this test program's own (never the host's network): setters checked with
// ip, the default route, the helpers, and the host look-up through a small
// DNS responder on 127.0.0.1.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gw/hostsafe.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "log.h"
#include "netlib.h"
#include "orch_fixture.h"

namespace {

// Moves the whole test process into a fresh network namespace before any
// test runs; every ip command below then acts on it alone.
// Links made later get no IPv6 addresses, which the kernel would add a
// while after the link comes up (later still on a loaded machine) and which
// would show in the route tables a test compares.
bool g_netns = [] {
  // Needs privilege. On failure the flag stays false, and the fixture skips its tests instead of
  // touching the host's links. unshare moves only the calling thread, but threads and child
  // processes started afterwards inherit the new namespace, so the ip commands and the DNS
  // responder land in it too.
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  // A new network namespace holds only a loopback device, and that one is down. Without this step
  // nothing could reach 127.0.0.1.
  return std::system("ip link set lo up") == 0;
}();

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, not an
// error.
std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a fresh pair of connected virtual interfaces, nlA and nlB. Setters act on nlA;
// nlB is the far end, which must be up as well before nlA has a carrier.
class NetNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only, so a derived SetUp has to look at IsSkipped()
    // itself before it goes on.
    if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
    ASSERT_TRUE(root_.ok());
    // The device root names this test's namespace, so the setters may act.
    std::ofstream(root_.path() + GW_NETNS_FILE) << gw_netns_self() << "\n";
    ASSERT_EQ(std::system("ip link add nlA type veth peer name nlB"), 0);
  }
  void TearDown() override {
    // Deleting one end of a veth pair removes the other, and the addresses and routes on them go
    // too, so the next test starts empty. This also runs after a skipped or failed SetUp: the
    // guard keeps ip away from the host's network, and the redirect hides the complaint when the
    // link was never made.
    if (g_netns) std::system("ip link del nlA 2>/dev/null");
  }
  gw::TestRoot root_{"netlibns", {"/etc"}};
};

// Collects log text for the tap. The tap lambda captures nothing, so it needs a global to write
// to.
std::string g_log;

// A device root that names another network: the setters change nothing.
TEST_F(NetNs, SettersRefuseOutsideTheRootsNamespace) {
  ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev nlA && ip link set nlA up && ip link set nlB up"
                        " && ip route add default via 10.9.8.1"),
            0);
  // Opening the stream truncates the file, which replaces the identity SetUp wrote. The temporary
  // closes at the end of the statement, so the new content is in place before the first setter
  // runs.
  std::ofstream(root_.path() + GW_NETNS_FILE) << "1\n";
  g_log.clear();
  OrchLogSetTap([](int, const char *text) { g_log += text; });
  EXPECT_EQ(NetlibConfigureIface("nlA", "10.1.1.1", 0, NETLIB_SET_ADDR), -1);
  EXPECT_EQ(NetlibConfigureIface("nlA", "1280", 0, NETLIB_SET_MTU), -1);
  EXPECT_EQ(NetlibConfigureIface("nlA", nullptr, IFF_UP, NETLIB_CLEAR_FLAGS), -1);
  EXPECT_EQ(NetlibAddDelRoute(nullptr, 0), -1);
  EXPECT_EQ(NetlibAddDelRoute("10.9.8.2", 1), -1);
  // The tap is removed before the checks, so later log lines no longer reach g_log.
  OrchLogSetTap(nullptr);
  EXPECT_NE(ShellOutput("ip -o -4 addr show dev nlA").find("inet 10.9.8.7/24"), std::string::npos);
  std::string link = ShellOutput("ip -o link show dev nlA");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  // The comma matters: LOWER_UP in ip's flag list does not contain ",UP", so only the
  // administrative flag matches.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(ShellOutput("ip route show default").find("default via 10.9.8.1 dev nlA"), std::string::npos);
  size_t refusals = 0;
  // The search text stops at the prefix shared by both setters' names, so refusals of either are
  // counted. The at++ steps off the match just found; without it find would return the same
  // position for ever.
  for (size_t at = 0; (at = g_log.find("Refused outside the network namespace of the device root: Netlib", at)) !=
                      std::string::npos;
       at++)
    refusals++;
  EXPECT_EQ(refusals, 5u) << g_log;
}

TEST_F(NetNs, SettersShowInIp) {
  EXPECT_EQ(NetlibConfigureIface("nlA", "10.9.8.7", 0, NETLIB_SET_ADDR), 0);
  // The mask supplies the /24 and the next call the brd part of the single line that ip is
  // expected to print below.
  EXPECT_EQ(NetlibConfigureIface("nlA", "255.255.255.0", 0, NETLIB_SET_NETMASK), 0);
  EXPECT_EQ(NetlibConfigureIface("nlA", "10.9.8.255", 0, NETLIB_SET_BROADCAST), 0);
  EXPECT_EQ(NetlibConfigureIface("nlA", "1400", 0, NETLIB_SET_MTU), 0);
  // Groups may have one digit and are padded: 0:1:2:a:b:c has to show as 00:01:02:0a:0b:0c.
  EXPECT_EQ(NetlibConfigureIface("nlA", "0:1:2:a:b:c", 0, NETLIB_SET_MAC), 0);
  // Flag operations take their input from the third argument; the text value may be null here or
  // empty, as in the clearing call further down.
  EXPECT_EQ(NetlibConfigureIface("nlA", nullptr, IFF_UP, NETLIB_SET_FLAGS), 0);

  std::string addr = ShellOutput("ip -o -4 addr show dev nlA");
  EXPECT_NE(addr.find("inet 10.9.8.7/24 brd 10.9.8.255"), std::string::npos) << addr;
  std::string link = ShellOutput("ip -o link show dev nlA");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 00:01:02:0a:0b:0c"), std::string::npos) << link;
  EXPECT_NE(link.find("MULTICAST,UP"), std::string::npos) << link;
  // Six pairs of digits, five dashes and the terminator make 18 bytes.
  char mac[18];
  EXPECT_EQ(NetlibGetIFaceMac("nlA", mac), 0);
  EXPECT_STREQ(mac, "00-01-02-0A-0B-0C");

  // Twelve digits without colons, then the flag cleared again.
  EXPECT_EQ(NetlibConfigureIface("nlA", "02aaBBccddee", 0, NETLIB_SET_MAC), 0);
  EXPECT_EQ(NetlibConfigureIface("nlA", "", IFF_UP, NETLIB_CLEAR_FLAGS), 0);
  link = ShellOutput("ip -o link show dev nlA");
  EXPECT_NE(link.find("link/ether 02:aa:bb:cc:dd:ee"), std::string::npos) << link;
  EXPECT_EQ(link.find("MULTICAST,UP"), std::string::npos) << link;
  EXPECT_EQ(NetlibConfigureIface("nlA", "x", 0, -7), 0); // no such operation: nothing done

  // Refused values leave the interface as it was.
  struct {
    const char *value;
    int op;
  } bad[] = {{"0:1:2:a:b", NETLIB_SET_MAC},   {"0:1:2:a:b:c:d", NETLIB_SET_MAC}, {"02aabbccddeeff", NETLIB_SET_MAC},
             {"0:1:2:a:b:cz", NETLIB_SET_MAC}, {"10.9.8.8x", NETLIB_SET_ADDR},   {"", NETLIB_SET_ADDR},
             {"1400k", NETLIB_SET_MTU},        {"-1", NETLIB_SET_MTU},           {"10.9.8", NETLIB_SET_BROADCAST}};
  for (const auto &b : bad) EXPECT_EQ(NetlibConfigureIface("nlA", b.value, 0, b.op), -1) << b.value;
  EXPECT_NE(ShellOutput("ip -o link show dev nlA").find("02:aa:bb:cc:dd:ee"), std::string::npos);
  EXPECT_NE(ShellOutput("ip -o -4 addr show dev nlA").find("10.9.8.7/24"), std::string::npos);

  EXPECT_EQ(NetlibGetIFaceMac("nosuch0", mac), 2);
  // The buffer still held nlA's earlier address, so the zeros show that a failed query overwrites
  // it.
  EXPECT_STREQ(mac, "00-00-00-00-00-00");
  EXPECT_EQ(NetlibConfigureIface("nosuch0", "10.1.1.1", 0, NETLIB_SET_ADDR), -1);
  EXPECT_EQ(NetlibConfigureIface("nosuch0", nullptr, IFF_UP, NETLIB_SET_FLAGS), -1);
}

TEST_F(NetNs, DefaultRouteAddAndDelete) {
  ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev nlA && ip link set nlA up && ip link set nlB up"), 0);
  EXPECT_EQ(NetlibAddDelRoute("10.9.8.1", 1), 0);
  EXPECT_NE(ShellOutput("ip route show default").find("default via 10.9.8.1 dev nlA"), std::string::npos);
  // Adding is not idempotent: a second identical add fails and leaves the first route in place.
  EXPECT_EQ(NetlibAddDelRoute("10.9.8.1", 1), -1); // already there
  EXPECT_EQ(NetlibAddDelRoute(nullptr, 0), 0);
  EXPECT_EQ(ShellOutput("ip route show default"), "");
  EXPECT_EQ(NetlibAddDelRoute(nullptr, 0), -1); // nothing left to delete
  // Tried after the route is gone, so the -1 cannot come from "already there"; the text after the
  // address is what gets it refused.
  EXPECT_EQ(NetlibAddDelRoute("10.9.8.1 dev lo", 1), -1);
  // A null gateway is accepted for deleting but not for adding.
  EXPECT_EQ(NetlibAddDelRoute(nullptr, 1), -1);
  EXPECT_EQ(ShellOutput("ip route show default"), "");
}

TEST(NetlibHelpers, NetmaskAddressAndText) {
  struct {
    const char *mask;
    int bits;
  } masks[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},  {"255.255.128.0", 17},
               {"255.0.255.0", -1},   {"255.255.255", -1},     {"", -1},        {"255.255.255.0 ", -1},
               {"256.0.0.0", -1},     {nullptr, -1}};
  for (const auto &m : masks) EXPECT_EQ(NetlibGetNetbitFromNetmask(m.mask), m.bits) << (m.mask ? m.mask : "null");

  struct {
    const char *ip;
    int rc;
  } ips[] = {{"10.0.0.1", 0}, {"0.0.0.0", 0}, {"255.255.255.255", 0}, {"256.1.1.1", 22}, {"10.0.0.1abc", 22},
             {"10.0.0", 22},  {"", 22},       {"1.2.3.4.5", 22},       {" 1.2.3.4", 22}, {nullptr, 22}};
  for (const auto &i : ips) EXPECT_EQ(NetlibValidateIP(i.ip), i.rc) << (i.ip ? i.ip : "null");

  char net[31];
  EXPECT_EQ(NetlibConvertIP2Network("192.168.1.77", "255.255.255.0", net), 0);
  EXPECT_STREQ(net, "192.168.1.0");
  // The mask cuts inside the second octet: 31 & 240 = 16, hence 172.16.0.0.
  EXPECT_EQ(NetlibConvertIP2Network("172.31.255.9", "255.240.0.0", net), 0);
  EXPECT_STREQ(net, "172.16.0.0");
  EXPECT_EQ(NetlibConvertIP2Network("192.168.1", "255.255.255.0", net), -1);
  EXPECT_EQ(NetlibConvertIP2Network("192.168.1.1", "255.255.255.0;", net), -1);
  EXPECT_EQ(NetlibConvertIP2Network(nullptr, "255.0.0.0", net), -1);

  struct {
    // A null want means the key must not be found. The key carries its own "=", and the result is
    // what follows it up to the next ";", so "x" at the very end yields an empty string and not
    // null.
    const char *key, *want;
  } params[] = {{"b=", "2"}, {"a=", "1"}, {"c=", nullptr}, {"x", ""}};
  for (const auto &p : params) {
    char *v = GetParameterValue("a=1;b=2;x", p.key);
    if (p.want) {
      ASSERT_NE(v, nullptr) << p.key;
      EXPECT_STREQ(v, p.want);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    // The caller owns the returned string. Freeing the null of the not-found case is harmless.
    std::free(v);
  }
}

TEST(NetlibHelpers, InterfaceOwners) {
  // The list is shared by the whole process, so it is emptied before and after to keep tests
  // independent of their order.
  NetlibResetForTests();
  EXPECT_EQ(NetlibGetIfaceListHead(), nullptr);
  NetlibInsertIfaceNode("ppp0", "pppox-1");
  NetlibInsertIfaceNode("br0", "bridge_vlan-0");
  // A known interface keeps its node and place in the list, and wan-1 replaces pppox-1 as its
  // owner. The lan-0 insert that follows does not displace wan-1.
  NetlibInsertIfaceNode("ppp0", "wan-1");
  NetlibInsertIfaceNode("ppp0", "lan-0");
  NetlibInsertIfaceNode("averyveryverylongname0", "wan-2");
  IfaceNode_s *n = NetlibGetIfaceListHead();
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->ifname, "ppp0");
  EXPECT_STREQ(n->instance, "wan-1");
  ASSERT_NE(n->next, nullptr);
  EXPECT_STREQ(n->next->ifname, "br0");
  ASSERT_NE(n->next->next, nullptr);
  // Names are cut to 15 characters, which with the terminator is the kernel's limit for interface
  // names.
  EXPECT_STREQ(n->next->next->ifname, "averyveryverylo");
  EXPECT_EQ(n->next->next->next, nullptr);
  EXPECT_EQ(NetlibGetIfaceOfInst("bridge_vlan-0"), n->next);
  // Its only interface was taken over by wan-1, so the earlier owner no longer finds one.
  EXPECT_EQ(NetlibGetIfaceOfInst("pppox-1"), nullptr);
  EXPECT_EQ(NetlibGetIfaceOfInst(nullptr), nullptr);
  NetlibResetForTests();
}

// A DNS responder on 127.0.0.1:53 of this namespace: A records from a fixed
// table, no answer at all for "silent." names, "no such name" for the rest.
const char kResponder[] = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
names = {"gw-test.example": bytes([1, 2, 3, 4]), "b.gw-test.example": bytes([5, 6, 7, 8])}
while True:
    q, peer = s.recvfrom(512)
    qid, = struct.unpack(">H", q[:2])
    at, labels = 12, []
    while q[at]:
        labels.append(q[at + 1:at + 1 + q[at]].decode()); at += 1 + q[at]
    question = q[12:at + 5]
    name = ".".join(labels).lower()
    if name.startswith("silent."):
        continue
    if name in names:
        # A CNAME first, so the A record is not the first answer.
        cname = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, 2) + b"\xc0\x0c"
        a = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + names[name]
        s.sendto(struct.pack(">HHHHHH", qid, 0x8180, 1, 2, 0, 0) + question + cname + a, peer)
    else:
        s.sendto(struct.pack(">HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question, peer)
)";

// Adds a device root of its own, a DNS responder process and a default route to the interface
// pair. The tests can then resolve names and compare the routes and resolv.conf before and after.
class Lookup : public NetNs {
 protected:
  void SetUp() override {
    NetNs::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/netlibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("GW_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/var").c_str(), 0755);
    std::ofstream(root_ + "/responder.py") << kResponder;
    // The long line brings the file to 1135 bytes, so a copy through a 1 KB buffer would lose part
    // of it and fail the comparison.
    resolv_ = "nameserver 192.0.2.53\nsearch home\n" + std::string(1100, '#') + "\n";
    std::ofstream(root_ + "/var/resolv.conf") << resolv_;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe on which the responder reports that it is
      // ready.
      dup2(fds[1], 1);
      execlp("python3", "python3", (root_ + "/responder.py").c_str(), static_cast<char *>(nullptr));
      // Reached only when python3 could not be started. _exit leaves without running the test
      // program's exit handlers in the child.
      _exit(127);
    }
    // The parent must drop its write end: if the child dies early, read then returns 0 and the
    // assertion fails instead of blocking for ever.
    close(fds[1]);
    char ready[6] = {};
    // Blocks until the responder has bound its port, since it prints "ready" only after that. No
    // look-up can therefore be sent too early.
    ASSERT_EQ(read(fds[0], ready, 5), 5);
    close(fds[0]);
    ASSERT_STREQ(ready, "ready");
    ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev nlA && ip link set nlA up && ip link set nlB up"
                          " && ip route add default via 10.9.8.1"),
              0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp was skipped or stopped early, with pid_ still -1. The check is
    // vital, as kill(-1, ...) would signal every process this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting for the exit reaps the child and guarantees that port 53 is free again for the
      // next test's responder.
      waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
    NetNs::TearDown();
  }
  std::string Resolve(const char *host, const char *dns1, const char *dns2) {
    IpInfo_s info;
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.gateway, sizeof info.gateway, "10.9.8.1");
    std::snprintf(info.dns1, sizeof info.dns1, "%s", dns1);
    std::snprintf(info.dns2, sizeof info.dns2, "%s", dns2);
    uint8_t a[4] = {9, 9, 9, 9};
    NetlibGetHostByNameByDNSServer(host, &info, a);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
  }
  // This string hides the TestRoot of the same name in NetNs. Both roots exist during a test, and
  // the base class goes on using its own.
  std::string root_, resolv_;
  pid_t pid_ = -1;
};

TEST_F(Lookup, ResolvesThroughGivenServersAndTouchesNothing) {
  std::string routes = ShellOutput("ip route show table all");
  EXPECT_EQ(Resolve("gw-test.example", "127.0.0.1", ""), "1.2.3.4");
  // The first server refuses (nothing listens there): the second answers.
  EXPECT_EQ(Resolve("B.gw-test.example.", "127.0.0.2", "127.0.0.1"), "5.6.7.8");
  EXPECT_EQ(Resolve("unknown.example", "127.0.0.1", ""), "0.0.0.0");
  EXPECT_EQ(Resolve("gw-test.example", "", ""), "0.0.0.0");
  // A server entry with trailing text is refused whole; the valid address at its start is not
  // used.
  EXPECT_EQ(Resolve("gw-test.example", "127.0.0.1; true", ""), "0.0.0.0");
  EXPECT_EQ(Resolve("bad name.example", "127.0.0.1", ""), "0.0.0.0");
  // A host that is already an address needs no server at all.
  EXPECT_EQ(Resolve("192.0.2.9", "", ""), "192.0.2.9");
  EXPECT_EQ(ShellOutput("ip route show table all"), routes);
  EXPECT_EQ(Slurp(root_ + "/var/resolv.conf"), resolv_);

  // A server that never answers is given up after its time-out (IPv4 routes
  // compared: the look-up has no IPv6 to touch).
  routes = ShellOutput("ip -4 route show table all");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve("silent.gw-test.example", "127.0.0.1", ""), "0.0.0.0");
  // Only an upper bound is checked, stretched by gw::Scaled, so the exact time-out may change
  // without breaking this.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(gw::Scaled(10000)));
  EXPECT_EQ(ShellOutput("ip -4 route show table all"), routes);
  EXPECT_EQ(Slurp(root_ + "/var/resolv.conf"), resolv_);
}

TEST(NetlibDns, QueryAndAnswerWire) {
  uint8_t q[512];
  size_t n = NetlibDnsQuery("a.bc", 0x1234, q, sizeof q);
  // A 12-byte header (id, flags asking for recursion, one question, three zero counts), then each
  // label behind its length, a zero to end the name, type A and class IN: 22 bytes in all.
  const uint8_t want[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(std::memcmp(q, want, n), 0);
  EXPECT_EQ(NetlibDnsQuery("", 1, q, sizeof q), 0u);
  EXPECT_EQ(NetlibDnsQuery("a..b", 1, q, sizeof q), 0u);
  // A DNS label holds at most 63 bytes, so 64 is the first length to be refused.
  EXPECT_EQ(NetlibDnsQuery(std::string(64, 'a').c_str(), 1, q, sizeof q), 0u);
  // Ten bytes cannot hold even the header. A buffer that is too small gives 0, not a shortened
  // query.
  EXPECT_EQ(NetlibDnsQuery("a.bc", 1, q, 10), 0u);

  // The query turned into its answer: wrong id, truncations and error codes.
  uint8_t ans[64];
  std::memcpy(ans, want, sizeof want);
  // These two flag bytes mark the message as a response without error, and the low byte of the
  // answer count becomes 1.
  ans[2] = 0x81;
  ans[3] = 0x80;
  ans[7] = 1;
  // The name is a compression pointer to offset 12, where the question's name starts. Type A,
  // class IN, a lifetime of 60 seconds and a data length of 4 follow, then 10.1.2.3.
  const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  std::memcpy(ans + sizeof want, rr, sizeof rr);
  size_t len = sizeof want + sizeof rr;
  uint8_t a[4];
  ASSERT_EQ(NetlibDnsAnswer(ans, len, 0x1234, a), 0);
  EXPECT_EQ(a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3], 0x0a010203);
  EXPECT_EQ(NetlibDnsAnswer(ans, len, 0x1235, a), -1);
  // Cuts the 38-byte message at each length from 0 to 37. Even the loss of the last address byte
  // has to fail.
  for (size_t cut = 0; cut < len; cut++) EXPECT_EQ(NetlibDnsAnswer(ans, cut, 0x1234, a), -1) << cut;
  // The low four bits are now 3, "no such name". The A record is still present, so the error code
  // has to win over it.
  ans[3] = 0x83;
  EXPECT_EQ(NetlibDnsAnswer(ans, len, 0x1234, a), -1);
}

} // namespace
