// Stand-in pppd (build/bin/pppd, linked as /bin/pppd of a device root):
// takes the platform pppd's options, plays a scenario from the device root
// and prints pppd's own lines on standard output, which the process
// controller matches against the report patterns. Its PPP interface is
// real: a tap device ppp<N> in the device root's network namespace with the
// local address and the peer, gone when the program ends.
//
// Every call is logged to /var/log/pppd.calls (the argument vector; option
// files are named there, never read into it). The scenario comes from
// /var/pppd/<lower>.scenario (the lower interface, the PPPoA VC address or
// the PPTP server), else /var/pppd/scenario (pppd_opts.h gives its lines);
// without one pppd waits for a peer that never answers.
//
// Exit codes as pppd's: 3 option error, 5 no PPP interface could be made,
// 6 ended by SIGTERM, SIGINT or SIGHUP, 13 idle, 16 no echo replies, or the
// scenario's fail code.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "pppd_opts.h"

namespace {

sigset_t g_stop_signals;

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void Terminated(int sig) {
  Say("Terminating on signal %d", sig);
  Say("Connection terminated.");
  std::exit(6);
}

// Waits seconds (negative: for ever); ends the program on a stop signal.
void Wait(double seconds) {
  if (seconds < 0) {
    int sig = 0;
    sigwait(&g_stop_signals, &sig);
    Terminated(sig);
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  for (;;) {
    int sig = sigtimedwait(&g_stop_signals, nullptr, &ts);
    if (sig > 0) Terminated(sig);
    if (errno == EAGAIN) return;
  }
}

std::string ReadDeviceFile(const std::string &device_path, bool *ok) {
  std::ifstream in(gw::path(device_path), std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// Runs Debian's ip with an argument vector; true on exit 0.
bool Ip(const std::vector<std::string> &args) {
  const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::vector<char *> argv{const_cast<char *>(ip)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(ip, argv.data());
    _exit(127);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The PPP interface: a tap device ppp<N> (first free N). Its descriptor
// stays open for the program's life; the device goes with it.
std::string MakeInterface() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "";
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "ppp%%d");
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return "";
  }
  return ifr.ifr_name;
}

void Address(const std::string &ifname, const std::string &local, const std::string &remote) {
  Ip({"addr", "flush", "dev", ifname});
  if (!Ip({"addr", "add", local, "peer", remote + "/32", "dev", ifname}))
    std::fprintf(stderr, "pppd: couldn't set the address of %s\n", ifname.c_str());
  Ip({"link", "set", ifname, "up"});
}

void ReportAddresses(const PppdScenario &s, bool dns) {
  Say("local  IP address %s", s.local.c_str());
  Say("remote IP address %s", s.remote.c_str());
  if (!dns) return;
  if (!s.dns1.empty()) Say("primary   DNS address %s", s.dns1.c_str());
  if (!s.dns2.empty()) Say("secondary DNS address %s", s.dns2.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("pppd");
  gw_call_log("pppd", argc, argv);
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGTERM);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &g_stop_signals, nullptr);

  PppdOptions o;
  std::string bad;
  if (!PppdParseWords(std::vector<std::string>(argv + 1, argv + argc), true, &o, &bad)) {
    std::fprintf(stderr, "pppd: unrecognized option '%s'\n", bad.c_str());
    return 3;
  }
  for (size_t i = 0; i < o.files.size() && i < 8; i++) {
    bool ok;
    std::string text = ReadDeviceFile(o.files[i], &ok);
    if (!ok) {
      std::fprintf(stderr, "pppd: Can't open options file %s: %s\n", o.files[i].c_str(), std::strerror(errno));
      return 3;
    }
    if (!PppdParseWords(PppdSplitOptionFile(text), false, &o, &bad)) {
      std::fprintf(stderr, "pppd: In file %s: unrecognized option '%s'\n", o.files[i].c_str(), bad.c_str());
      return 3;
    }
  }
  if (o.plugin.empty() || (o.plugin == "pppoe" && o.lower.empty()) || (o.plugin == "pppoa" && o.vc.empty()) ||
      (o.plugin == "pptp" && o.pptp_server.empty() && o.call.empty())) {
    std::fprintf(stderr, "pppd: the %s plugin has no device\n", o.plugin.empty() ? "(none)" : o.plugin.c_str());
    return 3;
  }
  if (o.debug) std::fprintf(stderr, "pppd: user %s, password %s\n", o.user.c_str(), o.password.empty() ? "none" : "given");

  const std::string device = o.plugin == "pppoe" ? o.lower : o.plugin == "pppoa" ? o.vc : o.pptp_server;
  bool ok = false;
  std::string text;
  if (device.find('/') == std::string::npos && !device.empty() && device[0] != '.')
    text = ReadDeviceFile("/var/pppd/" + device + ".scenario", &ok);
  if (!ok) text = ReadDeviceFile("/var/pppd/scenario", &ok);
  PppdScenario s = ok ? PppdParseScenario(text) : PppdScenario();
  if (!s.present) Wait(-1);  // nobody answers

  Wait(s.delay);
  if (s.fail >= 0) {
    Say("LCP: timeout sending Config-Requests");
    return s.fail;
  }
  if (!gw_netns_allowed()) {
    std::fprintf(stderr, "pppd: not in the device root's network namespace\n");
    return 5;
  }
  std::string ifname = MakeInterface();
  if (ifname.empty()) {
    std::fprintf(stderr, "pppd: couldn't make a PPP interface: %s\n", std::strerror(errno));
    return 5;
  }
  if (o.plugin == "pppoe") Say("Got connection: %s", s.session.c_str());
  Say("Using interface %s", ifname.c_str());
  Say("Connect: %s <--> %s", ifname.c_str(), device.c_str());
  if (s.local.empty() || s.remote.empty()) Wait(-1);  // negotiation never ends

  for (;;) {
    if (o.demand) {
      PppdScenario wait = s;
      wait.local = "10.64.64.64";
      wait.remote = "10.112.112.112";
      Address(ifname, wait.local, wait.remote);
      ReportAddresses(wait, false);
      Wait(s.demand_wait);
      Address(ifname, s.local, s.remote);
      Say("Local IP address changed to %s", s.local.c_str());
      Say("Remote IP address changed to %s", s.remote.c_str());
      if (!s.dns1.empty()) Say("primary   DNS address %s", s.dns1.c_str());
      if (!s.dns2.empty()) Say("secondary DNS address %s", s.dns2.c_str());
    } else {
      Address(ifname, s.local, s.remote);
      ReportAddresses(s, true);
    }
    if (s.noecho >= 0 && (s.idle_after < 0 || s.noecho <= s.idle_after)) {
      Wait(s.noecho);
      Say("No response to %d echo-requests", o.lcp_echo_failure);
      Say("Serial link appears to be disconnected.");
      Say("Connection terminated.");
      return 16;
    }
    if (s.idle_after < 0) Wait(-1);
    Wait(s.idle_after);
    Say("Terminating connection due to lack of activity.");
    if (!o.demand) {
      Say("Connection terminated.");
      return 13;
    }
    Say("Connection terminated.");
    s.idle_after = -1;  // once: then wait on the placeholder again
    s.demand_wait = -1;
  }
}
