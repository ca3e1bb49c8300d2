// Round trip of a one-item query to orch through the client calls, next to a
// raw datagram ping-pong over the same kind of sockets (AF_UNIX datagrams
// addressed by socket path, one process each side), reported side by side
// with their ratio; then orch's system calls per request, counted with
// ptrace while the same query runs. Last, how long DSL line queries hold
// orch's loop, and orch's resident size with the factory configuration.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "msgclient.h"
#include "orch_bench.h"

namespace {

using orchbench::OrchPid;

// One request through the client calls; the answer's status, or -1.
int request(UIKeyList_s *items) {
  UIKeyList_s answer = {nullptr, nullptr};
  int status = -1;
  int rc = UIFXSendRecvTimeout(items, &status, &answer, 5);
  UIUtilsFreeKeys(&answer);
  return rc == 0 ? status : -1;
}

struct Request {
  UIKeyList_s list = {nullptr, nullptr};
  Request(std::initializer_list<std::pair<int, std::pair<const char *, const char *>>> items) {
    for (const auto &it : items) UIUtilsAddKey(&list, it.first, it.second.first, it.second.second);
  }
  ~Request() { UIUtilsFreeKeys(&list); }
};

void BM_OrchQuery(benchmark::State &state) {
  Request q({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}});
  double before = orchbench::CpuNs(OrchPid());
  for (auto _ : state)
    if (request(&q.list) != 0) state.SkipWithError("query failed");
  orchbench::ServerCpu(state, OrchPid(), before);
}
BENCHMARK(BM_OrchQuery);

void BM_OrchTransaction(benchmark::State &state) {
  Request t({{UIKEY_COMMAND, {"cfgmgr-0:begin_transaction", "logger-0"}},
             {UIKEY_GET, {"logger-0:count", ""}},
             {UIKEY_COMMAND, {"cfgmgr-0:end_transaction", "logger-0"}}});
  int first = request(&t.list);
  if (first != 0) {
    state.SkipWithError(("transaction not served by this orch (status " + std::to_string(first) + ")").c_str());
    return;
  }
  for (auto _ : state)
    if (request(&t.list) != 0) {
      state.SkipWithError("transaction failed");
      break;
    }
}
BENCHMARK(BM_OrchTransaction);

// How long DSL queries hold orch's one loop (a request is served whole
// before the loop goes on): a per-tone statistics query runs a shell,
// xdslctl and grep and answers 513 items; "status" reads the driver once.
void DslQuery(benchmark::State &state, const char *key) {
  Request q({{UIKEY_QUERY, {key, ""}}});
  for (auto _ : state)
    if (request(&q.list) != 0) {
      state.SkipWithError("DSL query failed");
      break;
    }
}
void BM_DslPerToneQuery(benchmark::State &state) { DslQuery(state, "dsl-0:HLINpsds"); }
BENCHMARK(BM_DslPerToneQuery)->Unit(benchmark::kMillisecond);
void BM_DslStatusQuery(benchmark::State &state) { DslQuery(state, "dsl-0:status"); }
BENCHMARK(BM_DslStatusQuery);

// The floor: one datagram each way between two processes, addressed by
// path as the protocol's are, sized as the query and its answer.
void BM_RawPingPong(benchmark::State &state) {
  orchbench::PingPong pp;
  if (!pp.ok()) {
    state.SkipWithError("sockets");
    return;
  }
  double before = orchbench::CpuNs(pp.echo());
  for (auto _ : state) pp.RoundTrip(97);
  orchbench::ServerCpu(state, pp.echo(), before);
}
BENCHMARK(BM_RawPingPong);

const char *syscall_name(long nr) {
#ifdef __x86_64__
  static const std::map<long, const char *> names = {
      {0, "read"},     {1, "write"},    {7, "poll"},          {23, "select"},        {44, "sendto"},
      {45, "recvfrom"}, {46, "sendmsg"}, {47, "recvmsg"},      {99, "sysinfo"},       {228, "clock_gettime"},
      {270, "pselect6"}, {271, "ppoll"}, {54, "setsockopt"},   {4, "stat"},           {262, "newfstatat"}};
  auto it = names.find(nr);
  if (it != names.end()) return it->second;
#endif
  (void)nr;
  return nullptr;
}

// orch's system calls over n queries, counted at each call's entry.
bool count_syscalls(int n) {
  std::atomic<int> phase{0};  // 0 attaching, 1 traced, 2 detach, -1 failed
  std::atomic<bool> counting{false};
  std::map<long, long> by_nr;
  std::thread tracer([&] {
    int st = 0;
    if (ptrace(PTRACE_SEIZE, OrchPid(), nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD)) != 0 ||
        ptrace(PTRACE_INTERRUPT, OrchPid(), nullptr, nullptr) != 0 || waitpid(OrchPid(), &st, 0) != OrchPid() ||
        ptrace(PTRACE_SYSCALL, OrchPid(), nullptr, nullptr) != 0) {
      phase = -1;
      return;
    }
    phase = 1;
    while (waitpid(OrchPid(), &st, 0) == OrchPid() && WIFSTOPPED(st)) {
      int sig = 0;
      if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info;
        if (counting && ptrace(PTRACE_GET_SYSCALL_INFO, OrchPid(), reinterpret_cast<void *>(sizeof info), &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY)
          by_nr[static_cast<long>(info.entry.nr)]++;
      } else if ((st >> 16) == 0) {
        sig = WSTOPSIG(st);  // a signal for orch: passed on
      }
      if (phase == 2) {
        ptrace(PTRACE_DETACH, OrchPid(), nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
        return;
      }
      ptrace(PTRACE_SYSCALL, OrchPid(), nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
    }
  });
  while (phase == 0) std::this_thread::yield();
  bool ok = phase == 1;
  Request q({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}});
  if (ok) {
    request(&q.list);  // orch waits in select again
    counting = true;
    for (int i = 0; i < n && ok; i++) {
      ok = request(&q.list) == 0;
      // Time for orch to finish the turn: a request must not find it still
      // busy with the last one (which would hide the calls of an idle turn).
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    counting = false;
    phase = 2;
    request(&q.list);  // a stop at which the tracer lets go
  }
  tracer.join();
  if (!ok) {
    std::printf("orch system calls per request: not counted (ptrace refused or a request failed)\n");
    return false;
  }
  long total = 0;
  for (const auto &kv : by_nr) total += kv.second;
  std::printf("orch system calls per request: %.2f (goal <= 3):", static_cast<double>(total) / n);
  for (const auto &kv : by_nr) {
    const char *name = syscall_name(kv.first);
    if (name) std::printf(" %s %.2f", name, static_cast<double>(kv.second) / n);
    else std::printf(" #%ld %.2f", kv.first, static_cast<double>(kv.second) / n);
  }
  std::printf("\n");
  return true;
}

// orch's resident size (VmRSS) after the runs above, with the factory
// configuration mkroot installed, and the shared libraries that hold most of it.
void resident_size() {
  std::string proc = "/proc/" + std::to_string(OrchPid());
  long rss_kib = -1;
  if (FILE *f = std::fopen((proc + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %ld kB", &rss_kib) == 1) break;
    std::fclose(f);
  }
  std::map<std::string, long> by_file;
  if (FILE *f = std::fopen((proc + "/smaps").c_str(), "r")) {
    char line[512], path[400];
    std::string cur;
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
      unsigned long lo, hi;
      if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %399s", &lo, &hi, path) == 3) cur = path;
      else if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2) cur = "[anon]";
      else if (std::sscanf(line, "Rss: %ld kB", &kib) == 1) by_file[cur] += kib;
    }
    std::fclose(f);
  }
  std::printf("orch resident size: %ld KiB (goal < 5120 KiB);", rss_kib);
  for (const auto &kv : by_file)
    if (kv.second >= 256) std::printf(" %s %ld KiB", kv.first.c_str(), kv.second);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!orchbench::StartOrch("bench", true)) {
    std::fprintf(stderr, "orch did not start\n");
    orchbench::StopOrch();
    return 1;
  }
  orchbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("BM_OrchQuery", "BM_RawPingPong", " (goal <= 1.3)");
  reporter.Ratio("BM_OrchTransaction", "BM_RawPingPong", "");
  std::fflush(stdout);
  count_syscalls(1000);
  resident_size();
  orchbench::StopOrch();
  return 0;
}
