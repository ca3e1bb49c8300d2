// How long one DSL query holds orch's single loop: the round trip of a
// per-tone statistics query ("HLINpsds": a shell, xdslctl and grep, 513
// response items) and of a "status" query (one read of the emulated
// driver), against orch running the factory configuration in a namespace
// box of its own. A request is served whole before the loop goes on, so
// the round trip bounds the time the loop is held.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "msgclient.h"
#include "nsbox.h"

namespace {

std::string g_root;
std::unique_ptr<gw::NsBox> g_box;
pid_t g_orch = -1;

// One query; the number of response items, or -1 when it failed.
int query(const char *key) {
  UIKeyList_s items = {nullptr, nullptr}, answer = {nullptr, nullptr};
  UIUtilsAddKey(&items, UIKEY_QUERY, key, "");
  int status = -1;
  int rc = UIFXSendRecvTimeout(&items, &status, &answer, 10);
  int n = 0;
  for (UIKey_s *k = answer.head; k; k = k->next) n++;
  UIUtilsFreeKeys(&items);
  UIUtilsFreeKeys(&answer);
  return rc == 0 && status == 0 ? n : -1;
}

bool start_orch() {
  char tmpl[] = "/tmp/dslbenchXXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_root = tmpl;
  gw::NsBoxOptions o;
  o.root = g_root;
  o.own_root = true;
  g_box = std::make_unique<gw::NsBox>(o);
  const char *path = getenv("PATH");
  setenv("PATH", (std::string(GW_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  if (!g_box->ok() ||
      g_box->Run({"env", "GW_BIN=" GW_BIN_DIR, "bash", GW_SOURCE_DIR "/scripts/mkroot", g_root}, 60000).status != 0)
    return false;
  setenv("GW_ROOT", g_root.c_str(), 1);
  g_orch = g_box->Spawn({ORCH_BIN});
  if (UIFXInit("bench") != 0) return false;
  for (int i = 0; i < 100; i++) {
    if (query("dsl-0:upNumber") == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stop_orch() {
  if (g_orch > 0) {
    kill(g_orch, SIGTERM);
    waitpid(g_orch, nullptr, 0);
  }
  UIFXUninit();
  g_box.reset();
}

void run(benchmark::State &state, const char *key, int items) {
  for (auto _ : state)
    if (query(key) != items) {
      state.SkipWithError("query failed");
      break;
    }
}

void BM_PerToneQuery(benchmark::State &state) { run(state, "dsl-0:HLINpsds", 513); }
BENCHMARK(BM_PerToneQuery)->Unit(benchmark::kMillisecond);

void BM_StatusQuery(benchmark::State &state) { run(state, "dsl-0:status", 5); }
BENCHMARK(BM_StatusQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_orch()) {
    std::fprintf(stderr, "dsl_query_bench: orch did not start\n");
    stop_orch();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  stop_orch();
  return 0;
}
