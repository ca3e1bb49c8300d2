// ping HOST [-I SRC] [-c N] [-s N] [-W N] [-w N] [-d DSCP]
// Runs Debian's iputils ping by its absolute path (on PATH it would find
// this program again) with an argument vector, "-d D" becoming "-Q" D<<2,
// and prints its summary in the device's three lines:
//   N packets transmitted, M packets received, P% packet loss
//   round-trip min/avg/max = a/b/c ms
//   ping: bad address 'HOST'
// Other lines pass unchanged. Exits as Debian's ping did. Each call is
// logged to /var/log/ping.calls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/shellarg.h"

namespace {

constexpr const char *kPing = "/usr/bin/ping";

bool StartsWith(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }

// "3 packets transmitted, 2 received, [+1 errors, ]33.3333% packet loss, time 2003ms"
bool Statistics(const std::string &l, std::string *out) {
  unsigned long tx = 0, rx = 0;
  int used = 0;
  if (std::sscanf(l.c_str(), "%lu packets transmitted, %lu received%n", &tx, &rx, &used) != 2 || used == 0)
    return false;
  size_t pct = l.find("% packet loss");
  if (pct == std::string::npos) return false;
  size_t from = l.rfind(' ', pct);
  double loss = std::strtod(l.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lu packets transmitted, %lu packets received, %d%% packet loss", tx, rx,
                static_cast<int>(loss));
  *out = buf;
  return true;
}

// "rtt min/avg/max/mdev = 0.418/1.250/2.975/0.912 ms"
bool RoundTrip(const std::string &l, std::string *out) {
  const std::string head = "rtt min/avg/max/mdev = ";
  if (!StartsWith(l, head)) return false;
  std::string rest = l.substr(head.size());
  size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1),
         c = b == std::string::npos ? b : rest.find('/', b + 1);
  if (c == std::string::npos) return false;
  *out = "round-trip min/avg/max = " + rest.substr(0, c) + " ms";
  return true;
}

void Emit(const std::string &line, const std::string &host) {
  std::string out;
  if (Statistics(line, &out) || RoundTrip(line, &out)) {
    std::printf("%s\n", out.c_str());
  } else if (!host.empty() && StartsWith(line, "ping: " + host + ": ")) {
    // Debian names the failed look-up; the device says "bad address".
    std::printf("ping: bad address '%s'\n", host.c_str());
  } else {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

int Usage(const char *why) {
  std::fprintf(stderr, "ping: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("ping");
  gw_call_log("ping", argc, argv);
  // Echo requests leave only from the device root's own network namespace.
  if (!gw_netns_allowed()) return Usage("not in the device's network");
  std::vector<std::string> args = {kPing, "-n"};
  std::string host;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-I" || a == "-c" || a == "-s" || a == "-W" || a == "-w") {
      if (i + 1 >= argc) return Usage("option requires an argument");
      args.push_back(a);
      args.push_back(argv[++i]);
    } else if (a == "-d") {
      unsigned long dscp = 0;
      if (i + 1 >= argc || !gw_valid_uint(argv[++i], 0, 63, &dscp)) return Usage("bad DSCP");
      args.push_back("-Q");
      args.push_back(std::to_string(dscp << 2));
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option");
    } else if (host.empty()) {
      host = a;
    } else {
      return Usage("one host only");
    }
  }
  if (!host.empty()) {
    args.push_back("--");
    args.push_back(host);
  }
  int fds[2];
  if (pipe(fds) != 0) return 2;
  std::vector<char *> av;
  for (std::string &a : args) av.push_back(&a[0]);
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execv(kPing, av.data());
    _exit(127);
  }
  close(fds[1]);
  std::string pending;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      Emit(pending.substr(0, nl), host);
  }
  if (!pending.empty()) Emit(pending, host);
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) {
    signal(WTERMSIG(st), SIG_DFL);
    raise(WTERMSIG(st));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
}
