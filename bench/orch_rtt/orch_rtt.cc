// Round trip of requests to orch over its socket, next to a raw AF_UNIX
// datagram ping-pong between two processes, reported as a ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
int g_fd = -1;
uint32_t g_seq = 1;

// One request; the answer's status, or -1 when none came.
int request(const std::vector<std::pair<int, std::pair<std::string, std::string>>> &items) {
  UIKeyList_s list = {nullptr, nullptr};
  for (const auto &it : items) UIUtilsAddKey(&list, it.first, it.second.first.c_str(), it.second.second.c_str());
  CommPacket_s p;
  std::memset(&p, 0, sizeof p);
  p.sequence = g_seq++;
  std::strcpy(p.source, "bench");
  std::strcpy(p.destination, "devmgr");
  p.keys = &list;
  int rc = CommSendPacket(g_fd, &p);
  UIUtilsFreeKeys(&list);
  if (rc != COMM_OK) return -1;
  for (;;) {
    struct pollfd pfd = {g_fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return -1;
    CommPacket_s a;
    if (CommRecvPacket(g_fd, &a) != COMM_OK) continue;
    bool mine = a.sequence == p.sequence;
    int status = static_cast<int>(a.status);
    CommFreePacket(&a);
    if (mine) return status;
  }
}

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
  if (CommOpen(&g_fd, "bench") != COMM_OK) return false;
  for (int i = 0; i < 100; i++) {
    if (request({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}}) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stop_orch() {
  if (g_orch > 0) {
    kill(g_orch, SIGTERM);
    waitpid(g_orch, nullptr, 0);
  }
  CommClose(g_fd, "bench");
  g_box.reset();
}

void BM_OrchQuery(benchmark::State &state) {
  for (auto _ : state)
    if (request({{UIKEY_QUERY, {"msgmgr-0:islocked", ""}}}) != 0) state.SkipWithError("query failed");
}
BENCHMARK(BM_OrchQuery);

int transaction() {
  return request({{UIKEY_COMMAND, {"cfgmgr-0:begin_transaction", "logger-0"}},
                  {UIKEY_GET, {"logger-0:count", ""}},
                  {UIKEY_COMMAND, {"cfgmgr-0:end_transaction", "logger-0"}}});
}

void BM_OrchTransaction(benchmark::State &state) {
  // Needs the configuration manager and a logger-0 with its configuration.
  int first = transaction();
  if (first != 0) {
    state.SkipWithError(("transaction not served by this orch yet (status " + std::to_string(first) + ")").c_str());
    return;
  }
  for (auto _ : state)
    if (transaction() != 0) {
      state.SkipWithError("transaction failed");
      break;
    }
}
BENCHMARK(BM_OrchTransaction);

// The floor: one datagram each way between two processes.
void BM_RawPingPong(benchmark::State &state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    char buf[512];
    ssize_t n;
    while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0)
      if (send(sv[1], buf, static_cast<size_t>(n), 0) < 0) break;
    _exit(0);
  }
  close(sv[1]);
  // Same size as the orch query's answer.
  char msg[120] = {0}, back[512];
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    recv(sv[0], back, sizeof back, 0);
  }
  // A datagram peer never sees end-of-file: an empty datagram stops it.
  send(sv[0], msg, 0, 0);
  close(sv[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_RawPingPong);

// Keeps each benchmark's time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char *name) {
    if (ns_.count(name) && ns_.count("BM_RawPingPong") && ns_["BM_RawPingPong"] > 0)
      std::printf("%s / BM_RawPingPong = %.1f\n", name, ns_[name] / ns_["BM_RawPingPong"]);
  }

 private:
  std::map<std::string, double> ns_;
};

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
  reporter.Ratio("BM_OrchQuery");
  reporter.Ratio("BM_OrchTransaction");
  stop_orch();
  return 0;
}
