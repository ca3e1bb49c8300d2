// The ping diagnostic and TR-143 managers from outside, each case on a
// gateway of its own (orch-probe and pc in a box with its own IPC
// namespace, a peer P joined by a veth pair) holding "tr069-0",
// "diagnostic-0" and "tr143-0"; pc's journal, the probe's events, the
// result file read with python's struct and agent's queue read with
// msgq.py. A folder first on pc's PATH holds
// scripts named ping and xferdiag that print fixture lines when a case asks
// for it and run the build's programs otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "orch_fixture.h"
#include "orch_trace.h"
#include "gw/testkill.h"

namespace {

// Source folder of the test scripts; the constructor runs msgq.py from here.
const std::string kTests = GW_SOURCE_DIR "/orch/services/tests/";
const char kPython[] = "/usr/bin/python3";
// kHere is set on p0 in the gateway's box and kPeer on eth0 inside P, both as /24, so each reaches
// the other directly over the veth pair.
const char kHere[] = "10.0.0.2", kPeer[] = "10.0.0.7";

// The seven ping settings start empty, so whatever a case leaves unset shows the manager's own
// defaults.
const char kConfig[] = R"(<?xml version="1.0"?>
<config>
  <tr069><tr069-0><settings><enable>1</enable></settings></tr069-0></tr069>
  <diagnostic><diagnostic-0><log><level>crit</level></log><settings><enabled>1</enabled><host></host><iface></iface><count></count><blocksize></blocksize><firstpingrespTO></firstpingrespTO><totalpingrespTO></totalpingrespTO><DSCP></DSCP></settings></diagnostic-0></diagnostic>
  <tr143><tr143-0><settings><Enabled>1</Enabled></settings></tr143-0></tr143>
</config>
)";

// Prints the fixture lines of fake/NAME and exits with fake/NAME.rc ("kill":
// killed by SIGKILL); without them runs the build's program.
const char kFake[] =
    "#!/bin/sh\n"
    "n=$(basename \"$0\") d=$(dirname \"$0\")/fake\n"
    "if [ -f \"$d/$n\" ]; then\n"
    "  cat \"$d/$n\"\n"
    "  rc=$(cat \"$d/$n.rc\" 2>/dev/null || echo 0)\n"
    "  [ \"$rc\" = kill ] && kill -KILL $$\n"
    "  exit \"$rc\"\n"
    "fi\n"
    "exec " GW_BIN_DIR "/$n \"$@\"\n";

using Words = std::vector<std::string>;
using orchtest::Hex;

// Turns hex digits back into bytes, two at a time: "3133" gives "13". A single digit left at the
// end is dropped, and a pair that does not begin with a hex digit makes std::stoi throw.
std::string Unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// One whole gateway for one case: the box, pc, the probe with its managers, and the watcher that
// logs agent's queue. The helpers come in three kinds: requests to the managers, readers of pc's
// journal, and readers that use up events or queue messages. What one call of Events, Queue or
// Texts returned is not returned again, so a case must keep it.
class Gw {
 public:
  // Builds the gateway step by step and returns at the first step that fails. ready_ then stays
  // false, and each case asserts ready() before anything else.
  Gw() : root_(true, "TESTPROD", true, {"P"}) {
    if (!root_.Made()) return;
    std::ofstream(R("/etc/config.xml")) << kConfig;
    mkdir(R("/tmp/fakebin").c_str(), 0755);
    mkdir(R("/tmp/fakebin/fake").c_str(), 0755);
    for (const char *n : {"ping", "xferdiag"}) {
      std::ofstream(R("/tmp/fakebin/") + n) << kFake;
      chmod((R("/tmp/fakebin/") + n).c_str(), 0755);
    }
    // pc, started below, takes this PATH: the fakes come first. The next
    // case's gateway finds it as it was.
    path_ = getenv("PATH");
    // Must come before StartPc, since a child gets its environment when it is started and a later
    // change would not reach pc.
    setenv("PATH", (R("/tmp/fakebin") + ":" + path_).c_str(), 1);
    gw::NsBox &b = box();
    if (!b.Veth("p0", "P", "eth0")) return;
    // Address, loopback and the two iptables chains are in place before pc and the probe start, so
    // the managers find them from their first moment.
    for (auto &argv : std::vector<Words>{{"ip", "addr", "add", std::string(kHere) + "/24", "dev", "p0"},
                                         {"ip", "link", "set", "lo", "up"},
                                         {"iptables", "-t", "filter", "-N", "tr069-filter"},
                                         {"iptables", "-t", "nat", "-N", "tr069-dnat"}})
      if (b.Run(argv).status != 0) return;
    if (b.Run({"ip", "addr", "add", std::string(kPeer) + "/24", "dev", "eth0"}, 10000, "P").status != 0) return;
    // pc goes first, so that it already runs when the managers in the probe come up.
    if (!root_.StartPc() || !root_.Start(ORCH_PROBE_BIN)) return;
    // Events() reads what the probe has noted, so both types are subscribed before a case can
    // cause one.
    for (const char *t : {"EVT_IPDIAGNOSTIC_COMPLETE", "EVT_SETTINGS_CHANGED"})
      if (Cmd("probe-0:subscribe", std::string("type=") + t) != 0) return;
    // Logs agent's queue to a file from before the first request, so that Queue() can read the
    // messages later without taking part in the queue itself.
    watcher_ = b.Spawn({kPython, kTests + "msgq.py", root_.Root(), "watch"});
    ready_ = watcher_ > 0;
  }
  // Kills and reaps the watcher and puts PATH back while root_ still exists, as members are
  // destroyed after this body. Both steps are skipped if the constructor returned before reaching
  // them.
  ~Gw() {
    if (watcher_ > 0) {
      kill(watcher_, SIGKILL);
      waitpid(watcher_, nullptr, 0);
    }
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
  }
  bool ready() const { return ready_; }
  gw::NsBox &box() { return root_.Box(); }
  std::string R(const std::string &rel) const { return root_.Root() + rel; }
  std::string Read(const std::string &rel) const { return root_.Read(rel); }

  // Each request uses a client of its own under the name who. The name matters: tr143-0 sends no
  // change event for Sets made as "tr069-client", but does for the default "diagtest".
  Answer Req(const std::vector<Item> &items, const char *who = "diagtest") {
    Client c(who);
    return c.Request(items, gw::Scaled(15000));
  }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  // Items in a transaction of inst, committed when asked.
  Answer Tx(const std::string &inst, const std::vector<Item> &items, bool commit = false,
            const char *who = "diagtest") {
    // The whole transaction is one request: begin, the items, an optional commit, end. Without the
    // commit, values are still set and later transactions can read them, which the TR-143 cases
    // rely on.
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", inst)};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", inst));
    all.push_back(C("cfgmgr-0:end_transaction", inst));
    Answer a = Req(all, who);
    // After a failure the end is sent once more by itself, so that a transaction left open cannot
    // get in the way of the next one. The caller still gets the first answer, with the status that
    // failed.
    if (a.status != 0) Req({C("cfgmgr-0:end_transaction", inst)}, who);
    return a;
  }
  // The ping settings committed as given (every one of the seven: "" clears).
  void PingSettings(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<Item> items;
    // Goes through all seven keys and not just those given, so nothing set for an earlier row
    // survives. If a key is given twice the last value wins, and a key outside the seven is
    // silently left out.
    for (const char *k : {"iface", "host", "count", "blocksize", "firstpingrespTO", "totalpingrespTO", "DSCP"}) {
      std::string v;
      for (auto &p : kv)
        if (p.first == k) v = p.second;
      items.push_back({UIKEY_SET, std::string("diagnostic-0:") + k, v});
    }
    // A failed ASSERT leaves only this function; the case that called it carries on with the
    // failure recorded.
    ASSERT_EQ(Tx("diagnostic-0", items, true).status, 0);
  }
  // The fake's fixture for the next runs of name; lines empty: no fake.
  void Fake(const std::string &name, const std::string &lines, const std::string &rc = "0", bool on = true) {
    // The file's presence is what switches the fake on, not its content: with empty lines the
    // script still stands in, prints nothing and exits with rc. Only on=false removes the file and
    // lets the build's program run.
    const std::string f = R("/tmp/fakebin/fake/") + name;
    if (!on) {
      unlink(f.c_str());
      return;
    }
    // Written before the lines file, because the script looks at the exit code only once it has
    // found the lines.
    std::ofstream(f + ".rc") << rc << "\n";
    std::ofstream(f) << lines;
  }

  // pc's journal lines that begin with head.
  std::vector<gw::LoggedCall> Pc(const Words &head) {
    // Parses the whole journal anew on each call and matches only the leading words. The size is
    // checked first, since std::equal would otherwise read past the end of a short record.
    std::vector<gw::LoggedCall> out;
    for (auto &c : gw::ParseCallLog(Read("/var/log/pc.log")))
      if (c.argv.size() >= head.size() && std::equal(head.begin(), head.end(), c.argv.begin())) out.push_back(c);
    return out;
  }
  bool WaitPc(const Words &head, size_t n, int ms = 30000) {
    // Counts since the start of the journal, so callers take the count before their request and
    // wait for that number plus the new records.
    return gw::WaitUntil([&] { return Pc(head).size() >= n; }, ms, 50);
  }
  // The arguments of the last start record of a process.
  Words LastArgs(const std::string &inst, const std::string &process) {
    // Strips "arg=" from the words of the newest start record, so "arg=-c" becomes "-c". The
    // result is empty if the process was never asked to start, which looks the same as a start
    // without arguments.
    auto recs = Pc({"record", inst, process, "start"});
    Words out;
    if (recs.empty()) return out;
    for (auto &f : recs.back().argv)
      if (f.rfind("arg=", 0) == 0) out.push_back(f.substr(4));
    return out;
  }

  // Every event queued so far handled: a marker reached the probe.
  void Settle() {
    // Sends an event addressed to the probe itself and polls until it shows up there; events
    // queued before it have been handled by then. The number in the name keeps this marker apart
    // from earlier ones. A timeout is not reported.
    Cmd("probe-0:send", "type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    const std::string want = "generator=mark-" + std::to_string(marks_++);
    gw::WaitUntil(
        [&] {
          for (auto &kv : Req({Q("probe-0:events")}).items)
            if (kv.second.find(want) != std::string::npos) return true;
          return false;
        },
        20000, 20);
  }
  // The probe's events of a type since the last call (all are forgotten).
  std::vector<std::string> Events(const std::string &type) {
    // Settles first, so an event still under way is counted. The blank after the type keeps a
    // longer type name with the same beginning from matching. As clear forgets every type, calling
    // this and ignoring the result serves as a reset.
    Settle();
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:events")}).items)
      if (kv.second.rfind("type=" + type + " ", 0) == 0) out.push_back(kv.second);
    Cmd("probe-0:clear");
    return out;
  }
  // Agent's queue messages since the last call, as texts.
  std::vector<std::string> Queue() {
    // Takes only whole lines, up to the last newline, and leaves a half-written one for the next
    // call. With seen_ at 10 and the last newline at offset 29, it takes the 20 bytes from 10 to
    // 29 and moves seen_ to 30.
    std::string log = Read("/var/log/agentq.log");
    size_t end = log.rfind('\n');
    std::string fresh = end == std::string::npos || end + 1 <= seen_ ? "" : log.substr(seen_, end + 1 - seen_);
    seen_ += fresh.size();
    std::vector<std::string> out;
    std::istringstream in(fresh);
    for (std::string l; std::getline(in, l);) {
      size_t sp = l.find(' ');
      if (sp == std::string::npos) continue;
      // What follows the first blank is the message in hex; its text ends at the first zero byte,
      // or at the end of the bytes if there is none.
      std::string bytes = Unhex(l.substr(sp + 1));
      out.push_back(bytes.substr(0, bytes.find('\0')));
    }
    return out;
  }
  // Agent's queue messages, waiting until at least n came.
  std::vector<std::string> Texts(size_t n, int ms = 20000) {
    // Queue() forgets what it returns, so the messages are gathered across the polls.
    std::vector<std::string> got;
    gw::WaitUntil([&] {
      for (auto &m : Queue()) got.push_back(m);
      return got.size() >= n;
    }, ms, 50);
    // Looks once more after the wanted number has come, so that a message too many ends up in the
    // result and fails the caller's exact comparison. On a timeout the caller gets the fewer
    // messages that did come.
    Settle();
    for (auto &m : Queue()) got.push_back(m);
    return got;
  }
  // The result file's size and first six words, as agent's reader sees them.
  std::string Result() {
    // Reads the six words as big-endian signed integers and prints them after the file's size, for
    // example "352 1 2 1 1 2 0" and a newline.
    return box()
        .Run({kPython, "-c",
              "import struct,sys\nd=open(sys.argv[1],'rb').read()\nprint(len(d),*struct.unpack('>6i',d[:24]))",
              R("/var/asd/ipping_diagnostic.conf")})
        .out;
  }

  // One ping run asked with "ping" and waited for to its end: the events it
  // sent, the queue's messages and the result.
  struct Run {
    size_t events;
    std::vector<std::string> queue;
    std::string result;
  };
  Run PingAndWait(bool started = true) {
    // Counted before the command, since a fake ping may end before the next journal read.
    const size_t ends = Pc({"end", "diagnostic-0", "ping"}).size();
    EXPECT_EQ(Cmd("diagnostic-0:ping"), 0);
    // Pass started as false when no process is expected: no end record would come, and the queue
    // message alone marks the end of the run.
    if (started) {
      EXPECT_TRUE(WaitPc({"end", "diagnostic-0", "ping"}, ends + 1));
    }
    Run r;
    // The queue message is awaited first; by then the run is over, and the events and the result
    // file can be read.
    r.queue = Texts(1);
    r.events = Events("EVT_IPDIAGNOSTIC_COMPLETE").size();
    r.result = Result();
    return r;
  }

 private:
  std::string path_;  // PATH without this gateway's fakes
  OrchRoot root_;
  bool ready_ = false;
  // Stays -1 until the watcher is spawned. The destructor must test for this, because kill() with
  // -1 would signal every process it may reach.
  pid_t watcher_ = -1;
  int marks_ = 0;
  // Bytes of agentq.log that Queue() has already handed out.
  size_t seen_ = 0;
};

// The gateway of the running case: each case starts from one of its own.
std::unique_ptr<Gw> &Current() {
  static std::unique_ptr<Gw> g;
  return g;
}
// Valid only between SetUp and TearDown; outside them the pointer is null.
Gw &G() { return *Current(); }

class GwCase : public testing::Test {
 protected:
  void SetUp() override { Current() = std::make_unique<Gw>(); }
  // Destroys the gateway here and not on the next assignment: the next constructor would otherwise
  // run first and save a PATH that still holds this gateway's fakes.
  void TearDown() override { Current().reset(); }
};
class DiagnosticPing : public GwCase {};
class Tr143 : public GwCase {};

// The one queue message expected at the end of each ping run, whether it succeeded, failed or
// never started. The end of a TR-143 test is "13" instead.
const Words kOne = {"12"};

// Settings to command line. Only the part of iface before '#' is passed to -I, and an empty part
// drops the option. Unset values become count 2, size 56, total time 100 and DSCP 0, while -W
// appears only when firstpingrespTO is set.
TEST_F(DiagnosticPing, ArgumentsOfTheSettings) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  // A ping that prints nothing and exits 0, so only the arguments differ between rows and the
  // result is zeros throughout.
  g.Fake("ping", "");
  const std::string wan = "10.0.0.2#InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1";
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    Words args;
  } cases[] = {
      {{{"host", kPeer}, {"iface", wan}, {"count", "4"}},
       {kPeer, "-I", kHere, "-c", "4", "-s", "56", "-w", "100", "-d", "0"}},
      {{{"host", kPeer}, {"iface", "#InternetGatewayDevice.LANDevice.1"}, {"firstpingrespTO", "3"}, {"DSCP", "46"}},
       {kPeer, "-c", "2", "-s", "56", "-W", "3", "-w", "100", "-d", "46"}},
      {{{"iface", "eth0"}, {"blocksize", "100"}, {"totalpingrespTO", "9"}},
       {"-I", "eth0", "-c", "2", "-s", "100", "-w", "9", "-d", "0"}},
      {{}, {"-c", "2", "-s", "56", "-w", "100", "-d", "0"}},
  };
  for (auto &c : cases) {
    g.PingSettings(c.settings);
    Gw::Run r = g.PingAndWait();
    EXPECT_EQ(g.LastArgs("diagnostic-0", "ping"), c.args);
    EXPECT_EQ(r.events, 1u);
    EXPECT_EQ(r.queue, kOne);
    EXPECT_EQ(r.result, "352 0 0 0 0 0 0\n");
  }
  auto rec = g.Pc({"record", "diagnostic-0", "ping", "start"});
  ASSERT_FALSE(rec.empty());
  // The patterns come last in the start record. They pick the report lines out of ping's output,
  // and the ReportLines case feeds them.
  const Words tail(rec.back().argv.end() - 3, rec.back().argv.end());
  EXPECT_EQ(tail, (Words{"pattern=badadress=bad address(.*)", "pattern=packetloss=(.*)packet loss",
                         "pattern=packettransmitted=round-trip(.*)"}));
  // The program is recorded by its bare name, so PATH decides which one runs; that is how the
  // script can stand in for it.
  EXPECT_EQ(rec.back().argv[5], "path=ping");
  // A host that would be an option starts nothing and ends like a bad address.
  for (const char *host : {"-f", "-i0", "a b"}) {
    // Counted anew for each host, to show that no start was even asked for while the event, the
    // message and the zero result still came.
    const size_t starts = g.Pc({"record", "diagnostic-0", "ping", "start"}).size();
    g.PingSettings({{"host", host}});
    Gw::Run r = g.PingAndWait(false);
    EXPECT_EQ(g.Pc({"record", "diagnostic-0", "ping", "start"}).size(), starts) << host;
    EXPECT_EQ(r.events, 1u) << host;
    EXPECT_EQ(r.queue, kOne) << host;
    EXPECT_EQ(r.result, "352 0 0 0 0 0 0\n") << host;
  }
}

TEST_F(DiagnosticPing, ReportLines) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  g.PingSettings({{"host", "nohost"}});
  struct Case {
    std::string lines, rc, result;
  } cases[] = {
      {"3 packets transmitted, 2 packets received, 33% packet loss\nround-trip min/avg/max = 0.418/1.250/2.975 ms\n",
       "0", "352 1 2 1 1 2 0\n"},
      {"2 packets transmitted, 0 packets received, 100% packet loss\n", "1", "352 -1 0 2 0 0 0\n"},
      {"ping: bad address 'nohost'\n", "1", "352 0 0 0 0 0 0\n"},
      // A run after a good one: nothing of the earlier record is sent.
      {"3 packets transmitted, 3 packets received, 0% packet loss\nround-trip min/avg/max = 1/2/3 ms\n", "0",
       "352 1 3 0 2 3 1\n"},
      {"", "kill", "352 -1 0 0 0 0 0\n"},
  };
  for (auto &c : cases) {
    g.Fake("ping", c.lines, c.rc);
    Gw::Run r = g.PingAndWait();
    EXPECT_EQ(r.events, 1u) << c.lines;
    EXPECT_EQ(r.queue, kOne) << c.lines;
    EXPECT_EQ(r.result, c.result) << c.lines;
  }
  g.Fake("ping", "", "0", false);
}

TEST_F(DiagnosticPing, RealPingOfThePeer) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  g.Fake("ping", "", "0", false);
  const std::string dump = g.R("/tmp/tcpdump.out");
  gw::NsSpawn io;
  io.out = open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io.err = io.out;
  // Runs in P, so it sees what really arrives on the wire. The -v option prints the TOS field, and
  // -l writes line by line so the file can be polled while tcpdump is still running.
  pid_t td = g.box().Spawn({"tcpdump", "-l", "-n", "-v", "-i", "eth0", "icmp"}, io, "P");
  // The child has its own copy of the descriptor, so ours can go.
  close(io.out);
  ASSERT_GT(td, 0);
  // Pings sent before tcpdump listens would be missed, and the count below would fall short.
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Read("/tmp/tcpdump.out").find("listening on") != std::string::npos; },
                            20000, 50));
  g.PingSettings({{"host", kPeer}, {"iface", std::string(kHere) + "#x"}, {"count", "3"}, {"DSCP", "46"}});
  Gw::Run r = g.PingAndWait();
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(r.queue, kOne);
  // The first ten characters cover the size, state, received and lost; the times after them vary
  // from run to run.
  EXPECT_EQ(r.result.substr(0, 10), "352 1 3 0 ") << r.result;
  EXPECT_TRUE(gw::WaitUntil([&] {
    std::string out = g.Read("/tmp/tcpdump.out");
    size_t n = 0;
    // DSCP 46 fills the upper six bits of the TOS byte: 46 * 4 = 184, which is 0xb8.
    for (size_t at = 0; (at = out.find("tos 0xb8", at)) != std::string::npos; at++) n++;
    return n >= 3;  // the requests (the replies carry it back too)
  }, 10000, 50)) << g.Read("/tmp/tcpdump.out");
  gw::SignalChild(td, SIGTERM);
  waitpid(td, nullptr, 0);
  // The arguments as the program itself got them, after pc and the script passed them on. The
  // first word is a full path because the script execs the build's program that way.
  const auto calls = gw::ParseCallLog(g.Read("/var/log/ping.calls"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().argv, (Words{GW_BIN_DIR "/ping", kPeer, "-I", kHere, "-c", "3", "-s", "56", "-w", "100",
                                      "-d", "46"}));

  // A second "ping" during a slow run stops it first; only the new run reports.
  g.PingSettings({{"host", kPeer}, {"count", "20"}});
  // Taken after the first ping, so the checks below count only the two runs that follow.
  const size_t starts = g.Pc({"start", "diagnostic-0", "ping"}).size(),
               ends = g.Pc({"end", "diagnostic-0", "ping"}).size(),
               stops = g.Pc({"record", "diagnostic-0", "ping", "stop"}).size();
  ASSERT_EQ(g.Cmd("diagnostic-0:ping"), 0);
  // The second command must meet a running ping, otherwise there would be nothing to stop.
  ASSERT_TRUE(g.WaitPc({"start", "diagnostic-0", "ping"}, starts + 1));
  g.PingSettings({{"host", kPeer}, {"count", "1"}});
  ASSERT_EQ(g.Cmd("diagnostic-0:ping"), 0);
  // Both runs must have ended before the messages and events are counted; one of each then shows
  // that the stopped run stayed silent.
  ASSERT_TRUE(g.WaitPc({"end", "diagnostic-0", "ping"}, ends + 2));
  EXPECT_EQ(g.Texts(1), kOne);
  EXPECT_EQ(g.Events("EVT_IPDIAGNOSTIC_COMPLETE").size(), 1u);
  EXPECT_EQ(g.Result().substr(0, 10), "352 1 1 0 ") << g.Result();
  // In the journal: the slow one stopped and ended before the second started.
  Words order;
  // Reduces the journal to this process: "record" lines get their action added, such as "record
  // stop", and pc's own lines keep their first word. The size check guards the read of argv[3].
  for (auto &c : gw::ParseCallLog(g.Read("/var/log/pc.log")))
    if (c.argv.size() > 3 && c.argv[1] == "diagnostic-0" && c.argv[2] == "ping")
      order.push_back(c.argv[0] == "record" ? "record " + c.argv[3] : c.argv[0]);
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(Words(order.end() - 6, order.end()), (Words{"record stop", "stop", "end", "record start", "start", "end"}));
  EXPECT_EQ(g.Pc({"record", "diagnostic-0", "ping", "stop"}).size(), stops + 1);
  EXPECT_EQ(g.Pc({"start", "diagnostic-0", "ping"}).size(), starts + 2);
}

TEST_F(DiagnosticPing, Requests) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  g.PingSettings({});
  // Reading "settings" as a whole returns the seven in a fixed order, empty ones included. A Get
  // of a single setting, a Set of an unknown one and a query outside a transaction are refused
  // with 1.
  Answer a = g.Tx("diagnostic-0", {{UIKEY_GET, "diagnostic-0:settings", ""}});
  EXPECT_EQ(a.status, 0);
  std::vector<std::pair<std::string, std::string>> want;
  for (const char *k : {"iface", "host", "count", "blocksize", "firstpingrespTO", "totalpingrespTO", "DSCP"})
    want.push_back({std::string("diagnostic-0:settings.") + k, ""});
  EXPECT_EQ(a.items, want);
  EXPECT_EQ(g.Tx("diagnostic-0", {{UIKEY_GET, "diagnostic-0:host", ""}}).status, 1);
  EXPECT_EQ(g.Tx("diagnostic-0", {{UIKEY_SET, "diagnostic-0:size", "1"}}).status, 1);
  EXPECT_EQ(g.Req({Q("diagnostic-0:settings")}).status, 1);
  EXPECT_EQ(g.Cmd("diagnostic-0:bogus"), 1);
  // "apply" marks the run bookkeeping only; "stop" then stops "ping".
  const size_t starts = g.Pc({"record", "diagnostic-0", "ping", "start"}).size(),
               stops = g.Pc({"record", "diagnostic-0", "ping", "stop"}).size();
  EXPECT_EQ(g.Cmd("diagnostic-0:apply"), 0);
  EXPECT_EQ(g.Cmd("diagnostic-0:stop"), 0);
  EXPECT_TRUE(g.WaitPc({"record", "diagnostic-0", "ping", "stop"}, stops + 1));
  // Neither "apply" nor "stop" asked pc for a start.
  EXPECT_EQ(g.Pc({"record", "diagnostic-0", "ping", "start"}).size(), starts);
}

// TR-143: each row a request and its answer (status, then the items' values).
struct Tr143Case {
  Item item;
  bool tx;  // inside a transaction
  int status;
  Words values;
};

// Sends the row's item, in an uncommitted transaction or alone, and keeps only the values of the
// answer, as a row names its key already.
std::pair<int, Words> Ask(Gw &g, const Tr143Case &c) {
  Answer a = c.tx ? g.Tx("tr143-0", {c.item}) : g.Req({c.item});
  Words v;
  for (auto &kv : a.items) v.push_back(kv.second);
  return {a.status, v};
}

Item TS(const std::string &k, const std::string &v) { return {UIKEY_SET, "tr143-0:" + k, v}; }
Item TG(const std::string &k) { return {UIKEY_GET, "tr143-0:" + k, ""}; }

// Each refusal has a status of its own, so the rows tell which check failed and not just that one
// did.
TEST_F(Tr143, RequestTable) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  const Tr143Case cases[] = {
      {TG("Upload.TransportType"), true, 0, {"HTTP"}},
      {TG("Operation"), true, 189, {}},
      {TG("Foo.URL"), true, 207, {}},
      {TG("Foo"), true, 199, {}},
      {TG("Download.Nothing"), true, 1, {}},
      {C("tr143-0:apply"), false, 538, {}},
      {TS("Download.DSCP", "0x3f"), true, 0, {}},
      {TG("Download.DSCP"), true, 0, {"63"}},
      {TS("Download.DSCP", "64"), true, 419, {}},
      {TS("Download.EthernetPriority", "8"), true, 430, {}},
      {TS("Download.EthernetPriority", "7"), true, 0, {}},
      {TS("Download.Interface", ""), true, 400, {}},
      {TS("Download.InterfaceParamPath", ""), true, 0, {}},
      {TS("Upload.URL", ""), true, 0, {}},
      {TG("Upload.URL"), true, 0, {""}},
      {TS("Download.DiagnosticsState", "Completed"), true, 377, {}},
      {TS("Operation", "X"), true, 338, {}},
      {TS("Foo", "1"), true, 349, {}},
      {TS("Foo.URL", "http://a/"), true, 357, {}},
      {TS("Download.Nothing", "1"), true, 1, {}},
      {TS("Enabled", "2"), true, 325, {}},
      {TS("Enabled", "0"), true, 0, {}},
      {TG("Enabled"), true, 0, {"0"}},
      {TS("Enabled", "1"), true, 0, {}},
      {Q("tr143-0:status", "Foo"), false, 577, {}},
      {Q("tr143-0:status", "Download"), false, 0, {"None"}},
      {Q("tr143-0:transport_types"), false, 0, {"HTTP", "FTP"}},
      {Q("tr143-0:other"), false, -1, {}},
      {TS("Operation", "Download"), true, 0, {}},
      {TG("Operation"), true, 0, {"Download"}},
      {C("tr143-0:apply"), false, 545, {}},
      {TS("Download.URL", "http://x/" + std::string(191, 'a')), true, 390, {}},
      {TS("Download.URL", "http://x/" + std::string(118, 'a')), true, 0, {}},
      // 128 characters: refused, the URL stays the 127 taken.
      {TS("Download.URL", "http://x/" + std::string(119, 'a')), true, 390, {}},
      {TG("Download.URL"), true, 0, {"http://x/" + std::string(118, 'a')}},
      {TS("Download.Interface", "0123456789abcdef"), true, 390, {}},
      {C("tr143-0:transfer_complete"), false, 0, {}},
      {TG("Operation"), true, 189, {}},
  };
  for (auto &c : cases) {
    auto got = Ask(g, c);
    EXPECT_EQ(got.first, c.status) << c.item.key << " " << c.item.value;
    EXPECT_EQ(got.second, c.values) << c.item.key;
  }
  // The one message comes from "transfer_complete"; the refused "apply" rows sent none.
  EXPECT_EQ(g.Texts(1), (std::vector<std::string>{"13"}));
}

TEST_F(Tr143, ArgumentsAndChangeEvents) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  g.Fake("xferdiag", "");
  // Sets the values as "tr069-client", applies them and waits for the fake's end, so that the next
  // run never meets one still running.
  auto run = [&](const std::vector<Item> &sets) {
    const size_t ends = g.Pc({"end", "tr143-0", "xferdiag"}).size();
    EXPECT_EQ(g.Tx("tr143-0", sets, false, "tr069-client").status, 0);
    EXPECT_EQ(g.Cmd("tr143-0:apply"), 0);
    EXPECT_TRUE(g.WaitPc({"end", "tr143-0", "xferdiag"}, ends + 1));
  };
  // Forgets what came before, so that the later check for no events covers just the two runs.
  g.Events("EVT_SETTINGS_CHANGED");
  run({TS("Operation", "Download"), TS("Download.URL", "ftp://10.0.0.7/f"), TS("Download.Interface", "eth0"),
       TS("Download.TransportType", "FTP"), TS("Download.DSCP", "10"), TS("Download.DiagnosticsState", "Requested")});
  // DSCP is passed in hex, so 10 becomes "a". A download gets -d; an upload gets -u and its length
  // with -l.
  EXPECT_EQ(g.LastArgs("tr143-0", "xferdiag"),
            (Words{"-a", "ftp://10.0.0.7/f", "-i", "eth0", "-t", "FTP", "-d", "-q", "a"}));
  run({TS("Operation", "Upload"), TS("Upload.URL", "http://10.0.0.7/u"), TS("Upload.Interface", "p0"),
       TS("Upload.TestFileLength", "1000"), TS("Upload.DSCP", "0"), TS("Upload.DiagnosticsState", "Requested")});
  EXPECT_EQ(g.LastArgs("tr143-0", "xferdiag"),
            (Words{"-a", "http://10.0.0.7/u", "-i", "p0", "-t", "HTTP", "-u", "-l", "1000", "-q", "0"}));
  // agent's own Sets sent no change.
  EXPECT_TRUE(g.Events("EVT_SETTINGS_CHANGED").empty());
  // An interface that is no interface name starts nothing.
  const size_t starts = g.Pc({"record", "tr143-0", "xferdiag", "start"}).size();
  EXPECT_EQ(g.Tx("tr143-0", {TS("Upload.Interface", "-x"), TS("Upload.DiagnosticsState", "Requested")}).status, 0);
  EXPECT_EQ(g.Cmd("tr143-0:apply"), 0);
  // Gives the managers time to handle all that is queued; without it the unchanged count below
  // could simply be read too early.
  g.Settle();
  EXPECT_EQ(g.Pc({"record", "tr143-0", "xferdiag", "start"}).size(), starts);
  // The Sets just above came from "diagtest" and may have caused change events, which must not mix
  // with those counted next.
  g.Events("EVT_SETTINGS_CHANGED");

  // Other requesters' changes are broadcast, each once.
  auto path_of = [](const std::string &e) {
    // The event's data is 288 bytes, written in hex, with the path as a zero-terminated text at
    // offset 32. Another size yields a text that matches no expected path.
    std::string data = Unhex(e.substr(e.find("data=") + 5));
    return data.size() == 288 ? std::string(data.c_str() + 32) : std::string("<bad size>");
  };
  EXPECT_EQ(g.Tx("tr143-0", {TS("Download.ROMTime", "2026-01-01T00:00:00.000001")}).status, 0);
  // The same value again is no change, so it adds no second event.
  EXPECT_EQ(g.Tx("tr143-0", {TS("Download.ROMTime", "2026-01-01T00:00:00.000001")}).status, 0);
  // Sets the state under another name: the event and the later Get both speak of DiagnosticsState.
  EXPECT_EQ(g.Tx("tr143-0", {TS("Download.DiagnosticsStateResult", "Error_NoPASV")}).status, 0);
  // The leading zero makes it octal, so it reads back as 8.
  EXPECT_EQ(g.Tx("tr143-0", {TS("Download.TestBytesReceived", "010")}).status, 0);
  // Made under agent's name, so it must be missing from the paths below.
  EXPECT_EQ(g.Tx("tr143-0", {TS("Download.BOMTime", "b")}, false, "tr069-client").status, 0);
  Words paths;
  for (auto &e : g.Events("EVT_SETTINGS_CHANGED")) {
    // An empty destination is what marks the event as a broadcast.
    EXPECT_NE(e.find("generator=tr143-0 destination= "), std::string::npos) << e;
    paths.push_back(path_of(e));
  }
  EXPECT_EQ(paths, (Words{"settings/Download.ROMTime", "settings/Download.DiagnosticsState",
                          "settings/Download.TestBytesReceived"}));
  EXPECT_EQ(Ask(g, {TG("Download.DiagnosticsState"), true, 0, {}}).second, Words{"Error_NoPASV"});
  EXPECT_EQ(Ask(g, {TG("Download.TestBytesReceived"), true, 0, {}}).second, Words{"8"});
  g.Fake("xferdiag", "", "0", false);
  g.Queue();
}

// A requested test that cannot start (no URL, an interface that is none)
// ends at once: its Error_ state, no result of an earlier run, the end
// agent hears ("13"), no test left current and no xferdiag started.
TEST_F(Tr143, ATestThatCannotStartEndsAtOnce) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  // Drops earlier messages, so that the "13" awaited for each row is that row's own.
  g.Queue();
  const size_t starts = g.Pc({"record", "tr143-0", "xferdiag", "start"}).size();
  const std::pair<std::string, std::vector<Item>> cases[] = {
      {"Download", {TS("Download.URL", ""), TS("Download.Interface", "eth0")}},
      {"Upload", {TS("Upload.URL", "http://10.0.0.7/u"), TS("Upload.Interface", "-x")}},
  };
  for (auto &c : cases) {
    std::vector<Item> sets = c.second;
    // A ROMTime is planted so that its clearing can be seen.
    sets.insert(sets.end(), {TS(c.first + ".ROMTime", "2026-01-01T00:00:00"), TS("Operation", c.first),
                             TS(c.first + ".DiagnosticsState", "Requested")});
    EXPECT_EQ(g.Tx("tr143-0", sets, false, "tr069-client").status, 0);
    // The command itself still answers 0; the failure shows only in the state and the message.
    EXPECT_EQ(g.Cmd("tr143-0:apply"), 0);
    EXPECT_EQ(g.Texts(1), Words{"13"}) << c.first;
    EXPECT_EQ(Ask(g, {TG(c.first + ".DiagnosticsState"), true, 0, {}}).second, Words{"Error_InitConnectionFailed"});
    EXPECT_EQ(Ask(g, {TG(c.first + ".ROMTime"), true, 0, {}}).second, Words{""});
    EXPECT_EQ(Ask(g, {TG("Operation"), true, 0, {}}).first, 189);
  }
  EXPECT_EQ(g.Pc({"record", "tr143-0", "xferdiag", "start"}).size(), starts);
}

TEST_F(Tr143, RealTransfers) {
  Gw &g = G();
  ASSERT_TRUE(g.ready());
  g.Fake("xferdiag", "", "0", false);
  // A 1 MiB file over HTTP, and a server that sends a byte every 100 ms.
  const std::string www = g.R("/tmp/www");
  mkdir(www.c_str(), 0755);
  // 1 << 20 is 1048576 bytes, the number TestBytesReceived must show below.
  std::ofstream(www + "/f") << std::string(1 << 20, 'x');
  // Both servers listen on loopback only, which is why the test's interface is "lo".
  pid_t http = g.box().Spawn({kPython, "-m", "http.server", "-b", "127.0.0.1", "-d", www, "8080"});
  // At ten bytes a second the promised 100000 would take 10000 seconds, so a transfer from here
  // ends only by being stopped. It serves one client at a time and accepts the next once sending
  // to the stopped one fails.
  const char kSlow[] =
      "import socket,time\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', 8081)); s.listen(8)\n"
      "while True:\n"
      "  c,_=s.accept(); c.recv(4096)\n"
      "  try:\n"
      "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n')\n"
      "    while True: c.sendall(b'x'); time.sleep(0.1)\n"
      "  except OSError: c.close()\n";
  pid_t slow = g.box().Spawn({kPython, "-c", kSlow});
  // Waits until the file can really be fetched; an "apply" sent too early would fail to connect.
  ASSERT_TRUE(gw::WaitUntil([&] {
    return g.box().Run({"curl", "-s", "-o", "/dev/null", "-m", "2", "http://127.0.0.1:8080/f"}).status == 0;
  }, 20000, 100));
  g.Queue();
  ASSERT_EQ(g.Tx("tr143-0", {TS("Operation", "Download"), TS("Download.URL", "http://127.0.0.1:8080/f"),
                             TS("Download.Interface", "lo"), TS("Download.TransportType", "HTTP"),
                             TS("Download.DiagnosticsState", "Requested")}, false, "tr069-client").status, 0);
  ASSERT_EQ(g.Cmd("tr143-0:apply"), 0);
  EXPECT_EQ(g.Texts(1, 60000), (std::vector<std::string>{"13"}));
  EXPECT_EQ(Ask(g, {TG("Download.DiagnosticsState"), true, 0, {}}).second, Words{"Completed"});
  EXPECT_EQ(Ask(g, {TG("Download.TestBytesReceived"), true, 0, {}}).second, Words{"1048576"});
  // As many ends as starts means nothing is running, so the counts below begin from zero.
  EXPECT_TRUE(g.WaitPc({"end", "tr143-0", "xferdiag"}, g.Pc({"start", "tr143-0", "xferdiag"}).size()));

  // "apply" during a slow transfer: the old one ends before the new one
  // starts, and the state follows the new one (a third "apply" stops it).
  auto running = [&] {
    // Signed, because size_t would wrap around if an end were ever counted without its start.
    return static_cast<long>(g.Pc({"start", "tr143-0", "xferdiag"}).size()) -
           static_cast<long>(g.Pc({"end", "tr143-0", "xferdiag"}).size());
  };
  // The interface and transport type set for the first download still apply.
  ASSERT_EQ(g.Tx("tr143-0", {TS("Operation", "Download"), TS("Download.URL", "http://127.0.0.1:8081/s"),
                             TS("Download.DiagnosticsState", "Requested")}, false, "tr069-client").status, 0);
  size_t starts = g.Pc({"start", "tr143-0", "xferdiag"}).size();
  ASSERT_EQ(g.Cmd("tr143-0:apply"), 0);
  // The transfer must be under way before the next "apply", or that one would have nothing to
  // replace.
  ASSERT_TRUE(g.WaitPc({"start", "tr143-0", "xferdiag"}, starts + 1));
  const size_t stops = g.Pc({"record", "tr143-0", "xferdiag", "stop"}).size();
  ASSERT_EQ(g.Cmd("tr143-0:apply"), 0);
  ASSERT_TRUE(g.WaitPc({"start", "tr143-0", "xferdiag"}, starts + 2));
  // Exactly one: the old transfer's end is already in the journal when the new start appears. With
  // no "queued" record either, the new start was asked for only after that end.
  EXPECT_EQ(running(), 1);
  EXPECT_TRUE(g.Pc({"queued", "tr143-0", "xferdiag"}).empty());
  ASSERT_EQ(g.Cmd("tr143-0:apply"), 0);
  ASSERT_TRUE(g.WaitPc({"start", "tr143-0", "xferdiag"}, starts + 3));
  // One stop each for the second and third "apply"; the first had nothing to stop.
  EXPECT_EQ(g.Pc({"record", "tr143-0", "xferdiag", "stop"}).size(), stops + 2);
  EXPECT_EQ(running(), 1);
  // Left idle: a state that is not "Requested" stops it and starts nothing.
  ASSERT_EQ(g.Tx("tr143-0", {TS("Download.DiagnosticsStateResult", "None")}).status, 0);
  // 545 says that no test was started, yet the running one is stopped all the same.
  EXPECT_EQ(g.Cmd("tr143-0:apply"), 545);
  EXPECT_TRUE(gw::WaitUntil([&] { return running() == 0; }, 20000, 50));
  EXPECT_EQ(g.Pc({"start", "tr143-0", "xferdiag"}).size(), starts + 3);
  // Neither server ends by itself, so each is killed and then reaped.
  for (pid_t p : {http, slow}) {
    gw::SignalChild(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

}  // namespace
