// route-0 from outside: orch-probe in a namespace box with veths for the
// connections; the probe stands in for wan-N and vpn-N, and the directed
// events to them (and to wan2vlan-0, absent here) are tapped. The kernel's
// routes are read with ip in the box.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Hex;
using lantest::Rec;

// Drives route-0 with events and transaction items and checks what comes out in three places: the
// events the probe records, the directed events it taps, and the routing table that ip prints in
// the box. Ip and Tunnel build the payload records; their bytes in hex serve both as what is sent
// and as what is expected back. The fixture starts a gateway for each test, subscribes to
// route-0's events and leaves its static helpers a shared pointer to it. Stored settings take
// effect in steps: Set commits them, an apply command acts on them, and static routes are looked
// for after their connection has announced its address.
IpInfo_s Ip(const char *ifname, const char *ip, const char *mask, const char *gw, const char *dns1 = "",
            const char *dns2 = "", uint32_t mode = 0) {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, mask, gw, dns1, dns2, IP_ORIGIN_WAN);
  // Written after PayloadSetIp has filled the record, so the mode asked for is what the payload
  // ends up with.
  r.vpn_route_mode = mode;
  return r;
}

// The record is cleared whole before it is filled, because Hex sends its bytes, unused ones and
// padding included. The carrier is the connection the tunnel runs over, and its address record
// becomes config.ip. The server goes in as plain text without a check here, which lets a test send
// one that is no address.
VpnInfo_s Tunnel(const IpInfo_s &carrier, const char *server) {
  VpnInfo_s v;
  std::memset(&v, 0, sizeof v);
  v.config.kind = VPN_KIND_CONFIG;
  v.config.ip = carrier;
  PayloadSetText(v.config.server_addr, sizeof v.config.server_addr, server);
  return v;
}

const IpInfo_s kWan0 = Ip("v0", "10.0.0.2", "255.255.255.0", "10.0.0.1");
const IpInfo_s kWan1 = Ip("v1", "10.0.1.2", "255.255.255.0", "10.0.1.1");

// wan-0 is the default connection from the start, and the one group of static routes has an empty
// id and no entries, so the first apply in a test counts from zero.
const char kConfig[] =
    "<route><route-0><settings><default_gw>wan-0</default_gw><static_routes><connection><id></id><entries/>"
    "</connection></static_routes></settings></route-0></route>";

std::vector<std::vector<std::string>> Veths() {
  std::vector<std::vector<std::string>> s;
  for (const char *n : {"v0", "v1"}) {
    std::string peer = std::string(n) + "p";
    s.push_back({"ip", "link", "add", n, "type", "veth", "peer", "name", peer});
    s.push_back({"ip", "link", "set", n, "up"});
    s.push_back({"ip", "link", "set", peer, "up"});
  }
  s.push_back({"ip", "addr", "add", "10.0.0.2/24", "dev", "v0"});
  s.push_back({"ip", "addr", "add", "10.0.1.2/24", "dev", "v1"});
  return s;
}

Item S(const std::string &key, const std::string &value) { return {UIKEY_SET, "route-0:" + key, value}; }
Item G(const std::string &key) { return {UIKEY_GET, "route-0:" + key, ""}; }

// Each case has a gateway of its own, so it passes alone and in any order.
class Route : public ::testing::Test {
 protected:
  // Subscriptions follow the start, so events route-0 publishes while starting are not expected in
  // the record; what it sends directly to wan-0 then is looked for in the tap. If the gateway is
  // not ready, the assertion ends SetUp and gtest skips the test body.
  void SetUp() override {
    g_ = new Gateway(kConfig, "", Veths());
    ASSERT_TRUE(g_->ready());
    for (const char *t : {"EVT_DEFAULT_GW_ASSIGNED", "EVT_DEFAULT_GW_RELEASED", "EVT_DEFAULT_GW_ASSIGNED_VPN",
                          "EVT_DEFAULT_GW_RELEASED_VPN", "EVT_ROUTE_ENTRY"})
      g_->Cmd("probe-0:subscribe", std::string("type=") + t + " from=route-0");
  }
  // gtest calls this after a failed SetUp too, so the gateway may be one that never became ready.
  void TearDown() override {
    delete g_;
    g_ = nullptr;
  }

  // Gives the status of the send. With no hex the data field is left out, and with no destination
  // the to field is, which makes the event a published one. Event("EVT_QUERY_DEFAULT_GW",
  // "probe-0", "", "route-0") sends "type=EVT_QUERY_DEFAULT_GW from=probe-0 to=route-0".
  static int Event(const char *type, const char *from, const std::string &hex, const char *to = nullptr) {
    return g_->Send(std::string("type=") + type + " from=" + from + (to ? std::string(" to=") + to : "") +
                    (hex.empty() ? "" : " data=" + hex));
  }
  // Lines of an ip listing in the box, trailing blanks cut.
  static std::vector<std::string> Lines(const std::vector<std::string> &argv) {
    std::vector<std::string> out;
    std::istringstream in(g_->Run(argv));
    // ip ends its route lines with a blank, and Holds and the comparisons with Default() want the
    // whole line to be equal.
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  static std::vector<std::string> Default() { return Lines({"ip", "route", "show", "default"}); }
  // Equality of whole lines, not a search inside them: a route found this way also has the right
  // device and metric, and nothing after them.
  static bool Holds(const std::vector<std::string> &lines, const std::string &want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }
  // The events and the tap since the last look (both go with one clear).
  struct Seen {
    std::vector<std::string> events, tap;
  };
  // Settles first, so that events still on their way are in the record before it is read, and
  // clears last, so that the next look starts empty. Events from generators named mark-... are
  // left out, or they would spoil the comparisons with exact lists.
  static Seen Take() {
    Seen s;
    g_->Settle();
    for (auto &e : g_->Recorded("events"))
      if (e.find("generator=mark-") == std::string::npos) s.events.push_back(e);
    s.tap = g_->Recorded("tap");
    g_->Cmd("probe-0:clear");
    return s;
  }
  // Taking the events also throws away the tap of the same stretch, and Tapped does the reverse. A
  // test that needs both from one step calls Take once; calling Events and then Tapped shows in
  // the second only what came in between.
  static std::vector<std::string> Events() { return Take().events; }
  static std::vector<std::string> Tapped() { return Take().tap; }
  // Sets items in route-0's transaction and commits them.
  static Answer Set(const std::vector<Item> &items) { return g_->Tx("route-0", items, true); }
  // Address of wan-0 again (a release sets its interface to 0.0.0.0).
  static void Readdress(const char *dev, const char *cidr) {
    // The flush makes the add succeed whatever address is left. The add brings back the connected
    // route of the subnet, without which the kernel would refuse the next default route through
    // its gateway.
    g_->Run({"ip", "addr", "flush", "dev", dev});
    g_->Run({"ip", "addr", "add", cidr, "dev", dev});
  }
  // Static because the helpers are static; it is valid from SetUp to TearDown of one test.
  static Gateway *g_;
};
Gateway *Route::g_ = nullptr;

TEST_F(Route, DefaultConnectionTakesAndGivesUpTheDefaultRoute) {
  // The start asked wan-0 for its address.
  EXPECT_TRUE(Holds(Tapped(), Rec("EVT_QUERY_IP_ADDR", "route-0", "wan-0", "")));

  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  // One look for both lists: the announcement is in the events and the router mode query is in the
  // tap, and a second look would find the tap cleared.
  Seen seen = Take();
  EXPECT_EQ(seen.events, (std::vector<std::string>{Rec("EVT_DEFAULT_GW_ASSIGNED", "route-0", "", Hex(kWan0))}));
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  EXPECT_TRUE(Holds(seen.tap, Rec("EVT_QUERY_ROUTER_MODE", "route-0", "wan-0", "")));

  // Another connection's address leaves it alone.
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-1", Hex(kWan1)), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));

  ASSERT_EQ(Event("EVT_IP_RELEASED", "wan-0", Hex(kWan0)), 0);
  // The release is announced with the record that had been assigned, and the default route goes
  // with it.
  EXPECT_EQ(Events(), (std::vector<std::string>{Rec("EVT_DEFAULT_GW_RELEASED", "route-0", "", Hex(kWan0))}));
  EXPECT_TRUE(Default().empty());
  Readdress("v0", "10.0.0.2/24");
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  Events();
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  Tapped();
}

TEST_F(Route, StaticEntriesAreStoredCheckedAndInstalled) {
  std::string root = g_->root().Root();
  // The root path goes into the add_entry values below, whose fields are split at '_'. An
  // underscore in it would shift the fields and change what the cases test.
  ASSERT_EQ(root.find('_'), std::string::npos);
  struct Case {
    std::string value;
    int status;
  } cases[] = {
      {"wan-0_10.10.0.0_10.0.0.254_255.255.0.0_1", 0},
      {"_192.168.1.1_10.0.0.254_255.255.255.0_1", 3},       // bits outside the netmask
      {"wan-1_10.10.0.0_10.0.1.254_255.255.0.0_1", 4},      // held by wan-0's group
      {"wan-0_10.20.0.0_10.0.0.254;touch " + root + "/x_255.255.0.0_1", 0},  // stored, never run
      {"wan-0_10.21.0.0_10.0.0.254_255.255.0.0_1;touch " + root + "/y", 0},
      {"wan-0_10.0.22.0_10.0.0.254_255.0.255.0_1", 0},  // stored; no netmask, never installed
  };
  for (auto &c : cases) EXPECT_EQ(Set({S("add_entry", c.value)}).status, c.status) << c.value;
  EXPECT_NE(g_->Log().find("Route entry is already exist"), std::string::npos);

  ASSERT_EQ(g_->Cmd("route-0:apply_static_routes"), 0);
  // The counts, then no index gone and the four that came.
  std::vector<int32_t> change = {0, 4, 0, 4};
  // Collects the index of each stored entry. The size test comes before the compare, which starts
  // six characters (".index") from the end and would have no valid start in a shorter key.
  for (auto &kv : g_->Tx("route-0", {G("entries")}).items)
    if (kv.first.size() > 6 && kv.first.compare(kv.first.size() - 6, 6, ".index") == 0)
      change.push_back(std::stoi(kv.second));
  // Four leading numbers and four indexes: six values were tried and two refused.
  ASSERT_EQ(change.size(), 8u);
  // The sort begins behind the four leading numbers, which must keep their places; the indexes are
  // expected in ascending order, while the listing goes by group.
  std::sort(change.begin() + 4, change.end());
  EXPECT_EQ(Events(), (std::vector<std::string>{Rec("EVT_ROUTE_ENTRY", "route-0", "",
                                                    Hex(change.data(), change.size() * sizeof(int32_t)))}));
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  // Tapped also waits until things have settled, so the route listing on the next line is read
  // after route-0 has handled the address.
  auto tap = Tapped();
  auto routes = Lines({"ip", "route"});
  EXPECT_TRUE(Holds(routes, "10.10.0.0/16 via 10.0.0.254 dev v0 metric 1"));
  for (auto &r : routes) EXPECT_EQ(r.find("10.2"), std::string::npos) << r;
  for (auto &r : routes) EXPECT_EQ(r.find("10.0.22."), std::string::npos) << r;
  EXPECT_NE(g_->Log().find("route: entry 10.0.22.0 gw \"10.0.0.254\" netmask 255.0.255.0 metric 1 skipped"),
            std::string::npos);
  bool stored = false;
  // The gateway text must come back from the listing exactly as it was given, extra words
  // included, which shows that the entry was stored and not merely dropped.
  for (auto &kv : g_->Tx("route-0", {G("entries")}).items) stored = stored || kv.second == "10.0.0.254;touch " + root + "/x";
  EXPECT_TRUE(stored);
  struct stat st;
  // Had a shell run either text, its touch would have made the file x or y in the root directory.
  EXPECT_NE(stat((root + "/x").c_str(), &st), 0);
  EXPECT_NE(stat((root + "/y").c_str(), &st), 0);

  // wan2vlan-0 gets the four records of wan-0's group, gateways and
  // prefixes (a mask that is no netmask has none: -1).
  StaticRoute_s recs[4];
  // Cleared first because the comparison is over all bytes of the four records, including those
  // behind the end of each text.
  std::memset(recs, 0, sizeof recs);
  const char *dests[] = {"10.10.0.0", "10.20.0.0", "10.21.0.0", "10.0.22.0"};
  const char *gws[] = {"10.0.0.254", "10.0.0.254;touch ", "10.0.0.254", "10.0.0.254"};
  for (int i = 0; i < 4; i++) {
    PayloadSetText(recs[i].destination, 32, dests[i]);
    PayloadSetText(recs[i].gateway, 32, i == 1 ? (gws[i] + root + "/x").c_str() : gws[i]);
    recs[i].prefix_len = 16;
  }
  recs[3].prefix_len = static_cast<uint32_t>(-1);
  // Looks in the tap taken right after the address came, as that look cleared it. The records
  // include the three entries that were not installed.
  EXPECT_TRUE(Holds(tap, Rec("EVT_STATIC_ROUTES", "route-0", "wan2vlan-0", Hex(recs, sizeof recs))));

  // The same count again sends no EVT_ROUTE_ENTRY.
  ASSERT_EQ(g_->Cmd("route-0:apply_static_routes"), 0);
  EXPECT_TRUE(Events().empty());

  // del_entry of a group's last entry takes the group; del leaves it.
  ASSERT_EQ(Set({S("add_entry", "wan-5_10.30.0.0_10.0.0.254_255.255.0.0_1")}).status, 0);
  ASSERT_EQ(Set({S("add_entry", "wan-6_10.31.0.0_10.0.0.254_255.255.0.0_1")}).status, 0);
  Answer a = g_->Tx("route-0", {G("entries")});
  std::string idx6;
  for (auto &kv : a.items)
    if (kv.second == "10.31.0.0") idx6 = a.items[&kv - &a.items[0] - 2].second;
  ASSERT_FALSE(idx6.empty());
  EXPECT_EQ(Set({S("del_entry", "wan-5_10.30.0.0")}).status, 0);
  // The entry went with the first del_entry, so the same value now gives 3. A del by an index that
  // no entry has, 9999 below, is accepted with 0 instead.
  EXPECT_EQ(Set({S("del_entry", "wan-5_10.30.0.0")}).status, 3);
  EXPECT_EQ(Set({S("del", idx6)}).status, 0);
  EXPECT_EQ(Set({S("del", "9999")}).status, 0);
  // The groups are looked up in the saved file, so the save has to come first.
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  std::string saved = g_->root().Read("/var/config.xml");
  EXPECT_EQ(saved.find("<id>wan-5</id>"), std::string::npos);
  EXPECT_NE(saved.find("<id>wan-6</id>"), std::string::npos);
  EXPECT_EQ(saved.find("10.31.0.0"), std::string::npos);

  // A LAN's group (a subnet behind a router on the LAN) is installed on the
  // LAN's interface once the LAN has its address.
  ASSERT_EQ(Set({S("add_entry", "lan-0_10.40.0.0_10.0.1.9_255.255.0.0_1")}).status, 0);
  ASSERT_EQ(g_->Cmd("route-0:apply_static_routes"), 0);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "lan-0", Hex(Ip("v1", "10.0.1.2", "255.255.255.0", ""))), 0);
  Tapped();
  EXPECT_TRUE(Holds(Lines({"ip", "route"}), "10.40.0.0/16 via 10.0.1.9 dev v1 metric 1"));
}

TEST_F(Route, StagedEntryBecomesRealWithItsGroupAndIndexesSurviveARestart) {
  Answer a = Set({S("create_entry", "")});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 1u);
  ASSERT_EQ(a.items[0].first, "route-0:create_entry");
  const std::string k = a.items[0].second;
  for (auto &f : std::vector<std::pair<std::string, std::string>>{
           {"destination", "10.40.0.0"}, {"gw", "10.0.0.254"}, {"netmask", "255.255.0.0"}, {"metric", "2"}}) {
    // Each field is committed and saved by itself, and the entry must still be a dummy after all
    // four: it is the group that is missing, not a route field.
    ASSERT_EQ(Set({S(f.first, k + ":" + f.second)}).status, 0);
    ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
    EXPECT_NE(g_->root().Read("/var/config.xml").find("<dummy index=\"" + k + "\">"), std::string::npos) << f.first;
  }
  // A field without its index, or of an index no entry has, is refused.
  for (const char *bad : {"no colon", "999:2"}) EXPECT_EQ(Set({S("metric", bad)}).status, 22) << bad;
  ASSERT_EQ(Set({S("vlan", k + ":wan-0")}).status, 0);
  a = g_->Tx("route-0", {G("entries")});
  bool found = false;
  // Steps through the listing six items at a time: index, group, destination, gateway, netmask,
  // metric. The bound i + 5 keeps a short rest from being read past its end.
  for (size_t i = 0; i + 5 < a.items.size(); i += 6)
    if (a.items[i].second == k)
      found = a.items[i + 1].second == "wan-0" && a.items[i + 2].second == "10.40.0.0" &&
              a.items[i + 3].second == "10.0.0.254" && a.items[i + 4].second == "255.255.0.0" &&
              a.items[i + 5].second == "2";
  EXPECT_TRUE(found);

  // The global group holds the highest index when orch starts again.
  ASSERT_EQ(Set({S("add_entry", "_10.50.0.0_10.0.0.254_255.255.0.0_1")}).status, 0);
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  std::string err;
  // The restart reads the file just saved. The error output is then searched for the words that
  // sanitizer reports carry.
  ASSERT_TRUE(g_->Restart(&err));
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  for (const char *t : {"EVT_DEFAULT_GW_ASSIGNED", "EVT_DEFAULT_GW_RELEASED", "EVT_DEFAULT_GW_ASSIGNED_VPN",
                        "EVT_DEFAULT_GW_RELEASED_VPN", "EVT_ROUTE_ENTRY"})
    g_->Cmd("probe-0:subscribe", std::string("type=") + t + " from=route-0");
  a = g_->Tx("route-0", {G("entries")});
  long highest = -1;
  for (auto &kv : a.items)
    if (kv.first.size() > 6 && kv.first.compare(kv.first.size() - 6, 6, ".index") == 0)
      highest = std::max(highest, std::stol(kv.second));
  ASSERT_GE(highest, 0);
  a = Set({S("create_entry", "")});
  ASSERT_EQ(a.items.size(), 1u);
  // A new index must lie above those in all groups, the global one included; otherwise two entries
  // would share an index and del or a field set could reach the wrong one.
  EXPECT_GT(std::stol(a.items[0].second), highest);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  Events();
  Tapped();
}

// A staged entry, as a client's AddObject makes it, is listed and deletable
// at once; four fields make a route, the metric taking its default.
TEST_F(Route, StagedEntryIsListedDeletableAndNeedsNoMetric) {
  // Gives the five fields behind an index. An empty vector means that no entry has the index,
  // which differs from a fresh entry, whose fields are four empty texts and the metric -1.
  auto entry = [](const std::string &index) {
    Answer a = g_->Tx("route-0", {G("entries")});
    std::vector<std::string> fields;
    for (size_t i = 0; i + 5 < a.items.size(); i += 6)
      if (a.items[i].second == index)
        for (size_t j = 1; j < 6; j++) fields.push_back(a.items[i + j].second);
    return fields;
  };
  Answer a = Set({S("create_entry", "")});
  ASSERT_EQ(a.items.size(), 1u);
  const std::string k = a.items[0].second;
  EXPECT_EQ(entry(k), (std::vector<std::string>{"", "", "", "", "-1"}));
  ASSERT_EQ(Set({S("destination", k + ":10.60.0.0")}).status, 0);
  EXPECT_EQ(entry(k), (std::vector<std::string>{"", "10.60.0.0", "", "", "-1"}));
  EXPECT_EQ(Set({S("del", k)}).status, 0);
  EXPECT_TRUE(entry(k).empty());

  a = Set({S("create_entry", "")});
  ASSERT_EQ(a.items.size(), 1u);
  const std::string k2 = a.items[0].second;
  // The group comes last and completes the entry; the metric is never set and stays -1 in the
  // listing.
  for (auto &f : std::vector<std::pair<std::string, std::string>>{
           {"destination", "10.60.0.0"}, {"gw", "10.0.0.254"}, {"netmask", "255.255.0.0"}, {"vlan", "wan-0"}})
    ASSERT_EQ(Set({S(f.first, k2 + ":" + f.second)}).status, 0);
  EXPECT_EQ(entry(k2), (std::vector<std::string>{"wan-0", "10.60.0.0", "10.0.0.254", "255.255.0.0", "-1"}));
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  EXPECT_EQ(g_->root().Read("/var/config.xml").find("<dummy index=\"" + k2 + "\">"), std::string::npos);
  ASSERT_EQ(g_->Cmd("route-0:apply_static_routes"), 0);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  Events();
  // The line must match to its end, so this also shows that the unset metric did not reach the
  // kernel's route.
  EXPECT_TRUE(Holds(Lines({"ip", "route"}), "10.60.0.0/16 via 10.0.0.254 dev v0")) << g_->Run({"ip", "route"});
  ASSERT_EQ(Set({S("del", k2)}).status, 0);
  // The route is looked for after the apply, since del works on the stored entries.
  ASSERT_EQ(g_->Cmd("route-0:apply_static_routes"), 0);
  Events();
  Tapped();
  for (auto &r : Lines({"ip", "route"})) EXPECT_EQ(r.find("10.60.0.0"), std::string::npos) << r;
}

TEST_F(Route, TunnelsGetHostRoutesAndVpnAddressesFollowTheirMode) {
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);  // wan-0 holds the default route
  Events();
  ASSERT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  ASSERT_EQ(Event("EVT_IP_ASSIGNED_VPN", "wan-1", Hex(Tunnel(kWan1, "198.51.100.7"))), 0);
  Events();
  // The tunnel's packets must leave through its carrier wan-1 although the default route is
  // wan-0's, hence a host route to the server through 10.0.1.1.
  EXPECT_TRUE(Holds(Lines({"ip", "route"}), "198.51.100.7 via 10.0.1.1 dev v1"));
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  ASSERT_EQ(Event("EVT_IP_ASSIGNED_VPN", "wan-1", Hex(Tunnel(kWan1, "10.0.1.9"))), 0);
  Events();
  EXPECT_EQ(g_->Count("route add -host 10.0.1.9 gw 10.0.1.1"), 0u);
  ASSERT_EQ(Event("EVT_IP_RELEASED_VPN", "wan-1", Hex(Tunnel(kWan1, "198.51.100.7"))), 0);
  Events();
  for (auto &r : Lines({"ip", "route"})) EXPECT_EQ(r.find("198.51.100.7"), std::string::npos) << r;
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));

  // A server text that is no address is never run.
  ASSERT_EQ(Event("EVT_IP_ASSIGNED_VPN", "wan-1", Hex(Tunnel(kWan1, "1.2.3.4;reboot"))), 0);
  Events();
  for (auto &c : g_->Commands()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;

  // vpn-0 in mode 2: host routes to its DNS servers; in mode 1 the default route.
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "vpn-0",
                  Hex(Ip("v1", "10.0.1.2", "255.255.255.0", "10.0.1.1", "10.9.9.9", "10.9.9.8", VPN_ROUTE_DNS_ONLY))),
            0);
  Events();
  // Counts the commands as well as reading the table: each DNS server gets its route exactly once.
  EXPECT_EQ(g_->Count("ip route add 10.9.9.9 via 10.0.1.1"), 1u);
  EXPECT_EQ(g_->Count("ip route add 10.9.9.8 via 10.0.1.1"), 1u);
  EXPECT_TRUE(Holds(Lines({"ip", "route"}), "10.9.9.9 via 10.0.1.1 dev v1"));
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  const IpInfo_s mode1 = Ip("v1", "10.0.1.2", "255.255.255.0", "10.0.1.1", "", "", VPN_ROUTE_DEFAULT);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "vpn-0", Hex(mode1)), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{Rec("EVT_DEFAULT_GW_ASSIGNED", "route-0", "", Hex(mode1))}));
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.1.1 dev v1"}));
  // The default connection's address, announced again, takes the default route back from vpn-0.
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  Events();
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  Tapped();
}

TEST_F(Route, DefaultGatewayQueriesAndApply) {
  // Six bytes: the five letters of "wan-0" and the closing NUL, which the answer carries too.
  const std::string name = Hex("wan-0", 6);
  ASSERT_EQ(Event("EVT_QUERY_DEFAULT_GW", "probe-0", "", "route-0"), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{Rec("EVT_RESP_DEFAULT_GW", "route-0", "probe-0", name)}));
  // The answer goes to whoever asked. No lan-7 exists here, so its answer turns up in the tap,
  // while the probe's own came as an event.
  ASSERT_EQ(Event("EVT_QUERY_DEFAULT_GW", "lan-7", "", "route-0"), 0);
  EXPECT_TRUE(Holds(Tapped(), Rec("EVT_RESP_DEFAULT_GW", "route-0", "lan-7", name)));
  ASSERT_EQ(Event("EVT_QUERY_ROUTER_MODE", "lan-7", "", "route-0"), 0);
  EXPECT_TRUE(Holds(Tapped(), Rec("EVT_QUERY_ROUTER_MODE", "route-0", "wan-0", "")));

  // No default connection: the route goes.
  ASSERT_EQ(Set({S("default_gw", "")}).status, 0);
  ASSERT_EQ(g_->Cmd("route-0:apply_default_gw"), 0);
  EXPECT_TRUE(Default().empty());
  Answer q = g_->Req({Q("route-0:def_gw_status")});
  EXPECT_EQ(q.items, (lantest::Items{{"route-0:def_gw_status", ":0"}}));

  // A list of connections: the first is the default connection. Each must
  // name an instance (made here, not started).
  for (const char *name : {"wan-0", "wan-1", "wan-2"})
    ASSERT_EQ(g_->Req({C("devmgr-0:create_inst", "wan")}).items,
              (lantest::Items{{"devmgr-0:create_inst.wan", name}}));
  // One list for each way to fail: a missing name behind a good one, a missing name alone, an
  // instance that was not made, and an empty name after the comma.
  for (const char *list : {"wan-0,wan-3", "wan-7", "lan-0", "wan-0,"}) {
    SCOPED_TRACE(list);
    Answer a = Set({S("default_gw", list)});
    EXPECT_EQ(a.status, 22);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].first, "refusal");
  }
  // Still the empty value set before the loop, so none of the refused lists was stored, not even
  // its valid first name.
  EXPECT_EQ(g_->Tx("route-0", {G("default_gw")}).items, (lantest::Items{{"route-0:default_gw", ""}}));
  ASSERT_EQ(Set({S("default_gw", "wan-0,wan-2")}).status, 0);
  // Gone again, so that the probe taps what is sent to them.
  for (const char *name : {"wan-0", "wan-1", "wan-2"}) ASSERT_EQ(g_->Cmd("devmgr-0:delete_inst", name), 0);
  ASSERT_EQ(g_->Cmd("route-0:apply_default_gw"), 0);
  EXPECT_TRUE(Holds(Tapped(), Rec("EVT_QUERY_IP_ADDR", "route-0", "wan-0", "")));
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", Hex(kWan0)), 0);
  Events();
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));
  EXPECT_EQ(g_->Tx("route-0", {G("default_gw")}).items, (lantest::Items{{"route-0:default_gw", "wan-0,wan-2"}}));
  // The transaction's get returns the whole list as stored; the query returns the connection in
  // use, its first name.
  EXPECT_EQ(g_->Req({Q("route-0:default_gw")}).items, (lantest::Items{{"route-0:default_gw", "wan-0"}}));
  ASSERT_EQ(Event("EVT_QUERY_DEFAULT_GW", "probe-0", "", "route-0"), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{Rec("EVT_RESP_DEFAULT_GW", "route-0", "probe-0", name)}));
  // The same first name again changes nothing.
  ASSERT_EQ(g_->Cmd("route-0:apply_default_gw"), 0);
  EXPECT_EQ(Default(), (std::vector<std::string>{"default via 10.0.0.1 dev v0"}));

  // wan-0 must exist again before a Set may name it.
  ASSERT_EQ(g_->Cmd("devmgr-0:create_inst", "wan"), 0);
  ASSERT_EQ(Set({S("default_gw", "wan-0")}).status, 0);
  EXPECT_EQ(g_->Tx("route-0", {G("alias_default_gw")}).items,
            (lantest::Items{{"route-0:alias_default_gw", "wan-0"}}));
  EXPECT_EQ(g_->Req({Q("route-0:nothing")}).status, 1);
  EXPECT_NE(g_->Log().find("Query-route-0: Unsupported query nothing"), std::string::npos);
  Tapped();
}

}  // namespace
