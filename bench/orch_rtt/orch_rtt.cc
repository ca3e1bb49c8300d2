// Round trip of a one-item query to orch through the client calls, next to a
// raw datagram ping-pong over the same kind of sockets (AF_UNIX datagrams
// addressed by socket path, one process each side), reported side by side
// with their ratio; then orch's system calls per request, counted with
// ptrace while the same query runs. Last, how long DSL line queries hold
// orch's loop.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "msgclient.h"
#include "nsbox.h"

namespace {

std::string g_root;
std::unique_ptr<gw::NsBox> g_box;  // orch's namespaces; the root goes with it
pid_t g_orch = -1;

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

bool start_orch() {
  char tmpl[] = "/tmp/orchbenchXXXXXX";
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
  struct stat st;
  if (stat((g_root + "/etc/defaults.xml").c_str(), &st) != 0)
    std::ofstream(g_root + "/etc/defaults.xml") << "<?xml version=\"1.0\"?>\n<defaults>\n</defaults>\n";
  if (stat((g_root + "/etc/config.xml").c_str(), &st) != 0)
    std::ofstream(g_root + "/etc/config.xml") << "<?xml version=\"1.0\"?>\n<config>\n</config>\n";
  setenv("GW_ROOT", g_root.c_str(), 1);
  g_orch = g_box->Spawn({ORCH_BIN});
  if (UIFXInit("bench") != 0) return false;
  Request q({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}});
  for (int i = 0; i < 100; i++) {
    if (request(&q.list) == 0) return true;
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

// Nanoseconds a process has spent on a CPU.
double cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// The serving side's CPU time per round trip, as a column of the table.
void server_cpu(benchmark::State &state, pid_t server, double before) {
  state.counters["server_cpu_ns"] = benchmark::Counter(cpu_ns(server) - before, benchmark::Counter::kAvgIterations);
}

void BM_OrchQuery(benchmark::State &state) {
  Request q({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}});
  double before = cpu_ns(g_orch);
  for (auto _ : state)
    if (request(&q.list) != 0) state.SkipWithError("query failed");
  server_cpu(state, g_orch, before);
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

sockaddr_un address_of(const std::string &path) {
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

int bound_socket(const sockaddr_un &a) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(a.sun_path);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The floor: one datagram each way between two processes, addressed by
// path as the protocol's are, sized as the query and its answer.
void BM_RawPingPong(benchmark::State &state) {
  const sockaddr_un ping = address_of(g_root + "/var/socks/ping.sock"), pong = address_of(g_root + "/var/socks/pong.sock");
  int me = bound_socket(ping), peer = bound_socket(pong);
  if (me < 0 || peer < 0) {
    state.SkipWithError("sockets");
    return;
  }
  pid_t echo = fork();
  if (echo == 0) {
    close(me);
    char buf[512];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, 0)) > 0)
      if (sendto(peer, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&ping), sizeof ping) < 0)
        break;
    _exit(0);
  }
  close(peer);
  char msg[97] = {0}, back[512];
  double before = cpu_ns(echo);
  for (auto _ : state) {
    sendto(me, msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&pong), sizeof pong);
    recv(me, back, sizeof back, 0);
  }
  server_cpu(state, echo, before);
  // A datagram peer never sees end-of-file: an empty datagram stops it.
  sendto(me, msg, 0, 0, reinterpret_cast<const sockaddr *>(&pong), sizeof pong);
  waitpid(echo, nullptr, 0);
  close(me);
  unlink(ping.sun_path);
  unlink(pong.sun_path);
}
BENCHMARK(BM_RawPingPong);

// Keeps each benchmark's time per iteration (the median of repetitions when
// there are several) for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string &name = r.run_name.function_name;
      if (median || !medians_.count(name)) ns_[name] = r.GetAdjustedRealTime();
      if (median) medians_[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char *name, const char *goal) {
    if (!ns_.count(name) || !ns_.count("BM_RawPingPong") || ns_["BM_RawPingPong"] <= 0) return;
    double base = ns_["BM_RawPingPong"], t = ns_[name];
    std::printf("round trip: ping-pong %.1f us, %s %.1f us, ratio %.2f%s\n", base / 1000, name, t / 1000, t / base,
                goal);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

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
    if (ptrace(PTRACE_SEIZE, g_orch, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD)) != 0 ||
        ptrace(PTRACE_INTERRUPT, g_orch, nullptr, nullptr) != 0 || waitpid(g_orch, &st, 0) != g_orch ||
        ptrace(PTRACE_SYSCALL, g_orch, nullptr, nullptr) != 0) {
      phase = -1;
      return;
    }
    phase = 1;
    while (waitpid(g_orch, &st, 0) == g_orch && WIFSTOPPED(st)) {
      int sig = 0;
      if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info;
        if (counting && ptrace(PTRACE_GET_SYSCALL_INFO, g_orch, reinterpret_cast<void *>(sizeof info), &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY)
          by_nr[static_cast<long>(info.entry.nr)]++;
      } else if ((st >> 16) == 0) {
        sig = WSTOPSIG(st);  // a signal for orch: passed on
      }
      if (phase == 2) {
        ptrace(PTRACE_DETACH, g_orch, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
        return;
      }
      ptrace(PTRACE_SYSCALL, g_orch, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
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

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_orch()) {
    std::fprintf(stderr, "orch did not start\n");
    stop_orch();
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("BM_OrchQuery", " (goal <= 1.3)");
  reporter.Ratio("BM_OrchTransaction", "");
  std::fflush(stdout);
  count_syscalls(1000);
  stop_orch();
  return 0;
}
