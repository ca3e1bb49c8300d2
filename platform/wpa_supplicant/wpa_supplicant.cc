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
//     STANDIN_HOOK <command> [VALUE] -> sends that hook command with its
//     value to wireless_core-0 with cli (tests), anything else -> UNKNOWN
//     COMMAND.
//   Prints "State: <state>" on standard output at start ("SCANNING") and
//   whenever a WPS command changes it.
// Each call is logged to /var/log/wpa_supplicant.calls, each control command
// to /var/log/wpa_supplicant.ctrl (fields: interface, command), each hook
// command to /var/log/wpa_supplicant.hooks.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "ctrlsock.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

const std::vector<std::string> kHooks = {"wps_enrollee_done", "wps_config_error", "wps_done", "wps_pbc_timeout",
                                        "wps_pbc_overlap"};

std::string g_state = "SCANNING";

void SetState(const std::string &s) {
  g_state = s;
  printf("State: %s\n", s.c_str());
  fflush(stdout);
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
  if (cmd == "STANDIN_HOOK wps_enrollee_done") SetState("COMPLETED");
  std::string reply;
  if (ctrlsock::Shared(cmd, "wpa_supplicant", kHooks, &reply)) return reply;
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
  std::string ctrl;
  if (!ReadConfig(config, &ctrl)) return 1;

  return ctrlsock::Run(
      "wpa_supplicant", ctrl, ifname, [&](const std::string &cmd) { return Answer(cmd, ifname); },
      [] { SetState(g_state); });
}
