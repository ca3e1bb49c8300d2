// Tests only: agent-devstub against the scripted ACS (acs/scripted_acs.py)
// on 127.0.0.1 of the test program's own network namespace.
#ifndef AGENT_ENGINE_TESTS_SESSION_RIG_H
#define AGENT_ENGINE_TESTS_SESSION_RIG_H

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_test.h"
#include "cwmp_lint.h"

namespace sessionrig {

using agenttest::Agent;
using agenttest::AgentRoot;

// One request the ACS received (summary.log).
struct Req {
  // The first column of the summary row; the same text names the file that holds the body,
  // req-N.xml.
  int n = 0;
  double time = 0;
  int peer_port = 0, port = 0;
  std::string method;  // "" for an empty body
  size_t length = 0;
  std::string content_length, host, authorization;
  int conn = 0;
  std::string body;
};

// Wall-clock seconds with a microsecond fraction; a clock change shows up in differences between
// two calls.
inline double Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Owns the ACS process and talks to it only through files in dir_: the scripts go in, while the
// ready mark, the summary, the log and the request bodies come out. A test must look at ready()
// before it relies on the server, since the constructor reports a failed start in no other way.
class Acs {
 public:
  Acs(const AgentRoot &root, const std::string &scripts, std::vector<int> ports = {7547})
      : dir_(root.Path("/tmp/acs")) {
    // An old directory could still hold a ready mark or a summary.log, which would end the wait
    // below too early or show requests of an earlier run.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    agenttest::WriteFile(dir_ + "/scripts.json", scripts);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_TEST_DATA) + "/acs/scripted_acs.py", dir_,
                                     dir_ + "/scripts.json"};
    for (int p : ports) argv.push_back(std::to_string(p));
    pid_ = agenttest::Spawn(argv, nullptr, dir_ + "/acs.out", dir_ + "/acs.err");
    ready_ = agenttest::WaitFor([&] { return std::filesystem::exists(dir_ + "/ready"); }, 30000);
  }
  ~Acs() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaping the child here means its ports are released before a later Acs in the same
      // namespace tries to bind them.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // Parses summary.log anew at each call, so the result is a snapshot and a later call may return
  // more. Rows keep the order of the log.
  std::vector<Req> Requests() const {
    std::vector<Req> out;
    for (const std::string &l : agenttest::Lines(agenttest::ReadFile(dir_ + "/summary.log"))) {
      std::vector<std::string> f;
      size_t at = 0;
      // Splits at tabs; the piece behind the last tab is pushed after the loop, so nine tabs give
      // ten fields and two adjacent tabs give an empty one.
      for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(l.substr(at, tab - at));
      f.push_back(l.substr(at));
      // A row with too few fields, for example one read while it is still being written, is left
      // for the next poll instead of being indexed past its end.
      if (f.size() < 10) continue;
      Req r;
      r.n = atoi(f[0].c_str());
      r.time = atof(f[1].c_str());
      r.peer_port = atoi(f[2].c_str());
      r.port = atoi(f[3].c_str());
      // The log writes "-" for a request without a method, and callers compare with the empty
      // string instead.
      r.method = f[4] == "-" ? "" : f[4];
      r.length = size_t(atol(f[5].c_str()));
      r.content_length = f[6];
      r.host = f[7];
      r.authorization = f[8];
      r.conn = atoi(f[9].c_str());
      r.body = agenttest::ReadFile(dir_ + "/req-" + f[0] + ".xml");
      out.push_back(r);
    }
    return out;
  }
  std::vector<Req> Informs() const {
    std::vector<Req> out;
    for (const Req &r : Requests())
      if (r.method == "Inform") out.push_back(r);
    return out;
  }
  // Counts the requests since the server started, not since the call, so n must include those of
  // earlier sessions.
  bool WaitRequests(size_t n, int ms) const {
    return agenttest::WaitFor([&] { return Requests().size() >= n; }, ms);
  }
  std::string Log() const { return agenttest::ReadFile(dir_ + "/requests.log"); }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// A program run in the background (in the caller's namespaces), its output
// in files, with the caller's environment and the extra settings given;
// stopped with a signal when done.
class Proc {
 public:
  Proc(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
       const std::vector<std::string> &extra_env = {})
      : pid_(Start(argv, out, err, extra_env)) {}
  ~Proc() { Stop(SIGTERM); }
  void Stop(int sig) {
    // The check makes Stop repeatable: pid_ is zeroed after the reap, so the destructor does
    // nothing after an explicit Stop. It also keeps kill from being called with 0 or -1, which
    // would signal a whole group of processes.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  static pid_t Start(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
                     const std::vector<std::string> &extra_env) {
    if (extra_env.empty()) return agenttest::Spawn(argv, nullptr, out, err);
    // The extra settings stand ahead of the inherited ones. A name present in both appears twice
    // in the list, and a lookup that takes the first match, as glibc's getenv does, finds the
    // extra one.
    std::vector<std::string> env = extra_env;
    for (char **e = environ; *e; e++) env.push_back(*e);
    return agenttest::Spawn(argv, &env, out, err);
  }
  pid_t pid_ = 0;
};

// Runs each case side by side (agenttest::SideBySide) in a fresh root of
// its own whose install role answers 1.
inline void CasesSideBySide(const char *tag, const std::vector<std::function<void(const AgentRoot &)>> &cases) {
  // The roots are all made before the first case runs. A failed ASSERT leaves only this function,
  // so the caller goes on without any case having run.
  std::vector<std::unique_ptr<AgentRoot>> roots;
  for (size_t i = 0; i < cases.size(); i++) {
    roots.push_back(std::make_unique<AgentRoot>(tag));
    ASSERT_TRUE(roots.back()->ok());
    roots.back()->Stub("result/stub_install", "1");
  }
  std::vector<std::function<void()>> runs;
  // The index is captured by value because it changes with each turn of the loop; roots and cases
  // are captured by reference, which relies on SideBySide returning only after the runs have
  // ended.
  for (size_t i = 0; i < cases.size(); i++) runs.push_back([&, i] { cases[i](*roots[i]); });
  agenttest::SideBySide(runs);
}

// The event codes of an Inform, in order.
inline std::vector<std::string> Events(const std::string &body) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = body.find("<EventCode>", at)) != std::string::npos;) {
    // Steps over the 11 characters of "<EventCode>", so "<EventCode>1 BOOT</EventCode>" yields "1
    // BOOT" and the next search starts behind this tag.
    at += 11;
    out.push_back(body.substr(at, body.find('<', at) - at));
  }
  return out;
}

// Gives the text between the first exact "<name>" tag and the next "<", or an empty string when
// the tag is absent. A tag with attributes or a prefix is not matched unless name includes the
// prefix, and an element with children yields only the text ahead of the first child.
inline std::string Element(const std::string &body, const std::string &name) {
  size_t a = body.find("<" + name + ">");
  if (a == std::string::npos) return std::string();
  a += name.size() + 2;
  return body.substr(a, body.find('<', a) - a);
}

// A JSON text (a script step's raw body).
inline std::string Json(const std::string &s) {
  // Escapes only the quote and the backslash, so a"b becomes "a\"b". Control characters such as a
  // line feed pass through as they are, and strict JSON forbids them inside a string, so callers
  // must keep them out.
  std::string out = "\"";
  for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// An ACS request: the method element in an envelope with the cwmp:ID
// given.
inline std::string AcsEnvelope(const std::string &id, const std::string &method) {
  // Both arguments are inserted without escaping: method must be well-formed XML that uses the
  // prefixes declared here, and id must hold no markup.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
         "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">" +
         id + "</cwmp:ID></soap:Header><soap:Body>" + method + "</soap:Body></soap:Envelope>";
}

// The ACS settings and agent.conf of a session test (the connection-request
// server listens on cr_port).
inline void Settings(const AgentRoot &r, int enable, int interval, const std::string &url = "http://127.0.0.1:7547/acs",
                     const std::string &phase = "0000-00-00T00:00:00", int max_try = 10, int cr_port = 1050) {
  // The eight lines follow the field order of struct tr69_conf: URL, user name, password, enable,
  // interval, then the connection-request user name, password and port. A line added or dropped
  // would shift every later field.
  r.Write("/var/tr069serverinfo.conf", url + "\nu\np\n" + std::to_string(enable) + "\n" + std::to_string(interval) +
                                           "\ncru\ncrp\n" + std::to_string(cr_port) + "\n");
  r.Write("/etc/tr069/agent.conf", phase + "\n\n" + std::to_string(max_try) + "\n\n0\n");
  r.Write("/etc/tr069/param.xml", agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/session_param.xml"));
  r.Stub("value/stub_text#spec", "1.0");
}

// The wire checks every POST must pass.
inline void CheckPost(const AgentRoot &root, const Req &r) {
  // The checks narrow step by step: ports, Host and Content-Length hold for every request, an
  // empty body stops there, any other body must pass the array lint, and only an Inform goes on to
  // the counts and the clock.
  SCOPED_TRACE("request " + std::to_string(r.n));
  EXPECT_GE(r.peer_port, 651);
  EXPECT_LE(r.peer_port, 750);
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(r.port));
  EXPECT_EQ(r.content_length, std::to_string(r.length));
  EXPECT_EQ(r.body.find("M RETRY CONNECT"), std::string::npos);
  if (r.length == 0) return;
  EXPECT_EQ(LintCwmpArrays(root.Path("/tmp/lint-" + std::to_string(r.n) + ".xml"), r.body), "ok") << r.body;
  if (r.method != "Inform") return;
  size_t events = Events(r.body).size();
  // The size declared in the array type must equal the elements really present: two EventCode
  // elements require "cwmp:EventStruct[2]". The parameter list is held to the same rule below.
  EXPECT_NE(r.body.find("cwmp:EventStruct[" + std::to_string(events) + "]"), std::string::npos);
  size_t params = 0;
  for (size_t at = 0; (at = r.body.find("<ParameterValueStruct>", at)) != std::string::npos; at++) params++;
  EXPECT_NE(r.body.find("cwmp:ParameterValueStruct[" + std::to_string(params) + "]"), std::string::npos);
  struct tm tm {};
  std::string t = Element(r.body, "CurrentTime");
  // Without a parsed time the lag would be meaningless, so the ASSERT leaves the function. The
  // result is read as UTC by timegm, and text behind the seconds is ignored.
  ASSERT_TRUE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << t;
  // Made just before the POST: never ahead of the ACS's clock, and behind
  // it by the send's delay, which a loaded machine stretches.
  double lag = r.time - double(timegm(&tm));
  // CurrentTime has whole seconds, so a request stamped 100 and logged at 100.9 shows a lag of 0.9
  // although nothing was slow. The upper bound grows with the time scale; the lower one is fixed.
  EXPECT_GE(lag, -2.0) << t;
  EXPECT_LE(lag, 2.0 * gw::TimeScale()) << t;
}

// Each thread of a process has one entry in its /proc task directory; "." and ".." are skipped.
// The result is -1 when the directory cannot be opened, as for a process that is gone.
inline int Threads(pid_t pid) {
  int n = 0;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// agent-devstub with the attribute fixture (attr_param.xml).
inline const std::string kDefaultSession =
    "[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, {\"empty\": 204}, {\"close\": true}]";

// agent-devstub after its boot session, with the ACS playing the scripts
// (then the default session for every later connection).
struct Booted {
  // Prepare runs through the comma operator while acs is being initialized, so the configuration
  // files exist before the agent is constructed and started. Members are destroyed in reverse
  // order, so agent goes before the ACS it talks to.
  Booted(const AgentRoot &r, const std::string &sessions = "", int enable = 0, int interval = 0)
      : root(r), acs((Prepare(r, enable, interval), r), "[" + kDefaultSession + (sessions.empty() ? "" : ", ") +
                                                           sessions + "]"),
        agent(r) {
    EXPECT_TRUE(acs.ready());
    agent.Start({"-L", "4"});
    // The default session consists of two requests, the Inform and the empty POST. The closing log
    // line is awaited as well, so that a test does not start while the boot session is still
    // winding down.
    booted = acs.WaitRequests(2, 30000) && SessionsEnded(1);
  }
  static void Prepare(const AgentRoot &r, int enable, int interval) {
    Settings(r, enable, interval);
    // Must follow Settings, which writes another param.xml to the same path; this write replaces
    // it.
    r.Write("/etc/tr069/param.xml", agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/attr_param.xml"));
    r.Stub("value/stub_text#acspass", "pw-of-the-acs");
    r.Stub("value/stub_text#acsuser", "acs-user");
  }
  bool SessionsEnded(size_t n) const {
    // The log is counted from the agent's start, so n includes the boot session: the first session
    // after it is awaited with 2.
    return agenttest::WaitFor([&] { return Count("Handler thread will closed") >= n; }, 30000);
  }
  size_t Count(const std::string &what) const {
    std::string err = agent.Err();
    size_t n = 0;
    for (size_t at = 0; (at = err.find(what, at)) != std::string::npos; at++) n++;
    return n;
  }
  bool Logged(const std::string &what, int ms = 10000) const {
    return agenttest::WaitFor([&] { return agent.Err().find(what) != std::string::npos; }, ms);
  }
  // Informs after the boot session; waits for n of them.
  std::vector<Req> Informs(size_t n, int ms = 10000) const {
    // One is added for the boot Inform, which the returned range leaves out; that Inform must have
    // arrived before this is called. A timeout is not reported here, so the caller has to check
    // the size of the result.
    agenttest::WaitFor([&] { return acs.Informs().size() >= n + 1; }, ms);
    std::vector<Req> all = acs.Informs();
    // The wire checks cover every request so far, those of the boot session included, and not just
    // the Informs returned.
    for (const Req &r : acs.Requests()) CheckPost(root, r);
    return std::vector<Req>(all.begin() + 1, all.end());
  }
  // True when no Inform beyond the first n came within ms.
  bool NoMoreInforms(size_t n, int ms) const {
    // Success always costs the full ms, since only the elapsed time can show that nothing came.
    return !agenttest::WaitFor([&] { return acs.Informs().size() > n + 1; }, ms);
  }
  // Only a reference is kept, so the AgentRoot must outlive this object.
  const AgentRoot &root;
  Acs acs;
  agenttest::Agent agent;
  bool booted = false;
};

// The event code must match as a whole, and the parameter must appear as a complete Name element,
// so a partial path does not count. An empty param checks the event alone.
inline bool Carries(const Req &r, const std::string &event, const std::string &param = "") {
  std::vector<std::string> ev = Events(r.body);
  if (std::find(ev.begin(), ev.end(), event) == ev.end()) return false;
  return param.empty() || r.body.find("<Name>" + param + "</Name>") != std::string::npos;
}

}  // namespace sessionrig

#endif
