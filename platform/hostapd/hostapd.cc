// Stand-in hostapd for the emulated radio: hostapd [-d...] [-B] CONFIG
//   Reads CONFIG (a device path, taken under the root): key=value lines;
//   blank lines and # comments are skipped. A line without "=", holding a
//   control byte, or with a key this authenticator does not know is
//   refused with "Line N: ..." on standard error and exit status 1.
//   Opens the control socket <ctrl_interface>/<interface> under the root
//   (hostapd's datagram protocol; each answer goes to the sender):
//     PING -> PONG, STATUS -> state lines, ATTACH/DETACH -> OK,
//     WPS_PBC and WPS_PIN -> OK (FAIL when the file says wps_state=0;
//     WPS lines without wps_state count as WPS enabled),
//     STANDIN_HOOK <command> [VALUE] with a WPS outcome command (wps_done,
//     wps_configured, wps_pbc_timeout, wps_pbc_overlap, wps_config_error) ->
//     sends that hook command with its value to wireless_core-0 (tests),
//     anything else -> UNKNOWN COMMAND.
//   On start it sends the hook command "hostapd_ready" to wireless_core-0
//   with cli, as the device's hook scripts do, and then runs in the
//   foreground until SIGTERM, SIGINT or SIGHUP.
// Each call is logged to /var/log/hostapd.calls; each control command to
// /var/log/hostapd.ctrl (fields: interface, command); each hook command
// to /var/log/hostapd.hooks.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calllog.h"
#include "ctrlsock.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

// Keys of the configuration files the gateway writes, and a few more of
// hostapd's common ones.
const std::set<std::string> kKeys = {
    "ctrl_interface", "ctrl_interface_group", "interface", "driver", "bridge", "logger_syslog",
    "logger_syslog_level", "logger_stdout", "logger_stdout_level", "dump_file", "ssid", "wpa", "wpa_psk",
    "wpa_passphrase", "wpa_key_mgmt", "wpa_pairwise", "rsn_pairwise", "rsn_preauth", "wpa_group_rekey",
    "ieee8021x", "auth_server_addr", "auth_server_port", "auth_server_shared_secret", "eap_reauth_period",
    "wep_key0", "wep_key1", "wep_key2", "wep_key3", "wep_default_key", "eap_server", "ap_setup_locked", "uuid",
    "wps_pin_requests", "manufacturer", "device_type", "os_version", "config_methods", "wps_state",
    "upnp_iface", "hw_mode", "channel", "auth_algs", "ignore_broadcast_ssid", "macaddr_acl", "own_ip_addr",
    "device_name", "model_name", "model_number", "serial_number", "country_code", "ieee80211n", "wmm_enabled"};

const std::vector<std::string> kHooks = {"wps_done", "wps_configured", "wps_pbc_timeout", "wps_pbc_overlap",
                                        "wps_config_error"};

bool ReadConfig(const std::string &device_path, std::map<std::string, std::string> *conf) {
  std::ifstream f(gw::path(device_path));
  if (!f) {
    fprintf(stderr, "Could not open configuration file '%s' for reading.\n", device_path.c_str());
    return false;
  }
  std::string line;
  int n = 0, errors = 0;
  while (std::getline(f, line)) {
    n++;
    if (line.empty() || line[0] == '#') continue;
    bool control = false;
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7F) control = true;
    size_t eq = line.find('=');
    if (control || eq == std::string::npos || eq == 0) {
      fprintf(stderr, "Line %d: invalid line '%s'\n", n, line.c_str());
      errors++;
      continue;
    }
    std::string key = line.substr(0, eq);
    if (!kKeys.count(key)) {
      fprintf(stderr, "Line %d: unknown configuration item '%s'\n", n, key.c_str());
      errors++;
      continue;
    }
    (*conf)[key] = line.substr(eq + 1);
  }
  if (errors) {
    fprintf(stderr, "%d errors found in configuration file '%s'\n", errors, device_path.c_str());
    return false;
  }
  if ((*conf)["interface"].empty()) {
    fprintf(stderr, "Line %d: no interface given\n", n);
    return false;
  }
  // The control socket stays inside the device root.
  const std::string &ifname = (*conf)["interface"], &ctrl = (*conf)["ctrl_interface"];
  if (ifname.find('/') != std::string::npos || ifname[0] == '.' || ctrl.find("..") != std::string::npos) {
    fprintf(stderr, "invalid interface or ctrl_interface in '%s'\n", device_path.c_str());
    return false;
  }
  return true;
}

std::string Answer(const std::string &cmd, const std::map<std::string, std::string> &conf, bool wps) {
  std::string reply;
  if (ctrlsock::Shared(cmd, "hostapd", kHooks, &reply)) return reply;
  if (cmd == "STATUS") {
    auto get = [&](const char *k) {
      auto it = conf.find(k);
      return it == conf.end() ? std::string() : it->second;
    };
    return "state=ENABLED\nbss[0]=" + get("interface") + "\nssid[0]=" + get("ssid") + "\nnum_sta[0]=0\n";
  }
  if (cmd == "WPS_PBC" || cmd.compare(0, 8, "WPS_PIN ") == 0) return wps ? "OK\n" : "FAIL\n";
  return "UNKNOWN COMMAND\n";
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("hostapd");
  gw_call_log("hostapd", argc, argv);
  std::string config;
  for (int i = 1; i < argc; i++)
    if (argv[i][0] != '-') config = argv[i];
  if (config.empty()) {
    fprintf(stderr, "usage: hostapd [-d] [-B] <configuration file>\n");
    return 1;
  }
  std::map<std::string, std::string> conf;
  if (!ReadConfig(config, &conf)) return 1;
  bool wps = conf.count("wps_state") ? conf["wps_state"] != "0" : true;
  std::string ifname = conf["interface"];

  return ctrlsock::Run(
      "hostapd", conf["ctrl_interface"], ifname, [&](const std::string &cmd) { return Answer(cmd, conf, wps); },
      [] { ctrlsock::Hook("/var/log/hostapd.hooks", "hostapd_ready"); });
}
