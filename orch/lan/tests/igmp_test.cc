// The multicast managers from outside: orch-probe with the stand-in process
// controller in a namespace box, the platform igmpproxy (this kernel has no
// multicast routing: it checks its file and waits), the brsnoop emulation
// behind /proc/igmp_snoop_info and real iptables. The bridge and WAN events
// come from the probe. Each case has a gateway of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bridge_vlan_orch.h"
#include "calllog.h"
#include "gw/testtime.h"
#include "lan_gateway.h"
#include "netpayload.h"

namespace {

using Words = std::vector<std::string>;
using lantest::Hex;

// G and S only build items. Nothing is sent until Gateway::Tx puts them between begin_transaction
// and end_transaction.
Item G(const std::string &k) { return {UIKEY_GET, k, ""}; }
Item S(const std::string &k, const std::string &v) { return {UIKEY_SET, k, v}; }

// Only bridge_vlan-0 is listed, so a member event from another bridge, such as bridge_vlan-5,
// counts as foreign. Both fixtures below use this element.
const char kSnoopConfig[] =
    "<igmpsnoop_bridge><igmpsnoop_bridge-0><settings><enabled>1</enabled>"
    "<vlans><vlan>bridge_vlan-0</vlan></vlans></settings></igmpsnoop_bridge-0></igmpsnoop_bridge>";
// The two proxy instances wait for different interfaces: igmpproxy-0 for wan-1 and bridge_vlan-1,
// igmpproxy-1 for br_up-7, bridge_vlan-8 and bridge_vlan-9. Keep the names apart: the tests read
// the same /var/igmpproxy.conf and the same igmp_filter chain for both, so a case must not wake
// the other instance by accident.
const std::string kConfig = std::string(kSnoopConfig) +
    // igmpproxy-0 has no subtree; a second instance holds what Set cannot
    // make: index 12 and an altnet a restored configuration could carry.
    "<igmpproxy><igmpproxy-1><settings><enabled>1</enabled><quickleave>0</quickleave>"
    "<upifinst>br_up-7</upifinst><upthreshold>1</upthreshold><upratelimit>0</upratelimit>"
    "<acl><altnet>1.2.3.0/24;touch /tmp/p</altnet><altnet>10.2.0.0/16</altnet></acl>"
    "<downifaces><iface index=\"1\"><downifinst>bridge_vlan-8</downifinst><downthreshold>1</downthreshold>"
    "<downratelimit>0</downratelimit></iface><iface index=\"12\"><downifinst>bridge_vlan-9</downifinst>"
    "<downthreshold>1</downthreshold><downratelimit>0</downratelimit></iface></downifaces>"
    "</settings></igmpproxy-1></igmpproxy>";

// Owned by the running fixture: SetUp makes it and TearDown deletes it. It is a global so that the
// free helpers below can reach the gateway without a parameter.
lantest::Gateway *g_gw = nullptr;

// Valid only between SetUp and TearDown; the pointer is not checked.
lantest::Gateway &Gw() { return *g_gw; }

class IgmpGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the Gateway is made: its constructor starts orch, and a later setenv would
    // not reach a process that is already running.
    setenv("ORCH_TIMER_SCALE", "10", 1);
    // The chain has to exist before orch starts. The tests then expect the manager to fill and
    // empty it but never to remove it, so an idle proxy leaves exactly "-N igmp_filter".
    std::vector<Words> setup = {{"iptables", "-N", "igmp_filter"}};
    for (const char *pair : {"ppp0:10.1.0.1/24", "br0.1:192.168.1.1/24", "br2.0:", "eth1:", "wl0:"}) {
      std::string name(pair, std::strchr(pair, ':')), addr = std::strchr(pair, ':') + 1;
      // Plain veth ends take the names of the WAN link, the bridges and the ports, since the cases
      // need names and addresses but no traffic.
      setup.push_back({"ip", "link", "add", name, "type", "veth", "peer", "name", "p-" + name});
      if (!addr.empty()) setup.push_back({"ip", "addr", "add", addr, "dev", name});
      setup.push_back({"ip", "link", "set", name, "up"});
    }
    // The empty second argument keeps the factory's defaults.xml, and the final true starts the
    // process controller whose log Starts and Ends read. A setup command that fails leaves ready()
    // false.
    g_gw = new lantest::Gateway(kConfig, "", setup, true);
    ASSERT_TRUE(g_gw->ready());
    ASSERT_EQ(g_gw->Cmd("probe-0:subscribe", "type=EVT_INST_STOPPED"), 0);
  }
  // Runs also when an ASSERT in SetUp failed, as g_gw is set before the first of them. The
  // variable is removed so that a fixture that does not set it, such as IgmpSnoopOverBridge, does
  // not inherit it.
  void TearDown() override {
    delete g_gw;
    g_gw = nullptr;
    unsetenv("ORCH_TIMER_SCALE");
  }
};
// The two empty classes only give the snooping and proxy cases suite names of their own; the
// environment is the same.
class IgmpSnoop : public IgmpGateway {};
class IgmpProxy : public IgmpGateway {};

// Snooping over the bridge manager itself: bridge_vlan-0 makes br0.1 with
// the members eth1 (eth-0) and wl0 (wireless_ap-0).
class IgmpSnoopOverBridge : public ::testing::Test {
 protected:
  // Neither a process controller nor a timer scale is set up here, as no daemon is started by
  // these cases. There is no br0.1 in the setup because the bridge manager has to make it.
  void SetUp() override {
    std::vector<Words> setup;
    for (const char *name : {"eth1", "wl0"}) {
      setup.push_back({"ip", "link", "add", name, "type", "veth", "peer", "name", std::string("p-") + name});
      setup.push_back({"ip", "link", "set", name, "up"});
    }
    g_gw = new lantest::Gateway(std::string(kSnoopConfig) +
                                    "<bridge_vlan><bridge_vlan-0><settings><vlanid>1</vlanid><name>lan</name>"
                                    "<active>1</active><ismgmt>0</ismgmt><ifaces><iface index=\"0\">eth-0</iface>"
                                    "<iface index=\"1\">wireless_ap-0</iface></ifaces></settings></bridge_vlan-0>"
                                    "</bridge_vlan>",
                                "", setup);
    ASSERT_TRUE(g_gw->ready());
  }
  void TearDown() override {
    delete g_gw;
    g_gw = nullptr;
  }
};

// iptables -S prints the chain's own "-N" line before its rules, so an empty chain reads "-N
// igmp_filter\n" and a missing one cannot be mistaken for it.
std::string Iptables() { return Gw().Run({"iptables", "-S", "igmp_filter"}); }

// An event's data= is the payload struct written as hex, two digits a byte. The mask matches the
// /24 addresses given in SetUp.
std::string IpHex(const char *ifname, const char *ip) {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, "255.255.255.0", "", "", "", 0);
  return Hex(r);
}

std::string BridgeHex(const char *bridge, const char *member) {
  BridgeIfaceInfo_s b;
  // Cleared first because the whole struct goes out as hex, including the bytes behind the short
  // names.
  std::memset(&b, 0, sizeof b);
  PayloadSetText(b.bridge, sizeof b.bridge, bridge);
  PayloadSetText(b.iface, sizeof b.iface, member);
  return Hex(b);
}

// Holds one argument list per start since the gateway was made, so index 2 is the third start of
// the case and not the third since some later step.
std::vector<Words> Starts(const std::string &inst) { return Gw().PcStarts(inst); }

size_t Ends(const std::string &inst) { return Gw().PcEnds(inst); }

// n is the running total, not the number of new starts: a case that has already seen one start
// waits for 2.
bool WaitStarts(const std::string &inst, size_t n) {
  return gw::WaitUntil([&] { return Starts(inst).size() >= n; }, 20000, 50);
}

// The commands the brsnoop emulation took, in order.
Words SnoopCalls() {
  // The log is read afresh on each call. A whole command such as "iface add eth1" is one argument,
  // so argv[0] is all of it.
  Words out;
  for (auto &l : gw::ParseCallLog(Gw().root().Read("/var/log/igmp_snoop.calls")))
    if (!l.argv.empty()) out.push_back(l.argv[0]);
  return out;
}

// Used with a mark: take SnoopCalls().size(), act, then compare what was added. The min keeps the
// start inside the list, so a mark of 5 with 4 calls logged gives an empty list instead of an
// iterator past the end.
Words SnoopCallsSince(size_t from) {
  Words all = SnoopCalls();
  return Words(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

// Reads inside a transaction, whose own cfgmgr-0 items are dropped so that callers can compare the
// instance's answer exactly, order included.
lantest::Items Get(const std::string &inst, const std::string &key) {
  Answer a = Gw().Tx(inst, {G(inst + ":" + key)});
  EXPECT_EQ(a.status, 0) << key;
  lantest::Items out;
  for (auto &kv : a.items)
    if (kv.first.rfind("cfgmgr-0:", 0) != 0)
      out.push_back(kv);
  return out;
}

// Goes out without a transaction. items is overwritten even when the query fails, so it never
// keeps the result of an earlier call.
int Query(const std::string &key, const std::string &value, lantest::Items *items = nullptr) {
  Answer a = Gw().Req({Q("igmpsnoop_bridge-0:" + key, value)});
  if (items) *items = a.items;
  return a.status;
}

// The status of a query the manager leaves unanswered. A refused Set gives other codes: 21 for an
// unknown key and 22 for a value that is not accepted.
const int kNoAnswer = -1;

// br0.1 comes up with the members eth1 and wl0.
void JoinMembers() {
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test too.
  ASSERT_EQ(Gw().Up("bridge_vlan-0", lantest::Iface("br0.1", 1)), 0);
  for (const char *m : {"eth1", "wl0"})
    ASSERT_EQ(Gw().Send("type=EVT_BRIDGE_IFACE_ADDED from=bridge_vlan-0 data=" + BridgeHex("br0.1", m)), 0);
  // The events are only queued when Send returns. The module's call log is complete once Settle's
  // lowest-priority marker has come through.
  Gw().Settle();
}

// "apply" reads the record afresh; the upstream and downstream answer its
// queries, as the WAN and bridge managers do.
void Apply() {
  // The running daemon is stopped first; its restart finds no upstream
  // interface yet and waits for the answers.
  size_t ended = Gw().PcEnds("igmpproxy-0");
  // The ends were counted before this command, so a daemon that stops at once is still noticed by
  // the wait below.
  ASSERT_EQ(Gw().Cmd("igmpproxy-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Gw().PcEnds("igmpproxy-0") > ended; }, 20000, 50));
  Gw().Settle();
  // The address event names the interface as well, so no EVT_IFACE_UP from wan-1 is needed here.
  ASSERT_EQ(Gw().Send("type=EVT_IP_ASSIGNED from=wan-1 data=" + IpHex("ppp0", "10.1.0.1")), 0);
  ASSERT_EQ(Gw().Up("bridge_vlan-1", lantest::Iface("br0.1", 1)), 0);
}

TEST_F(IgmpSnoop, MembersReachTheModule) {
  lantest::Gateway &gw = Gw();
  Words cmds = gw.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "insmod /lib/modules/quelmar/brsnoop.ko"), cmds.end());
  // The command trace shows that orch issued the insmod; this log shows that the program was
  // really run with that path.
  EXPECT_NE(gw.root().Read("/var/log/insmod.calls").find("/lib/modules/quelmar/brsnoop.ko"), std::string::npos);
  EXPECT_EQ(Query("get_iface", "0"), kNoAnswer);  // before any pre_query

  ASSERT_NO_FATAL_FAILURE(JoinMembers());
  // The purge comes from the instance's start, before any member is known. Only wl0 gets the flag,
  // and always after its add, because the flag is kept in the interface's record in the module.
  EXPECT_EQ(SnoopCalls(), (Words{"iface purge", "iface add eth1", "iface add wl0", "ifaceflags wl0 enable mcast2ucast"}));
  // The module's own dump: both ports, wl0 with its flag.
  std::string dump = gw.root().Read("/proc/igmp_snoop_info");
  // The leading newline ties the match to the start of a line. An unflagged port such as eth1 has
  // nothing but a space after its colon.
  EXPECT_NE(dump.find("\nwl0: mcast2ucast \n\tgroups:\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\neth1: \n\tgroups:\n"), std::string::npos) << dump;
  // A restart purges and adds the members again, wl0 with its flag.
  size_t mark = SnoopCalls().size();
  ASSERT_EQ(gw.Cmd("igmpsnoop_bridge-0:restart"), 0);
  // The members are replayed in the opposite order to their joining: eth1 joined first and is
  // added last.
  EXPECT_EQ(SnoopCallsSince(mark),
            (Words{"iface purge", "iface add wl0", "ifaceflags wl0 enable mcast2ucast", "iface add eth1"}));
  dump = gw.root().Read("/proc/igmp_snoop_info");
  EXPECT_NE(dump.find("\nwl0: mcast2ucast \n\tgroups:\n"), std::string::npos) << dump;

  lantest::Items items;
  // pre_query takes a snapshot of the module's read-out and the following queries answer from it.
  // post_query drops it, which is why iface_count falls from 2 to 0 below while still being
  // answered.
  EXPECT_EQ(Query("pre_query", ""), 0);
  EXPECT_EQ(Query("iface_count", "", &items), 0);
  EXPECT_EQ(items, (lantest::Items{{"igmpsnoop_bridge-0:iface_count", "2"}}));
  // Names are gathered in a set because the order of the ports in the snapshot is not part of this
  // check.
  std::set<std::string> names;
  for (const char *i : {"0", "1"}) {
    EXPECT_EQ(Query("get_iface", i, &items), 0);
    for (auto &kv : items)
      if (kv.first == "igmpsnoop_bridge-0:ifname") names.insert(kv.second);
  }
  EXPECT_EQ(names, (std::set<std::string>{"eth1", "wl0"}));
  // No port has a group yet, so even the lowest indexes, 0-0-0, name nothing. The others include
  // values that are cut short or are no number.
  for (const char *v : {"0-2-0", "0-0-0", "2", "-1", "x"}) EXPECT_EQ(Query("get_group", v), kNoAnswer) << v;
  EXPECT_EQ(Query("get_client", "0-0-0-0"), kNoAnswer);
  EXPECT_EQ(Query("nosuchkey", ""), kNoAnswer);
  EXPECT_EQ(Query("post_query", ""), 0);
  EXPECT_EQ(Query("iface_count", "", &items), 0);
  EXPECT_EQ(items, (lantest::Items{{"igmpsnoop_bridge-0:iface_count", "0"}}));

  // A member of a bridge that is not listed is taken off.
  mark = SnoopCalls().size();
  // Neither br5.0 nor eth2 exists in the box; the names only have to reach the module's call log.
  ASSERT_EQ(gw.Send("type=EVT_BRIDGE_IFACE_ADDED from=bridge_vlan-5 data=" + BridgeHex("br5.0", "eth2")), 0);
  gw.Settle();
  EXPECT_EQ(SnoopCallsSince(mark), (Words{"iface del eth2"}));
}

TEST_F(IgmpSnoop, DisabledPurgesAndStillDeletes) {
  lantest::Gateway &gw = Gw();
  ASSERT_NO_FATAL_FAILURE(JoinMembers());
  size_t mark = SnoopCalls().size();
  // The commit alone makes no module call; the purge follows from the "apply" on the next step.
  ASSERT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:enabled", "0")}, true).status, 0);
  ASSERT_EQ(gw.Cmd("igmpsnoop_bridge-0:apply"), 0);
  ASSERT_EQ(gw.Send("type=EVT_BRIDGE_IFACE_DELETED from=bridge_vlan-0 data=" + BridgeHex("br0.1", "eth1")), 0);
  // While disabled, an added member gets its flag but no "iface add", whereas a deleted one still
  // gets its "iface del".
  ASSERT_EQ(gw.Send("type=EVT_BRIDGE_IFACE_ADDED from=bridge_vlan-0 data=" + BridgeHex("br0.1", "wl0")), 0);
  gw.Settle();
  // The purge took wl0's flag: wl0, a known member, has it again.
  EXPECT_EQ(SnoopCallsSince(mark), (Words{"iface purge", "ifaceflags wl0 enable mcast2ucast", "iface del eth1",
                                          "ifaceflags wl0 enable mcast2ucast"}));

  mark = SnoopCalls().size();
  ASSERT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:enabled", "1")}, true).status, 0);
  ASSERT_EQ(gw.Cmd("igmpsnoop_bridge-0:apply"), 0);
  // Membership is tracked while snooping is off: eth1 was deleted in that time, so only wl0 is
  // replayed.
  EXPECT_EQ(SnoopCallsSince(mark), (Words{"iface purge", "iface add wl0", "ifaceflags wl0 enable mcast2ucast"}));
  EXPECT_EQ(Query("pre_query", ""), 0);
  lantest::Items items;
  EXPECT_EQ(Query("get_iface", "0", &items), 0);
  EXPECT_EQ(items, (lantest::Items{{"igmpsnoop_bridge-0:ifname", "wl0"},
                                   {"igmpsnoop_bridge-0:in_group_cnt", "0"},
                                   {"igmpsnoop_bridge-0:out_group_cnt", "0"}}));
  // Indexes run from 0 to the count less one, so with wl0 alone index 1 is already past the end.
  EXPECT_EQ(Query("get_iface", "1"), kNoAnswer);
  // The purge took wl0's flag with its record; the new record has it again.
  std::string dump = gw.root().Read("/proc/igmp_snoop_info");
  EXPECT_NE(dump.find("\nwl0: mcast2ucast \n\tgroups:\n"), std::string::npos) << dump;
}

// The members' events came before a stop and start of the instance: it
// learns them from the bridge again.
TEST_F(IgmpSnoopOverBridge, MembersLearntAgainAfterStopAndStart) {
  lantest::Gateway &gw = Gw();
  ASSERT_EQ(gw.Up("eth-0", lantest::Iface("eth1")), 0);
  ASSERT_EQ(gw.Up("wireless_ap-0", lantest::Iface("wl0")), 0);
  // The bridge must have announced both members before the stop; otherwise their events could
  // reach the new instance directly and the case would prove nothing.
  gw.Settle();
  ASSERT_EQ(gw.Cmd("devmgr-0:stop_inst", "igmpsnoop_bridge-0"), 0);
  ASSERT_EQ(gw.Cmd("devmgr-0:start_inst", "igmpsnoop_bridge-0"), 0);
  std::string dump = gw.root().Read("/proc/igmp_snoop_info");
  EXPECT_NE(dump.find("\neth1: \n\tgroups:\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nwl0: mcast2ucast \n\tgroups:\n"), std::string::npos) << dump;
}

TEST_F(IgmpSnoop, VlanList) {
  lantest::Gateway &gw = Gw();
  EXPECT_EQ(Get("igmpsnoop_bridge-0", "vlan-0"), (lantest::Items{{"igmpsnoop_bridge-0:vlan-0", "bridge_vlan-0"}}));
  EXPECT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:deletevlan", "bridge_vlan-3")}).status, 22);
  EXPECT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:enabled", "2")}).status, 22);
  EXPECT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:bogus", "1")}).status, 21);
  // Traced in one transaction: the list becomes bridge_vlan-0, bridge_vlan-2; deletevlan-0 removes
  // by index and ignores its value "x"; the rest moves up, so vlan-0 reads bridge_vlan-2.
  Answer a = gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:addvlan", "bridge_vlan-2"),
                                          S("igmpsnoop_bridge-0:deletevlan-0", "x"),
                                          G("igmpsnoop_bridge-0:vlan-0")});
  EXPECT_EQ(a.status, 0);
  // Fatal on purpose, since back() on an empty list is undefined.
  ASSERT_FALSE(a.items.empty());
  EXPECT_EQ(a.items.back().first + "=" + a.items.back().second, "igmpsnoop_bridge-0:vlan-0=bridge_vlan-2");
  EXPECT_EQ(gw.Tx("igmpsnoop_bridge-0", {S("igmpsnoop_bridge-0:deletevlan-1", "x")}).status, 22);
}

TEST_F(IgmpProxy, DefaultsThenStartOnReadiness) {
  lantest::Gateway &gw = Gw();
  // With no stored settings the instance answers from its defaults: disabled, wan-1 upstream and
  // one downstream, whose index is 1 and not 0.
  EXPECT_EQ(Get("igmpproxy-0", "enabled"), (lantest::Items{{"igmpproxy-0:enabled", "0"}}));
  EXPECT_EQ(Get("igmpproxy-0", "upiface"), (lantest::Items{{"igmpproxy-0:upifname", "wan-1"},
                                                           {"igmpproxy-0:upthreshold", "1"},
                                                           {"igmpproxy-0:upratelimit", "0"}}));
  EXPECT_EQ(Get("igmpproxy-0", "downstream_list"),
            (lantest::Items{{"igmpproxy-0:downindex0", "1"}, {"igmpproxy-0:downiface0", "bridge_vlan-1"},
                            {"igmpproxy-0:downthreshold0", "1"}, {"igmpproxy-0:downratelimit0", "0"}}));
  EXPECT_EQ(Get("igmpproxy-0", "igmpv3_support"), (lantest::Items{{"igmpproxy-0:igmpv3_support", "0"}}));
  EXPECT_TRUE(Starts("igmpproxy-0").empty());

  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:enabled", "1")}, true).status, 0);
  ASSERT_EQ(gw.Cmd("igmpproxy-0:apply"), 0);
  // br2.0 is a bridge the interface list knows, not one of the proxy's.
  ASSERT_EQ(gw.Up("bridge_vlan-2", lantest::Iface("br2.0", 2)), 0);
  ASSERT_EQ(gw.Up("wan-1", lantest::Iface("ppp0")), 0);
  ASSERT_EQ(gw.Up("bridge_vlan-1", lantest::Iface("br0.1", 1)), 0);
  // Gives the manager time to handle all three events, without which finding no start would mean
  // little.
  gw.Settle();
  EXPECT_TRUE(Starts("igmpproxy-0").empty()) << "a WAN interface without an address is not ready";
  ASSERT_EQ(gw.Send("type=EVT_IP_ASSIGNED from=wan-1 data=" + IpHex("ppp0", "10.1.0.1")), 0);
  ASSERT_TRUE(WaitStarts("igmpproxy-0", 1));
  EXPECT_EQ(Starts("igmpproxy-0")[0], (Words{"-d", "-c", "/var/igmpproxy.conf"}));
  std::string rec = Gw().PcLastStart("igmpproxy-0");
  EXPECT_NE(rec.find("|igmpproxy|start|flags=5|path=/usr/bin/igmpproxy|"), std::string::npos) << rec;
  // The record pairs the name vif_err with the text to look for in the daemon's output;
  // VifErrorStopsUntilRestart relies on that report.
  EXPECT_NE(rec.find("|pattern=vif_err=QUELMAR_IGMPPROXY_ERRO: There must be at least 2 Vif(.*)|"), std::string::npos)
      << rec;
  // Interfaces that are known but have no role, lo among them, are written as disabled. Without an
  // altnet the chain accepts any source, and the closing DROP is then never reached.
  EXPECT_EQ(gw.root().Read("/var/igmpproxy.conf"),
            "phyint ppp0 upstream  ratelimit 0  threshold 1\nphyint br0.1 downstream  ratelimit 0  threshold 1\n"
            "phyint br2.0 disabled\nphyint lo disabled\n\n\n");
  EXPECT_EQ(Iptables(), "-N igmp_filter\n-A igmp_filter -j ACCEPT\n-A igmp_filter -j DROP\n");

  // An altnet and a restart.
  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:add_altnet", "10.0.0.0/8")}, true).status, 0);
  Apply();
  ASSERT_TRUE(WaitStarts("igmpproxy-0", 2));
  EXPECT_EQ(gw.root().Read("/var/igmpproxy.conf"),
            "phyint ppp0 upstream  ratelimit 0  threshold 1\n\t\taltnet 10.0.0.0/8\n"
            "phyint br0.1 downstream  ratelimit 0  threshold 1\nphyint br2.0 disabled\nphyint lo disabled\n\n\n");
  // With an altnet the ACCEPT is limited to its source network, so the final DROP now takes
  // everything else.
  EXPECT_EQ(Iptables(), "-N igmp_filter\n-A igmp_filter -s 10.0.0.0/8 -j ACCEPT\n-A igmp_filter -j DROP\n");
  EXPECT_EQ(Get("igmpproxy-0", "altnet_list"),
            (lantest::Items{{"igmpproxy-0:altnet0", "10.0.0.0"}, {"igmpproxy-0:netbit0", "8"}}));

  // Debugging adds -v until the next "apply"; quickleave leads the file.
  ASSERT_EQ(gw.Cmd("igmpproxy-0:enable_debug", "1"), 0);
  // enable_debug restarts the daemon without forgetting the interfaces, so no Apply() is needed to
  // answer its queries.
  ASSERT_TRUE(WaitStarts("igmpproxy-0", 3));
  EXPECT_EQ(Starts("igmpproxy-0")[2], (Words{"-d", "-v", "-c", "/var/igmpproxy.conf"}));
  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:quickleave", "1")}, true).status, 0);
  Apply();
  ASSERT_TRUE(WaitStarts("igmpproxy-0", 4));
  EXPECT_EQ(Starts("igmpproxy-0")[3], (Words{"-d", "-c", "/var/igmpproxy.conf"}));
  // Twelve characters are "quickleave" and its two newlines.
  EXPECT_EQ(gw.root().Read("/var/igmpproxy.conf").substr(0, 12), "quickleave\n\n");

  ASSERT_EQ(gw.Cmd("igmpproxy-0:stop"), 0);
  EXPECT_EQ(Iptables(), "-N igmp_filter\n");
}

TEST_F(IgmpProxy, SetTable) {
  lantest::Gateway &gw = Gw();
  // igmpproxy-0 with an altnet.
  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:add_altnet", "10.0.0.0/8")}, true).status, 0);
  // Codes are 0 for taken, 21 for an unknown key and 22 for a refused value. Downstream keys take
  // "index:value"; an index not in the list, as in "3:5", is still answered with 0, while
  // del_iface refuses one. "10" for enabled shows that the whole value is checked, not its first
  // digit.
  const struct {
    const char *key, *value;
    int code;
  } cases[] = {
      {"add_altnet", "10.0.0.0/8", 22},   {"add_altnet", "10.3.0.0/16", 0},   {"add_altnet", "10.0.0.0/0", 22},
      {"add_altnet", "10.0.0.0/33", 22},  {"add_altnet", "256.0.0.0/8", 22},  {"add_altnet", "10.0.0.0/8x", 22},
      {"add_altnet", "10.0.0/8", 22},     {"del_altnet", "10.9.0.0/16", 22},  {"del_altnet", "10.0.0.0/8", 0},
      {"change_altnet", "10.0.0.0/8:10.4.0.0/16", 0}, {"change_altnet", "10.0.0.0/8:bad", 22},
      {"enabled", "2", 22},               {"enabled", "10", 22},              {"quickleave", "1", 0},
      {"upthreshold", "256", 22},         {"upthreshold", "0", 22},           {"upratelimit", "-1", 22},
      {"upifname", "0123456789abcdef0123456789abcdef", 22},
      {"downthreshold", "1:256", 22},     {"downthreshold", "1:5", 0},        {"downthreshold", "3:5", 0},
      {"downifname", "1:bridge_vlan-4", 0}, {"downratelimit", "1:x", 22},
      {"add_iface", "bridge_vlan-4:0:0", 22}, {"add_iface", "bridge_vlan-4:1", 22},
      {"add_iface", "bridge_vlan-4:1:-1", 22}, {"del_iface", "7", 22},
      {"igmpv3_support", "1", 0},         {"igmpv3_support", "x", 22},        {"nosuchkey", "1", 21},
  };
  for (auto &c : cases)
    EXPECT_EQ(gw.Tx("igmpproxy-0", {S(std::string("igmpproxy-0:") + c.key, c.value)}).status, c.code)
        << c.key << " " << c.value;

  // Indexes: an empty list gives 0, which the editing keys take; only four
  // entries are kept.
  Answer a = gw.Tx("igmpproxy-0", {S("igmpproxy-0:del_iface", "1"), S("igmpproxy-0:add_iface", "bridge_vlan-3:1:0"),
                                   S("igmpproxy-0:downthreshold", "0:5"), G("igmpproxy-0:downstream_list")});
  ASSERT_EQ(a.status, 0);
  // Takes the last four items, the fields of the one entry left, and so skips what the earlier
  // items of the transaction answered. The status check above must stay ahead of it.
  EXPECT_EQ(lantest::Items(a.items.end() - 4, a.items.end()),
            (lantest::Items{{"igmpproxy-0:downindex0", "0"}, {"igmpproxy-0:downiface0", "bridge_vlan-3"},
                            {"igmpproxy-0:downthreshold0", "5"}, {"igmpproxy-0:downratelimit0", "0"}}));
  a = gw.Tx("igmpproxy-0", {S("igmpproxy-0:add_iface", "b-2:1:0"), S("igmpproxy-0:add_iface", "b-3:1:0"),
                            S("igmpproxy-0:add_iface", "b-4:1:0"), S("igmpproxy-0:add_iface", "b-5:1:0")});
  // The edits above were not committed, so the stored entry 1 is back. Three more make four, and
  // the fourth add is refused.
  EXPECT_EQ(a.status, 22);

  // del_iface takes the whole number: "12" leaves the entry "1".
  a = gw.Tx("igmpproxy-1", {S("igmpproxy-1:del_iface", "12"), G("igmpproxy-1:downstream_list")});
  ASSERT_EQ(a.status, 0);
  lantest::Items idx;
  for (auto &kv : a.items)
    if (kv.first.find("downindex") != std::string::npos) idx.push_back(kv);
  EXPECT_EQ(idx, (lantest::Items{{"igmpproxy-1:downindex0", "1"}}));
}

TEST_F(IgmpProxy, RestoredAltnetsAreChecked) {
  lantest::Gateway &gw = Gw();
  ASSERT_EQ(gw.Up("br_up-7", lantest::Iface("ppp0")), 0);
  ASSERT_EQ(gw.Up("bridge_vlan-8", lantest::Iface("br0.1", 1)), 0);
  ASSERT_EQ(gw.Up("bridge_vlan-9", lantest::Iface("br2.0", 2)), 0);
  // No "apply" is needed, as igmpproxy-1 is enabled in the configuration. Unlike wan-1, the
  // upstream br_up-7 is ready on its EVT_IFACE_UP alone, with no address event.
  ASSERT_TRUE(WaitStarts("igmpproxy-1", 1));
  // Only the well-formed altnet gets a rule. The other one is left out of the chain and of the
  // daemon's file, and the start still goes ahead.
  EXPECT_EQ(Iptables(), "-N igmp_filter\n-A igmp_filter -s 10.2.0.0/16 -j ACCEPT\n-A igmp_filter -j DROP\n");
  EXPECT_EQ(gw.root().Read("/var/igmpproxy.conf"),
            "phyint ppp0 upstream  ratelimit 0  threshold 1\n\t\taltnet 10.2.0.0/16\n"
            "phyint br0.1 downstream  ratelimit 0  threshold 1\nphyint br2.0 downstream  ratelimit 0  threshold 1\n"
            "phyint lo disabled\n\n\n");
  // Had the altnet's text after the semicolon been run by a shell, /tmp/p would exist. It is
  // looked for both under the box's root directory and from inside the namespace.
  EXPECT_NE(access((gw.root().Root() + "/tmp/p").c_str(), F_OK), 0);
  EXPECT_NE(gw.box().Run({"test", "-e", "/tmp/p"}).status, 0);
  EXPECT_NE(gw.Log().find("left out"), std::string::npos);
  ASSERT_EQ(gw.Cmd("igmpproxy-1:stop"), 0);
  EXPECT_EQ(Iptables(), "-N igmp_filter\n");
}

TEST_F(IgmpProxy, VifErrorStopsUntilRestart) {
  lantest::Gateway &gw = Gw();
  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:enabled", "1")}, true).status, 0);
  // Counts taken before the first start, so the waits below are for new records only.
  size_t before = Starts("igmpproxy-0").size(), ended = Ends("igmpproxy-0");
  // The one downstream has no address: one usable interface.
  ASSERT_EQ(gw.Tx("igmpproxy-0", {S("igmpproxy-0:downifname", "1:bridge_vlan-2")}, true).status, 0);
  ASSERT_EQ(gw.Cmd("igmpproxy-0:apply"), 0);
  ASSERT_EQ(gw.Send("type=EVT_IP_ASSIGNED from=wan-1 data=" + IpHex("ppp0", "10.1.0.1")), 0);
  // br2.0 has no address in the box, so ppp0 is the daemon's only usable interface and it ends
  // with the vif_err message.
  ASSERT_EQ(gw.Up("bridge_vlan-2", lantest::Iface("br2.0", 2)), 0);
  ASSERT_TRUE(WaitStarts("igmpproxy-0", before + 1));
  // Only the vif_err report empties the chain (a daemon that just ended
  // would be started again with it in place).
  EXPECT_TRUE(gw::WaitUntil([&] { return Ends("igmpproxy-0") > ended && Iptables() == "-N igmp_filter\n"; }, 20000, 50));
  gw.Settle();
  // The count must not have moved: after vif_err the manager leaves the daemon stopped instead of
  // starting it again.
  EXPECT_EQ(Starts("igmpproxy-0").size(), before + 1);
  ASSERT_EQ(gw.Cmd("igmpproxy-0:restart"), 0);
  // An explicit restart lifts the stop and needs no new interface events. Nothing else has
  // changed, so the daemon fails the same way once more.
  ASSERT_TRUE(WaitStarts("igmpproxy-0", before + 2));

  // Stopped again by vif_err: StopInst completes at once.
  ASSERT_TRUE(gw::WaitUntil([&] { return Ends("igmpproxy-0") > ended + 1 && Iptables() == "-N igmp_filter\n"; }, 20000, 50));
  ASSERT_EQ(gw.Cmd("devmgr-0:stop_inst", "igmpproxy-0"), 0);
  gw.Settle();
  // Deleting a stopping instance waits for its EVT_INST_STOPPED.
  ASSERT_EQ(gw.Cmd("devmgr-0:delete_inst", "igmpproxy-0"), 0);
  gw.Settle();
  // igmpproxy-1 is the only instance left, which shows that the deletion was completed and not
  // left waiting.
  EXPECT_EQ(gw.Req({Q("devmgr-0:inst_list", "igmpproxy")}).items,
            (lantest::Items{{"devmgr-0:igmpproxy.inst0", "igmpproxy-1"}}));
  EXPECT_NE(gw.Log().find("IGMPPROXY is already stopped."), std::string::npos);
  EXPECT_EQ(Iptables(), "-N igmp_filter\n");
}

}  // namespace
