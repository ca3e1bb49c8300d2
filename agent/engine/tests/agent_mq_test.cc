// The message-queue commands and the liveness port: agent-devstub with the
// scripted ACS, commands posted into its queue as orch posts them (python
// ctypes, orch/services/tests/msgq.py), each case in namespaces of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "session_rig.h"
#include "testroot.h"

namespace {

using namespace sessionrig;

// The last part of the path tells how the stub's parameter reports a change: Active starts a
// session at once, Passive waits for the next Inform, and Off is not reported.
const std::string kX = "InternetGatewayDevice.X_Attr.";
const std::string kFwd = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";

// Posts each text as one message of the type.
void Post(const AgentRoot &root, const std::vector<std::string> &texts, int type = 3) {
  // One process sends all the texts in the order given, and it has finished by the time this
  // returns, so the messages are already in the queue. Cases that depend on the order pass their
  // texts in one call.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/orch/services/tests/msgq.py",
                                   root.Path(""), "send", std::to_string(type)};
  argv.insert(argv.end(), texts.begin(), texts.end());
  RunResult r = RunProg(argv);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(AgentQueue, ValueChanges) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentmqv", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("active, passive, off, a stale path");
        Booted b(root);
        ASSERT_TRUE(b.booted) << b.agent.Err().substr(0, 3000);
        // The first word of a text is the command. The cases here use 1 for bootstrap, 2 for
        // changed values, 5 for the periodic interval, 6 for added instances, 7 for a removed one,
        // 8 for switching periodic Informs on, 12 for finished diagnostics and 99 for a dump.
        Post(root, {"2 " + kX + "Active"});
        double sent = Now();
        std::vector<Req> informs = b.Informs(1, 2000);
        ASSERT_EQ(informs.size(), 1u) << b.acs.Log();
        EXPECT_TRUE(Carries(informs[0], "4 VALUE CHANGE", kX + "Active")) << informs[0].body;
        EXPECT_LT(informs[0].time - sent, 2.0 * gw::TimeScale());
        // SessionsEnded counts the start-up session too, while Informs on the rig does not: one
        // Inform here goes with two ended sessions. Waiting for the end keeps the next messages
        // out of this session.
        ASSERT_TRUE(b.SessionsEnded(2));

        // Neither change may start a session within 1.5 seconds. The diagnostics event then forces
        // one, which shows that the passive change was kept and the other was dropped.
        Post(root, {"2 " + kX + "Off", "2 " + kX + "Passive"});
        EXPECT_TRUE(b.NoMoreInforms(1, 1500));
        Post(root, {"12"});  // the next Inform carries the passive change
        informs = b.Informs(2);
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_TRUE(Carries(informs[1], "8 DIAGNOSTICS COMPLETE"));
        EXPECT_TRUE(Carries(informs[1], "4 VALUE CHANGE", kX + "Passive")) << informs[1].body;
        EXPECT_EQ(informs[1].body.find(kX + "Off"), std::string::npos);
        ASSERT_TRUE(b.SessionsEnded(3));

        // Both paths are in one message: the unknown one is logged and skipped, and the one after
        // it is still reported.
        Post(root, {"2 InternetGatewayDevice.Unknown.Path " + kX + "Active"});
        informs = b.Informs(3);
        ASSERT_EQ(informs.size(), 3u);
        EXPECT_TRUE(Carries(informs[2], "4 VALUE CHANGE", kX + "Active")) << informs[2].body;
        EXPECT_TRUE(b.Logged("Not find InternetGatewayDevice.Unknown.Path."));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a passive change waits for the periodic Inform");
        Booted b(root, "", 1, 6);
        // The last two arguments switch periodic Informs on with an interval of 6 seconds.
        ASSERT_TRUE(b.booted);
        std::vector<Req> informs = b.Informs(1, 15000);
        ASSERT_EQ(informs.size(), 1u) << b.acs.Log();
        ASSERT_TRUE(Carries(informs[0], "2 PERIODIC")) << informs[0].body;
        // Posting right after a session has ended leaves most of a period before the next one, so
        // a session started by the passive change itself would stand out in the timing.
        ASSERT_TRUE(b.SessionsEnded(2));
        Post(root, {"2 " + kX + "Passive"});
        ASSERT_TRUE(b.Logged("Invoke add_changed_param(" + kX + "Passive) success."));
        // A periodic Inform already under way may leave it to the next one.
        auto carrying = [&](const std::vector<Req> &all) {
          // Returns an iterator into the caller's vector, so that vector has to outlive it; this
          // is why the list is fetched into a local again once the wait is over.
          return std::find_if(all.begin(), all.end(),
                              [&](const Req &r) { return Carries(r, "4 VALUE CHANGE", kX + "Passive"); });
        };
        // Twenty seconds span about three periods, enough even if the first Inform after the
        // change goes out without it.
        ASSERT_TRUE(agenttest::WaitFor([&] {
          std::vector<Req> all = b.acs.Informs();
          return carrying(all) != all.end();
        }, 20000)) << b.acs.Log();
        for (const Req &r : b.acs.Requests()) CheckPost(root, r);
        std::vector<Req> all = b.acs.Informs();
        auto it = carrying(all);
        // At least two Informs must come before the carrying one. This also makes the step back to
        // it - 1 below valid.
        ASSERT_GE(it - all.begin(), 2);
        EXPECT_TRUE(Carries(*it, "2 PERIODIC")) << it->body;
        // Not a session of its own: it comes a period after the one before.
        EXPECT_GT(it->time - (it - 1)->time, 3.0);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a change while the Inform carrying it is in flight");
        // The pause delays the InformResponse, leaving a window in which the first Inform has
        // arrived but is not yet answered.
        Booted b(root, "[{\"expect\": \"Inform\"}, {\"pause\": 2}, {\"inform_response\": 1}, {\"expect\": \"\"}, "
                       "{\"empty\": 204}, {\"close\": true}]");
        ASSERT_TRUE(b.booted);
        Post(root, {"2 " + kX + "Active"});
        ASSERT_EQ(b.Informs(1, 3000).size(), 1u);
        // The same path changes again inside that window. Finishing the first session must not
        // clear this second change along with the first, so a second Inform has to report it.
        Post(root, {"2 " + kX + "Active"});
        std::vector<Req> informs = b.Informs(2, 15000);
        ASSERT_EQ(informs.size(), 2u) << b.acs.Log();
        EXPECT_TRUE(Carries(informs[1], "4 VALUE CHANGE", kX + "Active")) << informs[1].body;
      },
  });
}

// The targets p_timer computed, in order ("first period time" lines).
std::vector<long> Targets(const std::string &log) {
  // The search resumes behind each label, so no line is found twice, and atol stops at the first
  // character after the number.
  static const std::string kLine = "first period time is :";
  std::vector<long> out;
  for (size_t at = 0; (at = log.find(kLine, at)) != std::string::npos;) {
    at += kLine.size();
    out.push_back(atol(log.c_str() + at));
  }
  return out;
}

TEST(AgentQueue, ObjectsEventsAndDumps) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentmqo", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("instances 12 away, 5 added");
        // The table starts with instances 3 and 12.
        root.Stub("instances/stub_inst", "3 12");
        std::string gpa = "<cwmp:GetParameterAttributes><ParameterNames><string>" + kFwd +
                          "</string></ParameterNames></cwmp:GetParameterAttributes>";
        std::string env = AcsEnvelope("o-1", gpa);
        // This script plays in the session that the posted commands start: after the empty POST,
        // the ACS sends the attribute request as a raw body and expects its response.
        Booted b(root, "[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, "
                       "{\"inform_response\": 0, \"raw_body\": " + Json(env) + "}, "
                       "{\"expect\": \"GetParameterAttributesResponse\"}, {\"empty\": 204}, {\"close\": true}]");
        ASSERT_TRUE(b.booted);
        // The list can no longer be read, so the request shows the table as
        // orch's commands left it (a readable one would be read afresh).
        root.Stub("result/stub_inst", "-1");
        // The order matters: 12 is removed and 5 added before the diagnostics event opens the
        // session in which the ACS asks for the table.
        Post(root, {"7 " + kFwd + "12.", "6 " + kFwd + " 5", "12"});
        // Two requests belong to the start-up session, its Inform and its empty POST. The second
        // session adds an Inform, an empty POST and the answer, so the answer is the fifth, at
        // index 4.
        ASSERT_TRUE(b.acs.WaitRequests(5, 10000)) << b.acs.Log();
        std::string answer = b.acs.Requests()[4].body;
        EXPECT_NE(answer.find(kFwd + "3.Enable"), std::string::npos) << answer;
        EXPECT_NE(answer.find(kFwd + "5.Enable"), std::string::npos) << answer;
        EXPECT_EQ(answer.find(kFwd + "12.Enable"), std::string::npos) << answer;
        for (const Req &r : b.acs.Requests()) CheckPost(root, r);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("bootstrap");
        Booted b(root);
        ASSERT_TRUE(b.booted);
        Post(root, {"1 http://x"});
        std::vector<Req> informs = b.Informs(1);
        ASSERT_EQ(informs.size(), 1u);
        EXPECT_TRUE(Carries(informs[0], "0 BOOTSTRAP")) << informs[0].body;
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("diagnostics twice, one event");
        Booted b(root);
        ASSERT_TRUE(b.booted);
        Post(root, {"12", "12"});
        // Both commands must have been handled before the log is examined; otherwise the number of
        // sessions to expect would be a guess.
        ASSERT_TRUE(agenttest::WaitFor(
            [&] { return b.Count("Add DIAGNOSTICS COMPLETE node in event_list success") >= 2; }));
        // A second "12" read only once the first is in an Inform (a loaded
        // machine may read it that late) rightly gives one more session.
        const size_t sessions = b.Count("@@@@@@@@8 DIAGNOSTICS COMPLETE already exists") == 1 ? 1 : 2;
        std::vector<Req> informs = b.Informs(sessions);
        ASSERT_EQ(informs.size(), sessions);
        // The whole event list is compared, so a doubled event would fail here as well as an extra
        // one.
        for (const Req &r : informs)
          EXPECT_EQ(Events(r.body), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
        ASSERT_TRUE(b.SessionsEnded(1 + sessions));
        EXPECT_TRUE(b.NoMoreInforms(sessions, 1500));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("interval, then enable");
        Booted b(root, "", 0, 30);
        ASSERT_TRUE(b.booted);
        // Periodic Informs are off at this point, so a new interval alone must start nothing.
        Post(root, {"5 3600"});
        EXPECT_TRUE(b.NoMoreInforms(0, 1500));
        // Switching them on brings an Inform within 5 seconds although the interval is now 3600:
        // the first one does not wait for a full period.
        Post(root, {"8 1"});
        std::vector<Req> informs = b.Informs(1, 5000);
        ASSERT_EQ(informs.size(), 1u) << b.agent.Err().substr(0, 3000);
        EXPECT_TRUE(Carries(informs[0], "2 PERIODIC")) << informs[0].body;
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a new interval keeps the phase and starts no session");
        Booted b(root, "", 1, 7);
        ASSERT_TRUE(b.booted);
        Post(root, {"5 3600"});
        // One target line comes from the start and one from the new interval, so two mean that the
        // change has been taken in.
        ASSERT_TRUE(agenttest::WaitFor([&] { return Targets(b.agent.Err()).size() >= 2; }));
        const time_t now = time(nullptr);
        std::vector<long> targets = Targets(b.agent.Err());
        ASSERT_EQ(targets.size(), 2u);
        // The first target is the start-up phase plus 7; the new one that
        // phase plus 3600.
        EXPECT_EQ(targets[1] - targets[0], 3600 - 7);
        // The new target is 3600 seconds after the start-up phase, which leaves about 100 seconds
        // for the time the test has already taken.
        EXPECT_GT(targets[1], now + 3500);
        // A period that fell due before the change has had its session; no
        // other follows on the old schedule.
        const size_t periodic = b.Count("Periodic inform is enabled");
        ASSERT_TRUE(b.SessionsEnded(1 + periodic));
        // Nine seconds are longer than the old interval of 7, so a timer still running on the old
        // schedule would show itself.
        EXPECT_TRUE(b.NoMoreInforms(periodic, 9000)) << b.acs.Log();
        EXPECT_EQ(b.Count("Periodic inform is enabled"), periodic);
        for (const Req &r : b.acs.Requests()) CheckPost(root, r);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("wrong texts and the dump");
        Booted b(root);
        ASSERT_TRUE(b.booted);
        // In turn: an unknown command, an empty text, a command with unfit arguments, an addition
        // without its count, a number with a letter after it and a dump without a path. Each has
        // to add one to the count of 6 below.
        for (const std::string &t : std::vector<std::string>{"42", "", "3 1 2", "6 " + kFwd, "5 10x", "99"}) Post(root, {t});
        // Sent last, so once its output appears the six wrong texts ahead of it in the queue have
        // been read and can be counted.
        Post(root, {"99 InternetGatewayDevice.ManagementServer."});
        ASSERT_TRUE(b.Logged("Username parameter succeed, value: acs-user")) << b.agent.Err().substr(0, 3000);
        EXPECT_TRUE(b.Logged("Password parameter succeed, value: ***"));
        EXPECT_EQ(b.Count("Receive wrong MQ string."), 6u);
        EXPECT_EQ(b.agent.Err().find("pw-of-the-acs"), std::string::npos);
        EXPECT_TRUE(b.NoMoreInforms(0, 500));
      },
  });
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = agenttest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name, field 2, stands in parentheses and may itself contain spaces or a closing
  // one, so parsing starts after the last. Skipping two characters lands on field 3, which is why
  // the loop counts from 3 to reach utime at 14 and stime at 15. Text without a parenthesis, such
  // as an empty read, gives -1.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(stat.substr(at + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) utime = atol(f.c_str());
    if (i == 15) stime = atol(f.c_str());
  }
  return utime + stime;
}

// True when something accepts on port 1234 at the address; a refused connection gives false.
bool Connects(const char *addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1234);
  inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(AgentQueue, OversizeRemovedQueueAndLivenessPort) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentmqr", {
      [](const AgentRoot &root) {
        SCOPED_TRACE("oversize and removed queue");
        Booted b(root);
        ASSERT_TRUE(b.booted);
        // The text of 7999 characters is logged as 8000 bytes. The command behind it must still
        // start a session, so the refused message may not stay in the queue and block it.
        Post(root, {std::string(7999, 'x'), "12"});
        ASSERT_EQ(b.Informs(1).size(), 1u);
        EXPECT_TRUE(b.Logged("Message of 8000 bytes refused."));
        ASSERT_TRUE(b.SessionsEnded(2));
        // Removes all message queues of the IPC namespace, which is the case's own, so cases
        // running alongside keep theirs.
        RunResult rm = RunProg({"ipcrm", "--all=msg"});
        ASSERT_EQ(rm.status, 0) << rm.err;
        long before = CpuTicks(b.agent.pid());
        EXPECT_TRUE(b.NoMoreInforms(1, 10000));
        long used = CpuTicks(b.agent.pid()) - before;
        // Half a second of CPU time over a wait of 10 seconds, or 50 ticks at 100 per second. An
        // agent that retried the missing queue without pausing would use far more.
        EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used;
        Post(root, {"12"});  // creates the queue anew
        std::vector<Req> informs = b.Informs(2, 5000);
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_TRUE(Carries(informs[1], "8 DIAGNOSTICS COMPLETE"));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("liveness port");
        RunResult r = RunProg({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RunProg({"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"}).status, 0);
        ASSERT_EQ(RunProg({"ip", "link", "set", "v0", "up"}).status, 0);
        Booted b(root);
        ASSERT_TRUE(b.booted);
        ASSERT_TRUE(agenttest::WaitFor([] { return Connects("127.0.0.1"); }));
        EXPECT_TRUE(Connects("0.0.0.0"));
        EXPECT_FALSE(Connects("10.77.0.1"));
        std::vector<int> held;
        // The sockets are kept open on this side, so the port has to cope with 50 clients that do
        // not hang up.
        for (int i = 0; i < 50; i++) {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(1234);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << i;
          held.push_back(fd);
        }
        // The port's thread accepts and closes each one: once every held
        // connection has seen its end, the backlog is free, and a starved
        // thread on a loaded machine does not count against the next connect.
        EXPECT_TRUE(agenttest::WaitFor([&] {
          for (int fd : held) {
            char c;
            // 0 means that the other side has closed; -1 means that the connection is still open
            // with nothing to read. MSG_PEEK leaves the state as it is, so each poll can go
            // through all the sockets again.
            if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) != 0) return false;
          }
          return true;
        }));
        double t = Now();
        EXPECT_TRUE(Connects("127.0.0.1"));
        EXPECT_LT(Now() - t, 1.0 * gw::TimeScale());
        for (int fd : held) close(fd);
      },
  });
}

}  // namespace
