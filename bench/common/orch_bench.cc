// orch in a device root of its own, and the raw ping-pong floor.
#include "orch_bench.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "msgclient.h"
#include "nsbox.h"

namespace orchbench {

namespace {

std::string g_root;
std::unique_ptr<gw::NsBox> g_box;  // orch's namespaces; the root goes with it
pid_t g_orch = -1;

sockaddr_un address_of(const std::string &path) {
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A socket file left at the path would make bind fail, so it is unlinked first. The caller gets a
// bound descriptor or -1, with nothing left open on failure.
int bound_socket(const sockaddr_un &a) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(a.sun_path);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

// The order matters: the box exists before mkroot runs in it, the root is filled before prepare
// sees it, and prepare finishes before the program starts. A false return cleans nothing up;
// StopOrch does that, as it also does after success.
bool StartOrch(const OrchStart &start) {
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
  // The placeholder files are written only where mkroot left none, so existing ones are kept.
  // prepare runs later and may still replace them.
  struct stat st;
  if (stat((g_root + "/etc/defaults.xml").c_str(), &st) != 0)
    std::ofstream(g_root + "/etc/defaults.xml") << "<?xml version=\"1.0\"?>\n<defaults>\n</defaults>\n";
  if (stat((g_root + "/etc/config.xml").c_str(), &st) != 0)
    std::ofstream(g_root + "/etc/config.xml") << "<?xml version=\"1.0\"?>\n<config>\n</config>\n";
  if (start.prepare && !start.prepare(*g_box, g_root)) return false;
  setenv("GW_ROOT", g_root.c_str(), 1);
  gw::NsSpawn io;
  io.out = start.out;
  g_orch = g_box->Spawn({start.program ? start.program : ORCH_BIN}, io);
  if (UIFXInit(start.client_name) != 0) return false;
  bool up = false;
  // Polls because the process needs time before it can answer. If all 100 tries fail, the pauses
  // alone add up to 5 seconds, on top of the time spent in the requests.
  for (int i = 0; i < 100 && !up; i++) {
    UIKeyList_s q = {nullptr, nullptr}, answer = {nullptr, nullptr};
    UIUtilsAddKey(&q, UIKEY_QUERY, "msgmgr-0:islocked", "");
    int status = -1;
    up = UIFXSendRecvTimeout(&q, &status, &answer, 5) == 0 && status == 0;
    UIUtilsFreeKeys(&q);
    UIUtilsFreeKeys(&answer);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!start.keep) UIFXUninit();
  return up;
}

bool StartOrch(const char *client_name, bool keep) {
  OrchStart start;
  start.client_name = client_name;
  start.keep = keep;
  return StartOrch(start);
}

gw::NsBox &Box() { return *g_box; }

// The process is reaped before the box and root under it go away. Resetting g_orch to -1 keeps a
// second call from signalling a pid that may have been reused.
void StopOrch() {
  if (g_orch > 0) {
    kill(g_orch, SIGTERM);
    waitpid(g_orch, nullptr, 0);
    g_orch = -1;
  }
  UIFXUninit();
  g_box.reset();
}

pid_t OrchPid() { return g_orch; }
const std::string &Root() { return g_root; }

// The first field of schedstat is the time spent running, in nanoseconds. The result is 0 when the
// file cannot be opened.
double CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

void ServerCpu(benchmark::State &state, pid_t server, double before) {
  state.counters["server_cpu_ns"] = benchmark::Counter(CpuNs(server) - before, benchmark::Counter::kAvgIterations);
}

// Both sockets are bound before the fork, so the first datagram already has a destination. If
// either bind fails no child is started, and ok() stays false.
PingPong::PingPong() : ping_(g_root + "/var/socks/ping.sock"), pong_(g_root + "/var/socks/pong.sock") {
  const sockaddr_un ping = address_of(ping_), pong = address_of(pong_);
  me_ = bound_socket(ping);
  int peer = bound_socket(pong);
  if (me_ < 0 || peer < 0) {
    if (peer >= 0) close(peer);
    return;
  }
  echo_ = fork();
  if (echo_ == 0) {
    close(me_);
    char buf[512];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, 0)) > 0)
      if (sendto(peer, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&ping), sizeof ping) < 0)
        break;
    // _exit skips the exit handlers and stdio buffers that the child copied from the benchmark
    // process.
    _exit(0);
  }
  close(peer);
}

void PingPong::RoundTrip(size_t size) {
  const sockaddr_un pong = address_of(pong_);
  char msg[512] = {0}, back[512];
  // A size of 600 becomes 512, which is also the echo buffer's size, so no datagram is cut short.
  if (size > sizeof msg) size = sizeof msg;
  sendto(me_, msg, size, 0, reinterpret_cast<const sockaddr *>(&pong), sizeof pong);
  recv(me_, back, sizeof back, 0);
}

PingPong::~PingPong() {
  const sockaddr_un pong = address_of(pong_);
  if (echo_ > 0) {
    // A datagram peer never sees end-of-file: an empty datagram stops it.
    char none = 0;
    sendto(me_, &none, 0, 0, reinterpret_cast<const sockaddr *>(&pong), sizeof pong);
    waitpid(echo_, nullptr, 0);
  }
  if (me_ >= 0) close(me_);
  unlink(ping_.c_str());
  unlink(pong_.c_str());
}

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &r : runs) {
    if (r.error_occurred || r.iterations <= 0) continue;
    bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    if (r.run_type == Run::RT_Aggregate && !median) continue;
    const std::string &name = r.run_name.function_name;
    // A plain run overwrites the previous one until a median arrives, and from then on only
    // medians do. The key is the function name without arguments, so variants of one benchmark
    // share an entry.
    if (median || !medians_.count(name)) ns_[name] = r.GetAdjustedRealTime();
    if (median) medians_[name] = true;
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Ratio(const char *name, const char *base, const char *goal) {
  // Prints nothing when either benchmark did not run, for example because it was filtered out.
  if (!ns_.count(name) || !ns_.count(base) || ns_[base] <= 0) return;
  double b = ns_[base], t = ns_[name];
  // The stored times are taken as nanoseconds, so both benchmarks must report in that unit. A base
  // of 20000 and a time of 50000 print as 20.0 us, 50.0 us and ratio 2.50.
  std::printf("round trip: ping-pong %.1f us, %s %.1f us, ratio %.2f%s\n", b / 1000, name, t / 1000, t / b, goal);
}

}  // namespace orchbench
