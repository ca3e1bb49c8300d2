// The manager "bridge_vlan" from outside: orch-probe in a namespace box with
// veth pairs as member interfaces; the probe stands in for the member
// instances (their EVT_IFACE_UP and EVT_IFACE_DOWN) and records the bridge
// events; the bridges are read back with ip and bridge, the commands from
// orch's trace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_vlan_orch.h"
#include "calllog.h"
#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Hex;
using lantest::Iface;
using lantest::Items;
using lantest::Rec;

// Builds the configuration of one bridge instance. The ifaces text is inserted as markup, so it
// must be a run of Entry results or empty.
std::string Bridge(int n, const std::string &vlan, const std::string &active, const std::string &mgmt,
                   const std::string &ifaces, const std::string &name = "") {
  std::string b = "bridge_vlan-" + std::to_string(n);
  return "<" + b + "><settings><vlanid>" + vlan + "</vlanid><name>" + name + "</name><active>" + active +
         "</active><ismgmt>" + mgmt + "</ismgmt><ifaces>" + ifaces + "</ifaces></settings></" + b + ">";
}

// A negative index leaves the attribute out, which gives the kind of list that the bridge has to
// number by itself at start.
std::string Entry(const std::string &name, int index = -1) {
  return index < 0 ? "<iface>" + name + "</iface>"
                   : "<iface index=\"" + std::to_string(index) + "\">" + name + "</iface>";
}

// One row of the port table. Tagging "1" makes the member join a bridge with a nonzero VLAN id
// through a VLAN link, "0" makes it join directly.
std::string Port(const std::string &iface, const std::string &tagging) {
  return "<port><iface>" + iface + "</iface><name>p</name><pvid>1</pvid><tagging>" + tagging +
         "</tagging><portpriority>0</portpriority><funtag>0</funtag><funreg>0</funreg></port>";
}

// The tests compare this structure byte by byte through Hex, so it is cleared first: leftover
// bytes behind the texts or in padding would make equal events differ.
BridgeIfaceInfo_s BInfo(const char *bridge, const char *iface, uint32_t vlan) {
  BridgeIfaceInfo_s b;
  std::memset(&b, 0, sizeof b);
  PayloadSetText(b.bridge, sizeof b.bridge, bridge);
  PayloadSetText(b.iface, sizeof b.iface, iface);
  b.vlanid = vlan;
  return b;
}

// The command for a veth pair. The tests use the first end as the member interface and the second
// as the wire outside the bridge.
std::vector<std::string> Link(const std::string &a, const std::string &b) {
  return {"ip", "link", "add", a, "type", "veth", "peer", "name", b};
}

// Whether this kernel makes 802.1Q links (checked in a scratch namespace).
bool KernelHasVlan() {
  // Both commands must succeed. The scratch box keeps the trial links out of the box that the test
  // examines.
  gw::NsBox scratch(gw::NsBoxOptions{});
  return scratch.ok() && scratch.Run(Link("a0", "b0")).status == 0 &&
         scratch.Run({"ip", "link", "add", "link", "a0", "name", "a0.5", "type", "vlan", "id", "5"}).status == 0;
}

// Position of a command in the trace, or npos.
size_t At(const std::vector<std::string> &cmds, const std::string &c, size_t from = 0) {
  // The start is limited to the size of the trace, so a position of npos from an earlier search
  // begins at the end and finds nothing instead of running past it.
  auto it = std::find(cmds.begin() + static_cast<long>(std::min(from, cmds.size())), cmds.end(), c);
  return it == cmds.end() ? std::string::npos : static_cast<size_t>(it - cmds.begin());
}

// Received packets of an interface in the box's /proc/net/dev.
unsigned long long RxPackets(Gateway &g, const char *ifname) {
  unsigned long long v = 0;
  BridgeVlanNetDevCounter(g.Run({"cat", "/proc/net/dev"}).c_str(), ifname, "pkts_rcv", &v);
  return v;
}

const char kPorts[] = "<port_vlan><port_vlan-0><settings><ports>%PORTS%</ports></settings></port_vlan-0></port_vlan>";

// The 7 is the length of the marker "%PORTS%" and must change with it.
std::string PortVlan(const std::string &ports) {
  std::string s = kPorts;
  return s.replace(s.find("%PORTS%"), 7, ports);
}

// Each case has a gateway of its own, so it passes alone and in any order.
class BridgeVlan : public ::testing::Test {
 protected:
  // Bridge 0 is the management bridge on VLAN 1, bridge 1 uses VLAN 10 and bridge 2 VLAN 0;
  // bridges 3 and 4 are inactive. Bridge 3 has the indexes 0, 1 and 3, a gap that the index test
  // relies on, and bridge 4 has none, which sets off the numbering at start.
  void SetUp() override {
    std::string bridges = Bridge(0, "1", "1", "1", Entry("eth-0", 0) + Entry("wireless_ap-0", 1), "lan") +
                          Bridge(1, "10", "1", "0", Entry("eth-1", 0)) +
                          Bridge(2, "0", "1", "0", Entry("wireless_ap-1", 0) + Entry("eth-2", 1)) +
                          Bridge(3, "5", "0", "0", Entry("eth-1", 0) + Entry("wireless_ap-0", 1) +
                                                       Entry("wireless_core-0", 3)) +
                          Bridge(4, "6", "0", "0", Entry("a-1") + Entry("b-1") + Entry("c-1"));
    std::vector<std::vector<std::string>> setup;
    // The pairs stand for eth-0, eth-1, eth-2 and wireless_ap-1, in this order. Both ends are set
    // up because a veth end has no carrier while its peer is down.
    for (auto &pair : std::vector<std::pair<std::string, std::string>>{
             {"veth1", "wire1"}, {"eth1", "peer1"}, {"eth2", "peer2"}, {"wl1", "wlp1"}}) {
      setup.push_back(Link(pair.first, pair.second));
      setup.push_back({"ip", "link", "set", pair.first, "up"});
      setup.push_back({"ip", "link", "set", pair.second, "up"});
    }
    g_ = new Gateway("<bridge_vlan>" + bridges + "</bridge_vlan>" +
                         PortVlan(Port("eth-0", "0") + Port("eth-1", "1") + Port("wireless_ap-0", "1") +
                                  Port("wireless_ap-1", "1")),
                     "", setup);
    // A fatal failure here skips the test body, but TearDown still runs and deletes the gateway.
    ASSERT_TRUE(g_->ready());
    // These subscriptions decide what g.Events() can show. The bridges' own EVT_IFACE_UP and
    // EVT_IFACE_DOWN are not among them, so a test that expects those subscribes by itself.
    for (const char *t : {"EVT_BRIDGE_IFACE_ADDED", "EVT_BRIDGE_IFACE_DELETED", "EVT_BRIDGE_DELETED"})
      ASSERT_EQ(g_->Cmd("probe-0:subscribe", std::string("type=") + t), 0);
  }
  void TearDown() override {
    delete g_;
    g_ = nullptr;
  }
  static Gateway *g_;
};
Gateway *BridgeVlan::g_ = nullptr;

TEST_F(BridgeVlan, StartBuildsTheBridgeAndAsksItsMembers) {
  Gateway &g = *g_;
  std::vector<std::string> cmds = g.Commands();
  size_t del = At(cmds, "brctl delbr br0.1"), add = At(cmds, "brctl addbr br0.1"), fd = At(cmds, "brctl setfd br0.1 0");
  // Only the last position needs this check: if one of the other commands is missing, its position
  // is npos, the largest value, and a comparison below fails.
  ASSERT_NE(fd, std::string::npos);
  EXPECT_LT(del, add);
  EXPECT_LT(add, fd);
  std::string link = g.Run({"ip", "-d", "link", "show", "br0.1"});
  EXPECT_NE(link.find("bridge forward_delay 0 "), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  // The three active bridges are built; the inactive ones are not.
  for (const char *b : {"br1.10", "br2.0"}) EXPECT_EQ(g.box().Run({"ip", "link", "show", b}).status, 0) << b;
  for (const char *b : {"br3.5", "br4.6"}) EXPECT_NE(g.box().Run({"ip", "link", "show", b}).status, 0) << b;
  // The bridge's own announcement was heard once (the port table lists it).
  Answer up = g.Req({Q("port_vlan-0:upIfaces")});
  // The table could list br0.1 twice if the announcement had been taken twice, so the entries are
  // counted and not just searched.
  EXPECT_EQ(std::count(up.items.begin(), up.items.end(),
                       std::make_pair(std::string("port_vlan-0:upIface0.name"), std::string("br0.1"))),
            1);
  EXPECT_EQ(up.items[1], std::make_pair(std::string("port_vlan-0:upIface0.instance"), std::string("bridge_vlan-0")));
  // Members are followed and were asked for their interfaces.
  Answer subs = g.Req({Q("event-0:events_of", "eth-0")});
  std::set<std::string> got;
  // The answer comes in groups of three items. The first value is the event and the third the
  // subscriber, joined here into one text; the bound i + 2 keeps an incomplete group from being
  // read.
  for (size_t i = 0; i + 2 < subs.items.size(); i += 3) got.insert(subs.items[i].second + ">" + subs.items[i + 2].second);
  EXPECT_TRUE(got.count("EVT_IFACE_UP>bridge_vlan-0") && got.count("EVT_IFACE_DOWN>bridge_vlan-0"));
  std::vector<std::string> tap = g.Recorded("tap");
  // The tap also holds events addressed to other instances, such as this question to eth-0, which
  // the probe's own list would not show.
  EXPECT_NE(std::find(tap.begin(), tap.end(), Rec("EVT_QUERY_IFACE", "bridge_vlan-0", "eth-0", "")), tap.end());
  // The index migration of bridge_vlan-4 saved the configuration.
  EXPECT_EQ(ShellOutput("xmllint --noout " + g.root().Root() + "/var/config.xml 2>&1; echo $?"), "0\n");
  // Its answer to EVT_QUERY_IFACE.
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE to=bridge_vlan-0"), 0);
  // A direct question is answered to the asker alone, so the expected record names probe-0 as its
  // destination.
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IFACE_UP", "bridge_vlan-0", "probe-0", Hex(Iface("br0.1", 1)))}));
}

TEST_F(BridgeVlan, MembersJoinAndLeave) {
  Gateway &g = *g_;
  g.Events();  // forget what came before
  // An untagged member of the VLAN-1 bridge, announced once.
  ASSERT_EQ(g.Up("eth-0", Iface("veth1")), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_BRIDGE_IFACE_ADDED", "bridge_vlan-0", "",
                                                      Hex(BInfo("br0.1", "veth1", 1)))}));
  std::string blink = g.Run({"bridge", "link", "show", "dev", "veth1"});
  EXPECT_NE(blink.find("veth1@wire1:"), std::string::npos) << blink;
  EXPECT_NE(blink.find(" master br0.1 "), std::string::npos) << blink;
  // The same interface announced again must cause neither a second event nor a second addif; the
  // log line is its only trace.
  ASSERT_EQ(g.Up("eth-0", Iface("veth1")), 0);
  EXPECT_TRUE(g.Events().empty());
  EXPECT_NE(g.Log().find("Iface(veth1) is already added.\n"), std::string::npos);
  EXPECT_EQ(g.Count("brctl addif br0.1 veth1"), 1u);

  // A tagged member of the VLAN-10 bridge joins as its VLAN link; the
  // event names the interface itself.
  ASSERT_EQ(g.Up("eth-1", Iface("eth1")), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_BRIDGE_IFACE_ADDED", "bridge_vlan-1", "",
                                                      Hex(BInfo("br1.10", "eth1", 10)))}));
  std::vector<std::string> cmds = g.Commands();
  size_t vadd = At(cmds, "vconfig add eth1 10");
  ASSERT_NE(vadd, std::string::npos);
  // The search begins at the vconfig command, so it also proves the order: the VLAN link has to
  // exist before it can be added to the bridge.
  EXPECT_NE(At(cmds, "brctl addif br1.10 eth1.10", vadd), std::string::npos);
  EXPECT_NE(g.Run({"ip", "-o", "link", "show", "master", "br1.10"}).find("eth1.10@eth1"), std::string::npos);
  std::string sub = g.Run({"ip", "-d", "link", "show", "eth1.10"});
  if (KernelHasVlan()) {
    EXPECT_NE(sub.find("vlan protocol 802.1Q id 10"), std::string::npos) << sub;
    std::printf("ok: bridge_vlan made eth1.10 a real 802.1Q member of br1.10\n");
  } else {
    // With GW_BED set in the environment, missing VLAN support counts as a failure. Without it the
    // test accepts the macvlan placeholder and says on its output that 802.1Q was not checked.
    EXPECT_EQ(std::getenv("GW_BED"), nullptr) << "the bed's kernel makes no vlan link";
    std::printf("802.1Q not checked: this kernel makes no vlan link (\"Unknown device type\"); "
                "eth1.10 is vconfig's macvlan placeholder\n");
    EXPECT_NE(sub.find("macvlan"), std::string::npos) << sub;
  }

  // A wireless member of the VLAN-0 bridge hears of its addition itself;
  // an Ethernet member causes no event at all.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Up("wireless_ap-1", Iface("wl1")), 0);
  ASSERT_EQ(g.Up("eth-2", Iface("eth2")), 0);
  g.Settle();
  std::vector<std::string> tap = g.Recorded("tap");
  EXPECT_TRUE(g.Events().empty());
  // The event is addressed to wireless_ap-1 itself, so it appears on the tap while g.Events()
  // stays empty.
  EXPECT_EQ(std::count(tap.begin(), tap.end(),
                       Rec("EVT_BRIDGE_IFACE_ADDED", "bridge_vlan-2", "wireless_ap-1", Hex(BInfo("br2.0", "wl1", 0)))),
            1);
  EXPECT_EQ(std::count_if(tap.begin(), tap.end(), [](const std::string &t) { return t.find("destination=eth-2") != std::string::npos; }), 0);
  // The port table marks wireless_ap-1 as tagged, yet on VLAN 0 it joins under its plain name,
  // without a VLAN link.
  EXPECT_EQ(g.Count("brctl addif br2.0 wl1"), 1u);
  EXPECT_EQ(g.Count("brctl addif br2.0 eth2"), 1u);
  std::string ports = g.Run({"ip", "-o", "link", "show", "master", "br2.0"});
  EXPECT_NE(ports.find(" wl1@wlp1:"), std::string::npos);
  EXPECT_NE(ports.find(" eth2@peer2:"), std::string::npos);

  // The wireless member goes: removed and announced; eth-0 going changes
  // nothing; another member going is only forgotten.
  ASSERT_EQ(g.Down("wireless_ap-1", Iface("wl1")), 0);
  ASSERT_EQ(g.Down("eth-0", Iface("veth1")), 0);
  ASSERT_EQ(g.Down("eth-2", Iface("eth2")), 0);
  // Three members go down but only one event is expected, for the wireless one. veth1 and eth2
  // remain ports of their bridges, as the checks below confirm.
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_BRIDGE_IFACE_DELETED", "bridge_vlan-2", "",
                                                      Hex(BInfo("br2.0", "wl1", 0)))}));
  EXPECT_EQ(g.Count("brctl delif br2.0 wl1"), 1u);
  EXPECT_NE(g.Run({"ip", "-o", "link", "show", "master", "br0.1"}).find(" veth1@wire1:"), std::string::npos);
  ports = g.Run({"ip", "-o", "link", "show", "master", "br2.0"});
  EXPECT_EQ(ports.find(" wl1@"), std::string::npos);
  EXPECT_NE(ports.find(" eth2@"), std::string::npos);

  // A name that is no interface name reaches no shell.
  unlink("/tmp/p");
  // If this name reached a shell unquoted, the part after the semicolon would run and create
  // /tmp/p. The file is removed beforehand, so one left by an earlier run cannot fail the check.
  ASSERT_EQ(g.Up("eth-2", Iface("x;touch /tmp/p")), 0);
  ASSERT_EQ(g.Up("wireless_ap-1", Iface("$(id)")), 0);
  g.Settle();
  struct stat st;
  EXPECT_NE(stat("/tmp/p", &st), 0);
  EXPECT_NE(g.Log().find("Invalid interface name x;touch /tmp/p of eth-2: not added\n"), std::string::npos);
  // The trace is searched as well, because the missing file alone would not show that no command
  // carried the text.
  for (auto &c : g.Commands()) EXPECT_EQ(c.find("touch"), std::string::npos) << c;
  // The member that is back with its interface joins again.
  ASSERT_EQ(g.Up("eth-2", Iface("eth2")), 0);
  g.Settle();
  // The first addif dates from before the member went down. Its going made the bridge forget it,
  // so the return is taken as new and not as already added.
  EXPECT_EQ(g.Count("brctl addif br2.0 eth2"), 2u);

  // A member that is not listed is refused.
  ASSERT_EQ(g.Up("eth-7", Iface("eth7")), 0);
  // bridge_vlan-1 does not list eth-7, so this event is addressed to it directly; that way it
  // arrives without depending on a subscription.
  ASSERT_EQ(g.Send("type=EVT_IFACE_UP from=eth-7 to=bridge_vlan-1 data=" + Hex(Iface("eth7"))), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("Couldn't find instance eth-7 in ifaces list\n"), std::string::npos);
}

// Every counter name from its own column of the interface's line, the
// name matched whole (not "eth0.5" or "eth01"), 64-bit values kept.
TEST(NetDevCounter, ColumnsAndWholeNames) {
  // The numbers tell where a value came from: eth0.5 counts from 900, eth01 from 800 and eth from
  // 700, each rising by one per column. The two similar longer names stand before eth0, so a
  // search by prefix would stop at the wrong line.
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "eth0.5: 900 901 902 903 904 905 906 907 908 909 910 911 912 913 914 915\n"
      " eth01: 800 801 802 803 804 805 806 807 808 809 810 811 812 813 814 815\n"
      "  eth0: 4294967296 11 12 13 14 15 16 17 18446744073709551615 19 20 21 22 23 24 25\n"
      "   eth: 700 701 702 703 704 705 706 707 708 709 710 711 712 713 714 715\n";
  // Columns counted from 0: 0 to 7 are received, 8 to 15 sent. "dropped rx packets" is column 3
  // with 13, "dropped tx packets" column 11 with 21. The byte counters hold 4294967296, one more
  // than 32 bits can store, and 18446744073709551615, the largest 64-bit value.
  const std::pair<const char *, unsigned long long> counters[] = {
      {"byts_rcv", 4294967296ULL},          {"pkts_rcv", 11},           {"dropped rx packets", 13},
      {"multicast rx packets", 17},         {"byts_snt", 18446744073709551615ULL}, {"pkts_snt", 19},
      {"dropped tx packets", 21},
  };
  for (auto &c : counters) {
    unsigned long long v = 0;
    EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth0", c.first, &v), 0) << c.first;
    EXPECT_EQ(v, c.second) << c.first;
  }
  unsigned long long v = 0;
  EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth0.5", "pkts_rcv", &v), 0);
  EXPECT_EQ(v, 901u);
  EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth", "pkts_rcv", &v), 0);
  EXPECT_EQ(v, 701u);
  // "colls" is a word of the table's heading but no counter name the function accepts. The next
  // two fail on the interface: eth1 has no line, and "eth0." is only the beginning of eth0.5.
  EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth0", "colls", &v), -1);
  EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth1", "pkts_rcv", &v), -1);
  EXPECT_EQ(BridgeVlanNetDevCounter(text.c_str(), "eth0.", "pkts_rcv", &v), -1);
}

TEST_F(BridgeVlan, QueriesAndCounters) {
  Gateway &g = *g_;
  Answer a = g.Req({Q("bridge_vlan-0:checkTagging", "wireless_ap-0"), Q("bridge_vlan-0:checkTagging", "eth-0"),
                    Q("bridge_vlan-0:validVLANx"), Q("bridge_vlan-0:ethstats", "no such counter")});
  // The answer's key holds just the first five characters of the member's name, so "wireless_ap-0"
  // becomes "wirel" while "eth-0" stays whole. The values follow the tagging of the port table.
  // "validVLANx" is answered as validVLAN, and an unknown counter gives "0" instead of an error.
  EXPECT_EQ(a.items, (Items{{"bridge_vlan-0:checktag.wirel", "1"},
                            {"bridge_vlan-0:checktag.eth-0", "0"},
                            {"bridge_vlan-0:validVLAN", "true"},
                            {"bridge_vlan-0:stat", "0"}}));
  EXPECT_EQ(g.Req({Q("bridge_vlan-0:nothing")}).status, 1);
  EXPECT_EQ(g.Cmd("bridge_vlan-0:nothing"), 1);
  // bridge_vlan-3 is inactive and its device was never built, so a valid counter name also reads
  // as 0.
  EXPECT_EQ(g.Req({Q("bridge_vlan-3:ethstats", "pkts_rcv")}).items, (Items{{"bridge_vlan-3:stat", "0"}}));

  // Broadcast pings leave wire1 and arrive on br0.1 through its port veth1.
  ASSERT_EQ(g.Up("eth-0", Iface("veth1")), 0);
  g.Settle();
  // A broadcast needs no address resolution, so the pings leave although nobody on the subnet has
  // to answer. For the same reason the exit status of ping is not checked.
  ASSERT_EQ(g.box().Run({"ip", "addr", "add", "192.168.77.2/24", "broadcast", "192.168.77.255", "dev", "wire1"}).status, 0);
  unsigned long long before = RxPackets(g, "br0.1");
  g.box().Run({"/usr/bin/ping", "-b", "-c", "3", "-i", "0.2", "-W", "1", "-I", "wire1", "192.168.77.255"});
  std::string stat;
  // Asks again until the counter has risen by the three pings, since a single reading could come
  // too early.
  ASSERT_TRUE(gw::WaitUntil([&] {
    Answer s = g.Req({Q("bridge_vlan-0:ethstats", "pkts_rcv")});
    stat = s.items.empty() ? "" : s.items[0].second;
    return std::strtoull(stat.c_str(), nullptr, 10) >= before + 3;
  }, 5000, 50)) << stat;
  // Read after the last answer, so it is an upper limit for a counter that only rises. A range is
  // tested and not an exact value because other frames on the link count too.
  unsigned long long after = RxPackets(g, "br0.1");
  unsigned long long got = std::strtoull(stat.c_str(), nullptr, 10);
  EXPECT_GE(got, before + 3);
  EXPECT_LE(got, after);
  Answer bytes = g.Req({Q("bridge_vlan-0:ethstats", "byts_rcv")});
  ASSERT_EQ(bytes.items.size(), 1u);
  EXPECT_GT(std::strtoull(bytes.items[0].second.c_str(), nullptr, 10), 0u);
}

TEST_F(BridgeVlan, ApplyRemoveAndManagementProtection) {
  Gateway &g = *g_;
  g.Events();
  // Adds the bridges' own interface events to what the probe hears. This is why removals below
  // show two events and a rebuild three.
  for (const char *t : {"EVT_IFACE_DOWN", "EVT_IFACE_UP"})
    for (const char *from : {"bridge_vlan-0", "bridge_vlan-1", "bridge_vlan-2"})
      ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=" + from), 0);

  // The management bridge is kept by delete_bridge, rebuilt by apply.
  EXPECT_EQ(g.Cmd("bridge_vlan-0:delete_bridge"), 1);
  EXPECT_TRUE(g.Events().empty());
  EXPECT_NE(g.Log().find("Deleting management-vlan is not permitted"), std::string::npos);
  EXPECT_EQ(g.box().Run({"ip", "link", "show", "br0.1"}).status, 0);
  // The bridge was already built at start, so apply is measured as one more addbr than before, not
  // as a fixed number.
  size_t builds = g.Count("brctl addbr br0.1");
  EXPECT_EQ(g.Cmd("bridge_vlan-0:apply"), 0);
  // The order matters: the bridge is reported deleted and its interface down before the new one is
  // announced as up. The deletion names only the bridge, leaving the member empty and the VLAN id
  // 0.
  EXPECT_EQ(g.Events(), (std::vector<std::string>{
                            Rec("EVT_BRIDGE_DELETED", "bridge_vlan-0", "", Hex(BInfo("br0.1", "", 0))),
                            Rec("EVT_IFACE_DOWN", "bridge_vlan-0", "", Hex(Iface("br0.1"))),
                            Rec("EVT_IFACE_UP", "bridge_vlan-0", "", Hex(Iface("br0.1", 1)))}));
  EXPECT_EQ(g.Count("brctl addbr br0.1"), builds + 1);
  EXPECT_EQ(g.box().Run({"ip", "link", "show", "br0.1"}).status, 0);
  // A bridge that was never built has nothing to remove: done, silently.
  EXPECT_EQ(g.Cmd("bridge_vlan-3:delete_bridge"), 0);
  EXPECT_TRUE(g.Events().empty());

  // delete_bridge removes an ordinary bridge with its VLAN links (the
  // member's own interface stays); a second one repeats the removal.
  ASSERT_EQ(g.Up("eth-1", Iface("eth1")), 0);
  g.Settle();
  g.Events();  // eth1 joining br1.10, when it was down before
  EXPECT_EQ(g.Cmd("bridge_vlan-1:delete_bridge"), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{
                            Rec("EVT_BRIDGE_DELETED", "bridge_vlan-1", "", Hex(BInfo("br1.10", "", 0))),
                            Rec("EVT_IFACE_DOWN", "bridge_vlan-1", "", Hex(Iface("br1.10")))}));
  EXPECT_GE(g.Count("for D in `brctl showif br1.10`;do vconfig rem $D;done"), 1u);
  EXPECT_NE(g.box().Run({"ip", "link", "show", "br1.10"}).status, 0);
  EXPECT_NE(g.box().Run({"ip", "link", "show", "eth1.10"}).status, 0);
  EXPECT_EQ(g.box().Run({"ip", "link", "show", "eth1"}).status, 0);
  EXPECT_EQ(g.Cmd("bridge_vlan-1:delete_bridge"), 0);
  // The repeated command again sends the deletion and the down event although the device is
  // already gone, unlike bridge_vlan-3, which was never built and stays silent.
  EXPECT_EQ(g.Events().size(), 2u);

  // apply with active 0: removed, announced, members no longer followed.
  EXPECT_EQ(g.Tx("bridge_vlan-2", {{UIKEY_SET, "bridge_vlan-2:active", "0"}}, true).status, 0);
  EXPECT_EQ(g.Cmd("bridge_vlan-2:apply"), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{
                            Rec("EVT_BRIDGE_DELETED", "bridge_vlan-2", "", Hex(BInfo("br2.0", "", 0))),
                            Rec("EVT_IFACE_DOWN", "bridge_vlan-2", "", Hex(Iface("br2.0")))}));
  EXPECT_NE(g.box().Run({"ip", "link", "show", "br2.0"}).status, 0);
  // Looks through the subscriptions to each former member. One left behind would let a later
  // EVT_IFACE_UP reach the inactive bridge.
  for (const char *member : {"wireless_ap-1", "eth-2"}) {
    Answer subs = g.Req({Q("event-0:events_of", member)});
    for (auto &kv : subs.items) EXPECT_NE(kv.second, "bridge_vlan-2") << member;
  }
  // Its query answer now names no bridge.
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE to=bridge_vlan-2"), 0);
  // An inactive bridge still answers, with an empty interface name, so the asker is not left
  // waiting.
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IFACE_UP", "bridge_vlan-2", "probe-0", Hex(Iface("")))}));
}

TEST_F(BridgeVlan, MemberKeysAndIndexMigration) {
  Gateway &g = *g_;
  // The list without indexes was numbered at start and saved.
  std::string saved = g.root().Read("/var/config.xml");
  EXPECT_NE(saved.find("<iface index=\"0\">a-1</iface>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<iface index=\"1\">b-1</iface>"), std::string::npos);
  EXPECT_NE(saved.find("<iface index=\"2\">c-1</iface>"), std::string::npos);
  EXPECT_EQ(ShellOutput("xmllint --noout " + g.root().Root() + "/var/config.xml 2>&1; echo $?"), "0\n");

  const std::string b = "bridge_vlan-3";
  // get returns the items of the answer and set the status, because a read is judged by its
  // content and a write by its code.
  auto get = [&](const std::string &key, const std::string &value = "") {
    return g.Tx(b, {{UIKEY_GET, b + ":" + key, value}}).items;
  };
  auto set = [&](const std::string &key, const std::string &value) {
    return g.Tx(b, {{UIKEY_SET, b + ":" + key, value}}, true).status;
  };
  // no_bridge is reported as "0" although the configuration in SetUp does not contain it.
  EXPECT_EQ(get("settings"), (Items{{b + ":vlanid", "5"}, {b + ":name", ""}, {b + ":active", "0"},
                                    {b + ":ismgmt", "0"}, {b + ":no_bridge", "0"}}));
  // wireless_core-0 is configured at index 3 but not listed here. Its index still counts as taken,
  // as the next steps show.
  EXPECT_EQ(get("ifaces"), (Items{{b + ":iface0", "eth-1"}, {b + ":iface1", "wireless_ap-0"}}));
  EXPECT_EQ(set("addIface", "eth-5"), 0);
  // The indexes 0, 1 and 3 are in use, so the new entry fills the gap at 2 and is not given 4.
  EXPECT_EQ(get("iface_index", "eth-5"), (Items{{b + ":iface_index", "2"}}));
  EXPECT_EQ(set("addIface", "eth-1"), 2);
  // The value is the index, a slash and the new name. Index 9 does not exist and gives 1; a value
  // without a slash gives 22.
  EXPECT_EQ(set("alterIface", "3/wireless_ap-1"), 0);
  EXPECT_EQ(get("iface_name", "3"), (Items{{b + ":iface_name", "wireless_ap-1"}}));
  EXPECT_EQ(set("alterIface", "9/x"), 1);
  EXPECT_EQ(set("alterIface", "3"), 22);
  EXPECT_EQ(get("iface_name", "9"), Items{});
  EXPECT_EQ(set("delIface", "eth-1"), 0);
  // Deleting a member that is already gone counts as success and only leaves a log line.
  EXPECT_EQ(set("delIface", "eth-1"), 0);
  EXPECT_NE(g.Log().find("Interface to be deleted could not be found!\n"), std::string::npos);
  EXPECT_EQ(set("delIfaceIndex", "1"), 0);
  // The numbers in these keys are positions in the answer, not indexes: wireless_ap-1 has index 3
  // and eth-5 has index 2.
  EXPECT_EQ(get("ifaces"), (Items{{b + ":iface0", "wireless_ap-1"}, {b + ":iface1", "eth-5"}}));
  EXPECT_EQ(set("name", "guest"), 0);
  // A key the bridge does not have, and an id it would read as another
  // number, are refused; the stored id stays.
  EXPECT_EQ(set("whatever", "1"), 1);
  // Keys are matched with their case, so "vlanId" is unknown and gives 1, while a bad value for
  // the right key gives 22. The value 4095 is refused because 802.1Q reserves it and 4094 is the
  // highest usable id.
  EXPECT_EQ(set("vlanId", "7"), 1);
  for (const char *bad : {"abc", "4095", "-1", "7x", ""}) EXPECT_EQ(set("vlanid", bad), 22) << bad;
  EXPECT_EQ(get("settings")[0], (std::pair<std::string, std::string>{b + ":vlanid", "5"}));
  EXPECT_EQ(g.Tx(b, {{UIKEY_GET, b + ":nothing", ""}}).status, 1);
  EXPECT_NE(g.Log().find("Get-bridge_vlan-3: Invalid key nothing\n"), std::string::npos);
  // With every index in use the next entry gets -1.
  std::vector<Item> adds;
  // Only 2 and 3 are taken, which leaves 30 of the indexes 0 to 31. n-0 and n-1 get 0 and 1, n-2
  // gets 4, and so on up to n-29 with 31. The 31st entry, n-30, finds none free but is still
  // stored, and the transaction succeeds.
  for (int i = 0; i < 31; i++) adds.push_back({UIKEY_SET, b + ":addIface", "n-" + std::to_string(i)});
  ASSERT_EQ(g.Tx(b, adds, true).status, 0);
  EXPECT_EQ(get("iface_index", "n-29"), (Items{{b + ":iface_index", "31"}}));
  EXPECT_EQ(get("iface_index", "n-30"), (Items{{b + ":iface_index", "-1"}}));
}

}  // namespace
