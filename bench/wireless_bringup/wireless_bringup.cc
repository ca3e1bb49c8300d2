// The wireless bring-up road in orch-probe with four access points on the
// emulated radio: from the start of orch to every interface up (CORE_UP
// and each access point WL_IF_UP), and an apply (timer 20) until every
// interface is up again; each with orch's own CPU time. The designed
// timers (hostapd's start) are not waited for. Then orch's CPU time over
// 60 idle seconds of real time with the wireless timers running.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "orch_bench.h"
#include "wl_core_gateway.h"

namespace {

wltest::Gateway *g_gw = nullptr;

std::string FourAccessPoints() {
  std::string ap = g_gw->Factory("wireless_ap");
  for (int i = 1; i <= 3; i++) {
    std::string tag = "<wireless_ap-" + std::to_string(i) + ">";
    size_t at = ap.find(tag);
    size_t en = ap.find("<enabled>0</enabled>", at);
    if (at != std::string::npos && en != std::string::npos) ap.replace(en, 20, "<enabled>1</enabled>");
  }
  return ap + g_gw->Factory("wireless_core");
}

bool AllUp() {
  for (const char *i : {"wl0", "wl0.1", "wl0.2", "wl0.3"})
    if (!g_gw->Up(i)) return false;
  return true;
}

bool WaitAllUp() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (AllUp()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void BM_StartToAllUp(benchmark::State &state) {
  double cpu = 0;
  for (auto _ : state) {
    if (!g_gw->Boot(FourAccessPoints())) {
      state.SkipWithError("orch did not start");
      return;
    }
    if (!WaitAllUp()) {
      state.SkipWithError("not every access point came up");
      return;
    }
    cpu += orchbench::CpuNs(g_gw->root().Pid());
  }
  state.counters["orch_cpu_ms"] = benchmark::Counter(cpu / 1e6, benchmark::Counter::kAvgIterations);
}

void BM_ApplyToAllUp(benchmark::State &state) {
  if (!g_gw->Boot(FourAccessPoints()) || !WaitAllUp()) {
    state.SkipWithError("no bring-up");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    size_t loads = g_gw->Count("insmod");
    double before = orchbench::CpuNs(g_gw->root().Pid());
    g_gw->Timer("wireless_core-0", 20);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_gw->Count("insmod") == loads && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!WaitAllUp()) {
      state.SkipWithError("not every access point came up again");
      return;
    }
    cpu += orchbench::CpuNs(g_gw->root().Pid()) - before;
  }
  state.counters["orch_cpu_ms"] = benchmark::Counter(cpu / 1e6, benchmark::Counter::kAvgIterations);
}

void BM_IdleCpu60s(benchmark::State &state) {
  // Real seconds: the timers at the pace of the device.
  setenv("GW_TEST_TIME_SCALE", "10", 1);
  if (!g_gw->Boot(FourAccessPoints()) || !WaitAllUp()) {
    state.SkipWithError("no bring-up");
    return;
  }
  for (auto _ : state) {
    double before = orchbench::CpuNs(g_gw->root().Pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["orch_cpu_ms_per_60s"] = (orchbench::CpuNs(g_gw->root().Pid()) - before) / 1e6;
  }
}

BENCHMARK(BM_StartToAllUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ApplyToAllUp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IdleCpu60s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_gw = new wltest::Gateway();
  if (!g_gw->Made()) {
    fprintf(stderr, "no device root\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  delete g_gw;
  benchmark::Shutdown();
  return 0;
}
