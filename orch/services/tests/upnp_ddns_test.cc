// The UPnP and dynamic DNS managers from outside, each case on a gateway of
// its own: orch-probe and pc in a namespace box with its own IPC namespace,
// security-0 laying the MINIUPNPD chains in the box's iptables, the fake
// miniupnpd (asked with SIGUSR1, its answers logged) and the stand-in ddnsd;
// the queue read with python's msgrcv, programs seen in pc's journal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gw/testtime.h"
#include "msgclient.h"
#include "netpayload.h"
#include "services_gateway.h"
#include "timer.h"

namespace {

// Timer 58's five seconds pass in half a second, the back-off's 30 s in 3.
constexpr int kScale = 10;

// Cuts the security section out of the shipped config.xml, both tags included: to is where the
// closing tag starts and 11 is the length of "</security>". An unreadable file or a missing tag
// gives an empty string, since find then returns npos and one of the two comparisons fails.
std::string FactorySecurity() {
  std::ifstream in(GW_SOURCE_DIR "/scripts/rootfs/etc/config.xml");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t from = all.find("<security>"), to = all.find("</security>");
  return from < to && to != std::string::npos ? all.substr(from, to + 11 - from) : "";
}

// The placeholders are id, active and host name. The fixed values s, u and p are what the cases
// later look for in /var/ddnsd.cfg.
const char kServer[] =
    "<server id=\"%s\" active=\"%s\"><hostname>%s</hostname><service>s</service><username>u</username>"
    "<password>p</password><interval>0</interval></server>";

std::string Server(const char *id, const char *active, const char *host) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kServer, id, active, host);
  return buf;
}

// Entry 0 sits under defaults and is the template for new entries. Of the four real ones, 1, 3 and
// 4 are active and 2 is not; 3 carries a bracket in its host name, and 4 has 52 characters, one
// more than the 51 a record holds. So active_servers is 3, server_count is 4, and only h1 is fit
// for the account file.
std::string Config() {
  return FactorySecurity() +
         "<upnp><upnp-0><settings><enabled>1</enabled><enablePF>1</enablePF><lan>lan-0</lan></settings></upnp-0>"
         "</upnp><ddns><ddns-0><settings><enabled>1</enabled><defaults>" +
         Server("0", "1", "") + "</defaults>" + Server("1", "1", "h1") + Server("2", "0", "h2") +
         Server("3", "1", "x]y") + Server("4", "1", std::string(52, 'l').c_str()) +
         "</settings></ddns-0><ddns-1><settings><enabled>0</enabled></settings></ddns-1></ddns>";
}

// The gateway of the running case.
std::unique_ptr<svctest::Gateway> &Current() {
  // Null until SetUp fills it and again after TearDown, so G() may be dereferenced only while a
  // case runs. The free helpers below reach the gateway through it without being members of the
  // fixture.
  static std::unique_ptr<svctest::Gateway> g;
  return g;
}
svctest::Gateway &G() { return *Current(); }

// Each case starts from a gateway of its own, ppp0 up in its box.
class GatewayCase : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the case's body, while TearDown still runs.
  void SetUp() override {
    // Set before the gateway is built, because a process gets its environment when it is started.
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    Current().reset(new svctest::Gateway(Config(), true));
    ASSERT_TRUE(G().ready());
    for (auto &argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0p"},
             {"ip", "addr", "add", "10.64.0.2/24", "dev", "ppp0"},
             {"ip", "link", "set", "ppp0", "up"}})
      ASSERT_EQ(G().box().Run(argv).status, 0) << argv[0] << " " << argv[1] << " " << argv[2];
  }
  // Destroys the gateway here and not in the next SetUp: reset(new ...) builds the new object
  // before it deletes the old one, so two gateways would otherwise exist at once.
  void TearDown() override { Current().reset(); }
};

// Event data travels as the hex of the raw IpInfo_s. The mask and the WAN origin are the same for
// LAN addresses too; the cases vary only the interface and the address.
std::string IpHex(const char *ifname, const char *addr) {
  IpInfo_s ip;
  PayloadSetIp(&ip, ifname, addr, "255.255.255.0", "", "", "", IP_ORIGIN_WAN);
  return lantest::Hex(ip);
}

// Builds the words for the probe, leaving out to and data when they are empty:
// Event("EVT_DSL_DOWN", "dsl-0") sends "type=EVT_DSL_DOWN from=dsl-0". The result is that of the
// send; Settle runs before the return, so callers look at the effects straight away.
int Event(const std::string &type, const std::string &from, const std::string &data = "", const std::string &to = "") {
  std::string words = "type=" + type + " from=" + from;
  if (!to.empty()) words += " to=" + to;
  if (!data.empty()) words += " data=" + data;
  int rc = G().Send(words);
  G().Settle();
  return rc;
}

// Puts the instance name before each key, so "enablePF" for upnp-0 becomes "upnp-0:enablePF". The
// items keep the order of kv, which matters where one request deletes and creates the same id.
// With commit false the cases look only at whether a set is accepted.
int Tx(const std::string &inst, const std::vector<std::pair<std::string, std::string>> &kv, bool commit = true) {
  std::vector<Item> items;
  for (auto &p : kv) items.push_back({UIKEY_SET, inst + ":" + p.first, p.second});
  return G().Tx(inst, items, commit).status;
}

// ---- UPnP ----

// pc's start records of miniupnpd.
std::vector<gw::LoggedCall> Records() {
  // The action is the fourth word of a record, after "record", the instance and the program; the
  // size check keeps shorter records from being indexed past their end.
  std::vector<gw::LoggedCall> out;
  for (auto &r : G().Pc("record", "miniupnpd"))
    if (r.argv.size() > 3 && r.argv[3] == "start") out.push_back(r);
  return out;
}
size_t Ends() { return G().Pc("end", "miniupnpd").size(); }
size_t Starts() { return G().Pc("start", "miniupnpd").size(); }
// One daemon runs when the journal holds exactly one start more than ends: 3 starts and 2 ends is
// running, 3 and 3 is stopped.
bool Running() { return Starts() > 0 && Starts() == Ends() + 1; }

// The whole expected record, compared word for word, so an added or reordered argument fails the
// case. The LAN address is word 9 counted from 0, which last_a further down relies on.
std::vector<std::string> StartArgv(const std::string &lan, const std::string &serial, const std::string &mac) {
  return {"record", "upnp-0", "miniupnpd", "start", "flags=5", "path=/usr/bin/miniupnpd", "arg=-f",
          "arg=/etc/miniupnpd/miniupnpd.conf", "arg=-a", "arg=" + lan, "arg=-n", "arg=Home Gateway", "arg=-s",
          "arg=" + serial, "arg=-u", "arg=" + mac, "arg=-P", "arg=/var/run/miniupnpd.pid", "arg=-m",
          "arg=1.0.0.11", "arg=-d", "pattern=ext_if_name=query_ext_if_name(.*)",
          "pattern=conn_stat=query_connection_status(.*)", "pattern=uplink_rate=query_uplink_rate(.*)",
          "pattern=downlink_rate=query_downlink_rate(.*)", "pattern=rx_stat=query_rx_stats(.*)",
          "pattern=tx_stat=query_tx_stats(.*)"};
}

// Without pf the text has 12 lines, eleven settings and the "deny" line; with pf two "allow" lines
// come before the "deny". miniupnpd takes the first rule that matches, so the order counts: port
// 8080 and the ports below 1024 are in neither allowed range and reach the "deny".
std::string Conf(const std::string &mac, const std::string &serial, const std::string &upc, bool pf) {
  return "ext_ifname=ppp0\nport=5555\nsystem_uptime=yes\nnotify_interval=60\nclean_ruleset_interval=600\nuuid=" +
         mac + "\nfriendly_name=Home Gateway\nserial=" + serial + "\nupc=" + upc +
         "\nmodel_number=1\nenable_log=0\n" +
         (pf ? "allow 1024-8079 0.0.0.0/0 1024-8079\nallow 8081-65535 0.0.0.0/0 8081-65535\n" : "") +
         "deny 0-65535 0.0.0.0/0 0-65535\n";
}

// The n-th start (from 1) has been asked of pc and the daemon runs.
bool WaitStart(size_t n) {
  // Running() alone would also hold for the old daemon before a restart has begun. Asking for n
  // records and n starts as well means that the new one is up and the earlier ones have ended. n
  // counts from the start of the case, so callers pass a fixed number or an earlier Starts() plus
  // one.
  return gw::WaitUntil([&] { return Records().size() >= n && Starts() >= n && Running(); }, 15000, 20);
}

// The rules of a chain that jump to MINIUPNPD.
std::vector<std::string> Jumps(const std::vector<std::string> &argv) {
  std::vector<std::string> out;
  std::string text = G().Run(argv), line;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // For a last line without a newline nl is npos; nl - at is then larger than what is left, and
    // substr stops at the end of the text.
    line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.find("-j MINIUPNPD") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The queue's waiting messages, as "TYPE TEXT", taken out.
std::vector<std::string> ReadQueue() {
  // Finds the queue by ftok on the root directory with id 81. A missing queue makes msgget return
  // -1, so the loop is not entered and the result is empty. Type 0 takes the oldest message of any
  // type, 0o4000 is IPC_NOWAIT, so an empty queue ends the loop instead of blocking, and [:-1]
  // drops the message's last byte, its terminating NUL.
  static const char kPy[] =
      "import ctypes,sys\n"
      "libc=ctypes.CDLL(None,use_errno=True)\n"
      "libc.ftok.argtypes=[ctypes.c_char_p,ctypes.c_int]\n"
      "class M(ctypes.Structure): _fields_=[('t',ctypes.c_long),('x',ctypes.c_char*8192)]\n"
      "q=libc.msgget(libc.ftok(sys.argv[1].encode(),81),0)\n"
      "m=M()\n"
      "while q>=0:\n"
      "  n=libc.msgrcv(q,ctypes.byref(m),8192,0,0o4000)\n"
      "  if n<0: break\n"
      "  print('%d %s'%(m.t,ctypes.string_at(ctypes.addressof(m)+ctypes.sizeof(ctypes.c_long),n)[:-1].decode()))\n";
  std::vector<std::string> out;
  std::string text = G().Run({"/usr/bin/python3", "-c", kPy, G().root().Root()});
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

class Upnp : public GatewayCase {
 protected:
  // miniupnpd started by the LAN address, as a booting gateway starts it.
  static bool Started() {
    return Event("EVT_IP_ASSIGNED", "lan-0", IpHex("br0", "192.168.1.1")) == 0 && WaitStart(1);
  }
};

// Three rounds of settings and board data, each followed by "apply" and a wait for the next start.
// File and arguments are compared whole, so a value left over from the round before would show.
TEST_F(Upnp, ConfigurationFileAndArgumentsFollowSettingsAndBoardData) {
  // Nothing runs before the LAN address.
  EXPECT_EQ(Starts(), 0u);
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "lan-0", IpHex("br0", "192.168.1.1")), 0);
  ASSERT_TRUE(WaitStart(1));
  // The board's serial number and MAC address (mkroot's).
  EXPECT_EQ(Records()[0].argv, StartArgv("192.168.1.1", "QM8163000001", "00:1A:2B:3C:4D:50"));
  EXPECT_EQ(G().Read("/var/tmp/miniupnpd.conf"), Conf("00:1A:2B:3C:4D:50", "QM8163000001", "000000000000", true));

  // None of them; a 13-character UPC is no UPC; enablePF "0" leaves the
  // "allow" lines out.
  ASSERT_TRUE(SetBootVar("UPC", "1234567890123"));
  ASSERT_TRUE(SetBootVar("SERIAL_NUMBER", ""));
  ASSERT_TRUE(SetBootVar("MAC_ETH_0", ""));
  ASSERT_EQ(Tx("upnp-0", {{"enablePF", "0"}}), 0);
  // The transaction only stores the setting; "apply" brings the restart that writes the new file.
  // WaitStart(2) therefore also needs the first daemon to have ended.
  ASSERT_EQ(G().Cmd("upnp-0:apply"), 0);
  ASSERT_TRUE(WaitStart(2));
  EXPECT_EQ(Records()[1].argv, StartArgv("192.168.1.1", "00000000", "00:00:00:00:00:00"));
  std::string twelve = Conf("00:00:00:00:00:00", "00000000", "000000000000", false);
  EXPECT_EQ(G().Read("/var/tmp/miniupnpd.conf"), twelve);
  // Checks the expectation itself: with enablePF "0" exactly the two "allow" lines are gone,
  // leaving 12 of 14.
  EXPECT_EQ(std::count(twelve.begin(), twelve.end(), '\n'), 12);

  ASSERT_TRUE(SetBootVar("UPC", "123456789012"));
  ASSERT_TRUE(SetBootVar("SERIAL_NUMBER", "SN42"));
  ASSERT_TRUE(SetBootVar("MAC_ETH_0", "02:11:22:33:44:55"));
  ASSERT_EQ(Tx("upnp-0", {{"enablePF", "1"}}), 0);
  ASSERT_EQ(G().Cmd("upnp-0:apply"), 0);
  ASSERT_TRUE(WaitStart(3));
  EXPECT_EQ(G().Read("/var/tmp/miniupnpd.conf"), Conf("02:11:22:33:44:55", "SN42", "123456789012", true));
  Answer a = G().Tx("upnp-0", {{UIKEY_GET, "upnp-0:enablePF", ""}, {UIKEY_GET, "upnp-0:enabled", ""}});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (lantest::Items{{"upnp-0:enablePF", "1"}, {"upnp-0:enabled", "1"}}));
}

// Walks the default gateway through an assignment, the same one again, a change of interface and a
// release. A repeated event must not add a second rule, and a change must remove the old
// interface's rule.
TEST_F(Upnp, JumpsFollowTheDefaultGatewayAndFlushEmptiesTheChains) {
  const std::vector<std::string> nat = {"iptables", "-t", "nat", "-S", "PREROUTING"};
  const std::vector<std::string> fwd = {"iptables", "-S", "FORWARD"};
  using V = std::vector<std::string>;
  // security-0's own jumps (no interface) stay as they are.
  const V nat0 = Jumps(nat), fwd0 = Jumps(fwd);
  ASSERT_EQ(nat0, V{"-A PREROUTING -j MINIUPNPD"});
  ASSERT_EQ(fwd0, V{"-A FORWARD -j MINIUPNPD"});
  // nat and fwd hold only what the step should leave besides security-0's own jumps; an empty list
  // means that just those remain.
  struct Step {
    const char *event, *ifname;
    V nat, fwd;
  } steps[] = {
      {"EVT_DEFAULT_GW_ASSIGNED", "ppp1", {"-A PREROUTING -i ppp1 -j MINIUPNPD"}, {"-A FORWARD -i ppp1 -j MINIUPNPD"}},
      {"EVT_DEFAULT_GW_ASSIGNED", "ppp1", {"-A PREROUTING -i ppp1 -j MINIUPNPD"}, {"-A FORWARD -i ppp1 -j MINIUPNPD"}},
      {"EVT_DEFAULT_GW_ASSIGNED", "ppp2", {"-A PREROUTING -i ppp2 -j MINIUPNPD"}, {"-A FORWARD -i ppp2 -j MINIUPNPD"}},
      {"EVT_DEFAULT_GW_RELEASED", "ppp2", {}, {}},
  };
  for (auto &s : steps) {
    ASSERT_EQ(Event(s.event, "route-0", IpHex(s.ifname, "10.0.0.2")), 0);
    V n = nat0, f = fwd0;
    // Appending to the starting list fixes the order too: the rule with an interface comes after
    // security-0's jump.
    n.insert(n.end(), s.nat.begin(), s.nat.end());
    f.insert(f.end(), s.fwd.begin(), s.fwd.end());
    EXPECT_EQ(Jumps(nat), n) << s.event << " " << s.ifname;
    EXPECT_EQ(Jumps(fwd), f) << s.event << " " << s.ifname;
  }
  EXPECT_EQ(G().Query("upnp-0:ext_if_name"), "");

  G().Run({"iptables", "-t", "nat", "-A", "MINIUPNPD", "-p", "tcp", "--dport", "5000", "-j", "DNAT",
           "--to-destination", "192.168.1.5:5000"});
  G().Run({"iptables", "-A", "MINIUPNPD", "-d", "192.168.1.5", "-j", "ACCEPT"});
  // Makes sure the nat chain really holds a rule, since the check after the flush would otherwise
  // pass on a chain that was empty all along.
  ASSERT_NE(G().Run({"iptables", "-t", "nat", "-S", "MINIUPNPD"}).find("-A MINIUPNPD"), std::string::npos);
  ASSERT_EQ(G().Cmd("upnp-0:flush"), 0);
  // For an empty chain "iptables -S" prints just its "-N" line, so this shows both that the rules
  // are gone and that the chain itself still exists.
  EXPECT_EQ(G().Run({"iptables", "-t", "nat", "-S", "MINIUPNPD"}), "-N MINIUPNPD\n");
  EXPECT_EQ(G().Run({"iptables", "-S", "MINIUPNPD"}), "-N MINIUPNPD\n");
}

// First brings the instance to known values by events, then lets the fake daemon ask for them and
// compares what it received with what was sent in.
TEST_F(Upnp, QueryLinesAreAnsweredOnTheQueue) {
  ASSERT_TRUE(Started());
  // Status by the link events.
  struct Row {
    const char *event, *from;
    std::string data;
    const char *status;
  };
  DslStatus_s dsl;
  // The struct is sent as raw bytes, so the fields not set below must be zero and not stack
  // contents.
  std::memset(&dsl, 0, sizeof dsl);
  dsl.ds_rate = 24000;
  dsl.us_rate = 1024;
  ASSERT_EQ(Event("EVT_RESP_ROUTER_MODE", "wan-0", "3000000000000000"), 0);  // "0": the DSL rates count
  // The order of the rows matters, as the status depends on what came before: a DSL link without a
  // gateway is "Unconfigured". The last row leaves ppp1 and "Connected" in place for the daemon's
  // queries.
  const Row rows[] = {{"EVT_DSL_UP", "dsl-0", lantest::Hex(dsl), "Unconfigured"},
                      {"EVT_DEFAULT_GW_ASSIGNED", "route-0", IpHex("ppp1", "10.0.0.2"), "Connected"},
                      {"EVT_DSL_DOWN", "dsl-0", "", "Disconnected"},
                      {"EVT_DEFAULT_GW_ASSIGNED", "route-0", IpHex("ppp1", "10.0.0.2"), "Connected"}};
  for (auto &r : rows) {
    ASSERT_EQ(Event(r.event, r.from, r.data), 0);
    EXPECT_EQ(G().Query("upnp-0:connection_status"), r.status) << r.event;
  }
  EXPECT_EQ(G().Query("upnp-0:ext_if_name"), "ppp1");

  ReadQueue();  // nothing left from before
  std::string pid = G().Read("/var/run/miniupnpd.pid");
  ASSERT_FALSE(pid.empty());
  // The pid file ends with a newline, which must not be part of kill's argument.
  pid.pop_back();
  ASSERT_EQ(G().box().Run({"kill", "-USR1", pid}).status, 0);
  std::vector<gw::LoggedCall> answers;
  // The assignment inside the lambda keeps the last reading, so once the wait succeeds answers
  // holds the very calls that met the condition.
  ASSERT_TRUE(gw::WaitUntil([&] { return (answers = G().Calls("miniupnpd.answers")).size() >= 4; }, 15000, 20));
  // Read as they come, in any order.
  std::vector<std::vector<std::string>> got;
  for (auto &a : answers) got.push_back(a.argv);
  std::sort(got.begin(), got.end());
  // Each number is the message type of an answer: 24000 is the ds_rate and 1024 the us_rate of the
  // DSL event above, and ppp1 is the last default gateway.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"answer", "5", "ppp1"}, {"answer", "6", "24000"}, {"answer", "7", "1024"},
                     {"answer", "8", "Connected"}}));
  // No "adslcounter-0": the rx and tx queries give nothing; an answer of
  // the same type that reaches the instance goes to the queue.
  G().Settle();
  EXPECT_EQ(ReadQueue(), std::vector<std::string>{});
  // This text is sent without a closing NUL and the next one with it (the final 00). Both must be
  // read back whole although ReadQueue cuts off a byte, so the queued message has to end in a NUL
  // either way.
  ASSERT_EQ(Event("EVT_QUERY_ADSL_RX_STATS", "adslcounter-0", "727820312032", "upnp-0"), 0);  // "rx 1 2"
  ASSERT_EQ(Event("EVT_QUERY_ADSL_TX_STATS", "adslcounter-0", "7478203300", "upnp-0"), 0);    // "tx 3"
  EXPECT_EQ(ReadQueue(), (std::vector<std::string>{"3 rx 1 2", "4 tx 3"}));
  // Still four: the two messages were taken by ReadQueue and not by the fake daemon, which reads
  // only when signalled.
  EXPECT_EQ(G().Calls("miniupnpd.answers").size(), 4u);
}

// Takes the daemon through restarts and stops by address events, by the enabled setting and by
// stopping the instance. Counts are taken before each action, because the journal keeps the
// earlier starts and ends.
TEST_F(Upnp, AddressEventsRestartAndStopTheDaemon) {
  ASSERT_TRUE(Started());
  // The address after "-a" in the newest start record, searched from the end; empty if there is
  // none.
  auto last_a = [] {
    auto r = Records();
    for (size_t i = r.size(); i-- > 0;)
      if (r[i].argv.size() > 9 && r[i].argv[3] == "start") return r[i].argv[9];
    return std::string();
  };
  size_t n = Starts();
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "lan-0", IpHex("br0", "192.168.1.77")), 0);
  ASSERT_TRUE(WaitStart(n + 1));
  EXPECT_EQ(last_a(), "arg=192.168.1.77");
  // n starts came before the event, so n ends mean that every earlier daemon is gone and only the
  // new one remains.
  EXPECT_EQ(Ends(), n);

  // An address that comes while the daemon stops still ends with it running.
  n = Starts();
  // Both commands go in one request, so that the address event follows the stop without a wait for
  // the daemon's end in between.
  ASSERT_EQ(G().Req({C("upnp-0:stop"), C("probe-0:send", "type=EVT_IP_ASSIGNED from=lan-0 data=" +
                                                             IpHex("br0", "192.168.1.78"))})
                .status,
            0);
  ASSERT_TRUE(WaitStart(n + 1));
  EXPECT_EQ(last_a(), "arg=192.168.1.78");

  ASSERT_EQ(Event("EVT_IP_RELEASED", "lan-0", IpHex("br0", "192.168.1.78")), 0);
  EXPECT_NE(G().Log().find("IP RELASED received from lan-0. Doing nothing!!!"), std::string::npos);
  EXPECT_TRUE(Running());
  ASSERT_EQ(Event("EVT_IP_RELEASED", "wan-0", IpHex("ppp1", "10.0.0.2"), "upnp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return Ends() == Starts(); }, 15000, 20));

  // enabled "0": nothing starts, and "apply" still flushes both chains.
  ASSERT_EQ(Tx("upnp-0", {{"enabled", "0"}}), 0);
  G().Run({"iptables", "-A", "MINIUPNPD", "-j", "ACCEPT"});
  G().Run({"iptables", "-t", "nat", "-A", "MINIUPNPD", "-j", "RETURN"});
  // Counts what was asked of pc and not the starts it made, so even a start request that came to
  // nothing would be noticed below.
  n = Records().size();
  ASSERT_EQ(G().Cmd("upnp-0:apply"), 0);
  EXPECT_EQ(G().Run({"iptables", "-S", "MINIUPNPD"}), "-N MINIUPNPD\n");
  EXPECT_EQ(G().Run({"iptables", "-t", "nat", "-S", "MINIUPNPD"}), "-N MINIUPNPD\n");
  ASSERT_EQ(Event("EVT_IP_ASSIGNED", "lan-0", IpHex("br0", "192.168.1.79")), 0);
  EXPECT_EQ(Records().size(), n);

  // stop_inst while it runs: stopped after its end.
  ASSERT_EQ(Tx("upnp-0", {{"enabled", "1"}}), 0);
  n = Starts();
  ASSERT_EQ(G().Cmd("upnp-0:apply"), 0);
  ASSERT_TRUE(WaitStart(n + 1));
  ASSERT_EQ(G().Cmd("devmgr-0:stop_inst", "upnp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return Ends() == Starts(); }, 15000, 20));
  // Status 3 is the answer once the instance no longer takes queries. It is waited for, since the
  // instance goes down only after its daemon's end.
  EXPECT_TRUE(gw::WaitUntil([] { return G().Req({Q("upnp-0:ext_if_name")}).status == 3; }, 15000, 20));
  EXPECT_EQ(G().Cmd("devmgr-0:start_inst", "upnp-0"), 0);
}

// ---- Dynamic DNS ----

std::vector<gw::LoggedCall> DdnsStarts() { return G().Pc("start", "ddnsd"); }
bool DdnsState(const char *want) { return G().WaitQuery("ddns-0:daemon_state", want); }
void Switch(const std::string &text) {
  if (text == "-") unlink(G().R("/var/tmp/ddnsd.switch").c_str());
  else std::ofstream(G().R("/var/tmp/ddnsd.switch")) << text;
}

class Ddns : public GatewayCase {
 protected:
  // ddnsd running on ppp0, the default gateway's link, and its first report
  // (h1's) taken in, so that none comes late into the case.
  static bool DaemonUp() {
    // The order is needed: the event starts the daemon, and only a running one can report. The
    // "200" for entry 1 is that first report.
    return Event("EVT_DEFAULT_GW_ASSIGNED", "route-0", IpHex("ppp0", "10.64.0.2")) == 0 && DdnsState("running") &&
           G().WaitQuery("ddns-0:server.1", "200");
  }
};

TEST_F(Ddns, DefaultGatewayStartsTheDaemonWithItsAccountFile) {
  // No gateway yet: nothing runs.
  ASSERT_TRUE(DdnsState("stopped"));
  // Entries 1, 3 and 4 count as active although 3 and 4 are left out of the account file; the
  // template, entry 0, is in neither count.
  EXPECT_EQ(G().Query("ddns-0:active_servers"), "3");
  EXPECT_EQ(G().Query("ddns-0:server_count"), "4");
  // Taken before the event, so that exactly one new record can be asked for below.
  size_t n = G().Pc("record", "ddnsd").size();
  ASSERT_EQ(Event("EVT_DEFAULT_GW_ASSIGNED", "route-0", IpHex("ppp0", "10.64.0.2")), 0);
  ASSERT_TRUE(DdnsState("running"));
  // orch counts the daemon running once it has sent the start; the process
  // controller journals the record when it has read it, which on a loaded
  // machine can come later.
  std::vector<gw::LoggedCall> rec;
  ASSERT_TRUE(gw::WaitUntil([&] { return (rec = G().Pc("record", "ddnsd")).size() >= n + 1; }, 15000, 20));
  ASSERT_EQ(rec.size(), n + 1);
  EXPECT_EQ(rec.back().argv, (std::vector<std::string>{"record", "ddns-0", "ddnsd", "start", "flags=4",
                                                   "path=/usr/bin/ddnsd", "arg=/var/ddnsd.cfg",
                                                   "arg=/var/ddnsd.cache", "arg=Home Gateway",
                                                   "pattern=response=^response: ([0-9]+,.+)\r"}));
  // The entry with a bracket in its host name is left out, and so is the
  // stored one whose name its record cannot hold whole.
  EXPECT_EQ(G().Read("/var/ddnsd.cfg"), "[h1]\nusername=u\npassword=p\ninterface=ppp0\nservice=s\n");
  struct stat st;
  ASSERT_EQ(stat(G().R("/var/ddnsd.cfg").c_str(), &st), 0);
  // The file holds passwords, so only its owner may read or write it. The mask 07777 removes the
  // file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(G().Log().find("server 3 holds a line break or bracket, left out"), std::string::npos);
  EXPECT_NE(G().Log().find("server 4 has a value longer than its field, left out"), std::string::npos);
  EXPECT_EQ(G().Log().find("password=p"), std::string::npos);

  // The report, then the cache read at the daemon's end.
  ASSERT_TRUE(gw::WaitUntil([] { return G().Read("/var/ddnsd.cache") == "h1,10.64.0.2\n"; }, 15000, 20))
      << G().Read("/var/ddnsd.cache");
  ASSERT_TRUE(G().WaitQuery("ddns-0:server.1", "200"));
  Switch("");  // the next start prints nothing
  n = DdnsStarts().size();
  ASSERT_EQ(G().Cmd("ddns-0:restart"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return DdnsStarts().size() == n + 1; }, 15000, 20));
  // With no report printed, the values come from the cache alone: h1 is in it and gives "1", h2 is
  // not and gives "0", and an id without an entry gives an empty answer.
  EXPECT_TRUE(G().WaitQuery("ddns-0:server.1", "1"));
  EXPECT_EQ(G().Query("ddns-0:server.2"), "0");
  EXPECT_EQ(G().Query("ddns-0:server.8"), "");
}

// Host "h" is a prefix of "h1", so a report for it that was matched by prefix would also land on
// entry 1. The second half counts the starts of a daemon that keeps failing.
TEST_F(Ddns, ReportsCreditTheExactHostAndAFailingDaemonBacksOff) {
  ASSERT_TRUE(DaemonUp());
  ASSERT_EQ(Tx("ddns-0", {{"server.2.hostname", "h"}}), 0);
  Switch("401,h\n");
  unlink(G().R("/var/ddnsd.cache").c_str());  // h1 keeps the "0" of the new read
  size_t n = DdnsStarts().size();
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return DdnsStarts().size() > n; }, 15000, 20));
  EXPECT_TRUE(G().WaitQuery("ddns-0:server.2", "401"));
  EXPECT_EQ(G().Query("ddns-0:server.1"), "0");

  // A daemon that exits at once: 2, 4, 8, 16 s apart.
  Switch("exit\n");
  n = DdnsStarts().size();
  ASSERT_EQ(G().Cmd("ddns-0:restart"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return DdnsStarts().size() > n; }, 15000, 20));
  // 30 s of the timer clock: a window of real time, so not stretched by
  // GW_TEST_TIME_SCALE (a longer one would see a sixth start at 62 s).
  gw::WaitUntil([] { return false; }, static_cast<int>(30000 / kScale / gw::TimeScale()), 100);
  size_t started = DdnsStarts().size() - n;
  EXPECT_GE(started, 2u);
  // With gaps of 2, 4, 8 and 16 s the starts fall at 0, 2, 6, 14 and 30 s, five at most. The lower
  // bound of two leaves room for a slow machine and still proves that a retry took place.
  EXPECT_LE(started, 5u);
  // A daemon started before the switch may still be on its way out: the
  // one that stays is the one that wrote its cache (no switch seen).
  unlink(G().R("/var/ddnsd.cache").c_str());
  Switch("-");
  ASSERT_TRUE(gw::WaitUntil([] { return !G().Read("/var/ddnsd.cache").empty(); }, 30000, 20));
  ASSERT_TRUE(DdnsState("running"));
  ASSERT_EQ(G().Cmd("ddns-0:stop"), 0);
  ASSERT_TRUE(DdnsState("stopped"));
  // A second stop finds no daemon to stop and says so with status 1.
  EXPECT_EQ(G().Cmd("ddns-0:stop"), 1);
}

// ddnsd.cfg is made of lines and bracketed section names, so a line break or bracket in a value
// could open a section or add a setting, such as another interface. These values must be refused
// when they are set.
TEST_F(Ddns, ValuesThatWouldAddLinesAreRefused) {
  ASSERT_TRUE(DaemonUp());
  for (const char *bad : {"a\nb", "x]", "[x", "a\rb"})
    EXPECT_NE(Tx("ddns-0", {{"server.1.hostname", bad}}), 0) << bad;
  for (const char *key : {"server.1.username", "server.1.password", "server.1.service"})
    EXPECT_NE(Tx("ddns-0", {{key, "v\ninterface=eth9"}}), 0) << key;
  ASSERT_EQ(Tx("ddns-0", {{"server.1.password", "p w"}}), 0);
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  ASSERT_TRUE(DdnsState("running"));
  // The whole file is compared: a space in a password is legal and kept, and none of the refused
  // values has left a trace.
  EXPECT_EQ(G().Read("/var/ddnsd.cfg"), "[h1]\nusername=u\npassword=p w\ninterface=ppp0\nservice=s\n");
  EXPECT_EQ(G().Log().find("p w"), std::string::npos);
}

// What the account record cannot hold whole is refused at set time; a new
// entry's id is a positive number no entry has; an entry without a host
// name never makes a section.
TEST_F(Ddns, ValuesTheRecordCannotHoldAndBadIdsAreRefused) {
  ASSERT_TRUE(DaemonUp());
  const std::string host51(51, 'h'), pass31(31, 'p');
  struct Row {
    const char *key;
    size_t fits;
  } rows[] = {{"server.1.hostname", 51}, {"server.1.service", 15}, {"server.1.username", 255}, {"server.1.password", 31}};
  // Tries both sides of each limit: for a password 32 characters give 22 and 31 are taken. The
  // values stored here are replaced before the file is checked.
  for (const Row &r : rows) {
    EXPECT_EQ(Tx("ddns-0", {{r.key, std::string(r.fits + 1, 'x')}}), 22) << r.key;
    EXPECT_EQ(Tx("ddns-0", {{r.key, std::string(r.fits, 'x')}}), 0) << r.key;
  }
  // The requester is told why.
  const std::pair<std::string, std::string> says72 = {COMM_REFUSAL_KEY, "too long (72 characters, at most 51)"},
                                            says40 = {COMM_REFUSAL_KEY, "too long (40 characters, at most 31)"};
  // The reason comes as the last item of the answer, under COMM_REFUSAL_KEY, and names the length
  // given and the limit but not the value.
  Answer a = G().Tx("ddns-0", {{UIKEY_SET, "ddns-0:server.1.hostname", std::string(72, 'x')}}, false);
  EXPECT_EQ(a.status, 22);
  EXPECT_TRUE(!a.items.empty() && a.items.back() == says72) << ::testing::PrintToString(a.items);
  a = G().Tx("ddns-0", {{UIKEY_SET, "ddns-0:server.1.password", std::string(40, 'x')}}, false);
  EXPECT_EQ(a.status, 22);
  EXPECT_TRUE(!a.items.empty() && a.items.back() == says40) << ::testing::PrintToString(a.items);
  EXPECT_NE(G().Log().find("password of server 1 is longer than 31 characters"), std::string::npos);
  ASSERT_EQ(Tx("ddns-0", {{"server.1.hostname", host51}, {"server.1.password", pass31}, {"server.1.service", "s"},
                          {"server.1.username", "u"}}),
            0);

  // "1" is well formed but taken; the others are malformed or out of range, 2147483648 being one
  // more than a signed 32-bit int can hold. The two kinds share status 1 and differ only in the
  // reason.
  for (const char *id : {"1", "abc", "", "0", "01", "-5", "2147483648"}) {
    a = G().Tx("ddns-0", {{UIKEY_SET, "ddns-0:new_server", id}}, false);
    EXPECT_EQ(a.status, 1) << id;
    const std::string why = std::string(id) == "1" ? "an entry with that id exists"
                                                   : "not a positive number without leading zeros";
    EXPECT_TRUE(!a.items.empty() && a.items.back() == std::make_pair(std::string(COMM_REFUSAL_KEY), why))
        << id << ": " << ::testing::PrintToString(a.items);
  }
  ASSERT_EQ(Tx("ddns-0", {{"new_server", "7"}}), 0);  // the template's empty host, active
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  ASSERT_TRUE(DdnsState("running"));
  // One section is left: entry 2 is inactive, 3 has a bracket, 4 is too long and 7 has no host
  // name. Host name and password stand at their full 51 and 31 characters, so nothing is cut off
  // on the way.
  EXPECT_EQ(G().Read("/var/ddnsd.cfg"),
            "[" + host51 + "]\nusername=u\npassword=" + pass31 + "\ninterface=ppp0\nservice=s\n");
  EXPECT_NE(G().Log().find("server 7 has no host name, left out"), std::string::npos);
  a = G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server_ids", ""}});
  EXPECT_EQ(a.items, (lantest::Items{{"ddns-0:server.id0", "1"}, {"ddns-0:server.id1", "2"},
                                     {"ddns-0:server.id2", "3"}, {"ddns-0:server.id3", "4"},
                                     {"ddns-0:server.id4", "7"}}));
  ASSERT_EQ(Tx("ddns-0", {{"del_server", "7"}, {"server.1.hostname", "h1"}, {"server.1.password", "p"}}), 0);
}

// Goes through the three reasons for not running: the service switched off, no active entry, and
// no default gateway. The first two log the same line, the third a different one.
TEST_F(Ddns, NotNeededOrNoGatewayRunsNothing) {
  ASSERT_TRUE(DaemonUp());
  ASSERT_EQ(Tx("ddns-0", {{"enabled", "0"}}), 0);
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  ASSERT_TRUE(DdnsState("stopped"));
  EXPECT_TRUE(gw::WaitUntil([] { return G().Log().find("ddnsd is not needed") != std::string::npos; }, 15000, 50));
  // No active entry, with the gateway still there: the same.
  auto said = [] {
    // Counts the line instead of just finding it, because the one from the first part stays in the
    // log and would satisfy a plain search.
    std::string log = G().Log();
    size_t n = 0;
    for (size_t at = log.find("ddnsd is not needed"); at != std::string::npos; at = log.find("ddnsd is not needed", at + 1))
      n++;
    return n;
  };
  const size_t before = said();
  // Entries 3 and 4 must be switched off too: they never reach the account file, but they count as
  // active.
  ASSERT_EQ(Tx("ddns-0", {{"enabled", "1"}, {"server.1.active", "0"}, {"server.3.active", "0"}, {"server.4.active", "0"}}),
            0);
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  EXPECT_EQ(G().Query("ddns-0:active_servers"), "0");
  EXPECT_EQ(G().Query("ddns-0:daemon_state"), "stopped");
  EXPECT_TRUE(gw::WaitUntil([&] { return said() > before; }, 15000, 50));
  ASSERT_EQ(Tx("ddns-0", {{"server.1.active", "1"}, {"server.3.active", "1"}, {"server.4.active", "1"}}), 0);
  ASSERT_EQ(Event("EVT_DEFAULT_GW_RELEASED", "route-0", IpHex("ppp0", "10.64.0.2")), 0);
  ASSERT_EQ(G().Cmd("ddns-0:apply"), 0);
  ASSERT_TRUE(DdnsState("stopped"));
  EXPECT_NE(G().Log().find("Could not create config file for ddnsd"), std::string::npos);
  // The command is accepted with status 0 even though no daemon can start without a gateway; only
  // daemon_state shows that nothing runs.
  EXPECT_EQ(G().Cmd("ddns-0:restart"), 0);
  EXPECT_EQ(G().Query("ddns-0:daemon_state"), "stopped");
  ASSERT_EQ(Event("EVT_DEMAND_STARTED", "wan-0", "", "ddns-0"), 0);
  EXPECT_NE(G().Log().find("Unsupported event(EVT_DEMAND_STARTED)"), std::string::npos);
}

TEST_F(Ddns, RequestTable) {
  // Replaces all entries by those in keep and returns the id offered for a new one. The deletions
  // go first in the same transaction, so that an id can be removed and created again without being
  // refused as taken.
  auto ids = [](const std::vector<std::string> &keep) {
    Answer a = G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server_ids", ""}});
    std::vector<std::pair<std::string, std::string>> sets;
    for (auto &kv : a.items) sets.push_back({"del_server", kv.second});
    for (auto &id : keep) sets.push_back({"new_server", id});
    // EXPECT and not ASSERT, because ASSERT returns without a value, which a lambda returning a
    // string does not allow.
    EXPECT_EQ(Tx("ddns-0", sets), 0);
    EXPECT_EQ(G().Cmd("ddns-0:apply"), 0);
    return G().Query("ddns-0:new_server_id");
  };
  // The id offered is the smallest positive number not in use: a gap is filled first (3), then
  // comes the next after the last (4), and with 5 and 9 taken it is 1 again.
  EXPECT_EQ(ids({"1", "2", "4"}), "3");
  EXPECT_EQ(ids({"1", "2", "3"}), "4");
  EXPECT_EQ(ids({}), "1");
  EXPECT_EQ(ids({"5", "9"}), "1");
  Answer a = G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server_ids", ""}});
  EXPECT_EQ(a.items, (lantest::Items{{"ddns-0:server.id0", "5"}, {"ddns-0:server.id1", "9"}}));

  ASSERT_EQ(Tx("ddns-0", {{"server.9.hostname", "h9"}, {"server.9.password", "secret"}, {"server.9.active", "1"}}), 0);
  // The password was set to "secret" but reads back empty, while the other fields show their
  // values. Service and user name were never set and come from the template.
  a = G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server.9", ""}});
  EXPECT_EQ(a.items, (lantest::Items{{"ddns-0:server.9.active", "1"},
                                     {"ddns-0:server.9.hostname", "h9"},
                                     {"ddns-0:server.9.service", "s"},  // the template's
                                     {"ddns-0:server.9.username", "u"},
                                     {"ddns-0:server.9.password", ""},
                                     {"ddns-0:server.9.interval", "0"}}));
  // From here on the error statuses are pinned, and the same number means different things per
  // request: a get gives 2 both for an absent entry and for an unknown key, while a set gives 2
  // for an absent entry, 3 for an unknown field and 4 for an unknown key. An empty id is 1 in
  // both.
  EXPECT_EQ(G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server.2", ""}}).status, 2);
  EXPECT_EQ(G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:server.", ""}}).status, 1);
  EXPECT_EQ(G().Tx("ddns-0", {{UIKEY_GET, "ddns-0:colour", ""}}).status, 2);
  EXPECT_EQ(Tx("ddns-0", {{"server.2.hostname", "x"}}, false), 2);
  EXPECT_EQ(Tx("ddns-0", {{"server.9.colour", "x"}}, false), 3);
  EXPECT_EQ(Tx("ddns-0", {{"server..hostname", "x"}}, false), 1);
  EXPECT_EQ(Tx("ddns-0", {{"colour", "x"}}, false), 4);
  EXPECT_EQ(Tx("ddns-0", {{"del_server", "7"}}, false), 1);
  EXPECT_EQ(G().Req({Q("ddns-0:colour")}).status, 1);
  EXPECT_EQ(G().Cmd("ddns-0:colour"), 2);
  // ddns-1 has no template.
  EXPECT_EQ(Tx("ddns-1", {{"new_server", "1"}}, false), 1);
}

}  // namespace
