// The security manager from outside: orch-probe runs in a namespace box
// made for its device root, the probe sends the LAN, WAN and time
// instances' events in their names, requests edit and apply the firewall
// and application settings, and iptables-save shows what the box's tables
// hold (orch's printed command lines where Debian's iptables refuses a
// rule, such as the time match's --days).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "security_gateway.h"

namespace {

// Both helpers spell a rule the way iptables-save prints it, so the text can be compared with a
// chain's lines directly. Accept("input-logger", "d0") gives "-A input-logger -i d0 -m state
// --state RELATED,ESTABLISHED -j ACCEPT".
std::string Accept(const char *chain, const char *dev) {
  return std::string("-A ") + chain + " -i " + dev + " -m state --state RELATED,ESTABLISHED -j ACCEPT";
}
// Matches whatever arrives on the device, so it has to stand behind the Accept line of the same
// device; ahead of it, the replies to the LAN's own connections would be dropped too.
std::string Drop(const char *chain, const char *dev) { return std::string("-A ") + chain + " -i " + dev + " -j DROP"; }

// Compares the three tables with the expected skeleton, then plants a rule, restarts and compares
// again, which shows that a second laying neither doubles rules nor leaves foreign ones behind.
// The host's forwarding switch is read before and after, as the box must change its own alone.
TEST(Security, StartLaysTheSkeleton) {
  std::string host_forward;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_forward"), host_forward);
  Gateway g({}, true);
  ASSERT_TRUE(g.ready());
  // Kept for two uses: its jumps are picked out below, and the whole text is the reference for the
  // ruleset after the restart.
  std::string filter = g.Save();
  Lines input, forward;
  std::istringstream in(filter);
  for (std::string line; std::getline(in, line);) {
    // The space after the chain name makes this a match on the whole name, and the policy lines,
    // which start with ':', fall out as well.
    if (line.rfind("-A INPUT ", 0) == 0) input.push_back(line);
    if (line.rfind("-A FORWARD ", 0) == 0) forward.push_back(line);
  }
  // Every jump of the skeleton, in the table's order.
  EXPECT_EQ(input, (Lines{"-A INPUT -d 224.0.0.0/4 -j igmp_filter", "-A INPUT -j antidos-filter",
                          "-A INPUT -j tr069-filter", "-A INPUT -j remote-mgmt-input",
                          "-A INPUT -i br+ -j macfilter-filter", "-A INPUT -j input-logger"}));
  // The order carries meaning. forward-logger receives the DROP rules of a WAN once its interface
  // is up, so the accepts in portforwarding-filter and dmz-filter have to be reached before it, or
  // a new connection from the WAN would never get to them.
  EXPECT_EQ(forward, (Lines{"-A FORWARD -d 224.0.0.0/4 -j igmp_filter", "-A FORWARD -j antidos-filter",
                            "-A FORWARD -i br+ -j macfilter-filter", "-A FORWARD -j accesscontrol-filter",
                            "-A FORWARD -j portforwarding-filter", "-A FORWARD -j dmz-filter",
                            "-A FORWARD -j MINIUPNPD", "-A FORWARD -j tcpmss-clamp", "-A FORWARD -j forward-logger",
                            "-A FORWARD -p tcp -m tcp --dport 80 -j urlfilter-forward"}));
  // The one chain that holds a rule from the start. The flag match takes segments with SYN set and
  // RST clear, so the SYN and the SYN-ACK are both clamped, whichever side opens the connection.
  EXPECT_EQ(g.Chain("tcpmss-clamp"),
            (Lines{"-A tcpmss-clamp -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}));
  // These chains must exist while still empty, since iptables refuses a jump to a chain that is
  // not there. urlfilter-forward-filter has no jump from a built-in chain; the rules in
  // urlfilter-forward lead to it later.
  for (const char *chain : {"tr069-filter", "igmp_filter", "input-logger", "forward-logger", "accesscontrol-filter",
                            "antidos-filter", "macfilter-filter", "remote-mgmt-input", "portforwarding-filter",
                            "dmz-filter", "MINIUPNPD", "urlfilter-forward", "urlfilter-forward-filter"}) {
    EXPECT_TRUE(g.HasChain(chain)) << chain;
    EXPECT_EQ(g.Chain(chain), kNone) << chain;
  }
  // Takes a fresh save of the table on each call and keeps the rules of one built-in chain in
  // their order.
  auto jumps = [&](const char *table, const char *builtin) {
    Lines out;
    std::istringstream in(g.Save(table));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string("-A ") + builtin + " ", 0) == 0) out.push_back(line);
    return out;
  };
  // A connection is translated by the first DNAT rule that matches it, so this order settles
  // conflicts: a port held by portforwarding-dnat is taken before dmz-dnat sees the packet.
  EXPECT_EQ(jumps("nat", "PREROUTING"),
            (Lines{"-A PREROUTING -j tr069-dnat", "-A PREROUTING -j portforwarding-dnat",
                   "-A PREROUTING -j remote-mgmt-dpnat", "-A PREROUTING -j dmz-dnat", "-A PREROUTING -j MINIUPNPD"}));
  EXPECT_EQ(jumps("nat", "POSTROUTING"), (Lines{"-A POSTROUTING -j nat-masquerade"}));
  for (const char *chain : {"tr069-dnat", "portforwarding-dnat", "remote-mgmt-dpnat", "dmz-dnat", "MINIUPNPD",
                            "nat-masquerade"})
    EXPECT_TRUE(g.HasChain(chain, "nat")) << chain;
  EXPECT_EQ(jumps("mangle", "PREROUTING"),
            (Lines{"-A PREROUTING -j qos-marker-pre", "-A PREROUTING -j remote-mgmt-marker"}));
  EXPECT_EQ(jumps("mangle", "POSTROUTING"), (Lines{"-A POSTROUTING -j qos-marker-post"}));
  EXPECT_TRUE(g.HasChain("remote-mgmt-marker", "mangle"));
  // Forwarding belongs to the network namespace, so a process inside the box reads it. The
  // modprobe setting is read as a file below the device root, where one empty line is expected.
  EXPECT_EQ(g.box().Run({"cat", "/proc/sys/net/ipv4/ip_forward"}).out, "1\n");
  EXPECT_EQ(g.root().Read("/proc/sys/kernel/modprobe"), "\n");

  // A rule planted by hand is gone after a restart, which lays the same
  // ruleset over the tables it finds as the start laid on empty ones.
  std::string nat = g.Save("nat"), mangle = g.Save("mangle");
  // input-logger was empty above, so a restart that appended without flushing would leave this
  // address in the table.
  ASSERT_EQ(g.box().Run({"iptables", "-A", "input-logger", "-s", "192.0.2.9", "-j", "ACCEPT"}).status, 0);
  ASSERT_TRUE(g.Restart());
  std::string once = g.Save();
  EXPECT_EQ(once.find("192.0.2.9"), std::string::npos);
  auto rules = [](const std::string &save) {  // without the comment and counter lines
    std::string out;
    std::istringstream in(save);
    // Lines starting with '#' carry times and are dropped. A chain line is cut at its first space,
    // so ":INPUT ACCEPT [12:840]" becomes ":INPUT" and packet counters cannot make two equal
    // rulesets differ. Rules stay whole and in order.
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') out += line.substr(0, line[0] == ':' ? line.find(' ') : line.size()) + "\n";
    return out;
  };
  // A rule laid twice or in another place fails here, as the texts are compared line by line and
  // not as sets.
  EXPECT_EQ(rules(once), rules(filter));
  EXPECT_EQ(rules(g.Save("nat")), rules(nat));
  EXPECT_EQ(rules(g.Save("mangle")), rules(mangle));
  std::string host_after;
  // Read again after the start and the restart: a write that reached the host's namespace instead
  // of the box's would show as a changed value, unless the host already had it.
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_forward"), host_after);
  EXPECT_EQ(host_after, host_forward);
}

// Tests that need only the factory settings: each has a gateway of its
// own, so it passes alone and in any order.
class SecurityShared : public ::testing::Test {
 protected:
  void SetUp() override { gateway_ = new Gateway; }
  // Runs even when an ASSERT has left the test body early, so the gateway is destroyed before the
  // next test's SetUp makes another.
  void TearDown() override {
    delete gateway_;
    gateway_ = nullptr;
  }
  // Static, yet valid for one test at a time: SetUp fills it and TearDown clears it, so it must
  // not be kept or used beyond the body of a test.
  static Gateway *gateway_;
};
Gateway *SecurityShared::gateway_ = nullptr;

// The text before the first dot of a key picks the sub-module, which gets the rest: "NAT.restart"
// arrives there as "restart". The second half follows the chains while two WAN interfaces come and
// go.
TEST_F(SecurityShared, DispatchAndInterfaceEvents) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // Keys whose prefix names no sub-module.
  EXPECT_EQ(g.Cmd("XYZ.apply"), 1);
  EXPECT_TRUE(g.Logged("Command-security-0: Unsupported sub-module (XYZ.apply)"));
  EXPECT_EQ(g.Query("XYZ.apply").status, 1);
  EXPECT_EQ(g.Get("XYZ.apply").status, 1);
  EXPECT_EQ(g.Set("XYZ.apply", "1"), 1);
  // One copy of the log serves the three checks. The line names the kind of request, so a refusal
  // logged under the wrong kind is noticed.
  std::string log = g.Log();
  for (const char *kind : {"Query", "Get", "Set"})
    EXPECT_NE(log.find(std::string(kind) + "-security-0: Unsupported sub-module (XYZ.apply)"), std::string::npos)
        << kind;
  // "FWL" alone reaches the firewall as an empty key.
  EXPECT_EQ(g.Cmd("FWL"), 1);
  EXPECT_TRUE(g.Logged("security-0-ac: Unsupported command()"));
  // NAT, RM and CF answer through their own handlers.
  EXPECT_EQ(g.Cmd("NAT.restart"), 1);
  EXPECT_TRUE(g.Logged("security-0-nat: Unsupported command(restart)"));

  // SPI for wan-0 (factory) and wan-1.
  ASSERT_EQ(g.Set("FWL.spi.wan-1", "1"), 0);
  // The argument limits the apply to one part of the firewall. No interface is up yet, so the
  // setting for wan-1 has no device to name and shows in the chains only after its events below.
  ASSERT_EQ(g.Cmd("FWL.apply", "spi"), 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  // ChainIs waits for the chain to reach this content, which is needed here because the events are
  // handled in the gateway's own time; a plain Chain call reads once.
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d0"), Drop(chain, "d0")})) << chain << "\n" << g.Save();
  g.Up("wan-1", "d1", "10.0.1.2");
  // The new WAN's ACCEPT comes at the head and its DROP at the tail, so both accepts stay in front
  // of both drops however many interfaces are added.
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d1"), Accept(chain, "d0"), Drop(chain, "d0"), Drop(chain, "d1")}))
        << chain;
  EXPECT_EQ(g.Get("FWL.spi.wan-1").items, (Items{{"security-0:FWL.spi.wan-1", "1"}}));

  // The same events from a DHCP client are refused.
  g.Send("EVT_IFACE_UP", "dhcpc-7", IfaceHex("d9"));
  g.Send("EVT_IP_ASSIGNED", "dhcpc-7", IpHex("d9", "10.0.9.2"));
  // The sender's instance name decides whether an event counts. The contents here are as well
  // formed as those of wan-0, so the refusal can come from nothing but the name.
  EXPECT_TRUE(g.Logged("security-0: Unsupported Instance(dhcpc-7)"));
  EXPECT_EQ(g.Save().find("-i d9"), std::string::npos);

  // Down: wan-1's rules go.
  g.Send("EVT_IFACE_DOWN", "wan-1", IfaceHex("d1"));
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d0"), Drop(chain, "d0")})) << chain << g.Save();
  g.Send("EVT_IFACE_DOWN", "wan-0", IfaceHex("d0"));
  // With the last WAN down the chain is empty but still present, ready for the next interface
  // event.
  EXPECT_TRUE(g.ChainIs("input-logger", kNone));

  // A device name that is no interface name is not taken.
  g.Send("EVT_IFACE_UP", "wan-2", IfaceHex("d;x"));
  // The device name becomes the -i argument of the rules, so a name holding ';' has to be stopped
  // before a command line is made from it.
  EXPECT_TRUE(g.Logged("security-0: Invalid interface name from wan-2"));
}

// Edits go through Set and reach the chains with an apply of the matching part, "mac" or "acc".
// Queries and Gets show the stored settings, and the chain shows what became of them.
TEST_F(SecurityShared, MacFilterAndAccessControl) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // MAC filter.
  ASSERT_EQ(g.Set("FWL.macfilter.add_mac", "00:11:22:33:44:55"), 0);
  // The same address again on purpose: duplicates are neither refused nor merged, so the count is
  // 2 and the chain holds the rule twice.
  ASSERT_EQ(g.Set("FWL.macfilter.add_mac", "00:11:22:33:44:55"), 0);
  ASSERT_EQ(g.Set("FWL.macfilter.enabled", "1"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "mac"), 0);
  const std::string mac = "-A macfilter-filter -m mac --mac-source 00:11:22:33:44:55 -j DROP";
  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{mac, mac}));
  EXPECT_EQ(g.QueryValue("FWL.mac_filter_count"), "2");
  EXPECT_EQ(g.Get("FWL.macfilter.filtered").items,
            (Items{{"security-0:FWL.macfilter.filtered.mac0", "00:11:22:33:44:55"},
                   {"security-0:FWL.macfilter.filtered.mac1", "00:11:22:33:44:55"}}));
  // Removes one entry per call. Of the two equal addresses one remains, and so does one rule after
  // the apply.
  ASSERT_EQ(g.Set("FWL.macfilter.del_mac", "00:11:22:33:44:55"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "mac"), 0);
  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{mac}));

  // Access control: rule 1 blocks all traffic of two IPs, a MAC and a range.
  EXPECT_EQ(g.QueryValue("FWL.new_acr_id"), "1");
  auto set = [&](const std::string &k, const std::string &v) { return g.Set("FWL." + k, v); };
  ASSERT_EQ(set("access_control.enabled", "1"), 0);
  ASSERT_EQ(set("new_acr_rule", "1"), 0);
  // Setting a client key adds to the rule and does not overwrite: the second "ip" stands beside
  // the first, and both addresses appear in the chain below.
  for (auto &kv : std::vector<std::pair<std::string, std::string>>{
           {"ip", "192.168.1.10"}, {"ip", "192.168.1.11"}, {"mac", "00:aa:bb:cc:dd:ee"},
           {"ip_range", "192.168.1.20-192.168.1.30"}})
    ASSERT_EQ(set("access_control.rule.1.blocked_clients." + kv.first, kv.second), 0);
  ASSERT_EQ(set("access_control.rule.1.all_traffic_blocked", "1"), 0);
  // Rule 2 blocks application 99 (tcp 80,443 and an icmp node) for one IP.
  ASSERT_EQ(g.Set("APP.new_app_rule", "99"), 0);
  ASSERT_EQ(g.Set("APP.rule.99.tcp.ports.lan", "80,443"), 0);
  ASSERT_EQ(g.Set("APP.rule.99.tcp.ports.wan", "80,443"), 0);
  ASSERT_EQ(g.Set("APP.rule.99.icmp.type", "8"), 0);
  ASSERT_EQ(set("new_acr_rule", "2"), 0);
  // all_traffic_blocked is left alone for this rule, so it gives one DROP for each TCP port of
  // application 99 rather than a DROP of the whole client.
  ASSERT_EQ(set("access_control.rule.2.blocked_clients.ip", "192.168.1.40"), 0);
  ASSERT_EQ(set("access_control.rule.2.blocked_applications.rule", "99"), 0);
  // Rule 3 is scheduled.
  ASSERT_EQ(set("new_acr_rule", "3"), 0);
  ASSERT_EQ(set("access_control.rule.3.blocked_clients.ip", "192.168.1.50"), 0);
  ASSERT_EQ(set("access_control.rule.3.all_traffic_blocked", "1"), 0);
  ASSERT_EQ(set("access_control.rule.3.schedule.days", "Mon,Tue"), 0);
  ASSERT_EQ(set("access_control.rule.3.schedule.start_time", "08:00"), 0);
  ASSERT_EQ(set("access_control.rule.3.schedule.end_time", "17:00"), 0);
  EXPECT_EQ(set("access_control.rule.3", "x"), 3);   // no field
  // The status tells what was wrong with the key: 3 for a missing or unknown field, 2 for a rule
  // id that does not exist, 1 for an empty id.
  EXPECT_EQ(set("access_control.rule.3.colour", "x"), 3);
  EXPECT_EQ(set("access_control.rule.8.name", "x"), 2);
  EXPECT_EQ(set("access_control.rule..name", "x"), 1);
  ASSERT_EQ(g.Cmd("FWL.apply", "acc"), 0);
  EXPECT_EQ(g.QueryValue("FWL.acr_count"), "3");
  EXPECT_EQ(g.QueryValue("FWL.new_acr_id"), "4");
  // The argument is the access rule's id: rule 2 names one application, and an id without a rule
  // counts 0 instead of failing.
  EXPECT_EQ(g.QueryValue("FWL.app_count", "2"), "1");
  EXPECT_EQ(g.QueryValue("FWL.app_count", "7"), "0");
  EXPECT_EQ(g.Get("FWL.access_control.rule.1.b_ranges").items,
            (Items{{"security-0:FWL.access_control.rule.1.blocked_clients.ip_range0", "192.168.1.20-192.168.1.30"}}));
  // A new rule comes with an empty name, active set and both interfaces "ALL", none of which was
  // set here. The blocked clients are not part of this answer; they have lists of their own, such
  // as b_ranges above.
  EXPECT_EQ(g.Get("FWL.access_control.rule.3").items,
            (Items{{"security-0:FWL.access_control.rule.3.name", ""},
                   {"security-0:FWL.access_control.rule.3.active", "1"},
                   {"security-0:FWL.access_control.rule.3.all_traffic_blocked", "1"},
                   {"security-0:FWL.access_control.rule.3.interface.lan", "ALL"},
                   {"security-0:FWL.access_control.rule.3.interface.wan", "ALL"},
                   {"security-0:FWL.access_control.rule.3.schedule.days", "Mon,Tue"},
                   {"security-0:FWL.access_control.rule.3.schedule.start_time", "08:00"},
                   {"security-0:FWL.access_control.rule.3.schedule.end_time", "17:00"}}));
  // Get numbers its failures differently from Set: an empty id is 2 and an unknown rule 3, where
  // Set answers 1 and 2.
  EXPECT_EQ(g.Get("FWL.access_control.rule.").status, 2);
  EXPECT_EQ(g.Get("FWL.access_control.rule.9").status, 3);

  const std::string a = "-A accesscontrol-filter ";
  // Lines follow the rule order, and within rule 1 the IPs, the MAC and the range. Application 99
  // becomes one line per port, 80 then 443, and its icmp node adds none. iptables-save prints a
  // single address with /32.
  const Lines want = {a + "-s 192.168.1.10/32 -j DROP", a + "-s 192.168.1.11/32 -j DROP",
                      a + "-m mac --mac-source 00:aa:bb:cc:dd:ee -j DROP",
                      a + "-m iprange --src-range 192.168.1.20-192.168.1.30 -j DROP",
                      a + "-s 192.168.1.40/32 -p tcp -m tcp --dport 80 -j DROP",
                      a + "-s 192.168.1.40/32 -p tcp -m tcp --dport 443 -j DROP"};
  EXPECT_EQ(g.Chain("accesscontrol-filter"), want);
  // Without a set clock a time match would compare with a wrong time, so rule 3 is held back while
  // rules 1 and 2 are laid.
  EXPECT_TRUE(g.Logged("SNTP did not update. Do not add scheduled rule for firewall."));
  // The clock is set: the scheduled rule is printed with its time match
  // (Debian's iptables has no --days, so it refuses the rule).
  g.Send("EVT_SNTP_UPDATE", "sntp-0", "", "security-0");
  EXPECT_TRUE(gw::WaitUntil([&] {
    return g.Out().find("iptables -t filter -A accesscontrol-filter -m time --timestart 08:00 --timestop 17:00 "
                        "--days Mon,Tue -s 192.168.1.50 -j DROP") != std::string::npos;
  }, 30000));
  // The clock event rebuilds the chain, so the unchanged list also shows that the unscheduled
  // rules were not added a second time.
  EXPECT_TRUE(g.ChainIs("accesscontrol-filter", want));
}


// new_acr_id from the rules the committed configuration holds.
TEST_F(SecurityShared, NextAccessRuleId) {
  // The answer is the lowest free id counted from 1, not the highest plus one: {1, 3} leaves 2
  // free, and {2, 5} leaves 1.
  const std::pair<std::vector<int>, std::string> cases[] = {{{}, "1"}, {{1, 2, 3}, "4"}, {{1, 3}, "2"}, {{2, 5}, "1"}};
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // Deleting every id the cases use keeps the rules of one case out of the next. The results of
  // these deletions go unchecked, as some of the ids are absent each time.
  for (auto &c : cases) {
    // Each case through the transaction copy, committed and applied.
    for (int id : {1, 2, 3, 5}) g.Set("FWL.del_acr_rule", std::to_string(id));
    for (int id : c.first) {
      ASSERT_EQ(g.Set("FWL.new_acr_rule", std::to_string(id)), 0);
    }
    ASSERT_EQ(g.Cmd("FWL.apply", "acc"), 0);
    EXPECT_EQ(g.QueryValue("FWL.new_acr_id"), c.second) << c.first.size();
  }
}

TEST_F(SecurityShared, ApplicationDatabase) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // Empty the database, then count ids.
  g.Set("APP.del_app_rule", "99");  // from the access-control test
  // Each deletion must succeed, and deleting an unknown id answers 1, so this loop also requires
  // the factory settings to hold applications 1 to 10.
  for (int id = 1; id <= 10; id++) ASSERT_EQ(g.Set("APP.del_app_rule", std::to_string(id)), 0) << id;
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  EXPECT_EQ(g.QueryValue("APP.rule_count"), "0");
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "1");
  // Asking again without creating a rule gives the next number, so two callers in a row are not
  // offered the same id.
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "2");
  for (int id : {1, 2, 4}) ASSERT_EQ(g.Set("APP.new_app_rule", std::to_string(id)), 0);
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  // The apply starts the numbering afresh from the rules now held: 1 and 2 are taken, so 3 is the
  // first answer.
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "3");
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "4");
  // Id 4 is in use. The refusal is -1, and the cast makes it comparable with the unsigned form.
  EXPECT_EQ(static_cast<uint32_t>(g.Set("APP.new_app_rule", "4")), 0xffffffffu);
  // Listing by the hidden filter.
  ASSERT_EQ(g.Set("APP.rule.1.name", "Web"), 0);
  ASSERT_EQ(g.Set("APP.rule.2.hidden", "1"), 0);
  ASSERT_EQ(g.Set("APP.rule.4.hidden", "0"), 0);
  // Without an argument the hidden rules are left out. Rule 1 has no hidden field and counts as
  // visible, like rule 4 with "0". The number in id0 and id1 is the place in the answer, not the
  // rule's id.
  EXPECT_EQ(g.Get("APP.rule_ids").items,
            (Items{{"security-0:APP.rule.id0", "1"}, {"security-0:APP.rule.id1", "4"}}));
  EXPECT_EQ(g.Get("APP.rule_ids", "a").items, (Items{{"security-0:APP.rule.id0", "1"},
                                                    {"security-0:APP.rule.id1", "2"},
                                                    {"security-0:APP.rule.id2", "4"}}));
  EXPECT_EQ(g.Get("APP.rule_ids", "h").items, (Items{{"security-0:APP.rule.id0", "2"}}));
  // Follows the same visible rules in the same order; rule 4 has no name and still takes its place
  // with an empty value, so names and ids can be matched by position.
  EXPECT_EQ(g.Get("APP.rule_names").items,
            (Items{{"security-0:APP.rule.name0", "Web"}, {"security-0:APP.rule.name1", ""}}));
  // Port lists.
  ASSERT_EQ(g.Set("APP.rule.1.tcp.ports.lan", "80,100:110"), 0);
  ASSERT_EQ(g.Set("APP.rule.1.tcp.ports.wan", "180,200:210"), 0);
  ASSERT_EQ(g.Set("APP.rule.1.udp.ports.lan", "53,54"), 0);
  // The udp wan list was never set, yet it keeps one empty element for each lan port: "53,54" has
  // two, so the answer is "," with nothing on either side.
  EXPECT_EQ(g.Get("APP.rule.1").items, (Items{{"security-0:APP.rule.1.name", "Web"},
                                             {"security-0:APP.rule.1.tcp.ports.lan", "80,100:110"},
                                             {"security-0:APP.rule.1.tcp.ports.wan", "180,200:210"},
                                             {"security-0:APP.rule.1.udp.ports.lan", "53,54"},
                                             {"security-0:APP.rule.1.udp.ports.wan", ","}}));
  EXPECT_EQ(g.Set("APP.rule.2.tcp.ports.lan", "80"), 0);
  // Two WAN ports against one LAN port cannot be paired, so the list is refused with 5.
  EXPECT_EQ(g.Set("APP.rule.2.tcp.ports.wan", "80,81"), 5);
  EXPECT_EQ(g.Set("APP.rule.2.udp.ports.wan", "80"), 4);  // no udp entry
  EXPECT_EQ(g.Get("APP.rule.5.name").status, 2);
  EXPECT_EQ(g.Get("APP.rule.3").status, 2);
  EXPECT_EQ(g.Set("APP.rule.", "x"), 1);
  EXPECT_EQ(g.Set("APP.rule.3.name", "x"), 2);
  EXPECT_EQ(g.Set("APP.rule.1.colour", "x"), 3);
  EXPECT_EQ(g.Set("APP.rule.1", "x"), 3);
  EXPECT_EQ(g.Set("APP.del_app_rule", "3"), 1);
  EXPECT_EQ(g.Set("APP.edit_app_rule", "3"), 1);
  ASSERT_EQ(g.Set("APP.edit_app_rule", "1"), 0);
  // Editing a rule clears its protocol entries and keeps the name, so the ports have to be set
  // again afterwards.
  EXPECT_EQ(g.Get("APP.rule.1").items, (Items{{"security-0:APP.rule.1.name", "Web"}}));
  EXPECT_EQ(g.Get("APP.colour").status, 3);
  EXPECT_EQ(g.Query("APP.colour").items, Items{});
  EXPECT_EQ(g.Cmd("APP.colour"), 1);
}

// Checks the stored limits first, then how a period word and a threshold become the window and hit
// count of iptables' recent match, and last that one unusable protocol does not take the others
// down.
TEST_F(SecurityShared, AntiDos) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  Items want{{"security-0:FWL.antidos.wan-0.active", "1"},
             {"security-0:FWL.antidos.wan-0.tcp.period", "sec"},
             {"security-0:FWL.antidos.wan-0.tcp.threshold", "20"},
             {"security-0:FWL.antidos.wan-0.udp.period", "sec"},
             {"security-0:FWL.antidos.wan-0.udp.threshold", "20"},
             {"security-0:FWL.antidos.wan-0.icmp.period", "sec"},
             {"security-0:FWL.antidos.wan-0.icmp.threshold", "10"}};
  EXPECT_EQ(g.Get("FWL.antidos.wan-0").items, want);
  EXPECT_EQ(g.Get("FWL.antidos.dsl-0").status, 1);
  // A Set on an interface without a rule adds it from the template first.
  ASSERT_EQ(g.Set("FWL.antidos.wan-1.tcp.threshold", "5"), 0);
  Answer a = g.Get("FWL.antidos.wan-1");
  // The size is asserted before the element is read, since a shorter answer would be indexed past
  // its end. Seven items mean that active and the three period and threshold pairs all came from
  // the template.
  ASSERT_EQ(a.items.size(), 7u);
  EXPECT_EQ(a.items[2], (std::pair<std::string, std::string>{"security-0:FWL.antidos.wan-1.tcp.threshold", "5"}));
  EXPECT_EQ(g.Set("FWL.antidos.wan-1", "x"), 5);
  EXPECT_EQ(g.Set("FWL.antidos.wan-1.colour", "x"), 6);
  EXPECT_EQ(g.Set("FWL.antidos.eth-1.active", "1"), 1);

  // wan-0: tcp "min"/20, udp an unknown unit, icmp a threshold above 20.
  for (auto &kv : std::vector<std::pair<std::string, std::string>>{{"tcp.period", "min"}, {"tcp.threshold", "20"},
                                                                    {"udp.period", "weekly"},
                                                                    {"icmp.threshold", "21"}})
    ASSERT_EQ(g.Set("FWL.antidos.wan-0." + kv.first, kv.second), 0);
  ASSERT_EQ(g.Set("FWL.antidos.enabled", "1"), 0);
  // Applied before wan-0 is up; the rules need its device name and so appear after the events.
  ASSERT_EQ(g.Cmd("FWL.apply", "dos"), 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  const std::string d = "-A antidos-filter ";
  // Each protocol of a rule records and checks in a list of its own, on the
  // rule's interface only.
  const std::string set = " -m state --state NEW -m recent --set --name antidos-wan-0-";
  const std::string mask = " --mask 255.255.255.255 --rsource";
  // The recording rule stands before the checking one, so a connection is counted before it is
  // judged: the 20th new one from a source within 60 seconds is dropped.
  EXPECT_TRUE(g.ChainIs("antidos-filter",
                        {d + "-i d0 -p tcp" + set + "tcp" + mask,
                         d + "-i d0 -p tcp -m state --state NEW -m recent --update --seconds 60 --hitcount 20 --name "
                             "antidos-wan-0-tcp --mask 255.255.255.255 --rsource -j DROP"}));
  EXPECT_TRUE(g.Logged("security-0-ac: Anti-DoS udp rule of wan-0 passed over (period \"weekly\", threshold 20)"));
  // 20 is still accepted for tcp, while 21 is passed over and leaves icmp without a rule; the log
  // gives the values that were refused.
  EXPECT_TRUE(g.Logged("security-0-ac: Anti-DoS icmp rule of wan-0 passed over (period \"sec\", threshold 21)"));

  // Every period word gives its own window: sec 1, min 60, hour 3600.
  for (auto &kv : std::vector<std::pair<std::string, std::string>>{{"udp.period", "hour"}, {"icmp.threshold", "10"}})
    ASSERT_EQ(g.Set("FWL.antidos.wan-0." + kv.first, kv.second), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "dos"), 0);
  const std::string tail = mask + " -j DROP";
  // All recording rules come first, then the checks, both in the order tcp, udp, icmp. The
  // separate list names keep a burst of one protocol from using up another's count.
  EXPECT_TRUE(g.ChainIs(
      "antidos-filter",
      {d + "-i d0 -p tcp" + set + "tcp" + mask, d + "-i d0 -p udp" + set + "udp" + mask,
       d + "-i d0 -p icmp" + set + "icmp" + mask,
       d + "-i d0 -p tcp -m state --state NEW -m recent --update --seconds 60 --hitcount 20 --name antidos-wan-0-tcp" +
           tail,
       d + "-i d0 -p udp -m state --state NEW -m recent --update --seconds 3600 --hitcount 20 --name antidos-wan-0-udp" +
           tail,
       d + "-i d0 -p icmp -m state --state NEW -m recent --update --seconds 1 --hitcount 10 --name antidos-wan-0-icmp" +
           tail}));
}

// A rule blocking an application deleted from app_db: apply keeps the state
// and the chains; a start passes the rule over and the rest comes up.
TEST(Security, FailsClosed) {
  // Takes the firewall through a good apply, a failing one and a restart, with the chains of the
  // good apply as the reference.
  Gateway g;
  ASSERT_TRUE(g.ready());
  ASSERT_EQ(g.Set("FWL.access_control.enabled", "1"), 0);
  ASSERT_EQ(g.Set("FWL.new_acr_rule", "1"), 0);
  ASSERT_EQ(g.Set("FWL.access_control.rule.1.blocked_clients.ip", "192.168.1.10"), 0);
  ASSERT_EQ(g.Set("FWL.access_control.rule.1.blocked_applications.rule", "7"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply"), 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  const Lines spi = {Accept("input-logger", "d0"), Drop("input-logger", "d0")};
  ASSERT_TRUE(g.ChainIs("input-logger", spi));
  // The application's port becomes the match, here 110 of application 7 from the factory settings.
  // Both chains are asserted, as the later comparisons mean nothing unless these rules were in
  // place.
  const Lines acc = {"-A accesscontrol-filter -s 192.168.1.10/32 -p tcp -m tcp --dport 110 -j DROP"};
  ASSERT_TRUE(g.ChainIs("accesscontrol-filter", acc));

  // The deletion is accepted although rule 1 still names the application, which leaves the
  // reference that the next apply cannot resolve.
  ASSERT_EQ(g.Set("APP.del_app_rule", "7"), 0);
  EXPECT_EQ(g.Cmd("FWL.apply"), 1);
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  EXPECT_TRUE(g.Logged("security-0-ac: Couldn't read config"));
  // Bringing the interface up again forces a rebuild from the state in memory. Without it,
  // unchanged chains would show merely that the failed apply wrote nothing.
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Settle();
  // The interface's start flushes and fills the chains again: a read may
  // fall between the two, so each is waited for.
  EXPECT_TRUE(g.ChainIs("input-logger", spi));
  EXPECT_TRUE(g.ChainIs("forward-logger", {Accept("forward-logger", "d0"), Drop("forward-logger", "d0")}));
  EXPECT_TRUE(g.ChainIs("accesscontrol-filter", acc));

  // Saved so that the restart reads the settings with the unresolved reference still in them.
  ASSERT_EQ(g.Req({C("cfgmgr-0:save")}).status, 0);
  ASSERT_TRUE(g.Restart());
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  g.Up("wan-0", "d0", "10.0.0.2");
  EXPECT_TRUE(g.ChainIs("input-logger", spi));
  // After a start there is no earlier state to fall back on, so the rule is left out and its chain
  // stays empty, while input-logger is filled as usual.
  EXPECT_EQ(g.Chain("accesscontrol-filter"), kNone);
}

// Values that would change an iptables command are refused at Set and
// passed over when the configuration holds them.
TEST(Security, OutsideValuesStayArguments) {
  // One value for each way out of an argument: a command separator, extra iptables options, and
  // the two forms of command substitution. Those with touch would leave a file, which the end of
  // the test looks for.
  const char *kBad[] = {"00:11:22:33:44:55;touch /tmp/x", "1.2.3.4 -j ACCEPT", "$(touch /tmp/y)",
                        "08:00`touch /tmp/z`"};
  // Rule 1 mixes a usable client with an IP, a MAC and a range that are not; the range has one
  // address where two are needed. Rule 2 is sound itself but blocks application 1, whose WAN ports
  // are edited below.
  const std::string rule =
      "<access_control><enabled>1</enabled><rule id=\"1\" name=\"r\" active=\"1\"><interface><lan>ALL</lan>"
      "<wan>ALL</wan></interface><blocked_clients><ip>1.2.3.4 -j ACCEPT</ip><mac>$(touch /tmp/y)</mac>"
      "<ip>192.168.1.10</ip><ip_range>192.168.1.1</ip_range></blocked_clients><all_traffic_blocked>1"
      "</all_traffic_blocked></rule><rule id=\"2\" name=\"s\" active=\"1\"><interface><lan>ALL</lan><wan>ALL</wan>"
      "</interface><blocked_clients><ip>192.168.1.11</ip></blocked_clients><all_traffic_blocked>0"
      "</all_traffic_blocked><blocked_applications><rule>1</rule></blocked_applications></rule></access_control>";
  // Set refuses these values, so they are written into the factory configuration instead. Each
  // pair swaps one piece of text for another; the first has to match the configuration exactly,
  // spaces and line breaks included.
  Gateway g(Edits{{"<access_control><enabled>0</enabled></access_control>", rule},
             {"<macfilter><enabled>0</enabled><filtered/></macfilter>",
              "<macfilter><enabled>1</enabled><filtered><mac>00:11:22:33:44:55;touch /tmp/x</mac>"
              "<mac>00:11:22:33:44:66</mac></filtered></macfilter>"},
             {"<lan>80</lan><wan>80</wan>", "<lan>80</lan><wan>08:00`touch /tmp/z`,8080</wan>"},
             // NAT, remote management and the content filter read the same
             // kind of values: each entry that holds one is passed over.
             {"<port_forwarding>\n            <enabled>1</enabled>\n",
              "<port_forwarding><enabled>1</enabled><rule id=\"1\" name=\"a\" active=\"1\"><interface><lan>lan-0</lan>"
              "<wan>ALL</wan></interface><client_ip>1.2.3.4 -j ACCEPT</client_ip><app_db><rule>1</rule></app_db></rule>"
              "<rule id=\"2\" name=\"b\" active=\"1\"><interface><lan>lan-0</lan><wan>ALL</wan></interface>"
              "<client_ip>192.168.1.11</client_ip><app_db><rule>2</rule></app_db></rule>\n"},
             {"<dmz><enabled>0</enabled><interface><lan>lan-0</lan><wan>wan-0</wan></interface><dmz_ip></dmz_ip>",
              "<dmz><enabled>1</enabled><interface><lan>lan-0</lan><wan>ALL</wan></interface>"
              "<dmz_ip>$(touch /tmp/y)</dmz_ip>"},
             {"<remote_management>\n          <enabled>0</enabled>\n          <accessible_ips><all>1</all>",
              "<remote_management><enabled>1</enabled><accessible_ips><all>0</all><ip>1.2.3.4 -j ACCEPT</ip>"
              "<ip>10.1.1.1</ip>"},
             {"<ping>0</ping>", "<ping>1</ping>"},
             {"<web><enabled>0</enabled><tcp><port_number><lan>80</lan><wan>8080</wan>",
              "<web><enabled>1</enabled><tcp><port_number><lan>80</lan><wan>8080`touch /tmp/z`</wan>"},
             {"<content_filter>\n          <enabled>0</enabled>\n          <http_filter>\n            <enabled>1</enabled>\n",
              "<content_filter><enabled>1</enabled><http_filter><enabled>1</enabled><rule id=\"1\" active=\"1\">"
              "<blocked_clients><ip>1.2.3.4 -j ACCEPT</ip><mac>$(touch /tmp/y)</mac><ip>192.168.1.30</ip>"
              "</blocked_clients><url_filter><enabled>1</enabled><key_list_id>1</key_list_id></url_filter></rule>"
              "<rule id=\"2\" active=\"1\"><blocked_clients><ip>192.168.1.31</ip></blocked_clients><url_filter>"
              "<enabled>1</enabled></url_filter><schedule><days>Mon;reboot</days><start_time>08:00</start_time>"
              "<end_time>09:00</end_time></schedule></rule>\n"},
             {"<key_db/>", "<key_db><key_list id=\"1\"><key>ads</key></key_list></key_db>"}});
  ASSERT_TRUE(g.ready());
  // The start's reads logged the lines checked below; the refusals and the
  // events' rebuilds log so much (more on a loaded machine) that one
  // answer of getlog may no longer reach back to them.
  const std::string at_start = g.Log();
  // Looks in the copy taken at the start first and asks the gateway only if the line is not there,
  // so lines from both the start and the later events are found.
  auto logged = [&](const std::string &line) { return at_start.find(line) != std::string::npos || g.Logged(line); };
  std::vector<std::string> keys = {"FWL.macfilter.add_mac", "FWL.access_control.rule.1.blocked_clients.ip",
                                   "FWL.access_control.rule.1.schedule.start_time", "APP.rule.1.tcp.ports.lan"};
  // Sixteen refusals, four values on four keys, each with 22, the number of EINVAL on Linux.
  for (const std::string &k : keys)
    for (const char *bad : kBad) EXPECT_EQ(g.Set(k, bad), 22) << k << " " << bad;
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.blocked_clients.mac", kBad[0]), 22);
  // A well-formed address is still refused here, as a range needs both ends.
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.blocked_clients.ip_range", "1.2.3.4"), 22);
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.schedule.days", "Mon;reboot"), 22);
  EXPECT_EQ(g.Set("APP.rule.1.tcp.ports.wan", "80 -j ACCEPT"), 22);
  EXPECT_EQ(g.Get("FWL.macfilter.filtered").items.size(), 2u);  // nothing stored
  // Get answers with what the configuration holds, the unusable port included. Values are sorted
  // out when rules are made from them, not when they are read back.
  EXPECT_EQ(g.Get("APP.rule.1").items,
            (Items{{"security-0:APP.rule.1.name", "HTTP"},
                   {"security-0:APP.rule.1.hidden", "0"},
                   {"security-0:APP.rule.1.tcp.ports.lan", "80"},
                   {"security-0:APP.rule.1.tcp.ports.wan", "08:00`touch /tmp/z`,8080"}}));

  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{"-A macfilter-filter -m mac --mac-source 00:11:22:33:44:66 -j DROP"}));
  for (const char *line : {"security-0-ac: Invalid filtered MAC address passed over",
                           "security-0-ac: Invalid ip_range client of rule 1 passed over",
                           "security-0-ac: Invalid ip client of rule 1 passed over",
                           "security-0-ac: Invalid mac client of rule 1 passed over"})
    EXPECT_TRUE(logged(line)) << line;
  g.Up("lan-0", "br0", "192.168.1.1");
  g.Up("wan-0", "d0", "10.0.0.2");
  EXPECT_TRUE(g.ChainIs("urlfilter-forward", {"-A urlfilter-forward -d 192.168.1.1/32 -j RETURN",
                                              "-A urlfilter-forward -s 192.168.1.30/32 -p tcp -m tcp --dport 80 -j "
                                              "urlfilter-forward-filter"}));
  // Rule 1 falls away with its client address, and rule 2 is laid alone. A rule for all WANs
  // matches whatever does not come from a bridge, so it needs no WAN device name.
  EXPECT_TRUE(g.ChainIs("portforwarding-dnat", {"-A portforwarding-dnat ! -i br+ -p tcp -m tcp --dport 443 -j DNAT "
                                                "--to-destination 192.168.1.11:443"}, "nat"));
  EXPECT_EQ(g.Chain("dmz-dnat", "nat"), kNone);
  // The unusable client entry must not widen the access: the one rule left is bound to 10.1.1.1.
  // It is for ping, as the web service has lost its port and gets no rule in either table.
  EXPECT_EQ(g.Chain("remote-mgmt-input"),
            (Lines{"-A remote-mgmt-input -s 10.1.1.1/32 -p icmp -m icmp --icmp-type 8 -j ACCEPT"}));
  EXPECT_EQ(g.Chain("remote-mgmt-dpnat", "nat"), kNone);
  for (const char *line : {"security-0-nat: Invalid client_ip of rule 1 passed over",
                           "security-0-nat: Invalid dmz_ip passed over", "security-0-rm: Invalid client address passed over",
                           "security-0-rm: Port 80 of web passed over", "security-0-cf: Invalid ip client of rule 1 passed over",
                           "security-0-cf: Invalid mac client of rule 1 passed over",
                           "security-0-cf: Invalid schedule of rule 2; rule passed over"})
    EXPECT_TRUE(logged(line)) << line;
  // Rule 1 keeps its single valid client. For rule 2 the WAN list loses its first element and
  // keeps 8080, which shows that the match uses the application's WAN port and that a bad element
  // does not discard the list.
  EXPECT_TRUE(g.ChainIs("accesscontrol-filter", {"-A accesscontrol-filter -s 192.168.1.10/32 -j DROP",
                                                 "-A accesscontrol-filter -s 192.168.1.11/32 -p tcp -m tcp --dport "
                                                 "8080 -j DROP"}));
  // The same values through NAT, remote management and content-filter keys
  // (after the log checks: their refusals fill the log).
  for (const char *k : {"NAT.port_forwarding.rule.2.client_ip", "NAT.dmz.dmz_ip", "REM.add_client_ip",
                        "COF.http_filter.rule.1.blocked_clients.ip", "COF.http_filter.rule.1.blocked_clients.mac",
                        "COF.http_filter.rule.1.blocked_clients.ip_range", "COF.http_filter.rule.1.schedule.days",
                        "COF.http_filter.rule.1.schedule.end_time"})
    for (const char *bad : kBad) EXPECT_EQ(g.Set(k, bad), 22) << k << " " << bad;
  // A prefix length ends at 32 for IPv4, so the address being valid is not enough.
  EXPECT_EQ(g.Set("REM.add_client_ip", "10.0.0.0/33"), 22);
  // The two entries are those written into the configuration, one unusable and one valid; a stored
  // refusal would make it three.
  EXPECT_EQ(g.Get("REM.client_ips").items.size(), 2u);  // nothing stored
  EXPECT_EQ(g.Get("COF.http_filter.rule.1.b_ips").items.size(), 2u);
  // Each file is looked for twice, by this process on the host and by a command inside the box,
  // since a command that got through could have run on either side.
  for (const char *f : {"/tmp/x", "/tmp/y", "/tmp/z"}) {
    struct stat st;
    EXPECT_NE(stat(f, &st), 0) << f;
    EXPECT_NE(g.box().Run({"test", "-e", f}).status, 0) << f;
  }
  // Searches the filter and nat tables as a whole, so a value that slipped into a chain not
  // compared above is found too.
  std::string all = g.Save() + g.Save("nat");
  for (const char *bad : {"touch", "1.2.3.4"}) EXPECT_EQ(all.find(bad), std::string::npos) << bad;
}

}  // namespace
