// The PPTP tunnel driver of the vpn manager: pppd with its pptp plugin
// through the process controller, under a process name of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "netlib.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "pppox_orch.h"
#include "timer.h"
#include "vpn_orch.h"

namespace {

// Runs one pppd per VPN instance for PPTP and turns its output into link events. Start writes the
// password file, links a per-instance program name to pppd and hands it to the process controller.
// The reports come back through Report, which stores addresses and arms a short timer, and OnEvent
// announces the link when that timer expires. When pppd ends or cannot be launched, Ended reports
// the link down and schedules the next Start with a growing delay. The state lives in
// PptpTunnel_s, which Init must create first; without it the other driver entries do nothing or
// answer 0.
const uint32_t kRestartTimer = 0;
const uint32_t kLinkTimer = 1;
const int32_t kLinkMs = 2000;
const uint32_t kDelayCap = 600;
const uint32_t kProcFlags = 5;

struct PptpTunnel_s {
  char local[32];
  char peer[32];
  char ifname[16];
  char dns1[32];
  char dns2[32];
  // Last two restart delays in seconds; their sum is the next one, see Ended.
  uint32_t prev_delay;
  uint32_t delay;
  // Set while the tunnel is wanted, including the wait between two pppd runs; only Stop clears it.
  uint8_t started;
  char process[32];
  uint8_t link_up;
  uint8_t modules_loaded;
};

// Shared by every VPN instance: each new process name takes the next number.
uint32_t g_counter = 0;

#define PPTP_DOTTED "([0-9]+[.][0-9]+[.][0-9]+[.][0-9]+)"
// The keys in the first column are those Report compares. The double and triple spaces belong to
// pppd's aligned output and must stay for a line to match.
const ReportPattern_s kPatterns[] = {
    {"pppname", "Connect: (ppp[0-9])"},
    {"ppplocalip", "local  IP address " PPTP_DOTTED},
    {"pppremoteip", "remote IP address " PPTP_DOTTED},
    {"ppppriDNS", "primary   DNS address " PPTP_DOTTED},
    {"pppsecDNS", "secondary DNS address " PPTP_DOTTED},
    {"pppoe_sid", "Got connection: (.*)"},
};
#undef PPTP_DOTTED

VpnPrivate_s *Vpn(Instance_s *inst) { return static_cast<VpnPrivate_s *>(inst->private_data); }
// Null before Init and after ReleaseTunnel.
PptpTunnel_s *Tunnel(Instance_s *inst) {
  VpnPrivate_s *p = Vpn(inst);
  return p ? static_cast<PptpTunnel_s *>(p->tunnel) : nullptr;
}

using orch::SetText;

// A new name cuts off the earlier run: Report drops what carries another name. With a single
// instance Init takes pptp_1 and the first Start pptp_2.
void NewProcessName(PptpTunnel_s *t) {
  g_counter++;
  std::snprintf(t->process, sizeof t->process, "%s_%u", "pptp", g_counter);
}

std::string Program(const Instance_s *inst) { return std::string("/var/pptp_") + inst->name; }
// The owner-only option file that carries the password (never a command line).
std::string SecretFile(const Instance_s *inst) { return Program(inst) + ".options"; }

int Run(std::initializer_list<const char *> words) {
  std::vector<const char *> argv(words);
  argv.push_back(nullptr);
  return ExecTimedArgv(__FILE__, __LINE__, argv.data());
}

// Sends an event only on a change, so repeated failures while the link is down stay silent. A down
// event still carries the addresses last reported.
void ReportLink(Instance_s *inst, PptpTunnel_s *t, bool up) {
  if (t->link_up == (up ? 1 : 0)) return;
  t->link_up = up ? 1 : 0;
  VpnPrivate_s *p = Vpn(inst);
  VpnInfo_s info;
  std::memset(&info, 0, sizeof info);
  VpnLinkInfo_s &l = info.link;
  l.kind = VPN_KIND_PPTP;
  l.link_state = up ? VPN_LINK_UP : VPN_LINK_DOWN;
  PayloadSetIp(&l.ip, t->ifname, t->local, "255.255.255.255", t->peer, t->dns1, t->dns2, IP_ORIGIN_WAN);
  PayloadSetText(l.server, sizeof l.server, p->server.c_str());
  l.dns_priority = p->dns_priority;
  EMgrSendEvent(EVT_VPN, EVT_PRIORITY_NORMAL, inst->name, nullptr, &info, sizeof info);
  OV_VPN_Hack(inst, &l);
}

// Follows each end of pppd and each refused launch. From 1 and 1 the waits are 2, 3, 5, 8 and so
// on up to 377 seconds; the next sum, 610, is not below kDelayCap, so both values stay and 377
// repeats.
void Ended(Instance_s *inst, PptpTunnel_s *t) {
  ReportLink(inst, t, false);
  // A peer address seen just before the end brings no link up.
  TimerDelete(inst->name, kLinkTimer);
  uint32_t sum = t->prev_delay + t->delay;
  if (sum < kDelayCap) {
    t->prev_delay = t->delay;
    t->delay = sum;
  }
  // After Stop the flag is 0 and no restart is armed.
  if (t->started) {
    TimerDelete(inst->name, kRestartTimer);
    TimerCreate(inst->name, kRestartTimer, static_cast<int32_t>(t->delay * 1000), 0);
  }
}

void Init(Instance_s *inst) {
  VpnPrivate_s *p = Vpn(inst);
  auto *t = static_cast<PptpTunnel_s *>(std::calloc(1, sizeof(PptpTunnel_s)));
  if (!p || !t) {
    std::free(t);
    OrchLog(2, "Memory allocation failed %s:%d\n", "pptp init", __LINE__);
    return;
  }
  t->prev_delay = 1;
  t->delay = 1;
  NewProcessName(t);
  std::free(p->tunnel);
  p->tunnel = t;
}

// Unloads the modules in the reverse of their load order. Cancelling the timers and ending pppd is
// the work of Stop, not of this method.
void ReleaseTunnel(Instance_s *inst) {
  VpnPrivate_s *p = Vpn(inst);
  PptpTunnel_s *t = Tunnel(inst);
  if (!t) return;
  if (t->modules_loaded) {
    Run({"rmmod", "pptp"});
    Run({"rmmod", "ppp_mppe"});
  }
  unlink(gw::path(SecretFile(inst)).c_str());
  std::free(t);
  p->tunnel = nullptr;
}

void Start(Instance_s *inst) {
  VpnPrivate_s *p = Vpn(inst);
  PptpTunnel_s *t = Tunnel(inst);
  // Without a user nothing is launched and started is not set, so no retry follows either.
  if (!t || p->users.empty()) return;
  if (!t->modules_loaded) {
    // Both file suffixes are tried and the results ignored; the flag below records the attempt,
    // not its success.
    for (const char *m : {"/lib/modules/ppp_mppe", "/lib/modules/pptp"})
      for (const char *ext : {".o", ".ko"}) Run({"insmod", (std::string(m) + ext).c_str()});
    t->modules_loaded = 1;
  }
  const std::string secret = SecretFile(inst);
  std::vector<std::string> args = {"noauth", "name", p->users[0].username, "file", secret, "remotename", "PPTP",
                                   "plugin", "pptp", "pptp_server", p->server_addr[0] ? p->server_addr : p->server,
                                   "nodetach"};
  args.insert(args.end(), p->options.begin(), p->options.end());
  // These pointers borrow from args, which must stay unchanged until PCStart returns.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  const std::string program = Program(inst);
  const std::string link = gw::path(program);
  // symlink fails if the name exists, so the link of an earlier run goes first.
  unlink(link.c_str());
  // Relative: an absolute target would name this machine's own /bin/pppd.
  bool ok = program.size() <= 31 && symlink("../bin/pppd", link.c_str()) == 0;
  char line[600];
  PppoxPasswordLine(p->users[0].password.c_str(), line, sizeof line);
  std::string text = std::string(line) + "\n";
  ok = ok && gw::write_file(gw::path(secret), text.data(), text.size(), 0600) == 0;
  NewProcessName(t);
  // Set before the launch, because Ended arms the restart timer only for a started tunnel.
  t->started = 1;
  if (!ok || PCStart(inst->name, kProcFlags, t->process, program.c_str(), static_cast<uint32_t>(argv.size()),
                     argv.data(), sizeof kPatterns / sizeof *kPatterns, kPatterns) != 0) {
    // Nothing will report an end: treat the refusal as one.
    OrchLog(3, "%s: pppd could not be started\n", inst->name);
    Ended(inst, t);
  }
}

void Stop(Instance_s *inst) {
  PptpTunnel_s *t = Tunnel(inst);
  if (!t) return;
  TimerDelete(inst->name, kRestartTimer);
  TimerDelete(inst->name, kLinkTimer);
  if (!t->started) return;
  t->started = 0;
  // Renamed before the kill, so the exit report of the killed pppd no longer matches and cannot
  // reach Ended.
  NewProcessName(t);
  Run({"killall", "-9", ("pptp_" + std::string(inst->name)).c_str()});
  unlink(gw::path(SecretFile(inst)).c_str());
  ReportLink(inst, t, false);
}

void Report(Instance_s *inst, PCReport_s *r) {
  PptpTunnel_s *t = Tunnel(inst);
  if (!t || std::strncmp(r->process, t->process, sizeof t->process) != 0) return;
  const char *key = r->key, *value = r->value;
  auto is = [&](const char *k) { return !std::strcmp(key, k); };
  if (is(PC_REPORT_EXIT) || is(PC_REPORT_SIGNAL) || is(PC_REPORT_STOP)) {
    OrchLog(5, "PPTP exited with code:%s\n", value);
    Ended(inst, t);
  } else if (is("pppname")) {
    OrchLog(7, "PPTP--> Trying to connect %s\n", value);
    SetText(t->ifname, value);
  } else if (is("ppplocalip")) {
    OrchLog(7, "PPTP--> Local IP address: %s\n", value);
    SetText(t->local, value);
  } else if (is("pppremoteip")) {
    OrchLog(7, "PPTP--> Remote IP address: %s\n", value);
    SetText(t->peer, value);
    // A repeated address line starts the wait anew. DNS lines arriving within these 2000 ms still
    // get into the link event.
    TimerDelete(inst->name, kLinkTimer);
    TimerCreate(inst->name, kLinkTimer, kLinkMs, 0);
  } else if (is("ppppriDNS")) {
    OrchLog(7, "PPTP--> Primary DNS address: %s\n", value);
    SetText(t->dns1, value);
  } else if (is("pppsecDNS")) {
    OrchLog(7, "PPTP--> Secondary DNS address: %s\n", value);
    SetText(t->dns2, value);
  }
}

void OnEvent(Instance_s *inst, Event_s *e) {
  PptpTunnel_s *t = Tunnel(inst);
  if (!t || e->type != EVT_TIMER_EXPIRED) return;
  OrchLog(7, "(%s) - PPTP received event EVT_TIMER_EXPIRED\n", inst->name);
  // Matches neither timer, so an event with a missing or short payload does nothing.
  uint32_t id = UINT32_MAX;
  if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
  if (id == kRestartTimer) {
    TimerDelete(inst->name, kRestartTimer);
    Start(inst);
  } else if (id == kLinkTimer) {
    TimerDelete(inst->name, kLinkTimer);
    // The MTU is set before the link is announced.
    NetlibConfigureIface(t->ifname, Vpn(inst)->mtu, 0, NETLIB_SET_MTU);
    ReportLink(inst, t, true);
  }
}

uint8_t IsStarted(Instance_s *inst) {
  PptpTunnel_s *t = Tunnel(inst);
  return t ? t->started : 0;
}

uint8_t IsUp(Instance_s *inst) {
  PptpTunnel_s *t = Tunnel(inst);
  return t ? t->link_up : 0;
}

}  // namespace

// Positional: the order must follow the members of VpnDriverOps_s.
extern "C" const VpnDriverOps_s PptpVpnOps = {VPN_TYPE_PPTP, Init,   ReleaseTunnel, Start,  Stop,
                                              Report,        OnEvent, IsStarted,     IsUp};
