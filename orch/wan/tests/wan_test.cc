// The wan manager from outside: orch-probe runs in a namespace box made for
// its device root, the probe sends the layer entities' events in their
// names and records what the wan instances send, and requests read the
// subscriptions, status and keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "payload_hex.h"

namespace {

using Entities = std::vector<std::pair<std::string, std::string>>;

// One config/wan child.
std::string Wan(const std::string &name, const std::string &l2, const std::string &type, const Entities &ents,
                const std::string &enabled = "1") {
  std::string x = "<" + name + "><settings><enabled>" + enabled + "</enabled><l2type>" + l2 +
                  "</l2type><linktype>" + type + "</linktype><l2device>" + (l2 == "eth" ? "eth-4" : "dsl-0") +
                  "</l2device><entities>";
  for (auto &e : ents) x += "<" + e.first + ">" + e.second + "</" + e.first + ">";
  return x + "</entities></settings></" + name + ">";
}

IpInfo_s Ip(const char *ifname, const char *ip, const char *gw, const char *dns1, uint32_t origin,
            uint32_t serial = 0) {
  IpInfo_s r;
  std::memset(&r, 0, sizeof r);
  PayloadSetText(r.ifname, sizeof r.ifname, ifname);
  PayloadSetText(r.ip, sizeof r.ip, ip);
  PayloadSetText(r.netmask, sizeof r.netmask, "255.255.255.0");
  PayloadSetText(r.gateway, sizeof r.gateway, gw);
  PayloadSetText(r.dns1, sizeof r.dns1, dns1);
  r.origin = origin;
  r.serial = serial;
  return r;
}

// A recorded delivery as the probe shows it.
std::string Rec(const char *type, const char *gen, const char *dest, const std::string &hex) {
  return std::string("type=") + type + " generator=" + gen + " destination=" + dest +
         " size=" + std::to_string(hex.size() / 2) + " data=" + hex;
}

// orch-probe with a configuration of wan instances, in the root's box.
class Gateway {
 public:
  explicit Gateway(const std::string &wans) {
    if (!root_.Made()) return;
    if (!wans.empty()) {  // else the factory configuration, whose logger keeps the log
      std::string factory = root_.Read("/etc/config.xml");
      size_t from = factory.find("<logger>"), to = factory.find("</logger>");
      std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
      std::ofstream(root_.Root() + "/etc/config.xml")
          << "<?xml version=\"1.0\"?>\n<config>" << logger << "<wan>" << wans << "</wan></config>\n";
    }
    // Ready once orch serves this client's own endpoint: the fixture's probe
    // answered another one.
    ready_ = root_.Start(ORCH_PROBE_BIN) && gw::WaitUntil([&] { return !Managers().empty(); }, 30000, 50);
  }
  ~Gateway() {
    if (helper_ > 0) {
      kill(helper_, SIGTERM);
      waitpid(helper_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  gw::NsBox &box() { return root_.Box(); }
  const OrchRoot &root() const { return root_; }
  void SetHelper(pid_t pid) { helper_ = pid; }

  // Request scales its own deadline.
  Answer Req(const std::vector<Item> &items) { return c_.Request(items, 15000); }
  // devmgr-0's manager list in registration order; empty when unanswered.
  std::vector<std::string> Managers() {
    Answer a = Req({Q("devmgr-0:orch_list")});
    std::vector<std::string> names;
    if (a.got && a.status == 0)
      for (auto &kv : a.items) names.push_back(kv.second);
    return names;
  }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  // The value of the only item of a query ("<none>" when it fails).
  std::string Query(const std::string &key, const std::string &value = "") {
    Answer a = Req({Q(key, value)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  // "EVENT>subscriber" for every subscription to the generator's events.
  std::set<std::string> Subscriptions(const std::string &generator) {
    Answer a = Req({Q("event-0:events_of", generator)});
    std::set<std::string> out;
    for (size_t i = 0; i + 2 < a.items.size(); i += 3)
      out.insert(a.items[i].second + ">" + a.items[i + 2].second);
    return out;
  }
  // The probe's recorded list ("events" or "tap") once it holds n entries.
  std::vector<std::string> Recorded(const std::string &what, size_t n, int ms = 5000) {
    std::vector<std::string> got;
    gw::WaitUntil(
        [&] {
          Answer a = Req({Q("probe-0:" + what)});
          got.clear();
          for (auto &kv : a.items) got.push_back(kv.second);
          return got.size() >= n;
        },
        ms, 20);
    return got;
  }
  // Waits until the events so far, and those they caused, are handled: a
  // marker of the lowest priority, which waits for every other event, has
  // reached the probe.
  void Settle() {
    Send("type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    std::string want = "generator=mark-" + std::to_string(marks_++);
    gw::WaitUntil(
        [&] {
          for (auto &e : Recorded("events", 0, 0))
            if (e.find(want) != std::string::npos) return true;
          return false;
        },
        5000, 20);
  }
  // The probe's events without the markers.
  std::vector<std::string> Events() {
    Settle();
    std::vector<std::string> out;
    for (auto &e : Recorded("events", 0, 0))
      if (e.find("generator=mark-") == std::string::npos) out.push_back(e);
    return out;
  }
  std::string Log() {
    Answer a = Req({Q("logger-0:getlog", "1000")});
    std::string all;
    for (auto &kv : a.items) all += kv.second + "\n";
    return all;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  pid_t helper_ = -1;
  bool ready_ = false;
  int marks_ = 0;
};

TEST(Wan, FactoryConnectionAndTemplate) {
  Gateway g("");
  ASSERT_TRUE(g.ready());
  // Registered after the core managers that come before it.
  std::vector<std::string> names = g.Managers();
  ASSERT_FALSE(names.empty()) << g.root().Read("/tmp/orch.err");
  auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("event"), at("wan"));
  EXPECT_LT(at("wan"), at("core"));
  EXPECT_LT(at("core"), static_cast<long>(names.size()));
  // The factory's DSL connection waits for its lower layers.
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
  EXPECT_EQ(g.Query("wan-0:type"), "dhcp");
  EXPECT_EQ(g.Subscriptions("rfc2684-0"), (std::set<std::string>{"EVT_IFACE_UP>dhcpc-0", "EVT_IFACE_DOWN>dhcpc-0"}));
  // A new connection from the template, committed and started.
  Answer a = g.Req({C("devmgr-0:create_inst", "wan")});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"devmgr-0:create_inst.wan", "wan-1"}}));
  a = g.Req({{UIKEY_SET, "wan-1:add_entity", "pvc:pvc-1"}, C("cfgmgr-0:commit", "wan-1"),
             C("cfgmgr-0:end_transaction", "wan-1"), C("devmgr-0:start_inst", "wan-1")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(g.Query("wan-1:type"), "bridge");
  EXPECT_EQ(g.Query("wan-1:num_entities"), "1");
}

const Entities kPppoe = {{"pvc", "pvc-0"}, {"rfc2684", "rfc2684-0"}, {"pppox", "pppox-0"}};

TEST(Wan, ComposesEachConfiguredChain) {
  Gateway g(Wan("wan-0", "dsl", "pppoe", kPppoe) +
            Wan("wan-1", "dsl", "pppoa", {{"pvc", "pvc-1"}, {"pppox", "pppox-1"}}) +
            Wan("wan-2", "dsl", "vpn", {{"pvc", "pvc-2"}, {"vpn", "vpn-2"}}) +
            Wan("wan-3", "eth", "bridge", {{"wan_vlan", "wan_vlan-3"}}) +
            Wan("wan-4", "dsl", "dhcp", {{"dhcpc", "dhcpc-4"}}) +
            Wan("wan-5", "dsl", "pppoe", {{"pvc", "pvc-5"}}, "0"));
  ASSERT_TRUE(g.ready());
  // A chain without its first entity is logged (read before the queries
  // below fill the log); the instance runs.
  EXPECT_NE(g.Log().find("invalid XML format (line "), std::string::npos);

  // pppoe: each layer hears the one below, wan-0 the top (the product
  // manager's fixed instance follows the line for its LEDs).
  EXPECT_EQ(g.Subscriptions("dsl-0"),
            (std::set<std::string>{"EVT_DSL_UP>pvc-0", "EVT_DSL_DOWN>pvc-0", "EVT_DSL_UP>pvc-1",
                                   "EVT_DSL_DOWN>pvc-1", "EVT_DSL_UP>pvc-2", "EVT_DSL_DOWN>pvc-2",
                                   "EVT_DSL_UP>product-0", "EVT_DSL_DOWN>product-0", "EVT_DSL_TRAINING>product-0"}));
  EXPECT_EQ(g.Subscriptions("pvc-0"),
            (std::set<std::string>{"EVT_PVC_ASSIGNED>rfc2684-0", "EVT_PVC_RELEASED>rfc2684-0",
                                   "EVT_PVC_ASSIGNED>pppox-0", "EVT_PVC_RELEASED>pppox-0"}));
  EXPECT_EQ(g.Subscriptions("rfc2684-0"), (std::set<std::string>{"EVT_IFACE_UP>pppox-0", "EVT_IFACE_DOWN>pppox-0"}));
  EXPECT_EQ(g.Subscriptions("pppox-0"),
            (std::set<std::string>{"EVT_IFACE_UP>wan-0", "EVT_IFACE_DOWN>wan-0", "EVT_IP_ASSIGNED>wan-0",
                                   "EVT_IP_RELEASED>wan-0"}));
  // pppoa: no RFC 2684 layer.
  EXPECT_EQ(g.Subscriptions("pvc-1"), (std::set<std::string>{"EVT_PVC_ASSIGNED>pppox-1", "EVT_PVC_RELEASED>pppox-1"}));
  // vpn: the tunnel hears wan-2's announcements, wan-2 the tunnel.
  EXPECT_EQ(g.Subscriptions("wan-2"),
            (std::set<std::string>{"EVT_IP_ASSIGNED_VPN>vpn-2", "EVT_IP_RELEASED_VPN>vpn-2"}));
  EXPECT_EQ(g.Subscriptions("vpn-2"), (std::set<std::string>{"EVT_VPN>wan-2"}));
  // eth bridge: the WAN VLAN hears the port, wan-3 the WAN VLAN.
  EXPECT_EQ(g.Subscriptions("eth-4"), (std::set<std::string>{"EVT_IFACE_UP>wan_vlan-3", "EVT_IFACE_DOWN>wan_vlan-3"}));
  EXPECT_EQ(g.Subscriptions("wan_vlan-3"), (std::set<std::string>{"EVT_IFACE_UP>wan-3", "EVT_IFACE_DOWN>wan-3"}));
  // Neither the chain without a PVC nor the disabled one subscribed anything.
  EXPECT_TRUE(g.Subscriptions("dhcpc-4").empty());
  EXPECT_TRUE(g.Subscriptions("pvc-5").empty());

  // The WAN types, and the VPN configuration asked of the tunnel, in
  // sending order; nothing for eth.
  auto word = [](uint32_t v) { return Hex(v); };
  // (Other managers' queries to instances this gateway lacks land there too.)
  std::vector<std::string> from_wan;
  gw::WaitUntil(
      [&] {
        from_wan.clear();
        for (auto &e : g.Recorded("tap", 0, 0))
          if (e.find(" generator=wan-") != std::string::npos) from_wan.push_back(e);
        return from_wan.size() >= 5;
      },
      5000, 20);
  EXPECT_EQ(from_wan,
            (std::vector<std::string>{Rec("EVT_WAN_TYPE", "wan-0", "pvc-0", word(1)),
                                      Rec("EVT_WAN_TYPE", "wan-0", "rfc2684-0", word(1)),
                                      Rec("EVT_WAN_TYPE", "wan-1", "pvc-1", word(2)),
                                      Rec("EVT_QUERY_VPN_CONFIG", "wan-2", "vpn-2", ""),
                                      Rec("EVT_WAN_TYPE", "wan-2", "pvc-2", word(6))}));

  EXPECT_EQ(g.Query("wan-4:ConnectionStatus"), "Disconnected");  // runs
  // The disabled instance runs with an empty status.
  EXPECT_EQ(g.Query("wan-5:ConnectionStatus"), "");
  EXPECT_EQ(g.Query("wan-5:isconnected"), "0");
  EXPECT_EQ(g.Query("wan-5:localip"), "N/A");
  EXPECT_EQ(g.Query("wan-5:DNSServers"), "N/A");
  EXPECT_EQ(g.Query("wan-5:Uptime"), "0");

  // An Ethernet bridge announces itself once per start.
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_7358BRIDGE"), 0);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "wan-3"), 0);
    ASSERT_EQ(g.Cmd("devmgr-0:start_inst", "wan-3"), 0);
  }
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_7358BRIDGE", "wan-3", "", ""),
                                                  Rec("EVT_7358BRIDGE", "wan-3", "", "")}));
}

TEST(Wan, RelaysTheTopLayerAsTheConnection) {
  Gateway g(Wan("wan-0", "dsl", "pppoe", kPppoe));
  ASSERT_TRUE(g.ready());
  for (const char *t : {"EVT_IFACE_UP", "EVT_IFACE_DOWN", "EVT_IP_ASSIGNED", "EVT_IP_RELEASED"})
    ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=wan-0"), 0);
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
  EXPECT_EQ(g.Query("wan-0:Uptime"), "0");
  EXPECT_EQ(g.Query("wan-0:ExternalIPAddress"), "N/A");
  EXPECT_EQ(g.Query("wan-0:DNSServers"), "N/A");

  // The interface leaves as a WAN interface; a second one is not relayed.
  ASSERT_EQ(g.Send("type=EVT_IFACE_UP from=pppox-0 data=" + Hex(Iface("ppp0", 0))), 0);
  ASSERT_EQ(g.Send("type=EVT_IFACE_UP from=pppox-0 data=" + Hex(Iface("ppp1", 0))), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IFACE_UP", "wan-0", "", Hex(Iface("ppp0", 1)))}));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Connecting");

  // The address leaves with origin 1, the serial flag kept.
  IpInfo_s ip = Ip("ppp0", "10.1.1.2", "10.1.1.1", "8.8.4.4", 0, 1);
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=pppox-0 data=" + Hex(ip)), 0);
  IpInfo_s relayed = ip;
  relayed.origin = 1;
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IP_ASSIGNED", "wan-0", "", Hex(relayed))}));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Connected");
  EXPECT_EQ(g.Query("wan-0:ExternalIPAddress"), "10.1.1.2");
  EXPECT_EQ(g.Query("wan-0:SubnetMask"), "255.255.255.0");
  EXPECT_EQ(g.Query("wan-0:DefaultGateway"), "10.1.1.1");
  EXPECT_EQ(g.Query("wan-0:DNSServers"), "8.8.4.4,");
  EXPECT_EQ(g.Query("wan-0:isconnected"), "1");
  EXPECT_TRUE(gw::WaitUntil([&] { return std::atoi(g.Query("wan-0:Uptime").c_str()) >= 1; }, 5000, 100));

  // Queries are answered to the asker.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE to=wan-0"), 0);
  ASSERT_EQ(g.Send("type=EVT_QUERY_IP_ADDR to=wan-0"), 0);
  IpInfo_s answer = Ip("ppp0", "10.1.1.2", "10.1.1.1", "8.8.4.4", 1);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IFACE_UP", "wan-0", "probe-0", Hex(Iface("ppp0", 1))),
                                                  Rec("EVT_IP_ASSIGNED", "wan-0", "probe-0", Hex(answer))}));

  // Short records: a 10-byte address record carries no address and is
  // ignored while one is held; a 10-byte interface record is relayed as it
  // came, no field written past its end.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=pppox-0 data=" + Hex(&ip, 10)), 0);
  ASSERT_EQ(g.Send("type=EVT_IFACE_DOWN from=pppox-0 data=" + Hex(&ip, 10)), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IFACE_DOWN", "wan-0", "", Hex(&ip, 10))}));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnecting");

  // The release: relayed with origin 1, connection tracking cleared for
  // the address.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_RELEASED from=pppox-0 data=" + Hex(ip)), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IP_RELEASED", "wan-0", "", Hex(relayed))}));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
  EXPECT_EQ(g.Query("wan-0:Uptime"), "0");
  EXPECT_EQ(g.Query("wan-0:ExternalIPAddress"), "N/A");
  EXPECT_EQ(g.root().Read("/proc/net/ip_clear_ipconntrack"), "10.1.1.2\n");
  // A short release is relayed as it came too.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_RELEASED from=pppox-0 data=" + Hex(&ip, 10)), 0);
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IP_RELEASED", "wan-0", "", Hex(&ip, 10))}));

  // Stop: an all-zero release of origin 1; the instance is stopped.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "wan-0"), 0);
  IpInfo_s zero;
  std::memset(&zero, 0, sizeof zero);
  zero.origin = 1;
  EXPECT_EQ(g.Events(), (std::vector<std::string>{Rec("EVT_IP_RELEASED", "wan-0", "", Hex(zero))}));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "<none>");
  // Events to the stopped instance are not taken; it starts again.
  ASSERT_EQ(g.Send("type=EVT_IFACE_UP from=pppox-0 data=" + Hex(Iface("ppp0", 0))), 0);
  g.Settle();  // delivered (and refused) before the start below
  ASSERT_EQ(g.Cmd("devmgr-0:start_inst", "wan-0"), 0);
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
}

TEST(Wan, ConnectionTrackingTakesOnlyAnAddress) {
  Gateway g(Wan("wan-0", "dsl", "static", {{"pvc", "pvc-0"}, {"rfc2684", "rfc2684-0"}, {"static", "static-0"}}));
  ASSERT_TRUE(g.ready());
  IpInfo_s bad = Ip("nas0", "1.2.3.4;touch /tmp/x", "1.2.3.1", "", 2);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=static-0 data=" + Hex(bad)), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_RELEASED from=static-0 data=" + Hex(bad)), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("Connection tracking not cleared: bad address 1.2.3.4;touch /tmp/x"), std::string::npos);
  EXPECT_EQ(g.root().Read("/proc/net/ip_clear_ipconntrack"), "");
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
}

TEST(Wan, AnswersItsKeys) {
  Gateway g(Wan("wan-0", "dsl", "pppoe", kPppoe) +
            Wan("wan-1", "dsl", "l2tp", {{"pvc", "pvc-1"}, {"vpn", "vpn-1"}, {"dhcpc", "dhcpc-1"}}));
  ASSERT_TRUE(g.ready());
  EXPECT_EQ(g.Query("wan-0:type"), "pppoe");
  EXPECT_EQ(g.Query("wan-1:type"), "vpn");
  EXPECT_EQ(g.Query("wan-0:num_entities"), "3");
  EXPECT_EQ(g.Query("wan-0:isnewwan"), "1");
  Answer a = g.Req({Q("wan-0:entities")});
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{
                         {"wan-0:entities.pvc", "pvc-0"}, {"wan-0:entities.rfc2684", "rfc2684-0"},
                         {"wan-0:entities.pppox", "pppox-0"}}));
  a = g.Req({Q("wan-0:SupportedLinkTypes", "dsl")});
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"wan-0:linktype0", "bridge"},
                                                                       {"wan-0:linktype1", "dhcp"},
                                                                       {"wan-0:linktype2", "pppoa"},
                                                                       {"wan-0:linktype3", "pppoe"},
                                                                       {"wan-0:linktype4", "static"}}));
  a = g.Req({Q("wan-0:SupportedLinkTypes", "eth")});
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.items.empty());
  EXPECT_EQ(static_cast<uint32_t>(g.Req({Q("wan-0:SupportedLinkTypes", "usb")}).status), 4294967295u);
  EXPECT_EQ(static_cast<uint32_t>(g.Req({Q("wan-0:no_such")}).status), 4294967295u);
  EXPECT_EQ(g.Cmd("wan-0:apply"), 0);
  EXPECT_EQ(g.Cmd("wan-0:reset"), 2);

  // Get and set inside transactions.
  auto tx = [&](const std::string &inst, const std::vector<Item> &items, bool commit) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", inst)};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", inst));
    all.push_back(C("cfgmgr-0:end_transaction", inst));
    Answer r = g.Req(all);
    if (r.status != 0) g.Cmd("cfgmgr-0:end_transaction", inst);  // the failed item left it open
    return r;
  };
  auto get = [&](const std::string &inst, const std::string &key, const std::string &value = "") {
    return tx(inst, {{UIKEY_GET, inst + ":" + key, value}}, false);
  };
  auto set = [&](const std::string &key, const std::string &value) {
    return tx("wan-0", {{UIKEY_SET, "wan-0:" + key, value}}, true).status;
  };
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(get("wan-1", "entities").items, (Items{{"wan-1:entities.pvc", "pvc-1"},
                                                    {"wan-1:entities.l2tp", "vpn-1"},
                                                    {"wan-1:entities.dhcpc", "dhcpc-1"}}));
  EXPECT_EQ(get("wan-1", "type").items, (Items{{"wan-1:type", "l2tp"}}));
  EXPECT_EQ(get("wan-0", "entity_list").items,
            (Items{{"wan-0:entity.1", "pvc-0"}, {"wan-0:entity.2", "rfc2684-0"}, {"wan-0:entity.3", "pppox-0"}}));
  EXPECT_EQ(get("wan-0", "entity", "static").items, (Items{{"wan-0:entities.static", "N/A"}}));
  EXPECT_EQ(get("wan-0", "no_such").status, 21);

  // Values outside the sets (the words are lower case) and bad entity
  // texts are refused, 22; the stored values stay.
  for (const char *bad : {"serial", "ETH", ""}) EXPECT_EQ(set("l2type", bad), 22) << bad;
  for (const char *bad : {"foo", "PPPoE"}) EXPECT_EQ(set("type", bad), 22) << bad;
  EXPECT_EQ(set("linktype", "Static"), 22);
  EXPECT_EQ(get("wan-0", "l2type").items, (Items{{"wan-0:l2type", "dsl"}}));
  EXPECT_EQ(get("wan-0", "linktype").items, (Items{{"wan-0:linktype", "pppoe"}}));
  for (const char *bad : {"pvc", "pvc:", ":pvc-0", "", "a/b:x", "pvc:pvc-000000000000000000000000000000"})
    EXPECT_EQ(set("set_entity", bad), 22) << bad;
  EXPECT_EQ(set("add_entity", "static:"), 22);
  EXPECT_EQ(set("no_such", "1"), 21);
  EXPECT_EQ(get("wan-0", "entity_list").items.size(), 3u);

  // Entity edits reach the configuration.
  EXPECT_EQ(set("type", "static"), 0);
  EXPECT_EQ(set("delete_entity", "pppox:x"), 0);
  EXPECT_EQ(set("add_entity", "static:static-0"), 0);
  EXPECT_EQ(set("set_entity", "pvc:pvc-9"), 0);
  EXPECT_EQ(set("delete_entity", "serial:x"), 0);  // none: logged, success
  EXPECT_EQ(get("wan-0", "entities").items, (Items{{"wan-0:entities.pvc", "pvc-9"},
                                                    {"wan-0:entities.rfc2684", "rfc2684-0"},
                                                    {"wan-0:entities.static", "static-0"}}));
  EXPECT_NE(g.Log().find("WanWE: Not a valid entity(serial) to delete"), std::string::npos);
}

TEST(Wan, StoredEntityWithoutTextErasesTheStoredConfiguration) {
  Gateway g(Wan("wan-0", "dsl", "pppoe", {{"pvc", "pvc-0"}, {"pppox", ""}}));
  ASSERT_TRUE(g.ready());
  EXPECT_NE(g.root().Out().find("*** Invalid XML --> FACTORY DEFAULTS!!! ***"), std::string::npos);
  std::vector<gw::LoggedCall> calls = gw::ParseCallLog(g.root().Read("/var/log/nvs.calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"nvs", "-o", "erase", "-t", "cfg", "-r", "yes"}));
  // The entities read before it stay.
  EXPECT_EQ(g.Query("wan-0:num_entities"), "1");
}

TEST(Wan, VpnResolvesItsServerThroughTheCarryingConnection) {
  Gateway g(Wan("wan-0", "dsl", "vpn", {{"pvc", "pvc-0"}, {"vpn", "vpn-0"}, {"dhcpc", "dhcpc-0"}}));
  ASSERT_TRUE(g.ready());
  // The gateway's side 10.1.1.2, the provider's DNS on 10.1.1.1.
  gw::NsBox &box = g.box();
  for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "isp0"},
                                       {"ip", "addr", "add", "10.1.1.2/24", "dev", "eth0"},
                                       {"ip", "addr", "add", "10.1.1.1/24", "dev", "isp0"},
                                       {"ip", "link", "set", "eth0", "up"},
                                       {"ip", "link", "set", "isp0", "up"}})
    ASSERT_EQ(box.Run(cmd).status, 0) << cmd[1];
  auto routes = [&] { return box.Run({"ip", "-4", "route", "show", "table", "all"}).out; };
  const std::string before = routes();

  // The tunnel's configuration names the server.
  VpnInfo_s conf;
  std::memset(&conf, 0, sizeof conf);
  conf.config.kind = VPN_KIND_CONFIG;
  conf.config.dns_priority = 3;
  PayloadSetText(conf.config.server, sizeof conf.config.server, "vpn.example.test");
  ASSERT_EQ(g.Send("type=EVT_VPN from=vpn-0 data=" + Hex(conf)), 0);
  for (const char *t : {"EVT_IP_ASSIGNED_VPN", "EVT_IP_RELEASED_VPN", "EVT_IP_ASSIGNED"})
    ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=wan-0"), 0);

  // The carrier's address while no DNS answers: retried every 5 s.
  IpInfo_s carrier = Ip("nas0", "10.1.1.2", "10.1.1.1", "10.1.1.1", 2);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=dhcpc-0 data=" + Hex(carrier)), 0);
  auto failures = [&] {
    std::string out = g.root().Out();
    size_t n = 0;
    for (size_t at = out.find("IP resolution failed"); at != std::string::npos;
         at = out.find("IP resolution failed", at + 1))
      n++;
    return n;
  };
  EXPECT_TRUE(gw::WaitUntil([&] { return failures() >= 2; }, 15000, 100));
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");

  // The provider's DNS comes up: the next try announces the server.
  gw::NsSpawn quiet;
  g.SetHelper(box.Spawn({"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                         "--bind-interfaces", "--listen-address=10.1.1.1", "--pid-file", "--user=root",
                         "--address=/vpn.example.test/192.0.2.7"},
                        quiet));
  std::vector<std::string> got = g.Recorded("events", 1, 15000);
  ASSERT_EQ(got.size(), 1u);
  VpnInfo_s want = conf;
  want.config.ip = carrier;
  want.config.ip.origin = 1;
  PayloadSetText(want.config.server_addr, sizeof want.config.server_addr, "192.0.2.7");
  EXPECT_EQ(got[0], Rec("EVT_IP_ASSIGNED_VPN", "wan-0", "", Hex(want)));
  EXPECT_EQ(routes(), before);
  EXPECT_EQ(g.root().Read("/var/resolv.conf"), "");

  // The tunnel comes up and goes down.
  VpnInfo_s link;
  std::memset(&link, 0, sizeof link);
  link.link.kind = VPN_KIND_PPTP;
  link.link.link_state = VPN_LINK_UP;
  link.link.ip = Ip("ppp9", "172.16.0.5", "172.16.0.1", "172.16.0.1", 1);
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_VPN from=vpn-0 data=" + Hex(link)), 0);
  g.Settle();
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Connected");
  EXPECT_EQ(g.Query("wan-0:ExternalIPAddress"), "172.16.0.5");
  link.link.link_state = VPN_LINK_DOWN;
  ASSERT_EQ(g.Send("type=EVT_VPN from=vpn-0 data=" + Hex(link)), 0);
  g.Settle();
  EXPECT_EQ(g.Query("wan-0:ConnectionStatus"), "Disconnected");
  EXPECT_EQ(g.root().Read("/proc/net/ip_clear_ipconntrack"), "172.16.0.5\n");

  // The carrier's release: the announcement again, without a server address.
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_RELEASED from=dhcpc-0 data=" + Hex(carrier)), 0);
  VpnInfo_s gone = want;
  std::memset(gone.config.server_addr, 0, sizeof gone.config.server_addr);
  std::vector<std::string> events = g.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Rec("EVT_IP_RELEASED_VPN", "wan-0", "", Hex(gone)));
}

} // namespace
