// Latency of the device layer's requests to a running orch: a get and a set
// of one logger setting through the generic parameter functions, called by
// name as the engine calls them (each a chain of its own: endpoint opened,
// one wrapped datagram, endpoint closed), the get once more with the
// endpoint kept open as during a whole-tree read, next to a raw AF_UNIX
// datagram ping-pong of the same size. Each reports its p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dev_func.h"
#include "orch_bench.h"
#include "request.h"
#include "set_param_val.h"

namespace {

// A wrapped get of logger-0 count is this big on the wire.
constexpr size_t kGetDatagram = 210;

int g_locate[4] = {0, 0, 0, 0};
std::map<std::string, std::pair<double, double>> g_percentiles;  // name: p50, p99 in us

// Times each iteration of body; p50 and p99 become columns of the table.
template <typename F>
void timed(benchmark::State &state, const char *name, F body) {
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("request failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_percentiles[name] = {p50, p99};
}

void BM_RawPingPong(benchmark::State &state) {
  orchbench::PingPong pp;
  if (!pp.ok()) {
    state.SkipWithError("sockets");
    return;
  }
  timed(state, "raw ping-pong", [&] {
    pp.RoundTrip(kGetDatagram);
    return true;
  });
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

bool wrapped_get() {
  static std::vector<char> buf(DEV_VALUE_SIZE);
  buf[0] = '\0';
  return call_dev_func("dev_ktp_request_char#get#logger-0#count", DEV_OP_GET, buf.data(), g_locate) == 0;
}

void BM_WrappedGet(benchmark::State &state) {
  double before = orchbench::CpuNs(orchbench::OrchPid());
  timed(state, "wrapped get", wrapped_get);
  orchbench::ServerCpu(state, orchbench::OrchPid(), before);
}
BENCHMARK(BM_WrappedGet)->UseRealTime();

void BM_WrappedSet(benchmark::State &state) {
  double before = orchbench::CpuNs(orchbench::OrchPid());
  timed(state, "wrapped set", [] {
    int value = 100;  // the value it has: only the cost is measured
    return call_dev_func("dev_ktp_request_uint#get#logger-0#settings.count", DEV_OP_SET, &value, g_locate) == 0;
  });
  orchbench::ServerCpu(state, orchbench::OrchPid(), before);
  RequestFreeApplyList();  // the one logger-0:apply the sets queued
}
BENCHMARK(BM_WrappedSet)->UseRealTime();

// As during a whole-tree read: the endpoint stays open between chains.
void BM_WrappedGetEndpointKept(benchmark::State &state) {
  if (RequestKeepEndpoint(1) != 0) {
    state.SkipWithError("endpoint");
    return;
  }
  timed(state, "wrapped get, endpoint kept", wrapped_get);
  RequestKeepEndpoint(0);
}
BENCHMARK(BM_WrappedGetEndpointKept)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!orchbench::StartOrch(REQ_CLIENT_NAME, false)) {
    std::fprintf(stderr, "orch did not start\n");
    orchbench::StopOrch();
    return 1;
  }
  orchbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *name : {"BM_WrappedGet", "BM_WrappedSet", "BM_WrappedGetEndpointKept"})
    reporter.Ratio(name, "BM_RawPingPong", "");
  for (const auto &kv : g_percentiles)
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us\n", kv.first.c_str(), kv.second.first, kv.second.second);
  orchbench::StopOrch();
  return 0;
}
