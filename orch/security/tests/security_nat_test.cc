// NAT, remote management and the content filter of the security manager,
// from outside: a gateway (orch-probe in a box) for each case, the probe
// sending the LAN and WAN events,
// iptables-save showing the chains, the emulated ipt_weburl control file
// and the stand-ins' call logs showing the module's load and unload. Real
// traffic and the failed applies run on a gateway of their own
// (security_nat_traffic_test.cc), so the two programs run side by side.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "security_gateway.h"

namespace {

// Factory configuration plus a masquerade child named ALL and one for wan-1,
// which comes up without an address.
class Box : public ::testing::Test {
 protected:
  Gateway g{Edits{{"<masq><wan-0>1</wan-0></masq>", "<masq><wan-0>1</wan-0><ALL>1</ALL><wan-1>1</wan-1></masq>"}}};
};
using NatRules = Box;
using RemoteMgmt = Box;
using ContentFilter = Box;

constexpr uint32_t kMinus1 = 0xffffffffu, kMinus2 = 0xfffffffeu;

// Printed command lines of orch from the given offset on.
size_t Printed(Gateway &g, const std::string &line, size_t from = 0) { return g.Out().find(line, from); }

TEST_F(NatRules, MasqueradeForwardingAndDmz) {
  ASSERT_TRUE(g.ready());
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Send("EVT_IFACE_UP", "wan-1", IfaceHex("d1"));
  const Lines masq = {"-A nat-masquerade -o d0 -j MASQUERADE"};
  EXPECT_TRUE(g.ChainIs("nat-masquerade", masq, "nat")) << g.Save("nat");
  ASSERT_EQ(g.Set("NAT.masq.wan-0", "0"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply", "msq"), 0);
  EXPECT_EQ(g.Chain("nat-masquerade", "nat"), kNone);
  ASSERT_EQ(g.Set("NAT.masq.wan-0", "1"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply", "msq"), 0);
  EXPECT_EQ(g.Chain("nat-masquerade", "nat"), masq);

  // A rule of the UPnP daemon's stays through applies and events.
  const std::string upnp = "-A MINIUPNPD -p tcp -m tcp --dport 5000 -j DNAT --to-destination 192.168.1.5:5000";
  ASSERT_EQ(g.box().Run({"iptables", "-t", "nat", "-A", "MINIUPNPD", "-p", "tcp", "--dport", "5000", "-j", "DNAT",
                         "--to-destination", "192.168.1.5:5000"}).status, 0);
  ASSERT_EQ(g.Cmd("NAT.apply"), 0);
  for (int i = 0; i < 5; i++) g.Up("wan-0", "d0", "10.0.0.2");  // ten events: up and address, five times
  g.Settle();
  EXPECT_EQ(g.Chain("MINIUPNPD", "nat"), (Lines{upnp}));

  // Applications: tcp 80 from WAN 800, LAN 200:210 from WAN 100:110, equal
  // ranges, icmp only.
  g.Up("lan-0", "br0", "192.168.1.1");
  const std::pair<const char *, const char *> ports[] = {{"80", "800"}, {"200:210", "100:110"}, {"300:310", "300:310"}};
  for (int i = 0; i < 3; i++) {
    std::string id = std::to_string(20 + i);
    ASSERT_EQ(g.Set("APP.new_app_rule", id), 0);
    ASSERT_EQ(g.Set("APP.rule." + id + ".tcp.ports.lan", ports[i].first), 0);
    ASSERT_EQ(g.Set("APP.rule." + id + ".tcp.ports.wan", ports[i].second), 0);
  }
  ASSERT_EQ(g.Set("APP.new_app_rule", "23"), 0);
  ASSERT_EQ(g.Set("APP.rule.23.icmp.type", "8"), 0);
  // A new port mapping's application: a lone "0" until a port is written,
  // kept but passed over by the forwarding.
  ASSERT_EQ(g.Set("APP.new_app_rule", "24"), 0);
  ASSERT_EQ(g.Set("APP.rule.24.tcp.ports.lan", "0"), 0);
  ASSERT_EQ(g.Set("APP.rule.24.tcp.ports.wan", "0"), 0);
  EXPECT_EQ(g.Set("APP.rule.24.tcp.ports.wan", "0,80"), 22);
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  EXPECT_EQ(g.QueryValue("NAT.new_pfw_id"), "1");
  EXPECT_EQ(g.QueryValue("NAT.new_pfw_id"), "2");
  auto set = [&](const std::string &k, const std::string &v) { return g.Set("NAT.port_forwarding.rule." + k, v); };
  ASSERT_EQ(g.Set("NAT.new_pfw_rule", "1"), 0);
  EXPECT_EQ(g.Set("NAT.new_pfw_rule", "1"), kMinus1);
  ASSERT_EQ(set("1.client_ip", "192.168.1.10"), 0);
  ASSERT_EQ(set("1.name", "web"), 0);
  for (const char *app : {"20", "21", "22", "23", "24"}) ASSERT_EQ(set("1.app_db", app), 0);
  // Inactive, and bound to a LAN without an address: nothing.
  ASSERT_EQ(g.Set("NAT.new_pfw_rule", "2"), 0);
  ASSERT_EQ(set("2.client_ip", "192.168.1.11"), 0);
  ASSERT_EQ(set("2.active", "0"), 0);
  ASSERT_EQ(set("2.app_db", "20"), 0);
  ASSERT_EQ(g.Set("NAT.new_pfw_rule", "3"), 0);
  ASSERT_EQ(set("3.client_ip", "192.168.1.12"), 0);
  ASSERT_EQ(set("3.interface.lan", "lan-1"), 0);
  ASSERT_EQ(set("3.app_db", "1"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply", "pfw"), 0);
  // The chains as they settle: orch may still be laying them when the
  // apply has answered.
  const std::string d = "-A portforwarding-dnat ", f = "-A portforwarding-filter ";
  EXPECT_TRUE(g.ChainIs("portforwarding-dnat",
                        {d + "-i d0 -p tcp -m tcp --dport 800 -j DNAT --to-destination 192.168.1.10:80",
                         d + "-i d0 -p tcp -m tcp --dport 100:110 -j DNAT --to-destination 192.168.1.10:200-210/100",
                         d + "-i d0 -p tcp -m tcp --dport 300:310 -j DNAT --to-destination 192.168.1.10"},
                        "nat"))
      << g.Save("nat");
  const std::string to = "-d 192.168.1.10/32 ";
  EXPECT_TRUE(g.ChainIs("portforwarding-filter", {f + to + "-i d0 -o br0 -p tcp -m tcp --dport 80 -j ACCEPT",
                                                  f + to + "-i d0 -o br0 -p tcp -m tcp --dport 200:210 -j ACCEPT",
                                                  f + to + "-i d0 -o br0 -p tcp -m tcp --dport 300:310 -j ACCEPT"}))
      << g.Save();
  EXPECT_EQ(g.QueryValue("NAT.pfw_count"), "3");
  EXPECT_EQ(g.QueryValue("NAT.new_pfw_id"), "4");
  EXPECT_EQ(g.QueryValue("NAT.app_count", "1"), "5");
  EXPECT_EQ(g.Query("NAT.app_count", "9").items, (Items{{"security-0:NAT.port_forwarding.rule.9.app_count", "0"}}));

  // The WAN "ALL": DNAT only what does not come in on a LAN bridge.
  ASSERT_EQ(set("1.interface.wan", "ALL"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply", "pfw"), 0);
  Lines dnat = g.Chain("portforwarding-dnat", "nat");
  ASSERT_EQ(dnat.size(), 3u);
  EXPECT_EQ(dnat[0], d + "! -i br+ -p tcp -m tcp --dport 800 -j DNAT --to-destination 192.168.1.10:80");
  EXPECT_EQ(g.Chain("portforwarding-filter")[0], f + to + "-o br0 -p tcp -m tcp --dport 80 -j ACCEPT");

  // DMZ: four lines, tcp then udp.
  ASSERT_EQ(g.Set("NAT.dmz.dmz_ip", "192.168.1.50"), 0);
  ASSERT_EQ(g.Set("NAT.dmz.enabled", "1"), 0);
  size_t from = g.Out().size();
  ASSERT_EQ(g.Cmd("NAT.apply", "dmz"), 0);
  const char *dmz[] = {"iptables -t nat -A dmz-dnat -i d0 -p tcp --dport 0:65535 -j DNAT --to-destination 192.168.1.50",
                       "iptables -t filter -A dmz-filter -o br0 -i d0 -d 192.168.1.50 -p tcp --dport 0:65535 -j ACCEPT",
                       "iptables -t nat -A dmz-dnat -i d0 -p udp --dport 0:65535 -j DNAT --to-destination 192.168.1.50",
                       "iptables -t filter -A dmz-filter -o br0 -i d0 -d 192.168.1.50 -p udp --dport 0:65535 -j ACCEPT"};
  for (const char *line : dmz) {
    size_t at = Printed(g, line, from);
    EXPECT_NE(at, std::string::npos) << line;
    from = at;
  }
  EXPECT_EQ(g.Chain("dmz-dnat", "nat").size(), 2u);
  EXPECT_EQ(g.Chain("dmz-filter"),  // the whole port range prints as none
            (Lines{"-A dmz-filter -d 192.168.1.50/32 -i d0 -o br0 -p tcp -m tcp -j ACCEPT",
                   "-A dmz-filter -d 192.168.1.50/32 -i d0 -o br0 -p udp -m udp -j ACCEPT"}));
  ASSERT_EQ(g.Set("NAT.dmz.enabled", "0"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply"), 0);
  EXPECT_EQ(g.Chain("dmz-filter"), kNone);
  EXPECT_EQ(g.Chain("MINIUPNPD", "nat"), (Lines{upnp}));
  EXPECT_EQ(g.Chain("nat-masquerade", "nat"), masq);
}

// Three forwards: 1 named and on every WAN, 2 inactive with the same
// application, 3 on lan-1 with a factory application of other ports (an
// enabled forward never takes ports another enabled one holds).
void Forwards(Gateway &g) {
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  ASSERT_EQ(g.Set("APP.new_app_rule", "20"), 0);
  ASSERT_EQ(g.Set("APP.rule.20.tcp.ports.lan", "80"), 0);
  ASSERT_EQ(g.Set("APP.rule.20.tcp.ports.wan", "800"), 0);
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  auto set = [&](const std::string &k, const std::string &v) { return g.Set("NAT.port_forwarding.rule." + k, v); };
  const char *clients[] = {"192.168.1.10", "192.168.1.11", "192.168.1.12"};
  for (int i = 0; i < 3; i++) {
    std::string id = std::to_string(i + 1);
    ASSERT_EQ(g.Set("NAT.new_pfw_rule", id), 0);
    ASSERT_EQ(set(id + ".client_ip", clients[i]), 0);
    if (i == 1) {
      ASSERT_EQ(set("2.active", "0"), 0);
    }
    ASSERT_EQ(set(id + ".app_db", i == 2 ? "1" : "20"), 0);
  }
  ASSERT_EQ(set("1.name", "web"), 0);
  ASSERT_EQ(set("1.interface.wan", "ALL"), 0);
  ASSERT_EQ(set("3.interface.lan", "lan-1"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply", "pfw"), 0);
}

TEST_F(NatRules, Keys) {
  ASSERT_TRUE(g.ready());
  ASSERT_NO_FATAL_FAILURE(Forwards(g));
  EXPECT_EQ(g.Get("NAT.pfw_ids").items, (Items{{"security-0:NAT.port_forwarding.rule.id0", "1"},
                                              {"security-0:NAT.port_forwarding.rule.id1", "2"},
                                              {"security-0:NAT.port_forwarding.rule.id2", "3"}}));
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.1").items,
            (Items{{"security-0:NAT.port_forwarding.rule.1.name", "web"},
                   {"security-0:NAT.port_forwarding.rule.1.active", "1"},
                   {"security-0:NAT.port_forwarding.rule.1.readonly", "0"},
                   {"security-0:NAT.port_forwarding.rule.1.client_ip", "192.168.1.10"},
                   {"security-0:NAT.port_forwarding.rule.1.interface.lan", "lan-0"},
                   {"security-0:NAT.port_forwarding.rule.1.interface.wan", "ALL"}}));
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.2.app_ids").items,
            (Items{{"security-0:NAT.port_forwarding.rule.2.app_db.rule0", "20"}}));
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.").status, 2);
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.9").status, 3);
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.1.colour").status, 4);
  EXPECT_EQ(g.Get("NAT.colour").status, 5);
  EXPECT_EQ(g.Get("NAT.settings").items, (Items{{"security-0:NAT.enabled", "1"},
                                               {"security-0:NAT.port_forwarding.enabled", "1"},
                                               {"security-0:NAT.dmz.enabled", "0"}}));
  EXPECT_EQ(g.Get("NAT.masq.wan-0").items, (Items{{"security-0:NAT.masq.wan-0", "1"}}));
  EXPECT_EQ(g.Get("NAT.masq.wan-3").items, Items{});
  EXPECT_EQ(g.Set("NAT.port_forwarding.rule..name", "x"), 1);
  EXPECT_EQ(g.Set("NAT.port_forwarding.rule.9.name", "x"), 2);
  EXPECT_EQ(g.Set("NAT.port_forwarding.rule.1.colour", "x"), 3);
  EXPECT_EQ(g.Set("NAT.port_forwarding.colour", "x"), 4);
  EXPECT_EQ(g.Set("NAT.del_pfw_rule", "9"), 1);
  EXPECT_EQ(g.Set("NAT.edit_pfw_rule", "9"), 1);
  ASSERT_EQ(g.Set("NAT.edit_pfw_rule", "2"), 0);
  EXPECT_EQ(g.Get("NAT.port_forwarding.rule.2.app_ids").items, Items{});
  EXPECT_EQ(g.Cmd("NAT.colour"), 1);
  EXPECT_TRUE(g.Logged("security-0-nat: Unsupported command(colour)"));
}

// A forward reaches a host of its LAN only, never takes WAN ports an
// enabled forward of the same WAN holds already, and maps a WAN range port
// for port: what breaks these is refused with the reason, and a rule whose
// client is no longer on the LAN is never written.
TEST_F(NatRules, RefusedForwards) {
  ASSERT_TRUE(g.ready());
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  auto item = [](const std::string &key, const std::string &value) {
    return Item{UIKEY_SET, "security-0:" + key, value};
  };
  // status and refusal of one set
  auto said = [&](const std::string &key, const std::string &value) {
    Answer a = g.Tx({item(key, value)}, true);
    std::string why;
    for (auto &i : a.items)
      if (i.first == COMM_REFUSAL_KEY) why = i.second;
    return std::make_pair(a.status, why);
  };
  using Said = std::pair<int, std::string>;
  const struct {
    const char *id, *proto, *lan, *wan;
  } apps[] = {{"40", "tcp", "9000:9005", "8000:8005"}, {"41", "tcp", "8003:8004", "8003:8004"},
              {"42", "udp", "8003:8004", "8003:8004"}, {"43", "tcp", "7000", "7000"}, {"44", "tcp", "9000:9002", ""}};
  for (auto &a : apps) {
    const std::string k = std::string("APP.rule.") + a.id + "." + a.proto + ".ports.";
    ASSERT_EQ(g.Tx({item("APP.new_app_rule", a.id), item(k + "lan", a.lan)}, true).status, 0) << a.id;
    if (*a.wan) {
      ASSERT_EQ(g.Set(k + "wan", a.wan), 0) << a.id;
    }
  }
  const std::string unequal = " differ in length (a range is forwarded port for port)";
  EXPECT_EQ(said("APP.rule.44.tcp.ports.wan", "8100:8105"),
            Said(22, "WAN ports 8100:8105 and LAN ports 9000:9002" + unequal));
  EXPECT_EQ(said("APP.rule.44.tcp.ports.wan", "8100"), Said(22, "WAN ports 8100 and LAN ports 9000:9002" + unequal));
  ASSERT_EQ(g.Cmd("APP.apply"), 0);

  const std::string r = "NAT.port_forwarding.rule.";
  for (const char *id : {"11", "12", "13"}) ASSERT_EQ(g.Set("NAT.new_pfw_rule", id), 0);
  const std::string off_lan = "not a host of the LAN's subnet 192.168.1.0/255.255.255.0";
  for (const char *ip : {"10.0.0.1", "203.0.113.9", "192.168.1.0", "192.168.1.255", "192.168.1.1"})
    EXPECT_EQ(said(r + "11.client_ip", ip), Said(22, off_lan)) << ip;
  EXPECT_EQ(said(r + "11.client_ip", "10.0.0.1;x"), Said(22, "not an IPv4 address"));
  EXPECT_EQ(said(r + "11.client_ip", "0.0.0.0").first, 0);  // a new mapping's "no client yet"
  // The DMZ host is judged alike: it takes every WAN connection.
  for (const char *ip : {"10.0.0.1", "192.168.1.255", "192.168.1.1", "0.0.0.0"})
    EXPECT_EQ(said("NAT.dmz.dmz_ip", ip), Said(22, off_lan)) << ip;
  EXPECT_EQ(said("NAT.dmz.dmz_ip", "x"), Said(22, "not an IPv4 address"));
  ASSERT_EQ(g.Tx({item("NAT.dmz.dmz_ip", "192.168.1.50"), item("NAT.dmz.enabled", "1")}, true).status, 0);
  ASSERT_EQ(g.Set(r + "11.client_ip", "192.168.1.10"), 0);
  ASSERT_EQ(g.Set(r + "11.app_db", "40"), 0);
  ASSERT_EQ(g.Set(r + "12.client_ip", "192.168.1.11"), 0);
  ASSERT_EQ(g.Set(r + "13.client_ip", "192.168.1.12"), 0);
  // Enabled (the template's), the same ports of the same protocol: refused
  // whether the ports come to an enabled rule or the rule is enabled.
  const std::string clash = "TCP port 8003:8004 overlaps port 8000:8005 of enabled port-forwarding rule 11";
  EXPECT_EQ(said(r + "12.app_db", "41"), Said(22, clash));
  EXPECT_EQ(said(r + "12.app_db", "041"), Said(22, clash));  // forwarded as application 41
  EXPECT_EQ(g.Get(r + "12.app_ids").items, Items{});
  ASSERT_EQ(g.Set(r + "12.app_db", "42"), 0);  // UDP
  ASSERT_EQ(g.Set(r + "13.active", "0"), 0);
  ASSERT_EQ(g.Set(r + "13.app_db", "41"), 0);
  EXPECT_EQ(said(r + "13.active", "1"), Said(22, clash));
  EXPECT_EQ(said(r + "13.interface.wan", "ALL").first, 0);
  ASSERT_EQ(g.Set("NAT.edit_pfw_rule", "13"), 0);
  ASSERT_EQ(g.Set(r + "13.app_db", "43"), 0);
  ASSERT_EQ(g.Set(r + "13.active", "1"), 0);
  EXPECT_EQ(said(r + "13.app_db", "40"),
            Said(22, "TCP port 8000:8005 overlaps port 8000:8005 of enabled port-forwarding rule 11"));
  // The ports of an application an enabled rule names are judged alike;
  // a refused WAN list leaves the one before it.
  ASSERT_EQ(g.Tx({item("APP.edit_app_rule", "43"), item("APP.rule.43.tcp.ports.lan", "7000")}, true).status, 0);
  for (const char *port : {"8004", "8005"})
    EXPECT_EQ(said("APP.rule.43.tcp.ports.wan", port),
              Said(22, std::string("TCP port ") + port + " overlaps port 8000:8005 of enabled port-forwarding rule 11"));
  ASSERT_EQ(g.Set("APP.rule.43.tcp.ports.wan", "7000"), 0);
  EXPECT_EQ(g.Get("APP.rule.43").items, (Items{{"security-0:APP.rule.43.tcp.ports.lan", "7000"},
                                               {"security-0:APP.rule.43.tcp.ports.wan", "7000"}}));
  // Another WAN connection: the same ports are no clash.
  g.Up("wan-1", "d1", "10.0.1.2");
  ASSERT_EQ(g.Set("NAT.new_pfw_rule", "14"), 0);
  ASSERT_EQ(g.Set(r + "14.client_ip", "192.168.1.13"), 0);
  ASSERT_EQ(g.Set(r + "14.interface.wan", "wan-1"), 0);
  EXPECT_EQ(said(r + "14.app_db", "40"), Said(0, ""));
  ASSERT_EQ(g.Cmd("APP.apply"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply"), 0);
  const std::string d = "-A portforwarding-dnat ";
  const Lines mine = {d + "-i d0 -p tcp -m tcp --dport 8000:8005 -j DNAT --to-destination 192.168.1.10:9000-9005/8000",
                      d + "-i d0 -p udp -m udp --dport 8003:8004 -j DNAT --to-destination 192.168.1.11",
                      d + "! -i br+ -p tcp -m tcp --dport 7000 -j DNAT --to-destination 192.168.1.12:7000",
                      d + "-i d1 -p tcp -m tcp --dport 8000:8005 -j DNAT --to-destination 192.168.1.13:9000-9005/8000"};
  auto written = [&] {
    Lines got = g.Chain("portforwarding-dnat", "nat");
    return std::count_if(mine.begin(), mine.end(),
                         [&](const std::string &l) { return std::find(got.begin(), got.end(), l) != got.end(); });
  };
  EXPECT_TRUE(gw::WaitUntil([&] { return written() == 4; }, 20000, 100)) << g.Save("nat");
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Chain("dmz-dnat", "nat").size() == 2; }, 20000, 100)) << g.Save("nat");
  // The LAN renumbered: its old hosts are no longer forwarded to.
  g.Up("lan-0", "br0", "10.1.1.1");
  EXPECT_TRUE(gw::WaitUntil([&] { return written() == 0 && g.Chain("dmz-dnat", "nat").empty(); }, 20000, 100))
      << g.Save("nat");
  EXPECT_TRUE(g.Logged("security-0-nat: Client 192.168.1.10 of rule 11 is not a host of its LAN; passed over"));
  EXPECT_TRUE(g.Logged("security-0-nat: DMZ host 192.168.1.50 is not a host of its LAN; passed over"));
}

// A forward stored with a WAN range longer than its LAN range (an earlier
// release took it): passed over with the reason, its other ports forwarded.
class NatStored : public ::testing::Test {
 protected:
  Gateway g{Edits{{"</app_db>",
                   "<rule id=\"44\" name=\"a\" hidden=\"0\"><tcp><port_number><lan>9000:9002</lan><wan>8100:8105</wan>"
                   "</port_number><port_number><lan>7000</lan><wan>7000</wan></port_number></tcp></rule></app_db>"},
                  {"</port_forwarding>",
                   "<rule id=\"11\" name=\"\" active=\"1\" readonly=\"0\"><interface><lan>lan-0</lan><wan>wan-0</wan>"
                   "</interface><client_ip>192.168.1.10</client_ip><app_db><rule>44</rule></app_db></rule>"
                   "</port_forwarding>"}}};
};

TEST_F(NatStored, UnequalRangesAreNotForwarded) {
  ASSERT_TRUE(g.ready());
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  ASSERT_EQ(g.Cmd("NAT.apply", "pfw"), 0);
  EXPECT_TRUE(g.ChainIs("portforwarding-dnat",
                        {"-A portforwarding-dnat -i d0 -p tcp -m tcp --dport 7000 -j DNAT --to-destination 192.168.1.10:7000"},
                        "nat"))
      << g.Save("nat");
  EXPECT_TRUE(g.Logged(
      "security-0-nat: WAN ports 8100:8105 and LAN ports 9000:9002 of app_db rule 44 differ in length; passed over"));
}

TEST_F(NatRules, ConnectionTable) {
  ASSERT_TRUE(g.ready());
  EXPECT_EQ(g.Query("NAT.conn_list_get", "1-5").items, Items{});
  EXPECT_EQ(g.Query("NAT.conn_list_get", "1-5").status, 0);
  const std::string file = g.root().Root() + "/proc/net/nf_conntrack";
  auto fixture = [&](const std::string &text) {
    unlink(file.c_str());
    std::ofstream(file) << text;
  };
  fixture(
      "ipv4     2 tcp      6 431999 ESTABLISHED src=192.168.1.10 dst=10.0.0.1 sport=40000 dport=80 packets=3 "
      "bytes=180 src=10.0.0.1 dst=10.0.0.2 sport=80 dport=40000 packets=2 bytes=120 [ASSURED] mark=0 use=1\n"
      "ipv4     2 udp      17 20 src=192.168.1.11 dst=10.0.0.1 sport=5353 dport=53 src=10.0.0.1 dst=10.0.0.2 "
      "sport=53 dport=5353 mark=0 use=1\n"
      "ipv4     2 icmp     1 29 src=192.168.1.12 dst=10.0.0.1 type=8 code=0 id=7 packets=1 bytes=84 src=10.0.0.1 "
      "dst=10.0.0.2 type=0 code=0 id=7 packets=1 bytes=84 mark=0 use=1\n"
      "ipv4     2 tcp      6 10 TIME_WAIT src=192.168.1.13 dst=10.0.0.9 sport=1 dport=2 packets=1 bytes=60 "
      "src=10.0.0.9 dst=10.0.0.2 sport=2 dport=1 packets=1 bytes=60 mark=0 use=1\n");
  EXPECT_EQ(g.Query("NAT.conn_list_read").items, (Items{{"security-0:NAT.conn_list_read.count", "4"}}));
  Answer a = g.Query("NAT.conn_list_get", "2-100");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 39u);
  EXPECT_EQ(a.items[0], (std::pair<std::string, std::string>{"security-0:2.proto", "udp"}));
  EXPECT_EQ(a.items[5], (std::pair<std::string, std::string>{"security-0:2.orig_packets", "unknown"}));
  EXPECT_EQ(a.items[9], (std::pair<std::string, std::string>{"security-0:2.reply_dst_ip", "10.0.0.2"}));
  EXPECT_EQ(a.items[16], (std::pair<std::string, std::string>{"security-0:3.orig_dst_ip", "10.0.0.1"}));
  EXPECT_EQ(a.items[17], (std::pair<std::string, std::string>{"security-0:3.orig_dst_port", "unknown"}));
  EXPECT_EQ(a.items[38], (std::pair<std::string, std::string>{"security-0:4.reply_bytes", "60"}));
  EXPECT_EQ(g.Query("NAT.conn_list_get", "3-2").status, kMinus2);
  EXPECT_EQ(g.Query("NAT.conn_list_get", "0-5").status, kMinus2);
  EXPECT_EQ(g.Query("NAT.conn_list_get", "5").status, kMinus1);
  EXPECT_EQ(g.Query("NAT.conn_list_free").items, (Items{{"security-0:NAT.conn_list_free.response", "0"}}));
  EXPECT_EQ(g.Query("NAT.conn_list_get", "1-4").items, Items{});

  // A line longer than a read gives two entries.
  fixture("ipv4 2 tcp 6 " + std::string(1500, 'x') + "\n");
  EXPECT_EQ(g.QueryValue("NAT.conn_list_read"), "2");
  // Many entries: only whole ones, in order, as many as one datagram holds.
  std::string many;
  for (int i = 0; i < 300; i++)
    many += "ipv4 2 tcp 6 100 ESTABLISHED src=192.168.1." + std::to_string(i % 250) +
            " dst=10.0.0.1 sport=40000 dport=80 packets=3 bytes=180 src=10.0.0.1 dst=10.0.0.2 sport=80 "
            "dport=40000 packets=2 bytes=120\n";
  fixture(many);
  EXPECT_EQ(g.QueryValue("NAT.conn_list_read"), "300");
  a = g.Query("NAT.conn_list_get", "1-300");
  EXPECT_EQ(a.status, 0);
  ASSERT_GT(a.items.size(), 13u);
  EXPECT_LT(a.items.size(), 300u * 13);
  EXPECT_EQ(a.items.size() % 13, 0u);
  EXPECT_EQ(a.items.back().first, "security-0:" + std::to_string(a.items.size() / 13) + ".reply_bytes");
  g.Query("NAT.conn_list_free");
}

TEST_F(RemoteMgmt, Rules) {
  ASSERT_TRUE(g.ready());
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
  EXPECT_TRUE(g.Logged("security-0: Remote Management is disabled"));
  EXPECT_EQ(g.Chain("remote-mgmt-input"), kNone);
  EXPECT_EQ(g.Chain("remote-mgmt-dpnat", "nat"), kNone);
  EXPECT_EQ(g.Chain("remote-mgmt-marker", "mangle"), kNone);

  ASSERT_EQ(g.Set("REM.enabled", "1"), 0);
  ASSERT_EQ(g.Set("REM.services.web.enabled", "1"), 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
  EXPECT_EQ(g.Chain("remote-mgmt-input"), (Lines{"-A remote-mgmt-input -p tcp -m tcp --dport 80 -j ACCEPT"}));
  EXPECT_EQ(g.Chain("remote-mgmt-dpnat", "nat"),
            (Lines{"-A remote-mgmt-dpnat ! -i br+ -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 80"}));
  EXPECT_EQ(g.Chain("remote-mgmt-marker", "mangle"), kNone);
  EXPECT_EQ(g.QueryValue("REM.ipclient_count"), "0");
  EXPECT_EQ(g.Get("REM.services.web").items, (Items{{"security-0:REM.services.web.enabled", "1"},
                                                   {"security-0:REM.services.web.tcp.ports.lan", "80"},
                                                   {"security-0:REM.services.web.tcp.ports.wan", "8080"}}));

  // Two clients with ping: echo rules inserted, so in reverse list order.
  ASSERT_EQ(g.Set("REM.services.web.enabled", "0"), 0);
  ASSERT_EQ(g.Set("REM.services.ping", "1"), 0);
  ASSERT_EQ(g.Set("REM.accessible_ips.all", "0"), 0);
  ASSERT_EQ(g.Set("REM.add_client_ip", "10.1.1.1"), 0);
  ASSERT_EQ(g.Set("REM.add_client_ip", "10.2.0.0/16"), 0);
  ASSERT_EQ(g.Set("REM.del_client_ip", "10.9.9.9"), 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
  EXPECT_EQ(g.Chain("remote-mgmt-input"),
            (Lines{"-A remote-mgmt-input -s 10.2.0.0/16 -p icmp -m icmp --icmp-type 8 -j ACCEPT",
                   "-A remote-mgmt-input -s 10.1.1.1/32 -p icmp -m icmp --icmp-type 8 -j ACCEPT"}));
  EXPECT_EQ(g.QueryValue("REM.ipclient_count"), "2");
  EXPECT_EQ(g.Get("REM.client_ips").items, (Items{{"security-0:REM.accessible_ips.ip0", "10.1.1.1"},
                                                 {"security-0:REM.accessible_ips.ip1", "10.2.0.0/16"}}));
  // Not all clients and no address: no rule at all.
  ASSERT_EQ(g.Set("REM.flush_ip_list", ""), 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
  EXPECT_EQ(g.Chain("remote-mgmt-input"), kNone);
  EXPECT_EQ(g.Cmd("REM.restart"), 1);
  EXPECT_TRUE(g.Logged("security-0-rm: Unsupported command(restart)"));
  EXPECT_EQ(g.Query("REM.colour").status, 1);
  EXPECT_EQ(g.Get("REM.colour").status, 3);
  ASSERT_EQ(g.Set("REM.enabled", "0"), 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
}

TEST_F(ContentFilter, RulesModuleAndKeys) {
  ASSERT_TRUE(g.ready());
  const std::string proc = "/proc/net/netfilter/ipt_weburl";
  g.Up("lan-0", "br0", "192.168.1.1");  // the gateway's own address is let through
  EXPECT_EQ(g.root().Read(proc), "");  // not loaded while the filter is off
  ASSERT_EQ(g.Set("COF.new_key_list", "2"), 0);
  ASSERT_EQ(g.Set("COF.key_db.key_list.2.add_key", "Example.COM"), 0);
  ASSERT_EQ(g.Set("COF.key_db.key_list.2.add_key", "ads"), 0);
  ASSERT_EQ(g.Set("COF.new_key_list", "5"), 0);
  ASSERT_EQ(g.Set("COF.key_db.key_list.5.add_key", "bad key"), 0);  // the module refuses it
  EXPECT_EQ(g.Set("COF.key_db.key_list.5.add_key", std::string(64, 'k')), 22);
  EXPECT_EQ(g.Set("COF.key_db.key_list.7.add_key", "x"), 2);
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "1"), 0);
  auto rule = [&](const std::string &k, const std::string &v) { return g.Set("COF.http_filter.rule." + k, v); };
  ASSERT_EQ(rule("1.blocked_clients.ip", "192.168.1.20"), 0);
  ASSERT_EQ(rule("1.url_filter.key_list_id", "2"), 0);
  ASSERT_EQ(rule("1.url_filter.key_list_id", "5"), 0);
  // Rule 2 is scheduled.
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "2"), 0);
  ASSERT_EQ(rule("2.blocked_clients.ip", "192.168.1.21"), 0);
  ASSERT_EQ(rule("2.schedule.days", "Mon,Tue"), 0);
  ASSERT_EQ(rule("2.schedule.start_time", "08:00"), 0);
  ASSERT_EQ(rule("2.schedule.end_time", "17:00"), 0);
  EXPECT_EQ(rule("9.name", "x"), 2);
  ASSERT_EQ(g.Set("COF.enabled", "1"), 0);
  size_t from = g.Out().size();
  ASSERT_EQ(g.Cmd("COF.apply"), 0);

  // Loaded, purged, the filter chain flushed, the keys fed, then REJECT.
  size_t insmod = Printed(g, "insmod /lib/modules/quelmar/ipt_weburl.ko", from);
  ASSERT_NE(insmod, std::string::npos) << g.Out().substr(from);
  size_t flush = Printed(g, "iptables -t filter -F urlfilter-forward-filter", insmod);
  size_t reject = Printed(g, "iptables -t filter -A urlfilter-forward-filter -m tcp -p tcp -m weburl -j REJECT "
                             "--reject-with tcp-reset", insmod);
  EXPECT_NE(flush, std::string::npos);
  EXPECT_NE(reject, std::string::npos);
  EXPECT_LT(flush, reject);
  EXPECT_NE(g.root().Read("/var/log/insmod.calls").find("insmod\t/lib/modules/quelmar/ipt_weburl.ko"),
            std::string::npos);
  std::string status = g.root().Read(proc);
  const std::string list = "URL Match List:\n\tads\n\texample.com\n";
  ASSERT_GE(status.size(), list.size());
  EXPECT_EQ(status.substr(status.size() - list.size()), list);
  EXPECT_EQ(g.Chain("urlfilter-forward"),
            (Lines{"-A urlfilter-forward -d 192.168.1.1/32 -j RETURN",
                   "-A urlfilter-forward -s 192.168.1.20/32 -p tcp -m tcp --dport 80 -j urlfilter-forward-filter"}));

  // The clock is set: the scheduled rule's jump is printed (Debian's
  // iptables has no --days).
  g.Send("EVT_SNTP_UPDATE", "sntp-0", "", "security-0");
  EXPECT_TRUE(gw::WaitUntil([&] {
    return g.Out().find("iptables -t filter -A urlfilter-forward -p tcp --dport 80 -m time --timestart 08:00 "
                        "--timestop 17:00 --days Mon,Tue -s 192.168.1.21 -j urlfilter-forward-filter") !=
           std::string::npos;
  }, 30000));
  // The language event changes nothing.
  g.Send("EVT_CUR_LANG", "webui-0", "656e0000", "security-0");
  g.Settle();
  EXPECT_EQ(g.Chain("urlfilter-forward").size(), 3u);  // two RETURNs (one per rule in force) and the jump

  // Queries and keys.
  EXPECT_EQ(g.QueryValue("COF.cfr_count"), "2");
  EXPECT_EQ(g.QueryValue("COF.new_cfr_id"), "3");
  EXPECT_EQ(g.QueryValue("COF.keylist_count"), "2");
  EXPECT_EQ(g.QueryValue("COF.new_keylist_id"), "1");
  EXPECT_EQ(g.QueryValue("COF.listid_count", "1"), "2");
  EXPECT_EQ(g.Query("COF.listid_count", "9").items,
            (Items{{"security-0:COF.http_filter.rule.9.listid_count", "0"}}));
  EXPECT_EQ(g.Get("COF.http_filter.rule.1.key_ids").items,
            (Items{{"security-0:COF.http_filter.rule.1.url_filter.key_list0", "2"},
                   {"security-0:COF.http_filter.rule.1.url_filter.key_list1", "5"}}));
  EXPECT_EQ(g.Get("COF.http_filter.rule.").status, 2);
  EXPECT_EQ(g.Get("COF.http_filter.rule.9").status, 3);
  ASSERT_EQ(g.Set("COF.key_db.key_list.2.del_key", "Example.COM"), 0);  // compared exactly
  const Items keys{{"security-0:COF.key_db.key_list.2.key0", "example.com"},
                   {"security-0:COF.key_db.key_list.2.key1", "ads"}};
  EXPECT_EQ(g.Get("COF.key_db.key_list.2").items, keys);
  EXPECT_EQ(g.Get("COF.key_db.key_list.8").status, 1);

  // Stop: the chains are flushed and the module removed with its file.
  ASSERT_EQ(g.Cmd("COF.stop"), 0);
  EXPECT_EQ(g.Chain("urlfilter-forward"), kNone);
  EXPECT_NE(g.root().Read("/var/log/rmmod.calls").find("rmmod\tipt_weburl"), std::string::npos);
  EXPECT_EQ(access((g.root().Root() + proc).c_str(), F_OK), -1);
  // Off: apply unloads and loads nothing.
  ASSERT_EQ(g.Cmd("COF.apply"), 0);
  ASSERT_EQ(g.Set("COF.enabled", "0"), 0);
  std::string loads = g.root().Read("/var/log/insmod.calls");
  ASSERT_EQ(g.Cmd("COF.apply"), 0);
  EXPECT_EQ(g.root().Read("/var/log/insmod.calls"), loads);
  EXPECT_EQ(access((g.root().Root() + proc).c_str(), F_OK), -1);
  EXPECT_EQ(g.Chain("urlfilter-forward"), kNone);

  // The next free rule id.
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "4"), 0);
  ASSERT_EQ(g.Cmd("COF.apply"), 0);
  EXPECT_EQ(g.QueryValue("COF.new_cfr_id"), "3");
  for (const char *id : {"1", "2", "4"}) ASSERT_EQ(g.Set("COF.del_cfr_rule", id), 0);
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "5"), 0);
  ASSERT_EQ(g.Cmd("COF.apply"), 0);
  EXPECT_EQ(g.QueryValue("COF.new_cfr_id"), "1");
  ASSERT_EQ(g.Set("COF.del_cfr_rule", "5"), 0);
}

}  // namespace
