// Deferred tasks, Reboot, FactoryReset, ScheduleInform, TransferComplete
// with the ACS's faults, and the resume of unfinished work: agent-devstub
// against the scripted ACS, cases side by side, every POST checked against
// the CWMP schema; the exchange files written and read with python struct.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <regex>

#include "session_rig.h"
#include "testroot.h"
#include "gw/testkill.h"

namespace {

using namespace sessionrig;

// Script steps of the scripted ACS.
std::string Ex(const std::string &method) { return "{\"expect\": " + Json(method) + "}"; }
// The body goes out as a ready-made envelope, so a case picks the cwmp:ID itself:
// "transfercomplete" answers the agent's own request, while "other-id" in FaultCases answers one
// that was not made.
std::string Say(const std::string &id, const std::string &method) {
  return "{\"inform_response\": 0, \"raw_body\": " + Json(AcsEnvelope(id, method)) + "}";
}
// std::to_string writes six decimals, so Pause(30) becomes {"pause": 30.000000}, which is still a
// valid JSON number.
std::string Pause(double s) { return "{\"pause\": " + std::to_string(s) + "}"; }
// Two steps in one string. Script puts commas between its elements and does not look inside them,
// so a fragment may hold several steps if it brings its own inner commas; kEnd does the same.
const std::string kOpen = "{\"expect\": \"Inform\"}, {\"inform_response\": 1}";
const std::string kEnd = "{\"empty\": 204}, {\"close\": true}";
std::string Script(const std::vector<std::string> &steps) {
  std::string s = "[";
  for (size_t i = 0; i < steps.size(); i++) s += (i ? ", " : "") + steps[i];
  return s + "]";
}
// A session: Inform, InformResponse, the agent's first POST, the steps, 204.
std::string Session(const std::string &first, const std::vector<std::string> &steps) {
  // An empty first means the agent is expected to send an empty POST, having nothing of its own to
  // ask. Session("", {}) therefore expects Inform, answers it, expects an empty POST, answers 204
  // and closes.
  std::vector<std::string> all = {kOpen, Ex(first)};
  all.insert(all.end(), steps.begin(), steps.end());
  all.push_back(kEnd);
  return Script(all);
}
// Gives the inside of a SOAP body, to be wrapped by Say. The CWMP code sits in the detail element,
// below the general SOAP faultcode, and is the part that varies between cases.
std::string AcsFault(int code) {
  return "<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
         "<FaultCode>" +
         std::to_string(code) +
         "</FaultCode><FaultString>refused</FaultString></cwmp:Fault>"
         "</detail></soap:Fault>";
}
const std::string kTcResponse = "<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>";

// Runs a snippet with struct and sys already imported. Under -c, sys.argv[0] is "-c", so args
// begin at sys.argv[1]. A failing script marks the test failed but still returns its output; print
// adds a newline, which is why callers compare with "empty\n" or "1\n".
std::string Py(const std::string &code, const std::vector<std::string> &args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", "import struct, sys\n" + code};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProg(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// dl.conf holding a TransferComplete (state 1, or what state says).
void WriteTc(const AgentRoot &root, const std::string &key, int t0, int t1, int state = 1) {
  // The ">" format means big-endian with no automatic alignment, so the padding is spelled out as
  // 3x. The sizes add up to 4 + 33 + 3 + 4 + 257 + 3 + 4 + 4 = 312 bytes: state, key, fault code
  // 0, empty fault string and the two times. ReadDl must use the same layout.
  Py("open(sys.argv[1], 'wb').write(struct.pack('>i33s3xi257s3xii', int(sys.argv[2]), sys.argv[3].encode(), 0, "
     "b'', int(sys.argv[4]), int(sys.argv[5])))",
     {root.Path("/var/asd/dl.conf"), std::to_string(state), key, std::to_string(t0), std::to_string(t1)});
}
// The transfer tests' file server on port 8080, serving srv/files (it
// writes srv/ready once it listens).
pid_t FileServer(const std::string &srv) {
  // The caller owns the returned pid and hands it to an agenttest::Child. The port is fixed and
  // cases that run side by side use it, so this relies on each of them having its own network.
  return agenttest::Spawn({"/usr/bin/python3", std::string(GW_TEST_DATA) + "/transfer/file_server.py", "8080", srv},
                          nullptr, srv + "/out", srv + "/err");
}

// The state and record of dl.conf: "empty", or "state|key|code|string".
std::string ReadDl(const AgentRoot &root) {
  // An empty file is a valid answer and ends the script early, since both statements after the
  // colon belong to the if. Otherwise bytes 4 to 311 are unpacked; anything after them is ignored,
  // and a shorter file makes struct fail and with it the test. Strings are cut at their first NUL.
  return Py(
      "d = open(sys.argv[1], 'rb').read()\n"
      "if not d: print('empty'); sys.exit()\n"
      "(s,) = struct.unpack('>i', d[:4])\n"
      "k, c, t, a, b = struct.unpack('>33s3xi257s3xii', d[4:312])\n"
      "print('%d|%s|%d|%s' % (s, k.split(b'\\0')[0].decode(), c, t.split(b'\\0')[0].decode()))",
      {root.Path("/var/asd/dl.conf")});
}
// The task file: the count word, then 256-byte names and three zero slots.
void WriteTasks(const AgentRoot &root, const std::vector<std::string> &names, int count) {
  // The count is passed apart from the names, so a case can write a bare count of 0. One record
  // takes 256 + 12 = 268 bytes, so a file with one task is 4 + 268 = 272 bytes long.
  std::vector<std::string> args = {root.Path("/var/asd/tasklist_conf.conf"), std::to_string(count)};
  args.insert(args.end(), names.begin(), names.end());
  Py("d = struct.pack('>i', int(sys.argv[2]))\n"
     "for n in sys.argv[3:]: d += struct.pack('>256siii', n.encode(), 0, 0, 0)\n"
     "open(sys.argv[1], 'wb').write(d)",
     args);
}
// A flag file's word, or "empty".
std::string Flag(const AgentRoot &root, const std::string &name) {
  // The unpack accepts exactly four bytes; a flag file of another non-zero length fails the script
  // and so the test. The result keeps print's newline.
  return Py("d = open(sys.argv[1], 'rb').read()\nprint(struct.unpack('>i', d)[0] if d else 'empty')",
            {root.Path("/var/asd/" + name)});
}

// The state word set with the tool, in this root (the program's own GW_ROOT
// names another case's).
RunResult DlConfWrite(const AgentRoot &root, const std::string &state) {
  // Going through env sets GW_ROOT for this one child and leaves the test program's environment
  // alone, which matters because other cases run at the same time.
  return RunProg({"/usr/bin/env", "GW_ROOT=" + root.Path(""), Bin("dlconfwrite"), "/etc/tr069/dl.conf", state});
}

std::string Date(int t) {
  // UTC and without a zone suffix, the form the TransferComplete times are compared with. The cut
  // at the newline drops what date adds at the end of its output.
  RunResult r = RunProg({"date", "-u", "-d", "@" + std::to_string(t), "+%FT%T"});
  return r.out.substr(0, r.out.find('\n'));
}

// The command key an Inform reports with the event, or "-" without it.
std::string EventKey(const std::string &body, const std::string &code) {
  // Searching from the event code onwards makes Element find the CommandKey of the same event,
  // which follows its EventCode, and not that of an event listed before. Returning "-" keeps a
  // missing event apart from an event with an empty key.
  size_t at = body.find("<EventCode>" + code + "</EventCode>");
  return at == std::string::npos ? "-" : Element(body.substr(at), "CommandKey");
}

// True when later is logged after the last earlier.
bool After(const std::string &log, const std::string &later, const std::string &earlier) {
  // Note the argument order: later comes first. With a log of "A B A", After(log, "B", "A") is
  // false, because no B follows the last A. When earlier is missing the result is false too, and
  // the EXPECT names the text that was not found.
  size_t e = log.rfind(earlier);
  size_t l = log.find(later, e == std::string::npos ? 0 : e);
  EXPECT_NE(e, std::string::npos) << earlier;
  return e != std::string::npos && l != std::string::npos;
}

// The requests that reached the ACS before its answer to the one before on
// the same connection (the scripted ACS notes when each answer was handed
// over and when each request's first bytes came): "n" of each.
std::vector<std::string> Early(const std::string &log) {
  // Both times must be on one log line, in this order, for the line to count. A line with "n": 7,
  // "first": 3.10 and "answered": 3.25 yields "7": that request began 0.15 seconds before the
  // previous answer was handed over.
  static const std::regex num("\"n\": ([0-9]+).*\"first\": ([0-9.]+), \"answered\": ([0-9.]+)");
  std::vector<std::string> out;
  std::smatch m;
  // Lines that do not match are passed over, so an entry without an "answered" time is not
  // reported as early.
  for (const std::string &l : agenttest::Lines(log))
    if (std::regex_search(l, m, num) && std::stod(m[2].str()) < std::stod(m[3].str())) out.push_back(m[1].str());
  return out;
}

// Posts a command into agent's queue as orch does.
void Post(const AgentRoot &root, const std::string &text) {
  // This returns when the script has ended, which says nothing about the agent having handled the
  // command. Callers wait afterwards for a log line or for a session.
  RunResult p = RunProg({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/orch/services/tests/msgq.py",
                         root.Path(""), "send", "3", text});
  EXPECT_EQ(p.status, 0) << p.err;
}

size_t Count(const std::string &text, const std::string &what) {
  // The search moves on by one character after a hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

// agent-devstub with the attribute fixture, playing the sessions given (a
// JSON list of scripts; the default session after them).
struct Gw {
  // The comma expression in the initializer for acs runs Prepare first, so the settings and
  // param.xml are in the root before the scripted ACS is built and well before the agent starts.
  // The ACS must be ready by then, or the agent's first Inform would find nobody and the request
  // counts would shift.
  Gw(const AgentRoot &r, const std::string &sessions, int enable = 0, int interval = 0, int max_try = 10,
     bool start = true)
      : root(r), acs((Prepare(r, enable, interval, max_try), r), "[" + sessions + "]"), agent(r) {
    EXPECT_TRUE(acs.ready());
    if (start) agent.Start({"-L", "4"});
  }
  // Static because it is called while the members are still being initialized; it must not touch
  // acs or agent.
  static void Prepare(const AgentRoot &r, int enable, int interval, int max_try) {
    Settings(r, enable, interval, "http://127.0.0.1:7547/acs", "0000-00-00T00:00:00", max_try);
    r.Write("/etc/tr069/param.xml", agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/attr_param.xml"));
  }
  // Counts the closing message in the agent's log, one for each finished session, and accepts more
  // than n. Cases that start the agent a second time after a finished session first wait for the
  // requests of the new run, as an old message could satisfy this at once.
  bool Ended(size_t n, int ms = 30000) const {
    return agenttest::WaitFor([&] { return Count(agent.Err(), "Handler thread will closed") >= n; }, ms);
  }
  // The requests so far, each from the first one not checked before
  // checked on the wire.
  std::vector<Req> Checked(size_t from = 0) const {
    // Takes one snapshot and checks that, so a request arriving meanwhile is neither checked nor
    // returned. A case that has already checked the first run passes the old size to look at the
    // new requests alone.
    std::vector<Req> all = acs.Requests();
    for (size_t i = from; i < all.size(); i++) CheckPost(root, all[i]);
    return all;
  }
  // An empty POST shows up as "", so a plain session reads as {"Inform", ""}.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Req &r : acs.Requests()) out.push_back(r.method);
    return out;
  }
  // The tab that ends the name in the call log keeps a stub whose name merely begins with this one
  // from being counted.
  size_t Calls(const std::string &name) const { return Count(root.Calls(), name + "\t"); }
  // Held by reference: the AgentRoot has to outlive the Gw. Its files survive Stop and Start of
  // the agent, which is what the restart cases build on.
  const AgentRoot &root;
  // Declared before agent, so it is built first and destroyed last, whatever order the
  // constructor's initializer list is written in.
  Acs acs;
  Agent agent;
};

using V = std::vector<std::string>;
using CaseFn = std::function<void(const AgentRoot &)>;

const std::string kLevel = "InternetGatewayDevice.DeviceInfo.X_Level";
const std::string kCount = "InternetGatewayDevice.DeviceInfo.X_Count";

// The array size in arrayType comes from the list, so two pairs give ParameterValueStruct[2].
// Names and values are inserted as they are, without XML escaping.
std::string Spv(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string s = "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" +
                  std::to_string(pairs.size()) + "]\">";
  for (const auto &p : pairs)
    s += "<ParameterValueStruct><Name>" + p.first + "</Name><Value>" + p.second + "</Value></ParameterValueStruct>";
  return s + "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>";
}

// The delay is a string so that values which are no valid number of seconds can be sent as well,
// such as "10s", "-5" or forty digits.
std::string Si(const std::string &delay, const std::string &key) {
  return "<cwmp:ScheduleInform><DelaySeconds>" + delay + "</DelaySeconds><CommandKey>" + key +
         "</CommandKey></cwmp:ScheduleInform>";
}

// A Download with the command key "fw".
std::string DownloadRpc(const std::string &type, const std::string &url, int size) {
  // The size is what the RPC announces; cases that serve a real file pass its exact length.
  // DelaySeconds is 0, so the transfer is due at once.
  return "<cwmp:Download><CommandKey>fw</CommandKey><FileType>" + type + "</FileType><URL>" + url +
         "</URL><Username></Username><Password></Password><FileSize>" + std::to_string(size) +
         "</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
         "<FailureURL></FailureURL></cwmp:Download>";
}

// An Upload with the command key "up" that fails: nothing listens there.
const std::string kUploadToNowhere =
    "<cwmp:Upload><CommandKey>up</CommandKey><FileType>2 Vendor Log File</FileType>"
    "<URL>http://127.0.0.1:9/log</URL><Username></Username><Password></Password>"
    "<DelaySeconds>0</DelaySeconds></cwmp:Upload>";

// The times of the TransferComplete a state-1 dl.conf reports.
constexpr int kT0 = 1700000000, kT1 = 1700000042;

// Reboot, FactoryReset and the diagnostic: tasks that restart the device.
std::vector<CaseFn> RestartCases() {
  return {
      [](const AgentRoot &root) {
        SCOPED_TRACE("Reboot without and with a CommandKey, twice");
        // The first Reboot lacks the CommandKey element and must be refused with 9002 without
        // ending the session. The next two carry the same key and are both accepted, yet must lead
        // to a single restart.
        Gw r(root,
             Session("", {Say("r1", "<cwmp:Reboot></cwmp:Reboot>"), Ex("Fault"),
                          Say("r2", "<cwmp:Reboot><CommandKey>abc</CommandKey></cwmp:Reboot>"), Ex("RebootResponse"),
                          Say("r3", "<cwmp:Reboot><CommandKey>abc</CommandKey></cwmp:Reboot>"), Ex("RebootResponse")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log() << r.agent.Err();
        // The command key has to survive the restart, so it is stored in agent.conf: the fourth
        // line holds the key and the fifth a flag that stays 1 until the reboot has been reported.
        V conf = agenttest::Lines(root.Read("/etc/tr069/agent.conf"));
        ASSERT_EQ(conf.size(), 5u);
        EXPECT_EQ(conf[3], "abc");
        EXPECT_EQ(conf[4], "1");
        // The restart may start only after the ACS's empty answer; an earlier one would cut off
        // the RebootResponse or the RPCs still to come.
        EXPECT_TRUE(After(r.agent.Err(), "Start process dev_reboot", "HTTP data is NULL"));
        std::vector<Req> reqs = r.Checked();
        // The POSTs are Inform, the empty one, then the answers, so index 2 is the answer to the
        // first RPC.
        EXPECT_EQ(Element(reqs[2].body, "FaultCode"), "9002");
        EXPECT_EQ(r.Calls("stub_taskreb"), 1u) << root.Calls();

        // The restart is a stub that records its call, so the test plays the restart itself: the
        // agent is stopped and started on the same root and finds the files it left.
        r.agent.Stop();
        r.agent.Start({"-L", "4"});
        // Five requests belong to the first run: Inform, the empty POST, a Fault and two
        // RebootResponses. The default session after the restart adds an Inform and an empty POST,
        // which makes seven.
        ASSERT_TRUE(r.acs.WaitRequests(7, 30000)) << r.acs.Log();
        ASSERT_TRUE(r.Ended(1));
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_EQ(EventKey(informs[1].body, "M Reboot"), "abc") << informs[1].body;
        EXPECT_TRUE(Carries(informs[1], "1 BOOT"));
        // The flag goes back to 0 once the event has been delivered, so a later start does not
        // report the same reboot again.
        EXPECT_EQ(agenttest::Lines(root.Read("/etc/tr069/agent.conf"))[4], "0");
        r.Checked(reqs.size());
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("Reboot and FactoryReset in one session");
        // The Reboot is accepted first, but the reset has to run before it: after a restart the
        // remaining work of this run would be lost from memory.
        Gw r(root,
             Session("", {Say("b1", "<cwmp:Reboot><CommandKey>x</CommandKey></cwmp:Reboot>"), Ex("RebootResponse"),
                          Say("b2", "<cwmp:FactoryReset></cwmp:FactoryReset>"), Ex("FactoryResetResponse")}));
        ASSERT_TRUE(r.Ended(1)) << r.agent.Err();
        r.Checked();
        // fr.conf was written before the response went out; the reset ran
        // after the session, then the restart.
        std::string log = r.agent.Err();
        EXPECT_TRUE(After(log, "<cwmp:FactoryResetResponse", "Write factory_reset to fr_conf success"));
        EXPECT_TRUE(After(log, "start process factory_reset", "HTTP data is NULL"));
        // The explicit length is needed because the literal begins with NUL bytes; it is a
        // big-endian 1. The flag is still 1 after the reset here, whereas the reset resumed at
        // start in ResumeCases leaves it at 0.
        EXPECT_EQ(root.Read("/var/asd/fr.conf"), std::string("\0\0\0\1", 4));
        std::string calls = root.Calls();
        size_t reset = calls.find("stub_factory_reset\t");
        ASSERT_NE(reset, std::string::npos) << calls;
        // If stub_taskreb had not been called, find would return npos and this comparison would
        // still hold; the count of calls further down covers that case.
        EXPECT_LT(reset, calls.find("stub_taskreb\t")) << calls;
        // The reset is gone from the task file and the reboot is still there: count 1, one name
        // padded with NULs to 256 bytes and 12 zero bytes, 4 + 256 + 12 = 272 in all. The next
        // start drops that leftover, as the case "a reboot alone" shows.
        EXPECT_EQ(Py("d = open(sys.argv[1], 'rb').read()\n"
                     "print(len(d), struct.unpack('>i', d[:4])[0], d[4:260] == b'dev_reboot'.ljust(256, b'\\0'), "
                     "d[260:272] == bytes(12))",
                     {root.Path("/var/asd/tasklist_conf.conf")}),
                  "272 1 True True\n");
        EXPECT_EQ(r.Calls("stub_factory_reset"), 1u);
        EXPECT_EQ(r.Calls("stub_taskreb"), 1u);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a set asking for a diagnostic and one asking for a restart");
        // The value returned by the set stub decides what follows the session: 2 asks for a
        // diagnostic, 1 for a restart. Both arrive in one SetParameterValues, so both tasks must
        // be queued.
        root.Stub("result/stub_int#level", "2");
        root.Stub("result/stub_int#count", "1");
        Gw r(root,
             Session("", {Say("d1", Spv({{kLevel, "4"}, {kCount, "5"}})), Ex("SetParameterValuesResponse")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log() << r.agent.Err();
        r.Checked();
        std::string log = r.agent.Err();
        // The request is on disk before the session ends, and the diagnostic itself starts after
        // it.
        EXPECT_TRUE(After(log, "HTTP data is NULL", "Write diagnostic to diag_conf success"));
        EXPECT_TRUE(After(log, "Start process diagnostic", "HTTP data is NULL"));
        EXPECT_EQ(root.Read("/var/asd/diag.conf"), std::string("\0\0\0\1", 4));
        std::string calls = root.Calls();
        size_t diag = calls.find("stub_diagnostic\t");
        ASSERT_NE(diag, std::string::npos) << calls;
        EXPECT_LT(diag, calls.find("stub_taskreb\t")) << calls;
        // The finished diagnostic is noted on disk because the restart comes before it can be
        // reported; the first Inform of the next run then carries the event.
        EXPECT_EQ(Flag(root, "diag_state.conf"), "1\n");
        // Skips the four-byte count and compares ten letters plus the closing NUL, so a longer
        // name that starts with dev_reboot would not match.
        EXPECT_EQ(root.Read("/var/asd/tasklist_conf.conf").substr(4, 11), std::string("dev_reboot\0", 11));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a diagnostic that fails is reported");
        root.Stub("result/stub_int#level", "2");
        // The diagnostic stub now returns 1 as its failure. No restart was asked for, so the same
        // run opens a second session to report the event, and the wait is for two ended sessions.
        root.Stub("result/stub_diagnostic", "1");
        Gw r(root, Session("", {Say("d2", Spv({{kLevel, "4"}})), Ex("SetParameterValuesResponse")}));
        ASSERT_TRUE(r.Ended(2)) << r.acs.Log();
        r.Checked();
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_TRUE(Carries(informs[1], "8 DIAGNOSTICS COMPLETE")) << informs[1].body;
        EXPECT_EQ(r.Calls("stub_taskreb"), 0u);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("an AddObject that needs a restart");
        // The object stub's 1 reaches the ACS as Status 1 in the AddObjectResponse and also queues
        // the restart after the session.
        root.Stub("result/stub_obj", "1");
        Gw r(root, Session("", {Say("a1",
                                    "<cwmp:AddObject><ObjectName>InternetGatewayDevice.Layer3Forwarding."
                                    "Forwarding.</ObjectName><ParameterKey>p</ParameterKey></cwmp:AddObject>"),
                                Ex("AddObjectResponse")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        std::vector<Req> reqs = r.Checked();
        EXPECT_EQ(Element(reqs[2].body, "Status"), "1");
        EXPECT_EQ(r.Calls("stub_taskreb"), 1u) << root.Calls();
      },
  };
}

std::vector<CaseFn> ScheduleCases() {
  return {
      [](const AgentRoot &root) {
        SCOPED_TRACE("invalid delays, then 5 seconds");
        // Three refused delays come first: trailing letters, a negative number and a number too
        // large for any integer type. Each must give 9003 and leave no timer behind, so that
        // exactly one further Inform follows, the one for the valid 5 seconds.
        Gw r(root, Session("", {Say("s1", Si("10s", "k")), Ex("Fault"), Say("s2", Si("-5", "k")), Ex("Fault"),
                                Say("s3", Si(std::string(40, '1'), "k")), Ex("Fault"), Say("s4", Si("5", "k")),
                                Ex("ScheduleInformResponse")}));
        ASSERT_TRUE(r.Ended(2, 20000)) << r.acs.Log();
        std::vector<Req> reqs = r.Checked();
        for (int i : {2, 3, 4}) EXPECT_EQ(Element(reqs[size_t(i)].body, "FaultCode"), "9003") << i;
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_EQ(EventKey(informs[1].body, "M ScheduleInform"), "k") << informs[1].body;
        // The delay runs from the ScheduleInformResponse, which is request 5: Inform, the empty
        // POST, three Faults, then the response.
        double after = informs[1].time - reqs[5].time;
        EXPECT_GT(after, 4.0);
        // The limits lie one second either side of the 5 asked for. The time scale stretches the
        // upper one alone, since a slow machine can make the Inform late but not early.
        EXPECT_LT(after, 6.0 * gw::TimeScale());
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("no delay");
        // A delay of 0 is valid, but the event still belongs to a session of its own after the
        // current one, not to the session in which it was asked for.
        Gw r(root, Session("", {Say("s5", Si("0", "z")), Ex("ScheduleInformResponse")}));
        ASSERT_TRUE(r.Ended(2, 20000)) << r.acs.Log();
        r.Checked();
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_EQ(EventKey(informs[1].body, "M ScheduleInform"), "z");
        EXPECT_LT(informs[1].time - r.acs.Requests()[2].time, 2.0 * gw::TimeScale());
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("6 and 3 seconds: two sessions");
        // The later request is due first. The two must keep separate timers and keys: "three"
        // arrives about 3 seconds after its response (request 3), "six" about 6 seconds after its
        // own (request 2). A single timer would lose one of them.
        Gw r(root, Session("", {Say("s6", Si("6", "six")), Ex("ScheduleInformResponse"), Say("s7", Si("3", "three")),
                                Ex("ScheduleInformResponse")}));
        ASSERT_TRUE(r.Ended(3, 20000)) << r.acs.Log();
        std::vector<Req> reqs = r.Checked();
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 3u);
        EXPECT_EQ(EventKey(informs[1].body, "M ScheduleInform"), "three");
        EXPECT_EQ(EventKey(informs[2].body, "M ScheduleInform"), "six");
        EXPECT_GT(informs[1].time - reqs[3].time, 2.0);
        EXPECT_LT(informs[1].time - reqs[3].time, 4.0 * gw::TimeScale());
        EXPECT_GT(informs[2].time - reqs[2].time, 5.0);
        EXPECT_LT(informs[2].time - reqs[2].time, 7.0 * gw::TimeScale());
      },
  };
}

// A stored TransferComplete reaching the ACS.
std::vector<CaseFn> TransferCases() {
  return {
      [](const AgentRoot &root) {
        SCOPED_TRACE("reported at start, cleared at the response");
        WriteTc(root, "ck", kT0, kT1);
        // With a stored record the agent's first POST after the InformResponse is the
        // TransferComplete. Once that is answered, the agent has nothing more to ask and sends the
        // empty POST.
        Gw r(root, Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log() << r.agent.Err();
        std::vector<Req> reqs = r.Checked();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(EventKey(reqs[0].body, "7 TRANSFER COMPLETE"), "ck") << reqs[0].body;
        const std::string &tc = reqs[1].body;
        // The request carries a fixed ID which the response has to repeat; FaultCases shows what
        // happens with another one.
        EXPECT_NE(tc.find(">transfercomplete</cwmp:ID>"), std::string::npos) << tc;
        EXPECT_EQ(Element(tc, "CommandKey"), "ck");
        EXPECT_EQ(Element(tc, "FaultCode"), "0");
        EXPECT_EQ(Element(tc, "FaultString"), "");
        EXPECT_EQ(Element(tc, "StartTime"), Date(kT0));
        EXPECT_EQ(Element(tc, "CompleteTime"), Date(kT1));
        // Cleared means cut to length zero, not deleted: ReadDl opens the file and would fail if
        // it were gone.
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("killed while the response is held back");
        WriteTc(root, "ck", kT0, kT1);
        // The first session gets no answer for 30 seconds, far longer than the case needs to kill
        // the agent. The second script serves the connection made after the restart.
        Gw r(root, Session("TransferComplete", {Pause(30)}) + ", " +
                       Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.acs.WaitRequests(2, 30000)) << r.acs.Log();
        // The response held back: the record is still whole.
        EXPECT_EQ(root.Read("/var/asd/dl.conf").size(), 312u);
        gw::SignalChild(r.agent.pid(), SIGKILL);
        r.agent.Stop();
        // State, key and code are as WriteTc left them. Clearing the record before the response
        // had come would have lost the report here.
        EXPECT_EQ(ReadDl(root), "1|ck|0|\n");
        r.agent.Start({"-L", "4"});
        // The killed run did not reach the end of its session, so its log holds no closing message
        // and one is enough to wait for.
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        std::vector<std::string> m = r.Methods();
        // The parentheses around V{...} keep the commas within the braces from splitting the
        // macro's arguments.
        EXPECT_EQ(m, (V{"Inform", "TransferComplete", "Inform", "TransferComplete", ""}));
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("state 2, the image written");
        WriteTc(root, "img", kT0, kT1);
        RunResult w = DlConfWrite(root, "2");
        ASSERT_EQ(w.status, 0) << w.out << w.err;
        EXPECT_EQ(ReadDl(root), "2|img|0|\n");  // only the state word changed
        // In state 2 the outcome is not in the record but in upgrade_status. "done" gives fault
        // code 0 with the text "Success", unlike state 1, where the stored empty string is sent.
        root.Write("/var/asd/upgrade_status", "done");
        Gw r(root, Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        std::vector<Req> reqs = r.Checked();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(Element(reqs[1].body, "FaultCode"), "0");
        EXPECT_EQ(Element(reqs[1].body, "FaultString"), "Success");
        EXPECT_EQ(ReadDl(root), "empty\n");
        // The status file goes together with the record, so an old outcome cannot be taken for
        // that of a later upgrade.
        EXPECT_FALSE(root.Exists("/var/asd/upgrade_status"));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("state 2, the image still being written");
        WriteTc(root, "img", kT0, kT1);
        ASSERT_EQ(DlConfWrite(root, "2").status, 0);
        // A status still at "upgrading" when the agent starts means that the write was cut short,
        // so it is reported as 9010 and not waited for.
        root.Write("/var/asd/upgrade_status", "upgrading");
        Gw r(root, Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        std::vector<Req> reqs = r.Checked();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(Element(reqs[1].body, "FaultCode"), "9010");
        EXPECT_EQ(Element(reqs[1].body, "FaultString"), "Image Write Failed");
        EXPECT_EQ(ReadDl(root), "empty\n");
        EXPECT_FALSE(root.Exists("/var/asd/upgrade_status"));
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a firmware Download waits in the download role");
        // A listener where the URL points: a connection attempt would land
        // in its backlog.
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8088);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(l, 4), 0);
        Gw r(root, Session("", {Say("d1", DownloadRpc("1 Firmware Upgrade Image", "http://127.0.0.1:8088/fw.bin", 6000)),
                                Ex("DownloadResponse")}));
        ASSERT_TRUE(agenttest::WaitFor([&] { return r.Calls("stub_download") == 1; }, 30000)) << r.agent.Err();
        r.Checked();
        // State 0 marks a Download that has been accepted but not finished. It is the record a
        // later start needs to run or report the transfer.
        EXPECT_EQ(ReadDl(root).substr(0, 5), "0|fw|") << "stored before the answer";
        // Wait gives -1 when the agent is still running after the 500 ms, so it has neither ended
        // nor gone on to a restart.
        EXPECT_EQ(r.agent.Wait(500), -1) << "agent waits for orch in the role";
        // The socket is non-blocking, so accept returns an error at once when no connection is
        // queued.
        EXPECT_LT(accept(l, nullptr, nullptr), 0) << "no connection of agent's own";
        close(l);
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("web content over the session, reported after the restart");
        const std::string srv = root.Path("/tmp/srv");
        // The length is 3000 + 3 + 3 = 3006, the size announced in the Download. The NUL bytes
        // near the end would expose a copy that treats the body as a C string, as it would stop at
        // 3000.
        root.Write("/tmp/srv/files/web.bin", std::string(3000, 'w') + std::string(3, '\0') + "end");
        agenttest::Child server(FileServer(srv));
        // Without this wait the agent might connect before the server listens, and the case would
        // report a failed download.
        ASSERT_TRUE(agenttest::WaitFor([&] { return root.Exists("/tmp/srv/ready"); }, 20000));
        Gw r(root, Session("", {Say("d1", DownloadRpc("2 Web Content", "http://127.0.0.1:8080/files/web.bin", 3006)),
                                Ex("DownloadResponse")}) +
                       ", " + Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(agenttest::WaitFor([&] { return r.Calls("stub_taskreb") == 1; }, 30000)) << r.agent.Err();
        EXPECT_EQ(root.Read("/etc/tr069/download/web"), root.Read("/tmp/srv/files/web.bin"));
        // The state has moved from 0 to 1: the transfer is finished and its result, code 0, waits
        // to be reported after the restart.
        EXPECT_EQ(ReadDl(root).substr(0, 7), "1|fw|0|");
        r.agent.Stop();
        r.agent.Start({"-L", "4"});  // after the restart
        // The new run's own requests: its log may still show the last run's end.
        ASSERT_TRUE(r.acs.WaitRequests(6, 30000)) << r.acs.Log();
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        r.Checked();
        // The first three requests are from the run that downloaded and the last three from the
        // run after the restart, which makes the six waited for above.
        EXPECT_EQ(r.Methods(), (V{"Inform", "", "DownloadResponse", "Inform", "TransferComplete", ""}));
        std::vector<Req> reqs = r.acs.Requests();
        ASSERT_EQ(reqs.size(), 6u);
        EXPECT_EQ(EventKey(reqs[3].body, "7 TRANSFER COMPLETE"), "fw") << reqs[3].body;
        const std::string &tc = reqs[4].body;
        EXPECT_EQ(Element(tc, "CommandKey"), "fw") << tc;
        EXPECT_EQ(Element(tc, "FaultCode"), "0") << tc;
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a Download killed in the middle of its body is reported failed after the restart");
        const std::string srv = root.Path("/tmp/srv");
        root.Write("/tmp/srv/files/web.bin", std::string(3000, 'w'));
        agenttest::Child server(FileServer(srv));
        ASSERT_TRUE(agenttest::WaitFor([&] { return root.Exists("/tmp/srv/ready"); }, 20000));
        Gw r(root, Session("", {Say("d1", DownloadRpc("2 Web Content", "http://127.0.0.1:8080/slow/web.bin", 3000)),
                                Ex("DownloadResponse")}) +
                       ", " + Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        // The server's marker shows that part of the body is out, so the kill falls inside the
        // transfer and not before or after it.
        ASSERT_TRUE(agenttest::WaitFor([&] { return root.Exists("/tmp/srv/slow.sent"); }, 30000)) << r.agent.Err();
        gw::SignalChild(r.agent.pid(), SIGKILL);  // as a power cut
        r.agent.Stop();
        EXPECT_EQ(ReadDl(root).substr(0, 5), "0|fw|");
        // With no task listed, dl.conf alone tells the next start about the Download. State 0
        // without a task is reported as a failure, while the ResumeCases entry that lists
        // trf_download runs the Download again.
        EXPECT_EQ(root.Read("/var/asd/tasklist_conf.conf"), "");
        r.agent.Start({"-L", "4"});
        ASSERT_TRUE(r.acs.WaitRequests(6, 30000)) << r.acs.Log();
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        r.Checked();
        EXPECT_EQ(r.Methods(), (V{"Inform", "", "DownloadResponse", "Inform", "TransferComplete", ""}));
        std::vector<Req> reqs = r.acs.Requests();
        ASSERT_EQ(reqs.size(), 6u);
        EXPECT_EQ(EventKey(reqs[3].body, "7 TRANSFER COMPLETE"), "fw") << reqs[3].body;
        EXPECT_EQ(Element(reqs[4].body, "CommandKey"), "fw");
        EXPECT_EQ(Element(reqs[4].body, "FaultCode"), "9010");
        EXPECT_EQ(Element(reqs[4].body, "FaultString"), "Download failure");
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("an Upload and a Download that failed: each TransferComplete once, in turn");
        // Both transfers fail after the first session and are reported in one later session, in
        // the order of their RPCs: "up", then "fw". The second TransferComplete has to wait for
        // the answer to the first.
        Gw r(root, Session("", {Say("u1", kUploadToNowhere), Ex("UploadResponse"),
                                Say("d1", DownloadRpc("2 Web Content", "http://127.0.0.1:9/web.bin", 3000)),
                                Ex("DownloadResponse")}) +
                       ", " +
                       Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("TransferComplete"),
                                                    Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(2)) << r.acs.Log() << r.agent.Err();
        std::vector<Req> reqs = r.Checked();
        EXPECT_EQ(r.Methods(), (V{"Inform", "", "UploadResponse", "DownloadResponse", "Inform", "TransferComplete",
                                  "TransferComplete", ""}));
        EXPECT_EQ(r.acs.Log().find("\"error\""), std::string::npos) << r.acs.Log();
        // No request may leave before the previous answer on its connection has been handed over;
        // an empty list shows that the two reports were not sent back to back.
        EXPECT_EQ(Early(r.acs.Log()), V{}) << r.acs.Log();
        ASSERT_EQ(reqs.size(), 8u);
        EXPECT_EQ(Element(reqs[5].body, "CommandKey"), "up");
        EXPECT_EQ(Element(reqs[6].body, "CommandKey"), "fw");
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("an empty answer to a TransferComplete while another waits: that one goes, nothing twice");
        const std::string empty = "{\"empty\": 204}";
        // The second script answers both TransferCompletes with 204, which confirms neither of
        // them. The third script is there for the session in which they may be offered again.
        Gw r(root, Session("", {Say("u1", kUploadToNowhere), Ex("UploadResponse"),
                                Say("d1", DownloadRpc("2 Web Content", "http://127.0.0.1:9/web.bin", 3000)),
                                Ex("DownloadResponse")}) +
                       ", " + Script({kOpen, Ex("TransferComplete"), empty, Ex("TransferComplete"), empty, Ex("")}) +
                       ", " +
                       Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("TransferComplete"),
                                                    Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(2)) << r.acs.Log() << r.agent.Err();
        // After the second empty answer the session ends: no envelope
        // without a request, and neither TransferComplete again in it (the
        // next session may offer both anew).
        std::vector<Req> second;
        // Connections are numbered from 1 and the first one carried the RPCs, so 2 is the session
        // with the empty answers. Later requests are left out, as their number depends on timing.
        for (const Req &q : r.Checked())
          if (q.conn == 2) second.push_back(q);
        ASSERT_EQ(second.size(), 3u) << r.acs.Log();
        EXPECT_EQ(second[0].method, "Inform");
        EXPECT_EQ(second[1].method, "TransferComplete");
        EXPECT_EQ(Element(second[1].body, "CommandKey"), "up");
        EXPECT_EQ(second[2].method, "TransferComplete");
        EXPECT_EQ(Element(second[2].body, "CommandKey"), "fw");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("queue command 11 waits for the next session");
        Gw r(root, Session("", {}) + ", " + Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}),
             0, 0);
        // The record is written after the first session has ended, so the start-up check cannot
        // have seen it and the queue command is the one thing that brings it in.
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        WriteTc(root, "late", kT0, kT1);
        Post(root, "11");
        // The log line shows that the agent has taken the command. Without this wait the next
        // check would pass merely because the command had not been handled yet.
        ASSERT_TRUE(agenttest::WaitFor(
            [&] { return r.agent.Err().find("init_download_phase2 returned 0") != std::string::npos; }));
        // Here the wait is meant to run out: one second without another Inform shows that the
        // command opened no session by itself.
        EXPECT_FALSE(agenttest::WaitFor([&] { return r.acs.Informs().size() > 1; }, 1000)) << "no session of its own";
        Post(root, "8 1");  // periodic inform on: a periodic Inform at once
        ASSERT_TRUE(r.Ended(2, 20000)) << r.acs.Log();
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_TRUE(Carries(informs[1], "2 PERIODIC")) << informs[1].body;
        // One Inform carries both events, the periodic one that opened the session and the
        // transfer that was waiting for it.
        EXPECT_EQ(EventKey(informs[1].body, "7 TRANSFER COMPLETE"), "late") << informs[1].body;
        EXPECT_EQ(r.Methods(), (V{"Inform", "", "Inform", "TransferComplete", ""}));
        EXPECT_EQ(ReadDl(root), "empty\n");
        r.Checked();
      },
  };
}

std::vector<CaseFn> FaultCases() {
  return {
      [](const AgentRoot &root) {
        SCOPED_TRACE("8005 three times kept, dropped at the fourth");
        WriteTc(root, "ck", kT0, kT1);
        std::vector<std::string> steps;
        // Each round is a fault and the repeated request it should cause, all within one session.
        // The fourth fault is added after the loop, because an empty POST follows that one.
        for (int i = 0; i < 3; i++) {
          steps.push_back(Say("transfercomplete", AcsFault(8005)));
          steps.push_back(Ex("TransferComplete"));
        }
        steps.push_back(Say("transfercomplete", AcsFault(8005)));
        steps.push_back(Ex(""));
        // The last argument sets the retry limit to 3: one first attempt and three repeats make
        // the four TransferCompletes expected below. After the fourth fault the record is dropped,
        // so a stubborn ACS cannot hold the session for ever.
        Gw r(root, Session("TransferComplete", steps), 0, 0, 3);
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        r.Checked();
        EXPECT_EQ(r.Methods(),
                  (V{"Inform", "TransferComplete", "TransferComplete", "TransferComplete", "TransferComplete", ""}));
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("another code drops it at once");
        WriteTc(root, "ck", kT0, kT1);
        // A code that does not ask for a repeat drops the record and leaves the session alive, so
        // the agent goes on with its empty POST.
        Gw r(root, Session("TransferComplete", {Say("transfercomplete", AcsFault(9001)), Ex("")}));
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        r.Checked();
        EXPECT_EQ(r.Methods(), (V{"Inform", "TransferComplete", ""}));
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("8001 to the TransferComplete: the session ends, the retry sends it again");
        WriteTc(root, "ck", kT0, kT1);
        // The script closes right after the fault and expects no further POST. Unlike the two
        // cases above, the record is kept and the session counts as failed, so the next Inform has
        // RetryCount 1 and the same transfer event.
        Gw r(root,
             Script({kOpen, Ex("TransferComplete"), Say("transfercomplete", AcsFault(8001)), "{\"close\": true}"}) +
                 ", " + Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}));
        ASSERT_TRUE(r.Ended(2)) << r.acs.Log();
        r.Checked();
        EXPECT_EQ(r.Methods(), (V{"Inform", "TransferComplete", "Inform", "TransferComplete", ""}));
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_EQ(Element(informs[1].body, "RetryCount"), "1");
        EXPECT_EQ(EventKey(informs[1].body, "7 TRANSFER COMPLETE"), "ck") << informs[1].body;
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("a response with another cwmp:ID ends the session, the request stays");
        WriteTc(root, "ck", kT0, kT1);
        Gw r(root,
             Session("TransferComplete", {Say("other-id", kTcResponse)}) + ", " +
                 Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}),
             0, 0);
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        // A response with the wrong ID confirms nothing, so the record must still be whole. The
        // command posted next asks for another session, in which it is offered again.
        EXPECT_EQ(ReadDl(root), "1|ck|0|\n");
        Post(root, "8 1");
        ASSERT_TRUE(r.Ended(2, 20000)) << r.acs.Log();
        r.Checked();
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_EQ(EventKey(informs[1].body, "7 TRANSFER COMPLETE"), "ck");
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("HoldRequests: not in that session, in the next one");
        WriteTc(root, "ck", kT0, kT1);
        Gw r(root,
             Script({Ex("Inform"), "{\"inform_response\": 1, \"hold\": 1}", Ex(""), kEnd}) + ", " +
                 Session("TransferComplete", {Say("transfercomplete", kTcResponse), Ex("")}),
             0, 0);
        ASSERT_TRUE(r.Ended(1)) << r.acs.Log();
        Post(root, "8 1");
        ASSERT_TRUE(r.Ended(2, 20000)) << r.acs.Log();
        r.Checked();
        EXPECT_EQ(r.Methods(), (V{"Inform", "", "Inform", "TransferComplete", ""}));
        std::vector<Req> informs = r.acs.Informs();
        ASSERT_EQ(informs.size(), 2u);
        EXPECT_TRUE(Carries(informs[1], "2 PERIODIC"));
        EXPECT_EQ(EventKey(informs[1].body, "7 TRANSFER COMPLETE"), "ck");
        EXPECT_EQ(ReadDl(root), "empty\n");
      },
      [](const AgentRoot &root) {
        SCOPED_TRACE("8003 to the Inform: the session ends, a retry follows");
        Gw r(root, Script({Ex("Inform"), Say("inform", AcsFault(8003)), "{\"close\": true}"}));
        ASSERT_TRUE(agenttest::WaitFor([&] { return r.acs.Informs().size() >= 2; }, 20000)) << r.acs.Log();
        std::vector<Req> informs = r.acs.Informs();
        EXPECT_EQ(r.acs.Requests()[1].method, "Inform") << "nothing after the refused Inform";
        EXPECT_EQ(Element(informs[1].body, "RetryCount"), "1");
        // The first CWMP retry waits between 5 and 10 seconds; the limits add half a second on
        // both sides, and the upper one grows with the time scale.
        double wait = informs[1].time - informs[0].time;
        EXPECT_GT(wait, 4.5);
        EXPECT_LT(wait, 10.5 * gw::TimeScale());
        r.Checked();
      },
  };
}

// Start-up with a task file written beforehand.
struct ResumeCase {
  // Shown when a case fails, and also read by the runner below: a restarting case whose text
  // contains "diagnostic" is expected to report the diagnostics event. Keep that in mind when
  // renaming one.
  const char *what;
  // Runs before the agent is started, so whatever it writes is what the start-up finds.
  std::function<void(const AgentRoot &)> prepare;
  bool restarts;  // the resumed task restarts the device: agent ends
  // Called at one of two moments: for a restarting case when the agent has ended and before it is
  // started again, otherwise after its sessions are over.
  std::function<void(const AgentRoot &, const Gw &)> check;
  size_t informs = 1;  // sessions before the end: a reported transfer asks for one more
};

std::vector<CaseFn> ResumeCases() {
  // Static because the lambdas returned at the end refer to these entries and are called after
  // this function has returned.
  static const std::vector<ResumeCase> cases = {
      {"a diagnostic with diag.conf 1",
       [](const AgentRoot &r) {
         // The reboot behind the diagnostic stays in the file when the agent ends. The start after
         // it finds that reboot alone and drops it.
         WriteTasks(r, {"dev_diagnostic", "dev_reboot"}, 2);
         r.Write("/var/asd/diag.conf", std::string("\0\0\0\1", 4));
       },
       true,
       [](const AgentRoot &r, const Gw &run) {
         std::string calls = r.Calls();
         EXPECT_LT(calls.find("stub_diagnostic\t"), calls.find("stub_taskreb\t")) << calls;
         // The request flag is cleared and the done flag set, so the next start reports the
         // diagnostic instead of running it once more.
         EXPECT_EQ(Flag(r, "diag.conf"), "0\n");
         EXPECT_EQ(Flag(r, "diag_state.conf"), "1\n");
         EXPECT_EQ(r.Read("/var/asd/tasklist_conf.conf").substr(4, 11), std::string("dev_reboot\0", 11));
         (void)run;
       }},
      {"a diagnostic with diag.conf 0",
       [](const AgentRoot &r) {
         // A listed task whose flag file says 0 has nothing left to do: it is dropped, with no
         // stub call and no event.
         WriteTasks(r, {"dev_diagnostic"}, 1);
         r.Write("/var/asd/diag.conf", std::string("\0\0\0\0", 4));
       },
       false,
       [](const AgentRoot &r, const Gw &run) {
         EXPECT_EQ(run.Calls("stub_diagnostic"), 0u);
         // Indexing is fine here, because the runner has compared the number of Informs before it
         // calls check.
         EXPECT_FALSE(Carries(run.acs.Informs()[0], "8 DIAGNOSTICS COMPLETE"));
         EXPECT_EQ(r.Read("/var/asd/tasklist_conf.conf"), "");
       }},
      {"a reboot alone", [](const AgentRoot &r) { WriteTasks(r, {"dev_reboot"}, 1); }, false,
       [](const AgentRoot &r, const Gw &run) {
         // That the agent is starting again is taken as the reboot having happened. Carrying out
         // the leftover would restart the device at each start without end.
         EXPECT_EQ(r.Read("/var/asd/tasklist_conf.conf"), "");
         EXPECT_EQ(run.Calls("stub_taskreb"), 0u);
       }},
      {"a factory reset with fr.conf 1",
       [](const AgentRoot &r) {
         // No reboot is listed, yet one has to follow: the restart is part of a resumed reset.
         WriteTasks(r, {"factory_reset"}, 1);
         r.Write("/var/asd/fr.conf", std::string("\0\0\0\1", 4));
       },
       true,
       [](const AgentRoot &r, const Gw &) {
         std::string calls = r.Calls();
         EXPECT_LT(calls.find("stub_factory_reset\t"), calls.find("stub_taskreb\t")) << calls;
         EXPECT_EQ(Flag(r, "fr.conf"), "0\n");
       }},
      {"a count of 0", [](const AgentRoot &r) { WriteTasks(r, {}, 0); }, false,
       [](const AgentRoot &r, const Gw &) { EXPECT_EQ(r.Read("/var/asd/tasklist_conf.conf"), ""); }},
      {"a foreign task name",
       [](const AgentRoot &r) {
         // One unknown name discards the whole list, including the valid entry before it, and
         // nothing from the file is run.
         WriteTasks(r, {"dev_reboot", "format_disk"}, 2);
       },
       false,
       [](const AgentRoot &r, const Gw &run) {
         EXPECT_EQ(r.Read("/var/asd/tasklist_conf.conf"), "");
         EXPECT_EQ(run.Calls("stub_taskreb"), 0u);
       }},
      {"a download without dl.conf",
       [](const AgentRoot &r) {
         WriteTasks(r, {"trf_download"}, 1);
         // The result of unlink is ignored, so it does not matter whether the root had the file.
         unlink(r.Path("/var/asd/dl.conf").c_str());
       },
       false, [](const AgentRoot &r, const Gw &) { EXPECT_EQ(r.Read("/var/asd/dl.conf"), ""); }},
      {"a download stored in dl.conf",
       [](const AgentRoot &r) {
         WriteTasks(r, {"trf_download"}, 1);
         RunResult d = RunProg({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/orch/services/tests/dlconf.py",
                                "download", r.Path("/var/asd/dl.conf"), "dk", "http://127.0.0.1/fw.bin"});
         EXPECT_EQ(d.status, 0) << d.err;
         // The firmware role refuses (it would wait for orch for ever).
         r.Stub("result/stub_download", "-1");
       },
       false,
       [](const AgentRoot &, const Gw &run) {
         // The Download runs: the firmware goes to its role, the refusal
         // is reported.
         EXPECT_EQ(run.Calls("stub_download"), 1u);
         std::vector<Req> informs = run.acs.Informs();
         ASSERT_FALSE(informs.empty());
         EXPECT_TRUE(Carries(informs[0], "7 TRANSFER COMPLETE")) << informs[0].body;
       },
       2},
  };
  std::vector<CaseFn> runs;
  for (const ResumeCase &c : cases)
    runs.push_back([&c](const AgentRoot &root) {
      SCOPED_TRACE(c.what);
      c.prepare(root);
      // No scripts are given, so the ACS plays its default session each time the agent connects.
      Gw r(root, "");
      if (c.restarts) {
        // The agent ends by itself with status 0 and has sent nothing: resumed tasks run before
        // the first session, and a task that restarts the device leaves no room for one.
        EXPECT_EQ(r.agent.Wait(), 0) << r.agent.Err();
        EXPECT_TRUE(r.acs.Requests().empty());
        c.check(root, r);
        r.agent.Start({"-L", "4"});  // after the restart
      }
      ASSERT_TRUE(r.Ended(c.informs)) << r.acs.Log() << r.agent.Err().substr(0, 3000);
      r.Checked();
      std::vector<Req> informs = r.acs.Informs();
      // Compared for equality, so that an extra session, for instance from a task run twice, fails
      // the case as well.
      ASSERT_EQ(informs.size(), c.informs);
      if (c.restarts) {
        bool diagnostic = std::string(c.what).find("diagnostic") != std::string::npos;
        // Comparing with a bool checks both ways: the event must be there after a resumed
        // diagnostic and must be absent after a resumed factory reset.
        EXPECT_EQ(Carries(informs[0], "8 DIAGNOSTICS COMPLETE"), diagnostic) << informs[0].body;
      } else {
        c.check(root, r);
      }
    });
  return runs;
}

// The first list is taken by value, so the caller's vector stays as it was and the extended copy
// is returned.
std::vector<CaseFn> Join(std::vector<CaseFn> a, const std::vector<CaseFn> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Groups of cases side by side: their waits overlap, and a group stays
// small enough for a loaded two-core machine.
TEST(AgentTasks, RebootFactoryResetAndDiagnostics) {
  // Comes before any case starts: the cases of a group run at the same time and each sets up its
  // ACS on the same loopback port, so they depend on being kept apart.
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agenttask", RestartCases());
}

TEST(AgentTasks, ResumeAtStart) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentresume", ResumeCases());
}

TEST(AgentTransfers, TransferComplete) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agenttransfer", TransferCases());
}

// The ScheduleInform delays overlap the retry after the refused Inform.
TEST(AgentTransfers, FaultsFromTheAcsAndScheduleInform) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  CasesSideBySide("agentfault", Join(FaultCases(), ScheduleCases()));
}

}  // namespace
