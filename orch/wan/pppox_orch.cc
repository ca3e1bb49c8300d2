// Manager "pppox": PPP client connections through pppd. See pppox_orch.h.
#include "pppox_orch.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "pvc_orch.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Timers 15 and 43 are told apart by id in OnTimer. Timer 43 serves two purposes, so
// restart_pending and fake_dns_pending record which one it is running for.
const uint32_t kConnectTimer = 15;  // connection up after the peer's address
const uint32_t kRestartTimer = 43;  // back-off, and the 3G placeholder DNS
const int32_t kConnectMs = 2000;
// The wait grows by one step per failed round: 2000 ms, 4000 ms and so on up to 30000 ms, reached
// at the fifteenth. A report of the peer's address sets it back to 0.
const int32_t kBackoffStepMs = 2000;
const int32_t kBackoffMaxMs = 30000;
const int32_t kFakeDnsMs = 10000;
const uint32_t kProcFlags = 5;
// Passed to PCStart and PCStop and compared with the process name of a report in ReportHnd, so the
// three places must keep using the same text.
const char kProcess[] = "pppd";
const char kProgram[] = "/bin/pppd";
const uint32_t kNoMemory = 20;
const uint32_t kNoValue = 22;

enum : uint32_t { MODE_PPPOE = 0, MODE_PPPOA = 1 };

// The back-off delay in ms, shared by every instance.
int32_t iPPPDRestartTimer = 0;

// The state of one connection, zeroed by StartInst and hung on private_data. Configuration fields
// come from ReadConfig, address fields from pppd's reports, and the flags decide what AfterEnd
// does when pppd ends. The command "apply" copies the whole struct, so it has to stay plain data
// without owned pointers.
struct PppoxPrivate_s {
  uint32_t mode;
  // Taken from the last EVT_PVC_ASSIGNED and used by Arguments for PPPoA.
  uint32_t vpi, vci;
  char session[16];
  // The interface below PPP, from EVT_IFACE_UP. A name containing "USB" switches Arguments to the
  // serial chat options.
  char lower[16];
  char local[32];
  char remote[32];
  char ppp[16];
  char dns1[32], dns2[32];
  char username[64], password[64];
  char mtu[16], mru[16], lcp_interval[16], lcp_failure[16];
  uint8_t connected;
  // Uptime in seconds when the connection came up, or -1 while there is none. The queries for
  // duration, time and exit reason rely on that -1.
  int32_t since;
  int32_t exit_code;
  uint8_t debug;
  char status[32];
  uint8_t ondemand;
  uint32_t idle;
  // Set by EVT_IFACE_UP and, for PPPoA, by EVT_PVC_ASSIGNED. While it is 0, AfterEnd plans no new
  // start and OnTimer drops whatever timer fires.
  uint32_t link_up;
  // Goes out as the serial mark of the IP events. ConnectionDown reloads it from serial_present
  // once the release has been sent.
  uint8_t bGotSerialDev;
  uint8_t serial_present;
  // Timer 43 is running for the back-off. It keeps AfterEnd from adding another step while a retry
  // is already planned.
  uint8_t restart_pending;
  // Start pppd as soon as the running one has ended, without the back-off. Set when Start finds
  // pppd stopping and when the placeholder DNS timer ends it.
  uint8_t start_pending;
  // Set by the command stop: pppd stays down until restart, apply or the
  // next lower-layer up.
  uint8_t held;
  // Timer 43 runs for the 3G placeholder DNS (not the back-off).
  uint8_t fake_dns_pending;
};

const char *const kExitReasons[] = {
    "0. Pppd has not started yet.(Not a return value but an indicator added in pppox_orch)",
    "1. Pppd has detached, or otherwise the connection was successfully established and terminated at the peer's "
    "request.",
    "2. An immediately fatal error of some kind occurred, such as an essential system call failing, or running out "
    "of virtual memory.",
    "3. An error was detected in processing the options given, such as two mutually exclusive options being used.",
    "4. Pppd is not setuid-root and the invoking user is not root.",
    "5. The kernel does not support PPP, for example, the PPP kernel driver is not included or cannot be loaded.",
    "6. Pppd terminated because it was sent a SIGINT, SIGTERM or SIGHUP signal.",
    "7. The serial port could not be locked.",
    "8. The serial port could not be opened.",
    "9. The connect script failed (returned a non-zero exit status).",
    "10. The command specified as the argument to the pty option could not be run.",
    "11. The PPP negotiation failed, that is, it didn't reach the point where at least one network protocol (e.g. "
    "IP) was running.",
    "12. The peer system failed (or refused) to authenticate itself.",
    "13. The link was established successfully and terminated because it was idle.",
    "14. The link was established successfully and terminated because the connect time limit was reached.",
    "15. Callback was negotiated and an incoming call should arrive shortly.",
    "16. The link was terminated because the peer is not responding to echo requests.",
    "17. The link was terminated by the modem hanging up.",
    "18. The PPP negotiation failed because serial loopback was detected.",
    "19. The init script failed (returned a non-zero exit status).",
    "20. We failed to authenticate ourselves to the peer.",
};
// Taken from the table itself, so the bound check in PppoxExitReason follows when rows are added.
// With the rows 0 to 20 it is 21.
const int kExitReasonCount = static_cast<int>(sizeof kExitReasons / sizeof *kExitReasons);

// ---- Report patterns ----

#define PPP_DOTTED "([0-9]+[.][0-9]+[.][0-9]+[.][0-9]+)"
// The first text is the key ReportHnd compares, the second a regular expression whose group gives
// the value: "Connect: ppp0" reports pppname with "ppp0". A renamed key must be renamed in
// ReportHnd too, or the report is refused as invalid.
const ReportPattern_s kName = {"pppname", "Connect: (ppp[0-9])"};
// The two blanks after "local" belong to the text being matched; closing them up would stop the
// address from being found.
const ReportPattern_s kLocal = {"ppplocalip", "local  IP address " PPP_DOTTED};
const ReportPattern_s kRemote = {"pppremoteip", "remote IP address " PPP_DOTTED};
const ReportPattern_s kPriDns = {"ppppriDNS", "primary   DNS address " PPP_DOTTED};
const ReportPattern_s kSecDns = {"pppsecDNS", "secondary DNS address " PPP_DOTTED};
const ReportPattern_s kLocalChanged = {"lclipchanged", "Local IP address changed to " PPP_DOTTED};
const ReportPattern_s kRemoteChanged = {"rmtipchanged", "Remote IP address changed to " PPP_DOTTED};
const ReportPattern_s kStopDemand = {"stopdemand", "Terminating connection.*(lack of activity)."};
const ReportPattern_s kSession = {"pppoe_sid", "Got connection: (.*)"};
const ReportPattern_s kNoResponse = {"no_response", "No response to (.*) echo-requests"};
#undef PPP_DOTTED

// Start passes the row counts of these four tables as plain numbers (10, 7, 8 and 5), so adding or
// removing a pattern means changing the number there as well.
const ReportPattern_s kPppoeDemand[] = {kName,         kLocal,        kRemote,     kPriDns,  kSecDns,
                                        kLocalChanged, kRemoteChanged, kStopDemand, kSession, kNoResponse};
const ReportPattern_s kPppoe[] = {kName, kLocal, kRemote, kPriDns, kSecDns, kSession, kNoResponse};
const ReportPattern_s kPppoaDemand[] = {kName,   kLocal,        kRemote,        kPriDns,
                                        kSecDns, kLocalChanged, kRemoteChanged, kStopDemand};
const ReportPattern_s kPppoa[] = {kName, kLocal, kRemote, kPriDns, kSecDns};

using orch::SetText;

PppoxPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<PppoxPrivate_s *>(inst->private_data) : nullptr; }

// Seconds since boot, which a change of the wall clock does not move. The failure value -1 equals
// the "not connected" mark in since.
int32_t Uptime() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return -1;
  return static_cast<int32_t>(si.uptime);
}

bool Contains(const char *text, const char *part) { return std::strstr(text, part) != nullptr; }

bool Placeholder(const char *address) {
  for (int last = 64; last <= 71; last++)
    if (std::string(address) == "10.64.64." + std::to_string(last)) return true;
  return false;
}

void Broadcast(const Instance_s *inst, uint32_t type, uint32_t priority, const void *data, uint32_t size) {
  EMgrSendEvent(type, priority, inst->name, nullptr, data, size);
}

// The device path of the instance's option file that carries the password.
std::string SecretFile(const Instance_s *inst) { return std::string("/var/pppox_") + inst->name + ".options"; }

// Unlinking a file that does not exist has no effect here, so the end, stop and failed-start paths
// can all call this without checking whether a password was written.
void RemoveSecret(const Instance_s *inst) { unlink(gw::path(SecretFile(inst)).c_str()); }

// Writes the option file (owner-only, replaced whole); false when it could
// not be written.
bool WriteSecret(const Instance_s *inst, const PppoxPrivate_s *p) {
  // Large enough for the longest password: 63 characters, each doubled by escaping, make 126, and
  // the word password, the blank and the two quotes add 11, so 137 characters plus the final zero.
  char line[200];
  PppoxPasswordLine(p->password, line, sizeof line);
  std::string text = std::string(line) + "\n";
  if (gw::write_file(gw::path(SecretFile(inst)), text.data(), text.size(), 0600) != 0) {
    OrchLog(3, "%s: couldn't write the password file\n", inst->name);
    return false;
  }
  return true;
}

// ---- Configuration ----

uint32_t ReadConfig(const Instance_s *inst, PppoxPrivate_s *p) {
  // The tree belongs to this function until ConfigFree. The texts got from it must be copied
  // before that, which is why each value goes straight into a field of p.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    return 1;
  }
  auto get = [&](const char *leaf) { return TreeGetKeyContent(cfg, (std::string("settings/") + leaf).c_str()); };
  const char *type = get("type");
  // Any type other than "pppoa", also a missing one, means PPPoE.
  p->mode = type && !std::strcmp(type, "pppoa") ? MODE_PPPOA : MODE_PPPOE;
  const char *v;
  SetText(p->username, (v = get("username")) ? v : "");
  SetText(p->password, (v = get("password")) ? v : "");
  SetText(p->mtu, (v = get("mtu")) ? v : "");
  SetText(p->mru, (v = get("mru")) ? v : "");
  // The defaults here (60, 10, 0 and 1800) are repeated in GetHandler's table for settings that
  // are missing; change both together, or the shown value differs from the one in use.
  SetText(p->lcp_interval, (v = get("lcp_echo_interval")) ? v : "60");
  SetText(p->lcp_failure, (v = get("lcp_echo_failure")) ? v : "10");
  p->ondemand = static_cast<uint8_t>(std::strtoul((v = get("ondemand")) ? v : "0", nullptr, 10) & 0xff);
  p->idle = static_cast<uint32_t>(std::strtoul((v = get("idle")) ? v : "1800", nullptr, 10));
  ConfigFree(cfg);
  return 0;
}

// ---- Connection up and down ----

void BuildRecords(const PppoxPrivate_s *p, IfaceInfo_s *iface, IpInfo_s *ip) {
  std::memset(iface, 0, sizeof *iface);
  SetText(iface->ifname, p->ppp);
  std::memset(ip, 0, sizeof *ip);
  SetText(ip->ifname, p->ppp);
  SetText(ip->ip, p->local);
  // A PPP link has a single peer, so the address is announced as a host address without a subnet
  // around it.
  SetText(ip->netmask, "255.255.255.255");
  // The limit handed over is 17 bytes or the size of the field, whichever is smaller, so the copy
  // stays inside the record even if its fields shrink.
  PayloadSetText(ip->gateway, 17 < sizeof ip->gateway ? 17 : sizeof ip->gateway, p->remote);
  PayloadSetText(ip->dns1, 17 < sizeof ip->dns1 ? 17 : sizeof ip->dns1, p->dns1);
  PayloadSetText(ip->dns2, 17 < sizeof ip->dns2 ? 17 : sizeof ip->dns2, p->dns2);
  ip->origin = IP_ORIGIN_PPP;
  ip->serial = p->bGotSerialDev;
}

// Runs when the connect timer fires, not at the address report itself, so DNS servers reported in
// the meantime are already in the records. The interface is announced before its address.
void ConnectionUp(Instance_s *inst, PppoxPrivate_s *p) {
  IfaceInfo_s iface;
  IpInfo_s ip;
  BuildRecords(p, &iface, &ip);
  Broadcast(inst, EVT_IFACE_UP, EVT_PRIORITY_NORMAL, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_ASSIGNED, EVT_PRIORITY_NORMAL, &ip, sizeof ip);
  if (p->ondemand)
    Broadcast(inst, Placeholder(p->local) ? EVT_DEMAND_STARTED : EVT_DEMAND_STOPPED, EVT_PRIORITY_HIGH, nullptr, 0);
  p->since = Uptime();
  SetText(p->status, "Connected");
  p->connected = 1;
}

// Withdraws what ConnectionUp announced. The records are built first because the release has to
// carry the old addresses, which are cleared right afterwards.
void ConnectionDown(Instance_s *inst, PppoxPrivate_s *p) {
  IfaceInfo_s iface;
  IpInfo_s ip;
  BuildRecords(p, &iface, &ip);
  Broadcast(inst, EVT_IFACE_DOWN, EVT_PRIORITY_NORMAL, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_RELEASED, EVT_PRIORITY_NORMAL, &ip, sizeof ip);
  SetText(p->local, "");
  SetText(p->remote, "");
  SetText(p->dns1, "");
  SetText(p->dns2, "");
  p->since = -1;
  // Only after the records are built, so the release still carries the serial mark the connection
  // had.
  p->bGotSerialDev = p->serial_present;
  SetText(p->status, "Disconnected");
  p->connected = 0;
}

// Clears both purposes of timer 43 along with the timer. The flags must not outlive it, since a
// leftover restart_pending would make AfterEnd wait for a retry that never comes.
void CancelRestartTimers(Instance_s *inst, PppoxPrivate_s *p) {
  if (p->restart_pending || p->fake_dns_pending) {
    p->restart_pending = 0;
    p->fake_dns_pending = 0;
    TimerDelete(inst->name, kRestartTimer);
  }
  TimerDelete(inst->name, kConnectTimer);
}

// ---- pppd ----

std::vector<std::string> Arguments(const Instance_s *inst, const PppoxPrivate_s *p, uint32_t mode) {
  std::vector<std::string> a;
  const std::string secret = SecretFile(inst);
  if (mode == MODE_PPPOA) {
    char vc[40];
    // For example VPI 8 and VCI 35 give "0.8.35".
    std::snprintf(vc, sizeof vc, "0.%d.%d", static_cast<int>(p->vpi), static_cast<int>(p->vci));
    a = {"plugin", "pppoa", vc, "nodetach", "user", p->username, "file", secret};
  } else {
    a = {"plugin", "pppoe", "nodetach"};
    // "call serialchat" makes pppd read the peer file of that name, and "noipdefault" makes it
    // wait for the peer to supply the local address.
    if (Contains(p->lower, "USB")) a.insert(a.end(), {"call", "serialchat", "noipdefault"});
    // With no user name, or one containing "null", pppd runs with "noauth" and no password file. A
    // user name whose password is missing in the same sense is passed without the file.
    if (p->username[0] && !Contains(p->username, "null")) {
      a.insert(a.end(), {"user", p->username});
      if (p->password[0] && !Contains(p->password, "null")) a.insert(a.end(), {"file", secret});
    } else {
      a.push_back("noauth");
    }
  }
  a.insert(a.end(), {"usepeerdns", "lcp-echo-interval", p->lcp_interval, "lcp-echo-failure", p->lcp_failure});
  if (p->debug) a.push_back("debug");
  if (p->ondemand) a.insert(a.end(), {"demand", "validrx", "idle", std::to_string(p->idle)});
  // The Ethernet or serial device goes last, after the options, and for PPPoE alone; PPPoA names
  // its circuit next to the plugin instead.
  if (mode == MODE_PPPOE) a.push_back(p->lower);
  return a;
}

void Start(Instance_s *inst, PppoxPrivate_s *p, uint32_t mode);

// The end of pppd, or a start the controller did not take.
void AfterEnd(Instance_s *inst, PppoxPrivate_s *p) {
  // With the lower layer down or a stop by command nothing may bring pppd back, so planned timers
  // and a registered start are dropped too.
  if (!p->link_up || p->held) {
    CancelRestartTimers(inst, p);
    p->start_pending = 0;
    return;
  }
  if (p->start_pending) {
    // Cleared before Start, because a refused start comes back into this function; with the flag
    // gone that second pass takes the back-off instead of looping.
    p->start_pending = 0;
    Start(inst, p, p->mode);
    return;
  }
  if (p->restart_pending) return;
  if (p->fake_dns_pending) {  // the back-off replaces the placeholder-DNS timer
    p->fake_dns_pending = 0;
    TimerDelete(inst->name, kRestartTimer);
  }
  p->restart_pending = 1;
  // Raised before use, so the first wait is 2000 ms and not 0. Since the value is shared, failures
  // of one instance also lengthen the next wait of another.
  if (iPPPDRestartTimer < kBackoffMaxMs) iPPPDRestartTimer += kBackoffStepMs;
  OrchLog(7, "Setting timer for %d sec\n", iPPPDRestartTimer / 1000);
  TimerCreate(inst->name, kRestartTimer, iPPPDRestartTimer, 0);
}

// Starts pppd or, while it is stopping, registers the wish for AfterEnd. A failure to write the
// password file or to launch is handled like an end of pppd, so it leads to a retry after the
// back-off. The mode is a parameter because EVT_LINKSTATE_UP asks for PPPoE whatever the
// configuration says.
void Start(Instance_s *inst, PppoxPrivate_s *p, uint32_t mode) {
  if (inst->state == INST_STOPPING) {
    OrchLog(4, "%s is stopping, cannot start pppd\n", inst->name);
    return;
  }
  if (inst->daemon_state == DAEMON_RUNNING) {
    OrchLog(4, "pppd is already running\n");
    return;
  }
  if (inst->daemon_state == DAEMON_STOPPING) {
    p->start_pending = 1;
    OrchLog(4, "pppd is stopping, registering request\n");
    return;
  }
  // A start made for another reason replaces the planned retry; otherwise timer 43 would still
  // fire while pppd is running.
  CancelRestartTimers(inst, p);
  std::vector<std::string> args = Arguments(inst, p, mode);
  bool with_file = false;
  // Looks for the path in the finished arguments rather than repeating the conditions of
  // Arguments, so the file is written exactly when pppd is told to read it.
  for (const std::string &a : args) with_file = with_file || a == SecretFile(inst);
  const ReportPattern_s *table;
  uint32_t rows;
  if (mode == MODE_PPPOA) {
    table = p->ondemand ? kPppoaDemand : kPppoa;
    rows = p->ondemand ? 8 : 5;
  } else {
    table = p->ondemand ? kPppoeDemand : kPppoe;
    rows = p->ondemand ? 10 : 7;
  }
  // The pointers lead into the strings of args, which must stay alive and unchanged until PCStart
  // has returned.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  uint32_t rc = with_file && !WriteSecret(inst, p)
                    ? 1
                    : PCStart(inst->name, kProcFlags, kProcess, kProgram, static_cast<uint32_t>(argv.size()),
                              argv.data(), rows, table);
  if (rc != 0) {
    // Nothing will report an end: treat the refusal as one.
    OrchLog(3, "%s: pppd could not be started\n", inst->name);
    // Also needed when the file was written but the launch failed, as no exit report will come to
    // remove it.
    RemoveSecret(inst);
    inst->daemon_state = DAEMON_STOPPED;
    SetText(p->status, "Disconnected");
    AfterEnd(inst, p);
    return;
  }
  inst->daemon_state = DAEMON_RUNNING;
  SetText(p->status, "Connecting");
}

// Completes a stop of the instance: record freed, EVT_INST_STOPPED sent.
void CompleteStop(Instance_s *inst) {
  RemoveSecret(inst);
  TimerDelete(inst->name, kRestartTimer);
  TimerDelete(inst->name, kConnectTimer);
  DecideDaemonRestart(inst);
}

// Asks pppd to end and returns at once; the exit report later reaches Ended, which finishes the
// work. The connection is withdrawn here already, so listeners need not wait for the process to
// go.
void Stop(Instance_s *inst, PppoxPrivate_s *p) {
  // A stop overrides a start registered earlier; kept, it would bring pppd back as soon as it
  // ended.
  p->start_pending = 0;
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      PCStop(inst->name, kProcess);
      inst->daemon_state = DAEMON_STOPPING;
      SetText(p->status, "Disconnecting");
      break;
    case DAEMON_STOPPED:
      OrchLog(4, "PPPD is already stopped.\n");
      if (inst->state == INST_STOPPING) {
        CompleteStop(inst);
        // Returns instead of going on to the check below, because CompleteStop frees the record p
        // points to.
        return;
      }
      break;
    case DAEMON_RESTARTING:
      // pppd has already been told to end, so changing the state is enough and no second PCStop is
      // sent.
      inst->daemon_state = DAEMON_STOPPING;
      break;
    case DAEMON_STOPPING:
      OrchLog(4, "PPPD is already being stopped.\n");
      break;
    default:
      OrchLog(4, "Unknown PPPD state: %d\n", static_cast<int>(inst->daemon_state));
  }
  if (p->connected) ConnectionDown(inst, p);
}

// With pppd running this only asks it to end. Ended then sets the state to stopped and AfterEnd
// plans the new start through the back-off, or makes it at once if start_pending is set. With pppd
// stopped the start happens here.
void Restart(Instance_s *inst, PppoxPrivate_s *p) {
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      PCStop(inst->name, kProcess);
      inst->daemon_state = DAEMON_RESTARTING;
      break;
    case DAEMON_STOPPED:
      if (inst->state == INST_RUNNING) Start(inst, p, p->mode);
      break;
    case DAEMON_RESTARTING:
      OrchLog(4, "PPPD is being restarted, do nothing\n");
      break;
    case DAEMON_STOPPING:
      OrchLog(4, "PPPD is already stopping");
      if (inst->state == INST_RUNNING) inst->daemon_state = DAEMON_RESTARTING;
      break;
    default:
      OrchLog(4, "Unknown PPPD state: %d\n", static_cast<int>(inst->daemon_state));
  }
}

// The common end for exit, signal and stop reports. It first puts the state in order, then either
// completes the stop of the instance or lets AfterEnd decide on a new start.
void Ended(Instance_s *inst, PppoxPrivate_s *p, const char *value) {
  OrchLog(5, "PPPD exited with code:%s\n", value);
  p->exit_code = std::atoi(value);
  inst->daemon_state = DAEMON_STOPPED;
  // pppd is gone and no longer reads the file; the next Start writes it anew from the current
  // password.
  RemoveSecret(inst);
  // A peer address seen just before the end announces no connection.
  TimerDelete(inst->name, kConnectTimer);
  // After Stop this is already done and connected is 0, so the down events are not sent twice.
  // After Restart, or when pppd ended by itself, it happens here.
  if (p->connected) ConnectionDown(inst, p);
  if (inst->state == INST_STOPPING) {
    CompleteStop(inst);
    return;
  }
  AfterEnd(inst, p);
}

// ---- Handlers ----

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<PppoxPrivate_s *>(std::calloc(1, sizeof(PppoxPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 1;
  }
  p->connected = 0;
  p->since = -1;
  p->exit_code = 0;
  SetText(p->status, "Disconnected");
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  return 0;
}

// May finish later: with pppd running it returns after the stop request, and CompleteStop follows
// from the exit report. With pppd already stopped, Stop completes it during this call.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  PppoxPrivate_s *p = Priv(inst);
  // Must come before Stop, which completes the instance only in this state; it also makes Start
  // refuse from now on.
  inst->state = INST_STOPPING;
  if (!p) {
    CompleteStop(inst);
    return 0;
  }
  CancelRestartTimers(inst, p);
  Stop(inst, p);
  return 0;
}

// Reads the 32-bit word at index, so index 1 needs at least 8 bytes of data. A missing word gives
// 0, which the caller can tell from a real 0 only by checking the size first. The copy avoids
// assuming that the data is aligned.
uint32_t GetWord(const Event_s *e, size_t index) {
  uint32_t v = 0;
  if (e->data && e->size >= (index + 1) * sizeof v)
    std::memcpy(&v, static_cast<const char *>(e->data) + index * sizeof v, sizeof v);
  return v;
}

void OnTimer(Instance_s *inst, PppoxPrivate_s *p, uint32_t id) {
  if (id != kConnectTimer && id != kRestartTimer) return;
  // The release of a PVC clears link_up without deleting timers, so one may still fire afterwards;
  // it must neither announce a connection nor start pppd.
  if (!p->link_up) {
    CancelRestartTimers(inst, p);
    return;
  }
  if (id == kConnectTimer) {
    if (inst->daemon_state != DAEMON_RUNNING) return;  // fired as pppd ended
    ConnectionUp(inst, p);
    // The MTU is set after the interface is announced, and skipped when empty or 1500, the value
    // treated as needing no change.
    if (p->mtu[0] && std::atoi(p->mtu) != 1500 && p->ppp[0])
      NetlibConfigureIface(p->ppp, p->mtu, 0, NETLIB_SET_MTU);
    return;
  }
  // Read before CancelRestartTimers, which clears both flags.
  bool fake_dns = p->fake_dns_pending && !p->restart_pending;
  CancelRestartTimers(inst, p);
  if (p->held) return;
  if (fake_dns) {
    // pppd still runs: end it and start it again as soon as it has ended.
    Restart(inst, p);
    // Set after Restart, so that AfterEnd starts pppd at the end report without the back-off. If
    // Restart found pppd stopped it has started it already and nothing is left to register.
    if (inst->daemon_state == DAEMON_RESTARTING) p->start_pending = 1;
    return;
  }
  if (DecideDaemonRestart(inst)) Start(inst, p, p->mode);
}

// Turns events of the lower layers and the timers into starts and stops. PVC events drive PPPoA
// only, while interface events act in either mode. An event arriving without a record is ignored
// and counts as handled.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  PppoxPrivate_s *p = Priv(inst);
  if (!p) return 0;
  const char *from = e->generator;
  char name[16];
  switch (e->type) {
    case EVT_PVC_ASSIGNED:
      OrchLog(7, "(%s) received event EVT_PVC_ASSIGNED\n", inst->name);
      // Shorter data leaves the earlier VPI and VCI in place; the start below goes ahead all the
      // same.
      if (e->data && e->size >= sizeof(PvcInfo_s)) {
        PvcInfo_s pvc;
        std::memcpy(&pvc, e->data, sizeof pvc);
        p->vpi = pvc.vpi;
        p->vci = pvc.vci;
      }
      if (p->mode == MODE_PPPOA) {
        p->link_up = 1;
        p->held = 0;
        Start(inst, p, p->mode);
      }
      return 0;
    case EVT_PVC_RELEASED:
      OrchLog(7, "(%s) received event EVT_PVC_RELEASED\n", inst->name);
      if (p->mode == MODE_PPPOA) {
        p->link_up = 0;
        Stop(inst, p);
      }
      return 0;
    case EVT_IFACE_UP:
      PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      OrchLog(7, "Received event EVT_IFACE_UP: %s\n", name);
      SetText(p->lower, name);
      p->link_up = 1;
      // A lower layer that comes up ends the hold set by the command "stop", so pppd starts again.
      p->held = 0;
      if (Contains(from, "serial")) {
        p->bGotSerialDev = 1;
        p->serial_present = 1;
      } else {
        p->bGotSerialDev = 0;
      }
      // Restart rather than Start, because a running pppd was launched with the earlier device
      // name in its arguments.
      Restart(inst, p);
      return 0;
    case EVT_IFACE_DOWN:
      PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      OrchLog(7, "Received event EVT_IFACE_DOWN: %s\n", name);
      p->link_up = 0;
      CancelRestartTimers(inst, p);
      Stop(inst, p);
      if (Contains(from, "serial")) p->serial_present = 0;
      return 0;
    case EVT_LINKSTATE_UP:
      OrchLog(7, "(%s) received event EVT_LINKSTATE_UP\n", inst->name);
      p->held = 0;
      Start(inst, p, MODE_PPPOE);
      return 0;
    case EVT_LINKSTATE_DOWN:
      OrchLog(7, "(%s) received event EVT_LINKSTATE_DOWN\n", inst->name);
      Stop(inst, p);
      return 0;
    case EVT_TIMER_EXPIRED:
      if (e->size >= sizeof(uint32_t)) OnTimer(inst, p, GetWord(e, 0));
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", ev ? ev : "?", inst->name);
      return 1;
    }
  }
}

// Stores what pppd prints, line by line, until the peer's address arms the timer that leads to
// ConnectionUp. Reports of another process give 2 and unknown keys 1.
uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  PppoxPrivate_s *p = Priv(inst);
  if (!p) return 0;  // the stop has completed
  const char *key = r->key, *value = r->value;
  OrchLog(7, "PPPoX report %s:%s\n", key, value);
  if (std::strcmp(r->process, kProcess) != 0) return 2;
  auto is = [&](const char *k) { return !std::strcmp(key, k); };
  if (is(PC_REPORT_EXIT) || is(PC_REPORT_SIGNAL) || is(PC_REPORT_STOP)) {
    Ended(inst, p, value);
  } else if (is("pppname")) {
    OrchLog(7, "PPPD--> Trying to connect %s\n", value);
    SetText(p->ppp, value);
    // A new connection may bring fewer DNS servers than the last one, or none, so the old ones
    // must not remain for its records.
    SetText(p->dns1, "");
    SetText(p->dns2, "");
  } else if (is("ppplocalip")) {
    OrchLog(7, "PPPD--> Local IP address: %s\n", value);
    SetText(p->local, value);
  } else if (is("pppremoteip") || is("rmtipchanged")) {
    OrchLog(7, is("pppremoteip") ? "PPPD--> Remote IP address: %s\n" : "PPPD--> Remote IP address (on demand): %s\n",
            value);
    SetText(p->remote, value);
    // A peer address proves that negotiation got through, so the next failure begins again with
    // the shortest wait.
    iPPPDRestartTimer = 0;
    TimerCreate(inst->name, kConnectTimer, kConnectMs, 0);
  } else if (is("ppppriDNS")) {
    OrchLog(7, "PPPD--> Primary DNS address: %s\n", value);
    SetText(p->dns1, value);
    if (Contains(p->lower, "USB") && !std::strncmp(p->dns1, "10.11.12.", 9)) {
      p->bGotSerialDev = 1;
      p->serial_present = 1;
      OrchLog(2, "Fake Dns received. Creating timer! \n");
      p->fake_dns_pending = 1;
      TimerCreate(inst->name, kRestartTimer, kFakeDnsMs, 0);
    }
  } else if (is("pppsecDNS")) {
    OrchLog(7, "PPPD--> Secondary DNS address: %s\n", value);
    SetText(p->dns2, value);
  } else if (is("pppoe_sid")) {
    OrchLog(7, "PPPD--> PPPoE session id: %s\n", value);
    SetText(p->session, value);
  } else if (is("lclipchanged")) {
    OrchLog(7, "PPPD--> Local IP address (on demand): %s\n", value);
    // The old address has to be withdrawn before the new one is stored, since ConnectionDown
    // reports and then clears local. The change of the remote address arms the timer that
    // announces the link again.
    ConnectionDown(inst, p);
    SetText(p->local, value);
  } else if (is("stopdemand")) {
    OrchLog(7, "PPPD--> ppp on demand stopped\n");
    Restart(inst, p);
  } else if (is("no_response")) {
    std::printf("%s: the PPP peer does not answer echo requests (%s); check the line\n", inst->name, value);
    // Flushed so that the message appears at once even where standard output is buffered. The
    // connection state is left alone; an end of pppd comes as a report of its own.
    std::fflush(stdout);
  } else {
    OrchLog(7, "Report-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  return 0;
}

// Answers from the record alone, without asking pppd. Unknown keys and an instance without a
// record give 1.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  PppoxPrivate_s *p = Priv(inst);
  const char *n = inst->name;
  auto add = [&](const char *k, const char *v) { QueryAddToResponse(n, response, k, v); };
  if (!p) return 1;
  char num[32];
  if (!std::strcmp(key, "state")) {
    if (!p->connected) {
      add("state.status", "0");
      return 0;
    }
    // A waiting on-demand link counts as connected with status "1", but its local and remote
    // addresses are shown as "-".
    bool fake = Placeholder(p->local);
    add("state.status", "1");
    add("state.interface", p->ppp);
    add("state.localIP", fake ? "-" : p->local);
    add("state.remoteIP", fake ? "-" : p->remote);
    add("state.primaryDNS", p->dns1);
    add("state.secondaryDNS", p->dns2);
    if (p->mode == MODE_PPPOE) {
      add("state.sessionId", p->session);
      add("state.nasDevice", p->lower);
    }
  } else if (!std::strcmp(key, "connectionDuration") || !std::strcmp(key, "connectionTime")) {
    // With since 100 and an uptime of 160, "connectionTime" answers 100 and "connectionDuration"
    // 60.
    if (p->since >= 1) {
      long v = !std::strcmp(key, "connectionTime") ? static_cast<long>(p->since)
                                                    : static_cast<long>(Uptime()) - p->since;
      std::snprintf(num, sizeof num, "%ld", v);
      add(key, num);
    } else {
      add(key, "not connected");
    }
  } else if (!std::strcmp(key, "exitReason")) {
    char text[160];
    if (p->since >= 0)
      SetText(text, "pppd working");
    else
      PppoxExitReason(p->exit_code, text, sizeof text);
    add(key, text);
  } else if (!std::strcmp(key, "connectionStatus")) {
    add(key, p->status);
  } else if (!std::strcmp(key, "lastConnectionError")) {
    // The order matters: without a lower layer the answer is "ERROR_NO_CARRIER" even if an address
    // is still stored.
    add(key, !p->link_up ? "ERROR_NO_CARRIER" : p->local[0] ? "ERROR_NONE" : "ERROR_USER_DISCONNECT");
  } else {
    OrchLog(7, "Query-%s: Invalid key %s\n", n, key);
    return 1;
  }
  return 0;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  PppoxPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "restart")) {
    p->held = 0;
    Restart(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "stop")) {
    // Set before Stop, so that the exit report finds it in AfterEnd and no retry is planned.
    p->held = 1;
    CancelRestartTimers(inst, p);
    Stop(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "apply")) {
    // Read into a copy, so a configuration that cannot be read leaves the running values as they
    // were. The copy starts from the current record because ReadConfig fills just the settings and
    // the rest has to survive.
    PppoxPrivate_s fresh = *p;
    if (ReadConfig(inst, &fresh) != 0) return 1;
    *p = fresh;
    p->held = 0;
    // With the lower layer down the new settings are only stored; the next start picks them up.
    if (p->link_up) {
      Restart(inst, p);
      OrchLog(5, "%s: Restarting pppd\n", inst->name);
    }
    return 0;
  }
  if (!std::strcmp(key, "enable_debug")) {
    // Anything but "true" switches it off. Arguments reads the flag, so it takes effect at the
    // next start of pppd and not on one already running.
    p->debug = value && !std::strcmp(value, "true");
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// Reads the tree of the open transaction, not the values in use, and gives null when there is no
// transaction or no such leaf.
const char *ReadSetting(const Instance_s *inst, const char *leaf) {
  return inst->transaction ? TreeGetKeyContent(inst->transaction->child, (std::string("settings/") + leaf).c_str())
                           : nullptr;
}

// Answers one item per setting. A missing leaf gets the default from the table, while a leaf that
// is present but empty is passed on empty.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "settings") != 0) {
    OrchLog(7, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  struct Row {
    const char *leaf, *missing;
  };
  const Row rows[] = {{"type", ""},          {"username", ""},          {"password", ""},
                      {"mtu", ""},           {"mru", ""},               {"lcp_echo_interval", "60"},
                      {"lcp_echo_failure", "10"}, {"ondemand", "0"},    {"idle", "1800"}};
  for (const Row &row : rows) {
    const char *v = ReadSetting(inst, row.leaf);
    if (!std::strcmp(row.leaf, "password")) v = "";  // never handed out
    QueryAddToResponse(inst->name, response, (std::string("settings.") + row.leaf).c_str(), v ? v : row.missing);
  }
  return 0;
}

// Checks a value and writes it into the open transaction. The record and pppd are not touched; the
// command "apply" reads the configuration again. Without a transaction a known key gives 2.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) return kNoValue;
  TreeNode_s *top = inst->transaction ? inst->transaction->child : nullptr;
  const std::string path = std::string("settings/") + key;
  auto one_of = [&](std::initializer_list<const char *> keys) {
    for (const char *k : keys)
      if (!std::strcmp(key, k)) return true;
    return false;
  };
  // Read back as a word of its list or as numbers (the MTU set on the
  // interface unless empty, the echo settings and the idle time handed to
  // pppd): other text would be misread there.
  if (!std::strcmp(key, "type") && !orch::SetWord(value, {"pppoe", "pppoa"})) return orch::kSetRefused;
  if (!std::strcmp(key, "mtu") && *value && !orch::SetNumber(value, 1, 65535)) return orch::kSetRefused;
  if (one_of({"lcp_echo_interval", "lcp_echo_failure", "idle"}) && !orch::SetNumber(value, 0, UINT32_MAX))
    return orch::kSetRefused;
  if (one_of({"type", "username", "password", "mtu", "mru"})) {
    if (!top || TreeSetKeyContent(top, path.c_str(), value) != 0) {
      // The value goes to the log on failure, so a password is replaced by asterisks first.
      OrchLog(7, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key,
              !std::strcmp(key, "password") ? "********" : value);
      return 2;
    }
    return 0;
  }
  if (one_of({"lcp_echo_interval", "lcp_echo_failure", "ondemand", "idle"})) {
    TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
    // These four leaves may be absent, as ReadConfig has defaults for them, so a missing one is
    // created under "settings" before its value is set.
    if (settings && !TreeFindNode(top, path.c_str())) {
      TreeNode_s *node = TreeCreateNode();
      if (!node || TreeSetNodeName(node, key) != 0 || TreeAddChild(settings, node) != 0) {
        // Until TreeAddChild succeeds the node belongs to this function and has to be freed here.
        if (node) TreeDeleteNode(node);
        OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
        return kNoMemory;
      }
    }
    if (!top || TreeSetKeyContent(top, path.c_str(), value) != 0) {
      OrchLog(7, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
      return 2;
    }
    return 0;
  }
  OrchLog(7, "Set-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

}  // namespace

// Codes outside the table, negative ones included, still give a usable text: 21 becomes "21.
// Unknown exit code.". The text is cut to out_size, and a null or empty buffer is left alone.
extern "C" void PppoxExitReason(int code, char *out, size_t out_size) {
  if (!out || !out_size) return;
  if (code >= 0 && code < kExitReasonCount)
    std::snprintf(out, out_size, "%s", kExitReasons[code]);
  else
    std::snprintf(out, out_size, "%d. Unknown exit code.", code);
}

// Builds the password line of pppd's option file in quotes, so blanks in the password stay part of
// it. A password of a"b gives password "a\"b", and a null password gives an empty pair of quotes.
extern "C" void PppoxPasswordLine(const char *password, char *out, size_t out_size) {
  std::string line = "password \"";
  for (const char *c = password ? password : ""; *c; c++) {
    if (*c == '"' || *c == '\\') line += '\\';
    // A raw line break would end the option line inside the quotes, so it is written as a
    // backslash and the letter n.
    if (*c == '\n') {
      line += "\\n";
      continue;
    }
    line += *c;
  }
  line += '"';
  if (out && out_size) std::snprintf(out, out_size, "%s", line.c_str());
}

// Returns null when the manager cannot be allocated. The handlers keep their state in each
// instance's private_data, so one manager can serve several connections; the back-off delay is the
// part they share.
extern "C" Manager_s *CreatePPPoXOrch(void) {
  Manager_s *mgr = OrchAllocate("pppox");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
