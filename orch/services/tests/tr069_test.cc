// The TR-069 module from outside: orch-probe and the stand-in process
// controller in a namespace box with its own network and IPC namespaces,
// a fake agent (listens on the liveness port) as /usr/bin/agent, the tr069
// chains made as the security start makes them, and agent's queue read
// with msgrcv through python ctypes. Events of managers not built here are
// sent by the probe; timers due in 30 s are read from the timer list and
// their expiry sent by the probe in the timer manager's name (where a real
// expiry could come too on a loaded machine, the case deletes the real
// timer in the request that lists it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "fwimage.h"
#include "gw/be.h"
#include "gw/testkill.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "orch_fixture.h"
#include "tr069c_orch.h"
#include "orch_trace.h"

namespace {

const std::string kTests = GW_SOURCE_DIR "/orch/services/tests/";
// Debian's interpreter by its path: a wrapper earlier on PATH costs
// seconds a start.
const char kPython[] = "/usr/bin/python3";

using orchtest::Hex;

std::string Unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

struct Msg {
  long type;
  std::string bytes;  // as msgrcv gave them, NUL included
};

// The timers 9 among tr069-0's armed for 3 s: a Download due within 10 s.
long ShortArms(const std::multimap<uint32_t, std::pair<int, int>> &t) {
  return std::count_if(t.lower_bound(9), t.upper_bound(9), [](const auto &e) { return e.second.first == 3; });
}

class Gw {
 public:
  explicit Gw(bool pc, const std::string &config = "") : root_(true, "TESTPROD", true) {
    if (!root_.Made()) return;
    if (!config.empty()) std::ofstream(R("/etc/config.xml")) << config;
    // The fake agent is the device's /usr/bin/agent.
    unlink(R("/usr/bin/agent").c_str());
    std::ifstream src(kTests + "fake_agent.py");
    std::ofstream(R("/usr/bin/agent")) << src.rdbuf();
    chmod(R("/usr/bin/agent").c_str(), 0755);
    // The chains as the security manager's start makes them.
    for (auto &args : std::vector<std::vector<std::string>>{{"-t", "filter", "-N", "tr069-filter"},
                                                          {"-t", "nat", "-N", "tr069-dnat"},
                                                          {"-t", "filter", "-A", "INPUT", "-j", "tr069-filter"},
                                                          {"-t", "nat", "-A", "PREROUTING", "-j", "tr069-dnat"}}) {
      std::vector<std::string> argv{"iptables"};
      argv.insert(argv.end(), args.begin(), args.end());
      if (box().Run(argv).status != 0) return;
    }
    if (pc && !root_.StartPc()) return;
    ready_ = root_.Start(ORCH_PROBE_BIN);
    Watch();
  }
  ~Gw() {
    StopListener();
    Unwatch();
  }
  bool ready() const { return ready_; }
  gw::NsBox &box() { return root_.Box(); }
  OrchRoot &root() { return root_; }
  std::string R(const std::string &rel) const { return root_.Root() + rel; }
  std::string Read(const std::string &rel) const { return root_.Read(rel); }

  Answer Req(const std::vector<Item> &items, const char *who = nullptr) {
    if (who) {
      Client c(who);
      return c.Request(items, gw::Scaled(15000));
    }
    return c_.Request(items, gw::Scaled(15000));
  }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  std::string Query(const std::string &key) {
    Answer a = Req({Q(key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  // A key of tr069-0 read in a transaction of its own: status and value.
  std::pair<int, std::string> Get(const std::string &key) {
    Answer a = Req({C("cfgmgr-0:begin_transaction", "tr069-0"), {UIKEY_GET, "tr069-0:" + key, ""}});
    Cmd("cfgmgr-0:end_transaction", "tr069-0");
    return {a.status, a.items.empty() ? "<none>" : a.items.back().second};
  }
  // Sets tr069-0's keys in one committed transaction.
  int Set(const std::vector<std::pair<std::string, std::string>> &kv, const char *who = nullptr) {
    std::vector<Item> items{C("cfgmgr-0:begin_transaction", "tr069-0")};
    for (auto &p : kv) items.push_back({UIKEY_SET, "tr069-0:" + p.first, p.second});
    items.push_back(C("cfgmgr-0:commit", "tr069-0"));
    items.push_back(C("cfgmgr-0:end_transaction", "tr069-0"));
    return Req(items, who).status;
  }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  // Every event sent so far, and those they caused, handled.
  void Settle() {
    Send("type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    std::string want = "generator=mark-" + std::to_string(marks_++);
    gw::WaitUntil(
        [&] {
          for (auto &kv : Req({Q("probe-0:events")}).items)
            if (kv.second.find(want) != std::string::npos) return true;
          return false;
        },
        5000, 20);
  }
  void Event(const std::string &type, const std::string &from, const void *data = nullptr, size_t n = 0) {
    std::string w = "type=" + type + " from=" + from;
    if (n) w += " data=" + Hex(data, n);
    ASSERT_EQ(Send(w), 0) << w;
    Settle();
  }
  void Fire(uint32_t id) {
    ASSERT_EQ(Send("type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=" + Hex(&id, sizeof id)), 0);
    Settle();
  }
  void GwAssigned(const char *ifname = "ppp0") {
    IpInfo_s ip;
    std::memset(&ip, 0, sizeof ip);
    PayloadSetText(ip.ifname, sizeof ip.ifname, ifname);
    PayloadSetText(ip.ip, sizeof ip.ip, "10.1.1.2");
    Event("EVT_DEFAULT_GW_ASSIGNED", "route-0", &ip, sizeof ip);
  }
  // tr069-0's pending timers: id -> (period, seconds left) of each.
  std::multimap<uint32_t, std::pair<int, int>> Timers() { return TimersIn(Req({Q("tmrmgr-0:list")}).items); }
  // tr069-0:delayeddtimer VALUE for a case that steps timer 9 by hand: one
  // request arms it, lists the timers as the arm left them and deletes the
  // arm (the newest timer 9). orch takes a request's items in turn, so no
  // expiry comes between, however slowly the machine runs. The timers as
  // listed; none when the request failed.
  // FireHeld(ID) sends timer ID's expiry by hand the same way: one request
  // lists the timers and deletes the real one. A timer that is gone has
  // fired on its own already (a loaded machine took its period), and its
  // expiry is not sent twice. The period it was listed with, 0 when it had
  // fired, -1 when orch did not answer.
  int FireHeld(uint32_t id) {
    Answer a = Req({Q("tmrmgr-0:list"), C("probe-0:untimer", "tr069-0 " + std::to_string(id))});
    if (!a.got) return -1;
    if (a.status != 0) return 0;
    auto t = TimersIn(a.items);
    auto it = t.find(id);
    int period = it == t.end() ? -1 : it->second.first;
    Fire(id);
    return period;
  }
  std::multimap<uint32_t, std::pair<int, int>> DelayHeld(const std::string &value) {
    Answer a = Req({C("tr069-0:delayeddtimer", value), Q("tmrmgr-0:list"), C("probe-0:untimer", "tr069-0 9")});
    EXPECT_EQ(a.status, 0) << value;
    return a.status == 0 ? TimersIn(a.items) : std::multimap<uint32_t, std::pair<int, int>>{};
  }
  std::multimap<uint32_t, std::pair<int, int>> TimersIn(const std::vector<std::pair<std::string, std::string>> &items) {
    std::map<std::string, std::map<std::string, std::string>> by;
    for (auto &kv : items) {
      if (kv.first.rfind("tmrmgr-0:", 0) != 0) continue;
      std::string k = kv.first.substr(kv.first.find(':') + 1);
      size_t dot = k.find('.');
      by[k.substr(0, dot)][k.substr(dot + 1)] = kv.second;
    }
    std::multimap<uint32_t, std::pair<int, int>> out;
    for (auto &t : by)
      if (t.second["module_id"] == "tr069-0")
        out.insert({static_cast<uint32_t>(std::stoul(t.second["timer_id"])), {std::stoi(t.second["period"]), std::stoi(t.second["left"])}});
    return out;
  }
  // A reader of agent's queue that logs each message as it comes.
  void Watch() { watcher_ = box().Spawn({kPython, kTests + "msgq.py", root_.Root(), "watch"}); }
  void Unwatch() {
    if (watcher_ > 0) {
      kill(watcher_, SIGKILL);
      waitpid(watcher_, nullptr, 0);
    }
    watcher_ = -1;
  }
  // The messages read from agent's queue since the last call.
  std::vector<Msg> Queue() {
    std::string log = Read("/var/log/agentq.log");
    size_t end = log.rfind('\n');
    std::string fresh = end == std::string::npos || end + 1 <= seen_ ? "" : log.substr(seen_, end + 1 - seen_);
    seen_ += fresh.size();
    std::vector<Msg> out;
    for (auto &l : Lines(fresh)) {
      size_t sp = l.find(' ');
      if (sp != std::string::npos) out.push_back({std::stol(l.substr(0, sp)), Unhex(l.substr(sp + 1))});
    }
    return out;
  }
  // The texts of the messages, waiting until at least n came.
  std::vector<std::string> Texts(size_t n, int ms = 20000) {
    std::vector<std::string> got;
    gw::WaitUntil(
        [&] {
          for (auto &m : Queue()) {
            EXPECT_EQ(m.type, 3);
            EXPECT_FALSE(m.bytes.empty());
            EXPECT_EQ(m.bytes.back(), '\0');
            got.push_back(m.bytes.substr(0, m.bytes.size() - 1));
          }
          return got.size() >= n;
        },
        ms, 50);
    return got;
  }
  bool StartListener() {
    if (listener_ > 0) return true;
    unlink(R("/var/log/fakeagent.log").c_str());
    listener_ = box().Spawn({kPython, kTests + "fake_agent.py"});
    return gw::WaitUntil([&] { return Read("/var/log/fakeagent.log").find("start") != std::string::npos; }, 20000);
  }
  void StopListener() {
    if (listener_ <= 0) return;
    kill(listener_, SIGKILL);
    waitpid(listener_, nullptr, 0);
    listener_ = -1;
    unlink(R("/var/log/fakeagent.log").c_str());
  }
  // Journal lines of the process controller whose fields begin so.
  size_t Pc(const std::vector<std::string> &head) {
    size_t n = 0;
    for (auto &c : gw::ParseCallLog(Read("/var/log/pc.log")))
      if (c.argv.size() >= head.size() && std::equal(head.begin(), head.end(), c.argv.begin())) n++;
    return n;
  }
  bool WaitPc(const std::vector<std::string> &head, size_t n) {
    return gw::WaitUntil([&] { return Pc(head) >= n; }, 30000, 50);
  }
  // Starts agent as a gateway assignment does, 30 s later.
  bool StartAgent() {
    size_t before = Pc({"start", "tr069-0", "tr069"});
    unlink(R("/var/log/fakeagent.log").c_str());
    GwAssigned();
    Fire(5);
    return WaitPc({"start", "tr069-0", "tr069"}, before + 1) &&
           gw::WaitUntil([&] { return Read("/var/log/fakeagent.log").find("start") != std::string::npos; }, 20000);
  }
  // Starts orch again; a loaded machine may take longer than the root's
  // own wait, so a late first answer counts too.
  bool StartOrch() {
    return root_.Start(ORCH_PROBE_BIN) || gw::WaitUntil([&] { return Req({Q("tmrmgr-0:list")}).got; }, 30000, 100);
  }
  std::string Py(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kPython, kTests + "dlconf.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return box().Run(argv, gw::Scaled(60000)).out;
  }
  std::string Ipt(const char *table, const char *chain) {
    return box().Run({"iptables", "-t", table, "-S", chain}).out;
  }
  bool Exists(const std::string &rel) { return access(R(rel).c_str(), F_OK) == 0; }
  std::string Log() {
    std::string all;
    for (auto &kv : Req({Q("logger-0:getlog", "1000")}).items) all += kv.second + "\n";
    return all;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
  int marks_ = 0;
  pid_t listener_ = -1, watcher_ = -1;
  size_t seen_ = 0;
};

long Now() { return static_cast<long>(std::time(nullptr)); }

// dl.conf holding a stored Download (state 0) with its command key.
void WriteDownload(const std::string &path, const std::string &key) {
  std::string rec(4 + 1656, '\0');
  rec.replace(4, key.size(), key);
  rec.replace(4 + 98, 15, "http://h/fw.bin");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << rec;
}

// Each case starts from a gateway of its own: agent down, no listener on
// its port.
class Tr069 : public testing::Test {
 protected:
  void SetUp() override { gw_ = std::make_unique<Gw>(true); }
  std::unique_ptr<Gw> gw_;
};

TEST_F(Tr069, StartStopAndChains) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  // A gateway arms the first start 30 s ahead; a second one re-arms it.
  g.GwAssigned();
  auto t = g.Timers();
  ASSERT_EQ(t.count(5), 1u);
  EXPECT_EQ(t.find(5)->second.first, 30);
  EXPECT_GE(t.find(5)->second.second, 30 - gw::Scaled(5000) / 1000);  // a loaded machine takes its time
  g.GwAssigned();
  EXPECT_EQ(g.Timers().count(5), 1u);
  EXPECT_EQ(g.Pc({"start", "tr069-0"}), 0u);
  g.Fire(5);
  ASSERT_TRUE(g.WaitPc({"start", "tr069-0", "tr069"}, 1));
  // The record: flags 5, the program, no arguments, no patterns.
  EXPECT_EQ(g.Pc({"record", "tr069-0", "tr069", "start", "flags=5", "path=/usr/bin/agent"}), 1u);
  for (auto &c : gw::ParseCallLog(g.Read("/var/log/pc.log")))
    if (c.argv.size() > 3 && c.argv[0] == "record" && c.argv[1] == "tr069-0" && c.argv[3] == "start") {
      std::string all;
      for (auto &w : c.argv) all += w + "|";
      EXPECT_EQ(c.argv.size(), 6u) << all;
    }
  t = g.Timers();
  EXPECT_EQ(t.count(6), 1u);
  EXPECT_EQ(t.count(12), 1u);
  // A second start (the gateway came again while agent runs) restarts it
  // once agent is between sessions: while a session holds agent's session
  // lock, the restart waits (and checks each second); the rules are
  // replaced, not added.
  int session = open(g.R("/var/run/agent_session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(session, 0);
  ASSERT_EQ(flock(session, LOCK_EX), 0);
  g.GwAssigned();
  g.Fire(5);
  EXPECT_EQ(g.Timers().count(13), 1u);
  EXPECT_EQ(g.Pc({"stop", "tr069-0", "tr069"}), 0u);
  close(session);
  ASSERT_TRUE(g.WaitPc({"start", "tr069-0", "tr069"}, 2));
  EXPECT_EQ(g.Timers().count(13), 0u);
  g.Settle();
  EXPECT_EQ(g.Ipt("nat", "tr069-dnat"),
            "-N tr069-dnat\n-A tr069-dnat -i ppp0 -p tcp -m tcp --dport 1050 -j ACCEPT\n")
      << g.root().Out();
  EXPECT_EQ(g.Ipt("filter", "tr069-filter"),
            "-N tr069-filter\n-A tr069-filter -i ppp0 -p tcp -m tcp --dport 1050 -j ACCEPT\n");
  // The gateway goes: agent stops 30 s later.
  g.Event("EVT_DEFAULT_GW_RELEASED", "route-0");
  t = g.Timers();
  ASSERT_EQ(t.count(10), 1u);
  EXPECT_EQ(t.find(10)->second.first, 30);
  g.Fire(10);
  EXPECT_TRUE(g.WaitPc({"stop", "tr069-0", "tr069"}, 2));
  // A dial-on-demand link waiting: the first start does not start agent.
  g.Event("EVT_DEMAND_STARTED", "pppox-0");
  g.GwAssigned();
  g.Fire(5);
  g.Settle();
  EXPECT_EQ(g.Pc({"start", "tr069-0", "tr069"}), 2u);
  // Disabled: a gateway arms nothing.
  g.Event("EVT_DEMAND_STOPPED", "pppox-0");
  ASSERT_EQ(g.Set({{"ENABLED", "0"}}), 0);
  ASSERT_EQ(g.Cmd("tr069-0:apply"), 0);
  g.GwAssigned();
  EXPECT_EQ(g.Timers().count(5), 0u);
  EXPECT_EQ(g.Get("ENABLED").second, "0");
}

TEST_F(Tr069, QueueMessages) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  // Every agent started so far has ended.
  ASSERT_TRUE(gw::WaitUntil(
      [&] { return g.Pc({"end", "tr069-0", "tr069"}) >= g.Pc({"start", "tr069-0", "tr069"}); }, 30000, 50));
  // send_cli needs a live agent.
  EXPECT_EQ(g.Cmd("tr069-0:send_cli", "5 300"), 0);
  ASSERT_TRUE(g.StartListener());
  EXPECT_EQ(g.Cmd("tr069-0:send_cli", "5 300"), 0);
  std::vector<Msg> q;
  gw::WaitUntil(
      [&] {
        for (auto &m : g.Queue()) q.push_back(m);
        return !q.empty();
      },
      20000, 50);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].type, 3);
  EXPECT_EQ(q[0].bytes, std::string("5 300\0", 6));
  EXPECT_EQ(g.Cmd("tr069-0:GPV", ""), 0);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"99 InternetGatewayDevice."});
  int32_t up[2] = {1, 3}, down[2] = {3, 1};
  g.Event("EVT_ROUTE_ENTRY", "route-0", up, sizeof up);
  g.Event("EVT_ROUTE_ENTRY", "route-0", down, sizeof down);
  // With the indexes that went and came, the entries are named by their
  // indexes, one a message, whatever the counts.
  int32_t change[7] = {3, 2, 2, 1, 1, 5, 9};
  g.Event("EVT_ROUTE_ENTRY", "route-0", change, sizeof change);
  char wan[128] = {};
  std::strcpy(wan, "pppoe");
  std::strcpy(wan + 32, "pppox-0");
  std::strcpy(wan + 64, "dhcp");
  std::strcpy(wan + 96, "dhcpc-0");
  g.Event("EVT_WAN_TYPE_CHANGED", "wan-0", wan, sizeof wan);
  std::strcpy(wan, "dhcp");  // IP to IP: nothing
  std::strcpy(wan + 64, "static");
  g.Event("EVT_WAN_TYPE_CHANGED", "wan-0", wan, sizeof wan);
  EXPECT_EQ(g.Texts(7), (std::vector<std::string>{
                            "6 InternetGatewayDevice.Layer3Forwarding.Forwarding. 2 "
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding. 3",
                            "7 InternetGatewayDevice.Layer3Forwarding.Forwarding.3. "
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.2.",
                            "7 InternetGatewayDevice.Layer3Forwarding.Forwarding.1.",
                            "7 InternetGatewayDevice.Layer3Forwarding.Forwarding.5.",
                            "6 InternetGatewayDevice.Layer3Forwarding.Forwarding. 9",
                            "7 InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.",
                            "6 InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection. 1",
                        }));
  // A full queue drops the message; orch goes on answering.
  g.Unwatch();
  ASSERT_EQ(g.box().Run({kPython, kTests + "msgq.py", g.root().Root(), "fill"}, gw::Scaled(60000)).status, 0);
  // Were the send to block on the full queue, orch would never answer
  // the request that follows.
  EXPECT_EQ(g.Cmd("tr069-0:send_cli", "5 300"), 0);
  Answer a = g.Req({Q("tr069-0:getCRPort")});
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0], (std::pair<std::string, std::string>{"tr069-0:CR Port", "1050"}));
  gw::NsResult left = g.box().Run({kPython, kTests + "msgq.py", g.root().Root(), "read"}, gw::Scaled(60000));
  EXPECT_EQ(left.out.find(Hex("5 300", 5)), std::string::npos);
  EXPECT_NE(left.out.find(Hex(std::string(999, 'x').data(), 999)), std::string::npos);
  g.Watch();
}

TEST_F(Tr069, DelayedDownloads) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  ASSERT_TRUE(g.StartListener());
  const std::string dl = g.R("/var/asd/dl.conf");
  // Due in 30 days, past what a millisecond period holds: timer 9 waits
  // half an hour at a time (a clock set meanwhile costs at most that), and
  // an expiry before the due time only waits on.
  g.Queue();
  WriteDownload(dl, "K6");
  long due = Now() + 30L * 86400;
  ASSERT_EQ(g.Cmd("tr069-0:delayeddtimer", std::to_string(due) + ":K6"), 0);
  auto t = g.Timers();
  ASSERT_EQ(t.count(9), 1u);
  EXPECT_EQ(t.find(9)->second.first, 1800);
  EXPECT_GE(t.find(9)->second.second, 1700);
  g.Fire(9);
  t = g.Timers();
  ASSERT_EQ(t.count(9), 2u);
  for (auto it = t.lower_bound(9); it != t.upper_bound(9); ++it) EXPECT_EQ(it->second.first, 1800);
  // The window check after a start of agent leaves one timer per waiting
  // slot, however many were armed before.
  g.Fire(6);
  t = g.Timers();
  ASSERT_EQ(t.count(9), 1u);
  EXPECT_EQ(t.find(9)->second.first, 1800);
  EXPECT_TRUE(g.Exists("/var/asd/ktp_dl1.conf"));
  EXPECT_FALSE(g.Exists("/var/asd/dl.conf"));
  EXPECT_TRUE(g.Queue().empty());
  // Its due time reached (the record moved to now): the next expiry runs it.
  std::string tmr = g.Read("/var/asd/tmr.conf");
  ASSERT_EQ(tmr.size(), 40u);
  EXPECT_EQ(Hex(tmr.data() + 36, 4), Hex(std::string{char(due >> 24), char(due >> 16), char(due >> 8), char(due)}.data(), 4));
  uint32_t now = static_cast<uint32_t>(Now());
  for (int i = 0; i < 4; i++) tmr[36 + i] = static_cast<char>(now >> (24 - 8 * i));
  std::ofstream(g.R("/var/asd/tmr.conf")) << tmr;
  g.Fire(9);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"10"});
  EXPECT_EQ(g.Read("/var/asd/dl.conf").substr(4, 2), "K6");
  EXPECT_FALSE(g.Exists("/var/asd/ktp_dl1.conf"));
  std::ofstream(dl, std::ios::trunc);  // agent ran it and reported it
  // Due in 5 s: parked with its due time, back after about 3 s and "10".
  WriteDownload(dl, "K1");
  due = Now() + 5;
  t = g.DelayHeld(std::to_string(due) + ":K1");
  tmr = g.Read("/var/asd/tmr.conf");
  ASSERT_EQ(tmr.size(), 40u);
  EXPECT_EQ(tmr.substr(0, 3), std::string("K1\0", 3));
  EXPECT_EQ(Hex(tmr.data() + 36, 4), Hex(std::string{char(due >> 24), char(due >> 16), char(due >> 8), char(due)}.data(), 4));
  EXPECT_TRUE(g.Exists("/var/asd/ktp_dl1.conf"));
  EXPECT_FALSE(g.Exists("/var/asd/dl.conf"));
  // Due within 10 s: timer 9 is armed 3 s ahead (beside the long wait left
  // above); its expiry (by hand: the arm was deleted) is sent now.
  ASSERT_EQ(t.count(9), 2u);
  EXPECT_EQ(ShortArms(t), 1);
  g.Fire(9);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"10"});
  EXPECT_EQ(g.Py({"show", dl}), "0\n");
  EXPECT_FALSE(g.Exists("/var/asd/tmr.conf"));
  EXPECT_FALSE(g.Exists("/var/asd/ktp_dl1.conf"));
  // Two in a row both run, in turn: the second waits for dl.conf.
  WriteDownload(dl, "K3");
  ASSERT_EQ(ShortArms(g.DelayHeld(std::to_string(Now() + 4) + ":K3")), 1);
  WriteDownload(dl, "K4");
  ASSERT_EQ(ShortArms(g.DelayHeld(std::to_string(Now() + 5) + ":K4")), 1);
  EXPECT_TRUE(g.Exists("/var/asd/ktp_dl2.conf"));
  g.Fire(9);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"10"});
  EXPECT_TRUE(g.Exists("/var/asd/ktp_dl2.conf"));
  EXPECT_EQ(g.Read("/var/asd/dl.conf").substr(4, 2), "K3");
  std::ofstream(dl, std::ios::trunc);  // agent ran it and reported it
  g.Fire(9);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"10"});
  EXPECT_EQ(g.Read("/var/asd/dl.conf").substr(4, 2), "K4");
  EXPECT_FALSE(g.Exists("/var/asd/ktp_dl2.conf"));
  std::ofstream(dl, std::ios::trunc);
  // Due while agent is down: parked until the window check after its start
  // (due already, so that check, not a timer it arms, starts it).
  g.StopListener();
  WriteDownload(dl, "K5");
  ASSERT_EQ(ShortArms(g.DelayHeld(std::to_string(Now() - 1) + ":K5")), 1);
  g.Fire(9);
  EXPECT_TRUE(g.Exists("/var/asd/ktp_dl1.conf"));
  EXPECT_FALSE(g.Exists("/var/asd/dl.conf"));
  ASSERT_TRUE(g.StartListener());
  g.Fire(6);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"10"});
  EXPECT_EQ(g.Read("/var/asd/dl.conf").substr(4, 2), "K5");
  std::ofstream(dl, std::ios::trunc);
  // Restored from flash 2 h after its due time: a failed TransferComplete.
  tmr.assign(40, '\0');
  tmr.replace(0, 2, "K2");
  uint32_t past = static_cast<uint32_t>(Now() - 7200);
  for (int i = 0; i < 4; i++) tmr[36 + i] = static_cast<char>(past >> (24 - 8 * i));
  std::ofstream(g.R("/var/asd/tmr.conf")) << tmr;
  WriteDownload(g.R("/var/asd/ktp_dl1.conf"), "K2");
  g.Fire(6);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"11"});
  std::vector<std::string> rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "1");
  EXPECT_EQ(rec[1].substr(0, rec[1].rfind('|')), "K2|9010|Download failed|0");
  EXPECT_FALSE(g.Exists("/var/asd/tmr.conf"));
  EXPECT_FALSE(g.Exists("/var/asd/ktp_dl1.conf"));
  struct stat st;
  ASSERT_EQ(stat(dl.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three slots park three Downloads due tomorrow; a fourth finds none free
  // and is answered at once as a failed TransferComplete.
  const char *const parks[][3] = {{"K11", "/var/asd/tmr.conf", "/var/asd/ktp_dl1.conf"},
                                  {"K12", "/var/asd/tmr2.conf", "/var/asd/ktp_dl2.conf"},
                                  {"K13", "/var/asd/tmr3.conf", "/var/asd/ktp_dl3.conf"}};
  for (auto &park : parks) {
    WriteDownload(dl, park[0]);
    ASSERT_EQ(g.Cmd("tr069-0:delayeddtimer", std::to_string(Now() + 86400) + ":" + park[0]), 0);
    EXPECT_EQ(g.Read(park[1]).substr(0, 4), std::string(park[0]) + '\0') << park[0];
    EXPECT_EQ(g.Read(park[2]).substr(4, 3), park[0]);
    EXPECT_FALSE(g.Exists("/var/asd/dl.conf")) << park[0];
  }
  WriteDownload(dl, "K14");
  ASSERT_EQ(g.Cmd("tr069-0:delayeddtimer", std::to_string(Now() + 86400) + ":K14"), 0);
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"11"});
  rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "1");
  EXPECT_EQ(rec[1].substr(0, rec[1].rfind('|')), "K14|9010|Download failed|0");
  for (auto &park : parks) {
    EXPECT_EQ(g.Read(park[2]).substr(4, 3), park[0]);  // the parked ones kept
    unlink(g.R(park[1]).c_str());
    unlink(g.R(park[2]).c_str());
  }
  std::ofstream(dl, std::ios::trunc);
}

TEST_F(Tr069, Notification) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  // agent itself listens now.
  ASSERT_EQ(g.Set({{"ENABLED", "1"}}), 0);
  ASSERT_EQ(g.Cmd("tr069-0:apply"), 0);
  g.Settle();
  g.Queue();
  std::string noti =
      "cfg tr069-0 settings/ManagementServer/PeriodicInformInterval InternetGatewayDevice.A\n"
      "cfg tr069-0 settings/ManagementServer/Username InternetGatewayDevice.U\n"
      "evt dsl-0 EVT_DSLSTATS_CHANGE#dl_snr InternetGatewayDevice.D\n"
      "cfg tr069-0 settings/ManagementServer/ConnectionRequestURL InternetGatewayDevice.C\n";
  std::vector<std::string> longs;
  for (int i = 0; i < 20; i++) {
    longs.push_back("InternetGatewayDevice.L" + std::to_string(100 + i) + "." + std::string(200, 'x'));
    noti += "cfg tr069-0 settings/ManagementServer/PeriodicInformEnable " + longs.back() + "\n";
  }
  std::ofstream(g.R("/var/tr069/noti.conf")) << noti;
  for (const char *leaf : {"PeriodicInformInterval", "Username", "ConnectionRequestURL", "PeriodicInformEnable"})
    ASSERT_EQ(g.Cmd("cfgmgr-0:add_attribute", std::string("tr069-0 settings/ManagementServer/") + leaf + " noti=1"),
              0);
  ASSERT_EQ(g.Cmd("tr069-0:refresh_noti"), 0);
  // While agent is down changes wait: sent 30 s after its start, in order
  // of first change.
  uint32_t bit0 = 1u, bit9 = 1u << 9;
  char dsl[232] = {};
  std::memcpy(dsl, &bit0, 4);
  g.Event("EVT_DSLSTATS_CHANGE", "dsl-0", dsl, sizeof dsl);  // ul_attn: no line
  ASSERT_EQ(g.Set({{"ACSUSERNAME", "u1"}}), 0);
  std::memcpy(dsl, &bit9, 4);
  g.Event("EVT_DSLSTATS_CHANGE", "dsl-0", dsl, sizeof dsl);
  ASSERT_EQ(g.Set({{"ACSUSERNAME", "u2"}}), 0);
  ASSERT_TRUE(g.StartAgent());
  int period = g.FireHeld(11);
  EXPECT_TRUE(period == 30 || period == 0) << period;  // 0: it had fired itself
  EXPECT_EQ(g.Texts(1), std::vector<std::string>{"2 InternetGatewayDevice.U InternetGatewayDevice.D"});
  // agent's own commits are not reported; commits of one path soon after
  // the first give one message on the timer the first armed (3 timer
  // seconds: 2 to 3 s). On a loaded machine the three commits may span
  // more than that: the later ones then give a second message of the same
  // path, never a sooner one.
  ASSERT_EQ(g.Set({{"CONNECTIONREQUESTURL", "http://x"}}, "tr069-client"), 0);
  auto first = std::chrono::steady_clock::now();
  for (const char *v : {"300", "301", "302"}) ASSERT_EQ(g.Set({{"PERIODICINFORMINTERVAL", v}}), 0);
  auto last = std::chrono::steady_clock::now();
  std::vector<std::string> got = g.Texts(1);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_EQ(got, std::vector<std::string>{"2 InternetGatewayDevice.A"});
  EXPECT_GE(waited, 1.9);
  EXPECT_LE(waited, 10.0 * gw::TimeScale());
  if (std::chrono::duration<double>(last - first).count() >= 1.9) {
    got = g.Texts(1, 5000);  // the later commits' message, if they missed the first
    if (!got.empty()) EXPECT_EQ(got, std::vector<std::string>{"2 InternetGatewayDevice.A"});
  }
  // 5000 characters of paths: several messages of whole paths.
  ASSERT_EQ(g.Set({{"PERIODICINFORMENABLE", "0"}}), 0);
  got = g.Texts(2);
  ASSERT_GE(got.size(), 2u) << (got.empty() ? "" : got[0]);
  std::vector<std::string> paths;
  for (auto &m : got) {
    EXPECT_LE(m.size(), 4095u);
    ASSERT_EQ(m.rfind("2 ", 0), 0u);
    std::istringstream words(m.substr(2));
    std::string w;
    while (words >> w) paths.push_back(w);
  }
  EXPECT_EQ(paths, longs);
}

TEST_F(Tr069, FilesAndKeys) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  // The ACS settings file: 8 lines, owner only.
  ASSERT_EQ(g.Set({{"ACSURL", "http://acs.example:7547/"}, {"ACSPASSWORD", "s3cret"}}), 0);
  ASSERT_EQ(g.Req({C("cfgmgr-0:begin_transaction", "tr069-0"), {UIKEY_GET, "tr069-0:update_managementserver_info", ""},
                   C("cfgmgr-0:end_transaction", "tr069-0")})
                .status,
            0);
  std::vector<std::string> lines = Lines(g.Read("/var/tr069serverinfo.conf"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "http://acs.example:7547/");
  EXPECT_EQ(lines[2], "s3cret");
  EXPECT_EQ(lines[7], "1050");
  struct stat st;
  ASSERT_EQ(stat(g.R("/var/tr069serverinfo.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The agent's remote log address.
  ASSERT_EQ(g.Set({{"AGENTSYSLOGSERVERIP", "10.0.0.9"}}), 0);
  EXPECT_EQ(g.Read("/var/asd/logger.conf"), "4\n3\n30\n0\n10.0.0.9");
  EXPECT_NE(g.Read("/var/log/nvs.calls").find("nvs\t-o\twrite\t-t\tasd"), std::string::npos);
  EXPECT_EQ(g.Get("AGENTSYSLOGSERVERIP").second, "10.0.0.9");
  ASSERT_EQ(g.Set({{"AGENTSYSLOGSERVERIP", ""}}), 0);
  EXPECT_FALSE(g.Exists("/var/asd/logger.conf"));
  // The provisioning code is kept and read back.
  EXPECT_EQ(g.Get("provisioningcode"), std::make_pair(0, std::string()));
  ASSERT_EQ(g.Set({{"provisioningcode", "PC.7"}}), 0);
  EXPECT_EQ(g.Get("provisioningcode"), std::make_pair(0, std::string("PC.7")));
  // A key agent asks for that the module does not have.
  EXPECT_EQ(g.Cmd("tr069-0:firstusedate"), 2);
  EXPECT_NE(g.Cmd("tr069-0:config_save"), 0);
  // The boot event: a new ACS URL asks for a bootstrap, which outlives a
  // restart of orch until agent reports it.
  auto event_conf = [&] { return Hex(g.Read("/var/asd/event.conf").data(), g.Read("/var/asd/event.conf").size()); };
  ASSERT_EQ(g.Set({{"EVENT", "4 VALUE CHANGE"}}), 0);
  EXPECT_EQ(event_conf(), "00000004");
  ASSERT_EQ(g.Set({{"ACSURL", "http://acs.example:7547/"}}), 0);  // the same URL
  EXPECT_EQ(event_conf(), "00000004");
  ASSERT_EQ(g.Set({{"ACSURL", "http://user:pw9@acs2.example/"}}), 0);
  EXPECT_EQ(event_conf(), "00000000");
  EXPECT_EQ(g.Query("tr069-0:getEvent"), "0 BOOTSTRAP");
  auto get_event = [&] {
    Answer a = g.Req({C("cfgmgr-0:begin_transaction", "tr069-0"), {UIKEY_GET, "tr069-0:EVENT", ""},
                      C("cfgmgr-0:end_transaction", "tr069-0")});
    return a.items.empty() ? "<none>" : a.items.back().second;
  };
  EXPECT_EQ(get_event(), "0 BOOTSTRAP");
  EXPECT_NE(g.Log().find("!!! ACS URL OLD"), std::string::npos);
  EXPECT_EQ(g.Log().find("pw9"), std::string::npos);
  EXPECT_EQ(g.Read("/tmp/orch.out").find("pw9"), std::string::npos);
  g.root().Stop();
  ASSERT_TRUE(g.StartOrch());
  EXPECT_EQ(event_conf(), "00000000");
  ASSERT_EQ(g.Set({{"EVENT", "4 VALUE CHANGE"}}), 0);
  ASSERT_EQ(g.Cmd("tr069-0:asd_save"), 0);  // as agent saves after a change
  // The same restart starts from a configuration without the Password key
  // and without the provisioning code's.
  std::string config = g.Read("/etc/config.xml");
  for (std::string key : {"Password", "ProvisioningCode"}) {
    size_t from = config.find("<" + key + ">"), to = config.find("</" + key + ">");
    ASSERT_NE(to, std::string::npos) << key;
    config.erase(from, to + key.size() + 3 - from);
  }
  g.root().Stop();
  std::ofstream(g.R("/etc/config.xml")) << config;
  unlink(g.R("/var/config.xml").c_str());
  ASSERT_TRUE(g.StartOrch());
  EXPECT_EQ(event_conf(), "00000001");
  EXPECT_EQ(get_event(), "1 BOOT");
  // Without the Password key no file is left and the answer fails.
  EXPECT_NE(g.Req({C("cfgmgr-0:begin_transaction", "tr069-0"), {UIKEY_GET, "tr069-0:update_managementserver_info", ""}})
                .status,
            0);
  EXPECT_FALSE(g.Exists("/var/tr069serverinfo.conf"));
  // A provisioning code set makes its missing key.
  ASSERT_EQ(g.Set({{"provisioningcode", "PC.8"}}), 0);
  EXPECT_EQ(g.Get("provisioningcode"), std::make_pair(0, std::string("PC.8")));
}

TEST_F(Tr069, UpgradeResetRebootAndStop) {
  Gw &g = *gw_;
  ASSERT_TRUE(g.ready());
  const size_t ends = g.Pc({"end", "tr069-0", "tr069"});
  ASSERT_TRUE(g.StartAgent());
  const std::string dl = g.R("/var/asd/dl.conf");
  const std::string url = "http://h/a b';touch /tmp/P;'";
  g.Py({"download", dl, "K7", url});
  ASSERT_EQ(g.Cmd("tr069-0:download"), 0);
  // agent's exit runs the upgrade tool with the image path and the URL.
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Exists("/var/asd/dl_error"); }, 60000));
  g.Settle();
  std::vector<gw::LoggedCall> calls = gw::ParseCallLog(g.Read("/var/log/tr069_upgrade.calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"tr069_upgrade", "/var/tmp/fw.bin", url}));
  EXPECT_FALSE(g.Exists("/tmp/P"));
  std::vector<std::string> rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "1");
  std::vector<std::string> f;
  std::stringstream ss(rec[1]);
  for (std::string x; std::getline(ss, x, '|');) f.push_back(x);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "K7");
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[3], f[4]);
  // At the next start the failure text gives the fault.
  ASSERT_TRUE(g.WaitPc({"end", "tr069-0", "tr069"}, ends + 1));
  g.Settle();
  std::ofstream(g.R("/var/asd/dl_error"), std::ios::trunc) << "Flash image failed x\n";
  ASSERT_TRUE(g.StartAgent());
  rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].substr(0, rec[1].find('|', 8)), "K7|9019|Flash image failed x");
  EXPECT_FALSE(g.Exists("/var/asd/dl_error"));
  // The tool fails without a word: a sound image fetched and written, but
  // the restart refused (its request file is a folder). Not a good upgrade.
  std::string img(FW_HEADER_LEN, '\0');
  gw_put_be32(&img[0], FW_IMAGE_MAGIC);
  for (int i = 0; i < FW_SLOTS; i++) gw_put_be32(&img[8 + 16 * i], FW_SLOT_EMPTY);
  const std::string body = "reserved";  // a reserved section: no flash written
  gw_put_be32(&img[8 + 16 * 8], 8);
  gw_put_be32(&img[8 + 16 * 8 + 4], 0);
  gw_put_be32(&img[8 + 16 * 8 + 8], static_cast<uint32_t>(body.size()));
  gw_put_be32(&img[8 + 16 * 8 + 12], fw_crc32(0, body.data(), body.size()));
  std::filesystem::create_directories(g.R("/var/tmp/www"));
  std::ofstream(g.R("/var/tmp/www/fw.img"), std::ios::binary) << img + body;
  const std::string img_url = "http://127.0.0.1:8099/fw.img";
  pid_t web = g.box().Spawn({kPython, "-m", "http.server", "8099", "--bind", "127.0.0.1", "--directory", g.R("/var/tmp/www")});
  ASSERT_TRUE(gw::WaitUntil([&] { return g.box().Run({"/usr/bin/curl", "-sf", "-o", "/dev/null", img_url}).status == 0; },
                            20000, 100));
  ASSERT_EQ(mkdir(g.R("/var/run/reboot.requests").c_str(), 0755), 0);
  g.Py({"download", dl, "K8", img_url});
  ASSERT_EQ(g.Cmd("tr069-0:download"), 0);
  ASSERT_TRUE(g.WaitPc({"end", "tr069-0", "tr069"}, ends + 2));
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Exists("/var/asd/dl_error"); }, 60000));
  g.Settle();
  gw::SignalChild(web, SIGKILL);
  waitpid(web, nullptr, 0);
  EXPECT_EQ(rmdir(g.R("/var/run/reboot.requests").c_str()), 0);
  EXPECT_EQ(gw::ParseCallLog(g.Read("/var/log/tr069_upgrade.calls")).size(), 2u);
  ASSERT_TRUE(g.StartAgent());
  rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].substr(0, rec[1].find('|', 8)), "K8|9002|Upgrade failed: tr069_upgrade ended with status 1");
  EXPECT_FALSE(g.Exists("/var/asd/dl_error"));
  // An upgrade the tool announced: its key, no fault (agent restarted).
  std::ofstream(g.R("/var/asd/tr069_event")) << "M Download K7\n";
  ASSERT_TRUE(g.StartAgent());
  rec = Lines(g.Py({"show", dl}));
  ASSERT_EQ(rec.size(), 2u);
  f.clear();
  std::stringstream k7(rec[1]);
  for (std::string x; std::getline(k7, x, '|');) f.push_back(x);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "K7");
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[2], "");
  EXPECT_FALSE(g.Exists("/var/asd/tr069_event"));
  // Factory reset and reboot at agent's exit: only the two markers stay.
  std::ofstream(g.R("/var/asd/attri.conf")) << "x";
  ASSERT_EQ(g.Cmd("tr069-0:freset"), 0);
  ASSERT_EQ(g.Cmd("tr069-0:reboot"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Exists("/var/run/reboot.requests"); }, 60000));
  g.Settle();
  gw::NsResult ls = g.box().Run({"ls", g.R("/var/asd")});
  EXPECT_EQ(ls.out, "event.conf\nfr.conf\n");
  EXPECT_EQ(Hex(g.Read("/var/asd/fr.conf").data(), 4), "00000001");
  EXPECT_EQ(Hex(g.Read("/var/asd/event.conf").data(), 4), "00000000");
  EXPECT_EQ(g.Read("/flash/mtd0.img").substr(0, 16), std::string(16, '\0'));
  EXPECT_EQ(Lines(g.Read("/var/run/reboot.requests")).size(), 1u);
  // The flags were used up: the next exit erases nothing, restarts nothing.
  ASSERT_TRUE(g.WaitPc({"end", "tr069-0", "tr069"}, ends + 4));
  g.Settle();
  std::ofstream(g.R("/var/asd/attri.conf")) << "x";
  ASSERT_TRUE(g.StartAgent());
  // Stopping the instance while agent runs ends once agent has ended.
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "tr069-0"), 0);
  ASSERT_TRUE(g.WaitPc({"end", "tr069-0", "tr069"}, ends + 5));
  g.Settle();
  EXPECT_EQ(g.Cmd("devmgr-0:delete_inst", "tr069-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Req({Q("devmgr-0:inst_list", "tr069")}).items.empty(); }, 5000));
  EXPECT_TRUE(g.Exists("/var/asd/attri.conf"));
  EXPECT_EQ(Lines(g.Read("/var/run/reboot.requests")).size(), 1u);
}

}  // namespace

namespace {

// The pending-download record across an upgrade, in-process on a bare root.
TEST(Tr069Files, UpgradeOutcomes) {
  char tmpl[] = "/tmp/tr069filesXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/var/asd");
  setenv("GW_ROOT", root.c_str(), 1);
  const std::string dl = root + "/var/asd/dl.conf";
  auto record = [&] {
    std::ifstream in(dl, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tr069::DlConf c = tr069::ParseDlConf(bytes);
    tr069::TransferComplete t;
    EXPECT_EQ(c.state, 1);
    EXPECT_TRUE(tr069::DecodeTransfer(c.record, &t));
    return t;
  };
  auto write_state1 = [&](const std::string &key, int32_t start, int32_t done) {
    tr069::TransferComplete t;
    t.key = key;
    t.start_time = start;
    t.complete_time = done;
    std::ofstream(dl, std::ios::binary | std::ios::trunc) << std::string("\0\0\0\1", 4) + tr069::EncodeTransfer(t);
  };
  // The tool failed without saying why: 9002, not a good upgrade.
  write_state1("K8", 100, 100);
  tr069::UpgradeFinished(1);
  EXPECT_EQ(tr069::CheckPendingDownload(false, nullptr), 0);
  tr069::TransferComplete t = record();
  EXPECT_EQ(t.key, "K8");
  EXPECT_EQ(t.fault_code, 9002);
  EXPECT_GT(t.complete_time, 100);
  EXPECT_FALSE(std::filesystem::exists(root + "/var/asd/dl_error"));
  // A finished download announced by the tool, whatever dl.conf held.
  std::ofstream(root + "/var/asd/tr069_event") << "M Download K7\n";
  EXPECT_EQ(tr069::CheckPendingDownload(false, nullptr), 0);
  t = record();
  EXPECT_EQ(t.key, "K7");
  EXPECT_EQ(t.fault_code, 0);
  EXPECT_EQ(t.start_time, t.complete_time);
  EXPECT_FALSE(std::filesystem::exists(root + "/var/asd/tr069_event"));
  // A stored Download met at agent's start never ran: reported as failed.
  WriteDownload(dl, "K9");
  EXPECT_EQ(tr069::CheckPendingDownload(false, nullptr), 0);
  t = record();
  EXPECT_EQ(t.key, "K9");
  EXPECT_EQ(t.fault_code, 9010);
  EXPECT_EQ(t.fault_string, "Download failure") << "agent's text for the same cut Download";
  EXPECT_EQ(t.start_time, 0);
  // The upgrade command: an argument vector, the password hidden in copies.
  std::string rec(4 + 1656, '\0');
  rec.replace(4, 3, "K10");
  const std::string url = "https://u:pw@h/x;y";
  rec.replace(4 + 98, url.size(), url);
  std::ofstream(dl, std::ios::binary | std::ios::trunc) << rec;
  std::vector<std::string> cmd;
  EXPECT_EQ(tr069::CheckPendingDownload(true, &cmd), 0);
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[1], "/var/tmp/fw.bin");
  EXPECT_EQ(cmd[2], "https://u:\x01pw\x02@h/x;y");
  EXPECT_EQ(tr069::HideUrlPassword(url), "https://u:****@h/x;y");
  // The password ends at the last '@' of the authority, whatever it holds.
  const std::pair<const char *, const char *> hidden[] = {
      {"http://u:p@ss@h/fw.bin", "http://u:****@h/fw.bin"},
      {"http://u:a@b@c@h:8080/x?y=@z", "http://u:****@h:8080/x?y=@z"},
      {"ftp://u:p:w@h", "ftp://u:****@h"},
      {"http://h/x@y", "http://h/x@y"},
      {"http://u@h/", "http://u@h/"},
  };
  for (auto &h : hidden) EXPECT_EQ(tr069::HideUrlPassword(h.first), h.second) << h.first;
  std::filesystem::remove_all(root);
}

// Paths split over messages: each within the text and path limits, none
// lost, and no more messages than needed.
TEST(Tr069Queue, SplitMessagesAtTheLimits) {
  using Units = std::vector<std::string>;
  const size_t room = tr069::kQueueText - 1;  // characters of one message
  const struct {
    Units units;
    size_t messages;
  } cases[] = {
      {{std::string(room - 2, 'a')}, 1},
      {{std::string(2000, 'a'), std::string(room - 2 - 2000 - 1, 'b')}, 1},
      {{std::string(2000, 'a'), std::string(room - 2 - 2000, 'b')}, 2},
      {Units(tr069::kMaxMessagePaths, "p"), 1},
      {Units(tr069::kMaxMessagePaths + 1, "p"), 2},
      {Units(40, std::string(200, 'x')), 2},
      {{}, 1},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got = tr069::SplitMessages("2", c.units);
    EXPECT_EQ(got.size(), c.messages) << c.units.size();
    Units back;
    for (const std::string &m : got) {
      EXPECT_LE(m.size(), room);
      ASSERT_TRUE(m == "2" || m.rfind("2 ", 0) == 0) << m.substr(0, 20);
      std::istringstream words(m.substr(1));
      size_t n = 0;
      for (std::string w; words >> w; n++) back.push_back(w);
      EXPECT_LE(n, tr069::kMaxMessagePaths);
    }
    EXPECT_EQ(back, c.units);
  }
  // A path that fits no message alone is left out; the others go.
  EXPECT_EQ(tr069::SplitMessages("2", {"a", std::string(room - 1, 'z'), "b"}), std::vector<std::string>{"2 a b"});
}

}  // namespace
