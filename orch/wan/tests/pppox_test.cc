// The pppox manager from outside: orch-probe and the stand-in process
// controller run in a namespace box made for the device root; the probe
// sends the lower layers' events, the pppd stand-in plays the peer from a
// scenario file, and the controller's log shows every start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "payload_hex.h"
#include "pppox_orch.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

std::string Settings(const std::string &name, const std::string &leaves) {
  return "<" + name + "><settings>" + leaves + "</settings></" + name + ">";
}

const char kPppoe7[] = "pppname ppplocalip pppremoteip ppppriDNS pppsecDNS pppoe_sid no_response";
const char kPppoe10[] =
    "pppname ppplocalip pppremoteip ppppriDNS pppsecDNS lclipchanged rmtipchanged stopdemand pppoe_sid no_response";
const char kPppoa5[] = "pppname ppplocalip pppremoteip ppppriDNS pppsecDNS";

// orch-probe with pppox instances and (unless told) the controller.
class Gateway {
 public:
  explicit Gateway(const std::string &instances, bool pc = true) {
    if (!root_.Made()) return;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << logger << "<pppox>" << instances << "</pppox></config>\n";
    mkdir((root_.Root() + "/var/pppd").c_str(), 0755);
    ready_ = (!pc || root_.StartPc()) && root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  void Scenario(const std::string &lower, const std::string &text) {
    std::ofstream(root_.Root() + "/var/pppd/" + lower + ".scenario") << text;
  }

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(5000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  std::string Query(const std::string &key) {
    Answer a = Req({Q(key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  int Up(const std::string &inst, const char *lower) {
    return Send("type=EVT_IFACE_UP from=rfc2684-0 to=" + inst + " data=" + Hex(Iface(lower, 1)));
  }

  // The controller's log lines of a kind ("record", "start", "end") for an instance.
  std::vector<gw::LoggedCall> Pc(const std::string &kind, const std::string &inst) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log")))
      if (l.argv.size() > 2 && l.argv[0] == kind && l.argv[1] == inst) out.push_back(l);
    return out;
  }
  // Waits for n lines of the kind; the lines.
  std::vector<gw::LoggedCall> WaitPc(const std::string &kind, const std::string &inst, size_t n, int ms = 8000) {
    std::vector<gw::LoggedCall> got;
    gw::WaitUntil([&] { return (got = Pc(kind, inst)).size() >= n; }, ms, 50);
    return got;
  }
  // The recorded events of the probe that a generator sent.
  std::vector<std::string> Events(const std::string &gen) {
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:events")}).items)
      if (kv.second.find(" generator=" + gen + " ") != std::string::npos) out.push_back(kv.second);
    return out;
  }
  bool WaitQuery(const std::string &key, const std::string &want, int ms = 8000) {
    return gw::WaitUntil([&] { return Query(key) == want; }, ms, 50);
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
};

// The arguments, flags and pattern keys of a start record.
struct Start {
  Words args;
  std::string flags, path, patterns;
};
Start Parse(const gw::LoggedCall &l) {
  Start s;
  for (size_t i = 4; i < l.argv.size(); i++) {
    const std::string &f = l.argv[i];
    if (f.rfind("arg=", 0) == 0) s.args.push_back(f.substr(4));
    if (f.rfind("flags=", 0) == 0) s.flags = f.substr(6);
    if (f.rfind("path=", 0) == 0) s.path = f.substr(5);
    if (f.rfind("pattern=", 0) == 0) {
      std::string key = f.substr(8, f.find('=', 8) - 8);
      s.patterns += (s.patterns.empty() ? "" : " ") + key;
    }
  }
  return s;
}

const char kFile0[] = "/var/pppox_pppox-0.options";

TEST(Pppox, StartsPppdAndBringsTheConnectionUp) {
  Gateway g(Settings("pppox-0", "<type>pppoe</type><username>pppuser</username><password>secret</password>"
                                "<mtu>1492</mtu>") +
            Settings("pppox-1", "<type>pppoa</type><username></username><password></password>") +
            Settings("pppox-2", "<type>pppoe</type><username>nullx</username><ondemand>256</ondemand>") +
            Settings("pppox-3", "<type>pppoe</type><username>pppuser</username><password></password>"
                                "<ondemand>1</ondemand><idle>600</idle>") +
            Settings("pppox-4", "<username></username>"));
  ASSERT_TRUE(g.ready());
  g.Scenario("nas0", "local=10.9.0.10\nremote=10.9.0.1\ndns1=10.9.0.53\ndns2=10.9.0.54\nsession=0x1f\n");
  for (const char *t : {"EVT_IFACE_UP", "EVT_IP_ASSIGNED", "EVT_DEMAND_STARTED", "EVT_DEMAND_STOPPED"})
    ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=pppox-0"), 0);
  EXPECT_EQ(g.Query("pppox-0:connectionStatus"), "Disconnected");
  EXPECT_EQ(g.Query("pppox-0:lastConnectionError"), "ERROR_NO_CARRIER");
  EXPECT_EQ(g.Query("pppox-0:exitReason"),
            "0. Pppd has not started yet.(Not a return value but an indicator added in pppox_orch)");

  ASSERT_EQ(g.Up("pppox-0", "nas0"), 0);
  uint32_t pvc[6] = {0, 0, 0, 0, 0, 35};
  ASSERT_EQ(g.Send("type=EVT_PVC_ASSIGNED from=pvc-1 to=pppox-1 data=" + Hex(pvc, sizeof pvc)), 0);
  ASSERT_EQ(g.Cmd("pppox-2:enable_debug", "true"), 0);
  ASSERT_EQ(g.Up("pppox-2", "nas2"), 0);
  ASSERT_EQ(g.Up("pppox-3", "nas3"), 0);
  ASSERT_EQ(g.Up("pppox-4", "USB0"), 0);

  const Words tail = {"usepeerdns", "lcp-echo-interval", "60", "lcp-echo-failure", "10"};
  auto with = [](Words a, const Words &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *inst;
    Words args;
    const char *patterns;
  };
  const Case cases[] = {
      {"pppox-0", with(with({"plugin", "pppoe", "nodetach", "user", "pppuser", "file", kFile0}, tail), {"nas0"}),
       kPppoe7},
      {"pppox-1",
       with({"plugin", "pppoa", "0.0.35", "nodetach", "user", "", "file", "/var/pppox_pppox-1.options"}, tail),
       kPppoa5},
      {"pppox-2", with(with({"plugin", "pppoe", "nodetach", "noauth"}, tail), {"debug", "nas2"}), kPppoe7},
      {"pppox-3",
       with(with({"plugin", "pppoe", "nodetach", "user", "pppuser"}, tail), {"demand", "validrx", "idle", "600", "nas3"}),
       kPppoe10},
      {"pppox-4", with(with({"plugin", "pppoe", "nodetach", "call", "serialchat", "noipdefault", "noauth"}, tail),
                       {"USB0"}),
       kPppoe7},
  };
  for (const Case &c : cases) {
    auto recs = g.WaitPc("record", c.inst, 1);
    ASSERT_EQ(recs.size(), 1u) << c.inst;
    Start s = Parse(recs[0]);
    EXPECT_EQ(s.args, c.args) << c.inst;
    EXPECT_EQ(s.flags, "5");
    EXPECT_EQ(s.path, "/bin/pppd");
    EXPECT_EQ(recs[0].argv[2], "pppd");
    EXPECT_EQ(s.patterns, c.patterns) << c.inst;
  }
  // The stand-in took every list (none ended with an option error).
  EXPECT_TRUE(g.Pc("end", "pppox-1").empty()) << g.root().Read("/var/log/pc.log");
  EXPECT_TRUE(g.Pc("end", "pppox-4").empty());

  // The password travels only in an owner-only file.
  struct stat st;
  ASSERT_EQ(stat((g.root().Root() + kFile0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(g.root().Read(kFile0), "password \"secret\"\n");
  EXPECT_EQ(g.root().Read("/var/pppox_pppox-1.options"), "password \"\"\n");
  EXPECT_EQ(g.root().Read("/var/log/pc.log").find("secret"), std::string::npos);
  EXPECT_EQ(g.root().Read("/var/log/pppd.calls").find("secret"), std::string::npos);
  for (auto &l : g.Pc("start", "pppox-0")) {
    std::string pid = l.argv[3].substr(4);
    auto r = g.root().Box().Run({"/bin/cat", "/proc/" + pid + "/cmdline"});
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
  }
  // Values it would read back as something else are refused with the
  // reason; a commit after them stores nothing (the settings below).
  const std::pair<const char *, const char *> refused[] = {
      {"mtu", "abc"}, {"mtu", "0"}, {"mtu", "65536"}, {"type", "PPPoE"}, {"idle", "soon"}, {"lcp_echo_interval", "-1"}};
  for (const auto &[key, bad] : refused) {
    SCOPED_TRACE(key);
    Answer no = g.Req({C("cfgmgr-0:begin_transaction", "pppox-0"), {UIKEY_SET, std::string("pppox-0:") + key, bad}});
    EXPECT_EQ(no.status, 22);
    EXPECT_TRUE(no.items.size() == 1 && no.items[0].first == "refusal") << ::testing::PrintToString(no.items);
    EXPECT_EQ(g.Req({C("cfgmgr-0:commit", "pppox-0"), C("cfgmgr-0:end_transaction", "pppox-0")}).status, 0);
  }
  // The defaults' values are taken (an empty MTU leaves the interface's).
  std::vector<Item> taken = {C("cfgmgr-0:begin_transaction", "pppox-0")};
  for (const auto &[key, ok] : std::vector<std::pair<std::string, std::string>>{
           {"mtu", ""}, {"mtu", "1492"}, {"type", "pppoe"}, {"lcp_echo_interval", "60"}, {"idle", "1800"}})
    taken.push_back({UIKEY_SET, "pppox-0:" + key, ok});
  taken.push_back(C("cfgmgr-0:commit", "pppox-0"));
  taken.push_back(C("cfgmgr-0:end_transaction", "pppox-0"));
  EXPECT_EQ(g.Req(taken).status, 0);
  Answer a = g.Req({C("cfgmgr-0:begin_transaction", "pppox-0"), {UIKEY_GET, "pppox-0:settings", ""},
                    C("cfgmgr-0:end_transaction", "pppox-0")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (Items{{"pppox-0:settings.type", "pppoe"},
                            {"pppox-0:settings.username", "pppuser"},
                            {"pppox-0:settings.password", ""},
                            {"pppox-0:settings.mtu", "1492"},
                            {"pppox-0:settings.mru", ""},
                            {"pppox-0:settings.lcp_echo_interval", "60"},
                            {"pppox-0:settings.lcp_echo_failure", "10"},
                            {"pppox-0:settings.ondemand", "0"},
                            {"pppox-0:settings.idle", "1800"}}));

  // The connection comes up 2 s after the peer's address.
  ASSERT_TRUE(g.WaitQuery("pppox-0:connectionStatus", "Connected")) << g.root().Read("/tmp/pc.err");
  a = g.Req({Q("pppox-0:state")});
  EXPECT_EQ(a.items, (Items{{"pppox-0:state.status", "1"},
                            {"pppox-0:state.interface", "ppp0"},
                            {"pppox-0:state.localIP", "10.9.0.10"},
                            {"pppox-0:state.remoteIP", "10.9.0.1"},
                            {"pppox-0:state.primaryDNS", "10.9.0.53"},
                            {"pppox-0:state.secondaryDNS", "10.9.0.54"},
                            {"pppox-0:state.sessionId", "0x1f"},
                            {"pppox-0:state.nasDevice", "nas0"}}));
  EXPECT_EQ(g.Query("pppox-0:lastConnectionError"), "ERROR_NONE");
  EXPECT_EQ(g.Query("pppox-0:exitReason"), "pppd working");
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "ppp0");
  PayloadSetText(ip.ip, sizeof ip.ip, "10.9.0.10");
  PayloadSetText(ip.netmask, sizeof ip.netmask, "255.255.255.255");
  PayloadSetText(ip.gateway, sizeof ip.gateway, "10.9.0.1");
  PayloadSetText(ip.dns1, sizeof ip.dns1, "10.9.0.53");
  PayloadSetText(ip.dns2, sizeof ip.dns2, "10.9.0.54");
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Events("pppox-0").size() >= 2; }, 3000));
  auto ev = g.Events("pppox-0");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].find("type=EVT_IFACE_UP generator=pppox-0 destination= size=40 data=" +
                       Hex(Iface("ppp0", 0))),
            std::string::npos);
  EXPECT_NE(ev[1].find("type=EVT_IP_ASSIGNED generator=pppox-0 destination= size=564 data=" + Hex(&ip, sizeof ip)),
            std::string::npos);
  // The MTU is applied to the real interface.
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return g.root().Box().Run({"/usr/sbin/ip", "link", "show", "ppp0"}).out.find("mtu 1492") != std::string::npos; },
      3000, 50));
  EXPECT_NE(g.root().Box().Run({"/usr/sbin/ip", "addr", "show", "ppp0"}).out.find("inet 10.9.0.10 peer 10.9.0.1/32"),
            std::string::npos);

  // stop_inst: pppd ends first, then the instance stops; nothing is left.
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "pppox-0"), 0);
  auto ends = g.WaitPc("end", "pppox-0", 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].argv.back(), "report=stop");
  EXPECT_NE(ends[0].argv[4], "exit=3");
  EXPECT_TRUE(g.WaitQuery("pppox-0:state", "<none>"));
  EXPECT_NE(access((g.root().Root() + kFile0).c_str(), F_OK), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return g.root().Box().Run({"/usr/sbin/ip", "link", "show", "ppp0"}).status != 0; },
                            3000, 50));
}

// Seconds between two log lines.
double Gap(const gw::LoggedCall &a, const gw::LoggedCall &b) { return b.time - a.time; }

TEST(Pppox, BacksOffAfterFailuresAndNamesTheExitReason) {
  Gateway g(Settings("pppox-0", "<type>pppoe</type><username>pppuser</username><password>a\"b\\c</password>"));
  ASSERT_TRUE(g.ready());
  g.Scenario("nas0", "fail=11\n");
  ASSERT_EQ(g.Up("pppox-0", "nas0"), 0);
  // Failures wait 2, 4 and 6 s from each end to the next start.
  auto starts = g.WaitPc("start", "pppox-0", 4, 40000);
  ASSERT_EQ(starts.size(), 4u);
  auto ends = g.Pc("end", "pppox-0");
  ASSERT_GE(ends.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ends[i].argv[4], "exit=11");
    // Never early; late only by what a loaded machine adds to a start.
    EXPECT_GE(Gap(ends[i], starts[i + 1]), 2.0 * (i + 1) - 1.0) << i;
    EXPECT_LE(Gap(ends[i], starts[i + 1]), 2.0 * (i + 1) + gw::Scaled(2000) / 1000.0) << i;
  }
  EXPECT_EQ(g.Query("pppox-0:exitReason"),
            "11. The PPP negotiation failed, that is, it didn't reach the point where at least one network protocol "
            "(e.g. IP) was running.");
  EXPECT_EQ(g.Query("pppox-0:lastConnectionError"), "ERROR_USER_DISCONNECT");
  // A peer line resets the delay: the next failure waits 2 s.
  g.Scenario("nas0", "local=10.9.0.10\nremote=10.9.0.1\n");
  ASSERT_TRUE(g.WaitQuery("pppox-0:connectionStatus", "Connected", 15000));
  // The option file quotes the password as pppd reads it (read while pppd
  // runs: a failed pppd's end removes it).
  EXPECT_EQ(g.root().Read(kFile0), "password \"a\\\"b\\\\c\"\n");
  g.Scenario("nas0", "fail=99\n");
  size_t before = g.Pc("start", "pppox-0").size();
  ASSERT_EQ(g.Cmd("pppox-0:restart"), 0);
  starts = g.WaitPc("start", "pppox-0", before + 1);
  ends = g.Pc("end", "pppox-0");
  ASSERT_EQ(starts.size(), before + 1);
  // The end before that start: on a loaded machine the new pppd may have
  // failed and ended too before the journal is read.
  auto stop = std::find_if(ends.rbegin(), ends.rend(),
                           [&](const gw::LoggedCall &e) { return e.time <= starts.back().time; });
  ASSERT_NE(stop, ends.rend());
  EXPECT_GE(Gap(*stop, starts.back()), 1.0);
  EXPECT_LE(Gap(*stop, starts.back()), 2.0 + gw::Scaled(2000) / 1000.0);
  EXPECT_EQ(stop->argv.back(), "report=stop");  // ended by the restart
  // Codes outside the table.
  EXPECT_TRUE(g.WaitQuery("pppox-0:exitReason", "99. Unknown exit code."));
  g.Scenario("nas0", "delay=0\n");  // connects, never gets an address
  size_t n = g.Pc("start", "pppox-0").size();
  starts = g.WaitPc("start", "pppox-0", n + 1, 10000);
  ASSERT_EQ(starts.size(), n + 1);
  std::string pid = starts.back().argv[3].substr(4);
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Query("pppox-0:connectionStatus") == "Connecting"; }, 3000));
  ASSERT_EQ(g.root().Box().Run({"/bin/kill", "-34", pid}).status, 0);
  EXPECT_TRUE(g.WaitQuery("pppox-0:exitReason", "34. Unknown exit code."));

  // pppd ends right after the peer's address: no connection is announced,
  // and the next start waits the 2 s of a fresh back-off.
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_IFACE_UP from=pppox-0"), 0);
  g.Scenario("nas0", "local=10.9.0.10\nremote=10.9.0.1\nnoecho=0\n");
  ASSERT_EQ(g.Cmd("pppox-0:restart"), 0);
  gw::LoggedCall dead, next;
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        for (auto &e : g.Pc("end", "pppox-0"))
          if (e.argv[4] == "exit=16") dead = e;
        for (auto &s : g.Pc("start", "pppox-0"))
          if (!dead.argv.empty() && s.time >= dead.time) return next = s, true;
        return false;
      },
      15000, 50));
  EXPECT_NEAR(Gap(dead, next), 2.0, 1.0);
  EXPECT_TRUE(g.Events("pppox-0").empty());
  EXPECT_NE(g.Query("pppox-0:connectionStatus"), "Connected");
}

TEST(Pppox, FollowsTheLowerLayerTheControllerAndTheCommands) {
  Gateway g(Settings("pppox-0", "<type>pppoe</type><ondemand>1</ondemand><idle>600</idle>"), false);
  ASSERT_TRUE(g.ready());
  for (const char *t : {"EVT_DEMAND_STARTED", "EVT_DEMAND_STOPPED"})
    ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=pppox-0"), 0);
  g.Scenario("nas0", "local=10.9.0.10\nremote=10.9.0.1\ndemand_wait=5\nidle_after=3\n");
  // No controller: nothing runs, the status stays Disconnected...
  ASSERT_EQ(g.Up("pppox-0", "nas0"), 0);
  EXPECT_EQ(g.Query("pppox-0:connectionStatus"), "Disconnected");
  // ...and pppd starts once the controller is there (within the back-off).
  ASSERT_TRUE(g.root().StartPc());
  ASSERT_EQ(g.WaitPc("start", "pppox-0", 1).size(), 1u);

  // Demand: first the placeholder address, then the real one; the idle end
  // restarts pppd.
  ASSERT_TRUE(g.WaitQuery("pppox-0:connectionStatus", "Connected"));
  Answer a = g.Req({Q("pppox-0:state")});
  ASSERT_GE(a.items.size(), 4u);
  EXPECT_EQ(a.items[2], (std::pair<std::string, std::string>{"pppox-0:state.localIP", "-"}));
  EXPECT_EQ(a.items[3], (std::pair<std::string, std::string>{"pppox-0:state.remoteIP", "-"}));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Events("pppox-0").size() >= 2; }, 8000, 50));
  auto ev = g.Events("pppox-0");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].find("type=EVT_DEMAND_STARTED"), std::string::npos);
  EXPECT_NE(ev[1].find("type=EVT_DEMAND_STOPPED"), std::string::npos);
  ASSERT_EQ(g.WaitPc("start", "pppox-0", 2, 12000).size(), 2u);

  // stop keeps pppd down; restart brings it back at once.
  ASSERT_EQ(g.Cmd("pppox-0:stop"), 0);
  ASSERT_EQ(g.WaitPc("end", "pppox-0", 2).size(), 2u);
  EXPECT_FALSE(gw::WaitUntil([&] { return g.Pc("start", "pppox-0").size() > 2; }, 4000, 100));
  ASSERT_EQ(g.Cmd("pppox-0:restart"), 0);
  ASSERT_EQ(g.WaitPc("start", "pppox-0", 3).size(), 3u);

  // The lower layer going down stops pppd and arms nothing; its return
  // starts pppd at once.
  ASSERT_EQ(g.Send("type=EVT_IFACE_DOWN from=rfc2684-0 to=pppox-0 data=" + Hex(Iface("nas0", 1))), 0);
  ASSERT_EQ(g.WaitPc("end", "pppox-0", 3).size(), 3u);
  EXPECT_FALSE(gw::WaitUntil([&] { return g.Pc("start", "pppox-0").size() > 3; }, 3000, 100));
  EXPECT_EQ(g.Query("pppox-0:lastConnectionError"), "ERROR_NO_CARRIER");
  ASSERT_EQ(g.Up("pppox-0", "nas0"), 0);
  auto starts = g.WaitPc("start", "pppox-0", 4);
  ASSERT_EQ(starts.size(), 4u);
  // A start asked while pppd stops runs at the end report, without delay.
  ASSERT_EQ(g.Cmd("pppox-0:stop"), 0);
  ASSERT_EQ(g.Send("type=EVT_LINKSTATE_UP from=eth-4 to=pppox-0 data=" + Hex(Iface("eth4", 0))), 0);
  starts = g.WaitPc("start", "pppox-0", 5);
  ASSERT_EQ(starts.size(), 5u);
  auto ends = g.Pc("end", "pppox-0");
  EXPECT_LT(Gap(ends.back(), starts.back()), 1.6);  // the back-off would wait 2 s
}

// The texts pppox builds on its own: the exit reason of any code (the table
// ends at 20) and the option file's password line.
TEST(PppoxTexts, ExitReasonAndPasswordLine) {
  const std::pair<int, const char *> reasons[] = {
      {0, "0. Pppd has not started yet.(Not a return value but an indicator added in pppox_orch)"},
      {20, "20. We failed to authenticate ourselves to the peer."},
      {21, "21. Unknown exit code."},
      {-1, "-1. Unknown exit code."},
      {255, "255. Unknown exit code."},
  };
  for (auto &r : reasons) {
    char text[256];
    PppoxExitReason(r.first, text, sizeof text);
    EXPECT_STREQ(text, r.second) << r.first;
  }
  char small[8];
  PppoxExitReason(21, small, sizeof small);
  EXPECT_STREQ(small, "21. Unk");

  const std::pair<const char *, const char *> lines[] = {
      {"a\\b\"c", "password \"a\\\\b\\\"c\""},
      {"\"\\", "password \"\\\"\\\\\""},
      {"", "password \"\""},
      {"x\ny", "password \"x\\ny\""},
  };
  for (auto &l : lines) {
    char text[64];
    PppoxPasswordLine(l.first, text, sizeof text);
    EXPECT_STREQ(text, l.second) << l.first;
  }
}

// A local address of 10.64.64.64 to 10.64.64.71 is pppd's placeholder while
// a demand link waits: reported as no address. Its neighbours are real.
TEST(Pppox, PlaceholderAddressesReadAsNone) {
  const char *const locals[] = {"10.64.64.63", "10.64.64.64", "10.64.64.71", "10.64.64.72"};
  std::string instances;
  for (int i = 0; i < 4; i++) instances += Settings("pppox-" + std::to_string(i), "<type>pppoe</type>");
  Gateway g(instances);
  ASSERT_TRUE(g.ready());
  for (int i = 0; i < 4; i++) {
    std::string lower = "nas" + std::to_string(i);
    g.Scenario(lower, std::string("local=") + locals[i] + "\nremote=10.9.0.1\n");
    ASSERT_EQ(g.Up("pppox-" + std::to_string(i), lower.c_str()), 0);
  }
  for (int i = 0; i < 4; i++) {
    std::string inst = "pppox-" + std::to_string(i);
    ASSERT_TRUE(g.WaitQuery(inst + ":connectionStatus", "Connected", 15000)) << inst;
    std::string local = "<none>";
    for (auto &kv : g.Req({Q(inst + ":state")}).items)
      if (kv.first == inst + ":state.localIP") local = kv.second;
    bool placeholder = i == 1 || i == 2;
    EXPECT_EQ(local, placeholder ? "-" : locals[i]) << inst;
  }
}

// A placeholder DNS server from a 3G modem: when the timer for it expires,
// pppd is stopped and started again at its end report, never beside itself.
TEST(Pppox, RestartsPppdAfterThePlaceholderDns) {
  Gateway g(Settings("pppox-0", "<type>pppoe</type><username></username>"));
  ASSERT_TRUE(g.ready());
  g.Scenario("USB0", "local=10.9.0.10\nremote=10.9.0.1\ndns1=10.11.12.1\ndns2=10.11.12.2\n");
  ASSERT_EQ(g.Up("pppox-0", "USB0"), 0);
  ASSERT_TRUE(g.WaitQuery("pppox-0:connectionStatus", "Connected"));
  // The placeholder armed timer 43 for 10 s; fire it now.
  Answer t = g.Req({Q("tmrmgr-0:list", "43")});
  ASSERT_EQ(t.items.size(), 4u);
  EXPECT_EQ(t.items[0].second, "pppox-0");
  EXPECT_EQ(t.items[2].second, "10");
  ASSERT_EQ(g.Send("type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=pppox-0 data=2b000000"), 0);
  auto starts = g.WaitPc("start", "pppox-0", 2);
  ASSERT_EQ(starts.size(), 2u) << g.root().Read("/var/log/pc.log");
  auto ends = g.Pc("end", "pppox-0");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].argv[3], starts[0].argv[3]);  // the first pppd ended...
  EXPECT_EQ(ends[0].argv[4], "exit=6");
  EXPECT_GE(Gap(ends[0], starts[1]), 0.0);  // ...before the second began,
  EXPECT_LT(Gap(ends[0], starts[1]), 1.6);  // at once, not after a back-off
  EXPECT_TRUE(g.Pc("ignored", "pppox-0").empty());
  EXPECT_TRUE(g.Pc("queued", "pppox-0").empty());
  Words asked;
  for (auto &r : g.Pc("record", "pppox-0")) asked.push_back(r.argv[3]);
  EXPECT_EQ(asked, (Words{"start", "stop", "start"}));
}

}  // namespace
