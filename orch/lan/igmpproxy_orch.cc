// Manager "igmpproxy": the multicast routing daemon of igmpproxy-0, its
// configuration file and the chain igmp_filter. See igmpproxy_orch.h.
#include "igmpproxy_orch.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Given to PCStart as the process name and compared in ReportHnd, which turns away reports of
// other processes.
const char kProcess[] = "igmpproxy";
const char kProgram[] = "/usr/bin/igmpproxy";
// WriteConfFile opens it through gw::path(), while the daemon receives this plain path after "-c".
const char kConfFile[] = "/var/igmpproxy.conf";
const char kChain[] = "igmp_filter";
// Handed to the supervision as its timer id; EventHnd answers its expiry with RestartRoutine.
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 5;
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;
// Size of the altnet array and also the number of "acl" children that reading, listing and
// searching look at.
const int kAltnets = 5;
// Size of the down array and the limit for "downifaces" entries. AddEntity refuses a new entry
// once this many exist.
const int kDowns = 4;

// inst, ratelimit and threshold come from the configuration, ifname and state from events. An
// entry goes straight from 0 to 2, since a downstream needs no address.
struct Downstream {
  char inst[32];
  char ifname[16];
  uint32_t ratelimit;
  uint32_t threshold;
  uint32_t state;  // 0 down, 2 up
};

// ReadConfig clears everything but sup, so interface names and states have to be learned again
// from events. down_count never exceeds kDowns, and an altnet slot may be empty between used ones.
struct IgmpProxyPrivate_s {
  uint8_t enabled;
  uint8_t debug;
  uint32_t quickleave;
  char up_inst[32];
  char up_if[16];
  uint32_t up_ratelimit;
  uint32_t up_threshold;
  uint32_t up_state;  // 0 down, 1 up without an address, 2 ready
  uint32_t down_count;
  char altnet[kAltnets][32];
  Downstream down[kDowns];
  DaemonSup_s sup;
};

// The size is deduced from the array, so this works on the record's own fields and not on a char
// pointer.
template <size_t N> void SetText(char (&field)[N], const char *text) { lan::CopyCut(field, N, text); }

IgmpProxyPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<IgmpProxyPrivate_s *>(inst->private_data) : nullptr;
}

using lan::Is;

// Missing text and text without leading digits both give 0.
uint32_t Num(const char *text) { return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0; }

// One list for subscribing and unsubscribing, so that both cover the same events.
const uint32_t kIfaceEvents[] = {EVT_IFACE_UP, EVT_IFACE_DOWN, EVT_IP_ASSIGNED, EVT_IP_RELEASED};

// An empty instance name is skipped, which lets callers pass unset fields of the record.
void Subscribe(bool on, const Instance_s *inst, const char *of) {
  if (!of || !*of) return;
  for (uint32_t t : kIfaceEvents) {
    if (on) EMgrSubcribeToEvent(t, of, inst->name);
    else EMgrUnsubcribeFromEvent(t, of, inst->name);
  }
}

// Takes the names from the record, so it has to run before the record is cleared or freed.
void SubscribeAll(bool on, const Instance_s *inst, IgmpProxyPrivate_s *p) {
  Subscribe(on, inst, p->up_inst);
  for (uint32_t i = 0; i < p->down_count && i < kDowns; i++) Subscribe(on, inst, p->down[i].inst);
}

// A source network a.b.c.d/n, n 1-32, nothing before or after: the only
// form that reaches an iptables argument.
bool ValidAltnet(const char *value) {
  const char *slash = value ? std::strchr(value, '/') : nullptr;
  if (!slash || slash - value >= 16) return false;
  std::string addr(value, static_cast<size_t>(slash - value));
  return gw_valid_ipv4(addr.c_str(), nullptr) && gw_valid_uint(slash + 1, 1, 32, nullptr);
}

// Runs the words as an argument vector, closed by the null pointer that such a vector needs. Only
// pointers are copied, so the strings must live until the call returns.
void Ipt(const std::vector<const char *> &words) {
  std::vector<const char *> argv(words);
  argv.push_back(nullptr);
  ExecTimedArgv("igmpproxy_orch", __LINE__, argv.data());
}

// Empties the chain without deleting it. Packets sent through an empty chain return to the calling
// chain.
void Flush() { Ipt({"iptables", "-F", kChain}); }

// The default subtree of igmpproxy-0 as an element, or nullptr.
TreeNode_s *NewNode(TreeNode_s *parent, const char *name, const char *value = nullptr) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  // Adding to the parent is the last step, so a node that fails here is still unattached and can
  // be deleted alone.
  if (TreeSetNodeName(n, name) != 0 || (value && TreeSetNodeValue(n, value) != 0) ||
      (parent && TreeAddChild(parent, n) != 0)) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

// Later steps are skipped after the first failure, and deleting the top node then releases what
// was built so far.
TreeNode_s *DefaultInstance() {
  TreeNode_s *inst = NewNode(nullptr, "igmpproxy-0");
  if (!inst) return nullptr;
  TreeNode_s *log = NewNode(inst, "log");
  TreeNode_s *settings = NewNode(inst, "settings");
  bool ok = log && NewNode(log, "level", "crit") && settings;
  // Each literal holds a key, a zero byte and the value, and the pointer past the key's terminator
  // finds the value. The literals are split on purpose: written together, "\0" followed by a digit
  // would be read as one octal escape.
  for (const char *kv : {"enabled\0" "0", "quickleave\0" "0", "upifinst\0" "wan-1", "upthreshold\0" "1",
                         "upratelimit\0" "0"})
    ok = ok && NewNode(settings, kv, kv + std::strlen(kv) + 1);
  ok = ok && NewNode(settings, "acl");
  TreeNode_s *downs = ok ? NewNode(settings, "downifaces") : nullptr;
  TreeNode_s *iface = downs ? NewNode(downs, "iface") : nullptr;
  TreeAttr_s *index = iface ? TreeCreateAttr() : nullptr;
  // An attribute that could not be attached has no owner and is deleted here. Setting it to null
  // makes the check below fail and drop the whole subtree.
  if (index && (TreeSetAttrName(index, "index") != 0 || TreeSetAttrValue(index, "1") != 0 ||
                TreeAddAttr(iface, index) != 0)) {
    TreeDeleteAttr(index);
    index = nullptr;
  }
  ok = ok && index && NewNode(iface, "downifinst", "bridge_vlan-1") && NewNode(iface, "downthreshold", "1") &&
       NewNode(iface, "downratelimit", "0");
  if (!ok) {
    TreeDeleteNode(inst);
    return nullptr;
  }
  return inst;
}

// Puts the default subtree into the running configuration.
void CreateIGMPConfig() {
  TreeNode_s *root = ConfigGetRoot();
  TreeNode_s *inst = DefaultInstance();
  if (!root || !inst) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateIGMPConfig", __LINE__);
    if (inst) TreeDeleteNode(inst);
    return;
  }
  TreeNode_s *mgr = lan::Child(root, "igmpproxy");
  // The manager's node is created when the configuration has none.
  if (!mgr && !(mgr = NewNode(root, "igmpproxy"))) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateIGMPConfig", __LINE__);
    TreeDeleteNode(inst);
    return;
  }
  // An older igmpproxy-0 is unlinked and deleted first, so the name does not appear twice.
  if (TreeNode_s *old = lan::Child(mgr, "igmpproxy-0")) {
    TreeRemoveChild(mgr, old);
    TreeDeleteNode(old);
  }
  if (TreeAddChild(mgr, inst) != 0) TreeDeleteNode(inst);
}

// Reads the configuration into the record (the debug flag goes too); the
// supervision survives.
uint32_t ReadConfig(Instance_s *inst, IgmpProxyPrivate_s *p) {
  // Without a stored configuration the default subtree is installed and read once more; a second
  // failure is final.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    CreateIGMPConfig();
    cfg = ConfigReadInstance(inst->name, "settings");
    if (!cfg) return 1;
  }
  // The old names are needed to unsubscribe, and the memset below wipes them.
  SubscribeAll(false, inst, p);
  DaemonSup_s sup = p->sup;
  // This also resets the interface names and states, so Ready() stays false until the queries at
  // the end are answered.
  std::memset(p, 0, sizeof *p);
  p->sup = sup;
  p->enabled = Is(TreeGetKeyContent(cfg, "settings/enabled"), "1");
  p->quickleave = Num(TreeGetKeyContent(cfg, "settings/quickleave"));
  if (const char *up = TreeGetKeyContent(cfg, "settings/upifinst")) {
    SetText(p->up_inst, up);
    Subscribe(true, inst, p->up_inst);
  }
  p->up_ratelimit = Num(TreeGetKeyContent(cfg, "settings/upratelimit"));
  p->up_threshold = Num(TreeGetKeyContent(cfg, "settings/upthreshold"));
  TreeNode_s *acl = TreeFindNode(cfg, "settings/acl");
  TreeNode_s *downs = TreeFindNode(cfg, "settings/downifaces");
  // The upstream is already subscribed here. StartInst undoes that with SubscribeAll before it
  // frees the record.
  if (!acl || !downs) {
    OrchLog(2, "Couldn't find instance(%s)'s ifaces!\n", inst->name);
    ConfigFree(cfg);
    return 1;
  }
  int i = 0;
  // The index advances for skipped children too, which leaves empty slots; users of the array test
  // the first character.
  for (TreeNode_s *c = acl->child; c && i < kAltnets; c = c->next, i++) {
    if (!c->value || !*c->value) continue;
    // A restored configuration is not checked by Set: only a whole source
    // network reaches the chain.
    if (!ValidAltnet(c->value)) {
      OrchLog(3, "%s: altnet %s is not a source network, left out\n", inst->name, c->value);
      continue;
    }
    SetText(p->altnet[i], c->value);
  }
  uint32_t n = 0;
  // An entry without "downifinst" is counted as well. No event can match it, so its state stays 0
  // and Ready() stays false.
  for (TreeNode_s *c = downs->child; c && n < kDowns; c = c->next, n++) {
    Downstream &d = p->down[n];
    if (const char *v = TreeGetKeyContent(c->child, "downifinst")) {
      SetText(d.inst, v);
      Subscribe(true, inst, d.inst);
    }
    d.threshold = Num(TreeGetKeyContent(c->child, "downthreshold"));
    d.ratelimit = Num(TreeGetKeyContent(c->child, "downratelimit"));
  }
  p->down_count = n;
  ConfigFree(cfg);
  // Asked only after the subscriptions are in place. A "wan-" upstream is asked for its address,
  // which it needs to be ready; other instances are asked whether their interface is up.
  if (p->up_inst[0])
    EMgrSendEvent(lan::StartsWith(p->up_inst, "wan-") ? EVT_QUERY_IP_ADDR : EVT_QUERY_IFACE, EVT_PRIORITY_NORMAL,
                  inst->name, p->up_inst, nullptr, 0);
  for (uint32_t k = 0; k < p->down_count; k++)
    if (p->down[k].inst[0])
      EMgrSendEvent(EVT_QUERY_IFACE, EVT_PRIORITY_NORMAL, inst->name, p->down[k].inst, nullptr, 0);
  return 0;
}

// The upstream and each listed downstream must be at 2. With no downstream listed, the upstream
// alone decides.
bool Ready(const IgmpProxyPrivate_s *p) {
  if (p->up_state != 2) return false;
  for (uint32_t i = 0; i < p->down_count; i++)
    if (p->down[i].state != 2) return false;
  return true;
}

// An interface name as it may stand in the daemon's file: a line break
// would add lines the daemon reads as root.
const char *FileName(const char *ifname) { return gw_valid_ifname(ifname) ? ifname : ""; }

// Builds the whole text in memory and then writes it in one go. The altnet lines must follow the
// upstream line directly, since they belong to that phyint.
bool WriteConfFile(const IgmpProxyPrivate_s *p) {
  std::string text;
  char line[160];
  if (p->quickleave) text += "quickleave\n\n";
  std::snprintf(line, sizeof line, "phyint %s upstream  ratelimit %d  threshold %d\n", FileName(p->up_if),
                static_cast<int>(p->up_ratelimit), static_cast<int>(p->up_threshold));
  text += line;
  for (const auto &a : p->altnet)
    if (a[0]) text += std::string("\t\taltnet ") + a + "\n";
  for (uint32_t i = 0; i < p->down_count; i++) {
    std::snprintf(line, sizeof line, "phyint %s downstream  ratelimit %d  threshold %d\n",
                  FileName(p->down[i].ifname), static_cast<int>(p->down[i].ratelimit),
                  static_cast<int>(p->down[i].threshold));
    text += line;
  }
  if (p->down_count > 0) {
    for (IfaceNode_s *n = NetlibGetIfaceListHead(); n; n = n->next) {
      // Names bridges that the daemon must leave alone. With br0 as downstream and br1 unused,
      // only br1 gets a "disabled" line; the upstream is skipped as well.
      if (!lan::StartsWith(n->ifname, "br") || !gw_valid_ifname(n->ifname) || Is(n->ifname, p->up_if)) continue;
      bool down = false;
      for (uint32_t i = 0; i < p->down_count; i++) down = down || Is(n->ifname, p->down[i].ifname);
      if (!down) text += std::string("phyint ") + n->ifname + " disabled\n";
    }
  }
  text += "phyint lo disabled\n\n\n";
  FILE *f = std::fopen(gw::path(kConfFile).c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may reach the file only at fclose, so its result counts too. It is called first
  // so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

// The guards come before any change, so a refused start leaves the file and the chain as they
// were. The upstream name is required because the configuration's first phyint line is built from
// it.
void StartRoutine(Instance_s *inst, IgmpProxyPrivate_s *p) {
  if (inst->state == INST_STOPPING) {
    OrchLog(4, "%s is stopping, cannot start igmpproxy\n", inst->name);
    return;
  }
  if (inst->daemon_state == DAEMON_RUNNING) {
    OrchLog(4, "igmpproxy is already running\n");
    return;
  }
  if (!p->up_if[0]) {
    OrchLog(2, "\nIGMPPROXY_ORCH: Upstream iface (%s) is NOT IP assigned!\n", p->up_inst);
    return;
  }
  if (!WriteConfFile(p)) {
    OrchLog(2, "\nIGMPPROXY_ORCH: Could not create igmpproxy.conf file!\n");
    return;
  }
  // Clears rules of an earlier start, which would otherwise pile up in front of the new ones.
  Flush();
  bool any = false;
  for (const auto &a : p->altnet)
    if (a[0]) {
      // One ACCEPT for each source network. They have to stand before the final DROP, because
      // iptables takes the first rule that matches.
      Ipt({"iptables", "-A", kChain, "-s", a, "-j", "ACCEPT"});
      any = true;
    }
  // With no source networks listed everything is accepted, and the DROP after it is never reached.
  if (!any) Ipt({"iptables", "-A", kChain, "-j", "ACCEPT"});
  Ipt({"iptables", "-A", kChain, "-j", "DROP"});
  // The arguments become "-d -c /var/igmpproxy.conf", with "-v" after "-d" when debugging is on.
  std::vector<const char *> argv{"-d"};
  if (p->debug) argv.push_back("-v");
  argv.push_back("-c");
  argv.push_back(kConfFile);
  ReportPattern_s pattern;
  std::memset(&pattern, 0, sizeof pattern);
  // Output matching the expression comes back as a report with this key, on which ReportHnd stops
  // the daemon.
  SetText(pattern.key, "vif_err");
  SetText(pattern.expression, "QUELMAR_IGMPPROXY_ERRO: There must be at least 2 Vif(.*)");
  DaemonStarted(inst, &p->sup,
                PCStart(inst->name, kProcFlags, kProcess, kProgram, static_cast<uint32_t>(argv.size()), argv.data(),
                        1, &pattern));
}

// The end of the instance's stop: subscriptions, record, devmgr-0.
void FinishStop(Instance_s *inst, IgmpProxyPrivate_s *p) {
  // The record may be gone after DecideDaemonRestart, so the unsubscribing comes first and callers
  // must not use p afterwards.
  SubscribeAll(false, inst, p);
  DecideDaemonRestart(inst);
}

// When DaemonStop returns true the stop is completed here. Otherwise ReportHnd calls FinishStop
// once the exit report of a stopping instance arrives. Since the record may be released on the
// way, callers must not rely on p after this call.
void StopRoutine(Instance_s *inst, IgmpProxyPrivate_s *p) {
  if (inst->daemon_state == DAEMON_RUNNING || (inst->daemon_state == DAEMON_STOPPED && inst->state == INST_STOPPING))
    Flush();
  if (DaemonStop(inst, &p->sup)) FinishStop(inst, p);
}

// A running daemon whose instance is disabled is only stopped. Otherwise the chain is emptied and
// DaemonRestart decides: on true the start follows at once, on false the way back leads through
// ReportHnd or the retry timer.
void RestartRoutine(Instance_s *inst, IgmpProxyPrivate_s *p) {
  if (inst->daemon_state == DAEMON_RUNNING) {
    if (!p->enabled) {
      StopRoutine(inst, p);
      return;
    }
    Flush();
  }
  if (DaemonRestart(inst, &p->sup, 0) && p->enabled) StartRoutine(inst, p);
}

// Does not start the daemon. ReadConfig subscribes and sends queries, and the answers reach
// EventHnd, which starts it once Ready() holds.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<IgmpProxyPrivate_s *>(std::calloc(1, sizeof(IgmpProxyPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  // Filled in before ReadConfig, which carries this part over when it clears the record.
  p->sup.process = kProcess;
  p->sup.program = "IGMPPROXY";
  p->sup.timer = kRetryTimer;
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    // Subscriptions made before the failure are withdrawn while the record still holds the names.
    SubscribeAll(false, inst, p);
    std::free(p);
    return 4;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  // Set first, because StopRoutine and ReportHnd recognise the end of the instance by this state,
  // and StartRoutine refuses to start in it.
  inst->state = INST_STOPPING;
  IgmpProxyPrivate_s *p = Priv(inst);
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  StopRoutine(inst, p);
  return 0;
}

// The offset says where the name lies, as IfaceInfo_s and IpInfo_s place it differently. The
// target is overwritten in every case, with an empty name if the event brings none or an invalid
// one.
void EventIfname(const Event_s *e, size_t offset, char (&out)[16]) {
  char name[16];
  PayloadGetText(name, sizeof name, e->data, e->size, offset, 16);
  if (name[0] && !gw_valid_ifname(name)) {
    // Refused: the interface is unknown, not the one an older event named.
    OrchLog(3, "igmpproxy: interface name of %s refused\n", e->generator);
    name[0] = '\0';
  }
  SetText(out, name);
}

// Reacts only to instances named in the record. Each interface event updates one state; a gain
// restarts the daemon when all are ready, a loss stops it.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  IgmpProxyPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (e->type == EVT_TIMER_EXPIRED) {
    // A payload too short leaves 0, which is not the retry timer's id.
    uint32_t id = 0;
    if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
    if (id == kRetryTimer) RestartRoutine(inst, p);
    return 0;
  }
  // This first switch lets only four event types through, so the default branch of the second one
  // stands for just the two "down" events.
  const char *text = nullptr;
  switch (e->type) {
    case EVT_IFACE_UP: text = "igmpproxy EventHandler received EVT_IFACE_UP\n"; break;
    case EVT_IFACE_DOWN: text = "igmpproxy EventHandler received EVT_IFACE_DOWN\n"; break;
    case EVT_IP_ASSIGNED: text = "igmpproxy EventHandler received EVT_IP_ASSIGNED\n"; break;
    case EVT_IP_RELEASED: text = "igmpproxy EventHandler received EVT_IP_RELEASED\n"; break;
    default: {
      const char *name = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", name ? name : "?", inst->name);
      return 1;
    }
  }
  OrchLog(7, "%s", text);
  // If one instance is both upstream and downstream, the upstream branches below take precedence.
  const bool up = p->up_inst[0] && Is(e->generator, p->up_inst);
  Downstream *down = nullptr;
  for (uint32_t i = 0; i < p->down_count && !down; i++)
    if (p->down[i].inst[0] && Is(e->generator, p->down[i].inst)) down = &p->down[i];
  if (!up && !down) return 0;
  switch (e->type) {
    case EVT_IFACE_UP:
      if (up) {
        EventIfname(e, offsetof(IfaceInfo_s, ifname), p->up_if);
        // A bridge is ready as soon as it is up. Other upstreams stop at 1 and wait for
        // EVT_IP_ASSIGNED.
        p->up_state = lan::StartsWith(p->up_inst, "br") ? 2 : 1;
        // Runs even when the daemon is already up, so that it gets a file with the name just
        // learned.
        if (Ready(p)) RestartRoutine(inst, p);
        // The restart can end in a stop that releases the record, so the pointer is compared
        // before up_inst is used.
        if (Priv(inst) == p)
          EMgrSendEvent(EVT_QUERY_SECONDARY_IP_ADDR, EVT_PRIORITY_NORMAL, inst->name, p->up_inst, nullptr, 0);
        return 0;
      }
      EventIfname(e, offsetof(IfaceInfo_s, ifname), down->ifname);
      down->state = 2;
      if (Ready(p)) RestartRoutine(inst, p);
      return 0;
    case EVT_IP_ASSIGNED:
      // An address on a downstream changes nothing; EVT_IFACE_UP alone makes it ready.
      if (!up) return 0;
      EventIfname(e, offsetof(IpInfo_s, ifname), p->up_if);
      p->up_state = 2;
      if (Ready(p)) RestartRoutine(inst, p);
      return 0;
    default:  // EVT_IFACE_DOWN, EVT_IP_RELEASED
      if (up) p->up_state = 0;
      else down->state = 0;
      // Losing one interface is enough to stop the daemon, since Ready() demands all of them.
      StopRoutine(inst, p);
      return 0;
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  IgmpProxyPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  if (Is(key, "restart")) {
    RestartRoutine(inst, p);
  } else if (Is(key, "stop")) {
    StopRoutine(inst, p);
  } else if (Is(key, "apply")) {
    // ReadConfig forgets interface names and states, so the restart below can end the old process
    // but finds no upstream name yet. The answers to its queries then start the daemon through
    // EventHnd.
    if (ReadConfig(inst, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    RestartRoutine(inst, p);
  } else if (Is(key, "enable_debug")) {
    // Values other than "0" switch debugging on. The flag lives only in the record, and a later
    // "apply" clears it.
    p->debug = !Is(value, "0");
    RestartRoutine(inst, p);
  } else {
    OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
    return 2;
  }
  return 0;
}

TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

TreeNode_s *Settings(Instance_s *inst) { return TreeFindNode(Top(inst), "settings"); }

// A missing leaf adds nothing to the response, so the reader sees no entry instead of an empty
// one.
void AddItem(Instance_s *inst, UIKeyList_s *response, const std::string &key, const char *value) {
  if (value) QueryAddToResponse(inst->name, response, key.c_str(), value);
}

// Text of an altnet child up to its end, a CR or LF, at most `max` characters.
std::string Part(const char *from, size_t max) {
  std::string out;
  for (; *from && *from != '\r' && *from != '\n' && out.size() < max; from++) out += *from;
  return out;
}

// Answers from the open transaction, so values that are set but not yet applied already show up
// here.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TreeNode_s *top = Top(inst);
  auto leaf = [&](const char *k) { return TreeGetKeyContent(top, (std::string("settings/") + k).c_str()); };
  if (Is(key, "enabled")) {
    AddItem(inst, response, "enabled", leaf("enabled"));
  } else if (Is(key, "igmpv3_support")) {
    const char *v = leaf("igmpv3_support");
    AddItem(inst, response, "igmpv3_support", v ? v : "0");
  } else if (Is(key, "quickleave")) {
    AddItem(inst, response, "quickleave", leaf("quickleave"));
  } else if (Is(key, "upiface")) {
    // The leaf "upifinst" is answered as "upifname", the name under which SetKey accepts it.
    AddItem(inst, response, "upifname", leaf("upifinst"));
    AddItem(inst, response, "upthreshold", leaf("upthreshold"));
    AddItem(inst, response, "upratelimit", leaf("upratelimit"));
  } else if (Is(key, "downstream_list")) {
    TreeNode_s *downs = TreeFindNode(top, "settings/downifaces");
    int i = 0;
    // The suffix is the position in the list, not the stored index: a first entry with index 1
    // yields downindex0 with the value "1".
    for (TreeNode_s *c = downs ? downs->child : nullptr; c && i < kDowns; c = c->next, i++) {
      const std::string n = std::to_string(i);
      AddItem(inst, response, "downindex" + n, TreeGetAttrValue(c, "index"));
      AddItem(inst, response, "downiface" + n, TreeGetKeyContent(c->child, "downifinst"));
      AddItem(inst, response, "downthreshold" + n, TreeGetKeyContent(c->child, "downthreshold"));
      AddItem(inst, response, "downratelimit" + n, TreeGetKeyContent(c->child, "downratelimit"));
    }
  } else if (Is(key, "altnet_list")) {
    TreeNode_s *acl = TreeFindNode(top, "settings/acl");
    int i = 0;
    for (TreeNode_s *c = acl ? acl->child : nullptr; c && i < kAltnets; c = c->next, i++) {
      if (!c->value) continue;
      const char *slash = std::strchr(c->value, '/');
      std::string net = slash ? std::string(c->value, static_cast<size_t>(slash - c->value)) : c->value;
      const std::string n = std::to_string(i);
      AddItem(inst, response, "altnet" + n, Part(net.c_str(), 31).c_str());
      AddItem(inst, response, "netbit" + n, slash ? Part(slash + 1, 2).c_str() : "");
    }
  } else {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key ? key : "");
    // SetHandler uses the same code for a key it does not know.
    return 21;
  }
  return 0;
}

// Exactly one character, "0" or "1"; words such as "true" are refused.
bool OneFlag(const char *v) { return Is(v, "0") || Is(v, "1"); }

// The downstream entry among the first four whose index reads as that number.
TreeNode_s *DownEntry(TreeNode_s *downs, unsigned long index) {
  int i = 0;
  for (TreeNode_s *c = downs ? downs->child : nullptr; c && i < kDowns; c = c->next, i++) {
    unsigned long v = 0;
    // An entry whose index attribute is missing or not a number up to 999 is passed over.
    if (gw_valid_uint(TreeGetAttrValue(c, "index"), 0, 999, &v) && v == index) return c;
  }
  return nullptr;
}

uint32_t AddEntity(TreeNode_s *settings, const char *value) {
  std::string v = value;
  // The value has the form name:threshold:rate, so "bridge_vlan-2:1:0" gives the name
  // bridge_vlan-2, threshold 1 and rate limit 0. If the first colon is missing, b is npos as well
  // and the value is refused.
  size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
  if (b == std::string::npos) {
    OrchLog(2, "IGMPPROXY_ORCH: NULL value in AddEntity()!\n");
    return kBadValue;
  }
  std::string name = v.substr(0, a), thr = v.substr(a + 1, b - a - 1), rate = v.substr(b + 1);
  // The record keeps the name in 32 bytes, terminator included.
  if (name.size() >= 32) {
    OrchLog(2, "Size of ifname is too big!\n");
    return kBadValue;
  }
  if (!gw_valid_uint(thr.c_str(), 1, 255, nullptr)) {
    OrchLog(2, "Threshold value is wrong!\n");
    return kBadValue;
  }
  if (!gw_valid_uint(rate.c_str(), 0, 0xFFFFFFFFul, nullptr)) {
    OrchLog(2, "Rate limit value is wrong!\n");
    return kBadValue;
  }
  TreeNode_s *downs = lan::Child(settings, "downifaces");
  if (!downs) return kBadValue;
  // Only four entries are used: a fifth could never be edited.
  int count = 0;
  unsigned long last = 0;
  bool any = false;
  for (TreeNode_s *c = downs->child; c; c = c->next, count++)
    if (count < kDowns) {
      unsigned long idx = 0;
      // The limit is 998 because the new entry gets the last index plus one, and DownEntry accepts
      // at most 999. After entries 1 and 2 the new one becomes 3; an empty list starts at 0.
      if (gw_valid_uint(TreeGetAttrValue(c, "index"), 0, 998, &idx)) last = idx;
      any = true;
    }
  if (count >= kDowns) return kBadValue;
  TreeNode_s *iface = TreeCreateNode();
  TreeAttr_s *attr = iface ? TreeCreateAttr() : nullptr;
  const std::string index = std::to_string(any ? last + 1 : 0);
  if (!iface || !attr || TreeSetNodeName(iface, "iface") != 0 || TreeSetAttrName(attr, "index") != 0 ||
      TreeSetAttrValue(attr, index.c_str()) != 0 || TreeAddAttr(iface, attr) != 0) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddEntity", __LINE__);
    // Once attached, the attribute belongs to the node and goes with it. It is deleted separately
    // only while it is still loose.
    if (attr && (!iface || !TreeFindAttr(iface, "index"))) TreeDeleteAttr(attr);
    if (iface) TreeDeleteNode(iface);
    return 20;
  }
  // The finished entry is linked into the list last, so a failure leaves the transaction without a
  // half-built entry.
  if (!NewNode(iface, "downifinst", name.c_str()) || !NewNode(iface, "downthreshold", thr.c_str()) ||
      !NewNode(iface, "downratelimit", rate.c_str()) || TreeAddChild(downs, iface) != 0) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddEntity", __LINE__);
    TreeDeleteNode(iface);
    return 3;
  }
  return 0;
}

uint32_t AddAltnet(TreeNode_s *settings, const char *value) {
  if (!ValidAltnet(value)) {
    OrchLog(2, "Invalid IP/Netbit string!\n");
    return kBadValue;
  }
  TreeNode_s *acl = lan::Child(settings, "acl");
  if (!acl) {
    OrchLog(2, "Couldn't find settings/ifaces of igmpproxy!\n");
    return kBadValue;
  }
  int i = 0;
  for (TreeNode_s *c = acl->child; c && i < kAltnets; c = c->next, i++)
    if (c->value && std::strncmp(c->value, value, 31) == 0) {
      OrchLog(2, "IGMPPROXY_ORCH: Altnet %s already exists!\n", value);
      return kBadValue;
    }
  if (!NewNode(acl, "altnet", value)) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddAltnet", __LINE__);
    return 3;
  }
  return 0;
}

// The first of the first five altnets holding value, or nullptr.
TreeNode_s *FindAltnet(TreeNode_s *acl, const char *value) {
  // Looks for the exact text, so the caller must give the network just as it is stored.
  int i = 0;
  for (TreeNode_s *c = acl->child; c && i < kAltnets; c = c->next, i++)
    if (Is(c->value, value)) return c;
  return nullptr;
}

// Runs one Set key on settings: 0, a code to log (non-zero), or kDirect
// ORed with the code when it is answered without a log.
const uint32_t kDirect = 0x100;

// Each branch checks the value before it touches the tree, so a refused value changes nothing in
// the transaction.
uint32_t SetKey(TreeNode_s *top, TreeNode_s *settings, const char *key, const char *value) {
  const size_t len = std::strlen(value);
  if (Is(key, "enabled") || Is(key, "quickleave")) {
    if (!OneFlag(value)) return kDirect | kBadValue;
    return lan::SetSetting(top, key, value);
  }
  if (Is(key, "upifname")) {
    // Leaves room for the terminator in the record's 32-byte up_inst.
    if (len >= 32) return kDirect | kBadValue;
    return lan::SetSetting(top, "upifinst", value);
  }
  if (Is(key, "upthreshold")) {
    if (!gw_valid_uint(value, 1, 255, nullptr)) return kDirect | kBadValue;
    return lan::SetSetting(top, "upthreshold", value);
  }
  if (Is(key, "upratelimit")) {
    if (!gw_valid_uint(value, 0, 0xFFFFFFFFul, nullptr)) return kDirect | kBadValue;
    return lan::SetSetting(top, "upratelimit", value);
  }
  if (Is(key, "downifname") || Is(key, "downthreshold") || Is(key, "downratelimit")) {
    // The value is index:content, split at the first colon: "1:bridge_vlan-2" with "downifname"
    // puts bridge_vlan-2 into the entry whose index is 1.
    const char *colon = std::strchr(value, ':');
    if (!colon) return kDirect | kBadValue;
    std::string idx(value, static_cast<size_t>(colon - value));
    const char *v = colon + 1;
    unsigned long index = 0;
    bool ok = gw_valid_uint(idx.c_str(), 0, 999, &index);
    const char *leaf = "downifinst";
    if (Is(key, "downifname")) {
      ok = ok && std::strlen(v) < 32;
    } else if (Is(key, "downthreshold")) {
      ok = ok && gw_valid_uint(v, 1, 255, nullptr);
      leaf = "downthreshold";
    } else {
      ok = ok && gw_valid_uint(v, 0, 0xFFFFFFFFul, nullptr);
      leaf = "downratelimit";
    }
    if (!ok) return kDirect | kBadValue;
    TreeNode_s *entry = DownEntry(lan::Child(settings, "downifaces"), index);
    if (!entry) return 0;
    // A missing leaf is created empty first, and the line below then gives it its content.
    if (!lan::Child(entry, leaf) && !NewNode(entry, leaf)) return 20;
    return TreeSetKeyContent(entry->child, leaf, v) == 0 ? 0 : 1;
  }
  if (Is(key, "add_iface")) return AddEntity(settings, value);
  if (Is(key, "del_iface")) {
    TreeNode_s *downs = lan::Child(settings, "downifaces");
    unsigned long index = 0;
    // The whole number: "12" must not take the entry "1".
    TreeNode_s *entry = gw_valid_uint(value, 0, 999, &index) ? DownEntry(downs, index) : nullptr;
    if (!entry) return kBadValue;
    // Unlinked before it is deleted, or the list would keep a pointer to freed memory.
    TreeRemoveChild(downs, entry);
    TreeDeleteNode(entry);
    return 0;
  }
  if (Is(key, "add_altnet")) return AddAltnet(settings, value);
  if (Is(key, "del_altnet") || Is(key, "change_altnet")) {
    TreeNode_s *acl = lan::Child(settings, "acl");
    if (!acl) {
      OrchLog(2, "Couldn't find instance(igmpproxy)'s ifaces!\n");
      return kBadValue;
    }
    if (Is(key, "del_altnet")) {
      TreeNode_s *c = FindAltnet(acl, value);
      if (!c) return kBadValue;
      TreeRemoveChild(acl, c);
      TreeDeleteNode(c);
      return 0;
    }
    const char *colon = std::strchr(value, ':');
    if (!colon || colon == value || !colon[1] || !ValidAltnet(colon + 1)) return kBadValue;
    TreeNode_s *c = FindAltnet(acl, std::string(value, static_cast<size_t>(colon - value)).c_str());
    if (!c) return kBadValue;
    return TreeSetNodeValue(c, colon + 1) == 0 ? 0 : 3;
  }
  return 21;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!key) return kBadValue;
  if (!value) return kBadValue;
  TreeNode_s *top = Top(inst);
  TreeNode_s *settings = Settings(inst);
  // Handled apart from SetKey because its result codes differ: 20 is passed on, other failures
  // become kBadValue.
  if (Is(key, "igmpv3_support")) {
    if (!OneFlag(value)) return kBadValue;
    uint32_t rc = lan::SetSetting(top, "igmpv3_support", value);
    if (rc == 20) OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
    return rc == 0 ? 0 : rc == 20 ? 20 : kBadValue;
  }
  uint32_t rc = settings ? SetKey(top, settings, key, value) : kBadValue;
  if (rc == 21) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 21;
  }
  // Removes the marker and returns the plain code without a log line. This works only as long as
  // the codes themselves do not use the bit 0x100.
  if (rc & kDirect) return rc & ~kDirect;
  // Codes such as 3 or 20 from the helpers end here: they are logged and all reported as
  // kBadValue.
  if (rc != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return kBadValue;
  }
  return 0;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  OrchLog(7, "IGMPPROXY report %s:%s\n", r->key, r->value);
  if (!Is(r->process, kProcess)) return 2;
  IgmpProxyPrivate_s *p = Priv(inst);
  // All three keys mean that the process is gone. In a stopping instance this completes the stop;
  // otherwise DaemonEnded decides whether to restart right away.
  if (Is(r->key, PC_REPORT_EXIT) || Is(r->key, PC_REPORT_SIGNAL) || Is(r->key, PC_REPORT_STOP)) {
    if (!p) return 0;
    if (inst->state == INST_STOPPING) {
      FinishStop(inst, p);  // the record goes with it
      return 0;
    }
    if (DaemonEnded(inst, &p->sup)) RestartRoutine(inst, p);
    return 0;
  }
  if (Is(r->key, "vif_err")) {
    // Without enough interfaces the daemon is stopped. A later interface event that finds all of
    // them ready starts it again.
    if (p) StopRoutine(inst, p);
    return 0;
  }
  OrchLog(3, "Report-%s: Invalid key %s\n", inst->name, r->key);
  return 1;
}

}  // namespace

// Only hooks in the handlers; the daemon and the chain are not touched until an instance runs.
extern "C" Manager_s *CreateIGMPProxyOrch(void) {
  Manager_s *mgr = OrchAllocate("igmpproxy");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateIGMPProxyOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
