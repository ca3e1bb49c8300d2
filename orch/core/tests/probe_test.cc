// The event probe of orch-probe, driven with cli as a later test or the
// sandbox drives it: events sent in another instance's name, directed or
// broadcast, with a payload and a priority; subscriptions by type and
// generator; the core's tap of directed events nobody can take; and, with
// orch-probe in a namespace box, its runners acting on the box's network
// only while the device root names that network.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gw/hostsafe.h"
#include "gw/testtime.h"
#include "nsbox.h"
#include "orch_fixture.h"

namespace {

struct CliResult {
  int status = -1;
  std::vector<std::string> lines;
};

CliResult Cli(const std::string &args) {
  CliResult r;
  FILE *p = popen(("'" GW_BIN_DIR "/cli' " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    r.lines.push_back(line);
  }
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The answer of a probe query once it has n items (events are delivered
// one per turn of orch's loop, after the request that sent them), as cli
// prints them.
// skip: lines holding it are left out (events of the fixed instances the
// core makes whatever the configuration holds).
std::vector<std::string> Await(const std::string &query, size_t n, const char *skip = nullptr) {
  Client c("await");
  std::vector<std::string> lines;
  gw::WaitUntil(
      [&] {
        Answer a = c.Request({Q("probe-0:" + query)}, gw::Scaled(5000));
        lines.clear();
        for (auto &kv : a.items)
          if (!skip || kv.second.find(skip) == std::string::npos) lines.push_back(kv.first + "=" + kv.second);
        return a.status == 0 && lines.size() >= n;
      },
      20000, 20);
  return lines;
}

std::string Hex(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // No instances of the factory configuration: the tap sees only what
    // the tests send.
    std::ofstream(root_.Root() + "/etc/config.xml") << "<?xml version=\"1.0\"?>\n<config>\n</config>\n";
    ASSERT_TRUE(root_.Start(ORCH_PROBE_BIN));
  }
  OrchRoot &root_ = SharedRoot();  // before the clients, whose sockets are in the root
};

TEST_F(Probe, SendsAsAnotherInstanceAndTapsWhatNobodyTakes) {
  // An interface record of pppox-0 to wan-0, which does not exist here.
  std::string iface(40, '\0');
  iface.replace(4, 4, "ppp0");
  iface[39] = 1;
  const std::string data = Hex(iface);
  EXPECT_EQ(Cli("command probe-0:send 'type=EVT_IFACE_UP from=pppox-0 to=wan-0 data=" + data + "'").status, 0);
  // A directed event without data to a manager not built here.
  EXPECT_EQ(Cli("command probe-0:send 'type=24 prio=2 from=route-0 to=sysmgr-0'").status, 0);
  // (The IGMP proxy's queries at its start land there too.)
  std::vector<std::string> tap = Await("tap", 2, " generator=igmpproxy-0 ");
  for (std::string &line : tap) {
    EXPECT_EQ(line.rfind("probe-0:tap", 0), 0u) << line;
    line.erase(0, line.find('=') + 1);
  }
  EXPECT_EQ(tap, (std::vector<std::string>{
                     "type=EVT_IFACE_UP generator=pppox-0 destination=wan-0 size=40 data=" + data,
                     "type=EVT_DEFAULT_GW_ASSIGNED generator=route-0 destination=sysmgr-0 size=0 data="}));

  // Values the probe refuses (22), and a type the core refuses (1).
  Client c("cli");
  for (const char *bad : {"type=EVT_NO_SUCH", "type=5 data=abc", "type=5 data=zz", "type=5 prio=3",
                          "from=x-0", "type=5 size=3", "type=5 to="})
    EXPECT_EQ(c.Request({C("probe-0:send", bad)}).status, 22) << bad;
  EXPECT_EQ(c.Request({C("probe-0:send", "type=145 to=probe-0")}).status, 1);
}

TEST_F(Probe, SubscribesByTypeAndGeneratorAndRecordsDeliveries) {
  Client c("cli");
  auto command = [&c](const std::string &key, const std::string &value) {
    return c.Request({C("probe-0:" + key, value)}).status;
  };
  EXPECT_EQ(command("subscribe", "type=EVT_IP_ASSIGNED from=wan-0"), 0);
  EXPECT_EQ(command("subscribe", "type=EVT_DSL_UP"), 0);
  // Another generator's address event does not reach probe-0; wan-0's does,
  // and so does any generator's EVT_DSL_UP.
  EXPECT_EQ(command("send", "type=EVT_IP_ASSIGNED from=wan-1 data=01"), 0);
  EXPECT_EQ(command("send", "type=EVT_IP_ASSIGNED from=wan-0 data=02"), 0);
  EXPECT_EQ(command("send", "type=15 from=dsl-0 data=0304"), 0);
  EXPECT_EQ(Await("events", 2),
            (std::vector<std::string>{
                "probe-0:event0=type=EVT_IP_ASSIGNED generator=wan-0 destination= size=1 data=02",
                "probe-0:event1=type=EVT_DSL_UP generator=dsl-0 destination= size=2 data=0304"}));

  // Queued together, directed events arrive by priority, then in order.
  EXPECT_EQ(command("clear", ""), 0);
  EXPECT_EQ(command("unsubscribe", "type=EVT_IP_ASSIGNED from=wan-0"), 0);
  EXPECT_EQ(command("send", "type=EVT_IP_ASSIGNED from=wan-0 data=05"), 0); // no longer seen
  Answer a = c.Request({C("probe-0:send", "type=77 prio=0 from=a-0 to=probe-0"),
                        C("probe-0:send", "type=77 prio=2 from=b-0 to=probe-0"),
                        C("probe-0:send", "type=77 prio=1 from=c-0 to=probe-0"),
                        C("probe-0:send", "type=77 prio=2 from=d-0 to=probe-0")});
  EXPECT_EQ(a.status, 0);
  std::vector<std::string> got = Await("events", 4);
  ASSERT_EQ(got.size(), 4u);
  const char *order[] = {"b-0", "d-0", "c-0", "a-0"};
  for (size_t i = 0; i < 4; i++)
    EXPECT_NE(got[i].find(std::string("generator=") + order[i] + " destination=probe-0"), std::string::npos) << got[i];

  // Records of 860 bytes beyond one datagram's worth: an answer holds what
  // fits, and asking from the next index gives the rest.
  EXPECT_EQ(command("clear", ""), 0);
  const std::string vpn(1720, 'a');
  for (int i = 0; i < 30; i++) ASSERT_EQ(command("send", "type=EVT_VPN to=probe-0 data=" + vpn), 0);
  Await("seen", 30);
  std::vector<std::string> all;
  while (all.size() < 30) {
    Answer page = c.Request({Q("probe-0:events", std::to_string(all.size()))});
    ASSERT_EQ(page.status, 0);
    ASSERT_FALSE(page.items.empty());
    for (auto &kv : page.items) {
      EXPECT_EQ(kv.first, "probe-0:event" + std::to_string(all.size()));
      all.push_back(kv.second);
    }
  }
  EXPECT_EQ(all.back(), "type=EVT_VPN generator=probe-0 destination=probe-0 size=860 data=" + vpn);
  EXPECT_EQ(c.Request({Q("probe-0:events", "x")}).status, 22);
}

// orch-probe in the namespace box made for its device root, the way a
// manager's black-box test runs orch.
TEST(ProbeInBox, NetworkCommandsActOnTheBoxOnly) {
  OrchRoot &root = SharedRoot();
  ASSERT_TRUE(root.Start(ORCH_PROBE_BIN));
  gw::NsBox &box = root.Box();
  Client c("cli");
  Answer a = c.Request({C("probe-0:runv", "ip link add d0 type veth peer name d1"),
                        C("probe-0:run", "ip link set d0 up && ip link set d1 up")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(box.Run({"ip", "-o", "link", "show", "d0"}).status, 0);
  // The factory configuration's LAN bridge, and the pair (beside the
  // factory's WAN and Wi-Fi links, which come up meanwhile).
  const std::string links = "\n" + box.Run({"ls", "/sys/class/net"}).out;
  for (const char *link : {"br0.1", "d0", "d1", "lo"})
    EXPECT_NE(links.find(std::string("\n") + link + "\n"), std::string::npos) << link << links;

  // The root names another network now: orch refuses and logs, the box is
  // unchanged.
  std::ofstream(root.Root() + GW_NETNS_FILE) << "1\n";
  a = c.Request({C("probe-0:runv", "ip link del d0")});
  EXPECT_EQ(a.status, 255);
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"probe-0:result", "-1"}}));
  EXPECT_EQ(c.Request({C("probe-0:run", "tc qdisc add dev d0 root noqueue")}).status, 255);
  EXPECT_EQ(box.Run({"ip", "-o", "link", "show", "d0"}).status, 0);
  Answer log = c.Request({Q("logger-0:getlog", "100")});
  // The factory's managers may have a command of their own refused
  // meanwhile: only this case's two count.
  size_t refused = 0;
  for (auto &item : log.items)
    for (const char *line : {"ip link del d0", "tc qdisc add dev d0 root noqueue"})
      refused += item.second.find(std::string("Refused outside the network namespace of the device root: ") + line) !=
                 std::string::npos;
  EXPECT_EQ(refused, 2u);
  // Commands that change no network still run.
  EXPECT_EQ(c.Request({C("probe-0:runv", "test a = b")}).status, 1);
  EXPECT_EQ(c.Request({C("probe-0:run", "exit 3")}).status, 3);
}

} // namespace
