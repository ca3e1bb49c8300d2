// Manager "tr069" (instance "tr069-0"): decides when the TR-069 client
// agent runs, starts and stops it through the process controller, opens
// its connection-request port, answers its requests for the ACS settings
// and the boot event, and after it exits carries out the firmware upgrade,
// factory reset and reboot it asked for.
#include <sys/file.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/sessionlock.h"
#include "gw/shellarg.h"
#include "log.h"
#include "nvs.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "reboot_seam.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "tr069c_orch.h"
#include "xmltree.h"

namespace tr069 {

// StartInst stores the record once the settings have been read. EventHnd, StopInst and ReportHnd
// test the result for null before they use it.
Priv *PrivOf(Instance_s *inst) { return static_cast<Priv *>(inst->private_data); }

namespace {

const char kProcess[] = "tr069";
const char kProgram[] = "/usr/bin/agent";
const uint32_t kPcFlags = 5;
const uint32_t kBadKey = 1, kBadValue = 2, kBadCommand = 2;

// Events StartInst subscribes to (any generator); StopInst keeps the three
// at the end.
const uint32_t kEvents[] = {EVT_DEFAULT_GW_ASSIGNED, EVT_DEFAULT_GW_RELEASED,   EVT_IPDIAGNOSTIC_COMPLETE,
                            EVT_TR143_DIAG_COMPLETED, EVT_WAN_TYPE_CHANGED,     EVT_WAN_DEVICE_OP,
                            EVT_INSTANCE_OP,          EVT_SETTINGS_CHANGED,     EVT_BRIDGE_IFACE_ADDED,
                            EVT_BRIDGE_IFACE_DELETED, EVT_ROUTE_ENTRY,          EVT_137,
                            EVT_DSLSTATS_CHANGE,      EVT_DEMAND_STARTED,       EVT_DEMAND_STOPPED};
// StopInst uses this as an index bound, so the order of kEvents matters: entries 0 to 10 end with
// EVT_ROUTE_ENTRY, and an event inserted before that one would push it out of the loop.
const size_t kUnsubscribed = 11;  // the first eleven, then event 137

// Key of the Get and Set tables and its leaf in the settings.
struct KeyLeaf {
  // key is matched exactly, case included; leaf is the path in the settings tree; response is the
  // name GetHandler answers with, which can differ from the key: ENABLED is answered as
  // tr069.enable.
  const char *key, *leaf, *response;
};
const KeyLeaf kLeaves[] = {
    {"ACSURL", "settings/ManagementServer/URL", "ACS.URL"},
    {"ENABLED", "settings/enable", "tr069.enable"},
    {"ACSUSERNAME", "settings/ManagementServer/Username", "ACS.USERNAME"},
    {"ACSPASSWORD", "settings/ManagementServer/Password", "ACS.PASSWORD"},
    {"CONNECTIONREQUESTURL", "settings/ManagementServer/ConnectionRequestURL", "CONNECTION.REQUEST.URL"},
    {"CONNECTIONREQUESTUSERNAME", "settings/ManagementServer/ConnectionRequestUsername",
     "CONNECTION.REQUEST.USERNAME"},
    {"CONNECTIONREQUESTPASSWORD", "settings/ManagementServer/ConnectionRequestPassword",
     "CONNECTION.REQUEST.PASSWORD"},
    {"PERIODICINFORMENABLE", "settings/ManagementServer/PeriodicInformEnable", "PERIODIC.INFORM.ENABLE"},
    {"PERIODICINFORMINTERVAL", "settings/ManagementServer/PeriodicInformInterval", "PERIODIC.INFORM.INTERVAL"},
    {"SPECVERSION", "settings/DeviceInfo/SpecVersion", "SPECVERSION"},
    {"provisioningcode", "settings/DeviceInfo/ProvisioningCode", "provisioningcode"},
};

// Null means the key is not in the table. GetHandler asks here first, SetHandler only after the
// keys that need more than a plain store.
const KeyLeaf *FindLeaf(const char *key) {
  for (const KeyLeaf &k : kLeaves)
    if (!std::strcmp(k.key, key)) return &k;
  return nullptr;
}

// Finds the "settings" node among the direct children of the open transaction. Null without a
// transaction, so TxGet then yields null and TxSet reports failure.
TreeNode_s *TxSettings(Instance_s *inst) {
  if (!inst->transaction) return nullptr;
  for (TreeNode_s *c = inst->transaction->child; c; c = c->next)
    if (c->name && !std::strcmp(c->name, "settings")) return c;
  return nullptr;
}

const char *TxGet(Instance_s *inst, const char *leaf) {
  TreeNode_s *s = TxSettings(inst);
  return s ? TreeGetKeyContent(s, leaf) : nullptr;
}

// Returns 1 when there is no settings node to write to, so that a Set which stored nothing is
// refused instead of passing for done.
int TxSet(Instance_s *inst, const char *leaf, const char *value) {
  TreeNode_s *s = TxSettings(inst);
  return s ? TreeSetKeyContent(s, leaf, value) : 1;
}

// Makes settings/DeviceInfo/ProvisioningCode in the transaction copy when a
// configuration saved without it lacks it.
void MakeProvisioningCode(Instance_s *inst) {
  TreeNode_s *s = TxSettings(inst);
  // An existing node is left alone, so repeated Sets do not add a second one.
  if (!s || TreeFindNode(s, "settings/DeviceInfo/ProvisioningCode")) return;
  TreeNode_s *info = TreeFindNode(s, "settings/DeviceInfo");
  // The parent has to exist before the leaf can be appended. The leaf starts without content;
  // SetHandler's TxSet fills it.
  if (!info) info = ConfigAppendNode(s, "DeviceInfo", nullptr);
  ConfigAppendNode(info, "ProvisioningCode", nullptr);
}

// Copies src into dst, cut to fit.
void CopyText(char *dst, size_t size, const char *src) {
  // With size 0 the subtraction below would wrap round to a huge length, and there would be no
  // room for the NUL either.
  if (size == 0) return;
  // One byte is kept for the NUL: the 64-byte cur_event takes at most 63 characters. A null src
  // gives an empty string.
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// ReadTR069Settings: enable and the configured event from the committed
// configuration.
int ReadSettings(Instance_s *inst, Priv *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    return -1;
  }
  const char *enable = TreeGetKeyContent(cfg, "settings/enable");
  // A missing enable leaf counts as disabled.
  p->enable = enable ? std::atoi(enable) : 0;
  // The text is copied because the tree is freed below. Without the leaf, cfg_event keeps what it
  // held before.
  if (const char *ev = TreeGetKeyContent(cfg, "settings/Events/Event")) CopyText(p->cfg_event, sizeof p->cfg_event, ev);
  ConfigFree(cfg);
  return 0;
}

// Rebuilds both chains from nothing. Flushing first keeps repeated starts of agent from piling up
// rules and drops those of an earlier WAN interface.
void ApplyTR069Chains(Priv *p) {
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t nat -F tr069-dnat");
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t filter -F tr069-filter");
  const char *ifname = p->has_gw ? p->gw.ifname : "";
  // The name arrived in an event payload and becomes part of a command line, so it is checked
  // first. The flushes have already been issued, so a refused name adds no rule for the port.
  if (!gw_valid_ifname(ifname)) {
    OrchLog(3, "tr069: no valid WAN interface for the connection-request rules\n");
    return;
  }
  // ACCEPT in the nat table ends that table's rules for the packet, so a later port forwarding
  // does not redirect the port away from agent.
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t nat -A tr069-dnat -i %s -p tcp --dport %d -j ACCEPT", ifname,
                   kCrPort);
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t filter -A tr069-filter -i %s -p tcp --dport %d -j ACCEPT",
                   ifname, kCrPort);
}

uint32_t StartAgent(Instance_s *inst);

// Only asks for the stop: the state stays DAEMON_STOPPING until ReportHnd hears that agent has
// ended. Returns 1 only when agent was already stopped.
uint32_t StopAgent(Instance_s *inst) {
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      OrchLog(4, "tr069 daemon is DAEMON_RUNNING and will be stopped.\n");
      PCStop(inst->name, kProcess);
      inst->daemon_state = DAEMON_STOPPING;
      return 0;
    case DAEMON_STOPPED:
      OrchLog(4, "tr069 daemon is already stopped.\n");
      return 1;
    // The stop was already requested when this state was entered. Changing the state is enough to
    // make ReportHnd leave agent stopped instead of starting it again.
    case DAEMON_RESTARTING:
      OrchLog(4, "tr069 daemon is DAEMON_RESTARTING and will be in stopping.\n");
      inst->daemon_state = DAEMON_STOPPING;
      return 0;
    default:
      OrchLog(4, "tr069 client is already being stopping.\n");
      return 0;
  }
}

// Starts agent only from the stopped state, with TR-069 enabled and a connection present. A return
// of 0 also covers the cases where nothing was started, so callers must read daemon_state to learn
// whether agent runs.
uint32_t StartAgent(Instance_s *inst) {
  Priv *p = PrivOf(inst);
  if (inst->state == INST_STOPPING) {
    OrchLog(5, "%s is being stopped\n", inst->name);
    return 0;
  }
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      OrchLog(5, "tr069 client is already running\n");
      return 0;
    case DAEMON_RESTARTING:
      OrchLog(5, "tr069 client is restarting\n");
      return 0;
    // The old process has not ended yet, so no second one is started; ReportHnd does it when the
    // exit is reported.
    case DAEMON_STOPPING:
      OrchLog(5, "tr069 client is stopping revert to restarting\n");
      inst->daemon_state = DAEMON_RESTARTING;
      return 0;
    default:
      break;
  }
  OrchLog(5, "tr069 client is stopped\n");
  if (!p->enable) {
    OrchLog(5, "tr069 is not enabled\n");
    return 0;
  }
  // FirstStart sets connection, and the expiry of kTimerDummy clears it.
  if (!p->connection) {
    OrchLog(5, "There is no active connection\n");
    return 0;
  }
  // Must come before PCStart: a stored download that never ran is turned into a failed transfer
  // record, which is then in place when agent comes up.
  CheckPendingDownload(false, nullptr);
  PCStart(inst->name, kPcFlags, kProcess, kProgram, 0, nullptr, 0, nullptr);
  inst->daemon_state = DAEMON_RUNNING;
  ApplyTR069Chains(p);
  // Timer periods are in milliseconds, and the last argument tells a repeating timer (1) from a
  // single one (0). This one fires once, after 15 seconds.
  TimerCreate(inst->name, kTimerFirstInformWait, 15000, 0);
  // Changes were left unsent, so agent gets 30 seconds before they are posted. Deleting first
  // leaves one timer of this id.
  if (p->pending_flag) {
    TimerDelete(inst->name, kTimerNotification);
    TimerCreate(inst->name, kTimerNotification, 30000, 0);
  }
  // Repeats every 10 seconds. A restart through ReportHnd reaches this point with the previous
  // timer still set, hence the delete.
  TimerDelete(inst->name, kTimerQueries);
  TimerCreate(inst->name, kTimerQueries, 10000, 1);
  return 0;
}

// agent's session lock, taken to stop agent between its sessions: false
// while a session holds it. Without the file nothing can wait for it.
bool TakeSessionLock(Priv *p) {
  // Already held since an earlier call; opening the file again would give a second descriptor that
  // competes with the first.
  if (p->session_lock >= 0) return true;
  int fd = gw_session_lock_open();
  if (fd < 0) return true;
  // LOCK_NB because orch has a single thread, which must not sleep here until a session ends. Any
  // failure of flock counts as a session in progress.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // The descriptor stays open on purpose, since closing it would give up the lock.
  p->session_lock = fd;
  return true;
}

// agent has ended: its next session may begin.
void ReleaseSessionLock(Priv *p) {
  if (p->session_lock < 0) return;
  // Closing the descriptor drops the flock. The -1 below keeps it from being closed twice and lets
  // the next TakeSessionLock open the file anew.
  close(p->session_lock);
  p->session_lock = -1;
}

// Clears the flag and its timer together, so neither outlives the other. It is also called when no
// restart is waiting.
void StopWaiting(Instance_s *inst, Priv *p) {
  p->restart_waits = false;
  TimerDelete(inst->name, kTimerSessionWait);
}

// The stop of a restart, once agent is between sessions (it holds the
// session lock until its session's save, tasks and apply are done); until
// then the restart waits, checked each second.
void StopForRestart(Instance_s *inst, Priv *p) {
  if (!TakeSessionLock(p)) {
    // This function runs again on each tick of the timer it creates, so the flag limits the log
    // line and the TimerCreate to the first try. Meanwhile daemon_state stays DAEMON_RUNNING,
    // which TimerExpired and ReportHnd rely on.
    if (!p->restart_waits) {
      OrchLog(5, "tr069 client is in a session: its restart waits for the session's end\n");
      p->restart_waits = true;
      TimerCreate(inst->name, kTimerSessionWait, 1000, 1);
    }
    return;
  }
  StopWaiting(inst, p);
  // The lock, where one could be taken, is still held here and stays so until ReportHnd releases
  // it, so agent cannot begin a session between the check and its end.
  PCStop(inst->name, kProcess);
  inst->daemon_state = DAEMON_RESTARTING;
}

// Brings agent down and up again from whatever state it is in. The new start happens in ReportHnd,
// except when agent is already stopped and StartAgent can be called directly.
uint32_t RestartAgent(Instance_s *inst) {
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      StopForRestart(inst, PrivOf(inst));
      break;
    case DAEMON_STOPPED:
      if (inst->state == INST_RUNNING) StartAgent(inst);
      break;
    case DAEMON_RESTARTING:
      OrchLog(4, "tr069 client is being restarted, do nothing\n");
      break;
    default:
      OrchLog(4, "tr069 client is already stopping");
      // Turns the stop under way into a restart, but not while the instance itself is going down.
      if (inst->state == INST_RUNNING) inst->daemon_state = DAEMON_RESTARTING;
      break;
  }
  return 0;
}

// The answer comes later as EVT_DHCPS_LEASES, whose array EventHnd has to free.
void QueryLeases(Instance_s *inst) {
  EMgrSendEvent(EVT_QUERY_LEASES, EVT_PRIORITY_NORMAL, inst->name, "dhcps-0", nullptr, 0);
}

// Runs 30 seconds after the last gateway assignment: restarts a running agent, otherwise marks the
// connection present and starts it, unless an on-demand period is in force.
int32_t FirstStart(Instance_s *inst, Priv *p) {
  QueryLeases(inst);
  OrchLog(7, "TIMER_ID_TR069_FIRST_START received\n");
  CopyText(p->cur_event, sizeof p->cur_event, p->cfg_event);
  TimerDelete(inst->name, kTimerFirstStart);
  // Back to 0, meaning no first start is pending, so the next gateway assignment takes the branch
  // that counts afresh.
  p->gw_counter--;
  if (inst->daemon_state == DAEMON_RUNNING) {
    RestartAgent(inst);
    OrchLog(7, " equal to  DAEMON_RUNNING but it should be restarted \n");
    return 0;
  }
  OrchLog(7, " different than DAEMON_RUNNING \n");
  if (p->on_demand) {
    OrchLog(7, " different than  PPP_ONDEMAND_STOPPED\n");
    return 0;
  }
  OrchLog(7, " equal to  PPP_ONDEMAND_STOPPED\n");
  // Has to be set before StartAgent, which starts nothing without it.
  p->connection = 1;
  if (StartAgent(inst) == 0) {
    OrchLog(7, "tr069 client start succeeded\n\n");
    return 0;
  }
  OrchLog(3, "tr069 client start failed\n");
  return 1;
}

int32_t TimerExpired(Instance_s *inst, Priv *p, const Event_s *evt) {
  OrchLog(7, "EVT_TIMER_EXPIRED received\n");
  uint32_t id = 0;
  // A missing or short payload leaves id at 0, which matches no timer below and is ignored.
  if (evt->data && evt->size >= sizeof id) std::memcpy(&id, evt->data, sizeof id);
  switch (id) {
    case kTimerFirstStart:
      return FirstStart(inst, p);
    case kTimerFirstInformWait:
      OrchLog(7, "TIMER_ID_TR069_FIRST_INFORM_WAIT received\n");
      TimerDelete(inst->name, kTimerFirstInformWait);
      return DelayedDownloadWindowCheck(inst);
    case kTimerDownloadDelay:
      // The fired timer is gone; other delayed downloads keep theirs.
      OrchLog(7, "TIMER_ID_TR069_DOWNLOAD_DELAY_RMTX received\n");
      DelayedDownloadTimer(inst);
      return 0;
    case kTimerDummy:
      OrchLog(7, "TIMER_ID_TR069_DUMMY received\n");
      // The gateway was released 30 seconds ago and this timer was not cancelled. With connection
      // at 0, StartAgent refuses until FirstStart runs again.
      p->connection = 0;
      TimerDelete(inst->name, kTimerQueries);
      TimerDelete(inst->name, kTimerDummy);
      if (inst->daemon_state != DAEMON_STOPPED) StopAgent(inst);
      return 0;
    case kTimerNotification:
      OrchLog(7, "TIMER_ID_TR069_NOTIFICATION received\n");
      // With agent down nothing is sent now; StartAgent sets this timer again when pending_flag is
      // set.
      if (inst->daemon_state == DAEMON_RUNNING) SendPendingChanges(inst, p);
      return 0;
    case kTimerQueries:
      OrchLog(7, "TIMER_ID_TR069_QUERIES received\n");
      QueryLeases(inst);
      return 0;
    case kTimerSessionWait:
      // A stop meanwhile ends the wait: agent is stopped, not restarted.
      if (p->restart_waits && inst->daemon_state == DAEMON_RUNNING)
        StopForRestart(inst, p);
      else
        StopWaiting(inst, p);
      return 0;
    default:
      return 0;
  }
}

// Payload of EVT_DHCPS_LEASES: the receiver owns the array.
struct Leases {
  uint32_t count;
  void *entries;
};

// Cases that return deal with their event completely. Those that break go on to MatchEvent, which
// compares the event with the notification list.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *evt) {
  Priv *p = PrivOf(inst);
  if (!p) return -1;
  switch (evt->type) {
    case EVT_TIMER_EXPIRED:
      return TimerExpired(inst, p, evt);
    case EVT_DEFAULT_GW_ASSIGNED:
      OrchLog(7, "EVT_DEFAULT_GW_ASSIGNED received\n");
      // Cleared first, so a payload shorter than the structure leaves zeros instead of values of
      // the previous gateway.
      p->gw = IpInfo_s{};
      if (evt->data) std::memcpy(&p->gw, evt->data, std::min<size_t>(evt->size, sizeof p->gw));
      p->gw.ifname[sizeof p->gw.ifname - 1] = '\0';
      p->has_gw = evt->data != nullptr;
      // The gateway is recorded even when TR-069 is disabled; only the start timer is skipped.
      if (!p->enable) return 0;
      // Each assignment restarts the 30-second wait, so a burst leads to one start: with
      // assignments at 0 and 20 seconds, FirstStart runs at 50.
      if (p->gw_counter == 0) {
        TimerCreate(inst->name, kTimerFirstStart, 30000, 0);
        p->gw_counter = 1;
      } else {
        TimerDelete(inst->name, kTimerDummy);
        TimerDelete(inst->name, kTimerFirstStart);
        TimerCreate(inst->name, kTimerFirstStart, 30000, 0);
      }
      return 0;
    case EVT_DEFAULT_GW_RELEASED:
      OrchLog(7, "EVT_DEFAULT_GW_RELEASED received\n");
      // agent is not stopped at once; that is left to the timer's expiry.
      TimerCreate(inst->name, kTimerDummy, 30000, 0);
      return 0;
    case EVT_DEMAND_STARTED:
      OrchLog(7, "EVT_DEMAND_STARTED received\n");
      // While this is set, FirstStart does not start agent. EVT_DEMAND_STOPPED only clears it
      // again and starts nothing by itself.
      p->on_demand = 1;
      TimerDelete(inst->name, kTimerFirstStart);
      if (inst->daemon_state != DAEMON_STOPPED) StopAgent(inst);
      return 0;
    case EVT_DEMAND_STOPPED:
      OrchLog(7, "EVT_DEMAND_STOPPED received\n");
      p->on_demand = 0;
      return 0;
    case EVT_IPDIAGNOSTIC_COMPLETE:
      OrchLog(7, "EVT_IPDIAGNOSTIC_COMPLETE received\n");
      // The result is written before the message is posted, so agent finds it when it reads the
      // message.
      IpPingWriteResult(evt->data, evt->size);
      PostToAgent("12");
      std::printf("EVT_IPDIAGNOSTIC_COMPLETE received");
      std::fflush(stdout);
      return 0;
    case EVT_TR143_DIAG_COMPLETED:
      OrchLog(7, "EVT_TR143_DIAG_COMPLETED received\n");
      PostToAgent("13");
      return 0;
    case EVT_137:
      Opt125WriteFile(evt->data, evt->size);
      return 0;
    case EVT_DHCPS_LEASES: {
      OrchLog(7, "EVT_DHCPS_LEASES received\n");
      // Only a reply directed here carries an array of its own.
      if (evt->data && evt->size >= sizeof(Leases) && !std::strcmp(evt->destination, inst->name)) {
        Leases l;
        // The payload is raw bytes, so it is copied into a properly aligned structure before the
        // pointer is used.
        std::memcpy(&l, evt->data, sizeof l);
        std::free(l.entries);
      }
      return 0;
    }
    case EVT_SETTINGS_CHANGED:
      OrchLog(7, "EVT_SETTINGS_CHANGED received\n");
      break;
    case EVT_INSTANCE_OP:
      OrchLog(7, "EVT_INSTANCE_OP received\n");
      break;
    case EVT_IP_ASSIGNED:
      OrchLog(7, "EVT_IP_ASSIGNED received\n");
      break;
    case EVT_IP_RELEASED:
      OrchLog(7, "EVT_IP_RELEASED received\n");
      break;
    case EVT_DHCPS_LEASES_CHANGED:
      break;
    case EVT_BRIDGE_IFACE_ADDED:
    case EVT_BRIDGE_IFACE_DELETED:
      OrchLog(7, "EVT_BRIDGE_IFACE_DELETED received\n");
      break;
    case EVT_DSLSTATS_CHANGE:
      OrchLog(7, "EVT_DSLSTATS_CHANGE received\n");
      break;
    case EVT_WAN_TYPE_CHANGED:
      OrchLog(7, "EVT_WAN_TYPE_CHANGED received\n");
      break;
    case EVT_WAN_DEVICE_OP:
      OrchLog(7, "EVT_WAN_DEVICE_OP received\n");
      break;
    default:
      OrchLog(7, "default received\n");
      break;
  }
  // Events without a case above get here too, because RefreshNotiList can subscribe to further
  // ones named in noti.conf.
  MatchEvent(inst, p, evt);
  return 0;
}

// Prepares the record and the subscriptions but does not start agent; that follows from a gateway
// assignment. On failure the record is deleted and private_data is left as it was.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  Priv *p = new (std::nothrow) Priv();
  if (!p) return 1;
  if (ReadSettings(inst, p) != 0) {
    OrchLog(3, "Couldn't read config %s\n", inst->name);
    delete p;
    return 1;
  }
  int code = ReadEventConf();
  int w = 0;
  // Without a readable code the configured event is written. A stored 0, the bootstrap event, is
  // kept; any other code becomes 1, so a stored 4 turns into 1.
  if (code == -1) w = WriteEventConf(ConvertEventWordToIntCode(p->cfg_event));
  else if (code != 0) w = WriteEventConf(1);
  if (w != 0) OrchLog(3, "Couldnt write to event.conf file \n");
  // Set before the subscriptions below, since EventHnd rejects events while there is no record.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  p->on_demand = 0;
  p->gw_counter = 0;
  for (uint32_t e : kEvents) EMgrSubcribeToEvent(e, nullptr, inst->name);
  return 0;
}

// Ends at once only if agent is already stopped. Otherwise the state INST_STOPPING tells ReportHnd
// to finish the stop when agent's exit is reported, and keeps StartAgent from starting it
// meanwhile.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  Priv *p = PrivOf(inst);
  if (p) p->gw_counter = 0;
  TimerDelete(inst->name, kTimerFirstStart);
  TimerDelete(inst->name, kTimerNotification);
  TimerDelete(inst->name, kTimerQueries);
  if (p) StopWaiting(inst, p);
  for (size_t i = 0; i < kUnsubscribed; i++) EMgrUnsubcribeFromEvent(kEvents[i], nullptr, inst->name);
  if (p)
    for (const NotiEntry &e : p->noti)
      if (e.event_id) EMgrUnsubcribeFromEvent(e.event_id, e.instance.c_str(), inst->name);
  EMgrUnsubcribeFromEvent(EVT_137, nullptr, inst->name);
  StopAgent(inst);
  inst->state = INST_STOPPING;
  if (inst->daemon_state != DAEMON_STOPPED) return 0;
  DecideDaemonRestart(inst);
  return 0;
}

// Answers from the open transaction's copy of the settings, so values set in the same transaction
// are already visible.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (const KeyLeaf *k = FindLeaf(key)) {
    QueryAddToResponse(inst->name, response, k->response, TxGet(inst, k->leaf));
    return 0;
  }
  if (!std::strcmp(key, "EVENT")) {
    int code = ReadEventConf();
    // The event file comes first; the settings are used only when it gives no code.
    const char *text = code == -1 ? TxGet(inst, "settings/Events/Event") : EventCodeText(code);
    // A code without a text adds nothing to the response, yet the request still succeeds.
    if (code == -1 || text) QueryAddToResponse(inst->name, response, "EVENT", text);
    return 0;
  }
  if (!std::strcmp(key, "AGENTSYSLOGSERVERIP")) return GetLoggerConf(inst, response);
  if (!std::strcmp(key, "update_managementserver_info")) return WriteServerInfo(inst, response);
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return kBadKey;
}

uint32_t SetFailed(Instance_s *inst, const char *key, const char *value) {
  // Both passwords are logged as empty text, and a URL has its password masked, so a failed Set
  // leaves no credentials in the log.
  bool secret = !std::strcmp(key, "ACSPASSWORD") || !std::strcmp(key, "CONNECTIONREQUESTPASSWORD");
  std::string shown = secret ? "" : !std::strcmp(key, "ACSURL") ? HideUrlPassword(value) : value;
  OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, shown.c_str());
  return kBadValue;
}

uint32_t SetAcsUrl(Instance_s *inst, Priv *p, const char *value) {
  const char *leaf = "settings/ManagementServer/URL";
  const char *was = TxGet(inst, leaf);
  bool had = was != nullptr;
  // Copied before TxSet, because the tree's own string may not outlast the change and is still
  // needed for the log and the comparison.
  std::string old = had ? was : "";
  int w = TxSet(inst, leaf, value);
  OrchLog(2, "!!! ACS URL OLD  : %s, new : %s \n", HideUrlPassword(old).c_str(), HideUrlPassword(value).c_str());
  if (w != 0) return SetFailed(inst, "ACSURL", value);
  // Storing the same URL again must not raise a new bootstrap. A URL that had no earlier value
  // counts as changed, even when it is empty.
  if (had && old == value) return 0;
  OrchLog(7, "ACS URL has changed");
  uint32_t r = 0;
  if (WriteEventConf(0) != 0) {
    // Fallback when the event file cannot be written: the event goes into the settings, where
    // GetHandler looks when the file gives no code.
    if (TxSet(inst, "settings/Events/Event", "0 BOOTSTRAP") != 0) r = SetFailed(inst, "ACSURL", value);
    OrchLog(3, "Couldnt write to event.conf file in acs url change \n");
  }
  CopyText(p->cur_event, sizeof p->cur_event, "0 BOOTSTRAP");
  return r;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  Priv *p = PrivOf(inst);
  // ACSURL is also in kLeaves. It must be caught before FindLeaf, or a changed URL would be stored
  // without raising the bootstrap event.
  if (!std::strcmp(key, "ACSURL")) return SetAcsUrl(inst, p, value);
  if (!std::strcmp(key, "EVENT")) {
    // The event normally goes to the file alone; the transaction is written only if that fails.
    if (WriteEventConf(ConvertEventWordToIntCode(value)) != 0) {
      OrchLog(3, "Couldnt write to event.conf file \n");
      if (TxSet(inst, "settings/Events/Event", value) != 0) return SetFailed(inst, key, value);
    }
    return 0;
  }
  if (!std::strcmp(key, "AGENTSYSLOGSERVERIP")) return SetLoggerConf(value);
  // The agent reads the interval back as a number of seconds (0: none).
  if (!std::strcmp(key, "PERIODICINFORMINTERVAL") && !orch::SetNumber(value, 0, INT32_MAX)) return orch::kSetRefused;
  if (!std::strcmp(key, "provisioningcode")) MakeProvisioningCode(inst);
  if (const KeyLeaf *k = FindLeaf(key)) return TxSet(inst, k->leaf, value) == 0 ? 0 : SetFailed(inst, key, value);
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return kBadKey;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  Priv *p = PrivOf(inst);
  if (!std::strcmp(key, "getEvent")) {
    // Answers with the event text held in memory, which can differ from the stored one that Get
    // "EVENT" reads.
    QueryAddToResponse(inst->name, response, "Event", p->cur_event);
    return 0;
  }
  if (!std::strcmp(key, "getCRPort")) {
    QueryAddToResponse(inst->name, response, "CR Port", std::to_string(kCrPort).c_str());
    return 0;
  }
  OrchLog(1, "Query Not Applicable \n");
  return 1;
}

void SleepSeconds(int s) {
  struct timespec left = {s, 0};
  // nanosleep puts the time left back into left, so a signal neither shortens the wait nor starts
  // it over.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  Priv *p = PrivOf(inst);
  const char *v = value ? value : "";
  if (!std::strcmp(key, "apply")) {
    if (ReadSettings(inst, p) != 0) {
      OrchLog(3, "Couldn't read config %s\n", inst->name);
      return 1;
    }
    TimerDelete(inst->name, kTimerDummy);
    // The counter and the first-start timer are reset together, as 0 has to mean that none is
    // pending.
    p->gw_counter = 0;
    TimerDelete(inst->name, kTimerFirstStart);
    TimerDelete(inst->name, kTimerQueries);
    // This also carries out disabling: with enable now 0, a running agent is stopped, and after
    // its exit StartAgent declines to start it.
    RestartAgent(inst);
    return 0;
  }
  if (!std::strcmp(key, "asd_save")) {
    ASDStore();
    return 0;
  }
  if (!std::strcmp(key, "config_save")) {
    int r = __ConfigStore(gw::path("/var/tr069/download/config").c_str(), "CommandHnd", __LINE__);
    if (r != 0) {
      OrchLog(3, "Couldn't write default config\n");
      return 1;
    }
    return 0;
  }
  if (!std::strcmp(key, "download")) {
    // Set before the stop, because the upgrade itself runs in ReportHnd once agent has exited.
    p->download_state = 1;
    // orch has one thread, so it handles nothing else during these five seconds.
    SleepSeconds(5);
    StopAgent(inst);
    return 0;
  }
  if (!std::strcmp(key, "send_cli")) {
    if (IsAgentRunning() == 0) PostToAgent(v);
    return 0;
  }
  if (!std::strcmp(key, "reboot")) {
    p->reboot_flag = 1;
    StopAgent(inst);
    return 0;
  }
  if (!std::strcmp(key, "freset")) {
    // Only notes the request and does not stop agent; the reset is done when agent's end is next
    // reported.
    p->freset = 1;
    return 0;
  }
  if (!std::strcmp(key, "delayeddtimer")) {
    DelayedDownloadArm(inst, v);
    return 0;
  }
  if (!std::strcmp(key, "refresh_noti")) {
    RefreshNotiList(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "list_noti")) {
    ListNoti(p);
    return 0;
  }
  if (!std::strcmp(key, "GPV")) {
    std::string text = std::string("99 ") + (*v ? v : "InternetGatewayDevice.");
    // The limit includes the three characters of the "99 " prefix, which leaves 252 for the path.
    if (text.size() > 255) text.resize(255);
    PostToAgent(text);
    return 0;
  }
  OrchLog(3, "Command Not Applicable \n");
  return kBadCommand;
}

// Completes whatever was waiting for agent's end, in a fixed order: upgrade, factory reset,
// reboot, then the next daemon state. Reports other than "exit", "stop" and "signal" change
// nothing.
uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *report) {
  Priv *p = PrivOf(inst);
  OrchLog(7, "tr069 report %s:%s\n", report->key, report->value);
  if (std::strcmp(report->process, kProcess) != 0) return 1;
  if (std::strcmp(report->key, "exit") && std::strcmp(report->key, "stop") && std::strcmp(report->key, "signal"))
    return 0;
  if (!p) return 1;
  OrchLog(7, "tr069 client exited with code=%s\n", report->value);
  OrchLog(7, "pstPriv->enDownloadState%d\n", p->download_state);
  // Released before a new start below, as agent could not begin a session while orch still held
  // the lock.
  ReleaseSessionLock(p);
  // agent ended by itself while its restart waited: it starts again.
  if (p->restart_waits && inst->daemon_state == DAEMON_RUNNING) inst->daemon_state = DAEMON_RESTARTING;
  StopWaiting(inst, p);
  // Each flag is acted on once: a later exit of agent repeats nothing.
  if (p->download_state == 1) {
    p->download_state = 0;
    std::vector<std::string> cmd;
    if (CheckPendingDownload(true, &cmd) == 0 && !cmd.empty()) {
      std::vector<const char *> argv;
      // The pointers refer to the strings in cmd, which therefore has to stay unchanged until the
      // tool has returned.
      for (const std::string &a : cmd) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      UpgradeFinished(ExecTimedArgv(__FILE__, __LINE__, argv.data()));
    }
  }
  // Kept in a local because the flag is cleared before the reboot step, which still needs to know
  // whether a reset took place.
  bool reset = p->freset == 1;
  if (reset) {
    p->freset = 0;
    FactoryResetFiles(inst);
  }
  if (p->reboot_flag == 1) {
    p->reboot_flag = 0;
    if (!reset) ASDStore();
    gw_reboot(RB_AUTOBOOT);
  }
  if (inst->state == INST_STOPPING) {
    // The stop of the instance waited for agent's end.
    DecideDaemonRestart(inst);
  } else if (inst->daemon_state == DAEMON_RESTARTING) {
    // Must be set before the call: StartAgent returns early in the state DAEMON_RESTARTING.
    inst->daemon_state = DAEMON_STOPPED;
    StartAgent(inst);
  } else {
    inst->daemon_state = DAEMON_STOPPED;
  }
  return 0;
}

void Release(Manager_s *, void *data) {
  Priv *p = static_cast<Priv *>(data);
  // Deleting the record does not close the descriptor, so the lock is given up first.
  if (p) ReleaseSessionLock(p);
  delete p;
}

}  // namespace
}  // namespace tr069

// The handlers have internal linkage, so orch reaches them only through the pointers set here.
// Returns null when the manager cannot be allocated.
extern "C" Manager_s *CreateTR069ModuleOrch(void) {
  using namespace tr069;
  Manager_s *mgr = OrchAllocate("tr069");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  mgr->ReleaseHnd = Release;
  return mgr;
}
