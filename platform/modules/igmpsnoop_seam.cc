// The brsnoop seam: the real control file on the gateway, the module's core
// in-process over the root's copy of that file otherwise. Each write loads
// the core over the namespace's interfaces, restores the settings, ignore
// list and interfaces from the stored dump, runs the command and stores the
// new dump, so every process sees one module.
#include "igmpsnoop_seam.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "brsnoop.h"
#include "calllog.h"
#include "gw/root.h"
#include "kl_log.h"
#include "kl_netdev.h"
#include "kl_proc.h"
#include "seam_file.h"

namespace {

constexpr char kProc[] = BRSNOOP_PROC;
constexpr char kCalls[] = "/var/log/igmp_snoop.calls";

std::mutex emu_mutex;  // the core's tables are process-wide

bool Emulated() { return gw_root()[0] != '\0'; }

bool Starts(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

// Commands that bring a fresh core to the state a dump shows (groups and
// members are learnt from traffic and are not carried over).
std::vector<std::string> Replay(const std::string &dump) {
  static const struct {
    const char *line, *cmd;
  } kSettings[] = {{"igmp_join_filter: ", "igmpjoinfilter"},
                   {"detect_router_port: ", "routerportdetect"},
                   {"flood_when_no_router_port: ", "floodnorouter"},
                   {"early_drop: ", "earlydrop"},
                   {"drop_all_mcast: ", "dropallmcast"},
                   {"igmp query timeout: ", "igmpquerytimeout"},
                   {"igmp leave timeout: ", "igmpleavetimeout"},
                   {"igmp querier port expire: ", "igmpquerierportexpire"},
                   {"running_state_tracking_timeout: ", "runningstatetrackingtimeout"}};
  std::vector<std::string> cmds, ifaces;
  std::istringstream in(dump);
  bool ignore = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "ignorelist:") {
      ignore = true;
      cmds.push_back("ignorelist del 224.0.0.0 255.255.255.0");
      continue;
    }
    if (ignore && !line.empty() && line[0] == '\t') {
      size_t slash = line.find('/');
      if (slash != std::string::npos)
        cmds.push_back("ignorelist add " + line.substr(1, slash - 1) + " " + line.substr(slash + 1));
      continue;
    }
    if (!line.empty() && line[0] != '\t' && line.find(": ") != std::string::npos) {
      bool setting = false;
      for (auto &s : kSettings) {
        if (!Starts(line, s.line)) continue;
        std::string v = line.substr(std::strlen(s.line));
        if (v == "enabled") v = "enable";
        else if (v == "disabled") v = "disable";
        cmds.push_back(std::string(s.cmd) + " " + v);
        setting = true;
      }
      if (setting) continue;
      ignore = false;
      // An interface line: "NAME: flag flag(N) ..."
      std::string name = line.substr(0, line.find(": "));
      std::string flags, word;
      std::istringstream w(line.substr(name.size() + 2));
      while (w >> word) flags += " " + word.substr(0, word.find('('));
      ifaces.push_back("iface add " + name + (flags.empty() ? "" : "\n" + std::string("ifaceflags ") + name + " enable" + flags));
    }
  }
  // Interfaces go to the head of their bucket: add them back last first.
  for (auto it = ifaces.rbegin(); it != ifaces.rend(); ++it) {
    std::string two = *it;
    size_t nl = two.find('\n');
    cmds.push_back(two.substr(0, nl));
    if (nl != std::string::npos) cmds.push_back(two.substr(nl + 1));
  }
  return cmds;
}

void Write(const std::string &cmd) { kl_proc_write(kProc, cmd.c_str(), cmd.size() + 1); }

// Runs the core restored from dump (none: a fresh load), then cmd when given;
// answers the new dump, empty when the core could not load.
std::string RunCore(const std::string *dump, const char *cmd) {
  std::string status;
  if (struct if_nameindex *all = if_nameindex()) {
    for (struct if_nameindex *i = all; i->if_index; i++) kl_sim_netdev_add(i->if_name, KL_ARPHRD_ETHER);
    if_freenameindex(all);
  }
  if (init_igmpsnoop() == 0) {
    if (dump)
      for (const std::string &c : Replay(*dump)) Write(c);
    if (cmd) Write(cmd);
    if (char *text = kl_proc_read(kProc)) {
      status = text;
      std::free(text);
    }
    exit_igmpsnoop();
  }
  kl_sim_netdev_reset();
  kl_log_clear();
  return status;
}

}  // namespace

extern "C" {

int igmpsnoop_seam_write_file(const char *path, const char *cmd) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t n = std::strlen(cmd) + 1;  // the text and its NUL
  ssize_t w = write(fd, cmd, n);
  close(fd);
  return w == static_cast<ssize_t>(n) ? 0 : -1;
}

const char *igmpsnoop_seam_proc(void) { return kProc; }

int igmpsnoop_seam_write(const char *cmd) {
  if (!cmd) return -1;
  if (!Emulated()) return igmpsnoop_seam_write_file(kProc, cmd);
  std::lock_guard<std::mutex> lock(emu_mutex);
  std::string file = gw::path(kProc);
  std::ifstream in(file);
  if (!in) return -1;
  std::stringstream all;
  all << in.rdbuf();
  gw::AppendLogLine(kCalls, {cmd});
  std::string dump = all.str();
  std::string status = RunCore(&dump, cmd);
  return !status.empty() && seamfile::Store(file, status) ? 0 : -1;
}

int igmpsnoop_seam_load(void) {
  if (!Emulated()) return -1;
  std::lock_guard<std::mutex> lock(emu_mutex);
  std::string status = RunCore(nullptr, nullptr);
  return !status.empty() && seamfile::Store(gw::path(kProc), status) ? 0 : -1;
}

}  // extern "C"
