// The manager "lan" from outside: orch-probe in a namespace box with a real
// bridge (bridge_vlan-0, br0.1) and static entity (static-0), and LAN
// instances over bridges and entities the probe stands in for. The client
// lists read the box's ARP table, or a file put in place of its link, and
// a lease file the cases write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Hex;
using lantest::Iface;
using lantest::Items;
using lantest::Rec;

std::string Lan(int n, const std::string &type, const std::string &entities) {
  std::string l = "lan-" + std::to_string(n);
  return "<" + l + "><settings><type>" + type + "</type><entities>" + entities + "</entities></settings></" + l + ">";
}

const char kArpHead[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

std::string ArpRow(const std::string &ip, const std::string &mac, const std::string &dev) {
  return ip + "     0x1         0x2         " + mac + "     *        " + dev + "\n";
}

// The case's gateway, with its tap and log as the start left them.
Gateway *g_ = nullptr;
std::string g_boot_tap, g_boot_log;

Gateway &Gw() { return *g_; }

// Each case its own gateway: the events, subscriptions and files a case
// sees are those of the start and its own.
class LanGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORCH_PROBE_SUBSCRIBE", "EVT_IFACE_UP EVT_IFACE_DOWN EVT_IP_ASSIGNED EVT_IP_RELEASED", 1);
    std::string config =
        "<lan>" +
        Lan(0, "static", "<bridge>bridge_vlan-0</bridge><static>static-0</static>") +
        Lan(1, "none", "<bridge>bridge_vlan-7</bridge><static>static-7</static>") +
        Lan(2, "static", "<bridge>bridge_vlan-8</bridge>") +
        Lan(3, "dhcpc", "<bridge>bridge_vlan-9</bridge><dhcpc>dhcpc-9</dhcpc>") + "</lan>" +
        "<static><static-0><settings><ip>192.168.1.1</ip><mask>255.255.255.0</mask><gw></gw><dns1></dns1>"
        "<dns2></dns2></settings></static-0></static>"
        "<bridge_vlan><bridge_vlan-0><settings><vlanid>1</vlanid><name>lan</name><active>1</active>"
        "<ismgmt>1</ismgmt><ifaces></ifaces></settings></bridge_vlan-0></bridge_vlan>";
    g_ = new Gateway(config);
    unsetenv("ORCH_PROBE_SUBSCRIBE");
    ASSERT_TRUE(g_->ready());
    g_->Settle();
    for (auto &t : g_->Recorded("tap")) g_boot_tap += t + "\n";
    g_boot_log = g_->Log();
  }
  void TearDown() override {
    delete g_;
    g_ = nullptr;
    g_boot_tap.clear();
    g_boot_log.clear();
  }
};

std::string Path(const std::string &abs) { return Gw().root().Root() + abs; }

// The recorded events that one instance generated.
std::vector<std::string> From(const std::vector<std::string> &events, const std::string &gen) {
  std::vector<std::string> out;
  for (auto &e : events)
    if (e.find(" generator=" + gen + " ") != std::string::npos) out.push_back(e);
  return out;
}

// "<event>><subscriber>" of every subscription to the generator's events.
std::set<std::string> Subscribers(const std::string &generator) {
  Answer a = Gw().Req({Q("event-0:events_of", generator)});
  std::set<std::string> got;
  for (size_t i = 0; i + 2 < a.items.size(); i += 3) got.insert(a.items[i].second + ">" + a.items[i + 2].second);
  return got;
}

IpInfo_s Ip(const char *ifname, const char *ip, const char *mask, uint32_t origin) {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, mask, "", "", "", origin);
  return r;
}

class LanEntity : public LanGateway {};

TEST_F(LanEntity, StaticLanBindsTheBridgeToItsAddress) {
  Gateway &g = Gw();
  // static-0 was answered by the bridge in its own name and addressed br0.1.
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return g.Run({"ip", "-o", "addr", "show", "br0.1"}).find("inet 192.168.1.1/24") != std::string::npos; },
      10000, 50))
      << g.Run({"ip", "addr", "show", "br0.1"});
  std::set<std::string> subs = Subscribers("bridge_vlan-0");
  for (const char *s : {"EVT_IFACE_UP>static-0", "EVT_IFACE_DOWN>static-0", "EVT_IFACE_UP>lan-0", "EVT_IFACE_DOWN>lan-0"})
    EXPECT_TRUE(subs.count(s)) << s;
  subs = Subscribers("static-0");
  EXPECT_TRUE(subs.count("EVT_IP_ASSIGNED>lan-0") && subs.count("EVT_IP_RELEASED>lan-0"));

  // The bridge's interface once, whatever number of its announcements came,
  // and static-0's address, both as lan-0's own.
  // (static-0 applies its address again at each of the bridge's announcements.)
  std::vector<std::string> mine = From(g.Events(), "lan-0");
  ASSERT_GE(mine.size(), 2u) << ::testing::PrintToString(mine);
  const std::string up = Rec("EVT_IFACE_UP", "lan-0", "", Hex(Iface("br0.1", 1)));
  EXPECT_EQ(mine[0], up);
  EXPECT_EQ(std::count(mine.begin(), mine.end(), up), 1);
  IpInfo_s st = Ip("br0.1", "192.168.1.1", "255.255.255.0", IP_ORIGIN_DHCP_STATIC);
  EXPECT_EQ(mine.back(), Rec("EVT_IP_ASSIGNED", "lan-0", "", Hex(st)));
  for (size_t i = 1; i < mine.size(); i++)
    EXPECT_TRUE(mine[i] == mine.back() || mine[i] == Rec("EVT_IP_RELEASED", "lan-0", "", Hex(st))) << mine[i];
  Answer a = g.Req({Q("lan-0:ip_addr")});
  EXPECT_EQ(a.items, (Items{{"lan-0:ip_addr", "192.168.1.1"}}));

  // Queries answered to the asker: the interface alone, the address as the LAN's.
  EXPECT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=lan-0"), 0);
  EXPECT_EQ(g.Send("type=EVT_QUERY_IP_ADDR from=probe-0 to=lan-0"), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{
                            Rec("EVT_IFACE_UP", "lan-0", "probe-0", Hex(Iface("br0.1"))),
                            Rec("EVT_IP_ASSIGNED", "lan-0", "probe-0", Hex(Ip("br0.1", "192.168.1.1", "255.255.255.0", 0)))}));

  // With the bridge up and silent, only the query sent in static-0's name
  // gives a restarted static-0 the bridge: its address comes back.
  auto addressed = [&] {
    return g.Run({"ip", "-o", "addr", "show", "br0.1"}).find("inet 192.168.1.1/24") != std::string::npos;
  };
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "static-0"), 0);
  ASSERT_EQ(g.Cmd("devmgr-0:start_inst", "static-0"), 0);
  g.Settle();
  EXPECT_FALSE(addressed());
  EXPECT_EQ(g.Req({Q("lan-0:ip_addr")}).items, (Items{{"lan-0:ip_addr", ""}}));
  EXPECT_EQ(g.Cmd("lan-0:apply"), 0);
  EXPECT_TRUE(gw::WaitUntil(addressed, 10000, 50)) << g.Run({"ip", "addr", "show", "br0.1"});
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return g.Req({Q("lan-0:ip_addr")}).items == Items{{"lan-0:ip_addr", "192.168.1.1"}}; }, 10000, 50));
  g.Events();

  // static-0 depends on lan-0.
  EXPECT_EQ(g.Cmd("devmgr-0:stop_inst", "lan-0"), 5);
  EXPECT_EQ(g.Req({Q("lan-0:nothing")}).status, 1);
  EXPECT_EQ(g.Cmd("lan-0:nothing"), 2);  // an unknown command is refused
}

TEST_F(LanEntity, NoneRelaysTheBridgeOnce) {
  Gateway &g = Gw();
  // lan-1 asked its bridge; it has no addressing entity to ask for.
  const std::string &tap = g_boot_tap;
  EXPECT_NE(tap.find("type=EVT_QUERY_IFACE generator=lan-1 destination=bridge_vlan-7"), std::string::npos) << tap;
  EXPECT_EQ(tap.find("generator=static-7"), std::string::npos) << tap;
  EXPECT_EQ(Subscribers("bridge_vlan-7"), (std::set<std::string>{"EVT_IFACE_UP>lan-1", "EVT_IFACE_DOWN>lan-1"}));
  g.Events();
  IfaceInfo_s br = Iface("br7.20", 20);
  EXPECT_EQ(g.Up("bridge_vlan-7", br), 0);
  EXPECT_EQ(g.Up("bridge_vlan-7", Iface("br7.30", 30)), 0);
  EXPECT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=lan-1"), 0);
  EXPECT_EQ(g.Down("bridge_vlan-7", br), 0);
  EXPECT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=lan-1"), 0);
  EXPECT_EQ(From(g.Events(), "lan-1"),
            (std::vector<std::string>{Rec("EVT_IFACE_UP", "lan-1", "", Hex(br)),
                                      Rec("EVT_IFACE_UP", "lan-1", "probe-0", Hex(Iface("br7.20"))),
                                      Rec("EVT_IFACE_DOWN", "lan-1", "", Hex(br))}));
  // A record of another size goes on with that size.
  EXPECT_EQ(g.Send("type=EVT_IFACE_UP from=bridge_vlan-7 data=0000000062723700"), 0);
  EXPECT_EQ(From(g.Events(), "lan-1"),
            (std::vector<std::string>{Rec("EVT_IFACE_UP", "lan-1", "", "0000000062723700")}));
  // Without an address, an address query stays unanswered.
  EXPECT_EQ(g.Send("type=EVT_QUERY_IP_ADDR from=probe-0 to=lan-1"), 0);
  EXPECT_TRUE(From(g.Events(), "lan-1").empty());
}

TEST_F(LanEntity, MissingAddressingEntityBindsTheBridgeOnly) {
  Gateway &g = Gw();
  EXPECT_NE(g_boot_log.find("Unknown LAN Type = 0"), std::string::npos);
  EXPECT_EQ(Subscribers("bridge_vlan-8"), (std::set<std::string>{"EVT_IFACE_UP>lan-2", "EVT_IFACE_DOWN>lan-2"}));
  EXPECT_EQ(g.Cmd("devmgr-0:stop_inst", "lan-2"), 0);
  EXPECT_TRUE(Subscribers("bridge_vlan-8").empty());
  EXPECT_EQ(g.Cmd("devmgr-0:start_inst", "lan-2"), 0);
}

TEST_F(LanEntity, DhcpLanAsksTheBridgeInTheClientsName) {
  Gateway &g = Gw();
  const std::string &tap = g_boot_tap;
  EXPECT_NE(tap.find("type=EVT_QUERY_IFACE generator=dhcpc-9 destination=bridge_vlan-9"), std::string::npos) << tap;
  EXPECT_NE(tap.find("type=EVT_QUERY_IFACE generator=lan-3 destination=bridge_vlan-9"), std::string::npos) << tap;
  EXPECT_EQ(tap.find("type=EVT_QUERY_IP_ADDR generator=lan-3"), std::string::npos) << tap;
  EXPECT_EQ(Subscribers("bridge_vlan-9"), (std::set<std::string>{"EVT_IFACE_UP>lan-3", "EVT_IFACE_DOWN>lan-3",
                                                                  "EVT_IFACE_UP>dhcpc-9", "EVT_IFACE_DOWN>dhcpc-9"}));
  // The DHCP client's address names the interface too; its release keeps it.
  g.Events();
  IpInfo_s lease = Ip("br9.9", "10.9.0.2", "255.255.0.0", IP_ORIGIN_DHCP_STATIC);
  EXPECT_EQ(g.Send("type=EVT_IP_ASSIGNED from=dhcpc-9 data=" + Hex(lease)), 0);
  EXPECT_EQ(g.Send("type=EVT_IP_RELEASED from=dhcpc-9 data=" + Hex(lease)), 0);
  EXPECT_EQ(g.Send("type=EVT_QUERY_IP_ADDR from=probe-0 to=lan-3"), 0);
  EXPECT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=lan-3"), 0);
  EXPECT_EQ(From(g.Events(), "lan-3"),
            (std::vector<std::string>{Rec("EVT_IP_ASSIGNED", "lan-3", "", Hex(lease)),
                                      Rec("EVT_IP_RELEASED", "lan-3", "", Hex(lease)),
                                      Rec("EVT_IFACE_UP", "lan-3", "probe-0", Hex(Iface("br9.9")))}));
  EXPECT_EQ(g.Req({Q("lan-3:ip_addr")}).items, (Items{{"lan-3:ip_addr", ""}}));
}

TEST_F(LanEntity, SettingsAndSet) {
  Gateway &g = Gw();
  Answer a = g.Tx("lan-3", {{UIKEY_GET, "lan-3:settings", ""},
                            {UIKEY_SET, "lan-3:type", "static"},
                            {UIKEY_GET, "lan-3:settings", ""},
                            {UIKEY_SET, "lan-3:bridge", "bridge_vlan-5"},
                            {UIKEY_GET, "lan-3:settings", ""},
                            {UIKEY_SET, "lan-3:type", "none"},
                            {UIKEY_GET, "lan-3:settings", ""}});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (Items{{"lan-3:settings.type", "dhcpc"},
                            {"lan-3:settings.dhcpc", "dhcpc-9"},
                            {"lan-3:settings.bridge", "bridge_vlan-9"},
                            {"lan-3:settings.type", "static"},
                            {"lan-3:settings.static", "dhcpc-9"},
                            {"lan-3:settings.bridge", "bridge_vlan-9"},
                            {"lan-3:settings.type", "static"},
                            {"lan-3:settings.static", "dhcpc-9"},
                            {"lan-3:settings.bridge", "bridge_vlan-5"},
                            {"lan-3:settings.type", "none"},
                            {"lan-3:settings.bridge", "bridge_vlan-5"}}));
  EXPECT_EQ(g.Tx("lan-3", {{UIKEY_SET, "lan-3:mtu", "1500"}}).status, 1);
  EXPECT_NE(g.Log().find("Set-lan-3: Invalid key mtu"), std::string::npos);
  EXPECT_EQ(g.Tx("lan-3", {{UIKEY_GET, "lan-3:type", ""}}).status, 1);
  EXPECT_NE(g.Log().find("Get-lan-3: Invalid key type"), std::string::npos);
  // lan-2 has no static element to set.
  EXPECT_EQ(g.Tx("lan-2", {{UIKEY_SET, "lan-2:static", "static-2"}}).status, 2);
  EXPECT_NE(g.Log().find("Set-lan-2: Couldn't Set key-value:static-static-2 "), std::string::npos);
}

TEST_F(LanEntity, ApplyWithoutTheStaticEntityBindsAsNone) {
  Gateway &g = Gw();
  ASSERT_EQ(g.Tx("lan-0", {{UIKEY_SET, "lan-0:static", ""}}, true).status, 0);
  EXPECT_EQ(g.Cmd("lan-0:apply"), 0);
  std::set<std::string> subs = Subscribers("bridge_vlan-0");
  EXPECT_FALSE(subs.count("EVT_IFACE_UP>static-0") || subs.count("EVT_IFACE_DOWN>static-0"));
  EXPECT_TRUE(subs.count("EVT_IFACE_UP>lan-0") && subs.count("EVT_IFACE_DOWN>lan-0"));
  EXPECT_TRUE(Subscribers("static-0").empty());
  // What the LAN knew stays; the dependency is gone.
  EXPECT_EQ(g.Req({Q("lan-0:ip_addr")}).items, (Items{{"lan-0:ip_addr", "192.168.1.1"}}));
  EXPECT_EQ(g.Cmd("devmgr-0:stop_inst", "lan-0"), 0);
  EXPECT_EQ(g.Cmd("devmgr-0:start_inst", "lan-0"), 0);
  ASSERT_EQ(g.Tx("lan-0", {{UIKEY_SET, "lan-0:static", "static-0"}}, true).status, 0);
  EXPECT_EQ(g.Cmd("lan-0:apply"), 0);
  EXPECT_TRUE(Subscribers("bridge_vlan-0").count("EVT_IFACE_UP>static-0"));
  // An element the read leaves out (a name no instance can have) makes the
  // table shorter: the entity read there before is not bound again.
  ASSERT_EQ(g.Tx("lan-0", {{UIKEY_SET, "lan-0:static", std::string(40, 's')}}, true).status, 0);
  EXPECT_EQ(g.Cmd("lan-0:apply"), 0);
  subs = Subscribers("bridge_vlan-0");
  EXPECT_FALSE(subs.count("EVT_IFACE_UP>static-0") || subs.count("EVT_IFACE_DOWN>static-0"));
  EXPECT_TRUE(subs.count("EVT_IFACE_UP>lan-0") && subs.count("EVT_IFACE_DOWN>lan-0"));
  EXPECT_TRUE(Subscribers("static-0").empty());
  ASSERT_EQ(g.Tx("lan-0", {{UIKEY_SET, "lan-0:static", "static-0"}}, true).status, 0);
  EXPECT_EQ(g.Cmd("lan-0:apply"), 0);
  EXPECT_TRUE(Subscribers("bridge_vlan-0").count("EVT_IFACE_UP>static-0"));
}

class LanClients : public LanGateway {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LanGateway::SetUp());
    // lan-0 knows br0.1 (VLAN 1): the client lists look at that bridge.
    ASSERT_TRUE(gw::WaitUntil([] { return Gw().Req({Q("lan-0:ip_addr")}).items.size() == 1; }, 10000, 50));
  }
  static void Arp(const std::string &rows) {
    unlink(Path("/proc/net/arp").c_str());
    std::ofstream(Path("/proc/net/arp"), std::ios::trunc) << kArpHead << rows;
  }
  static void Leases(const std::string &lines) {
    std::ofstream(Path("/var/lib/misc/dnsmasq.leases"), std::ios::trunc) << lines;
  }
  static Answer Clients(const char *key) { return Gw().Req({Q(std::string("lan-0:") + key)}); }
  static int BridgeIndex() { return std::atoi(Gw().Run({"cat", "/sys/class/net/br0.1/ifindex"}).c_str()); }
  static std::string Lease(long long expiry, const std::string &mac, const std::string &ip, const std::string &name,
                           int index) {
    return std::to_string(expiry) + " " + mac + " " + ip + " " + name + " 01:" + mac +
           " vendor 60:udhcp 61:x 125:y " + std::to_string(index) + "\n";
  }
};

// The box's own ARP table, through the root's link to it.
TEST_F(LanClients, KnownClientsFromTheKernelTable) {
  Gateway &g = Gw();
  ASSERT_EQ(g.box().Run({"ip", "neigh", "add", "192.168.1.50", "lladdr", "00:11:22:33:44:55", "dev", "br0.1", "nud",
                         "permanent"}).status, 0);
  Answer a = Clients("known_clients");
  ASSERT_EQ(a.status, 0);
  bool found = false;
  for (size_t i = 0; i + 1 < a.items.size(); i += 2)
    found = found || (a.items[i].second == "00:11:22:33:44:55" && a.items[i + 1].second == "192.168.1.50" &&
                      a.items[i].first.find(".hwaddr") != std::string::npos);
  EXPECT_TRUE(found) << ::testing::PrintToString(a.items);
}

TEST_F(LanClients, KnownClients) {
  Arp("");
  EXPECT_EQ(Clients("known_clients").items, (Items{{"lan-0:", ""}}));
  // The list runs from the last row up: the file's first row is number 2.
  Arp(ArpRow("192.168.1.50", "00:11:22:33:44:55", "br0.1") + ArpRow("10.0.0.1", "00:00:00:00:00:0a", "eth1") +
      ArpRow("192.168.5.9", "00:00:00:00:00:0b", "br1.5"));
  Answer a = Clients("known_clients");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (Items{{"lan-0:lease2.hwaddr", "00:11:22:33:44:55"}, {"lan-0:lease2.ip", "192.168.1.50"}}));
  // No table: 22.
  unlink(Path("/proc/net/arp").c_str());
  EXPECT_EQ(Clients("known_clients").status, 22);
  EXPECT_NE(Gw().Log().find("Couldn't read ARP table"), std::string::npos);
}

TEST_F(LanClients, AllClients) {
  int index = BridgeIndex();
  ASSERT_GT(index, 0);
  Arp(ArpRow("192.168.1.50", "00:11:22:33:44:55", "br0.1") + ArpRow("10.0.0.1", "00:00:00:00:00:0a", "eth1"));
  Answer a;
  // Whole seconds: try again when the clock ticked between writing and answering.
  for (int attempt = 0; attempt < 5; attempt++) {
    long long now = static_cast<long long>(std::time(nullptr));
    Leases(Lease(now + 90061, "aa:bb:cc:00:00:01", "192.168.1.60", "one", index) +
           Lease(now + 90061, "aa:bb:cc:00:00:02", "192.168.7.60", "other-lan", index + 100) +
           "garbage line\n" +
           Lease(now + 90061, "00:11:22:33:44:55", "192.168.1.50", "both", index) +
           Lease(now - 90061, "aa:bb:cc:00:00:03", "192.168.1.61", "gone", index) +
           Lease(now + 60, "aa:bb:cc:00:00:04", "192.168.1.62", std::string(300, 'h'), index));
    a = Clients("all_clients");
    if (static_cast<long long>(std::time(nullptr)) == now) break;
  }
  EXPECT_EQ(a.status, 0);
  // In the order of the MACs, leases and ARP rows alike (the file is
  // rewritten under a reader of the parts, the MACs stay).
  EXPECT_EQ(a.items, (Items{{"lan-0:lease0.hwaddr", "00:11:22:33:44:55"},
                            {"lan-0:lease0.ip", "192.168.1.50"},
                            {"lan-0:lease1.mac", "aa:bb:cc:00:00:01"},
                            {"lan-0:lease1.ip", "192.168.1.60"},
                            {"lan-0:lease1.name", "one"},
                            {"lan-0:lease1.expire_days", "1"},
                            {"lan-0:lease1.expire_hours", "1:1:1"},
                            {"lan-0:lease2.mac", "aa:bb:cc:00:00:03"},
                            {"lan-0:lease2.ip", "192.168.1.61"},
                            {"lan-0:lease2.name", "gone"},
                            {"lan-0:lease2.expire_days", "-1"},
                            {"lan-0:lease2.expire_hours", "-1:-1:-1"}}));
  std::remove(Path("/var/lib/misc/dnsmasq.leases").c_str());
  EXPECT_EQ(Clients("all_clients").status, 14);
  EXPECT_NE(Gw().Log().find("LAN: QueryHnd() can't open dnsmasq lease file."), std::string::npos);
}

TEST_F(LanClients, LongFieldsAndManyClientsFitOneAnswer) {
  int index = BridgeIndex();
  std::string rows = ArpRow("192.168.1.2", std::string(59, 'f'), "br0.1") +
                     ArpRow("192.168.1.3", "00:00:00:00:00:01", std::string(40, 'b'));
  std::string leases = Lease(2000000000, "aa:00:00:00:00:01", "192.168.1.9", std::string(300, 'n'), index);
  char mac[32];
  for (int i = 0; i < 200; i++) {
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    rows += ArpRow("192.168.2." + std::to_string(i), mac, "br0.1");
    std::snprintf(mac, sizeof mac, "06:00:00:00:%02x:%02x", i / 256, i % 256);
    leases += Lease(2000000000, mac, "192.168.3." + std::to_string(i), std::string(100, 'x'), index);
  }
  Arp(rows);
  Leases(leases);
  for (const char *key : {"known_clients", "all_clients"}) {
    SCOPED_TRACE(key);
    auto t0 = std::chrono::steady_clock::now();
    Answer a = Clients(key);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(gw::Scaled(5000)));
    EXPECT_EQ(a.status, 0);  // not cut by the core
    if (!a.items.empty() && a.items.back().first == "lan-0:clients.next") a.items.pop_back();
    ASSERT_FALSE(a.items.empty());
    // Whole clients only: each ends with its ".ip" (ARP) or ".expire_hours" (lease) item.
    const std::string &last = a.items.back().first;
    EXPECT_TRUE(last.size() > 3 && (last.compare(last.size() - 3, 3, ".ip") == 0 ||
                                    last.find(".expire_hours") != std::string::npos))
        << last;
    size_t macs = 0, ips = 0;
    for (auto &kv : a.items) {
      macs += kv.first.find(".hwaddr") != std::string::npos || kv.first.find(".mac") != std::string::npos;
      ips += kv.first.find(".ip") != std::string::npos;
      EXPECT_EQ(kv.second.find(std::string(59, 'f')), std::string::npos);
      EXPECT_EQ(kv.second.find(std::string(300, 'n')), std::string::npos);
    }
    EXPECT_EQ(macs, ips);
  }
  // known_clients: 200 rows fit; all_clients: the leases do not all fit,
  // and the answers from where each one says the next starts hold them all
  // (200 leases, the one with the long name refused, then the 200 rows).
  EXPECT_EQ(Clients("known_clients").items.size(), 400u);
  EXPECT_NE(Gw().Log().find("clients left out of the answer"), std::string::npos);
  size_t lease_groups = 0, arp_groups = 0;
  std::string from;
  int answers = 0;
  while (answers++ < 20) {
    Answer a = Gw().Req({Q("lan-0:all_clients", from)});
    ASSERT_EQ(a.status, 0);
    from.clear();
    for (auto &kv : a.items) {
      if (kv.first == "lan-0:clients.next") from = kv.second;
      lease_groups += kv.first.find(".mac") != std::string::npos;
      arp_groups += kv.first.find(".hwaddr") != std::string::npos;
    }
    if (from.empty()) break;
  }
  EXPECT_GT(answers, 1);
  EXPECT_EQ(lease_groups, 200u);
  EXPECT_EQ(arp_groups, 200u);
}

// One host seen on two bridge devices (br0.1 and br0.10 both begin with
// the LAN's bridge) is two groups of one MAC and address: a cut between
// them resumes at the second, and the parts list each group once.
TEST_F(LanClients, ACutBetweenTwoGroupsOfOneHost) {
  auto rows = [](int n) {
    std::string out;
    char mac[32], ip[32];
    for (int i = 0; i < n; i++) {
      std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
      std::snprintf(ip, sizeof ip, "10.0.%d.%d", 100 + i / 100, 100 + i % 100);
      out += ArpRow(ip, mac, "br0.1");
    }
    return out;
  };
  auto groups = [](const Items &items) {
    std::vector<std::string> macs;
    for (auto &kv : items)
      if (kv.first.find(".hwaddr") != std::string::npos) macs.push_back(kv.second);
    return macs;
  };
  Leases("");
  // How many groups of this shape one answer holds.
  Arp(rows(600));
  Answer a = Clients("all_clients");
  ASSERT_EQ(a.status, 0);
  const size_t fit = groups(a.items).size();
  ASSERT_GT(fit, 1u);
  ASSERT_LT(fit, 600u);
  // The last group that fits is the host's first: the cut falls before its
  // second.
  std::string table = rows(static_cast<int>(fit));
  const std::string last = table.substr(table.rfind('\n', table.size() - 2) + 1);
  const std::string host_ip = last.substr(0, last.find(' '));
  char host[32];
  std::snprintf(host, sizeof host, "02:00:00:00:%02zx:%02zx", (fit - 1) / 256, (fit - 1) % 256);
  Arp(table + ArpRow(host_ip, host, "br0.10"));
  a = Clients("all_clients");
  ASSERT_FALSE(a.items.empty());
  EXPECT_EQ(a.items.back().first, "lan-0:clients.next");
  EXPECT_EQ(a.items.back().second.rfind(std::string(host) + "," + host_ip + ",", 0), 0u) << a.items.back().second;
  std::map<std::string, int> seen;
  for (const std::string &mac : groups(lantest::ReadParts(Gw(), "lan-0:all_clients", "lan-0:clients.next"))) seen[mac]++;
  EXPECT_EQ(seen.size(), fit);
  for (auto &m : seen) EXPECT_EQ(m.second, m.first == host ? 2 : 1) << m.first;
}

// 250 clients renew while the whole list is read again and again, each
// renewal moving a lease line to the file's end: every read lists each
// client once, the leases and the ARP rows on the bridge alike.
TEST_F(LanClients, EveryClientOnceWhileLeasesRenew) {
  const int index = BridgeIndex();
  std::string rows;
  std::vector<std::string> leases;
  char mac[32];
  for (int i = 0; i < 250; i++) {
    std::snprintf(mac, sizeof mac, "0a:00:00:00:%02x:%02x", i / 256, i % 256);
    leases.push_back(Lease(2000000000, mac, "192.168.4." + std::to_string(i), "host-with-a-longer-name", index));
  }
  for (int i = 0; i < 20; i++) {
    std::snprintf(mac, sizeof mac, "04:00:00:00:00:%02x", i);
    rows += ArpRow("192.168.5." + std::to_string(i), mac, "br0.1");
  }
  Arp(rows);
  lantest::Renewals renewing(Path("/var/lib/misc/dnsmasq.leases"), leases);
  const size_t written = renewing.written();
  for (int read = 0; read < 12; read++) {
    std::map<std::string, int> seen;
    for (auto &kv : lantest::ReadParts(Gw(), "lan-0:all_clients", "lan-0:clients.next"))
      if (kv.first.find(".mac") != std::string::npos || kv.first.find(".hwaddr") != std::string::npos) seen[kv.second]++;
    EXPECT_EQ(seen.size(), 270u) << "read " << read;
    for (auto &m : seen) EXPECT_EQ(m.second, 1) << m.first << " in read " << read;
  }
  EXPECT_GT(renewing.written(), written + 12);
}

}  // namespace
