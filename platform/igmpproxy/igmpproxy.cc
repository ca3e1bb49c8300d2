// Wrapper igmpproxy: the gateway's /usr/bin/igmpproxy [-d] [-v] -c FILE,
// FILE taken under the device root. Where the kernel offers multicast
// routing it runs Debian's /usr/sbin/igmpproxy on the file and marks its
// "There must be at least 2 Vif" line as the gateway's daemon does. Where
// it does not, it checks the file as the daemon would (two usable phyint
// interfaces, one of them upstream) and then stays until signalled.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/mroute.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

const char kDaemon[] = "/usr/sbin/igmpproxy";
const char kMark[] = "QUELMAR_IGMPPROXY_ERRO: ";
const char kTooFew[] = "There must be at least 2 Vif";

volatile sig_atomic_t g_stop = 0;
volatile pid_t g_child = 0;
sigset_t g_open;  // the mask with the end signals let through

void OnSignal(int signo) {
  g_stop = 1;
  if (g_child > 0) kill(g_child, signo);
}

// True when this kernel answers MRT_INIT with "Protocol not available".
bool NoMulticastRouting() {
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
  if (s < 0) return false;  // Debian's daemon reports its own error
  int one = 1;
  bool none = setsockopt(s, IPPROTO_IP, MRT_INIT, &one, sizeof one) != 0 && errno == ENOPROTOOPT;
  if (!none) setsockopt(s, IPPROTO_IP, MRT_DONE, nullptr, 0);
  close(s);
  return none;
}

std::set<std::string> AddressedInterfaces() {
  std::set<std::string> out;
  struct ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (struct ifaddrs *a = all; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name) out.insert(a->ifa_name);
  freeifaddrs(all);
  return out;
}

// The daemon's check of its file, then a wait for the end.
int Emulate(const std::string &file) {
  std::ifstream in(file);
  if (!in) {
    std::printf("Unable to open configfile %s\n", file.c_str());
    return 1;
  }
  std::set<std::string> addressed = AddressedInterfaces();
  int usable = 0;
  bool upstream = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kw, name, role;
    if (!(words >> kw >> name) || kw != "phyint") continue;
    words >> role;
    if (role == "disabled" || !addressed.count(name)) continue;
    usable++;
    upstream = upstream || role == "upstream";
  }
  if (usable < 2 || !upstream) {
    std::printf("%s%s's where one is upstream.\n", kMark, kTooFew);
    std::fflush(stdout);
    return 1;
  }
  std::printf("igmpproxy: %d interfaces, no multicast routing in this kernel: waiting\n", usable);
  std::fflush(stdout);
  // The end signals are blocked but here: one cannot slip in before the wait.
  while (!g_stop) sigsuspend(&g_open);
  return 0;
}

// Debian's daemon with its output passed on line by line.
int RunDaemon(bool verbose, const std::string &file) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &g_open, nullptr);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    char name[] = "igmpproxy", d[] = "-d", v[] = "-v";
    std::string f = file;
    char *argv[] = {name, d, verbose ? v : nullptr, nullptr, nullptr};
    argv[verbose ? 3 : 2] = &f[0];
    execv(kDaemon, argv);
    std::perror(kDaemon);
    _exit(127);
  }
  g_child = pid;
  // A signal taken before the child was known is passed on now.
  sigprocmask(SIG_SETMASK, &g_open, nullptr);
  close(fds[1]);
  FILE *out = fdopen(fds[0], "r");
  char line[1024];
  while (out && std::fgets(line, sizeof line, out)) {
    std::printf("%s%s", std::strstr(line, kTooFew) ? kMark : "", line);
    std::fflush(stdout);
  }
  if (out) std::fclose(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("igmpproxy");
  bool verbose = false;
  const char *file = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-d")) continue;
    if (!std::strcmp(argv[i], "-v")) verbose = true;
    else if (!std::strcmp(argv[i], "-c") && i + 1 < argc) file = argv[++i];
    else file = nullptr, i = argc;
  }
  if (!file) {
    std::fprintf(stderr, "usage: igmpproxy [-d] [-v] -c FILE\n");
    return 1;
  }
  if (!gw_netns_allowed()) {
    std::fprintf(stderr, "igmpproxy: refused outside the device root's network namespace\n");
    return 2;
  }
  sigset_t ends;
  sigemptyset(&ends);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, s);
  sigprocmask(SIG_BLOCK, &ends, &g_open);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&g_open, s);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  const std::string path = gw::path(file);
  return NoMulticastRouting() ? Emulate(path) : RunDaemon(verbose, path);
}
