// The QoS manager from outside: orch-probe in a namespace box with the
// security manager (which lays the mangle chains) and qos-0, ifb devices
// imq0..imq2 made in the box, the probe sending the WAN, bridge and DSL
// events. Checked against orch's command trace, tc's view of the devices
// and iptables' view of the mangle table. This kernel lacks prio, sfq and
// the fw classifier: checks of those subtrees skip here and run in the bed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lan_gateway.h"

namespace {

using lantest::Gateway;
using lantest::Hex;
using lantest::Iface;
using lantest::Items;
using Lines = std::vector<std::string>;

std::string FactorySecurity() {
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/scripts/rootfs/etc/config.xml");
  std::stringstream s;
  s << in.rdbuf();
  std::string c = s.str();
  size_t from = c.find("<security>"), to = c.find("</security>");
  return from < to && to != std::string::npos ? c.substr(from, to + 11 - from) : "";
}

// Rules with ids 2 then 1 in the stored configuration: the next id is 3.
// qos-1 has no settings: its start fails at the read.
const char kQos[] =
    "<qos><qos-0><settings><enabled>0</enabled><download_speed>2000</download_speed><cos_db/>"
    "<rules><rule id=\"2\" name=\"b\"/><rule id=\"1\" name=\"a\"/></rules><mapping/></settings></qos-0><qos-1/></qos>";

std::unique_ptr<Gateway> &Held() {
  static std::unique_ptr<Gateway> g;
  return g;
}
Gateway &Gw() {
  if (!Held())
    Held() = std::make_unique<Gateway>(FactorySecurity() + kQos, "",
                                       std::vector<std::vector<std::string>>{{"ip", "link", "add", "imq0", "type", "ifb"},
                                                                             {"ip", "link", "add", "imq1", "type", "ifb"},
                                                                             {"ip", "link", "add", "imq2", "type", "ifb"},
                                                                             {"ip", "link", "add", "qprobe", "type", "ifb"}});
  return *Held();
}
// Each case has a gateway of its own: it starts from the stored
// configuration as the factory left it, alone or in any order.
class Fresh : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Gw().ready()); }
  void TearDown() override { Held().reset(); }
};

Answer Tx(const std::vector<Item> &items, bool commit = true) { return Gw().Tx("qos-0", items, commit); }
Item S(const std::string &key, const std::string &value) { return {UIKEY_SET, "qos-0:" + key, value}; }
int Set(const std::string &key, const std::string &value) { return Tx({S(key, value)}).status; }
// Items of a Get, "key=value" each.
Lines Get(const std::string &key) {
  Lines out;
  for (auto &kv : Tx({{UIKEY_GET, "qos-0:" + key, ""}}, false).items) out.push_back(kv.first + "=" + kv.second);
  return out;
}
std::string Value(const std::string &item, const std::string &list) {
  for (const std::string &l : Get(list))
    if (l.rfind("qos-0:" + item + "=", 0) == 0) return l.substr(l.find('=') + 1);
  return "<none>";
}

// Every entry of the three lists deleted, then the given Set items, in one
// committed transaction.
int Configure(const std::vector<Item> &items) {
  std::vector<Item> all;
  for (const char *list : {"rules", "maps", "cos"}) {
    const char *del = !std::strcmp(list, "rules") ? "del_rule" : !std::strcmp(list, "maps") ? "del_map" : "del_cos";
    const char *id = !std::strcmp(list, "rules") ? "qos-0:rule_id" : !std::strcmp(list, "maps") ? "qos-0:map" : "qos-0:cos";
    for (const std::string &l : Get(list)) {
      std::string k = l.substr(0, l.find('='));
      if (k.rfind(id, 0) == 0 && std::isdigit(static_cast<unsigned char>(k[std::strlen(id)])))
        all.push_back(S(del, l.substr(l.find('=') + 1)));
    }
  }
  all.insert(all.end(), items.begin(), items.end());
  return Tx(all).status;
}

// An add_rule value: the 13 fields with the given ones set (1-based).
std::string Rule(const std::string &name, const std::string &protocol,
                 const std::vector<std::pair<int, std::string>> &set = {}) {
  std::vector<std::string> f = {name, "", "", "-", "", "-", "", "", "-", "", "-", protocol, ""};
  for (auto &s : set) f[static_cast<size_t>(s.first - 1)] = s.second;
  std::string v;
  for (size_t i = 0; i < f.size(); i++) v += (i ? "_" : "") + f[i];
  return v;
}

std::string ModeHex(const char *mode) {
  char m[8] = {0};
  std::strncpy(m, mode, sizeof m - 1);
  return Hex(m, sizeof m);
}
int RouterMode(const char *mode) {
  return Gw().Send(std::string("type=EVT_RESP_ROUTER_MODE from=wan-0 data=") + ModeHex(mode));
}
std::string IpHex(const char *dev) {
  IpInfo_s r;
  PayloadSetIp(&r, dev, "10.0.0.2", "255.255.255.0", "", "", "", 0);
  return Hex(r);
}
int Event(const std::string &type, const std::string &from, const std::string &hex = "") {
  return Gw().Send("type=" + type + " from=" + from + (hex.empty() ? "" : " data=" + hex));
}

// Owners from events: d0 is wan-0's, br0 bridge_vlan-1's.
void Owners() {
  Gw().Up("wan-0", Iface("d0"));
  Gw().Up("bridge_vlan-1", Iface("br0"));
  Gw().Settle();
}

size_t Mark() { return Gw().Commands().size(); }
// QoS's command lines since a mark (the security manager's own are left out).
Lines Since(size_t from) {
  Lines all = Gw().Commands(), out;
  for (size_t i = from; i < all.size(); i++)
    if (all[i].rfind("tc ", 0) == 0 || all[i].rfind("ip link set imq", 0) == 0 ||
        all[i].rfind("iptables -t mangle ", 0) == 0)
      out.push_back(all[i]);
  return out;
}
std::string Box(const std::vector<std::string> &argv) { return Gw().Run(argv); }
Lines Chain(const std::string &chain) {
  Lines out;
  std::istringstream in(Box({"iptables", "-t", "mangle", "-S", chain}));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("-A ", 0) == 0) out.push_back(l);
  return out;
}
bool Has(const Lines &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// tc class show without the "leaf H:" a class shows once a qdisc hangs
// below it (sfq, which the bed's kernel has and this one lacks).
std::string Classes(const std::string &shown) { return std::regex_replace(shown, std::regex(" leaf [0-9a-f]+:"), ""); }

// Whether this kernel has a queueing discipline or classifier kind.
bool KernelHas(const std::string &kind) {
  Box({"tc", "qdisc", "del", "dev", "qprobe", "root"});
  if (kind == "fw") {
    Box({"tc", "qdisc", "add", "dev", "qprobe", "root", "handle", "1:", "htb"});
    return Gw().box().Run({"tc", "filter", "add", "dev", "qprobe", "parent", "1:", "protocol", "ip", "handle", "1",
                           "fw", "flowid", "1:1"}).status == 0;
  }
  return Gw().box().Run({"tc", "qdisc", "add", "dev", "qprobe", "root", "handle", "1:", kind}).status == 0;
}

const char *const kFlush[] = {
    "iptables -t mangle -F OUTPUT", "iptables -t mangle -F qos-marker-pre", "iptables -t mangle -F qos-marker-post",
    "ip link set imq0 down",        "ip link set imq1 down",                "ip link set imq2 down",
    "tc qdisc del dev imq0 root",   "tc qdisc del dev imq1 root",           "tc qdisc del dev imq2 root"};

using QosKeys = Fresh;

TEST_F(QosKeys, ListsAndEditsTheConfiguration) {
  Gateway &g = Gw();
  // Ids: the stored rules 2 then 1 give 3, not 2 again.
  ASSERT_EQ(Set("add_rule", "tmp___-__-___-__-_tcp_"), 0);
  EXPECT_EQ(Value("rule_id2", "rules"), "3");
  ASSERT_EQ(Configure({}), 0);
  EXPECT_EQ(Get("rules"), Lines{});
  EXPECT_EQ(Get("cos"), Lines{});

  // Classes of service.
  ASSERT_EQ(Set("add_cos", "voice_20_80"), 0);
  EXPECT_EQ(Get("cos"), (Lines{"qos-0:cos0=1", "qos-0:name0=voice", "qos-0:min0=20", "qos-0:max0=80"}));
  EXPECT_EQ(Set("add_cos", "video_20_80"), 22);
  EXPECT_FALSE(Contains(g.Log(), "Invalid value in AddCoS"));
  EXPECT_EQ(Set("add_cos", "x_60_20"), 22);
  EXPECT_TRUE(Contains(g.Log(), "QoS_ORCH: Invalid value in AddCoS()!"));
  EXPECT_EQ(Set("cos", "1_30_20"), 22);
  EXPECT_EQ(Set("cos_min", "1_90"), 0);
  EXPECT_EQ(Value("min0", "cos"), "90");
  EXPECT_EQ(Set("cos_name", "1_" + std::string(31, 'n')), 0);
  EXPECT_EQ(Set("cos_name", "1_" + std::string(32, 'n')), 22);
  EXPECT_EQ(Set("cos_max", "9_50"), 22);  // no such CoS
  EXPECT_EQ(Set("cos_max", "1_100"), 0);
  EXPECT_EQ(Set("cos_max", "1_101"), 22);
  EXPECT_EQ(Value("max0", "cos"), "100");
  EXPECT_EQ(Set("add_cos", "top_10_100"), 0);
  EXPECT_EQ(Set("add_cos", "over_10_101"), 22);

  // Rules: the TR-098 layer's template.
  ASSERT_EQ(Set("add_rule", "tmp___-__-___-__-_tcp_"), 0);
  EXPECT_EQ(Value("rule_id0", "rules"), "1");
  EXPECT_EQ(Value("rule_name0", "rules"), "tmp");
  EXPECT_EQ(Value("src_ip_range0", "rules"), "-");
  EXPECT_EQ(Value("protocol0", "rules"), "tcp");
  EXPECT_EQ(Value("dscp_tos0", "rules"), "");
  struct Case {
    std::string key, value;
    uint32_t status;
  };
  const Case cases[] = {
      {"rule_src_port", "1_65535", 0},       {"rule_src_port", "1_65536", 22},
      {"rule_src_port", "1_0", 22},          {"rule_src_port", "1_80abc", 0},
      {"rule_dest_port_range", "1_90-80", 0}, {"rule_dest_port_range", "1_80-65536", 22},
      {"rule_src_port_range", "1_1-80", 0},  {"rule_src_port_range", "1_0-80", 22},
      {"rule_dscp_tos", "1_63", 0},          {"rule_dscp_tos", "1_64", 22},
      {"rule_dscp_tos", "1_0", 0},           {"rule_dscp_tos", "1_", 0},
      {"rule_src_ip", "1_", 0},              {"rule_dest_port", "1_", 0},
      {"rule_dest_ip_range", "1_", 0},       {"rule_src_mac", "1_", 0},
      {"rule_protocol", "1_", 22},           {"rule_name", "1_", 22},
      {"rule_dscp_tos", "1", 22},
      {"rule_src_ip", "1_10.0.0.1;x", 22},   {"rule_src_ip", "1_10.0.0.1", 0},
      {"rule_dest_ip_range", "1_10.0.0.9-10.0.0.1", 0}, {"rule_dest_ip_range", "1_10.0.0.9-10.0.0.1x", 22},
      {"rule_protocol", "1_icmp", 22},       {"rule_protocol", "1_all", 0},
      {"rule_name", "1_" + std::string(32, 'r'), 0},
      {"rule_src_mac", "2_00:11:22:33:44:55", 22},  // no rule 2
      {"enabled", "01", 22},                 {"enabled", "2", 22},
      {"enabled", "", 22},                   {"enabled", "1", 0},
      {"download_speed", "fast", 0},         {"no_such_key", "1", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(static_cast<uint32_t>(Set(c.key, c.value)), c.status) << c.key << " " << c.value;
  EXPECT_EQ(Value("src_port0", "rules"), "80abc");
  EXPECT_EQ(Value("dest_port_range0", "rules"), "90-80");
  EXPECT_TRUE(Contains(g.Log(), "Invalid IP string!"));
  EXPECT_TRUE(Contains(g.Log(), "Invalid IP-IP string!"));
  EXPECT_EQ(Value("enabled", "enabled"), "1");
  EXPECT_EQ(Value("download_speed", "download_speed"), "fast");

  // Mappings.
  ASSERT_EQ(Set("add_map", "bridge_vlan-1:wan-1:2:1"), 0);
  EXPECT_EQ(Get("maps"), (Lines{"qos-0:map0=1", "qos-0:src_if0=bridge_vlan-1", "qos-0:dest_if0=wan-1",
                                 "qos-0:rule0=2", "qos-0:cos_id0=1"}));
  EXPECT_EQ(Set("add_map", "a::b:c"), 22);
  EXPECT_EQ(Set("add_map", std::string(16, 'b') + ":wan-1:2:1"), 22);
  EXPECT_TRUE(Contains(g.Log(), "QoS_ORCH: Invalid value in AddMap()!"));
  EXPECT_EQ(Set("del_map", "7"), 22);
  EXPECT_EQ(Set("del_map", "1"), 0);
  EXPECT_EQ(Get("maps"), Lines{});

  // Unknown keys: Set answers 1 without a log line, Get logs.
  EXPECT_FALSE(Contains(g.Log(), "no_such_key"));
  EXPECT_EQ(Tx({{UIKEY_GET, "qos-0:x", ""}}, false).status, 1);
  EXPECT_TRUE(Contains(g.Log(), "Get-qos-0: Invalid key x"));
  ASSERT_EQ(Configure({S("enabled", "0"), S("download_speed", "2000")}), 0);
}

using QosShaping = Fresh;

TEST_F(QosShaping, QueriesAndCommands) {
  Gateway &g = Gw();
  // Nobody answered the start's question to route-0 (absent here).
  bool asked = false;
  for (auto &t : g.Recorded("tap"))
    asked = asked || Contains(t, "type=EVT_QUERY_ROUTER_MODE generator=qos-0 destination=route-0");
  EXPECT_TRUE(asked);
  EXPECT_EQ(g.Req({Q("qos-0:l2type")}).items, (Items{{"qos-0:l2type", "-1"}}));
  // Enabled while no line rate is known (the WAN's type unknown, then a DSL
  // line not yet up): "restart" applies without asking, and the apply finds
  // QoS not ready and runs no tc command beyond the flush.
  ASSERT_EQ(Configure({S("enabled", "1"), S("add_cos", "a_20_80")}), 0);
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  for (const char *mode : {"", "0"}) {
    SCOPED_TRACE(mode);
    if (*mode) {
      ASSERT_EQ(RouterMode(mode), 0);
      g.Settle();
    }
    size_t from = Mark();
    ASSERT_EQ(g.Cmd("qos-0:restart"), 0);
    EXPECT_EQ(Since(from), Lines(std::begin(kFlush), std::end(kFlush)));
  }
  ASSERT_EQ(Configure({S("enabled", "0")}), 0);
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  EXPECT_EQ(g.Req({Q("qos-0:l2type")}).items, (Items{{"qos-0:l2type", "1"}}));
  EXPECT_EQ(g.Req({Q("qos-0:x")}).status, 1);
  EXPECT_EQ(g.Req({C("qos-0:x")}).status, 2);
  std::string log = g.Log();
  EXPECT_TRUE(Contains(log, "Query-qos-0: Unsupported query x"));
  EXPECT_TRUE(Contains(log, "Command-qos-0: Invalid key x"));

  // A start that failed at the read leaves the instance running without a
  // record: it answers without effect.
  EXPECT_TRUE(Contains(log, "Couldn't read instance(qos-1)'s config"));
  size_t from = g.Commands().size();
  Answer a = g.Req({Q("qos-1:l2type"), C("qos-1:apply"), C("qos-1:restart"), C("qos-1:stop")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items, Items{});
  ASSERT_EQ(g.Send("type=EVT_RESP_ROUTER_MODE from=wan-0 to=qos-1 data=" + ModeHex("0")), 0);
  ASSERT_EQ(g.Send("type=EVT_DSL_DOWN from=dsl-0 to=qos-1"), 0);
  g.Settle();
  EXPECT_EQ(g.Commands().size(), from);
  for (auto &t : g.Recorded("tap")) EXPECT_FALSE(Contains(t, "EVT_QUERY_DSL_STATS generator=qos-1")) << t;
}

// Ethernet WAN: download 2000 kbit/s, upload the fixed 20000.
TEST_F(QosShaping, EthernetWanTrees) {
  Gateway &g = Gw();
  Owners();
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  ASSERT_EQ(Configure({S("download_speed", "2000"), S("add_cos", "a_20_80"), S("add_cos", "b_10_50"),
                       S("enabled", "1")}),
            0);
  size_t from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  const std::string priomap = " prio priomap 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2";
  Lines want(std::begin(kFlush), std::end(kFlush));
  Lines tree = {
      "tc qdisc add dev imq2 root handle 2: tbf rate 20000kbit burst 15k latency 50ms",
      "tc qdisc add dev imq2 parent 2: handle 21:" + priomap,
      "tc qdisc add dev imq2 parent 21:1 handle 211: pfifo",
      "tc qdisc add dev imq2 parent 21:2 handle 212: pfifo",
      "tc qdisc add dev imq2 parent 21:3 handle 1: htb default 99",
      "tc class add dev imq2 parent 1: classid 1:10 htb rate 20000kbit ceil 20000kbit burst 15k quantum 60000",
      "tc class add dev imq2 parent 1:10 classid 1:99 htb rate 2000kbit ceil 20000kbit burst 15k",
      "tc qdisc add dev imq2 parent 1:99 sfq perturb 10",
      "tc class add dev imq2 parent 1:10 classid 1:100 htb rate 4000kbit ceil 16000kbit burst 15k",
      "tc qdisc add dev imq2 parent 1:100 sfq perturb 10",
      "tc filter add dev imq2 protocol ip parent 1:0 prio 1 handle 11 fw flowid 1:100",
      "tc class add dev imq2 parent 1:10 classid 1:200 htb rate 2000kbit ceil 10000kbit burst 15k",
      "tc qdisc add dev imq2 parent 1:200 sfq perturb 10",
      "tc filter add dev imq2 protocol ip parent 1:0 prio 1 handle 21 fw flowid 1:200",
      "tc filter add dev imq2 parent 21: protocol ip handle 4294967295 fw flowid 21:1",
      "iptables -t mangle -A OUTPUT -p udp -m udp --dport 5060:5100 -j MARK --set-mark 4294967295",
      "iptables -t mangle -A OUTPUT -p udp -m udp --sport 10000:11000 -j MARK --set-mark 4294967295",
      "tc qdisc add dev imq0 root handle 1: tbf_voip rate 1500kbit burst 15k latency 50ms",
      "tc qdisc add dev imq0 parent 1: handle 10:" + priomap,
      "tc qdisc add dev imq0 parent 10:1 handle 101: pfifo",
      "tc qdisc add dev imq0 parent 10:2 handle 102: pfifo",
      "tc qdisc add dev imq0 parent 10:3 handle 103: pfifo",
      "tc filter add dev imq0 parent 10: protocol ip handle 4294967294 fw flowid 10:1",
      "iptables -t mangle -I qos-marker-pre -i d0 -p udp -m udp --sport 5060:5100 -j MARK --set-mark 4294967294",
      "iptables -t mangle -I qos-marker-pre -i d0 -p udp -m udp --dport 10000:11000 -j MARK --set-mark 4294967294",
      "tc qdisc add dev imq1 root handle 1: htb default 99",
      "tc class add dev imq1 parent 1: classid 1:10 htb rate 2000kbit ceil 2000kbit burst 15k quantum 60000",
      "tc class add dev imq1 parent 1:10 classid 1:99 htb rate 200kbit ceil 2000kbit burst 15k",
      "tc qdisc add dev imq1 parent 1:99 sfq perturb 10",
      "tc class add dev imq1 parent 1:10 classid 1:100 htb rate 400kbit ceil 1600kbit burst 15k",
      "tc qdisc add dev imq1 parent 1:100 sfq perturb 10",
      "tc filter add dev imq1 protocol ip parent 1:0 prio 1 handle 10 fw flowid 1:100",
      "tc class add dev imq1 parent 1:10 classid 1:200 htb rate 200kbit ceil 1000kbit burst 15k",
      "tc qdisc add dev imq1 parent 1:200 sfq perturb 10",
      "tc filter add dev imq1 protocol ip parent 1:0 prio 1 handle 20 fw flowid 1:200",
      "iptables -t mangle -A qos-marker-pre -i d0 -j IMQ --todev 0",
      "iptables -t mangle -A qos-marker-post -o d0 -j IMQ --todev 2",
      "iptables -t mangle -A qos-marker-post -o br0 -j IMQ --todev 1",
      "ip link set imq0 up",
      "ip link set imq1 up",
      "ip link set imq2 up"};
  want.insert(want.end(), tree.begin(), tree.end());
  EXPECT_EQ(Since(from), want);

  std::string classes = Classes(Box({"tc", "class", "show", "dev", "imq1"}));
  for (const char *c : {"class htb 1:10 root rate 2Mbit ceil 2Mbit", "class htb 1:99 parent 1:10 prio 0 rate 200Kbit ceil 2Mbit",
                        "class htb 1:100 parent 1:10 prio 0 rate 400Kbit ceil 1600Kbit",
                        "class htb 1:200 parent 1:10 prio 0 rate 200Kbit ceil 1Mbit"})
    EXPECT_TRUE(Contains(classes, c)) << c << " in\n" << classes;
  std::string imq2 = Box({"tc", "qdisc", "show", "dev", "imq2"});
  EXPECT_TRUE(Contains(imq2, "qdisc tbf 2: root refcnt 2 rate 20Mbit")) << imq2;
  Lines output = Chain("OUTPUT");
  EXPECT_TRUE(Has(output, "-A OUTPUT -p udp -m udp --dport 5060:5100 -j MARK --set-xmark 0xffffffff/0xffffffff"));
  EXPECT_TRUE(Has(output, "-A OUTPUT -p udp -m udp --sport 10000:11000 -j MARK --set-xmark 0xffffffff/0xffffffff"));
  for (const char *dev : {"imq0", "imq1", "imq2"})
    EXPECT_TRUE(Contains(Box({"ip", "-o", "link", "show", dev}), ",UP")) << dev;

  // The subtrees of kinds this kernel may lack (the bed has them all).
  bool prio = KernelHas("prio"), sfq = KernelHas("sfq"), fw = KernelHas("fw");
  std::string q1 = Box({"tc", "qdisc", "show", "dev", "imq1"}), f1 = Box({"tc", "filter", "show", "dev", "imq1"});
  // Without a parent tc lists only the root's filters: imq2's sit below it.
  std::string c2 = Classes(Box({"tc", "class", "show", "dev", "imq2"}));
  std::string f2 = Box({"tc", "filter", "show", "dev", "imq2", "parent", "1:"});
  std::string f21 = Box({"tc", "filter", "show", "dev", "imq2", "parent", "21:"});
  if (prio) {
    EXPECT_TRUE(Contains(imq2, "qdisc prio 21: parent 2:")) << imq2;
    EXPECT_TRUE(Contains(imq2, "qdisc pfifo 211: parent 21:1")) << imq2;
    EXPECT_TRUE(Contains(imq2, "qdisc htb 1: parent 21:3")) << imq2;
    EXPECT_TRUE(Contains(c2, "class htb 1:100 parent 1:10 prio 0 rate 4Mbit ceil 16Mbit")) << c2;
    EXPECT_TRUE(Contains(c2, "class htb 1:200 parent 1:10 prio 0 rate 2Mbit ceil 10Mbit")) << c2;
  }
  if (sfq) {
    EXPECT_TRUE(Contains(q1, "qdisc sfq")) << q1;
    EXPECT_TRUE(Contains(q1, "parent 1:200")) << q1;
  }
  if (fw) {
    EXPECT_TRUE(Contains(f1, "handle 0xa classid 1:100")) << f1;
    EXPECT_TRUE(Contains(f1, "handle 0x14 classid 1:200")) << f1;
    if (prio) {
      EXPECT_TRUE(Contains(f2, "handle 0xb classid 1:100")) << f2;
      EXPECT_TRUE(Contains(f2, "handle 0x15 classid 1:200")) << f2;
      EXPECT_TRUE(Contains(f21, "handle 0xffffffff classid 21:1")) << f21;
    }
  }
  // Only the sub-checks of a missing kind are left out: the case still
  // reports the checks above as passed.
  if (!prio || !sfq || !fw)
    std::printf("note: this kernel lacks%s%s%s: those subtrees are checked in the bed\n", prio ? "" : " prio",
                sfq ? "" : " sfq", fw ? "" : " fw");
}

// Mapping i (id i + 1) with rule i; "@" in the lines stands for its
// first-stage mark.
struct MarkCase {
  const char *what;
  std::string rule, ends;  // ends: "src_if:dest_if:" of the mapping
  int cos;
  Lines pre, post;  // the mapping's rules in each chain, top first
};

std::string Hex32(long v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

// Every mapping in one apply: the later mapping's marks stand above the
// earlier one's, so each chain reads the cases backwards.
TEST_F(QosShaping, MarksOfMappings) {
  Gateway &g = Gw();
  Owners();
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  const std::string all = Rule("r", "all");
  const std::string up = "bridge_vlan-1:wan-0:", down = "wan-0:bridge_vlan-1:";
  const MarkCase cases[] = {
      {"upstream, CoS 2 at place 2", all, up, 2,
       {"-A qos-marker-pre -i br0 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      {"downstream", all, down, 2,
       {"-A qos-marker-pre -i d0 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o br0 -m mark --mark @ -j MARK --set-xmark 0x14/0xffffffff"}},
      {"CoS 1", all, up, 1,
       {"-A qos-marker-pre -i br0 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -m mark --mark @ -j MARK --set-xmark 0xb/0xffffffff"}},
      {"named", Rule("r", "tcp", {{3, "192.168.1.10"}, {5, "22"}}), up, 2,
       {"-A qos-marker-pre -s 192.168.1.10/32 -i br0 -p tcp -m tcp --sport 22 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -p tcp -m tcp -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      {"pair", Rule("r", "all", {{10, "80"}}), up, 2,
       {"-A qos-marker-pre -i br0 -p udp -m udp -j MARK --set-xmark @/0xffffffff",
        "-A qos-marker-pre -i br0 -p tcp -m tcp -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -p udp -m udp --dport 80 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff",
        "-A qos-marker-post -o d0 -p tcp -m tcp --dport 80 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      // A range alone takes "-p" too, and goes to iptables as low:high.
      {"range only", Rule("r", "all", {{6, "2000-1000"}}), up, 2,
       {"-A qos-marker-pre -i br0 -p udp -m udp --sport 1000:2000 -j MARK --set-xmark @/0xffffffff",
        "-A qos-marker-pre -i br0 -p tcp -m tcp --sport 1000:2000 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -p udp -m udp -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff",
        "-A qos-marker-post -o d0 -p tcp -m tcp -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      // A range with text after it, as the Set check stores it.
      {"range with a tail", Rule("r", "all", {{11, "40-30x"}}), up, 2,
       {"-A qos-marker-pre -i br0 -p udp -m udp -j MARK --set-xmark @/0xffffffff",
        "-A qos-marker-pre -i br0 -p tcp -m tcp -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -p udp -m udp --dport 30:40 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff",
        "-A qos-marker-post -o d0 -p tcp -m tcp --dport 30:40 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      // DSCP is the TOS byte's upper six bits; 0 (best effort) is one too.
      {"DSCP 46", Rule("r", "all", {{13, "46"}}), up, 2,
       {"-A qos-marker-pre -i br0 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -m dscp --dscp 0x2e -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      {"DSCP 0", Rule("r", "all", {{13, "0"}}), up, 2,
       {"-A qos-marker-pre -i br0 -j MARK --set-xmark @/0xffffffff"},
       {"-A qos-marker-post -o d0 -m dscp --dscp 0x00 -m mark --mark @ -j MARK --set-xmark 0x15/0xffffffff"}},
      {"icmp", Rule("r", "icmp"), up, 2, {}, {}},
      {"unknown rule", all, up, 2, {}, {}},
      {"unknown CoS", all, up, 7, {}, {}},
  };
  std::vector<Item> items = {S("add_cos", "a_20_80"), S("add_cos", "b_10_50"), S("enabled", "1"),
                             S("download_speed", "2000")};
  Lines pre, post;
  int id = 1;
  for (const MarkCase &c : cases) {
    items.push_back(S("add_rule", c.rule));
    int rule = std::strcmp(c.what, "unknown rule") ? id : 99;
    items.push_back(S("add_map", c.ends + std::to_string(rule) + ":" + std::to_string(c.cos)));
    std::string m1 = Hex32(10000 + 10 * id + (c.ends == up ? 1 : 0));
    auto put = [&](Lines &chain, const Lines &lines) {
      Lines mine;
      for (std::string l : lines) mine.push_back(l.replace(l.find('@'), 1, m1));
      chain.insert(chain.begin(), mine.begin(), mine.end());
    };
    put(pre, c.pre);
    put(post, c.post);
    id++;
  }
  ASSERT_EQ(Configure(items), 0);
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  pre.push_back("-A qos-marker-pre -i d0 -p udp -m udp --dport 10000:11000 -j MARK --set-xmark 0xfffffffe/0xffffffff");
  pre.push_back("-A qos-marker-pre -i d0 -p udp -m udp --sport 5060:5100 -j MARK --set-xmark 0xfffffffe/0xffffffff");
  EXPECT_EQ(Chain("qos-marker-pre"), pre);
  EXPECT_EQ(Chain("qos-marker-post"), post);
  // The first mapping's marks as they stand.
  EXPECT_TRUE(Has(pre, "-A qos-marker-pre -i br0 -j MARK --set-xmark 0x271b/0xffffffff"));

  // A source device without an owner ends the generator before the
  // redirections and the bring-up.
  ASSERT_EQ(Configure({S("add_cos", "a_20_80"), S("add_rule", Rule("r", "all")), S("add_map", "lan-5:wan-0:1:1")}), 0);
  size_t from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  Lines ran = Since(from);
  EXPECT_TRUE(Contains(g.root().Out(), "cannot determine if the interface is uplink/downlink"));
  EXPECT_TRUE(Has(ran, "tc qdisc add dev imq1 root handle 1: htb default 99"));
  for (const std::string &c : ran) EXPECT_FALSE(Contains(c, "IMQ") || Contains(c, " up")) << c;

  // An interface that no mapping names going away changes nothing; one
  // that a mapping names (wan-0, its dest_if) withdraws the shaping.
  from = Mark();
  ASSERT_EQ(g.Down("bridge_vlan-2", Iface("br2")), 0);
  ASSERT_EQ(Event("EVT_IP_RELEASED", "wan-1", IpHex("d1")), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines{});
  ASSERT_EQ(Event("EVT_IP_RELEASED", "wan-0", IpHex("d0")), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines(std::begin(kFlush), std::end(kFlush)));
}

// Every text field of a rule with shell syntax: each reaches iptables as
// one argument, and no shell ever runs it.
TEST_F(QosShaping, RuleTextsNeverReachAShell) {
  Gateway &g = Gw();
  Owners();
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  const char *const texts[] = {"$(touch /tmp/qa)", "`touch /tmp/qb`", "x;touch /tmp/qc", "x\ntouch /tmp/qd"};
  std::vector<Item> items = {S("add_cos", "a_20_80"), S("enabled", "1"), S("download_speed", "2000")};
  int id = 1;
  for (const char *t : texts) {
    // src_mac, src_ip, src_ip_range, src_port_range, dest_ip, dest_ip_range, dest_port_range
    items.push_back(S("add_rule", Rule("r", "all", {{2, t}, {3, t}, {4, t}, {6, t}, {8, t}, {9, t}, {11, t}})));
    items.push_back(S("add_map", "bridge_vlan-1:wan-0:" + std::to_string(id++) + ":1"));
  }
  ASSERT_EQ(Configure(items), 0);
  size_t from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  struct stat st;
  for (const char *f : {"/tmp/qa", "/tmp/qb", "/tmp/qc", "/tmp/qd"}) {
    EXPECT_NE(stat(f, &st), 0) << f;
    EXPECT_NE(stat((g.root().Root() + f).c_str(), &st), 0) << f;
    EXPECT_NE(g.box().Run({"test", "-e", f}).status, 0) << f;
  }
  bool quoted = false;
  std::string ran;
  for (const std::string &c : Since(from)) {
    quoted = quoted || Contains(c, "-m mac --mac-source '$(touch /tmp/qa)' --sport");
    ran += c + "\n";
  }
  EXPECT_TRUE(quoted) << ran;
}

// DSL WAN: the rates come from dsl-0, the events apply and withdraw.
TEST_F(QosShaping, DslRatesAndEvents) {
  Gateway &g = Gw();
  Owners();
  ASSERT_EQ(Configure({S("enabled", "1"), S("add_cos", "a_20_80")}), 0);
  g.Cmd("probe-0:clear");
  ASSERT_EQ(RouterMode("0"), 0);
  g.Settle();
  bool asked = false;
  for (auto &t : g.Recorded("tap"))
    asked = asked || Contains(t, "type=EVT_QUERY_DSL_STATS generator=qos-0 destination=dsl-0");
  EXPECT_TRUE(asked);
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);  // reads the lists; no rates yet, so only the flush

  DslStatus_s st;
  std::memset(&st, 0, sizeof st);
  st.ds_rate = 2000;
  st.us_rate = 1000;
  size_t from = Mark();
  ASSERT_EQ(Event("EVT_DSL_UP", "dsl-0", Hex(st)), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines{});
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", IpHex("d0")), 0);
  g.Settle();
  Lines ran = Since(from);
  EXPECT_TRUE(Has(ran, "tc qdisc add dev imq2 root handle 2: tbf_voip rate 750kbit burst 15kbit latency 50ms"));
  EXPECT_TRUE(Has(ran, "tc qdisc add dev imq0 root handle 1: tbf_voip rate 1500kbit burst 15k latency 50ms"));
  EXPECT_TRUE(Has(ran, "tc class add dev imq1 parent 1:10 classid 1:99 htb rate 200kbit ceil 2000kbit burst 15k"));
  EXPECT_TRUE(Contains(Box({"tc", "qdisc", "show", "dev", "imq1"}), "qdisc htb 1: root"));

  from = Mark();
  ASSERT_EQ(Event("EVT_DSL_DOWN", "dsl-0"), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines(std::begin(kFlush), std::end(kFlush)));
  EXPECT_FALSE(Contains(Box({"tc", "qdisc", "show", "dev", "imq1"}), "htb"));
  for (const char *chain : {"OUTPUT", "qos-marker-pre", "qos-marker-post"}) EXPECT_EQ(Chain(chain), Lines{}) << chain;
  for (const char *dev : {"imq0", "imq1", "imq2"})
    EXPECT_FALSE(Contains(Box({"ip", "-o", "link", "show", dev}), ",UP")) << dev;
  from = Mark();
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", IpHex("d0")), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines{});
}

size_t Applies(const Lines &ran) {
  return static_cast<size_t>(std::count(ran.begin(), ran.end(), "tc qdisc add dev imq1 root handle 1: htb default 99"));
}

TEST_F(QosShaping, ReadinessStopAndStart) {
  Gateway &g = Gw();
  Owners();
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  // Neither end of the mapping has a device: no apply by "apply" or event.
  ASSERT_EQ(Configure({S("enabled", "1"), S("download_speed", "2000"), S("add_cos", "a_20_80"),
                       S("add_rule", Rule("r", "all")), S("add_map", "lan-8:lan-9:1:1")}),
            0);
  size_t from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  EXPECT_EQ(Since(from), Lines(std::begin(kFlush), std::end(kFlush)));
  from = Mark();
  ASSERT_EQ(g.Up("bridge_vlan-1", Iface("br0")), 0);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "wan-0", IpHex("d0")), 0);
  g.Settle();
  EXPECT_EQ(Since(from), Lines{});
  // "restart" does not ask.
  from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:restart"), 0);
  EXPECT_EQ(Applies(Since(from)), 1u);

  // An empty mapping list never blocks.
  ASSERT_EQ(Configure({S("enabled", "1"), S("add_cos", "a_20_80")}), 0);
  from = Mark();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  EXPECT_EQ(Applies(Since(from)), 1u);

  // stop_inst flushes; after a new start one event gives one apply.
  from = Mark();
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "qos-0"), 0);
  EXPECT_EQ(Since(from), Lines(std::begin(kFlush), std::end(kFlush)));
  EXPECT_EQ(g.Req({Q("qos-0:l2type")}).status, 3);  // not running
  ASSERT_EQ(g.Cmd("devmgr-0:start_inst", "qos-0"), 0);
  ASSERT_EQ(RouterMode("1"), 0);
  g.Settle();
  ASSERT_EQ(g.Cmd("qos-0:apply"), 0);
  from = Mark();
  ASSERT_EQ(g.Up("bridge_vlan-1", Iface("br0")), 0);
  g.Settle();
  EXPECT_EQ(Applies(Since(from)), 1u);
  ASSERT_EQ(g.Cmd("qos-0:stop"), 0);
}

}  // namespace
