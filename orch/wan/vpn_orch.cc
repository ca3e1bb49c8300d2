// Manager "vpn": VPN client connections and their tunnels. See vpn_orch.h.
#include "vpn_orch.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "pcmsg.h"
#include "request.h"
#include "xmltree.h"

namespace {

// Keeps one record per VPN connection and starts or stops its tunnel as settings, route events and
// commands change. ReadSettings fills the record from the stored configuration and picks the
// driver; EventHnd then flips route_ready and calls StartTunnel or StopTunnel, which reach the
// driver through its operation table. Link changes come back through OV_VPN_Hack, which sends them
// on as interface and address events. GetHandler and SetHandler work on the instance's transaction
// tree, so an edit leaves the running record alone until the "apply" command reads the
// configuration again.
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;
const uint32_t kNoValue = 271;
const uint32_t kBadRoute = 293;

// Value-less pppd options a connection may add: nothing that names a file,
// a plugin or a command.
const char *const kAllowedOptions[] = {
    "refuse-pap",   "refuse-chap",     "refuse-mschap", "refuse-mschap-v2", "refuse-eap",  "require-mppe",
    "require-mppe-40", "require-mppe-128", "nomppe",     "mppe-stateful",    "nomppe-stateful", "nobsdcomp",
    "nodeflate",    "noccp",           "novj",          "novjccomp",        "nopcomp",     "noaccomp",
    "debug",        "usepeerdns",      "defaultroute",  "nodefaultroute",   "persist",     "noipdefault"};

// The driver tables, ended by an empty entry.
const VpnDriverOps_s *const kDrivers[] = {&PptpVpnOps, nullptr};

// Null when StartInst could not read the settings, so each caller tests the result first.
VpnPrivate_s *Priv(Instance_s *inst) { return static_cast<VpnPrivate_s *>(inst->private_data); }

// A whole decimal number (optional '-') into *out.
bool Decimal(const char *text, long *out) {
  // Without this test strtol would read an empty text as 0 and the text would pass.
  if (!text || !*text) return false;
  char *end = nullptr;
  // Leading blanks and a '+' pass, as strtol skips them; "5x" stops at the x and fails. On failure
  // *out keeps its old value.
  long v = std::strtol(text, &end, 10);
  if (*end) return false;
  *out = v;
  return true;
}

// 1497 and more become "1496".
std::string CapMtu(const char *text) { return std::atol(text) >= 1497 ? "1496" : text; }

// The children of a settings node by name (the copy or the transaction's).
TreeNode_s *Child(TreeNode_s *node, const char *name) { return node ? TreeFindNode(node->child, name) : nullptr; }

// The n-th user from a key "username-<n>" (prefix length given).
TreeNode_s *UserOf(TreeNode_s *settings, const char *key, size_t prefix) {
  // Counts from 0: "username-2" follows two next links from the first user. A list that ends
  // earlier gives null, as does a negative or non-numeric tail.
  long n;
  TreeNode_s *users = Child(settings, "users");
  if (!users || !Decimal(key + prefix, &n) || n < 0) return nullptr;
  TreeNode_s *u = users->child;
  for (; u && n > 0; n--) u = u->next;
  return u;
}

// Accepts a missing list, so callers can pass the result of Child() without testing it.
TreeNode_s *OptionOf(TreeNode_s *options, const char *id) {
  return options ? TreeFindChildWithAttr(options, nullptr, "id", id) : nullptr;
}

// ---- The record ----

void Clear(VpnPrivate_s *p) {
  // The assignment below overwrites the only pointer to the tunnel record, so the memory has to go
  // first.
  std::free(p->tunnel);
  *p = VpnPrivate_s();
}

// Sent after each successful read of an enabled connection and as the answer to
// EVT_QUERY_VPN_CONFIG. The record travels as raw bytes, hence the memset before the fields are
// set.
void SendConfigRecord(const Instance_s *inst, const VpnPrivate_s *p) {
  VpnInfo_s info;
  std::memset(&info, 0, sizeof info);
  info.config.kind = VPN_KIND_CONFIG;
  info.config.dns_priority = p->dns_priority;
  PayloadSetText(info.config.server, sizeof info.config.server, p->server.c_str());
  EMgrSendEvent(EVT_VPN, EVT_PRIORITY_NORMAL, inst->name, nullptr, &info, sizeof info);
}

// Loads the stored settings into the record and chooses the driver. If the configuration cannot be
// read the record stays untouched; a failure after Clear leaves driver and tunnel null, which the
// handlers test before they call the driver.
bool ReadSettings(Instance_s *inst, VpnPrivate_s *p) {
  TreeNode_s *s = ConfigReadInstance(inst->name, "settings");
  if (!s) return false;
  // The driver must let go while its tunnel record still exists; Clear frees that record.
  if (p->driver) p->driver->release(inst);
  // These two come from events and from StartTunnel, not from the settings, so they are carried
  // over the reset.
  const uint8_t route_ready = p->route_ready, started = p->started;
  Clear(p);
  p->route_ready = route_ready;
  p->started = started;
  auto leaf = [&](const char *name) { return TreeGetKeyContent(s, (std::string("settings/") + name).c_str()); };
  bool ok = false;
  const char *v;
  long n;
  // A single-pass loop: each break at its level leaves ok false and still reaches ConfigFree
  // below.
  do {
    // A missing or malformed value counts as disabled and does not fail the read.
    p->enabled = Decimal(leaf("enabled"), &n) && n == 1;
    if (!(v = leaf("type"))) break;
    p->type = !std::strcmp(v, "pptp") ? VPN_TYPE_PPTP : !std::strcmp(v, "l2tp") ? VPN_TYPE_L2TP : VPN_TYPE_OTHER;
    if (!(v = leaf("server"))) break;
    p->server = v;
    // The MTU may be missing for the two known types: 1460 for "pptp", 1400 for "l2tp". Another
    // type has no default and fails the read. A stored "1500" becomes "1496".
    if ((v = leaf("mtu")))
      PayloadSetText(p->mtu, sizeof p->mtu, CapMtu(v).c_str());
    else if (p->type == VPN_TYPE_OTHER)
      break;
    else
      PayloadSetText(p->mtu, sizeof p->mtu, p->type == VPN_TYPE_PPTP ? "1460" : "1400");
    if (!(v = leaf("defaultroute"))) break;
    // The leaf must exist but may be empty, which means mode 0.
    p->route_mode = *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
    // The range check makes the cast to int32_t below lossless.
    if (!Decimal(leaf("dnsprio"), &n) || n < 0 || n > INT32_MAX) break;
    p->dns_priority = static_cast<int32_t>(n);
    TreeNode_s *users = TreeFindNode(s, "settings/users");
    if (!users) break;
    // The breaks inside this loop leave only the loop: a user lacking a name or password ends the
    // list, the users before it are kept and the read goes on.
    for (TreeNode_s *u = users->child; u; u = u->next) {
      const char *name = TreeGetKeyContent(u->child, "username"), *pass = TreeGetKeyContent(u->child, "password");
      if (!name || !pass) break;
      p->users.push_back({std::string(name).substr(0, 255), std::string(pass).substr(0, 255)});
    }
    TreeNode_s *options = TreeFindNode(s, "settings/options");
    if (!options) break;
    for (TreeNode_s *o = options->child; o; o = o->next) {
      const char *id = TreeGetAttrValue(o, "id");
      // An option is in force only when its value starts with '1'; one stored as "0" stays listed
      // in the configuration but is not handed to the driver.
      if (!id || !*id || !o->value || o->value[0] != '1') continue;
      // SetHandler checks this too, but the stored configuration is checked again here, so no
      // other option gets into p->options.
      if (!VpnOptionAllowed(id)) {
        OrchLog(3, "%s: option %s is not allowed, skipped\n", inst->name, id);
        continue;
      }
      p->options.push_back(id);
    }
    ok = true;
  } while (false);
  ConfigFree(s);
  if (!ok) return false;
  // With only the PPTP entry in the table, "l2tp" parses above but finds no driver here and fails
  // the read.
  for (const VpnDriverOps_s *const *d = kDrivers; *d; d++)
    if ((*d)->type == p->type) p->driver = *d;
  const VpnDriverOps_s *d = p->driver;
  // A table with a gap is refused as a whole, so later calls through p->driver need no test per
  // function.
  if (!d || !d->init || !d->release || !d->start || !d->stop || !d->report || !d->event || !d->is_started ||
      !d->is_up) {
    p->driver = nullptr;
    return false;
  }
  // A disabled connection gets neither init nor a config record, and StartTunnel refuses it as
  // well.
  if (p->enabled) {
    d->init(inst);
    SendConfigRecord(inst, p);
  }
  return true;
}

// Starts only when every condition holds, so each event or command that may complete the set can
// simply call it. A second call while started does nothing.
void StartTunnel(Instance_s *inst, VpnPrivate_s *p) {
  if (!p->enabled || p->started || !p->route_ready || !p->driver || !p->tunnel) return;
  p->driver->start(inst);
  p->started = 1;
}

// The started flag is cleared even when there is no driver or tunnel record left to stop.
void StopTunnel(Instance_s *inst, VpnPrivate_s *p) {
  if (!p->started) return;
  if (p->driver && p->tunnel) p->driver->stop(inst);
  p->started = 0;
}

// ---- Handlers ----

void Release(Manager_s *, void *data) {
  auto *p = static_cast<VpnPrivate_s *>(data);
  if (!p) return;
  // The record's destructor does not free this raw pointer. It comes from malloc, so free() and
  // not delete.
  std::free(p->tunnel);
  delete p;
}

// Returns 3 when memory runs out and 4 when the settings cannot be read. Subscriptions are made
// only after a successful read, so the failure paths have none to undo.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = new (std::nothrow) VpnPrivate_s();
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  // Set before the read, because ReadSettings calls the driver's init with nothing but the
  // instance, and the driver finds its record through it.
  inst->private_data = p;
  if (!ReadSettings(inst, p)) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    inst->private_data = nullptr;
    Release(nullptr, p);
    return 4;
  }
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  VpnPrivate_s *p = Priv(inst);
  if (p) {
    // The driver's stop works on the tunnel record, so it has to run before Release frees it.
    StopTunnel(inst, p);
    // The tunnel record goes with the instance; loaded modules stay.
    Release(nullptr, p);
  }
  OrchInstStopped(inst);
  EMgrUnsubcribeFromEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrUnsubcribeFromEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  VpnPrivate_s *p = Priv(inst);
  if (!p) return 0;
  switch (e->type) {
    case EVT_DEFAULT_GW_ASSIGNED:
      p->route_ready = 1;
      std::memset(&p->gateway, 0, sizeof p->gateway);
      // Copies the smaller of the two sizes: a short payload leaves the rest zero, a long one is
      // cut.
      if (e->data) std::memcpy(&p->gateway, e->data, e->size < sizeof p->gateway ? e->size : sizeof p->gateway);
      StartTunnel(inst, p);
      return 0;
    case EVT_DEFAULT_GW_RELEASED:
      p->route_ready = 0;
      StopTunnel(inst, p);
      // Wiped after StopTunnel, so the driver's stop still finds the gateway in the record.
      std::memset(&p->gateway, 0, sizeof p->gateway);
      return 0;
    case EVT_IP_ASSIGNED_VPN: {
      char addr[32];
      PayloadGetText(addr, sizeof addr, e->data, e->size, offsetof(VpnConfigInfo_s, server_addr), 32);
      // An unusable address is stored as empty text but does not hold the tunnel back: route_ready
      // is set either way.
      if (NetlibValidateIP(addr) != 0) {
        std::printf("%s: SERVER IP NOT RESOLVED!!\n", inst->name);
        std::fflush(stdout);
        addr[0] = '\0';
      }
      PayloadSetText(p->server_addr, sizeof p->server_addr, addr);
      p->route_ready = 1;
      StartTunnel(inst, p);
      return 0;
    }
    case EVT_IP_RELEASED_VPN:
      p->server_addr[0] = '\0';
      p->route_ready = 0;
      StopTunnel(inst, p);
      return 0;
    case EVT_QUERY_VPN_CONFIG:
      SendConfigRecord(inst, p);
      return 0;
    default:
      // Events not handled above belong to the driver, and reach it only while it has a tunnel
      // record.
      if (p->driver && p->tunnel) p->driver->event(inst, e);
      return 0;
  }
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  VpnPrivate_s *p = Priv(inst);
  if (p && p->driver && p->tunnel) p->driver->report(inst, r);
  return 0;
}

// For "status" the answer is "2" when the tunnel is up, "1" when it is started but not yet up, and
// "0" otherwise, also for a disabled connection. An unknown key returns all bits set.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  VpnPrivate_s *p = Priv(inst);
  if (!std::strcmp(key, "status")) {
    const char *s = "0";
    if (p && p->enabled && p->driver && p->tunnel)
      s = p->driver->is_up(inst) ? "2" : p->driver->is_started(inst) ? "1" : "0";
    QueryAddToResponse(inst->name, response, "status", s);
    return 0;
  }
  if (!std::strcmp(key, "net_dev_stats")) return 0;
  return static_cast<uint32_t>(-1);
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  VpnPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "restart")) {
    // StartTunnel does nothing while started is set, so the stop must come first.
    StopTunnel(inst, p);
    StartTunnel(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "stop")) {
    StopTunnel(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "apply")) {
    // ReadSettings drops the driver and frees the tunnel record, so a running tunnel is stopped
    // while both still exist.
    StopTunnel(inst, p);
    if (!ReadSettings(inst, p)) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    StartTunnel(inst, p);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// Null without a transaction; both request handlers then return 1.
TreeNode_s *Settings(Instance_s *inst) {
  return inst->transaction ? TreeFindNode(inst->transaction->child, "settings") : nullptr;
}

bool OneOf(const char *key, std::initializer_list<const char *> keys) {
  for (const char *k : keys)
    if (!std::strcmp(key, k)) return true;
  return false;
}

// Only the start has to match, so "option" also takes "option-3", while "alloptions" is a
// different key.
bool Prefix(const char *key, const char *prefix) { return !std::strncmp(key, prefix, std::strlen(prefix)); }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  TreeNode_s *s = Settings(inst);
  if (!s) return 1;
  auto add = [&](const char *k, const char *v) { QueryAddToResponse(inst->name, response, k, v); };
  if (OneOf(key, {"enabled", "type", "server", "defaultroute", "dnsprio", "mtu"})) {
    const char *v = TreeGetKeyContent(s->child, key);
    if (!v && !std::strcmp(key, "mtu")) {
      // The default follows the type in the running record, not the one in the transaction. With
      // no record or an unknown type there is no default, and 203 is returned.
      VpnPrivate_s *p = Priv(inst);
      uint32_t type = p ? p->type : static_cast<uint32_t>(VPN_TYPE_OTHER);
      if (type == VPN_TYPE_OTHER) return 203;
      v = type == VPN_TYPE_PPTP ? "1460" : "1400";
    }
    if (!v) return 205;
    add(key, v);
    return 0;
  }
  if (Prefix(key, "option")) {
    // The value names the option, whatever follows "option" in the key, and the answer is filed
    // under the option's own name.
    TreeNode_s *o = value ? OptionOf(Child(s, "options"), value) : nullptr;
    if (!o) return kBadValue;
    add(value, o->value ? o->value : "");
    return 0;
  }
  if (!std::strcmp(key, "alloptions")) {
    TreeNode_s *options = Child(s, "options");
    if (!options) return kBadValue;
    for (TreeNode_s *o = options->child; o; o = o->next) {
      const char *id = TreeGetAttrValue(o, "id");
      add(id ? id : "", o->value ? o->value : "");
    }
    return 0;
  }
  bool user = Prefix(key, "username-");
  if (user || Prefix(key, "password-")) {
    // 9 is the length of both "username-" and "password-".
    TreeNode_s *u = UserOf(s, key, 9);
    const char *v = u ? TreeGetKeyContent(u->child, user ? "username" : "password") : nullptr;
    if (!v) return kBadValue;
    add(key, user ? v : "");  // a password is never handed out
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

// A null text leaves the node without a value. If a step fails the half-made node is deleted and
// null returned.
TreeNode_s *NewNode(const char *name, const char *text) {
  TreeNode_s *n = TreeCreateNode();
  if (n && TreeSetNodeName(n, name) == 0 && (!text || TreeSetNodeValue(n, text) == 0)) return n;
  if (n) TreeDeleteNode(n);
  return nullptr;
}

// Takes over the child in either case: it ends up in the tree or is deleted. A null child counts
// as failure, so a NewNode result can be passed in directly.
bool AppendTo(TreeNode_s *parent, TreeNode_s *child) {
  if (child && TreeAddChild(parent, child) == 0) return true;
  if (child) TreeDeleteNode(child);
  return false;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) return kNoValue;
  TreeNode_s *s = Settings(inst);
  if (!s) return 1;
  if (OneOf(key, {"enabled", "type", "server", "defaultroute", "dnsprio", "mtu"})) {
    long n;
    std::string text = value;
    if (!std::strcmp(key, "enabled") && std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
      return kBadValue;
    // Empty is allowed and is read as mode 0 by ReadSettings; otherwise 0 to 2, so "3" returns
    // kBadRoute.
    if (!std::strcmp(key, "defaultroute") && *value && (!Decimal(value, &n) || n < 0 || n > 2)) return kBadRoute;
    if (!std::strcmp(key, "dnsprio") && (!Decimal(value, &n) || n < 0 || n > INT32_MAX)) return kBadValue;
    // The DNS proxy sends the names under the server's domain to the
    // tunnel's servers: a "/" or a blank would make another domain of it,
    // and "999.1.1.1" is no address and no name.
    if (!std::strcmp(key, "server") && !gw_valid_host(value)) return kBadValue;
    if (!std::strcmp(key, "mtu")) text = CapMtu(value);
    return TreeSetKeyContent(s->child, key, text.c_str()) == 0 ? 0 : kBadValue;
  }
  TreeNode_s *options = Child(s, "options");
  if (!std::strcmp(key, "addoption")) {
    if (!options || !VpnOptionAllowed(value)) return kBadValue;
    TreeNode_s *o = NewNode("option", "1");
    TreeAttr_s *a = o ? TreeCreateAttr() : nullptr;
    // Once TreeAddAttr succeeds the attribute belongs to the node. Before that it must be deleted
    // on its own, and a is nulled so that the next block fails the request.
    if (a && (TreeSetAttrName(a, "id") != 0 || TreeSetAttrValue(a, value) != 0 || TreeAddAttr(o, a) != 0)) {
      TreeDeleteAttr(a);
      a = nullptr;
    }
    if (!a) {
      if (o) TreeDeleteNode(o);
      return kBadValue;
    }
    return AppendTo(options, o) ? 0 : kBadValue;
  }
  if (Prefix(key, "deloption")) {
    TreeNode_s *o = OptionOf(options, value);
    if (!o || TreeRemoveChild(options, o) != 0) return kBadValue;
    TreeDeleteNode(o);
    return 0;
  }
  if (Prefix(key, "setoption")) {
    // The value is "<option>:<text>": "novj:1" sets option novj to "1". Both sides of the colon
    // must be non-empty.
    const char *colon = std::strchr(value, ':');
    if (!colon || colon == value || !colon[1]) return kBadValue;
    const std::string id(value, colon);
    if (!VpnOptionAllowed(id.c_str())) return kBadValue;
    TreeNode_s *o = OptionOf(options, id.c_str());
    return o && TreeSetNodeValue(o, colon + 1) == 0 ? 0 : kBadValue;
  }
  TreeNode_s *users = Child(s, "users");
  if (!std::strcmp(key, "adduser")) {
    TreeNode_s *u = users ? NewNode("user", nullptr) : nullptr;
    // The new user is filled while still outside the tree, so a failure deletes u with its
    // children and leaves the list unchanged. Both texts start empty and are set by "username-<n>"
    // and "password-<n>".
    bool ok = u && AppendTo(u, NewNode("username", "")) && AppendTo(u, NewNode("password", ""));
    if (!ok) {
      if (u) TreeDeleteNode(u);
      return kBadValue;
    }
    return AppendTo(users, u) ? 0 : kBadValue;
  }
  bool user = Prefix(key, "username-");
  if (user || Prefix(key, "password-")) {
    TreeNode_s *u = UserOf(s, key, 9);
    return u && TreeSetKeyContent(u->child, user ? "username" : "password", value) == 0 ? 0 : kBadValue;
  }
  if (Prefix(key, "deleteuser-")) {
    // 11 is the length of "deleteuser-". Removing a user shifts those behind it: after
    // "deleteuser-0" the former user 1 answers to "username-0".
    TreeNode_s *u = UserOf(s, key, 11);
    if (!u || TreeRemoveChild(users, u) != 0) return kBadValue;
    TreeDeleteNode(u);
    return 0;
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

}  // namespace

// Whole-text, case-sensitive match, so an option with an argument attached, such as "novj 1", is
// refused; null gives 0.
extern "C" int VpnOptionAllowed(const char *option) {
  for (const char *o : kAllowedOptions)
    if (option && !std::strcmp(o, option)) return 1;
  return 0;
}

// Needs a live tunnel record. The interface event goes out before the address event, and the host
// route follows when a WAN gateway is known.
extern "C" void OV_VPN_Hack(Instance_s *inst, const VpnLinkInfo_s *link) {
  VpnPrivate_s *p = Priv(inst);
  if (!p || !p->tunnel || !link) return;
  const bool up = link->link_state == VPN_LINK_UP;
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  PayloadSetText(iface.ifname, sizeof iface.ifname, link->ip.ifname);
  iface.wan = 1;
  EMgrSendEvent(up ? EVT_IFACE_UP : EVT_IFACE_DOWN, EVT_PRIORITY_NORMAL, inst->name, nullptr, &iface, sizeof iface);
  IpInfo_s ip = link->ip;
  // The driver's record is copied so that the configured server, the origin and the route mode can
  // be filled in; the wan2vlan manager reads that mode to decide on the default route.
  PayloadSetText(ip.server, sizeof ip.server, p->server.c_str());
  ip.origin = IP_ORIGIN_WAN;
  ip.vpn_route_mode = p->route_mode;
  EMgrSendEvent(up ? EVT_IP_ASSIGNED : EVT_IP_RELEASED, EVT_PRIORITY_NORMAL, inst->name, nullptr, &ip, sizeof ip);
  // The tunnel's own packets to the server keep going through the WAN
  // gateway. The look-up asks the gateway's DNS servers with a short wait
  // (the loop must not stall); a dotted server needs none.
  char gateway[32];
  PayloadGetText(gateway, sizeof gateway, &p->gateway, sizeof p->gateway, offsetof(IpInfo_s, gateway), 32);
  // Without a WAN gateway there is nothing to route the server through.
  if (NetlibValidateIP(gateway) != 0 || !std::strcmp(gateway, "0.0.0.0")) return;
  char server[INET_ADDRSTRLEN] = {0};
  if (NetlibValidateIP(p->server.c_str()) == 0) {
    PayloadSetText(server, sizeof server, p->server.c_str());
  } else {
    uint8_t addr[4] = {0};
    NetlibGetHostByNameByDNSServer(p->server.c_str(), &p->gateway, addr);
    // The buffer starts as zeros, so four zero bytes mean that the look-up found no address.
    if (!addr[0] && !addr[1] && !addr[2] && !addr[3]) return;
    inet_ntop(AF_INET, addr, server, sizeof server);
  }
  const char *argv[] = {"ip", "route", "add", server, "via", gateway, nullptr};
  ExecTimedArgv(__FILE__, __LINE__, argv);
}

// Returns null when the manager cannot be allocated; otherwise hooks the handlers above into it.
extern "C" Manager_s *CreateVpnOrch(void) {
  Manager_s *mgr = OrchAllocate("vpn");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateVpnOrch", __LINE__);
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
  mgr->ReleaseHnd = Release;
  return mgr;
}
