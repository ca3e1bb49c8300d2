// killall: stand-in that signals only processes of the given names running
// under the same device root (GW_ROOT in their environment), never any
// other process of this machine. Each call is logged to
// /var/log/killall.calls.
//
//   killall [-q] [-SIGNAL | -s SIGNAL] NAME...
// Exit 0 when every name matched a process, 1 otherwise.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/shellarg.h"

namespace {

// Sends a signal to processes found by scanning /proc. main reads the options, lists the process
// ids once and tries that list against each name. A process is signalled only when NameMatches
// accepts it and RootOf gives the same device root as this program's own; both roots go through
// Trimmed first, so they can be compared as text.
struct SigName {
  const char *name;
  int sig;
};
const SigName kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                            {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
                            {"STOP", SIGSTOP}, {"ALRM", SIGALRM}, {"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}};

// Takes HUP, SIGHUP or a number, as a SIG prefix is dropped first, and answers -1 for an unknown
// word. Number 0 is accepted: kill then only tests whether the process can be signalled.
int ParseSignal(const char *s) {
  if (strncmp(s, "SIG", 3) == 0) s += 3;
  unsigned long n;
  if (gw_valid_uint(s, 0, 64, &n)) return static_cast<int>(n);
  for (const SigName &k : kSignals)
    if (strcmp(s, k.name) == 0) return k.sig;
  return -1;
}

// Answers an empty string when the file cannot be opened, as for a process that ended since the
// scan.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Base(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Trimmed(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The process's device root, "" when it has none.
std::string RootOf(const std::string &proc) {
  std::string env = Slurp(proc + "/environ");
  // Entries are separated by NUL and compared from their first byte, so OLD_GW_ROOT=/x is passed
  // over, while GW_ROOT=/tmp/r/ gives /tmp/r.
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, 8, "GW_ROOT=") == 0) return Trimmed(env.substr(at + 8, end - at - 8));
    at = end + 1;
  }
  return "";
}

bool NameMatches(const std::string &proc, const std::string &name) {
  std::string comm = Slurp(proc + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // The kernel cuts comm to 15 bytes, so a longer name is cut the same way before the comparison.
  if (comm == name.substr(0, 15)) return true;
  std::string cmd = Slurp(proc + "/cmdline");
  // Arguments in cmdline are separated by NUL; this takes argv[0] alone, without its directory.
  if (!cmd.empty() && Base(cmd.substr(0, cmd.find('\0'))) == name) return true;
  char exe[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  return Base(exe) == name;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("killall");
  gw_call_log("killall", argc, argv);
  bool quiet = false;
  int sig = SIGTERM;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      sig = ParseSignal(argv[++i]);
    } else {
      sig = ParseSignal(argv[i] + 1);
    }
    if (sig < 0) {
      fprintf(stderr, "killall: bad signal name '%s'\n", argv[i]);
      return 1;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "Usage: killall [-q] [-SIGNAL | -s SIGNAL] NAME...\n");
    return 1;
  }
  const std::string root = Trimmed(gw_root());
  std::vector<std::string> procs;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      char *end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      // Entries such as "self" are not numbers and drop out; the own pid is skipped so that
      // killall cannot signal itself.
      if (pid > 0 && *end == '\0' && pid != getpid()) procs.push_back(e->d_name);
    }
    closedir(d);
  }
  int rc = 0;
  for (; i < argc; i++) {
    int hit = 0;
    for (const std::string &p : procs) {
      std::string dir = "/proc/" + p;
      if (!NameMatches(dir, argv[i]) || RootOf(dir) != root) continue;
      if (kill(static_cast<pid_t>(atol(p.c_str())), sig) == 0) hit++;
    }
    // Only a successful kill counts, so a name whose processes ended before the signal is reported
    // like one that matched nothing.
    if (hit == 0) {
      if (!quiet) fprintf(stderr, "killall: %s: no process killed\n", argv[i]);
      rc = 1;
    }
  }
  return rc;
}
