// Stand-in wpa_supplicant for the emulated radio:
//   wpa_supplicant -i<ifname> -D<driver> [-b<bridge>] [-e<wps>] -c<config> [-a] ...
//   Empty arguments are skipped. Reads <config> (a device path, taken under
//   the root): key=value lines outside network={...} blocks; "ctrl_interface"
//   names the control folder ("DIR=..." form allowed). A line it cannot read
//   is refused with "Line N: ..." on standard error and exit status 1.
//   Opens the control socket <ctrl_interface>/<ifname> under the root
//   (the supplicant's datagram protocol, each answer to the sender):
//     PING -> PONG, STATUS -> "wpa_state=..." lines, ATTACH/DETACH -> OK,
//     WPS_PBC -> OK, WPS_PIN <peer> <pin> -> the PIN (a digit string) or FAIL,
//     STANDIN_HOOK <command> -> sends that hook command to wireless_core-0
//     with cli (tests), anything else -> UNKNOWN COMMAND.
//   Prints "State: <state>" on standard output at start ("SCANNING") and
//   whenever a WPS command changes it.
// Each call is logged to /var/log/wpa_supplicant.calls, each control command
// to /var/log/wpa_supplicant.ctrl (fields: interface, command), each hook
// command to /var/log/wpa_supplicant.hooks.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

const char *const kHooks[] = {"wps_enrollee_done", "wps_config_error", "wps_done", "wps_pbc_timeout",
                              "wps_pbc_overlap"};

std::string g_bin_dir;
std::string g_state = "SCANNING";

void SetState(const std::string &s) {
  g_state = s;
  printf("State: %s\n", s.c_str());
  fflush(stdout);
}

void Hook(const std::string &command) {
  gw::AppendLogLine("/var/log/wpa_supplicant.hooks", {command});
  pid_t pid = fork();
  if (pid != 0) return;
  std::string key = "wireless_core-0:" + command;
  std::string cli = g_bin_dir + "/cli";
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
  }
  execl(cli.c_str(), "cli", "command", key.c_str(), static_cast<char *>(nullptr));
  execlp("cli", "cli", "command", key.c_str(), static_cast<char *>(nullptr));
  _exit(127);
}

// The control folder of the configuration, "" when none; false on a bad file.
bool ReadConfig(const std::string &device_path, std::string *ctrl) {
  std::ifstream f(gw::path(device_path));
  if (!f) {
    fprintf(stderr, "Failed to open config file '%s', error: %s\n", device_path.c_str(), strerror(errno));
    return false;
  }
  std::string line;
  int n = 0, depth = 0;
  while (std::getline(f, line)) {
    n++;
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    std::string l = line.substr(b);
    if (depth) {
      if (l == "}") depth = 0;
      continue;
    }
    if (l.compare(0, 8, "network=") == 0 && l.back() == '{') {
      depth = 1;
      continue;
    }
    size_t eq = l.find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "Line %d: invalid line '%s'\n", n, line.c_str());
      return false;
    }
    if (l.compare(0, eq, "ctrl_interface") == 0) {
      std::string v = l.substr(eq + 1);
      if (v.compare(0, 4, "DIR=") == 0) v = v.substr(4, v.find(' ') == std::string::npos ? std::string::npos : v.find(' ') - 4);
      *ctrl = v;
    }
  }
  if (depth) {
    fprintf(stderr, "Line %d: missing '}'\n", n);
    return false;
  }
  if (ctrl->find("..") != std::string::npos) {
    fprintf(stderr, "invalid ctrl_interface in '%s'\n", device_path.c_str());
    return false;
  }
  return true;
}

bool Digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::string Answer(const std::string &cmd, const std::string &ifname) {
  if (cmd == "PING") return "PONG\n";
  if (cmd == "ATTACH" || cmd == "DETACH") return "OK\n";
  if (cmd == "STATUS") return "wpa_state=" + g_state + "\nifname=" + ifname + "\n";
  if (cmd == "WPS_PBC" || cmd.compare(0, 8, "WPS_PBC ") == 0) {
    SetState("SCANNING");
    return "OK\n";
  }
  if (cmd.compare(0, 8, "WPS_PIN ") == 0) {
    std::string rest = cmd.substr(8);
    size_t sp = rest.find(' ');
    std::string pin = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (!Digits(pin)) return "FAIL\n";
    SetState("SCANNING");
    return pin + "\n";
  }
  if (cmd.compare(0, 13, "STANDIN_HOOK ") == 0) {
    std::string which = cmd.substr(13);
    for (const char *h : kHooks)
      if (which == h) {
        if (which == "wps_enrollee_done") SetState("COMPLETED");
        Hook(which);
        return "OK\n";
      }
    return "FAIL\n";
  }
  return "UNKNOWN COMMAND\n";
}


}  // namespace

int main(int argc, char **argv) {
  gw_require_root("wpa_supplicant");
  gw_call_log("wpa_supplicant", argc, argv);
  std::string ifname, config;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') continue;
    std::string v = a.substr(2);
    if (v.empty() && (a[1] == 'i' || a[1] == 'c' || a[1] == 'D' || a[1] == 'b' || a[1] == 'e') && i + 1 < argc)
      v = argv[++i];
    if (a[1] == 'i') ifname = v;
    if (a[1] == 'c') config = v;
  }
  if (ifname.empty() || config.empty() || ifname.find('/') != std::string::npos || ifname[0] == '.') {
    fprintf(stderr, "usage: wpa_supplicant -i<ifname> -c<config file> [-D<driver>] [-b<bridge>]\n");
    return 1;
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    g_bin_dir = exe;
    g_bin_dir.erase(g_bin_dir.rfind('/'));
  }
  std::string ctrl;
  if (!ReadConfig(config, &ctrl)) return 1;

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  int sock = -1;
  std::string sock_path;
  if (!ctrl.empty()) {
    std::string dir = gw::path(ctrl);
    for (size_t p = 0; (p = dir.find('/', p + 1)) != std::string::npos;) mkdir(dir.substr(0, p).c_str(), 0755);
    mkdir(dir.c_str(), 0770);
    sock_path = dir + "/" + ifname;
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (sock_path.size() >= sizeof a.sun_path) {
      fprintf(stderr, "ctrl_iface path too long: %s\n", sock_path.c_str());
      return 1;
    }
    strcpy(a.sun_path, sock_path.c_str());
    unlink(sock_path.c_str());
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      fprintf(stderr, "ctrl_iface bind(%s): %s\n", sock_path.c_str(), strerror(errno));
      return 1;
    }
    chmod(sock_path.c_str(), 0770);
  }
  SetState(g_state);

  for (bool run = true; run;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(p, sock >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD)
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
        else
          run = false;
      }
    }
    if (sock >= 0 && (p[1].revents & POLLIN)) {
      char buf[4096];
      sockaddr_un from;
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &flen);
      if (got < 0) continue;
      std::string cmd(buf, static_cast<size_t>(got));
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\0')) cmd.pop_back();
      gw::AppendLogLine("/var/log/wpa_supplicant.ctrl", {ifname, cmd});
      std::string reply = Answer(cmd, ifname);
      sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
    }
  }
  if (!sock_path.empty()) unlink(sock_path.c_str());
  return 0;
}
