// wan2vlan-0 from outside: orch-probe in a namespace box with route-0 and
// veths for the connections (v0 wan-0, v2 wan-2) and LAN interfaces (v1
// lan-1, v3 lan-2); the probe stands in for wan-N, lan-N and dhcpc-N. The
// rules and tables are read with ip in the box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Hex;

IpInfo_s Ip(const char *ifname, const char *ip, const char *mask, const char *gw = "") {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, mask, gw, "", "", IP_ORIGIN_WAN);
  return r;
}

std::string Routes(const std::vector<std::pair<const char *, const char *>> &dest_gw, uint32_t len = 16) {
  std::vector<StaticRoute_s> v(dest_gw.size());
  std::memset(v.data(), 0, v.size() * sizeof v[0]);
  for (size_t i = 0; i < v.size(); i++) {
    PayloadSetText(v[i].source, sizeof v[i].source, "opt121");
    PayloadSetText(v[i].destination, sizeof v[i].destination, dest_gw[i].first);
    PayloadSetText(v[i].gateway, sizeof v[i].gateway, dest_gw[i].second);
    v[i].prefix_len = len;
  }
  return Hex(v.data(), v.size() * sizeof v[0]);
}

std::vector<std::vector<std::string>> Veths() {
  std::vector<std::vector<std::string>> s;
  const char *net[][2] = {{"v0", "10.0.0.2/24"}, {"v1", "192.168.1.1/24"}, {"v2", "10.0.2.2/24"},
                          {"v3", "192.168.2.1/24"}};
  for (auto &n : net) {
    std::string peer = std::string(n[0]) + "p";
    s.push_back({"ip", "link", "add", n[0], "type", "veth", "peer", "name", peer});
    s.push_back({"ip", "link", "set", n[0], "up"});
    s.push_back({"ip", "link", "set", peer, "up"});
    s.push_back({"ip", "addr", "add", n[1], "dev", n[0]});
  }
  return s;
}

const char kRouting[] =
    "<route><route-0><settings><default_gw>wan-0</default_gw><static_routes><connection><id></id><entries>"
    "<entry index=\"1\"><destination>10.60.0.0</destination><gw>10.0.0.254</gw><netmask>255.255.0.0</netmask>"
    "<metric>1</metric></entry></entries></connection></static_routes></settings></route-0></route>"
    "<wan2vlan><wan2vlan-0><maps><map index=\"1\"><name>m</name><type>0</type><waniface>wan-2</waniface>"
    "<lan><iface>lan-2</iface></lan></map></maps></wan2vlan-0></wan2vlan>";

std::vector<std::string> Lines(Gateway &g, const std::vector<std::string> &argv) {
  std::vector<std::string> out;
  std::istringstream in(g.Run(argv));
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
  }
  return out;
}
bool Holds(const std::vector<std::string> &lines, const std::string &want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}
bool Rule(Gateway &g, const std::string &want) {
  for (auto &l : Lines(g, {"ip", "rule"}))
    if (l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0) return true;
  return false;
}
std::vector<std::string> Table(Gateway &g, int t) { return Lines(g, {"ip", "route", "show", "table", std::to_string(t)}); }

int Event(Gateway &g, const char *type, const char *from, const std::string &hex) {
  return g.Send(std::string("type=") + type + " from=" + from + " data=" + hex);
}

TEST(Wan2Vlan, LanSubnetsGetTablesDefaultAndStaticRoutes) {
  Gateway g(kRouting, "", Veths());
  ASSERT_TRUE(g.ready());

  // Outside every map: the first free table, 1 (the map holds 2).
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "lan-1", Hex(Ip("v1", "192.168.1.1", "255.255.255.0"))), 0);
  g.Settle();
  EXPECT_TRUE(Rule(g, "from 192.168.1.0/24 lookup 1"));
  // (route-0's global entry comes with the LAN's address too)
  EXPECT_EQ(Table(g, 1), (std::vector<std::string>{"10.60.0.0/16 via 10.0.0.254 dev v0", "127.0.0.0/8 dev lo scope link",
                                                   "192.168.1.0/24 dev v1 proto kernel scope link src 192.168.1.1"}));

  // The default connection's address: its gateway and the static routes of route-0.
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "wan-0", Hex(Ip("v0", "10.0.0.2", "255.255.255.0", "10.0.0.1"))), 0);
  g.Settle();
  auto t1 = Table(g, 1);
  EXPECT_TRUE(Holds(t1, "default via 10.0.0.1 dev v0")) << t1.size();
  EXPECT_TRUE(Holds(t1, "10.60.0.0/16 via 10.0.0.254 dev v0"));
  EXPECT_TRUE(Holds(t1, "10.0.0.0/24 dev v0 proto kernel scope link src 10.0.0.2"));

  // A new gateway of route-0's entry, then its delete, reach table 1 as
  // they reach the main table.
  ASSERT_EQ(g.Tx("route-0", {Item{UIKEY_SET, "route-0:gw", "1:10.0.0.253"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("route-0:apply_static_routes"), 0);
  g.Settle();
  t1 = Table(g, 1);
  EXPECT_FALSE(Holds(t1, "10.60.0.0/16 via 10.0.0.254 dev v0"));
  EXPECT_TRUE(Holds(t1, "10.60.0.0/16 via 10.0.0.253 dev v0"));
  ASSERT_EQ(g.Tx("route-0", {Item{UIKEY_SET, "route-0:del", "1"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("route-0:apply_static_routes"), 0);
  g.Settle();
  for (auto &l : Table(g, 1)) EXPECT_EQ(l.find("10.60."), std::string::npos) << l;

  // A second address on the same interface adds nothing.
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "lan-1", Hex(Ip("v1", "192.168.1.5", "255.255.255.0"))), 0);
  g.Settle();
  EXPECT_EQ(g.Count("ip rule add from 192.168.1.0/24 table 1"), 1u);
  for (auto &c : g.Commands()) EXPECT_EQ(c.find("192.168.1.5"), std::string::npos) << c;

  // DHCP routes of a WAN connection; a second list replaces the first; a
  // DHCP client's own list and entries that are no addresses are left out.
  ASSERT_EQ(Event(g, "EVT_DHCP_ENVIRONMENT_CHANGED", "wan-0", Routes({{"10.70.0.0", "10.0.0.254"}})), 0);
  g.Settle();
  EXPECT_TRUE(Holds(Table(g, 1), "10.70.0.0/16 via 10.0.0.254 dev v0"));
  // A host route (/32) is taken, a prefix of 33 is none.
  ASSERT_EQ(Event(g, "EVT_DHCP_ENVIRONMENT_CHANGED", "wan-0",
                  Routes({{"10.71.0.0", "10.0.0.254"}, {"10.73.0.0;reboot", "10.0.0.254"}, {"10.74.0.0", "x"}}) +
                      Routes({{"10.76.0.1", "10.0.0.254"}}, 32) + Routes({{"10.77.0.0", "10.0.0.254"}}, 33)),
            0);
  ASSERT_EQ(Event(g, "EVT_DHCP_ENVIRONMENT_CHANGED", "dhcpc-0", Routes({{"10.72.0.0", "10.0.0.254"}})), 0);
  g.Settle();
  t1 = Table(g, 1);
  EXPECT_FALSE(Holds(t1, "10.70.0.0/16 via 10.0.0.254 dev v0"));
  EXPECT_TRUE(Holds(t1, "10.71.0.0/16 via 10.0.0.254 dev v0"));
  for (auto &l : t1) EXPECT_TRUE(l.find("10.72.") == std::string::npos && l.find("10.74.") == std::string::npos) << l;
  EXPECT_TRUE(Holds(t1, "10.76.0.1 via 10.0.0.254 dev v0"));
  for (auto &c : g.Commands()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;
  for (auto &c : g.Commands()) EXPECT_EQ(c.find("10.77."), std::string::npos) << c;

  // The map: lan-2 goes to table 2, whose default route comes with wan-2's
  // address; the DHCP routes of later lists reach the map's table too.
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "lan-2", Hex(Ip("v3", "192.168.2.1", "255.255.255.0"))), 0);
  g.Settle();
  EXPECT_TRUE(Rule(g, "from 192.168.2.0/24 lookup 2"));
  EXPECT_FALSE(Holds(Table(g, 2), "default via 10.0.0.1 dev v0"));
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "wan-2", Hex(Ip("v2", "10.0.2.2", "255.255.255.0", "10.0.2.1"))), 0);
  ASSERT_EQ(Event(g, "EVT_DHCP_ENVIRONMENT_CHANGED", "wan-0", Routes({{"10.75.0.0", "10.0.0.254"}})), 0);
  g.Settle();
  auto t2 = Table(g, 2);
  EXPECT_TRUE(Holds(t2, "default via 10.0.2.1 dev v2"));
  EXPECT_TRUE(Holds(t2, "10.75.0.0/16 via 10.0.0.254 dev v0"));
  EXPECT_GE(g.Count("ip route add default via 10.0.2.1 table 2"), 1u);

  // Down of the map's LAN instance: its rule goes (added with the network,
  // removed with it).
  ASSERT_EQ(g.Down("lan-2", lantest::Iface("v3")), 0);
  g.Settle();
  EXPECT_FALSE(Rule(g, "from 192.168.2.0/24 lookup 2"));

  // lan-1's release takes its rule and its table's routes.
  ASSERT_EQ(Event(g, "EVT_IP_RELEASED", "lan-1", Hex(Ip("v1", "192.168.1.1", "255.255.255.0"))), 0);
  g.Settle();
  EXPECT_FALSE(Rule(g, "from 192.168.1.0/24 lookup 1"));
  t1 = Table(g, 1);
  for (const char *gone : {"default via 10.0.0.1 dev v0", "127.0.0.0/8 dev lo scope link",
                           "192.168.1.0/24 dev v1 proto kernel scope link src 192.168.1.1"})
    EXPECT_FALSE(Holds(t1, gone)) << gone;

  // Table numbers come back at every apply: the map keeps table 2.
  for (int i = 0; i < 300; i++) ASSERT_EQ(g.Cmd("wan2vlan-0:apply"), 0) << i;
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "lan-2", Hex(Ip("v3", "192.168.2.1", "255.255.255.0"))), 0);
  g.Settle();
  EXPECT_TRUE(Rule(g, "from 192.168.2.0/24 lookup 2"));
  for (auto &c : g.Commands()) EXPECT_EQ(c.find("table -1"), std::string::npos) << c;
  // The default connection is asked for again at apply: a LAN table outside
  // the maps gets its gateway.
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "lan-1", Hex(Ip("v1", "192.168.1.1", "255.255.255.0"))), 0);
  ASSERT_EQ(Event(g, "EVT_IP_ASSIGNED", "wan-0", Hex(Ip("v0", "10.0.0.2", "255.255.255.0", "10.0.0.1"))), 0);
  g.Settle();
  EXPECT_TRUE(Rule(g, "from 192.168.1.0/24 lookup 1"));
  EXPECT_TRUE(Holds(Table(g, 1), "default via 10.0.0.1 dev v0"));

  ASSERT_EQ(g.Send("type=EVT_DSL_UP from=dsl-0 to=wan2vlan-0"), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("WAN2VLAN_ORCH: Unsupported Event:(EVT_DSL_UP) for module wan2vlan-0"), std::string::npos);
  std::string err;
  g.Restart(&err);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(Wan2Vlan, MapKeys) {
  Gateway g("<wan2vlan><wan2vlan-0><maps/></wan2vlan-0></wan2vlan>");
  ASSERT_TRUE(g.ready());
  auto set = [](const std::string &k, const std::string &v) { return Item{UIKEY_SET, "wan2vlan-0:" + k, v}; };
  auto get = [](const std::string &k, const std::string &v = "") { return Item{UIKEY_GET, "wan2vlan-0:" + k, v}; };

  Answer a = g.Tx("wan2vlan-0", {set("add_map", "m1:1:wan-2:lan-2:lan-3"), get("map", "1")}, true);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (lantest::Items{{"wan2vlan-0:mapindex", "1"},
                                     {"wan2vlan-0:mapindex", "1"},
                                     {"wan2vlan-0:mapname", "m1"},
                                     {"wan2vlan-0:type", "1"},
                                     {"wan2vlan-0:waniface", "wan-2"},
                                     {"wan2vlan-0:iface_1_0", "lan-2"},
                                     {"wan2vlan-0:iface_1_1", "lan-3"}}));

  struct Case {
    const char *key;
    std::string value;
    int status;
  } cases[] = {
      {"add_map", std::string(32, 'n') + ":1:wan-2", 22},
      {"add_map", "m2:2:wan-2", 22},
      {"add_map", "m2:1", 22},
      {"mapname", "99:x", 0},
      {"type", "1:7", 22},
      {"waniface", "1:wan-1234567890123", 22},
      {"nokey", "1", 21},
  };
  for (auto &c : cases) EXPECT_EQ(g.Tx("wan2vlan-0", {set(c.key, c.value)}).status, c.status) << c.key << c.value;
  std::string log = g.Log();
  size_t first = log.find("WAN2VLAN_ORCH: Size of map name is too big!");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("WAN2VLAN_ORCH: Size of map name is too big!", first + 1), std::string::npos);
  EXPECT_NE(log.find("WAN2VLAN_ORCH: NULL value in AddEntity()!"), std::string::npos);

  // The next map takes the next index; laniface changes; del_map gives the
  // index back, so a new map may take it again.
  a = g.Tx("wan2vlan-0", {set("add_map", "m2:0:wan-3"), set("add_laniface", "2:lan-4"),
                          set("change_laniface", "1:lan-3:lan-5"), set("del_laniface", "1:lan-2"),
                          get("lanifaces", "1"), get("maps")},
           true);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (lantest::Items{{"wan2vlan-0:mapindex", "2"},
                                     {"wan2vlan-0:laniface0", "lan-5"},
                                     {"wan2vlan-0:mapindex0", "1"},
                                     {"wan2vlan-0:mapname0", "m1"},
                                     {"wan2vlan-0:type0", "1"},
                                     {"wan2vlan-0:waniface0", "wan-2"},
                                     {"wan2vlan-0:mapindex1", "2"},
                                     {"wan2vlan-0:mapname1", "m2"},
                                     {"wan2vlan-0:type1", "0"},
                                     {"wan2vlan-0:waniface1", "wan-3"}}));
  EXPECT_EQ(g.Tx("wan2vlan-0", {set("del_laniface", "1:lan-9")}).status, 22);
  a = g.Tx("wan2vlan-0", {set("del_map", "2"), set("del_map", "1"), set("add_map", "m3:0:wan-4")}, true);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (lantest::Items{{"wan2vlan-0:mapindex", "1"}}));
  EXPECT_EQ(g.Cmd("wan2vlan-0:apply"), 0);
  EXPECT_EQ(g.Cmd("wan2vlan-0:nothing"), 2);
}

}  // namespace
