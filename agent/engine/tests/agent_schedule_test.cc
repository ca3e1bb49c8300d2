// When sessions start, seen from outside: the back-off against a closed ACS
// port on the wire (tshark), periodic Informs on their interval, the first
// periodic Inform of a PeriodicInformTime in the future, and fifty sessions
// in a row. The waits are the behaviour under test (over a minute for the
// back-off): the cases run side by side, each in namespaces and a root of
// its own, and this program is a test entry of its own so that it overlaps
// the others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "session_rig.h"

namespace {

using namespace sessionrig;

const char kAdded[] = "Add periodic node in event_list success";

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

// Slack for a loaded machine, on the late side only (none unscaled).
double Late() { return (agenttest::Scaled(1000) - 1000) / 1000.0; }

// Nothing listens on the ACS port: attempts back off 5 to 10, 10 to 20, 20
// to 40 s, one SYN each from a port of 651..750, and p_timer keeps adding
// its periodic event during the waits.
void ClosedPortBacksOff(const AgentRoot &root) {
  SCOPED_TRACE("ClosedPortBacksOff");
  Settings(root, 1, 4);
  std::string syns = root.Path("/tmp/syn.txt"), shark_err = root.Path("/tmp/tshark.err");
  Proc shark({"/usr/bin/tshark", "-n", "-l", "-i", "lo", "-f", "tcp dst port 7547", "-Y",
              "tcp.flags.syn==1 && tcp.flags.ack==0", "-T", "fields", "-e", "frame.time_epoch", "-e", "tcp.srcport"},
             syns, shark_err, {"TMPDIR=" + root.Path("/tmp")});  // its capture file stays in the root
  // tshark's start takes seconds of CPU (its dissectors): on a machine busy
  // with the other tests it took over 30 s.
  ASSERT_TRUE(agenttest::WaitFor(
      [&] { return agenttest::ReadFile(shark_err).find("Capturing on") != std::string::npos; }, 120000))
      << agenttest::ReadFile(shark_err);
  // The capture is live once it shows a SYN of the test's own (from a port
  // outside the agent's range, left out below).
  ASSERT_TRUE(agenttest::WaitFor([&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7547);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(s);
    return agenttest::WaitFor([&] { return !agenttest::ReadFile(syns).empty(); }, 500);
  }, 30000)) << agenttest::ReadFile(shark_err);
  auto agent_syns = [&] {
    std::vector<std::string> out;
    for (const std::string &l : agenttest::Lines(agenttest::ReadFile(syns))) {
      size_t tab = l.find('\t');
      int port = tab == std::string::npos ? 0 : atoi(l.substr(tab + 1).c_str());
      if (port >= 651 && port <= 750) out.push_back(l);
    }
    return out;
  };
  Agent a(root);
  a.Start({"-L", "4"});
  // Periodic additions seen when the second and the third SYN were.
  size_t added[2] = {0, 0};
  size_t seen = 0;
  ASSERT_TRUE(agenttest::WaitFor(
      [&] {
        size_t n = agent_syns().size();
        if (n > seen) {
          if (seen < 2 && n >= 2) added[0] = Count(a.Err(), kAdded);
          if (seen < 3 && n >= 3) added[1] = Count(a.Err(), kAdded);
          seen = n;
        }
        return n >= 4;
      },
      100000))
      << agenttest::ReadFile(syns) << a.Err();
  a.Stop();
  shark.Stop(SIGINT);
  // Every SYN after the probes is the agent's.
  std::vector<std::string> all = agenttest::Lines(agenttest::ReadFile(syns));
  std::vector<std::string> mine = agent_syns();
  ASSERT_GE(all.size(), mine.size());
  EXPECT_EQ(std::vector<std::string>(all.end() - long(mine.size()), all.end()), mine);
  std::vector<double> at;
  for (const std::string &l : mine) at.push_back(atof(l.substr(0, l.find('\t')).c_str()));
  ASSERT_GE(at.size(), 4u);
  for (int i = 0; i < 3; i++) {
    double low = 5 << i, gap = at[i + 1] - at[i];
    EXPECT_GE(gap, low) << i;
    EXPECT_LE(gap, 2 * low + 1 + Late()) << i;
  }
  // The retry waits never held p_timer back.
  EXPECT_GT(added[1], added[0]) << a.Err();
}

// Interval 10, enabled: "2 PERIODIC" Informs 10 s apart.
void PeriodicEveryTenSeconds(const AgentRoot &root) {
  SCOPED_TRACE("PeriodicEveryTenSeconds");
  Settings(root, 1, 10);
  Acs acs(root, "[]");
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start();
  auto periodic = [&] {
    std::vector<Req> out;
    for (const Req &r : acs.Informs())
      if (Events(r.body) == std::vector<std::string>{"2 PERIODIC"}) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(agenttest::WaitFor([&] { return periodic().size() >= 3; }, 60000)) << acs.Log() << a.Err();
  a.Stop();
  std::vector<Req> p = periodic();
  for (size_t i = 1; i < p.size(); i++) {
    // The Informs keep their 10 s beat: one sent late on a loaded machine
    // makes its gap longer and the next one's shorter by as much.
    double gap = p[i].time - p[i - 1].time;
    EXPECT_GE(gap, 9.0 - Late()) << i;
    EXPECT_LE(gap, 11.0 + Late()) << i;
  }
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

// PeriodicInformTime 36 s ahead: with interval 6 and with interval 10 the
// first periodic Inform comes at a whole number of intervals before the
// phase, 6 s after the start on an idle machine.
void FuturePhase(const AgentRoot &root, int interval) {
  SCOPED_TRACE("FuturePhase " + std::to_string(interval));
  Acs acs(root, "[]");
  ASSERT_TRUE(acs.ready());
  double started = Now();
  time_t phase = time_t(started) + 36;
  struct tm tm {};
  gmtime_r(&phase, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  Settings(root, 1, interval, "http://127.0.0.1:7547/acs", text);
  Agent a(root);
  a.Start({"-L", "4"});
  Req first;
  ASSERT_TRUE(agenttest::WaitFor(
      [&] {
        for (const Req &r : acs.Informs())
          if (Events(r.body) == std::vector<std::string>{"2 PERIODIC"}) {
            first = r;
            return true;
          }
        return false;
      },
      30000))
      << acs.Log() << a.Err();
  a.Stop();
  const std::string err = a.Err();
  EXPECT_NE(err.find("g_period_time = " + std::to_string(long(phase))), std::string::npos) << err;
  // The first slot the agent chose (which slot follows a start is the unit
  // tests' matter): on the phase's beat, not before the start, and the
  // Inform sent at it. A start slowed past 6 s by a loaded machine takes
  // the slot after.
  const std::string mark = "first period time is :";
  const size_t at = err.rfind(mark);
  ASSERT_NE(at, std::string::npos) << err;
  const long target = std::atol(err.c_str() + at + mark.size());
  EXPECT_EQ((long(phase) - target) % interval, 0) << target;
  EXPECT_GE(target - started, 5.0);
  EXPECT_GE(first.time - target, -0.5);
  EXPECT_LE(first.time - target, 1.0 + Late());
  EXPECT_EQ(Element(first.body, "RetryCount"), "0");
}

// Fifty sessions in a row (interval 1 s), every third ACS closing right
// after its 204: each session gives every buffer back before the next may
// start, no thread outlives its session, and ASan stays quiet.
void SessionsInARow(const AgentRoot &root) {
  SCOPED_TRACE("SessionsInARow");
  const size_t kSessions = 50;
  Settings(root, 1, 1);
  std::string scripts = "[";
  for (size_t i = 0; i < kSessions + 5; i++)
    scripts += std::string(i ? "," : "") + "[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, " +
               "{\"empty\": 204}" + (i % 3 == 2 ? ", {\"close\": true}]" : "]");
  scripts += "]";
  Acs acs(root, scripts);
  ASSERT_TRUE(acs.ready());
  Agent a(root);
  a.Start({"-L", "4"});
  // The main thread, p_timer, p_CLI with its liveness-port acceptor, p_CRS.
  const int idle = 5;
  const int busy = idle + 3;  // and the handler, p_send and p_recv of one session
  auto informs = [&] { return Count(agenttest::ReadFile(acs.dir() + "/summary.log"), "\tInform\t"); };
  size_t last = 0, idle_seen = 0;
  int most = 0;
  ASSERT_TRUE(agenttest::WaitFor(
      [&] {
        size_t n = informs();
        int threads = Threads(a.pid());
        most = std::max(most, threads);
        if (n != last && threads == idle) {
          idle_seen++;
          last = n;
        }
        return n >= kSessions;
      },
      120000))
      << informs() << a.Err().substr(0, 4000);
  ASSERT_TRUE(agenttest::WaitFor([&] { return Threads(a.pid()) == idle; }, 5000)) << Threads(a.pid());
  EXPECT_LE(most, busy);
  EXPECT_GE(idle_seen, kSessions / 2);
  a.Stop();
  // Each session's end shows all six buffers free.
  std::string err = a.Err();
  size_t stops = 0;
  for (size_t at = 0; (at = err.find("comm stop.", at)) != std::string::npos; at++) {
    size_t count = err.rfind("node count : ", at);
    ASSERT_NE(count, std::string::npos);
    EXPECT_EQ(atoi(err.c_str() + count + 13), 6) << stops;
    stops++;
  }
  EXPECT_GE(stops, kSessions);
  std::vector<Req> got = acs.Informs();
  ASSERT_GE(got.size(), kSessions);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(Events(got[i].body), std::vector<std::string>{"2 PERIODIC"}) << i;
    EXPECT_EQ(Element(got[i].body, "RetryCount"), "0") << i;
  }
  for (const Req &r : acs.Requests()) CheckPost(root, r);
}

TEST(Schedule, BackOffAndPeriodicInforms) {
  CasesSideBySide("agentsched", {ClosedPortBacksOff, PeriodicEveryTenSeconds,
                                 [](const AgentRoot &r) { FuturePhase(r, 6); },
                                 [](const AgentRoot &r) { FuturePhase(r, 10); }, SessionsInARow});
}

}  // namespace
