// The manager "bridge_vlan": each instance bridge_vlan-<n> builds the Linux
// bridge "br<n>.<VLAN id>" with brctl, asks its configured members for their
// interfaces and puts every member interface that comes up into the bridge
// (as the VLAN sub-interface "<interface>.<VLAN id>" when the member's port
// is tagged in the port table of port_vlan-0). The bridge and its members
// are announced with EVT_IFACE_UP and the EVT_BRIDGE_* events.
#include "bridge_vlan_orch.h"

#include <net/if.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netdev.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"

// Turns an instance's configuration into shell and netlink calls that build a bridge, then follows
// its members by events. Apply reads the settings into the private data, creates the bridge,
// subscribes to the members and asks for their state; the answers come back through EventHnd and
// attach the interfaces. Later steps find the bridge and its members through that private data,
// and each Apply overwrites it, so an old bridge must be removed first. Get and Set work only on
// the transaction copy and leave the live bridge alone; the "apply" command rereads the
// configuration and rebuilds.
static_assert(sizeof(BridgeIfaceInfo_s) == BRIDGE_IFACE_INFO_SIZE, "BridgeIfaceInfo_s is 36 bytes");

namespace {

const int kMaxMembers = 16;
const int kSwitchPorts = 9;
const uint32_t kQtnTimer = 67;
const int32_t kQtnTimerMs = 25000;
const int kMaxIndex = 32;
const unsigned long kMaxVlanId = 4094;
const char kPortVlan[] = "port_vlan-0";

// An empty instance marks a free slot. An empty ifname means that no interface of this member is
// recorded as being in the bridge.
struct BridgeMember_s {
  char instance[32];
  char ifname[16];
};

// ReadConfig clears the whole struct, including the bridge name and the recorded interfaces. The
// bridge name stays empty while the instance is inactive or its settings can't be read.
struct BridgeVlanPrivate_s {
  char bridge[16];
  BridgeMember_s members[kMaxMembers];
  int32_t vlanid;
  int32_t active;
  int32_t ismgmt;
  // Set for port n once this Apply has subscribed to eth-0 on its behalf.
  uint32_t port_flags[kSwitchPorts];
};

BridgeVlanPrivate_s *Priv(Instance_s *inst) { return static_cast<BridgeVlanPrivate_s *>(inst->private_data); }

bool IsWireless(const char *name) { return lan::StartsWith(name, "wireless"); }

// The VLAN id is a parameter because the down event carries 0 and not the configured id. Clearing
// the struct first keeps stray stack bytes out of the payload.
void SendIface(Instance_s *inst, uint32_t type, const char *to, uint32_t vlanid) {
  IfaceInfo_s info;
  std::memset(&info, 0, sizeof info);
  info.vlan_id = vlanid;
  PayloadSetText(info.ifname, sizeof info.ifname, Priv(inst)->bridge);
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, &info, sizeof info);
}

// An empty iface goes with events about the bridge as a whole.
void SendBridge(Instance_s *inst, uint32_t type, const char *to, const char *iface, uint32_t vlanid) {
  BridgeIfaceInfo_s info;
  std::memset(&info, 0, sizeof info);
  PayloadSetText(info.bridge, sizeof info.bridge, Priv(inst)->bridge);
  PayloadSetText(info.iface, sizeof info.iface, iface);
  info.vlanid = vlanid;
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, &info, sizeof info);
}

// Member interface names come from other managers' events: they reach the
// shell lines only when they pass the interface-name check, whose
// characters need no quoting.
bool SafeIface(const char *ifname, const char *member) {
  if (gw_valid_ifname(ifname)) return true;
  OrchLog(3, "Invalid interface name %s of %s: not added\n", ifname, member);
  return false;
}

// --- tagging check against the port table of port_vlan-0 ---------------------

bool TaggingCheck(const char *member, const char *context) {
  TreeNode_s *ports = ConfigReadInstance(kPortVlan, "settings/ports");
  if (!ports) {
    OrchLog(2, "port_vlan-0 config could not be read for %s!", context);
    return false;
  }
  bool any = false, tagged = false;
  for (TreeNode_s *p = ports->child; p && !tagged; p = p->next) {
    any = true;
    const char *iface = lan::Leaf(p, "iface");
    const char *tagging = lan::Leaf(p, "tagging");
    tagged = iface && tagging && std::strcmp(iface, member) == 0 && std::strcmp(tagging, "1") == 0;
  }
  ConfigFree(ports);
  if (!any) {
    OrchLog(7, "port vlan is empty for %s", context);
  } else if (!tagged) {
    OrchLog(7, "could not find %s", member);
  }
  return tagged;
}

// --- configuration read and apply --------------------------------------------

bool ReadConfig(Instance_s *inst) {
  BridgeVlanPrivate_s *p = Priv(inst);
  std::memset(p, 0, sizeof *p);
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    return false;
  }
  bool ok = true;
  int32_t *fields[] = {&p->active, &p->ismgmt, &p->vlanid};
  const char *leaves[] = {"active", "ismgmt", "vlanid"};
  for (int i = 0; i < 3 && ok; i++) {
    const char *v = lan::Leaf(cfg, leaves[i]);
    if (!v) {
      OrchLog(2, "Couldn't find config\n");
      ok = false;
    } else {
      *fields[i] = static_cast<int32_t>(std::atoi(v));
    }
  }
  TreeNode_s *ifaces = ok ? lan::Child(cfg, "ifaces") : nullptr;
  if (ok && !ifaces) {
    OrchLog(2, "Couldn't find config\n");
    ok = false;
  }
  int n = 0;
  // Entries with another name are skipped without using a slot, and entries after the sixteenth
  // are ignored.
  for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e && n < kMaxMembers; e = e->next) {
    if (!e->name || std::strcmp(e->name, "iface") != 0) continue;
    lan::CopyCut(p->members[n++].instance, sizeof p->members[0].instance, lan::Text(e));
  }
  ConfigFree(cfg);
  return ok;
}

// Goes through the members now in the private data, so ReadConfig must have filled them. Port
// members map to eth-0 here because Apply subscribes to eth-0 for them.
void Unsubscribe(Instance_s *inst) {
  for (auto &m : Priv(inst)->members) {
    if (!m.instance[0]) continue;
    const char *gen = lan::StartsWith(m.instance, "port-") ? "eth-0" : m.instance;
    EMgrUnsubcribeFromEvent(EVT_IFACE_UP, gen, inst->name);
    EMgrUnsubcribeFromEvent(EVT_IFACE_DOWN, gen, inst->name);
  }
}

void Apply(Instance_s *inst) {
  BridgeVlanPrivate_s *p = Priv(inst);
  if (!ReadConfig(inst)) {
    OrchLog(3, "Couldn't read config %s\n", inst->name);
    return;
  }
  // The bridge name is still empty here, so an inactive instance has no bridge for RemoveBridge to
  // act on.
  if (p->active != 1) {
    Unsubscribe(inst);
    return;
  }
  // Instance bridge_vlan-2 with VLAN id 100 gives "br2.100". The limit of 15 leaves 14 characters,
  // within the kernel's 15 for an interface name.
  std::snprintf(p->bridge, 15, "br%" PRIu32 ".%" PRId32, GetInstanceId(inst->name), p->vlanid);
  // A bridge left from an earlier run would make addbr fail, and brctl refuses to delete one that
  // is up. So it is taken down, deleted and then created.
  NetlibConfigureIface(p->bridge, "", IFF_UP, NETLIB_CLEAR_FLAGS);
  ExecTimedCommand(__FILE__, __LINE__, "brctl delbr %s", p->bridge);
  ExecTimedCommand(__FILE__, __LINE__, "brctl addbr %s", p->bridge);
  // A one-shot timer: 25 s later its event reaches EventHnd, which passes the id to QtnTimer.
  TimerCreate(inst->name, kQtnTimer, kQtnTimerMs, 0);
  NetlibConfigureIface(p->bridge, "", IFF_UP | IFF_ALLMULTI | IFF_MULTICAST, NETLIB_SET_FLAGS);
  // Without a forward delay, new bridge ports pass traffic at once and don't wait through the
  // listening and learning states.
  ExecTimedCommand(__FILE__, __LINE__, "brctl setfd %s 0", p->bridge);
  NetlibConfigureIface(p->bridge, "0.0.0.0", 0, NETLIB_SET_ADDR);
  // Announced before any member is attached, so receivers can't take this event as a sign that the
  // bridge has ports.
  SendIface(inst, EVT_IFACE_UP, nullptr, static_cast<uint32_t>(p->vlanid));
  for (auto &m : p->members) {
    if (!m.instance[0]) continue;
    if (!lan::StartsWith(m.instance, "port-")) {
      // Subscribing comes before the query, so that the answer, itself an EVT_IFACE_UP, isn't
      // missed. The query is needed for members that came up before this bridge existed.
      EMgrSubcribeToEvent(EVT_IFACE_UP, m.instance, inst->name);
      EMgrSubcribeToEvent(EVT_IFACE_DOWN, m.instance, inst->name);
      EMgrSendEvent(EVT_QUERY_IFACE, EVT_PRIORITY_NORMAL, inst->name, m.instance, nullptr, 0);
      continue;
    }
    uint32_t n = GetInstanceId(m.instance);
    // The flag saves a second subscription when the same port is listed twice: the second "port-3"
    // only sends the query. Numbers from 9 up have no flag, so they subscribe each time and must
    // not index the array.
    if (n >= static_cast<uint32_t>(kSwitchPorts) || !p->port_flags[n]) {
      EMgrSubcribeToEvent(EVT_IFACE_UP, "eth-0", inst->name);
      EMgrSubcribeToEvent(EVT_IFACE_DOWN, "eth-0", inst->name);
      if (n < static_cast<uint32_t>(kSwitchPorts)) p->port_flags[n] = 1;
    }
    EMgrSendEvent(EVT_QUERY_IFACE, EVT_PRIORITY_NORMAL, inst->name, "eth-0", nullptr, 0);
  }
}

// Bridge removal; false when the management protection refused it.
bool RemoveBridge(Instance_s *inst, bool protect) {
  BridgeVlanPrivate_s *p = Priv(inst);
  if (protect && p->ismgmt == 1) {
    OrchLog(4, "Deleting management-vlan is not permitted");
    return false;
  }
  if (!lan::StartsWith(p->bridge, "br")) return true;
  // The interface list comes from the bridge itself, so this has to run before delbr. It removes
  // the VLAN sub-interfaces that MemberUp created.
  ExecTimedCommand(__FILE__, __LINE__, "for D in `brctl showif %s`;do vconfig rem $D;done", p->bridge);
  NetlibConfigureIface(p->bridge, "", IFF_UP, NETLIB_CLEAR_FLAGS);
  ExecTimedCommand(__FILE__, __LINE__, "brctl delbr %s", p->bridge);
  SendBridge(inst, EVT_BRIDGE_DELETED, nullptr, "", 0);
  SendIface(inst, EVT_IFACE_DOWN, nullptr, 0);
  return true;
}

// --- member events -----------------------------------------------------------

BridgeMember_s *FindMember(Instance_s *inst, const char *generator) {
  for (auto &m : Priv(inst)->members)
    if (m.instance[0] && std::strcmp(m.instance, generator) == 0) return &m;
  return nullptr;
}

// Attaches one interface. With VLAN id 100, a tagged port on eth0 joins as eth0.100, while an
// untagged or wireless member joins as eth0 itself. With VLAN id 0 the port table isn't consulted
// and the plain interface is used.
void MemberUp(Instance_s *inst, const char *gen, const char *ifname) {
  BridgeVlanPrivate_s *p = Priv(inst);
  BridgeMember_s *m = FindMember(inst, gen);
  if (!m) {
    OrchLog(4, "Couldn't find instance %s in ifaces list\n", gen);
    return;
  }
  // The same state can arrive both as an answer to the query and as an event, and the second must
  // not run the commands again. A different name for the same member goes on.
  if (m->ifname[0] && std::strcmp(m->ifname, ifname) == 0) {
    OrchLog(4, "Iface(%s) is already added.\n", ifname);
    return;
  }
  if (!SafeIface(ifname, gen)) return;
  // Stored only after the name check, since BridgeVlanMembers hands these names to other code.
  lan::CopyCut(m->ifname, sizeof m->ifname, ifname);
  uint32_t vlanid = static_cast<uint32_t>(p->vlanid);
  if (p->vlanid != 0) {
    if (TaggingCheck(gen, ifname) && !IsWireless(gen)) {
      // Large enough for the longest case: 15 characters of name, a dot, 11 for a 32-bit number
      // and the terminator make 28.
      char sub[31];
      std::snprintf(sub, sizeof sub, "%s.%" PRId32, ifname, p->vlanid);
      ExecTimedCommand(__FILE__, __LINE__, "vconfig add %s %d", ifname, static_cast<int>(p->vlanid));
      NetlibConfigureIface(sub, "", IFF_UP | IFF_ALLMULTI | IFF_MULTICAST, NETLIB_SET_FLAGS);
      ExecTimedCommand(__FILE__, __LINE__, "brctl addif %s %s.%d", p->bridge, ifname, static_cast<int>(p->vlanid));
    } else {
      ExecTimedCommand(__FILE__, __LINE__, "brctl addif %s %s", p->bridge, ifname);
    }
    // The event names the parent interface and gives the VLAN id separately, even when the
    // sub-interface was attached: eth0 and 100, not eth0.100.
    SendBridge(inst, EVT_BRIDGE_IFACE_ADDED, nullptr, ifname, vlanid);
    return;
  }
  // Without a VLAN only wireless members are told, each directly and before its interface is
  // attached. Other members produce no event on this path.
  if (IsWireless(gen)) SendBridge(inst, EVT_BRIDGE_IFACE_ADDED, gen, ifname, 0);
  ExecTimedCommand(__FILE__, __LINE__, "brctl addif %s %s", p->bridge, ifname);
}

// Only wireless interfaces are taken out of the bridge and reported. For other members it is
// enough to forget the name, so that the next up event is treated as new and not as already added.
void MemberDown(Instance_s *inst, const char *gen, const char *ifname) {
  BridgeVlanPrivate_s *p = Priv(inst);
  if (std::strcmp(gen, "eth-0") == 0) return;
  BridgeMember_s *m = FindMember(inst, gen);
  if (!IsWireless(gen)) {
    if (m) m->ifname[0] = '\0';
    return;
  }
  if (!m) {
    OrchLog(4, "Couldn't find instance %s in ifaces list\n", gen);
    return;
  }
  // Cleared before the name check, so the member counts as down even when the event carries an
  // unusable name.
  m->ifname[0] = '\0';
  if (SafeIface(ifname, gen)) ExecTimedCommand(__FILE__, __LINE__, "brctl delif %s %s", p->bridge, ifname);
  SendBridge(inst, EVT_BRIDGE_IFACE_DELETED, nullptr, ifname, static_cast<uint32_t>(p->vlanid));
}

// --- handlers ----------------------------------------------------------------

// Index migration: a list whose first entry has no "index" gets the indexes
// 0, 1, 2 ... in document order, kept in the running configuration and
// saved to /var/config.xml.
void MigrateIndexes(Instance_s *inst) {
  // Reads the whole instance and not just "settings", because ConfigUpdateInstance is later given
  // this same node.
  TreeNode_s *node = ConfigReadInstance(inst->name, nullptr);
  if (!node) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    return;
  }
  TreeNode_s *ifaces = lan::Child(lan::Child(node, "settings"), "ifaces");
  if (!ifaces) {
    OrchLog(2, "Couldn't find config\n");
  } else if (ifaces->child && !TreeFindAttr(ifaces->child, "index")) {
    bool ok = true;
    int i = 0;
    for (TreeNode_s *e = ifaces->child; e && ok; e = e->next, i++) {
      TreeAttr_s *a = TreeFindAttr(e, "index");
      if (a) {
        ok = TreeSetAttrValue(a, std::to_string(i).c_str()) == 0;
        continue;
      }
      a = TreeCreateAttr();
      ok = a && TreeSetAttrName(a, "index") == 0 && TreeSetAttrValue(a, std::to_string(i).c_str()) == 0 &&
           TreeAddAttr(e, a) == 0;
      // An attribute that was not attached is still owned here and is freed; an attached one goes
      // with the node.
      if (!ok && a) TreeDeleteAttr(a);
    }
    // A failure halfway drops the changed copy, so a partly numbered list never reaches the
    // configuration.
    if (ok && ConfigUpdateInstance(inst->name, node) == 0) ConfigSaveToFile("/var/config.xml");
  }
  ConfigFree(node);
}

// Indexes are put in place before Apply reads the list. The instance counts as running even if
// Apply found no usable settings, so a later "apply" command can still build the bridge.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<BridgeVlanPrivate_s *>(std::calloc(1, sizeof(BridgeVlanPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  inst->private_data = p;
  MigrateIndexes(inst);
  Apply(inst);
  inst->state = INST_RUNNING;
  return 0;
}

// Ignores the management protection, unlike "delete_bridge". The event has to go out before the
// free, since SendBridge takes the bridge name from the private data.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  BridgeVlanPrivate_s *p = Priv(inst);
  if (p) {
    ExecTimedCommand(__FILE__, __LINE__, "for D in `brctl showif %s`;do vconfig rem $D;done", p->bridge);
    NetlibConfigureIface(p->bridge, "", IFF_UP, NETLIB_CLEAR_FLAGS);
    ExecTimedCommand(__FILE__, __LINE__, "brctl delbr %s", p->bridge);
    SendBridge(inst, EVT_BRIDGE_DELETED, nullptr, "", 0);
  }
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

// The message is printed for any timer event, but the commands run only for the id that Apply
// armed. The script paths are quoted because they are built at run time and pass through a shell.
void QtnTimer(uint32_t id) {
  std::printf("QTN HOST time expired\n");
  std::fflush(stdout);
  if (id != kQtnTimer) return;
  ExecTimedCommand(__FILE__, __LINE__, "ifconfig eth0.80 up");
  ExecTimedCommand(__FILE__, __LINE__, "%s start", gw::shell_quote(gw::path("/etc/rc.d/rc.qtnpci")).c_str());
  ExecTimedCommand(__FILE__, __LINE__, "%s start", gw::shell_quote(gw::path("/etc/rc.d/rc.qtntelnet")).c_str());
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  switch (e->type) {
    case EVT_IFACE_UP:
    case EVT_IFACE_DOWN: {
      // A payload too short to hold the struct is dropped, but still counts as handled.
      if (e->size < sizeof(IfaceInfo_s) || !e->data) return 0;
      char ifname[16];
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      if (e->type == EVT_IFACE_UP)
        MemberUp(inst, e->generator, ifname);
      else
        MemberDown(inst, e->generator, ifname);
      return 0;
    }
    case EVT_QUERY_IFACE:
      // Answers only the one who asked, in the same form as the announcement in Apply, so
      // receivers need one path for both.
      SendIface(inst, EVT_IFACE_UP, e->generator, static_cast<uint32_t>(Priv(inst)->vlanid));
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // Copied bytewise, as the payload may not be aligned. A short payload leaves 0, which
      // QtnTimer doesn't act on.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      QtnTimer(id);
      return 0;
    }
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

// Counters of the bridge, from the kernel's /proc/net/dev.
int GetEthStats(BridgeVlanPrivate_s *p, const char *counter, char *out, size_t size) {
  if (!p->bridge[0]) return -1;
  std::string text;
  NetDevReadFile(&text);
  unsigned long long v = 0;
  if (BridgeVlanNetDevCounter(text.c_str(), p->bridge, counter, &v) != 0) return -1;
  std::snprintf(out, size, "%llu", v);
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "checkTagging") == 0) {
    char k[15];
    std::snprintf(k, sizeof k, "checktag.%s", value ? value : "");
    QueryAddToResponse(inst->name, response, k, TaggingCheck(value ? value : "", "") ? "1" : "0");
    return 0;
  }
  if (lan::StartsWith(key, "validVLAN")) {
    QueryAddToResponse(inst->name, response, "validVLAN", "true");
    return 0;
  }
  if (std::strcmp(key, "ethstats") == 0) {
    char stat[64];
    // A counter that can't be read is answered as "0", so the caller can't tell it from a real
    // zero.
    if (GetEthStats(Priv(inst), value ? value : "", stat, sizeof stat) < 0) std::strcpy(stat, "0");
    QueryAddToResponse(inst->name, response, "stat", stat);
    return 0;
  }
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (std::strcmp(key, "apply") == 0) {
    // The removal must come first, while the private data still holds the old name. If the VLAN id
    // changes from 100 to 200, Apply alone would know only br2.200 and leave br2.100 behind.
    RemoveBridge(inst, false);
    Apply(inst);
    return 0;
  }
  if (std::strcmp(key, "delete_bridge") == 0) return RemoveBridge(inst, true) ? 0 : 1;
  return 1;
}

// --- Get and Set on the transaction copy -------------------------------------

TreeNode_s *TxSettings(Instance_s *inst) {
  return inst->transaction ? TreeFindNode(inst->transaction->child, "settings") : nullptr;
}

TreeNode_s *TxIfaces(Instance_s *inst) { return lan::Child(TxSettings(inst), "ifaces"); }

bool IsEntry(TreeNode_s *e) { return e->name && std::strcmp(e->name, "iface") == 0; }

std::string Cut30(const char *text) { return std::string(text ? text : "").substr(0, 30); }

// Reads the transaction copy, so it shows values that were set but not yet applied. A missing
// setting is answered as an empty text, and a lookup that finds nothing returns 0 with no item
// added.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  const char *name = inst->name;
  if (std::strcmp(key, "settings") == 0) {
    TreeNode_s *s = TxSettings(inst);
    for (const char *leaf : {"vlanid", "name", "active", "ismgmt"}) {
      const char *v = lan::Leaf(s, leaf);
      QueryAddToResponse(name, response, leaf, v ? v : "");
    }
    QueryAddToResponse(name, response, "no_bridge", "0");
    return 0;
  }
  TreeNode_s *ifaces = TxIfaces(inst);
  if (std::strcmp(key, "ifaces") == 0) {
    int n = 0;
    for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e; e = e->next) {
      // Hidden entries don't use up a number: port-1, wireless_core-0, port-2 come back as iface0
      // and iface1.
      if (!IsEntry(e) || std::strcmp(lan::Text(e), "wireless_core-0") == 0) continue;
      QueryAddToResponse(name, response, ("iface" + std::to_string(n++)).c_str(), lan::Text(e));
    }
    return 0;
  }
  if (std::strcmp(key, "iface_index") == 0 || std::strcmp(key, "iface_name") == 0) {
    // The key names what is wanted, not what is given: "iface_index" takes a name and returns its
    // index, "iface_name" the reverse. Position 6 is the first letter after the underscore.
    bool by_name = key[6] == 'i';
    for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e; e = e->next) {
      const char *index = IsEntry(e) ? TreeGetAttrValue(e, "index") : nullptr;
      if (!index) continue;
      if (by_name && std::strcmp(lan::Text(e), value ? value : "") == 0) {
        QueryAddToResponse(name, response, key, Cut30(index).c_str());
        break;
      }
      if (!by_name && std::strcmp(index, value ? value : "") == 0) {
        QueryAddToResponse(name, response, key, Cut30(lan::Text(e)).c_str());
        break;
      }
    }
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", name, key);
  return 1;
}

// The smallest index 0 to 31 that no entry uses, or -1.
int FreeIndex(TreeNode_s *ifaces) {
  bool used[kMaxIndex] = {};
  for (TreeNode_s *e = ifaces->child; e; e = e->next) {
    const char *index = IsEntry(e) ? TreeGetAttrValue(e, "index") : nullptr;
    unsigned long v = 0;
    // The range check also guards the array; an index that is no number or is above 31 is ignored.
    if (index && gw_valid_uint(index, 0, kMaxIndex - 1, &v)) used[v] = true;
  }
  for (int i = 0; i < kMaxIndex; i++)
    if (!used[i]) return i;
  return -1;
}

// Returns 2 if an entry with this text exists and 1 on any other failure. A missing "ifaces" list
// is created first and stays even if adding the entry then fails.
uint32_t AddIface(Instance_s *inst, const char *value) {
  TreeNode_s *settings = TxSettings(inst);
  if (!settings) return 1;
  TreeNode_s *ifaces = lan::Child(settings, "ifaces");
  if (!ifaces) {
    ifaces = TreeCreateNode();
    if (!ifaces || TreeSetNodeName(ifaces, "ifaces") != 0 || TreeAddChild(settings, ifaces) != 0) {
      if (ifaces) TreeDeleteNode(ifaces);
      return 1;
    }
  }
  for (TreeNode_s *e = ifaces->child; e; e = e->next)
    if (IsEntry(e) && std::strcmp(lan::Text(e), value) == 0) return 2;
  TreeNode_s *entry = TreeCreateNode();
  TreeAttr_s *attr = TreeCreateAttr();
  bool ok = entry && attr && TreeSetNodeName(entry, "iface") == 0 && TreeSetNodeValue(entry, value) == 0 &&
            TreeSetAttrName(attr, "index") == 0 &&
            TreeSetAttrValue(attr, std::to_string(FreeIndex(ifaces)).c_str()) == 0 && TreeAddAttr(entry, attr) == 0;
  if (!ok) {
    // Once attached, the attribute belongs to the entry and is freed with it. Freeing it here as
    // well would be a double free, so it is freed alone only if the entry doesn't hold it.
    if (attr && !(entry && TreeFindAttr(entry, "index") == attr)) TreeDeleteAttr(attr);
    if (entry) TreeDeleteNode(entry);
    return 1;
  }
  // The list owns the entry only after this succeeds; until then it must be freed here.
  if (TreeAddChild(ifaces, entry) != 0) {
    TreeDeleteNode(entry);
    return 1;
  }
  return 0;
}

// Removes every entry whose text (by_index false) or index equals value.
void DelIfaces(Instance_s *inst, const char *value, bool by_index) {
  TreeNode_s *ifaces = TxIfaces(inst);
  bool removed = false;
  for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e;) {
    // Saved before the entry is freed. The loop goes on after a match, so duplicates are removed
    // too.
    TreeNode_s *next = e->next;
    const char *have = !IsEntry(e) ? nullptr : by_index ? TreeGetAttrValue(e, "index") : lan::Text(e);
    if (have && std::strcmp(have, value) == 0) {
      TreeRemoveChild(ifaces, e);
      TreeDeleteNode(e);
      removed = true;
    }
    e = next;
  }
  if (!removed) OrchLog(4, "Interface to be deleted could not be found!\n");
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  for (const char *leaf : {"vlanid", "name", "active", "ismgmt"}) {
    if (std::strcmp(key, leaf) != 0) continue;
    // The id names the bridge (br<n>.<id>) and its sub-interfaces: read as
    // anything but a VLAN id it builds a bridge nobody asked for.
    if (!std::strcmp(leaf, "vlanid") && !orch::SetNumber(value, 0, kMaxVlanId)) return orch::kSetRefused;
    TreeNode_s *s = TxSettings(inst);
    return s ? static_cast<uint32_t>(TreeSetKeyContent(s, (std::string("settings/") + leaf).c_str(), value)) : 1;
  }
  if (std::strcmp(key, "addIface") == 0) return AddIface(inst, value);
  if (std::strcmp(key, "alterIface") == 0) {
    const char *slash = std::strchr(value, '/');
    // The value must have the form "<index>/<new text>": "3/port-2" gives the entry with index 3
    // the text port-2. Only the first slash splits, and the index is compared as text, so "03"
    // doesn't match "3".
    if (!slash) return 22;
    std::string index(value, static_cast<size_t>(slash - value));
    TreeNode_s *ifaces = TxIfaces(inst);
    for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e; e = e->next) {
      const char *have = IsEntry(e) ? TreeGetAttrValue(e, "index") : nullptr;
      if (have && index == have) return TreeSetNodeValue(e, slash + 1) == 0 ? 0 : 1;
    }
    return 1;
  }
  if (std::strcmp(key, "delIface") == 0 || std::strcmp(key, "delIfaceIndex") == 0) {
    // Position 8 is the "I" of "Index" in the longer key and the terminator in the shorter one.
    // Deleting an entry that doesn't exist is logged but still returns 0.
    DelIfaces(inst, value, key[8] == 'I');
    return 0;
  }
  // Answered 0, a key nobody reads would pass for a setting taken.
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  RequestRefusal("unknown key");
  return 1;
}

}  // namespace

// Maps the counter name to a column of the interface's line and leaves value unchanged on failure.
// "byts_snt" is the first transmit counter, so it is column 8 after the eight receive columns.
extern "C" int BridgeVlanNetDevCounter(const char *text, const char *ifname, const char *counter,
                                       unsigned long long *value) {
  static const struct {
    const char *name;
    int column;  // counters after the colon: 0-7 receive, 8-15 transmit
  } kCounters[] = {{"byts_snt", 8},          {"byts_rcv", 0},           {"pkts_snt", 9},
                   {"pkts_rcv", 1},          {"dropped tx packets", 11}, {"dropped rx packets", 3},
                   {"multicast rx packets", 7}};
  if (!counter || !value) return -1;
  int column = -1;
  for (auto &c : kCounters)
    if (std::strcmp(c.name, counter) == 0) column = c.column;
  if (column < 0) return -1;
  unsigned long long columns[NETDEV_MAX_COLUMNS];
  // The count must exceed the column: column 11 needs at least 12 parsed numbers, or an unset
  // array element would be read.
  if (NetDevColumns(text, ifname, columns, NETDEV_MAX_COLUMNS) <= column) return -1;
  *value = columns[column];
  return 0;
}

// Fills at most max rows and returns how many were written, or 0 if the instance is unknown or not
// running. The manager's name is checked before the cast, because other managers keep other types
// in private_data.
extern "C" int BridgeVlanMembers(const char *instance, char members[][16], int max) {
  Instance_s *inst = nullptr;
  if (!instance || FindInstanceById(instance, &inst) != 0 || !inst || inst->state != INST_RUNNING ||
      !inst->private_data || !inst->manager || std::strcmp(inst->manager->name, "bridge_vlan") != 0)
    return 0;
  int n = 0;
  for (const BridgeMember_s &m : Priv(inst)->members)
    if (m.ifname[0] && n < max) lan::CopyCut(members[n++], 16, m.ifname);
  return n;
}

extern "C" Manager_s *CreateBridgeVLANOrch(void) {
  Manager_s *mgr = OrchAllocate("bridge_vlan");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
