// Notification matching of tr069-0 in orch-probe inside a namespace box
// (network and IPC namespaces of its own), the stand-in process controller
// beside it and a fake agent as /usr/bin/agent, started as a gateway
// assignment starts it. noti.conf holds 500 entries: 449 settings leaves of
// tr069-0, 50 DSL statistics fields of dsl-0 and one marker leaf.
//  - BM_NotiMatch: 10000 events sent by the probe, EVT_SETTINGS_CHANGED and
//    EVT_DSLSTATS_CHANGE in turn, then one change of the marker leaf: orch's
//    CPU time for all of them (server_cpu_ns), and the time from the
//    marker's event to its batched "2 ..." message on agent's queue
//    (batch_delay_ms; the batch waits 3 s after its last new path).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "orch_bench.h"
#include "orch_fixture.h"

namespace {

const std::string kTests = GW_SOURCE_DIR "/orch/services/tests/";
const int kLeaves = 449, kDslEntries = 50, kEvents = 10000;
const char *const kDslFields[] = {"ul_attn", "ul_mrate", "ul_pwr", "ul_rate", "ul_snr",
                                  "dl_attn", "dl_mrate", "dl_pwr", "dl_rate", "dl_snr"};
const char kMarker[] = "InternetGatewayDevice.BenchMarker";

OrchRoot *g_root = nullptr;
Client *g_cli = nullptr;
pid_t g_watcher = -1;

std::string Hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t i = 0; i < n; i++) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

std::string Read(const std::string &rel) { return g_root->Read(rel); }

bool Send(const std::vector<std::string> &words) {
  std::vector<Item> items;
  for (const std::string &w : words) items.push_back(C("probe-0:send", w));
  return g_cli->Request(items, 60000).status == 0;
}

std::string SettingsEvent(const std::string &leaf) {
  SettingsChange_s s;
  std::memset(&s, 0, sizeof s);
  std::snprintf(s.instance, sizeof s.instance, "tr069-0");
  std::snprintf(s.path, sizeof s.path, "%s", leaf.c_str());
  return "type=EVT_SETTINGS_CHANGED from=cfgmgr-0 to=tr069-0 data=" + Hex(&s, sizeof s);
}

std::string DslEvent(uint32_t mask) {
  char dsl[232] = {};
  std::memcpy(dsl, &mask, sizeof mask);
  return "type=EVT_DSLSTATS_CHANGE from=dsl-0 data=" + Hex(dsl, sizeof dsl);
}

std::string Leaf(int n) { return "settings/Bench/Leaf" + std::to_string(n); }

bool Prepare() {
  // The fake agent is the device's /usr/bin/agent.
  const std::string agent = g_root->Root() + "/usr/bin/agent";
  unlink(agent.c_str());
  {
    std::ifstream src(kTests + "fake_agent.py");
    std::ofstream(agent) << src.rdbuf();
  }
  chmod(agent.c_str(), 0755);
  if (!g_root->StartPc() || !g_root->Start(ORCH_PROBE_BIN)) return false;
  std::ostringstream noti;
  for (int n = 0; n < kLeaves; n++)
    noti << "cfg tr069-0 " << Leaf(n) << " InternetGatewayDevice.Bench.Leaf" << n << "\n";
  for (int n = 0; n < kDslEntries; n++)
    noti << "evt dsl-0 EVT_DSLSTATS_CHANGE#" << kDslFields[n % 10] << " InternetGatewayDevice.Bench.Dsl" << n
         << "\n";
  noti << "cfg tr069-0 settings/Bench/Marker " << kMarker << "\n";
  std::ofstream(g_root->Root() + "/var/tr069/noti.conf") << noti.str();
  if (g_cli->Request({C("tr069-0:refresh_noti")}, 60000).status != 0) return false;
  g_watcher = g_root->Box().Spawn({"/usr/bin/python3", kTests + "msgq.py", g_root->Root(), "watch"});
  // agent starts 30 s after a gateway, here at once: the probe sends the
  // timer's expiry in the timer manager's name.
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "ppp0");
  PayloadSetText(ip.ip, sizeof ip.ip, "10.1.1.2");
  uint32_t first_start = 5;
  if (!Send({"type=EVT_DEFAULT_GW_ASSIGNED from=route-0 data=" + Hex(&ip, sizeof ip),
             "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=tr069-0 data=" + Hex(&first_start, sizeof first_start)}))
    return false;
  return gw::WaitUntil([] { return Read("/var/log/fakeagent.log").find("start") != std::string::npos; }, 60000, 50);
}

void BM_NotiMatch(benchmark::State &state) {
  std::vector<std::string> events;
  for (int i = 0; i < kEvents; i++)
    events.push_back(i % 2 ? DslEvent(1u << (i / 2 % 10)) : SettingsEvent(Leaf(i / 2 % kLeaves)));
  const std::string marker = SettingsEvent("settings/Bench/Marker");
  double delay_ms = 0;
  const double before = orchbench::CpuNs(g_root->Pid());
  for (auto _ : state) {
    size_t seen = Read("/var/log/agentq.log").size();
    const size_t kBatch = 25;  // events per request
    for (size_t at = 0; at < events.size(); at += kBatch) {
      std::vector<std::string> part(events.begin() + static_cast<long>(at),
                                    events.begin() + static_cast<long>(std::min(events.size(), at + kBatch)));
      if (!Send(part)) state.SkipWithError("probe send failed");
    }
    if (!Send({marker})) state.SkipWithError("probe send failed");
    auto sent = std::chrono::steady_clock::now();
    // The marker's path, hex as the watcher logs it.
    const std::string want = Hex(kMarker, sizeof kMarker - 1);
    if (!gw::WaitUntil([&] { return Read("/var/log/agentq.log").find(want, seen) != std::string::npos; }, 120000,
                       5))
      state.SkipWithError("no batched message");
    delay_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  }
  orchbench::ServerCpu(state, g_root->Pid(), before);
  state.counters["batch_delay_ms"] = delay_ms / static_cast<double>(state.iterations());
  state.counters["events"] = kEvents + 1;
}
BENCHMARK(BM_NotiMatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_root = new OrchRoot(true, "TESTPROD", true);
  if (!g_root->Made()) {
    std::fprintf(stderr, "tr069_noti_bench: no device root (run as root)\n");
    return 1;
  }
  g_cli = new Client("bench");
  if (!Prepare()) {
    std::fprintf(stderr, "tr069_noti_bench: orch or agent did not start\n%s", g_root->Err().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_watcher > 0) {
    kill(g_watcher, SIGKILL);
    waitpid(g_watcher, nullptr, 0);
  }
  delete g_cli;
  delete g_root;
  benchmark::Shutdown();
  return 0;
}
