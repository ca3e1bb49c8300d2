// Manager "upnp": miniupnpd, its configuration file, the MINIUPNPD jumps of
// the default gateway's interface and the answers to the daemon's queries.
// See upnp_orch.h.
#include "upnp_orch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boardinfo.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "gw/shellarg.h"
#include "log.h"
#include "msgqueue.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Keeps the daemon running in step with the LAN address and settings, and answers what it asks
// about the link. EVT_IP_ASSIGNED leads through RestartStep to StartStep, which writes the
// configuration and hands the program to the process client. Lines the daemon prints come back to
// ReportHnd, which answers over a message queue, at once from the record or, for the rx and tx
// counters, later through EventHnd. daemon_state and sup track the process, while inst->state
// tells a final stop from a restart. Gateway events separately maintain the iptables jumps and the
// connection status.
const char kProcess[] = "miniupnpd";
const char kProgram[] = "/usr/bin/miniupnpd";
const char kConfFile[] = "/var/tmp/miniupnpd.conf";
const char kDefaultUpc[] = "000000000000";  // the build's UPC when the board has none of 12 characters
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 5;
const uint32_t kNoValue = 22;

// ReadConfig refills the settings and board texts; wan_if, lan_addr, the rates and conn_status
// come from events and survive it. wan_if is empty while no gateway is known, router_mode is -1
// until route-0 has answered, and dsl_subscribed records whether there are DSL subscriptions to
// undo.
struct UpnpPrivate_s {
  uint32_t enabled;
  char wan_if[16];
  char lan_inst[32];
  char lan_addr[32];
  char friendly[32];
  char serial[32];
  char upc[16];
  char mac[32];
  uint32_t pf;
  int32_t router_mode;
  int32_t down_rate, up_rate;
  int32_t conn_status;
  uint8_t dsl_subscribed;
  DaemonSup_s sup;
};

using orch::SetText;

UpnpPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<UpnpPrivate_s *>(inst->private_data) : nullptr;
}

using orch::Is;

// "0", the empty text and anything else that reads as the number 0.
bool ReadsZero(const char *v) { return v && std::atoi(v) == 0; }

const char *StatusText(int32_t s) {
  switch (s) {
    case 0: return "Disconnected";
    case 1: return "Unconfigured";
    case 2: return "Connected";
    default: return "ErrorState";
  }
}

// The type says which question the text answers: 3 rx and 4 tx counters, 5 interface name, 6
// downlink and 7 uplink rate, 8 connection status.
void Post(long type, const char *text) {
  int q = CreateQueue(".", 81, 944);
  SendMessage(q, type, text);
}

void SubscribeLan(bool on, Instance_s *inst, const char *lan) {
  for (uint32_t t : {EVT_IP_ASSIGNED, EVT_IP_RELEASED}) {
    if (on) EMgrSubcribeToEvent(t, lan, inst->name);
    else EMgrUnsubcribeFromEvent(t, lan, inst->name);
  }
}

// Needs lan_inst and dsl_subscribed, so it has to run while the record still exists.
void Unsubscribe(Instance_s *inst, UpnpPrivate_s *p) {
  EMgrUnsubcribeFromEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrUnsubcribeFromEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  EMgrUnsubcribeFromEvent(EVT_RESP_ROUTER_MODE, nullptr, inst->name);
  SubscribeLan(false, inst, p->lan_inst);
  if (p->dsl_subscribed) {
    EMgrUnsubcribeFromEvent(EVT_DSL_UP, "dsl-0", inst->name);
    EMgrUnsubcribeFromEvent(EVT_DSL_DOWN, "dsl-0", inst->name);
  }
}

// A board variable, or the fallback when it is empty.
void Board(char *out, size_t n, const char *name, const char *fallback) {
  char *v = BSDGet(name);
  PayloadSetText(out, n, v && *v ? v : fallback);
  std::free(v);
}

// Settings and board data into the record; the link state stays.
bool ReadConfig(Instance_s *inst, UpnpPrivate_s *p) {
  // The only failure comes before anything is written, so after a false return the record still
  // holds its former settings.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    return false;
  }
  const char *lan = TreeGetKeyContent(cfg, "settings/lan");
  SetText(p->lan_inst, lan && *lan ? lan : "lan-0");
  // A missing setting counts as on, because ReadsZero is false for null; "0" or a text such as
  // "no" turns it off. The same holds for "settings/enabled" below.
  p->pf = ReadsZero(TreeGetKeyContent(cfg, "settings/enablePF")) ? 0 : 1;
  BSDProductNameGet(p->friendly);
  OrchLog(6, "UPnP Friendly Name '%s'\n", p->friendly);
  p->enabled = ReadsZero(TreeGetKeyContent(cfg, "settings/enabled")) ? 0 : 1;
  ConfigFree(cfg);
  Board(p->serial, sizeof p->serial, "SERIAL_NUMBER", "00000000");
  char *upc = BSDGet("UPC");
  SetText(p->upc, upc && std::strlen(upc) == 12 ? upc : kDefaultUpc);
  std::free(upc);
  Board(p->mac, sizeof p->mac, "MAC_ETH_0", "00:00:00:00:00:00");
  return true;
}

bool WriteConf(const UpnpPrivate_s *p) {
  std::string c = "ext_ifname=ppp0\nport=5555\nsystem_uptime=yes\nnotify_interval=60\nclean_ruleset_interval=600\n";
  c += std::string("uuid=") + p->mac + "\nfriendly_name=" + p->friendly + "\nserial=" + p->serial +
       "\nupc=" + p->upc + "\nmodel_number=1\nenable_log=0\n";
  // miniupnpd takes the first rule that matches, so the allow lines must precede the final deny.
  // With pf 1 the two ranges leave out ports 0 to 1023 and 8080, which the deny then catches; with
  // pf 0 the deny stands alone and no mapping is granted.
  if (p->pf == 1) c += "allow 1024-8079 0.0.0.0/0 1024-8079\nallow 8081-65535 0.0.0.0/0 8081-65535\n";
  c += "deny 0-65535 0.0.0.0/0 0-65535\n";
  return gw::write_file(gw::path(kConfFile), c.data(), c.size(), 0644) == 0;
}

// After an apply with enabled 0 the restart ends here: the old process is gone and no new one
// follows. The configuration file is written afresh before each start, so it matches the record.
void StartStep(Instance_s *inst, UpnpPrivate_s *p) {
  if (!p->enabled) {
    OrchLog(4, "upnp is disabled. Returning!\n");
    return;
  }
  if (inst->state == INST_STOPPING) {
    OrchLog(4, "Instance is being stopped\n");
    return;
  }
  if (inst->daemon_state == DAEMON_RUNNING) {
    OrchLog(4, "upnp is already running\n");
    return;
  }
  if (!WriteConf(p)) {
    OrchLog(3, "Could not create upnp.conf file!\n");
    return;
  }
  // The 15 and 6 in the PCStart call are the lengths of argv and kPatterns, which carry no end
  // mark; an entry added to either needs its count changed too. The first text of a pattern is the
  // key that ReportHnd compares.
  const char *argv[] = {"-f", "/etc/miniupnpd/miniupnpd.conf", "-a", p->lan_addr, "-n", p->friendly,
                        "-s", p->serial, "-u", p->mac, "-P", "/var/run/miniupnpd.pid",
                        "-m", "1.0.0.11", "-d"};
  static const ReportPattern_s kPatterns[] = {
      {"ext_if_name", "query_ext_if_name(.*)"},     {"conn_stat", "query_connection_status(.*)"},
      {"uplink_rate", "query_uplink_rate(.*)"},     {"downlink_rate", "query_downlink_rate(.*)"},
      {"rx_stat", "query_rx_stats(.*)"},            {"tx_stat", "query_tx_stats(.*)"}};
  uint32_t rc = PCStart(inst->name, kProcFlags, kProcess, kProgram, 15, argv, 6, kPatterns);
  DaemonStarted(inst, &p->sup, rc);
}

// The record is gone afterwards, so p must not be used again; the callers return at once.
void FinishStop(Instance_s *inst, UpnpPrivate_s *p) {
  Unsubscribe(inst, p);
  DecideDaemonRestart(inst);  // frees the record, tells devmgr-0
}

// When DaemonStop returns true the end follows immediately, and p may be gone on return. Otherwise
// the work goes on in ReportHnd once the exit is reported.
void StopStep(Instance_s *inst, UpnpPrivate_s *p) {
  if (DaemonStop(inst, &p->sup)) FinishStop(inst, p);
}

// Serves a new LAN address, the retry timer and the apply and restart commands alike. From
// DAEMON_STOPPED the pending retry is cancelled first, or it would fire later and restart the
// daemon just started.
void RestartStep(Instance_s *inst, UpnpPrivate_s *p) {
  switch (inst->daemon_state) {
    case DAEMON_STOPPED:
      TimerDelete(inst->name, kRetryTimer);
      StartStep(inst, p);
      return;
    case DAEMON_RESTARTING:
      OrchLog(4, "UPNPD is being restarted. do nothing\n");
      return;
    default:
      // Running: stopped and started again at its end. Stopping: a new LAN
      // address must not be lost, so its end starts it again too.
      DaemonRestart(inst, &p->sup, 0);
      return;
  }
}

// The two jumps of an interface into the MINIUPNPD chains: "-C" (0 when
// present), "-A" or "-D".
// A check that finds nothing is no error: its complaint is not shown.
int Jump(const char *op, const char *ifname, bool nat) {
  const char *quiet = std::strcmp(op, "-C") == 0 ? " 2>/dev/null" : "";
  if (nat)
    return ExecTimedCommand(__FILE__, __LINE__, "iptables -t nat %s PREROUTING -i %s -j MINIUPNPD%s", op, ifname, quiet);
  return ExecTimedCommand(__FILE__, __LINE__, "iptables -t filter %s FORWARD -i %s -j MINIUPNPD%s", op, ifname, quiet);
}

// Removes duplicates too: with two equal jumps in a table, -C and -D succeed twice, then the third
// -C fails and ends the loop. A failing -D ends it as well, so it cannot spin for ever.
void RemoveJumps(const char *ifname) {
  if (!*ifname || !gw_valid_ifname(ifname)) return;
  for (bool nat : {true, false})
    while (Jump("-C", ifname, nat) == 0 && Jump("-D", ifname, nat) == 0) {
    }
}

// Empties the two chains, and with them the daemon's port mappings; the jumps into the chains
// stay.
void Flush() {
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t filter -F MINIUPNPD");
  ExecTimedCommand(__FILE__, __LINE__, "iptables -t nat -F MINIUPNPD");
}

// Does not start the daemon: that waits for EVT_IP_ASSIGNED, which brings the LAN address.
// Subscriptions come before the queries, so that an answer sent as an event finds its subscriber.
// After a failure (3 memory, 4 configuration) no record is attached.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<UpnpPrivate_s *>(std::calloc(1, sizeof(UpnpPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (!ReadConfig(inst, p)) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  p->sup.process = kProcess;
  p->sup.program = "UPnPD";
  p->sup.timer = kRetryTimer;
  inst->private_data = p;
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  SubscribeLan(true, inst, p->lan_inst);
  EMgrSubcribeToEvent(EVT_RESP_ROUTER_MODE, nullptr, inst->name);
  p->router_mode = -1;
  EMgrSendEvent(EVT_QUERY_ROUTER_MODE, EVT_PRIORITY_NORMAL, inst->name, "route-0", nullptr, 0);
  EMgrSendEvent(EVT_QUERY_IP_ADDR, EVT_PRIORITY_NORMAL, inst->name, p->lan_inst, nullptr, 0);
  EMgrSendEvent(EVT_QUERY_DSL_LINK, EVT_PRIORITY_NORMAL, inst->name, "dsl-0", nullptr, 0);
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  p->conn_status = 0;
  return 0;
}

// INST_STOPPING is set first: it keeps StartStep from starting the daemon again and makes
// ReportHnd finish the stop when the exit is reported.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPING;
  UpnpPrivate_s *p = Priv(inst);
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  StopStep(inst, p);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  UpnpPrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_DEFAULT_GW_ASSIGNED: {
      char ifname[16];
      // The name is checked because it goes into iptables command lines. A refused one leaves the
      // jumps and wan_if as they were.
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IpInfo_s, ifname), 16);
      if (!gw_valid_ifname(ifname)) {
        OrchLog(3, "%s: no valid interface in the default gateway\n", inst->name);
        return 1;
      }
      // The jumps of a gateway that moved go first; a repeated event adds
      // nothing.
      if (!Is(ifname, p->wan_if)) RemoveJumps(p->wan_if);
      // Each table is checked by itself, so a jump lost from one is restored without doubling the
      // other.
      for (bool nat : {true, false})
        if (Jump("-C", ifname, nat) != 0) Jump("-A", ifname, nat);
      SetText(p->wan_if, ifname);
      p->conn_status = 2;
      return 0;
    }
    case EVT_DEFAULT_GW_RELEASED:
      RemoveJumps(p->wan_if);
      SetText(p->wan_if, "");
      p->conn_status = 0;
      return 0;
    case EVT_IP_ASSIGNED:
      // The address must be in the record before RestartStep, because StartStep passes lan_addr to
      // the daemon.
      PayloadGetText(p->lan_addr, sizeof p->lan_addr, e->data, e->size, offsetof(IpInfo_s, ip), 32);
      RestartStep(inst, p);
      return 0;
    case EVT_IP_RELEASED:
      if (std::strncmp(e->generator, "wan-", 4) == 0) StopStep(inst, p);
      else OrchLog(3, "IP RELASED received from %s. Doing nothing!!!\n", e->generator);
      return 0;
    case EVT_DSL_UP:
      // The answer to the link query carries no record and keeps the rates.
      if (e->data && e->size >= offsetof(DslStatus_s, us_rate) + sizeof(int32_t)) {
        std::memcpy(&p->down_rate, static_cast<const char *>(e->data) + offsetof(DslStatus_s, ds_rate), 4);
        std::memcpy(&p->up_rate, static_cast<const char *>(e->data) + offsetof(DslStatus_s, us_rate), 4);
      }
      p->conn_status = 1;
      return 0;
    case EVT_DSL_DOWN:
      p->conn_status = 0;
      return 0;
    case EVT_RESP_ROUTER_MODE: {
      char mode[16];
      PayloadGetText(mode, sizeof mode, e->data, e->size, 0, 8);
      p->router_mode = std::atoi(mode);
      // Mode 0 is the one that follows the DSL link. Text that is no number reads as 0 as well.
      // dsl_subscribed is set so that Unsubscribe later undoes the two subscriptions.
      if (p->router_mode == 0) {
        p->down_rate = p->up_rate = 0;
        EMgrSendEvent(EVT_QUERY_DSL_STATS, EVT_PRIORITY_NORMAL, inst->name, "dsl-0", nullptr, 0);
        EMgrSubcribeToEvent(EVT_DSL_UP, "dsl-0", inst->name);
        EMgrSubcribeToEvent(EVT_DSL_DOWN, "dsl-0", inst->name);
        p->dsl_subscribed = 1;
      }
      return 0;
    }
    case EVT_QUERY_ADSL_RX_STATS:
    case EVT_QUERY_ADSL_TX_STATS: {
      // The counters come back under the event type they were asked with. The payload need not end
      // in a NUL, so strnlen stays within e->size; an answer without data still posts an empty
      // text.
      std::string text;
      if (e->data) text.assign(static_cast<const char *>(e->data), strnlen(static_cast<const char *>(e->data), e->size));
      Post(e->type == EVT_QUERY_ADSL_RX_STATS ? 3 : 4, text.c_str());
      return 0;
    }
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRetryTimer) RestartStep(inst, p);
      return 0;
    }
    default:
      return 1;
  }
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  UpnpPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  if (Is(key, "connection_status")) {
    QueryAddToResponse(inst->name, response, key, StatusText(p->conn_status));
    return 0;
  }
  if (Is(key, "ext_if_name")) {
    QueryAddToResponse(inst->name, response, key, p->wan_if);
    return 0;
  }
  OrchLog(7, "Query-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  UpnpPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  if (Is(key, "apply") || Is(key, "restart")) {
    // ReadConfig overwrites lan_inst, so the old name is kept to unsubscribe from it; otherwise
    // events of the former LAN would still reach this instance.
    std::string lan = p->lan_inst;
    if (!ReadConfig(inst, p)) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    if (lan != p->lan_inst) {
      SubscribeLan(false, inst, lan.c_str());
      SubscribeLan(true, inst, p->lan_inst);
    }
    Flush();
    RestartStep(inst, p);
    return 0;
  }
  if (Is(key, "stop")) {
    StopStep(inst, p);
    return 0;
  }
  if (Is(key, "flush")) {
    Flush();
    return 0;
  }
  return 1;
}

TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// Reads the open transaction, so it can differ from what the daemon runs with. A missing value is
// answered with empty text and still counts as success.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!key) return 1;
  if (!Is(key, "enablePF") && !Is(key, "enabled")) {
    OrchLog(7, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *top = Top(inst);
  const char *v = top ? TreeGetKeyContent(top, (std::string("settings/") + key).c_str()) : nullptr;
  QueryAddToResponse(inst->name, response, key, v ? v : "");
  return 0;
}

// Writes to the transaction only; the record follows when ReadConfig runs again.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) return kNoValue;
  if (!Is(key, "enablePF") && !Is(key, "enabled")) return 1;
  TreeNode_s *top = Top(inst);
  if (!top) return 1;
  return TreeSetKeyContent(top, (std::string("settings/") + key).c_str(), value) == 0 ? 0 : 1;
}

// Takes reports of the daemon's end and of lines that matched StartStep's patterns. Returns 2 for
// another process, 1 for an unknown key or a question that arrives without a record.
uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  if (!Is(r->process, kProcess)) return 2;
  UpnpPrivate_s *p = Priv(inst);
  if (Is(r->key, PC_REPORT_EXIT) || Is(r->key, PC_REPORT_SIGNAL) || Is(r->key, PC_REPORT_STOP)) {
    OrchLog(6, "UPnPD exited with code=%s\n", r->value);
    if (!p) return 0;
    if (inst->state == INST_STOPPING) {
      // The retry timer goes before the record does, or it could still fire for an instance that
      // has ended.
      TimerDelete(inst->name, kRetryTimer);
      FinishStop(inst, p);
      return 0;
    }
    // The daemon ended without a stop of the instance: DaemonEnded decides, and true means start
    // it again now.
    if (DaemonEnded(inst, &p->sup)) StartStep(inst, p);
    return 0;
  }
  if (!p) return 1;
  // Wide enough for any rate: "-2147483648" takes 11 characters and the NUL.
  char text[16];
  if (Is(r->key, "ext_if_name")) {
    Post(5, p->wan_if);
  } else if (Is(r->key, "conn_stat")) {
    Post(8, StatusText(p->conn_status));
  } else if (Is(r->key, "uplink_rate")) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(p->up_rate));
    Post(7, text);
  } else if (Is(r->key, "downlink_rate")) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(p->down_rate));
    Post(6, text);
  } else if (Is(r->key, "rx_stat")) {
    // The counters are not held here: adslcounter-0 is asked, and EventHnd posts its answer later.
    EMgrSendEvent(EVT_QUERY_ADSL_RX_STATS, EVT_PRIORITY_NORMAL, inst->name, "adslcounter-0", nullptr, 0);
  } else if (Is(r->key, "tx_stat")) {
    EMgrSendEvent(EVT_QUERY_ADSL_TX_STATS, EVT_PRIORITY_NORMAL, inst->name, "adslcounter-0", nullptr, 0);
  } else {
    return 1;
  }
  return 0;
}

}  // namespace

// ReportHnd must be among the handlers: the daemon's questions and its exit arrive through it, and
// a stop that waits for the exit could not finish otherwise.
extern "C" Manager_s *CreateUPnPOrch(void) {
  Manager_s *mgr = OrchAllocate("upnp");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateUPnPOrch", __LINE__);
    return nullptr;
  }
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
