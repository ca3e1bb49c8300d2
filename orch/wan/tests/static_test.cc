// The static manager from outside: orch-probe in a namespace box, the probe
// standing in for the layer below (EVT_IFACE_UP) and for the default-route
// listeners (directed events to instances that do not exist are tapped).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "payload_hex.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Starts static manager instances from a written config, plays the layer below them with
// EVT_IFACE_UP, and checks the addresses and routes in the box together with the events the probe
// records. Static writes one instance's settings and IpHex the address record expected from them,
// so the fixed DNS values in the two belong together. The Gateway class owns the box and the
// client and turns the probe's records into short strings. The probe's record is not cleared here,
// so event counts and positions run on from the start of the test.
std::string Static(const std::string &name, const std::string &ip, const std::string &mask, const std::string &gw,
                   const std::string &extra = "") {
  return "<" + name + "><settings><ip>" + ip + "</ip><mask>" + mask + "</mask><gw>" + gw +
         "</gw><dns1>10.1.1.53</dns1><dns2>not-an-address</dns2><mode>manual</mode>" + extra + "</settings></" +
         name + ">";
}

// The record is cleared first because it is compared as bytes. dns2 stays empty: the config's
// "not-an-address" must not appear in an announced address. dns1 has to match the one Static
// writes.
std::string IpHex(const char *ifname, const char *ip, const char *mask, const char *gw, uint8_t unresolvable) {
  IpInfo_s r;
  std::memset(&r, 0, sizeof r);
  PayloadSetText(r.ifname, sizeof r.ifname, ifname);
  PayloadSetText(r.ip, sizeof r.ip, ip);
  PayloadSetText(r.netmask, sizeof r.netmask, mask);
  PayloadSetText(r.gateway, sizeof r.gateway, gw);
  PayloadSetText(r.dns1, sizeof r.dns1, "10.1.1.53");
  r.origin = IP_ORIGIN_DHCP_STATIC;
  r.unresolvable = unresolvable;
  return Hex(r);
}

// Expects an event with a data field; the 6 skips the length of " data=".
std::string Data(const std::string &event) { return event.substr(event.find(" data=") + 6); }

class Gateway {
 public:
  explicit Gateway(const std::string &instances) {
    // If the root could not be made, ready_ stays false and nothing is started, so a test has to
    // check ready() before anything else.
    if (!root_.Made()) return;
    // The config has to be in place before Start, as the instances come from it. The temporary
    // stream closes at the end of the statement, so the text is fully written by then.
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config><static>" << instances << "</static></config>\n";
    ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  gw::NsBox &box() { return root_.Box(); }
  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(5000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Up(const std::string &inst, const char *ifname, uint32_t wan) {
    return Cmd("probe-0:send", "type=EVT_IFACE_UP from=lower-0 to=" + inst + " data=" + Hex(Iface(ifname, wan)));
  }
  // Must run before the interface goes up, or the first events are missed. The assertion returns
  // from this function alone, so a failure is reported but does not stop the test.
  void Subscribe(const std::string &inst) {
    for (const char *t : {"EVT_IFACE_UP", "EVT_IFACE_DOWN", "EVT_IP_ASSIGNED", "EVT_IP_RELEASED"})
      ASSERT_EQ(Cmd("probe-0:subscribe", std::string("type=") + t + " from=" + inst), 0);
  }
  // Every recorded event of a generator, "<type> <data>" in order.
  std::vector<std::string> Events(const std::string &gen) {
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:events")}).items) {
      const std::string &e = kv.second;
      // The blanks on both sides make the name match whole: static-1 does not also find static-10.
      if (e.find(" generator=" + gen + " ") == std::string::npos) continue;
      // Cuts the type out from behind "type=", five characters, up to the first blank.
      out.push_back(e.substr(5, e.find(' ') - 5) + " " + Data(e));
    }
    return out;
  }
  // n counts from the start of the record, not from the last call. When the time runs out, the
  // events seen so far are returned, so the caller's comparison fails and shows them.
  std::vector<std::string> WaitEvents(const std::string &gen, size_t n) {
    std::vector<std::string> got;
    gw::WaitUntil([&] { return (got = Events(gen)).size() >= n; }, 8000, 50);
    return got;
  }
  // Directed default-gateway events, "<destination> <data>".
  std::vector<std::string> Tapped(const std::string &gen) {
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:tap")}).items) {
      const std::string &e = kv.second;
      if (e.find("EVT_DEFAULT_GW_ASSIGNED generator=" + gen + " ") == std::string::npos) continue;
      // 12 is the length of "destination="; the name runs to the next blank.
      size_t d = e.find("destination=") + 12;
      out.push_back(e.substr(d, e.find(' ', d) - d) + " " + Data(e));
    }
    return out;
  }
  std::string Sh(const std::string &line) { return box().Run({"sh", "-c", line}).out; }
  bool Link(const std::string &name, const char *type) {
    std::vector<std::string> add = {"ip", "link", "add", name, "type", type};
    // A veth is made as a pair, so its other end needs a name: st0 gets st0p. A bridge has no
    // peer.
    if (std::string(type) == "veth") add.insert(add.end(), {"peer", "name", name + "p"});
    return box().Run(add).status == 0 && box().Run({"ip", "link", "set", name, "up"}).status == 0;
  }

 private:
  // Members are built in this order and destroyed in reverse, so the client goes before the box.
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
};

TEST(Static, AppliesAnnouncesAndReleases) {
  Gateway g(Static("static-0", "192.168.10.2", "255.255.255.0", "192.168.10.1", "<unresolvable>1</unresolvable>") +
            Static("static-1", "192.168.11.2", "255.255.255.0", "0.0.0.0") +
            Static("static-2", "192.168.12.2", "255.255.255.0", "") +
            Static("static-3", "192.168.13.2", "255.255.255.0", "192.168.13.1") +
            Static("static-4", "192.168.14.2", "255.255.255.0", "192.168.14.1"));
  ASSERT_TRUE(g.ready());
  ASSERT_TRUE(g.Link("br10", "bridge"));
  for (const char *n : {"st0", "st1", "st2", "st3", "st4"}) ASSERT_TRUE(g.Link(n, "veth"));
  for (const char *i : {"static-0", "static-1", "static-2", "static-3", "static-4"}) g.Subscribe(i);

  // Before any interface: a query gets no answer.
  ASSERT_EQ(g.Cmd("probe-0:send", "type=EVT_QUERY_IP_ADDR to=static-0"), 0);

  // Over a bridge with a gateway: address, broadcast, default route, events.
  ASSERT_EQ(g.Up("static-0", "br10", 0), 0);
  auto ev = g.WaitEvents("static-0", 2);
  const std::string lease0 = IpHex("br10", "192.168.10.2", "255.255.255.0", "192.168.10.1", 1);
  // Exact equality also covers the query sent before the interface came up: an answer to it would
  // stand in this list.
  ASSERT_EQ(ev, (std::vector<std::string>{"EVT_IFACE_UP " + Hex(Iface("br10", 0)), "EVT_IP_ASSIGNED " + lease0}));
  EXPECT_NE(g.Sh("ip -4 -o addr show br10").find("inet 192.168.10.2/24 brd 192.168.10.255"), std::string::npos);
  EXPECT_NE(g.Sh("ip route show default").find("default via 192.168.10.1 dev br10"), std::string::npos);
  std::vector<std::string> tap;
  // The directed events may come after the published one, so they are waited for separately. Their
  // order is checked too.
  gw::WaitUntil([&] { return (tap = g.Tapped("static-0")).size() >= 3; }, 5000, 50);
  EXPECT_EQ(tap, (std::vector<std::string>{"resolver-0 " + lease0, "tr069-0 " + lease0, "sntp-0 " + lease0}));

  // No gateway ("0.0.0.0" or empty): routes unchanged, nothing directed.
  // A WAN interface: the route manager's default route, not ours.
  ASSERT_EQ(g.Up("static-1", "st1", 0), 0);
  ASSERT_EQ(g.Up("static-2", "st2", 0), 0);
  ASSERT_EQ(g.Up("static-3", "st3", 1), 0);
  EXPECT_EQ(g.WaitEvents("static-1", 2).size(), 2u);
  EXPECT_EQ(g.WaitEvents("static-2", 2).size(), 2u);
  EXPECT_EQ(g.WaitEvents("static-3", 2).size(), 2u);
  EXPECT_NE(g.Sh("ip -4 -o addr show st3").find("inet 192.168.13.2/24"), std::string::npos);
  // The default route of static-0 must have outlived the three others, the WAN with its own
  // gateway included.
  EXPECT_NE(g.Sh("ip route show default").find("default via 192.168.10.1 dev br10"), std::string::npos);
  for (const char *i : {"static-1", "static-2", "static-3"}) EXPECT_TRUE(g.Tapped(i).empty()) << i;

  // Another interface: the first is released first.
  ASSERT_EQ(g.Up("static-0", "st0", 0), 0);
  // Two events from the first interface and four from the change: down and released for br10, then
  // up and assigned for st0.
  ev = g.WaitEvents("static-0", 6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[2], "EVT_IFACE_DOWN " + Hex(Iface("br10", 0)));
  EXPECT_EQ(ev[3], "EVT_IP_RELEASED " + lease0);
  EXPECT_EQ(ev[5], "EVT_IP_ASSIGNED " + IpHex("st0", "192.168.10.2", "255.255.255.0", "192.168.10.1", 1));
  EXPECT_EQ(g.Sh("ip -4 -o addr show br10").find("192.168.10.2"), std::string::npos);

  // The query is answered now, to the asker.
  ASSERT_EQ(g.Cmd("probe-0:send", "type=EVT_QUERY_IP_ADDR to=static-0"), 0);
  // Looks for the destination probe-0, since the addresses announced to everybody earlier are in
  // the same record and would match without it.
  EXPECT_TRUE(gw::WaitUntil([&] {
    for (auto &kv : g.Req({Q("probe-0:events")}).items)
      if (kv.second.find("EVT_IP_ASSIGNED generator=static-0 destination=probe-0 ") != std::string::npos) return true;
    return false;
  }, 5000, 50));

  // releaseIP: 0.0.0.0 and EVT_IP_RELEASED, no EVT_IFACE_DOWN.
  ASSERT_EQ(g.Cmd("static-1:releaseIP"), 0);
  ev = g.WaitEvents("static-1", 3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2], "EVT_IP_RELEASED " + IpHex("st1", "192.168.11.2", "255.255.255.0", "0.0.0.0", 0));
  EXPECT_EQ(g.Sh("ip -4 -o addr show st1").find("192.168.11.2"), std::string::npos);

  // A Set the interface could not take is refused with the reason and
  // stores nothing: the apply after it applies the same address again. Gateway and DNS
  // servers may be empty (none).
  ASSERT_EQ(g.Up("static-4", "st4", 0), 0);
  // Waits for the first two events, so that the count of six further down can be reached only by
  // the apply.
  EXPECT_EQ(g.WaitEvents("static-4", 2).size(), 2u);
  const std::string kNoAddress = "not an IPv4 address";
  const std::string kNoMask = "not a netmask (one bits from the top, such as 255.255.255.0)";
  const std::string kNoHost = "not an address a host can have (0.x, 127.x, 224.x and above)";
  const struct {
    const char *key, *value;
    // A reference to one of the three texts above, which live until the end of the test.
    const std::string &why;
  } refused[] = {
      {"ip", "999.1.1.1", kNoAddress},     {"ip", "192.168.1.300", kNoAddress}, {"ip", "", kNoAddress},
      {"ip", "192.168.14.2 x", kNoAddress}, {"mask", "255.0.255.0", kNoMask},   {"mask", "255.255.255", kNoAddress},
      {"mask", "", kNoAddress},             {"gateway", "abc", kNoAddress},     {"dns1", "10.1.1.530", kNoAddress},
      {"dns2", "1.2.3.4\nx", kNoAddress},  {"ip", "0.0.0.0", kNoHost},       {"ip", "127.0.0.1", kNoHost},
      {"ip", "224.0.0.1", kNoHost},         {"ip", "255.255.255.255", kNoHost},
  };
  for (const auto &r : refused) {
    Answer a = g.Req({C("cfgmgr-0:begin_transaction", "static-4"), {UIKEY_SET, std::string("static-4:") + r.key, r.value},
                      C("cfgmgr-0:commit", "static-4")});
    EXPECT_EQ(a.status, 22) << r.key << "=" << r.value;
    EXPECT_EQ(a.items, (Items{{"refusal", r.why}})) << r.key << "=" << r.value;
  }
  // The empty dns2 is accepted, and the settings read in the same transaction show the old values
  // everywhere else. The transaction ends without a commit, so the apply works on what was stored
  // before.
  Answer a = g.Req({C("cfgmgr-0:end_transaction", "static-4"), C("cfgmgr-0:begin_transaction", "static-4"),
                    {UIKEY_SET, "static-4:dns2", ""}, {UIKEY_GET, "static-4:settings", ""},
                    C("cfgmgr-0:end_transaction", "static-4"), C("static-4:apply", "")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (Items{{"static-4:settings.ip", "192.168.14.2"},
                            {"static-4:settings.mask", "255.255.255.0"},
                            {"static-4:settings.gateway", "192.168.14.1"},
                            {"static-4:settings.dns1", "10.1.1.53"},
                            {"static-4:settings.dns2", ""},
                            {"static-4:settings.mode", "manual"}}));
  // Two events from the start and four from the apply; the last must announce the same address as
  // before.
  ev = g.WaitEvents("static-4", 6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[5], "EVT_IP_ASSIGNED " + IpHex("st4", "192.168.14.2", "255.255.255.0", "192.168.14.1", 0));
  EXPECT_NE(g.Sh("ip -4 -o addr show st4").find("inet 192.168.14.2/24"), std::string::npos);
  EXPECT_EQ(g.Req({{UIKEY_SET, "static-4:nokey", "1"}}).status != 0, true);
}

}  // namespace
