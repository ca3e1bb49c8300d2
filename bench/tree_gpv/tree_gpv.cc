// A whole-tree GetParameterValues ("InternetGatewayDevice.") of the real
// agent on the shipped param.xml, every value read from the real orch in a
// device root of its own (factory configuration, the DSL line of the
// xdslctl stand-in), beside a GetRPCMethods round trip of the same session:
// the local scripted ACS asks both in turn, and each is timed by the ACS
// from its request written out to the first bytes of the answer. The reads
// come back to back first (the first pair warms up and is left out), then
// each after a pause past dsl-0's window for its per-tone lists, so that
// every such read runs the lists' pipelines once, as a read on its own
// does. Prints the medians and their ratios.
//
// tree_gpv_bench --silent-hosts=N: the DHCP server holds N leases of LAN
// addresses where no host answers, and the ACS asks for
// "InternetGatewayDevice.LANDevice.1.Hosts." and the whole tree in turn
// (the first pair warms up): each Active value is a host that does not
// answer its echo request. Goals on a two-core machine for 250: the Hosts
// table within 5 s, the whole tree within 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgclient.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_bench.h"

namespace {

constexpr int kRounds = 20;      // timed reads of each kind; one more pair warms up
constexpr double kPause = 2.2;  // seconds: past dsl-0's window for its per-tone lists
constexpr int kHostRounds = 5;  // timed reads of each kind with silent hosts
constexpr char kHosts[] = "InternetGatewayDevice.LANDevice.1.Hosts.";
// A table of many hosts may not fit the agent's answer: a fault is its
// answer then.
constexpr char kAnswer[] = "GetParameterValuesResponse|Fault";

int g_silent_hosts = 0;  // leases of hosts that do not answer (--silent-hosts)

std::map<std::string, double> g_ms;  // median per benchmark
std::map<std::string, std::string> g_fault;  // per benchmark: the fault code its reads answered
size_t g_values = 0;

std::string Envelope(const std::string &id, const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
         "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">" +
         id + "</cwmp:ID></soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

std::string Json(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The ACS's GetParameterValues of one name, and the answer it waits for.
std::string Gpv(const std::string &id, const std::string &name,
                const std::string &expect = "GetParameterValuesResponse") {
  return ", {\"inform_response\": 0, \"raw_body\": " +
         Json(Envelope(id, "<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\"><string>" +
                               name + "</string></ParameterNames></cwmp:GetParameterValues>")) +
         "}, {\"expect\": \"" + expect + "\"}";
}

std::string Pair(int i, bool pause) {
  std::string n = std::to_string(i);
  if (g_silent_hosts) return Gpv("hosts-" + n, kHosts, kAnswer) + Gpv("tree-" + n, "InternetGatewayDevice.", kAnswer);
  std::string s = pause ? ", {\"pause\": " + std::to_string(kPause) + "}" : "";
  s += Gpv("tree-" + n, "InternetGatewayDevice.");
  s += ", {\"inform_response\": 0, \"raw_body\": " +
       Json(Envelope("rpc-" + n, "<cwmp:GetRPCMethods></cwmp:GetRPCMethods>")) +
       "}, {\"expect\": \"GetRPCMethodsResponse\"}";
  return s;
}

// One session: the boot Inform, the warm-up pair and kRounds pairs back to
// back, kRounds pairs each after a pause, then 204. With silent hosts, the
// warm-up pair and kHostRounds pairs back to back.
std::string Script() {
  std::string s = "[[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}";
  const int pairs = g_silent_hosts ? kHostRounds : 2 * kRounds;
  for (int i = 0; i <= pairs; i++) s += Pair(i, !g_silent_hosts && i > kRounds);
  return s + ", {\"empty\": 204}]]";
}

// N leases of a day on the LAN, from 192.168.1.3 on.
std::string SilentLeases(int n) {
  std::string text;
  const long expiry = static_cast<long>(time(nullptr)) + 86400;
  for (int i = 0; i < n; i++) {
    char line[128];
    std::snprintf(line, sizeof line, "%ld 02:00:00:00:%02x:%02x 192.168.1.%d silent%d * vendor 1:* 2:* 3:* 5\n", expiry,
                  i / 256, i % 256, 3 + i % 250, i);
    text += line;
  }
  return text;
}

std::string Read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The answers of one method (or of any of "A|B") the ACS received, in
// order: request number and seconds from the ACS's request written out to
// the answer's first bytes.
std::vector<std::pair<int, double>> Answers(const std::string &dir, const std::string &method) {
  std::vector<std::pair<int, double>> out;
  std::istringstream in(Read(dir + "/requests.log"));
  auto named = [&method](const std::string &l) {
    std::istringstream each(method);
    for (std::string m; std::getline(each, m, '|');)
      if (l.find("\"method\": \"" + m + "\"") != std::string::npos) return true;
    return false;
  };
  for (std::string l; std::getline(in, l);) {
    int n = 0;
    double first = 0, answered = 0;
    const char *f = std::strstr(l.c_str(), "\"first\": ");
    const char *a = std::strstr(l.c_str(), "\"answered\": ");
    if (std::sscanf(l.c_str(), "{\"n\": %d", &n) != 1 || !named(l) || !f || !a ||
        std::sscanf(f, "\"first\": %lf", &first) != 1 || std::sscanf(a, "\"answered\": %lf", &answered) != 1)
      continue;
    out.push_back({n, first - answered});
  }
  return out;
}

std::string g_acs;  // the ACS's folder

// Iteration i waits for the (first + i * stride + 1)-th answer of method
// and takes its time.
void Timed(benchmark::State &state, const std::string &method, const std::string &key, size_t first,
           size_t stride = 1) {
  std::vector<double> ms;
  size_t want = first + 1;
  for (auto _ : state) {
    std::vector<std::pair<int, double>> got;
    // The times are the ACS's own: a slow poll keeps the bench's CPU off
    // the processes it measures.
    for (int tries = 0; tries < 1200; tries++) {
      got = Answers(g_acs, method);
      if (got.size() >= want || Read(g_acs + "/requests.log").find("\"error\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (got.size() < want) {
      state.SkipWithError(("no " + method + " (see " + g_acs + ")").c_str());
      return;
    }
    double secs = got[want - 1].second;
    if (method.find("GetParameterValuesResponse") != std::string::npos) {
      std::string body = Read(g_acs + "/req-" + std::to_string(got[want - 1].first) + ".xml");
      size_t n = 0;
      for (size_t at = 0; (at = body.find("<ParameterValueStruct>", at)) != std::string::npos; at++) n++;
      if (key != "hosts") g_values = n;
      // An answer too big for the agent's send buffer is a fault.
      size_t fault = body.find("<FaultCode>");
      if (fault != std::string::npos) g_fault[key] = body.substr(fault + 11, 4);
    }
    want += stride;
    ms.push_back(secs * 1000);
    state.SetIterationTime(secs);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) g_ms[key] = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  state.counters["median_ms"] = g_ms[key];
}

void Register() {
  auto timed = [](const char *name, int rounds, std::function<void(benchmark::State &)> fn) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  if (g_silent_hosts) {
    // The answers alternate: Hosts, tree, Hosts, tree ..., the first pair left out.
    timed("BM_HostsWithSilentHosts", kHostRounds,
          [](benchmark::State &state) { Timed(state, kAnswer, "hosts", 2, 2); });
    timed("BM_WholeTreeWithSilentHosts", kHostRounds,
          [](benchmark::State &state) { Timed(state, kAnswer, "tree", 3, 2); });
    return;
  }
  timed("BM_GetRPCMethodsRoundTrip", kRounds,
        [](benchmark::State &state) { Timed(state, "GetRPCMethodsResponse", "rpc", 1); });
  timed("BM_WholeTreeGetParameterValues", kRounds,
        [](benchmark::State &state) { Timed(state, "GetParameterValuesResponse", "tree", 1); });
  timed("BM_WholeTreeAfterPause", kRounds,
        [](benchmark::State &state) { Timed(state, "GetParameterValuesResponse", "paused", kRounds + 1); });
}

bool Send(UIKeyList_s *q, UIKeyList_s *answer) {
  int status = -1;
  bool ok = UIFXSendRecvTimeout(q, &status, answer, 5) == 0 && status == 0;
  UIUtilsFreeKeys(q);
  UIUtilsFreeKeys(answer);
  return ok;
}

// One wrapped set on an instance, as a client writes its configuration.
bool Set(const char *instance, const char *key, const char *value) {
  UIKeyList_s q = {nullptr, nullptr}, answer = {nullptr, nullptr};
  std::string item = std::string(instance) + ":" + key;
  UIUtilsAddKey(&q, UIKEY_COMMAND, "cfgmgr-0:begin_transaction", instance);
  UIUtilsAddKey(&q, UIKEY_SET, item.c_str(), value);
  UIUtilsAddKey(&q, UIKEY_COMMAND, "cfgmgr-0:commit", instance);
  UIUtilsAddKey(&q, UIKEY_COMMAND, "cfgmgr-0:end_transaction", instance);
  return Send(&q, &answer);
}

// wan-0's lease as its DHCP client announces it: the connection request URL
// of the Inform is made of it.
bool Lease() {
  IpInfo_s ip;
  PayloadSetIp(&ip, "nas0", "10.0.0.2", "255.255.255.0", "10.0.0.1", "", "", IP_ORIGIN_WAN);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < sizeof ip; i++) {
    unsigned char c = reinterpret_cast<const unsigned char *>(&ip)[i];
    hex += {digits[c >> 4], digits[c & 15]};
  }
  UIKeyList_s q = {nullptr, nullptr}, answer = {nullptr, nullptr};
  UIUtilsAddKey(&q, UIKEY_COMMAND, "probe-0:send", ("type=EVT_IP_ASSIGNED from=dhcpc-0 data=" + hex).c_str());
  return Send(&q, &answer);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--silent-hosts=", 15) == 0) {
      g_silent_hosts = std::atoi(argv[i] + 15);
      for (int j = i; j < argc; j++) argv[j] = argv[j + 1];
      argc--;
      break;
    }
  benchmark::Initialize(&argc, argv);
  Register();
  // The process controller first, as the device starts it: orch's managers
  // start their daemons through it.
  pid_t pc = -1;
  orchbench::OrchStart start;
  start.program = ORCH_PROBE_BIN;
  start.prepare = [&pc](gw::NsBox &box, const std::string &root) {
    // The agent is started here, not by tr069-0 once wan-0 has its address.
    if (box.Run({"sed", "-i", "s|<enable>1</enable>|<enable>0</enable>|", root + "/etc/config.xml"}).status != 0)
      return false;
    if (g_silent_hosts) std::ofstream(root + "/var/lib/misc/dnsmasq.leases") << SilentLeases(g_silent_hosts);
    // The gateway's switch ports, as the sandbox has them.
    for (int i = 0; i < 5; i++) {
      std::string eth = "eth" + std::to_string(i);
      if (box.Run({"ip", "link", "add", eth, "type", "veth", "peer", "name", eth + "p"}).status != 0) return false;
    }
    gw::NsSpawn io;
    io.env = {"GW_ROOT=" + root};
    pc = box.Spawn({GW_BIN_DIR "/pc"}, io);
    for (int i = 0; i < 600 && access((root + "/var/socks/comm_pc.sock").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pc > 0;
  };
  if (!orchbench::StartOrch(start)) {
    std::fprintf(stderr, "orch did not come up (run as root)\n");
    return 1;
  }
  const std::string root = orchbench::Root();
  g_acs = root + "/var/acs";
  for (const auto &kv : std::vector<std::pair<const char *, const char *>>{
           {"ACSURL", "http://127.0.0.1:7547/acs"}, {"ACSUSERNAME", "acs"}, {"ACSPASSWORD", "acs"}})
    if (!Set("tr069-0", kv.first, kv.second)) {
      std::fprintf(stderr, "tr069-0 %s not set\n", kv.first);
      orchbench::StopOrch();
      return 1;
    }
  if (!Lease()) {
    std::fprintf(stderr, "wan-0 has no address\n");
    orchbench::StopOrch();
    return 1;
  }
  gw::NsBox &box = orchbench::Box();
  box.Run({"mkdir", "-p", g_acs});
  std::ofstream(g_acs + "/scripts.json") << Script();
  gw::NsSpawn quiet;
  pid_t acs = box.Spawn({"python3", GW_SOURCE_DIR "/agent/engine/tests/acs/scripted_acs.py", g_acs,
                         g_acs + "/scripts.json", "7547"},
                        quiet);
  for (int i = 0; i < 600 && access((g_acs + "/ready").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gw::NsSpawn io;
  io.out = open((root + "/var/log/agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  io.err = io.out;
  io.env = {"GW_ROOT=" + root};
  pid_t agent = box.Spawn({GW_BIN_DIR "/agent"}, io);
  if (io.out >= 0) close(io.out);

  orchbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_silent_hosts && g_ms.count("hosts") && g_ms.count("tree")) {
    std::printf("%d leased hosts that do not answer: %s median %.0f ms (goal: within 5 s), the whole tree "
                "(%zu values) median %.0f ms (goal: within 10 s)\n",
                g_silent_hosts, kHosts, g_ms["hosts"], g_values, g_ms["tree"]);
    for (const auto &kv : g_fault)
      std::printf("the %s reads were answered with fault %s\n", kv.first.c_str(), kv.second.c_str());
  }
  if (g_ms.count("tree") && g_ms.count("rpc") && g_ms["rpc"] > 0) {
    std::printf("whole-tree GetParameterValues: median %.1f ms for %zu values; GetRPCMethods round trip %.1f ms; "
                "ratio %.1f (goal on an idle machine: under 100 ms and under 15x)\n",
                g_ms["tree"], g_values, g_ms["rpc"], g_ms["tree"] / g_ms["rpc"]);
    if (g_ms.count("paused"))
      std::printf("after a %.1f s pause: median %.1f ms, ratio %.1f\n", kPause, g_ms["paused"],
                  g_ms["paused"] / g_ms["rpc"]);
  }
  if (!g_ms.count("tree"))
    std::fprintf(stderr, "ACS log:\n%s\nagent output (end):\n%s\n", Read(g_acs + "/requests.log").c_str(),
                 Read(root + "/var/log/agent.out").c_str());
  for (pid_t p : {agent, acs})
    if (p > 0) kill(p, SIGTERM);
  for (pid_t p : {agent, acs})
    if (p > 0) waitpid(p, nullptr, 0);
  orchbench::StopOrch();
  if (pc > 0) {
    kill(pc, SIGTERM);
    waitpid(pc, nullptr, 0);
  }
  return 0;
}
