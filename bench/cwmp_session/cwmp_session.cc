// Wall time and CPU of whole CWMP sessions of agent-devstub against the
// local scripted ACS (Inform, InformResponse, empty POST, 204; and the same
// with 20 GetParameterValues before the 204; one session a second on the
// periodic timer), each session timed by the ACS from accept to
// its last answer; next to a raw HTTP round trip on loopback (connect, empty
// POST, 204, close) against the same ACS. Reported: the median time per ACS
// message (a session holds two) beside the raw round trip's median, and the
// agent's median turn (from an ACS answer written out to the first bytes of
// the next request). Last, a
// GetParameterValues of the whole tree of agent-benchstub (the session's
// parameters and 1000 answered at once, as in bench/gpv_tree), timed by
// the ACS from its request written out to the answer's first bytes. Runs in
// network and IPC namespaces of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orch_bench.h"
#include "session_rig.h"

namespace {

using namespace sessionrig;

std::map<std::string, double> g_us;  // median per iteration

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Receipt times of the ACS's requests (requests.log), by request number,
// with their connection and method, the arrival of their first bytes and
// when the ACS had written its answer before them.
struct Received {
  int conn = 0;
  double time = 0, first = 0, answered = 0;
  std::string method;
};
std::map<int, Received> Receipts(const Acs &acs) {
  std::map<int, Received> out;
  for (const std::string &l : agenttest::Lines(acs.Log())) {
    int n = 0;
    Received r;
    const char *at = strstr(l.c_str(), "{\"n\": ");
    if (!at || sscanf(at, "{\"n\": %d, \"conn\": %d, \"time\": %lf", &n, &r.conn, &r.time) != 3) continue;
    if (const char *m = strstr(l.c_str(), "\"method\": \"")) r.method.assign(m + 11, strcspn(m + 11, "\""));
    if (const char *f = strstr(l.c_str(), "\"first\": ")) sscanf(f, "\"first\": %lf", &r.first);
    if (const char *a = strstr(l.c_str(), "\"answered\": ")) sscanf(a, "\"answered\": %lf", &r.answered);
    out[n] = r;
  }
  return out;
}

// Open and close times of every ACS connection (requests.log).
std::map<int, std::pair<double, double>> Connections(const Acs &acs) {
  std::map<int, std::pair<double, double>> out;
  for (const std::string &l : agenttest::Lines(acs.Log())) {
    int conn = 0;
    double t = 0;
    const char *c = strstr(l.c_str(), "\"conn\": ");
    if (!c || sscanf(c, "\"conn\": %d", &conn) != 1) continue;
    if (const char *o = strstr(l.c_str(), "\"open\": "); o && sscanf(o, "\"open\": %lf", &t) == 1) out[conn].first = t;
    if (const char *o = strstr(l.c_str(), "\"closed\": "); o && sscanf(o, "\"closed\": %lf", &t) == 1)
      out[conn].second = t;
  }
  return out;
}

bool RawRoundTrip() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7547);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char req[] = "POST /acs HTTP/1.1\r\nHost: 127.0.0.1:7547\r\nContent-Length: 0\r\n\r\n";
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(s, req, sizeof req - 1, MSG_NOSIGNAL) == ssize_t(sizeof req - 1);
  std::string got;
  char buf[512];
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(s);
  return ok && got.rfind("HTTP/1.1 204", 0) == 0;
}

void BM_RawHttpRoundTrip(benchmark::State &state) {
  AgentRoot root("cwmpbench");
  std::string scripts = "[";
  for (int i = 0; i < 1200; i++) scripts += std::string(i ? "," : "") + "[{\"expect\": \"\"}, {\"empty\": 204}]";
  Acs acs(root, scripts + "]");
  if (!acs.ready()) {
    state.SkipWithError("scripted ACS did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!RawRoundTrip()) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  g_us["raw"] = Median(us);
  state.counters["median_us"] = g_us["raw"];
}
BENCHMARK(BM_RawHttpRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The session's tree with 10 objects of 100 parameters that answer at once
// (strings and numbers, as bench/gpv_tree's).
std::string WholeTreeParamXml(const std::string &session_xml) {
  std::string objs;
  for (int o = 0; o < 10; o++) {
    objs += "<obj name=\"BenchObject" + std::to_string(o) + "\" rw=\"0\">";
    for (int i = 0; i < 100; i++) {
      static const char *const kTypes[] = {"string", "unsignedInt", "boolean", "int"};
      objs += std::string("<param name=\"Parameter") + std::to_string(i) + "\" type=\"" + kTypes[i % 4] +
              "\" rw=\"2\" dev_func=\"" + (i % 4 == 0 ? "bench_text" : "bench_int") + "\"/>";
    }
    objs += "</obj>\n";
  }
  std::string xml = session_xml;
  size_t at = xml.rfind("</obj>");
  return at == std::string::npos ? xml : xml.insert(at, objs);
}

// Sessions on the periodic timer, each played from scripts (empty: the
// ACS's default, Inform + empty POST + 204); messages: the POSTs of one
// session. The boot session is left out: it starts with the program.
// whole_tree: agent-benchstub with the whole-tree parameters, each iteration
// timed from the ACS's request written out to the first bytes of the answer.
void RunSessions(benchmark::State &state, const std::string &scripts, int messages, const std::string &key,
                 bool whole_tree = false) {
  AgentRoot root("cwmpbench");
  Settings(root, 1, 1);
  if (whole_tree) root.Write("/etc/tr069/param.xml", WholeTreeParamXml(root.Read("/etc/tr069/param.xml")));
  root.Stub("result/stub_install", "1");
  root.Stub("value/stub_text#sw", "1.2.3");
  Acs acs(root, scripts);
  if (!acs.ready()) {
    state.SkipWithError("scripted ACS did not start");
    return;
  }
  Agent agent(root, whole_tree ? "agent-benchstub" : "agent-devstub");
  agent.Start();
  if (!agenttest::WaitFor([&] { return Connections(acs).size() >= 1 && Connections(acs)[1].second > 0; }, 30000)) {
    state.SkipWithError("no first session");
    return;
  }
  int seen = 1;
  double cpu = 0;
  std::vector<double> per, turns;  // turns: from an answer written out to the next request's first bytes
  for (auto _ : state) {
    double before = orchbench::CpuNs(agent.pid());
    bool done = agenttest::WaitFor(
        [&] {
          auto c = Connections(acs);
          return c.count(seen + 1) && c[seen + 1].second > 0;
        },
        30000);
    if (!done) {
      state.SkipWithError("session did not complete");
      return;
    }
    seen++;
    auto c = Connections(acs)[seen];
    double secs = c.second - c.first;
    if (whole_tree) {
      double asked = 0, answered = 0;
      for (const auto &kv : Receipts(acs))
        if (kv.second.conn == seen && kv.second.method == "GetParameterValuesResponse") {
          asked = kv.second.answered;
          answered = kv.second.first;
        }
      if (asked == 0 || answered == 0) {
        state.SkipWithError("no whole-tree answer");
        return;
      }
      secs = answered - asked;
    }
    for (const auto &kv : Receipts(acs))
      if (kv.second.conn == seen && kv.second.answered > 0 && kv.second.first > 0)
        turns.push_back(kv.second.first - kv.second.answered);
    per.push_back(secs);
    state.SetIterationTime(secs);
    cpu += orchbench::CpuNs(agent.pid()) - before;
  }
  agent.Stop();
  if (acs.Log().find("error") != std::string::npos) {
    state.SkipWithError("the ACS saw an unexpected request");
    return;
  }
  double n = double(state.iterations());
  state.counters["agent_cpu_us"] = cpu / n / 1000;
  state.counters["per_message_us"] = Median(per) / messages * 1e6;
  g_us[key] = Median(per) / messages * 1e6;
  g_us[key + "_cpu"] = cpu / n / 1000;
  g_us[key + "_turn"] = Median(turns) * 1e6;
  state.counters["agent_turn_us"] = g_us[key + "_turn"];
}

void BM_InformEmptyPost204(benchmark::State &state) { RunSessions(state, "[]", 2, "message"); }
BENCHMARK(BM_InformEmptyPost204)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Inform, empty POST, then 20 GetParameterValues of one name each, 204.
void BM_Inform20GetParameterValues204(benchmark::State &state) {
  const int kSessions = 21 + 5;  // the boot session, the timed ones and some spare
  std::string session = "[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}";
  for (int i = 1; i <= 20; i++) {
    std::string env =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
        "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">gpv-" +
        std::to_string(i) +
        "</cwmp:ID></soap:Header><soap:Body><cwmp:GetParameterValues>"
        "<ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>"
        "InternetGatewayDevice.DeviceInfo.SoftwareVersion</string></ParameterNames>"
        "</cwmp:GetParameterValues></soap:Body></soap:Envelope>";
    session += ", {\"inform_response\": 0, \"raw_body\": " + Json(env) +
               "}, {\"expect\": \"GetParameterValuesResponse\"}";
  }
  session += ", {\"empty\": 204}]";
  std::string scripts = "[";
  for (int i = 0; i < kSessions; i++) scripts += (i ? ", " : "") + session;
  RunSessions(state, scripts + "]", 22, "gpv_message");
}
BENCHMARK(BM_Inform20GetParameterValues204)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Inform, empty POST, GetParameterValues of "InternetGatewayDevice.", 204.
void BM_WholeTreeGetParameterValues(benchmark::State &state) {
  const int kSessions = 21 + 5;
  std::string env =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
      "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">tree</cwmp:ID></soap:Header><soap:Body>"
      "<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\">"
      "<string>InternetGatewayDevice.</string></ParameterNames></cwmp:GetParameterValues></soap:Body></soap:Envelope>";
  std::string session = "[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, "
                        "{\"inform_response\": 0, \"raw_body\": " + Json(env) +
                        "}, {\"expect\": \"GetParameterValuesResponse\"}, {\"empty\": 204}]";
  std::string scripts = "[";
  for (int i = 0; i < kSessions; i++) scripts += (i ? ", " : "") + session;
  RunSessions(state, scripts + "]", 1, "whole_tree", true);
}
BENCHMARK(BM_WholeTreeGetParameterValues)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!agenttest::NewNamespaces()) {
    std::fprintf(stderr, "no namespaces of its own (run as root)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_us.count("raw") && g_us["raw"] > 0)
    for (const char *key : {"message", "gpv_message"})
      if (g_us.count(key))
        std::printf("%s: per ACS message %.1f us (agent CPU %.1f us per session, the agent's turn %.1f us), raw "
                    "HTTP round trip %.1f us, ratio %.2f\n",
                    key, g_us[key], g_us[std::string(key) + "_cpu"], g_us[std::string(key) + "_turn"], g_us["raw"],
                    g_us[key] / g_us["raw"]);
  if (g_us.count("raw") && g_us.count("message"))
    std::printf("per ACS message over the raw round trip: %.1f us (goal <= 300)\n", g_us["message"] - g_us["raw"]);
  if (g_us.count("whole_tree"))
    std::printf("whole-tree GetParameterValues (1000 instant parameters and the session's): median %.1f us from "
                "the request to the answer's first bytes (goal: within 3x of bench/gpv_tree)\n",
                g_us["whole_tree"]);
  return 0;
}
