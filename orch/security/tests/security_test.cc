// The security manager from outside: orch-probe runs in a namespace box
// made for its device root, the probe sends the LAN, WAN and time
// instances' events in their names, requests edit and apply the firewall
// and application settings, and iptables-save shows what the box's tables
// hold (orch's printed command lines where Debian's iptables refuses a
// rule, such as the time match's --days).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;
using Edits = std::vector<std::pair<std::string, std::string>>;

using orchtest::Hex;

std::string IfaceHex(const char *dev) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, dev);
  return Hex(&f, sizeof f);
}

std::string IpHex(const char *dev, const char *ip) {
  IpInfo_s r;
  std::memset(&r, 0, sizeof r);
  PayloadSetText(r.ifname, sizeof r.ifname, dev);
  PayloadSetText(r.ip, sizeof r.ip, ip);
  PayloadSetText(r.netmask, sizeof r.netmask, "255.255.255.0");
  return Hex(&r, sizeof r);
}

// The factory configuration with the logger keeping debug lines. Unless
// whole, without the line, bridge and WAN managers: their instances take
// most of a start, and the probe stands in for them.
std::string Factory(const OrchRoot &root, bool whole) {
  std::string c = root.Read("/etc/config.xml");
  auto swap = [&c](const std::string &from, const std::string &to) {
    size_t at = c.find(from);
    if (at != std::string::npos) c.replace(at, from.size(), to);
  };
  swap("<level>info</level>", "<level>debug</level>");
  swap("<count>100</count>", "<count>3000</count>");
  if (!whole)
    for (const char *mgr :
         {"dsl", "pvc", "rfc2684", "bridge_vlan", "port_vlan", "wireless_ap", "wireless_core", "wan"}) {
      std::string open = std::string("\n  <") + mgr + ">", close = std::string("</") + mgr + ">\n";
      size_t from = c.find(open), to = c.find(close, from);
      if (from != std::string::npos && to != std::string::npos) c.erase(from, to + close.size() - 1 - from);
    }
  return c;
}

class Gateway {
 public:
  // edit: changes made to the factory configuration's text before the
  // start; whole: with every factory manager.
  explicit Gateway(const Edits &edit = {}, bool whole = false) {
    if (!root_.Made()) return;
    std::string c = Factory(root_, whole);
    for (auto &e : edit) {
      size_t at = c.find(e.first);
      if (at == std::string::npos) return;  // the edit must apply
      c.replace(at, e.first.size(), e.second);
    }
    std::ofstream(root_.Root() + "/etc/config.xml") << c;
    ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }
  bool Restart() {
    root_.Stop();
    return ready_ = root_.Start(ORCH_PROBE_BIN);
  }

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(30000)); }
  int Cmd(const std::string &key, const std::string &value = "") {
    return Req({C("security-0:" + key, value)}).status;
  }
  Answer Query(const std::string &key, const std::string &value = "") {
    return Req({Q("security-0:" + key, value)});
  }
  std::string QueryValue(const std::string &key, const std::string &value = "") {
    Answer a = Query(key, value);
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  // Items inside one security-0 transaction; committed when asked.
  Answer Tx(const std::vector<Item> &items, bool commit) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", "security-0")};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", "security-0"));
    all.push_back(C("cfgmgr-0:end_transaction", "security-0"));
    Answer r = Req(all);
    if (r.status != 0) Req({C("cfgmgr-0:end_transaction", "security-0")});
    return r;
  }
  int Set(const std::string &key, const std::string &value) {
    return Tx({{UIKEY_SET, "security-0:" + key, value}}, true).status;
  }
  Answer Get(const std::string &key, const std::string &value = "") {
    return Tx({{UIKEY_GET, "security-0:" + key, value}}, false);
  }
  int Send(const std::string &type, const std::string &from, const std::string &hex, const std::string &to = "") {
    std::string words = "type=" + type + " from=" + from + (hex.empty() ? "" : " data=" + hex);
    if (!to.empty()) words += " to=" + to;
    return Req({C("probe-0:send", words)}).status;
  }
  // wan-N (or lan-N) up with its device and address.
  void Up(const std::string &inst, const char *dev, const char *ip) {
    Send("EVT_IFACE_UP", inst, IfaceHex(dev));
    Send("EVT_IP_ASSIGNED", inst, IpHex(dev, ip));
  }
  // Every request is served after the events queued before it, but one
  // event runs per turn of the loop: a query that follows them settles it.
  void Settle() {
    for (int i = 0; i < 8; i++) Req({Q("security-0:FWL.acr_count")});
  }

  std::string Save(const char *table = "filter") { return box().Run({"iptables-save", "-t", table}).out; }
  // The rules of one chain, as iptables-save prints them.
  Lines Chain(const std::string &chain, const char *table = "filter") {
    Lines out;
    std::istringstream in(Save(table));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("-A " + chain + " ", 0) == 0) out.push_back(line);
    return out;
  }
  bool HasChain(const std::string &chain, const char *table = "filter") {
    return Save(table).find(":" + chain + " ") != std::string::npos;
  }
  // Waits for the chain to hold exactly want.
  bool ChainIs(const std::string &chain, const Lines &want) {
    return gw::WaitUntil([&] { return Chain(chain) == want; }, 30000, 20);
  }
  std::string Log() {
    Answer a = Req({Q("logger-0:getlog", "3000")});
    std::string all;
    for (auto &kv : a.items) all += kv.second + "\n";
    return all;
  }
  bool Logged(const std::string &text) {
    return gw::WaitUntil([&] { return Log().find(text) != std::string::npos; }, 30000, 20);
  }
  std::string Out() { return root_.Out(); }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
};

const Lines kNone;

std::string Accept(const char *chain, const char *dev) {
  return std::string("-A ") + chain + " -i " + dev + " -m state --state RELATED,ESTABLISHED -j ACCEPT";
}
std::string Drop(const char *chain, const char *dev) { return std::string("-A ") + chain + " -i " + dev + " -j DROP"; }

TEST(Security, StartLaysTheSkeleton) {
  std::string host_forward;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_forward"), host_forward);
  Gateway g({}, true);
  ASSERT_TRUE(g.ready());
  std::string filter = g.Save();
  Lines input, forward;
  std::istringstream in(filter);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-A INPUT ", 0) == 0) input.push_back(line);
    if (line.rfind("-A FORWARD ", 0) == 0) forward.push_back(line);
  }
  // The jumps to the chains that exist now, in the table's order.
  EXPECT_EQ(input, (Lines{"-A INPUT -d 224.0.0.0/4 -j igmp_filter", "-A INPUT -j antidos-filter",
                          "-A INPUT -j tr069-filter", "-A INPUT -i br+ -j macfilter-filter",
                          "-A INPUT -j input-logger"}));
  EXPECT_EQ(forward, (Lines{"-A FORWARD -d 224.0.0.0/4 -j igmp_filter", "-A FORWARD -j antidos-filter",
                            "-A FORWARD -i br+ -j macfilter-filter", "-A FORWARD -j accesscontrol-filter",
                            "-A FORWARD -j tcpmss-clamp", "-A FORWARD -j forward-logger"}));
  EXPECT_EQ(g.Chain("tcpmss-clamp"),
            (Lines{"-A tcpmss-clamp -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}));
  for (const char *chain : {"tr069-filter", "igmp_filter", "input-logger", "forward-logger", "accesscontrol-filter",
                            "antidos-filter", "macfilter-filter"}) {
    EXPECT_TRUE(g.HasChain(chain)) << chain;
    EXPECT_EQ(g.Chain(chain), kNone) << chain;
  }
  EXPECT_TRUE(g.HasChain("tr069-dnat", "nat"));
  EXPECT_NE(g.Save("nat").find("-A PREROUTING -j tr069-dnat"), std::string::npos);
  std::string mangle = g.Save("mangle");
  EXPECT_NE(mangle.find("-A PREROUTING -j qos-marker-pre"), std::string::npos);
  EXPECT_NE(mangle.find("-A POSTROUTING -j qos-marker-post"), std::string::npos);
  EXPECT_EQ(g.box().Run({"cat", "/proc/sys/net/ipv4/ip_forward"}).out, "1\n");
  EXPECT_EQ(g.root().Read("/proc/sys/kernel/modprobe"), "\n");

  // A rule planted by hand is gone after a restart, which lays the same
  // ruleset over the tables it finds as the start laid on empty ones.
  ASSERT_EQ(g.box().Run({"iptables", "-A", "input-logger", "-s", "192.0.2.9", "-j", "ACCEPT"}).status, 0);
  ASSERT_TRUE(g.Restart());
  std::string once = g.Save();
  EXPECT_EQ(once.find("192.0.2.9"), std::string::npos);
  auto rules = [](const std::string &save) {  // without the comment and counter lines
    std::string out;
    std::istringstream in(save);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') out += line.substr(0, line[0] == ':' ? line.find(' ') : line.size()) + "\n";
    return out;
  };
  EXPECT_EQ(rules(once), rules(filter));
  std::string host_after;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_forward"), host_after);
  EXPECT_EQ(host_after, host_forward);
}

// Tests that need only the factory settings share one gateway, in this
// order: each leaves what the next ones look at as they expect it.
class SecurityShared : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new Gateway; }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  static Gateway *gateway_;
};
Gateway *SecurityShared::gateway_ = nullptr;

TEST_F(SecurityShared, DispatchAndInterfaceEvents) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // Keys whose prefix names no sub-module.
  EXPECT_EQ(g.Cmd("XYZ.apply"), 1);
  EXPECT_TRUE(g.Logged("Command-security-0: Unsupported sub-module (XYZ.apply)"));
  EXPECT_EQ(g.Query("XYZ.apply").status, 1);
  EXPECT_EQ(g.Get("XYZ.apply").status, 1);
  EXPECT_EQ(g.Set("XYZ.apply", "1"), 1);
  std::string log = g.Log();
  for (const char *kind : {"Query", "Get", "Set"})
    EXPECT_NE(log.find(std::string(kind) + "-security-0: Unsupported sub-module (XYZ.apply)"), std::string::npos)
        << kind;
  // "FWL" alone reaches the firewall as an empty key.
  EXPECT_EQ(g.Cmd("FWL"), 1);
  EXPECT_TRUE(g.Logged("security-0-ac: Unsupported command()"));
  // NAT, RM and CF are not built: their keys answer 1.
  EXPECT_EQ(g.Cmd("NAT.apply"), 1);

  // SPI for wan-0 (factory) and wan-1.
  ASSERT_EQ(g.Set("FWL.spi.wan-1", "1"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "spi"), 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d0"), Drop(chain, "d0")})) << chain << "\n" << g.Save();
  g.Up("wan-1", "d1", "10.0.1.2");
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d1"), Accept(chain, "d0"), Drop(chain, "d0"), Drop(chain, "d1")}))
        << chain;
  EXPECT_EQ(g.Get("FWL.spi.wan-1").items, (Items{{"security-0:FWL.spi.wan-1", "1"}}));

  // The same events from a DHCP client are refused.
  g.Send("EVT_IFACE_UP", "dhcpc-7", IfaceHex("d9"));
  g.Send("EVT_IP_ASSIGNED", "dhcpc-7", IpHex("d9", "10.0.9.2"));
  EXPECT_TRUE(g.Logged("security-0: Unsupported Instance(dhcpc-7)"));
  EXPECT_EQ(g.Save().find("-i d9"), std::string::npos);

  // Down: wan-1's rules go.
  g.Send("EVT_IFACE_DOWN", "wan-1", IfaceHex("d1"));
  for (const char *chain : {"input-logger", "forward-logger"})
    EXPECT_TRUE(g.ChainIs(chain, {Accept(chain, "d0"), Drop(chain, "d0")})) << chain << g.Save();
  g.Send("EVT_IFACE_DOWN", "wan-0", IfaceHex("d0"));
  EXPECT_TRUE(g.ChainIs("input-logger", kNone));

  // A device name that is no interface name is not taken.
  g.Send("EVT_IFACE_UP", "wan-2", IfaceHex("d;x"));
  EXPECT_TRUE(g.Logged("security-0: Invalid interface name from wan-2"));
}

TEST_F(SecurityShared, MacFilterAndAccessControl) {
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
  // MAC filter.
  ASSERT_EQ(g.Set("FWL.macfilter.add_mac", "00:11:22:33:44:55"), 0);
  ASSERT_EQ(g.Set("FWL.macfilter.add_mac", "00:11:22:33:44:55"), 0);
  ASSERT_EQ(g.Set("FWL.macfilter.enabled", "1"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "mac"), 0);
  const std::string mac = "-A macfilter-filter -m mac --mac-source 00:11:22:33:44:55 -j DROP";
  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{mac, mac}));
  EXPECT_EQ(g.QueryValue("FWL.mac_filter_count"), "2");
  EXPECT_EQ(g.Get("FWL.macfilter.filtered").items,
            (Items{{"security-0:FWL.macfilter.filtered.mac0", "00:11:22:33:44:55"},
                   {"security-0:FWL.macfilter.filtered.mac1", "00:11:22:33:44:55"}}));
  ASSERT_EQ(g.Set("FWL.macfilter.del_mac", "00:11:22:33:44:55"), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "mac"), 0);
  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{mac}));

  // Access control: rule 1 blocks all traffic of two IPs, a MAC and a range.
  EXPECT_EQ(g.QueryValue("FWL.new_acr_id"), "1");
  auto set = [&](const std::string &k, const std::string &v) { return g.Set("FWL." + k, v); };
  ASSERT_EQ(set("access_control.enabled", "1"), 0);
  ASSERT_EQ(set("new_acr_rule", "1"), 0);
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
  EXPECT_EQ(set("access_control.rule.3.colour", "x"), 3);
  EXPECT_EQ(set("access_control.rule.8.name", "x"), 2);
  EXPECT_EQ(set("access_control.rule..name", "x"), 1);
  ASSERT_EQ(g.Cmd("FWL.apply", "acc"), 0);
  EXPECT_EQ(g.QueryValue("FWL.acr_count"), "3");
  EXPECT_EQ(g.QueryValue("FWL.new_acr_id"), "4");
  EXPECT_EQ(g.QueryValue("FWL.app_count", "2"), "1");
  EXPECT_EQ(g.QueryValue("FWL.app_count", "7"), "0");
  EXPECT_EQ(g.Get("FWL.access_control.rule.1.b_ranges").items,
            (Items{{"security-0:FWL.access_control.rule.1.blocked_clients.ip_range0", "192.168.1.20-192.168.1.30"}}));
  EXPECT_EQ(g.Get("FWL.access_control.rule.3").items,
            (Items{{"security-0:FWL.access_control.rule.3.name", ""},
                   {"security-0:FWL.access_control.rule.3.active", "1"},
                   {"security-0:FWL.access_control.rule.3.all_traffic_blocked", "1"},
                   {"security-0:FWL.access_control.rule.3.interface.lan", "ALL"},
                   {"security-0:FWL.access_control.rule.3.interface.wan", "ALL"},
                   {"security-0:FWL.access_control.rule.3.schedule.days", "Mon,Tue"},
                   {"security-0:FWL.access_control.rule.3.schedule.start_time", "08:00"},
                   {"security-0:FWL.access_control.rule.3.schedule.end_time", "17:00"}}));
  EXPECT_EQ(g.Get("FWL.access_control.rule.").status, 2);
  EXPECT_EQ(g.Get("FWL.access_control.rule.9").status, 3);

  const std::string a = "-A accesscontrol-filter ";
  const Lines want = {a + "-s 192.168.1.10/32 -j DROP", a + "-s 192.168.1.11/32 -j DROP",
                      a + "-m mac --mac-source 00:aa:bb:cc:dd:ee -j DROP",
                      a + "-m iprange --src-range 192.168.1.20-192.168.1.30 -j DROP",
                      a + "-s 192.168.1.40/32 -p tcp -m tcp --dport 80 -j DROP",
                      a + "-s 192.168.1.40/32 -p tcp -m tcp --dport 443 -j DROP"};
  EXPECT_EQ(g.Chain("accesscontrol-filter"), want);
  EXPECT_TRUE(g.Logged("SNTP did not update. Do not add scheduled rule for firewall."));
  // The clock is set: the scheduled rule is printed with its time match
  // (Debian's iptables has no --days, so it refuses the rule).
  g.Send("EVT_SNTP_UPDATE", "sntp-0", "", "security-0");
  EXPECT_TRUE(gw::WaitUntil([&] {
    return g.Out().find("iptables -t filter -A accesscontrol-filter -m time --timestart 08:00 --timestop 17:00 "
                        "--days Mon,Tue -s 192.168.1.50 -j DROP") != std::string::npos;
  }, 30000));
  EXPECT_TRUE(g.ChainIs("accesscontrol-filter", want));
}


// new_acr_id from the rules the committed configuration holds.
TEST_F(SecurityShared, NextAccessRuleId) {
  const std::pair<std::vector<int>, std::string> cases[] = {{{}, "1"}, {{1, 2, 3}, "4"}, {{1, 3}, "2"}, {{2, 5}, "1"}};
  Gateway &g = *gateway_;
  ASSERT_TRUE(g.ready());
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
  for (int id = 1; id <= 10; id++) ASSERT_EQ(g.Set("APP.del_app_rule", std::to_string(id)), 0) << id;
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  EXPECT_EQ(g.QueryValue("APP.rule_count"), "0");
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "1");
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "2");
  for (int id : {1, 2, 4}) ASSERT_EQ(g.Set("APP.new_app_rule", std::to_string(id)), 0);
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "3");
  EXPECT_EQ(g.QueryValue("APP.new_rule_id"), "4");
  EXPECT_EQ(static_cast<uint32_t>(g.Set("APP.new_app_rule", "4")), 0xffffffffu);
  // Listing by the hidden filter.
  ASSERT_EQ(g.Set("APP.rule.1.name", "Web"), 0);
  ASSERT_EQ(g.Set("APP.rule.2.hidden", "1"), 0);
  ASSERT_EQ(g.Set("APP.rule.4.hidden", "0"), 0);
  EXPECT_EQ(g.Get("APP.rule_ids").items,
            (Items{{"security-0:APP.rule.id0", "1"}, {"security-0:APP.rule.id1", "4"}}));
  EXPECT_EQ(g.Get("APP.rule_ids", "a").items, (Items{{"security-0:APP.rule.id0", "1"},
                                                    {"security-0:APP.rule.id1", "2"},
                                                    {"security-0:APP.rule.id2", "4"}}));
  EXPECT_EQ(g.Get("APP.rule_ids", "h").items, (Items{{"security-0:APP.rule.id0", "2"}}));
  EXPECT_EQ(g.Get("APP.rule_names").items,
            (Items{{"security-0:APP.rule.name0", "Web"}, {"security-0:APP.rule.name1", ""}}));
  // Port lists.
  ASSERT_EQ(g.Set("APP.rule.1.tcp.ports.lan", "80,100:110"), 0);
  ASSERT_EQ(g.Set("APP.rule.1.tcp.ports.wan", "180,200:210"), 0);
  ASSERT_EQ(g.Set("APP.rule.1.udp.ports.lan", "53,54"), 0);
  EXPECT_EQ(g.Get("APP.rule.1").items, (Items{{"security-0:APP.rule.1.name", "Web"},
                                             {"security-0:APP.rule.1.tcp.ports.lan", "80,100:110"},
                                             {"security-0:APP.rule.1.tcp.ports.wan", "180,200:210"},
                                             {"security-0:APP.rule.1.udp.ports.lan", "53,54"},
                                             {"security-0:APP.rule.1.udp.ports.wan", ","}}));
  EXPECT_EQ(g.Set("APP.rule.2.tcp.ports.lan", "80"), 0);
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
  EXPECT_EQ(g.Get("APP.rule.1").items, (Items{{"security-0:APP.rule.1.name", "Web"}}));
  EXPECT_EQ(g.Get("APP.colour").status, 3);
  EXPECT_EQ(g.Query("APP.colour").items, Items{});
  EXPECT_EQ(g.Cmd("APP.colour"), 1);
}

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
  ASSERT_EQ(g.Cmd("FWL.apply", "dos"), 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  const std::string d = "-A antidos-filter ";
  // Each protocol of a rule records and checks in a list of its own, on the
  // rule's interface only.
  const std::string set = " -m state --state NEW -m recent --set --name antidos-wan-0-";
  const std::string mask = " --mask 255.255.255.255 --rsource";
  EXPECT_TRUE(g.ChainIs("antidos-filter",
                        {d + "-i d0 -p tcp" + set + "tcp" + mask,
                         d + "-i d0 -p tcp -m state --state NEW -m recent --update --seconds 60 --hitcount 20 --name "
                             "antidos-wan-0-tcp --mask 255.255.255.255 --rsource -j DROP"}));
  EXPECT_TRUE(g.Logged("security-0-ac: Anti-DoS udp rule of wan-0 passed over (period \"weekly\", threshold 20)"));
  EXPECT_TRUE(g.Logged("security-0-ac: Anti-DoS icmp rule of wan-0 passed over (period \"sec\", threshold 21)"));

  // Every period word gives its own window: sec 1, min 60, hour 3600.
  for (auto &kv : std::vector<std::pair<std::string, std::string>>{{"udp.period", "hour"}, {"icmp.threshold", "10"}})
    ASSERT_EQ(g.Set("FWL.antidos.wan-0." + kv.first, kv.second), 0);
  ASSERT_EQ(g.Cmd("FWL.apply", "dos"), 0);
  const std::string tail = mask + " -j DROP";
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
  const Lines acc = {"-A accesscontrol-filter -s 192.168.1.10/32 -p tcp -m tcp --dport 110 -j DROP"};
  ASSERT_TRUE(g.ChainIs("accesscontrol-filter", acc));

  ASSERT_EQ(g.Set("APP.del_app_rule", "7"), 0);
  EXPECT_EQ(g.Cmd("FWL.apply"), 1);
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  EXPECT_TRUE(g.Logged("security-0-ac: Couldn't read config"));
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Settle();
  EXPECT_EQ(g.Chain("input-logger"), spi);
  EXPECT_EQ(g.Chain("forward-logger"), (Lines{Accept("forward-logger", "d0"), Drop("forward-logger", "d0")}));
  EXPECT_EQ(g.Chain("accesscontrol-filter"), acc);

  ASSERT_EQ(g.Req({C("cfgmgr-0:save")}).status, 0);
  ASSERT_TRUE(g.Restart());
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  g.Up("wan-0", "d0", "10.0.0.2");
  EXPECT_TRUE(g.ChainIs("input-logger", spi));
  EXPECT_EQ(g.Chain("accesscontrol-filter"), kNone);
}

// Values that would change an iptables command are refused at Set and
// passed over when the configuration holds them.
TEST(Security, OutsideValuesStayArguments) {
  const char *kBad[] = {"00:11:22:33:44:55;touch /tmp/x", "1.2.3.4 -j ACCEPT", "$(touch /tmp/y)",
                        "08:00`touch /tmp/z`"};
  const std::string rule =
      "<access_control><enabled>1</enabled><rule id=\"1\" name=\"r\" active=\"1\"><interface><lan>ALL</lan>"
      "<wan>ALL</wan></interface><blocked_clients><ip>1.2.3.4 -j ACCEPT</ip><mac>$(touch /tmp/y)</mac>"
      "<ip>192.168.1.10</ip><ip_range>192.168.1.1</ip_range></blocked_clients><all_traffic_blocked>1"
      "</all_traffic_blocked></rule><rule id=\"2\" name=\"s\" active=\"1\"><interface><lan>ALL</lan><wan>ALL</wan>"
      "</interface><blocked_clients><ip>192.168.1.11</ip></blocked_clients><all_traffic_blocked>0"
      "</all_traffic_blocked><blocked_applications><rule>1</rule></blocked_applications></rule></access_control>";
  Gateway g(Edits{{"<access_control><enabled>0</enabled></access_control>", rule},
             {"<macfilter><enabled>0</enabled><filtered/></macfilter>",
              "<macfilter><enabled>1</enabled><filtered><mac>00:11:22:33:44:55;touch /tmp/x</mac>"
              "<mac>00:11:22:33:44:66</mac></filtered></macfilter>"},
             {"<lan>80</lan><wan>80</wan>", "<lan>80</lan><wan>08:00`touch /tmp/z`,8080</wan>"}});
  ASSERT_TRUE(g.ready());
  std::vector<std::string> keys = {"FWL.macfilter.add_mac", "FWL.access_control.rule.1.blocked_clients.ip",
                                   "FWL.access_control.rule.1.schedule.start_time", "APP.rule.1.tcp.ports.lan"};
  for (const std::string &k : keys)
    for (const char *bad : kBad) EXPECT_EQ(g.Set(k, bad), 22) << k << " " << bad;
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.blocked_clients.mac", kBad[0]), 22);
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.blocked_clients.ip_range", "1.2.3.4"), 22);
  EXPECT_EQ(g.Set("FWL.access_control.rule.1.schedule.days", "Mon;reboot"), 22);
  EXPECT_EQ(g.Set("APP.rule.1.tcp.ports.wan", "80 -j ACCEPT"), 22);
  EXPECT_EQ(g.Get("FWL.macfilter.filtered").items.size(), 2u);  // nothing stored
  EXPECT_EQ(g.Get("APP.rule.1").items,
            (Items{{"security-0:APP.rule.1.name", "HTTP"},
                   {"security-0:APP.rule.1.hidden", "0"},
                   {"security-0:APP.rule.1.tcp.ports.lan", "80"},
                   {"security-0:APP.rule.1.tcp.ports.wan", "08:00`touch /tmp/z`,8080"}}));

  EXPECT_EQ(g.Chain("macfilter-filter"), (Lines{"-A macfilter-filter -m mac --mac-source 00:11:22:33:44:66 -j DROP"}));
  EXPECT_TRUE(g.Logged("security-0-ac: Invalid filtered MAC address passed over"));
  EXPECT_TRUE(g.Logged("security-0-ac: Invalid ip_range client of rule 1 passed over"));
  EXPECT_TRUE(g.Logged("security-0-ac: Invalid ip client of rule 1 passed over"));
  EXPECT_TRUE(g.Logged("security-0-ac: Invalid mac client of rule 1 passed over"));
  g.Up("lan-0", "br0", "192.168.1.1");
  EXPECT_TRUE(g.ChainIs("accesscontrol-filter", {"-A accesscontrol-filter -s 192.168.1.10/32 -j DROP",
                                                 "-A accesscontrol-filter -s 192.168.1.11/32 -p tcp -m tcp --dport "
                                                 "8080 -j DROP"}));
  for (const char *f : {"/tmp/x", "/tmp/y", "/tmp/z"}) {
    struct stat st;
    EXPECT_NE(stat(f, &st), 0) << f;
    EXPECT_NE(g.box().Run({"test", "-e", f}).status, 0) << f;
  }
  std::string all = g.Save();
  for (const char *bad : {"touch", "1.2.3.4"}) EXPECT_EQ(all.find(bad), std::string::npos) << bad;
}

}  // namespace
