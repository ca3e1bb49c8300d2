// Manager "dhcprelay": DHCP relays between a LAN and a WAN connection. See
// dhcprelay_orch.h.
#include "dhcprelay_orch.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

const char kProcess[] = "dhcprelay";
const char kProgram[] = "/sbin/dhcprelay";
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 5;
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;

// Only sup outlives a ReadConfig. wan_inst and lan_inst are the configured connections whose
// address events are awaited; wan_if and lan_if are the interfaces those events named, empty while
// unknown.
struct DhcpRelayPrivate_s {
  uint8_t enabled;
  char name[128];
  char wan_inst[16];
  char lan_inst[16];
  char lan_if[16];
  char wan_if[16];
  char server[32];
  DaemonSup_s sup;  // the relay state is the instance's daemon state
};

using orch::SetText;

DhcpRelayPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<DhcpRelayPrivate_s *>(inst->private_data) : nullptr;
}

using orch::Is;

void Subscribe(bool on, const Instance_s *inst, const char *of) {
  if (!of || !*of) return;
  for (uint32_t t : {EVT_IP_ASSIGNED, EVT_IP_RELEASED}) {
    if (on) EMgrSubcribeToEvent(t, of, inst->name);
    else EMgrUnsubcribeFromEvent(t, of, inst->name);
  }
}

// Reads the configuration; the relay's supervision (its state and back-off)
// survives, so that the change decision after "apply" sees a running relay.
uint32_t ReadConfig(Instance_s *inst, DhcpRelayPrivate_s *p) {
  // A failed read returns before the record is touched, so after a failed "apply" the old settings
  // stay in the record.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    return 4;
  }
  DaemonSup_s sup = p->sup;
  std::memset(p, 0, sizeof *p);
  p->sup = sup;
  auto leaf = [&](const char *k) { return TreeGetKeyContent(cfg, (std::string("settings/") + k).c_str()); };
  p->enabled = Is(leaf("state"), "1");
  const char *name = leaf("name");
  if (name) {
    SetText(p->name, name);
  } else {
    // For "dhcprelay-3" the text from index 9 is "-3", which gives "My DHCP Relay-3"; a name of
    // nine characters or fewer adds nothing.
    std::string def = std::string("My DHCP Relay") + (std::strlen(inst->name) > 9 ? inst->name + 9 : "");
    SetText(p->name, def.c_str());
  }
  SetText(p->wan_inst, leaf("connection_wan"));
  SetText(p->lan_inst, leaf("connection_lan"));
  const char *server = leaf("server_ip");
  // A rejected address leaves server empty from the memset, and StartStep then starts nothing.
  if (server && *server && !gw_valid_ipv4(server, nullptr))
    OrchLog(3, "%s: settings/server_ip is not an IPv4 address, left out\n", inst->name);
  else
    SetText(p->server, server);
  ConfigFree(cfg);
  if (p->lan_inst[0]) orch_add_dep(p->lan_inst, inst->name);
  if (p->wan_inst[0]) orch_add_dep(p->wan_inst, inst->name);
  Subscribe(true, inst, p->lan_inst);
  Subscribe(true, inst, p->wan_inst);
  // The memset also emptied lan_if and wan_if, which only EVT_IP_ASSIGNED fills in EventHnd, so
  // both connections are asked for their address.
  for (const char *to : {p->lan_inst, p->wan_inst})
    if (*to) EMgrSendEvent(EVT_QUERY_IP_ADDR, EVT_PRIORITY_NORMAL, inst->name, to, nullptr, 0);
  return 0;
}

void StartStep(Instance_s *inst, DhcpRelayPrivate_s *p) {
  if (!p->enabled || !DaemonMayStart(inst, &p->sup)) return;
  // Normal while an address is outstanding: the EVT_IP_ASSIGNED that completes the pair leads back
  // here through ChangeDecision.
  if (!p->lan_if[0] || !p->wan_if[0] || !p->server[0]) {
    OrchLog(4, "An iface or server IP is not set!\n");
    return;
  }
  const char *argv[] = {p->lan_if, p->wan_if, p->server};
  DaemonStarted(inst, &p->sup, PCStart(inst->name, kProcFlags, kProcess, kProgram, 3, argv, 0, nullptr));
}

// The end of a stop: the subscriptions go, the record is freed and devmgr-0
// is told.
void FinishStop(Instance_s *inst, DhcpRelayPrivate_s *p) {
  // Both calls read their names from p, so they must come before DecideDaemonRestart; after it p
  // has to be treated as gone.
  Subscribe(false, inst, p->lan_inst);
  Subscribe(false, inst, p->wan_inst);
  DecideDaemonRestart(inst);
}

// When DaemonStop returns false the stop is not finished here; for a stopping instance ReportHnd
// finishes it once the process is reported ended. Since p may be gone afterwards, callers return
// without using it again.
void StopStep(Instance_s *inst, DhcpRelayPrivate_s *p) {
  if (DaemonStop(inst, &p->sup)) FinishStop(inst, p);
}

// A disabled relay that is not running falls through to DaemonRestart, but StartStep tests enabled
// again and starts nothing.
void ChangeDecision(Instance_s *inst, DhcpRelayPrivate_s *p) {
  if (inst->daemon_state == DAEMON_RUNNING && !p->enabled) {
    StopStep(inst, p);
    return;
  }
  if (DaemonRestart(inst, &p->sup, 0)) StartStep(inst, p);
}

// Starts no process itself. The relay comes up later from EventHnd, when both connections have
// named their interfaces.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<DhcpRelayPrivate_s *>(std::calloc(1, sizeof(DhcpRelayPrivate_s)));
  if (!p) {
    OrchLog(3, "Cannot allocate memory\n");
    return 1;
  }
  // Set before ReadConfig, which clears the rest of the record but carries sup over.
  p->sup.process = kProcess;
  p->sup.program = "DHCPRELAY";
  p->sup.timer = kRetryTimer;
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  // Set before the stop begins, because ReportHnd looks at this state to choose between finishing
  // the stop and starting the relay again.
  inst->state = INST_STOPPING;
  DhcpRelayPrivate_s *p = Priv(inst);
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  StopStep(inst, p);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  DhcpRelayPrivate_s *p = Priv(inst);
  if (!p) return 1;
  // An event from any other sender matches neither side and changes no interface name. If one
  // instance is configured for both sides, both flags are set.
  const bool lan = Is(e->generator, p->lan_inst), wan = Is(e->generator, p->wan_inst);
  switch (e->type) {
    case EVT_IP_ASSIGNED: {
      char ifname[16];
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IpInfo_s, ifname), 16);
      // The name becomes a command argument of the relay, so a malformed one is dropped and the
      // previous name stays.
      if (!gw_valid_ifname(ifname)) return 1;
      if (lan) SetText(p->lan_if, ifname);
      if (wan) SetText(p->wan_if, ifname);
      // Acts only when the other side is known. If the LAN reports first, wan_if is still empty
      // and nothing happens; the WAN's event then finds lan_if set and starts the decision.
      if ((lan && p->wan_if[0]) || (wan && p->lan_if[0])) ChangeDecision(inst, p);
      return 0;
    }
    case EVT_IP_RELEASED:
      // The name is emptied before the stop, so a later retry or exit report that reaches
      // StartStep starts nothing until a new address arrives.
      if (lan) SetText(p->lan_if, "");
      if (wan) SetText(p->wan_if, "");
      if (lan || wan) StopStep(inst, p);
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // A missing or short payload leaves id at 0, which is not kRetryTimer, so it is ignored.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRetryTimer && DaemonRestart(inst, &p->sup, 0)) StartStep(inst, p);
      return 0;
    }
    default: {
      const char *name = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", name ? name : "?");
      return 1;
    }
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  DhcpRelayPrivate_s *p = Priv(inst);
  if (!key) return kBadValue;
  if (!p || !Is(key, "apply")) return 1;
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read %s's config\n", inst->name);
    return 1;
  }
  ChangeDecision(inst, p);
  return 0;
}

TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// Gives empty text for a missing transaction or leaf, so callers need no null test.
const char *Leaf(TreeNode_s *top, const char *key) {
  const char *v = top ? TreeGetKeyContent(top, (std::string("settings/") + key).c_str()) : nullptr;
  return v ? v : "";
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!key) return kBadValue;
  if (!Is(key, "settings")) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Values come from the transaction, not from the running record. A relay without a stored name
  // therefore shows an empty one, not the default ReadConfig builds.
  for (const char *k : {"state", "name", "connection_lan", "connection_wan", "server_ip"})
    QueryAddToResponse(inst->name, response, k, Leaf(Top(inst), k));
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!key || !value) return kBadValue;
  const size_t len = std::strlen(value);
  const char *leaf = nullptr;
  if (Is(key, "state")) {
    if (!Is(value, "0") && !Is(value, "1")) return kBadValue;
    leaf = "state";
  } else if (Is(key, "name")) {
    // The length limits here are the sizes of the record's buffers, leaving room for the NUL: 127
    // characters for a name, 15 for a connection.
    if (len >= 128) return kBadValue;
    leaf = "name";
  } else if (Is(key, "connection_lan") || Is(key, "connection_wan")) {
    if (len >= 16) return kBadValue;
    leaf = key;
    // The old connection's name has to be read before SetSetting overwrites it. ReadConfig only
    // subscribes to the names it finds, so it would not drop this one.
    Subscribe(false, inst, Leaf(Top(inst), leaf));
  } else if (Is(key, "server_ip")) {
    // A whole dotted quad: it is the relay's server argument.
    if (len >= 32 || !gw_valid_ipv4(value, nullptr)) return kBadValue;
    leaf = "server_ip";
  } else {
    return 1;
  }
  return lan::SetSetting(Top(inst), leaf, value) == 0 ? 0 : 1;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  if (!Is(r->process, kProcess)) return 2;
  // Each of these three keys means the process has ended; any other returns before the daemon
  // state is touched.
  if (Is(r->key, PC_REPORT_EXIT)) OrchLog(6, "DHCPRelay exited with code=%s\n", r->value);
  else if (Is(r->key, PC_REPORT_SIGNAL)) OrchLog(6, "DHCPRelay exited with signal=%s\n", r->value);
  else if (Is(r->key, PC_REPORT_STOP)) OrchLog(6, "DHCPRelay exited with stop=%s\n", r->value);
  else return 1;
  DhcpRelayPrivate_s *p = Priv(inst);
  if (!p) return 0;
  if (inst->state == INST_STOPPING) {
    FinishStop(inst, p);  // the record goes with it
    return 0;
  }
  // If DaemonEnded returns false nothing starts here; the retry timer handled in EventHnd is
  // another way back to StartStep.
  if (DaemonEnded(inst, &p->sup)) StartStep(inst, p);
  return 0;
}

}  // namespace

// Returns null when the manager cannot be allocated. No QueryHnd is set, so reads go through
// GetHandler.
extern "C" Manager_s *CreateDHCPRelayOrch(void) {
  Manager_s *mgr = OrchAllocate("dhcprelay");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
