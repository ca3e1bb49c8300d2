// Fake miniupnpd for tests and the sandbox. Its argument vector goes to
// /var/log/miniupnpd.calls; it writes the pid file of "-P", and on SIGUSR1
// prints the six query lines the gateway answers on the queue
// (ftok(<root>, 81)), then reads the answers of types 1 to 8 for up to 10 s
// (until the four of types 5 to 8 came) and appends each to
// /var/log/miniupnpd.answers as "<time> TAB answer TAB TYPE TAB TEXT".
// SIGTERM or SIGINT ends it.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "msgqueue.h"

namespace {

volatile sig_atomic_t g_ask = 0, g_end = 0;

void OnAsk(int) { g_ask = 1; }
void OnEnd(int) { g_end = 1; }

const char *const kQueries[] = {"query_ext_if_name",   "query_connection_status", "query_uplink_rate",
                                "query_downlink_rate", "query_rx_stats",          "query_tx_stats"};

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void Ask(int queue) {
  for (const char *q : kQueries) std::printf("%s\n", q);
  std::fflush(stdout);
  struct {
    long type;
    char text[512];
  } m;
  int answered = 0;
  const double until = Now() + 10;
  while (answered < 4 && Now() < until && !g_end) {
    ssize_t n = msgrcv(queue, &m, sizeof m.text - 1, -8, IPC_NOWAIT);
    if (n < 0) {
      usleep(10000);
      continue;
    }
    m.text[n] = '\0';
    if (m.type >= 5) answered++;
    gw::AppendLogLine("/var/log/miniupnpd.answers", {"answer", std::to_string(m.type), m.text});
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("miniupnpd");
  gw_call_log("miniupnpd", argc, argv);
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "-P") != 0 || argv[i + 1][0] != '/') continue;
    if (FILE *f = std::fopen(gw::path(argv[i + 1]).c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  int queue = CreateQueue(".", 81, IPC_CREAT | 0660);
  if (queue < 0) std::fprintf(stderr, "miniupnpd: no queue: %s\n", std::strerror(errno));
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnAsk;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnEnd;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  while (!g_end) {
    if (g_ask) {
      g_ask = 0;
      sigprocmask(SIG_SETMASK, &old, nullptr);
      if (queue >= 0) Ask(queue);
      sigprocmask(SIG_BLOCK, &block, nullptr);
      continue;
    }
    sigsuspend(&old);
  }
  return 0;
}
