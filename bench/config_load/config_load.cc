// A configuration of 64 KiB (managers, instances, settings with watched
// leaves, rule lists with ids): parse time, save time to the file, save time
// through orch to file and flash, and orch's resident memory with it next to
// the factory configuration. The store keeps a backup of the file inside the
// ASD archive, which must stay below 65536 bytes with its headers, so the
// largest configuration that can be saved is a little under 64 KiB: the
// benchmark uses 64 KiB less 256 bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config.h"
#include "orch_fixture.h"

namespace {

// At most target bytes: whole instances are added while they fit.
std::string make_config(size_t target) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n", tail = "</config>\n";
  std::string body;
  for (int m = 0;; m++) {
    std::string mgr = "mgr" + std::to_string(m), block;
    for (int i = 0; i < 4; i++) {
      std::string inst = mgr + "-" + std::to_string(i);
      std::string x = "    <" + inst + ">\n      <log><level>info</level></log>\n      <settings>\n";
      x += "        <enabled noti=\"1\">1</enabled>\n        <name>" + inst + " &amp; friends</name>\n";
      x += "        <address>192.168.1." + std::to_string(i + 1) + "</address>\n        <rules>\n";
      for (int r = 1; r <= 6; r++)
        x += "          <rule id=\"" + std::to_string(r) + "\"><port noti=\"1\">" + std::to_string(8000 + r) +
             "</port><proto>tcp</proto></rule>\n";
      x += "        </rules>\n      </settings>\n    </" + inst + ">\n";
      std::string open = "  <" + mgr + ">\n", close = "  </" + mgr + ">\n";
      if (head.size() + body.size() + open.size() + block.size() + x.size() + close.size() + tail.size() > target) {
        if (!block.empty()) body += open + block + close;
        return head + body + tail;
      }
      block += x;
    }
    body += "  <" + mgr + ">\n" + block + "  </" + mgr + ">\n";
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string g_config;

void BM_ParseConfig(benchmark::State &state) {
  for (auto _ : state)
    if (ParseConfig("/etc/config.xml") != 0) state.SkipWithError("parse failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_config.size()));
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMicrosecond);

void BM_SaveToFile(benchmark::State &state) {
  ParseConfig("/etc/config.xml");
  for (auto _ : state)
    if (ConfigSaveToFile("/var/config.xml") != 0) state.SkipWithError("save failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_config.size()));
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMicrosecond);

// "save" of cfgmgr-0 in a running orch: the file and the emulated flash.
void BM_OrchSave(benchmark::State &state) {
  Client c("bench");
  for (auto _ : state) {
    Answer a = c.Request({C("cfgmgr-0:save")});
    if (a.status != 0) {
      state.SkipWithError(a.got ? ("save answered " + std::to_string(a.status)).c_str() : "no answer");
      break;
    }
  }
}
BENCHMARK(BM_OrchSave)->Unit(benchmark::kMillisecond);

void BM_OrchResident(benchmark::State &state) {
  long with_config = -1, factory = -1;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      OrchRoot root;
      if (round == 0) std::ofstream(root.Root() + "/etc/config.xml") << g_config;
      if (!root.Start(ORCH_BIN)) {
        state.SkipWithError("orch did not start");
        return;
      }
      (round == 0 ? with_config : factory) = rss_kib(root.Pid());
    }
  }
  state.counters["rss_64k_config_KiB"] = static_cast<double>(with_config);
  state.counters["rss_factory_KiB"] = static_cast<double>(factory);
  state.counters["config_bytes"] = static_cast<double>(g_config.size());
}
BENCHMARK(BM_OrchResident)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_config = make_config(64 * 1024 - 256);
  OrchRoot root;
  if (!root.Made()) {
    std::fprintf(stderr, "mkroot failed\n");
    return 1;
  }
  std::ofstream(root.Root() + "/etc/config.xml") << g_config;
  if (!root.Start(ORCH_BIN)) {
    std::fprintf(stderr, "orch did not start\n");
    return 1;
  }
  // The core logs each parse to standard error.
  std::freopen("/dev/null", "w", stderr);
  benchmark::RunSpecifiedBenchmarks();
  ConfigResetForTests();
  return 0;
}
