// The manager "port_vlan" from outside: orch-probe in a namespace box, the
// probe announcing interfaces in the names of their instances, the port
// table read and written with requests inside transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Iface;
using lantest::Items;

const char kDefaults[] =
    "<?xml version=\"1.0\"?>\n<defaults><port_vlan>"
    "<port kind=\"eth\"><iface/><name>LAN port</name><pvid>1</pvid><tagging>0</tagging>"
    "<portpriority>0</portpriority><funtag>0</funtag><funreg>0</funreg></port>"
    "<port kind=\"wireless\"><iface/><name>Radio</name><pvid>1</pvid><tagging>0</tagging>"
    "<portpriority>0</portpriority><funtag>0</funtag><funreg>0</funreg></port>"
    "<port kind=\"wds\"><iface/><name>Link</name><pvid>1</pvid><tagging>0</tagging>"
    "<portpriority>0</portpriority><funtag>0</funtag><funreg>0</funreg></port>"
    "</port_vlan></defaults>\n";

const char kConfig[] =
    "<bridge_vlan>"
    "<bridge_vlan-0><settings><vlanid>1</vlanid><name>lan</name><active>0</active><ismgmt>0</ismgmt>"
    "<ifaces><iface index=\"0\">eth-1</iface><iface index=\"1\">eth-2</iface></ifaces></settings></bridge_vlan-0>"
    "<bridge_vlan-1><settings><vlanid>20</vlanid><active>0</active><ismgmt>0</ismgmt>"
    "<ifaces><iface index=\"0\">eth-1</iface><iface index=\"1\">eth-3</iface></ifaces></settings></bridge_vlan-1>"
    "</bridge_vlan>"
    "<port_vlan><port_vlan-0><settings><ports>"
    "<port><iface>eth-2</iface><name>p2</name><pvid>2</pvid><tagging>1</tagging><portpriority>0</portpriority>"
    "<funtag>0</funtag><funreg>0</funreg></port>"
    "<port><iface>eth-3</iface><name>p3</name><tagging>0</tagging><portpriority>3</portpriority>"
    "<funtag>1</funtag><funreg>0</funreg></port>"
    "</ports></settings></port_vlan-0></port_vlan>";

// One reported port: prefix "port" or "free_port", its number, its seven
// leaves and tagreadonly (nullptr: no such item).
Items Port(const std::string &prefix, int n, const std::vector<std::string> &leaves, const char *ro) {
  static const char *names[] = {"iface", "name", "pvid", "tagging", "portpriority", "funtag", "funreg"};
  Items out;
  std::string base = "port_vlan-0:" + prefix + std::to_string(n) + ".";
  for (size_t i = 0; i < 7; i++) out.push_back({base + names[i], leaves[i]});
  if (ro) out.push_back({base + "tagreadonly", ro});
  return out;
}

Items Join(const std::vector<Items> &parts) {
  Items all;
  for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<std::string> kEth0 = {"eth-0", "Ethernet", "1", "0", "0", "0", "0"};
const std::vector<std::string> kEth1 = {"eth-1", "LAN port", "1", "0", "0", "0", "0"};
const std::vector<std::string> kWl0 = {"wireless_ap-0", "Wireless 1", "1", "0", "0", "0", "0"};
const std::vector<std::string> kEth2 = {"eth-2", "p2", "2", "1", "0", "0", "0"};
const std::vector<std::string> kEth3 = {"eth-3", "p3", "", "0", "3", "1", "0"};
const std::vector<std::string> kEth5 = {"eth-5", "LAN port", "1", "0", "0", "0", "0"};

TEST(PortVlan, TableListsAndKeys) {
  Gateway g(kConfig, kDefaults);
  ASSERT_TRUE(g.ready());
  const std::string p = "port_vlan-0:";
  auto get = [&](const std::string &key, const std::string &value = "") {
    return g.Tx("port_vlan-0", {{UIKEY_GET, p + key, value}});
  };
  const std::vector<std::pair<const char *, const char *>> ups = {
      {"eth-0", "eth0"}, {"eth-1", "eth1"}, {"wireless_ap-0", "wl0"}, {"eth-2", "eth2"}, {"eth-3", "eth3"}, {"eth-5", "eth5"}};
  for (auto &u : ups) ASSERT_EQ(g.Up(u.first, Iface(u.second)), 0);
  g.Settle();

  Items want_up;
  for (size_t i = 0; i < ups.size(); i++) {
    want_up.push_back({p + "upIface" + std::to_string(i) + ".name", ups[i].second});
    want_up.push_back({p + "upIface" + std::to_string(i) + ".instance", ups[i].first});
  }
  EXPECT_EQ(g.Req({Q(p + "upIfaces")}).items, want_up);
  EXPECT_EQ(g.Req({Q(p + "wanIfaces")}).items, Items{});
  EXPECT_EQ(g.Req({Q(p + "nothing")}).status, 1);

  // The eth-0 rule comes first and leaves the template as it was: eth-1 and
  // eth-5 still carry the template's name, in every answer.
  Items ports = Join({Port("port", 0, kEth0, "0"), Port("port", 1, kEth1, "0"), Port("port", 2, kWl0, "1"),
                      Port("port", 3, kEth2, "0"), Port("port", 4, kEth3, "0"), Port("port", 5, kEth5, "0")});
  EXPECT_EQ(get("ports").items, ports);
  EXPECT_EQ(get("ports").items, ports);
  // Free: not listed in a bridge, or tagged (eth-2); eth-1 and eth-3 are used.
  EXPECT_EQ(get("free_ports").items,
            Join({Port("free_port", 0, kEth0, "0"), Port("free_port", 1, kWl0, nullptr),
                  Port("free_port", 2, kEth2, nullptr), Port("free_port", 3, kEth5, nullptr)}));
  EXPECT_EQ(get("ports_in_config").items, Join({Port("port", 0, kEth2, nullptr), Port("port", 1, kEth3, nullptr)}));

  // Single leaves.
  EXPECT_EQ(get("port_pvid", "eth-4").items, (Items{{p + "pvid", "PORT_NOT_FOUND"}}));
  EXPECT_EQ(get("port_pvid", "eth-3").items, (Items{{p + "pvid", "NOT_A_VARIABLE"}}));
  EXPECT_EQ(get("port_tagging", "eth-2").items, (Items{{p + "tagging", "1"}}));
  EXPECT_EQ(get("registered_vlans", "eth-1").items,
            (Items{{p + "eth-1.member0", "bridge_vlan-0/lan/1"}, {p + "eth-1.member1", "bridge_vlan-1//20"}}));
  EXPECT_EQ(get("registered_vlans", "eth-7").items, Items{});
  EXPECT_EQ(get("nothing").status, 1);
  EXPECT_NE(g.Log().find("Get-port_vlan-0: Invalid key nothing\n"), std::string::npos);

  // A value of a port that is up and not in the table creates its entry.
  Answer a = g.Tx("port_vlan-0", {{UIKEY_SET, p + "port_tagging", "eth-5/1"}, {UIKEY_GET, p + "ports_in_config", ""}});
  EXPECT_EQ(a.status, 0);
  std::vector<std::string> eth5 = {"eth-5", "Ethernet 6", "1", "1", "0", "0", "0"};
  EXPECT_EQ(a.items, Join({Port("port", 0, kEth2, nullptr), Port("port", 1, kEth3, nullptr), Port("port", 2, eth5, nullptr)}));
  EXPECT_NE(g.Log().find("eth-5 is not in the config.xml!!! It is being created.\n"), std::string::npos);
  // Sets it cannot act on are refused with the reason: a value without
  // its port, a port neither in the table nor up, a key it does not have.
  const struct {
    const char *key, *value;
    int status;
    const char *reason;
  } refused[] = {
      {"port_tagging", "eth-5", 1, "not PORT/VALUE"},
      {"port_name", "eth-9/x", 22, "no port eth-9 in the table (a port is added while it is up)"},
      {"port_colour", "eth-5/red", 1, "unknown key"},
      {"unknown", "x", 1, "unknown key"},
      {"pvid", "5", 1, "unknown key"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.key);
    Answer no = g.Tx("port_vlan-0", {{UIKEY_SET, p + r.key, r.value}});
    EXPECT_EQ(no.status, r.status);
    EXPECT_EQ(no.items, (Items{{"refusal", r.reason}}));
  }
  EXPECT_NE(g.Log().find("Port eth-9 could not be found! Nothing changed!\n"), std::string::npos);
  // "port" puts every port that is up into the table, committed.
  a = g.Tx("port_vlan-0", {{UIKEY_SET, p + "port", ""}}, true);
  EXPECT_EQ(a.status, 0);
  Items in_config = get("ports_in_config").items;
  ASSERT_EQ(in_config.size(), 6u * 7u);
  EXPECT_EQ(Items(in_config.begin() + 14, in_config.end()),
            Join({Port("port", 2, {"eth-0", "Ethernet 1", "1", "0", "0", "0", "0"}, nullptr),
                  Port("port", 3, {"eth-1", "Ethernet 2", "1", "0", "0", "0", "0"}, nullptr),
                  Port("port", 4, kWl0, nullptr),
                  Port("port", 5, {"eth-5", "Ethernet 6", "1", "0", "0", "0", "0"}, nullptr)}));
  // The committed table feeds the tagging check of the bridges.
  EXPECT_EQ(g.Req({Q("bridge_vlan-0:checkTagging", "eth-2")}).items, (Items{{"bridge_vlan-0:checktag.eth-2", "1"}}));

  // A VLAN interface on eth1 that carries a WAN connection hides eth-1.
  ASSERT_EQ(g.Up("wan-0", Iface("eth1.100", 0, 1)), 0);
  g.Settle();
  EXPECT_EQ(g.Req({Q(p + "wanIfaces")}).items,
            (Items{{p + "wanIface0.name", "eth1.100"}, {p + "wanIface0.instance", "wan-0"}}));
  for (auto &kv : get("ports").items) EXPECT_NE(kv.second, "eth-1");
  for (auto &kv : get("free_ports").items) EXPECT_NE(kv.second, "eth-1");

  // Duplicates are refused (a switch port counts as its Ethernet
  // instance); the first interface goes from the head of the list.
  ASSERT_EQ(g.Up("eth-0", Iface("eth0")), 0);
  ASSERT_EQ(g.Up("port-1-2", Iface("eth9")), 0);
  ASSERT_EQ(g.Down("eth-0", Iface("eth0")), 0);
  ASSERT_EQ(g.Send("type=EVT_DSL_UP to=port_vlan-0"), 0);
  g.Settle();
  std::string log = g.Log();
  EXPECT_NE(log.find("Instance:eth-0 Iface:eth0 is already in list.\n"), std::string::npos);
  EXPECT_NE(log.find("Instance:port-1-2 Iface:eth9 is already in list.\n"), std::string::npos);
  EXPECT_NE(log.find("Unsupported Event(EVT_DSL_UP)\n"), std::string::npos);
  Items up = g.Req({Q(p + "upIfaces")}).items;
  ASSERT_EQ(up.size(), 10u);
  EXPECT_EQ(up[0], (std::pair<std::string, std::string>{p + "upIface0.name", "eth1"}));
  ASSERT_EQ(g.Down("wan-0", Iface("eth1.100", 0, 1)), 0);
  ASSERT_EQ(g.Down("wan-0", Iface("eth1.100", 0, 1)), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("Empty List! No need to delete.\n"), std::string::npos);
  // A WAN on eth10 is no interface of eth1: eth-1 stays listed.
  ASSERT_EQ(g.Up("wan-1", Iface("eth10", 0, 1)), 0);
  g.Settle();
  ASSERT_EQ(g.Req({Q(p + "wanIfaces")}).items.size(), 2u);
  size_t eth1 = 0;
  for (auto &kv : get("ports").items) eth1 += kv.second == "eth-1";
  EXPECT_EQ(eth1, 1u);
  // No handler for stop or commands.
  EXPECT_NE(g.Cmd("port_vlan-0:apply"), 0);
}

}  // namespace

// A second instance made by create_inst has not started: requests on its
// copy answer without the lists, and orch lives on.
TEST(PortVlan, UnstartedInstanceAnswersRequests) {
  Gateway g(kConfig, kDefaults);
  ASSERT_TRUE(g.ready());
  Answer made = g.Req({C("devmgr-0:create_inst", "port_vlan")});
  ASSERT_EQ(made.items, (Items{{"devmgr-0:create_inst.port_vlan", "port_vlan-1"}}));
  const std::string p = "port_vlan-1:";
  Answer a = g.Tx("port_vlan-1", {{UIKEY_GET, p + "ports", ""},
                                  {UIKEY_GET, p + "free_ports", ""},
                                  {UIKEY_SET, p + "port", ""},
                                  {UIKEY_GET, p + "port_pvid", "eth-2"},
                                  {UIKEY_SET, p + "port_pvid", "eth-2/7"}});
  EXPECT_EQ(a.status, 22);
  EXPECT_EQ(a.items, (Items{{p + "pvid", "PORT_NOT_FOUND"},
                            {"refusal", "no port eth-2 in the table (a port is added while it is up)"}}));
  EXPECT_EQ(g.Req({Q("port_vlan-0:upIfaces")}).status, 0);
}
