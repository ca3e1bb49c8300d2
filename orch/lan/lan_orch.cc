// The manager "lan": each instance lan-<n> binds its bridge entity to its
// addressing entity by subscriptions made on their behalf, relays their
// interface and address events as its own, answers interface and address
// queries for the LAN and lists the LAN's clients.
#include "lan_orch.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "client_lines.h"
#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "lan_tree.h"
#include "log.h"
#include "msgclient.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "whole_items.h"
#include "xmltree.h"

namespace {

const char kArpFile[] = "/proc/net/arp";
const char kLeaseFile[] = "/var/lib/misc/dnsmasq.leases";
const size_t kArpLineMax = 255;  // a longer row is no row of ours
const uint32_t kNoFile = 14;
const uint32_t kNoArp = 22;

using orch::SetText;

LanPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<LanPrivate_s *>(inst->private_data) : nullptr; }

uint32_t NameToType(const char *text) {
  if (text && !std::strcmp(text, "dhcpc")) return LAN_TYPE_DHCPC;
  if (text && !std::strcmp(text, "none")) return LAN_TYPE_NONE;
  return LAN_TYPE_STATIC;
}

// Instance name of the first entity of that kind, nullptr when none or empty.
const char *Entity(const LanPrivate_s *p, const char *kind) {
  for (const LanEntity_s &e : p->entities)
    if (!std::strcmp(e.kind, kind)) return e.instance[0] ? e.instance : nullptr;
  return nullptr;
}

// The addressing entity the type needs; nullptr for type none or when the
// table lacks it (logged: the LAN is then bound as type none).
const char *Addressing(const LanPrivate_s *p) {
  const char *kind = p->type == LAN_TYPE_STATIC ? "static" : p->type == LAN_TYPE_DHCPC ? "dhcpc" : nullptr;
  if (p->type == LAN_TYPE_NONE) return nullptr;
  const char *e = kind ? Entity(p, kind) : nullptr;
  if (!e) OrchLog(3, "Unknown LAN Type = %d\n", static_cast<int>(p->type));
  return e;
}

void Send(const Instance_s *inst, uint32_t type, const char *from, const char *to, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, from ? from : inst->name, to, data, size);
}

const std::initializer_list<uint32_t> kIfaceUpDown = {EVT_IFACE_UP, EVT_IFACE_DOWN};
const std::initializer_list<uint32_t> kIfaceDownUp = {EVT_IFACE_DOWN, EVT_IFACE_UP};
const std::initializer_list<uint32_t> kIp = {EVT_IP_ASSIGNED, EVT_IP_RELEASED};

void Subscribe(bool on, const char *subscriber, const char *generator, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types) {
    if (on) EMgrSubcribeToEvent(t, generator, subscriber);
    else EMgrUnsubcribeFromEvent(t, generator, subscriber);
  }
}

// Binding (on) and unbinding (off) of the entities the table names; binding
// then asks the bridge in both names and the static entity for its address.
void Bindings(Instance_s *inst, const LanPrivate_s *p, bool on) {
  const char *bridge = Entity(p, "bridge");
  if (!bridge) return;
  const char *lan = inst->name;
  const char *entity = Addressing(p);
  if (entity) {
    if (on) orch_add_dep(lan, entity);
    else orch_del_dep_atomic(lan, entity);
    Subscribe(on, entity, bridge, kIfaceUpDown);
  }
  Subscribe(on, lan, bridge, kIfaceDownUp);
  if (entity) Subscribe(on, lan, entity, kIp);
  if (!on) return;
  if (entity) Send(inst, EVT_QUERY_IFACE, entity, bridge, nullptr, 0);
  Send(inst, EVT_QUERY_IFACE, nullptr, bridge, nullptr, 0);
  if (entity && p->type == LAN_TYPE_STATIC) Send(inst, EVT_QUERY_IP_ADDR, nullptr, entity, nullptr, 0);
}

// Type and entity table from the committed configuration; the table is
// cleared first, so an entity removed from it is not bound again.
bool ReadConfig(const Instance_s *inst, LanPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  p->type = NameToType(TreeGetKeyContent(cfg, "settings/type"));
  std::memset(p->entities, 0, sizeof p->entities);
  TreeNode_s *list = TreeFindNode(cfg, "settings/entities");
  size_t i = 0;
  for (TreeNode_s *c = list ? list->child : nullptr; c && i < LAN_MAX_ENTITIES; c = c->next) {
    const char *kind = c->name ? c->name : "", *name = lan::Text(c);
    // A cut name would bind another instance.
    if (std::strlen(kind) >= sizeof p->entities[i].kind || std::strlen(name) >= sizeof p->entities[i].instance) {
      OrchLog(3, "%s: entity %.32s:%.32s has a name of over 31 characters\n", inst->name, kind, name);
      continue;
    }
    SetText(p->entities[i].kind, kind);
    SetText(p->entities[i].instance, name);
    i++;
  }
  ConfigFree(cfg);
  return true;
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<LanPrivate_s *>(std::calloc(1, sizeof(LanPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  if (!ReadConfig(inst, p)) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    std::free(p);
    return 1;
  }
  inst->private_data = p;
  Bindings(inst, p, true);
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  LanPrivate_s *p = Priv(inst);
  if (p) Bindings(inst, p, false);
  std::free(p);
  inst->private_data = nullptr;
  inst->state = INST_STOPPED;
  Send(inst, EVT_INST_STOPPED, nullptr, "devmgr-0", nullptr, 0);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  LanPrivate_s *p = Priv(inst);
  if (!p) return 0;
  auto relay = [&] { Send(inst, e->type, nullptr, nullptr, e->data, e->size); };
  switch (e->type) {
    case EVT_IFACE_UP: {
      if (p->interface[0]) return 0;
      PayloadGetText(p->interface, sizeof p->interface, e->data, e->size, offsetof(IfaceInfo_s, ifname),
                     sizeof p->interface);
      uint32_t vlan = 0;
      if (e->data && e->size >= sizeof vlan) std::memcpy(&vlan, e->data, sizeof vlan);
      p->vlanid = vlan;
      relay();
      return 0;
    }
    case EVT_IFACE_DOWN:
      SetText(p->interface, "");
      relay();
      return 0;
    case EVT_IP_ASSIGNED:
      PayloadGetText(p->interface, sizeof p->interface, e->data, e->size, offsetof(IpInfo_s, ifname), 16);
      PayloadGetText(p->address, sizeof p->address, e->data, e->size, offsetof(IpInfo_s, ip), 32);
      PayloadGetText(p->netmask, sizeof p->netmask, e->data, e->size, offsetof(IpInfo_s, netmask), 32);
      relay();
      return 0;
    case EVT_IP_RELEASED:
      SetText(p->address, "");
      relay();
      return 0;
    case EVT_QUERY_IFACE:
      if (p->interface[0]) {
        IfaceInfo_s f;
        std::memset(&f, 0, sizeof f);
        SetText(f.ifname, p->interface);
        Send(inst, EVT_IFACE_UP, nullptr, e->generator, &f, sizeof f);
      }
      return 0;
    case EVT_QUERY_IP_ADDR:
      if (p->address[0] && p->interface[0]) {
        IpInfo_s ip;
        PayloadSetIp(&ip, p->interface, p->address, p->netmask, "", "", "", IP_ORIGIN_PPP);
        Send(inst, EVT_IP_ASSIGNED, nullptr, e->generator, &ip, sizeof ip);
        p->ifindex = if_nametoindex(p->interface);
      }
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", ev ? ev : "?");
      return 1;
    }
  }
}

// ---- Client lists ----

// The ARP rows in reverse file order (the list's head is the last row); a
// row that does not parse, or is longer than a row can be, is skipped.
uint32_t ReadArp(std::vector<ArpRow_s> *rows) {
  std::ifstream in(gw::path(kArpFile));
  if (!in) return kNoFile;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    ArpRow_s row;
    if (line.size() > kArpLineMax || ArpRowParse(line.data(), line.size(), &row) != 0) continue;
    rows->insert(rows->begin(), row);
  }
  return 0;
}

// "br<text after the bridge entity's first '-'>.<VLAN id>", at most 14
// characters; empty when there is no bridge entity or its name has no '-'.
std::string BridgeName(const LanPrivate_s *p) {
  const char *bridge = Entity(p, "bridge");
  const char *dash = bridge ? std::strchr(bridge, '-') : nullptr;
  if (!dash) return "";
  char name[15];
  std::snprintf(name, sizeof name, "br%s.%d", dash + 1, static_cast<int>(p->vlanid));
  return name;
}

std::string Key(int n, const char *what) { return "lease" + std::to_string(n) + "." + what; }

uint32_t KnownClients(const Instance_s *inst, const LanPrivate_s *p, UIKeyList_s *response, const char *from) {
  std::vector<ArpRow_s> rows;
  if (ReadArp(&rows) != 0) {
    OrchLog(3, "Couldn't read ARP table\n");
    return kNoArp;
  }
  if (rows.empty()) {
    QueryAddToResponse(inst->name, response, "", "");
    return 0;
  }
  std::string bridge = BridgeName(p);
  if (bridge.empty()) return 0;
  lan::WholeItems clients(inst, response, "clients", from);
  int n = 0;
  for (const ArpRow_s &r : rows) {
    if (!std::strncmp(r.dev, bridge.c_str(), bridge.size()))
      clients.Add(n, {{Key(n, "hwaddr"), r.mac}, {Key(n, "ip"), r.ip}});
    n++;
  }
  return 0;
}

uint32_t AllClients(const Instance_s *inst, const LanPrivate_s *p, UIKeyList_s *response, const char *from) {
  std::ifstream leases(gw::path(kLeaseFile));
  if (!leases) {
    OrchLog(2, "LAN: QueryHnd() can't open dnsmasq lease file.\n");
    return kNoFile;
  }
  std::vector<ArpRow_s> rows;
  if (ReadArp(&rows) != 0) {
    OrchLog(3, "Couldn't read ARP table\n");
    return kNoArp;
  }
  // The LAN's lines carry the kernel index of its interface, as it is now.
  int32_t index = p->interface[0] ? static_cast<int32_t>(if_nametoindex(p->interface)) : 0;
  // dnsmasq's renewals move lease lines: the parts of a long list go by
  // MAC, leases and ARP rows alike.
  lan::KeyedItems clients(inst, response, "clients", "lease", from);
  std::string line;
  long long now = static_cast<long long>(std::time(nullptr));
  while (std::getline(leases, line)) {
    LeaseLine_s l;
    if (LeaseLineParse(line.data(), line.size(), &l) != 0 || index == 0 || l.ifindex != index) continue;
    bool seen = false;
    for (const ArpRow_s &r : rows) seen = seen || !std::strncmp(l.mac, r.mac, 19);
    if (seen) continue;
    long long left = std::strtoll(l.expiry, nullptr, 10) - now;
    long long rest = left % 86400;
    char hours[64];
    std::snprintf(hours, sizeof hours, "%lld:%lld:%lld", rest / 3600, rest % 3600 / 60, rest % 60);
    clients.Add(l.mac, l.ip,
                {{"mac", l.mac},
                 {"ip", l.ip},
                 {"name", l.name},
                 {"expire_days", std::to_string(left / 86400)},
                 {"expire_hours", hours}});
  }
  std::string bridge = BridgeName(p);
  if (bridge.empty()) return 0;
  for (const ArpRow_s &r : rows) {
    if (std::strncmp(r.dev, bridge.c_str(), bridge.size()) != 0) continue;
    clients.Add(r.mac, r.ip, {{"hwaddr", r.mac}, {"ip", r.ip}}, r.dev);
  }
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  LanPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "ip_addr")) {
    QueryAddToResponse(inst->name, response, "ip_addr", p->address);
    return 0;
  }
  if (!std::strcmp(key, "known_clients")) return KnownClients(inst, p, response, value);
  if (!std::strcmp(key, "all_clients")) return AllClients(inst, p, response, value);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  LanPrivate_s *p = Priv(inst);
  if (std::strcmp(key, "apply") != 0) return RequestUnknownCommand(inst->name, key);
  if (!p) return 0;
  Bindings(inst, p, false);
  if (!ReadConfig(inst, p)) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    // Nothing is bound again: an empty table binds nothing at the next apply.
    std::memset(p->entities, 0, sizeof p->entities);
    return 1;
  }
  Bindings(inst, p, true);
  return 0;
}

// ---- Transaction copy ----

TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "settings") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *top = Settings(inst);
  auto get = [&](const char *path) {
    const char *v = top ? TreeGetKeyContent(top, path) : nullptr;
    return v ? v : "";
  };
  const char *type = get("settings/type");
  QueryAddToResponse(inst->name, response, "settings.type", type);
  if (!std::strcmp(type, "dhcpc"))
    QueryAddToResponse(inst->name, response, "settings.dhcpc", get("settings/entities/dhcpc"));
  else if (!std::strcmp(type, "static"))
    QueryAddToResponse(inst->name, response, "settings.static", get("settings/entities/static"));
  QueryAddToResponse(inst->name, response, "settings.bridge", get("settings/entities/bridge"));
  return 0;
}

uint32_t SetFailed(const Instance_s *inst, const char *key, const char *value) {
  OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
  return 2;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  TreeNode_s *top = Settings(inst);
  std::string path;
  if (!std::strcmp(key, "bridge") || !std::strcmp(key, "static") || !std::strcmp(key, "dhcpc"))
    path = std::string("settings/entities/") + key;
  else if (!std::strcmp(key, "type"))
    path = "settings/type";
  if (path.empty()) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Any other type would be read as static.
  if (path == "settings/type" && !orch::SetWord(value, {"dhcpc", "static", "none"})) return orch::kSetRefused;
  if (!top || TreeSetKeyContent(top, path.c_str(), value) != 0) return SetFailed(inst, key, value);
  if (path == "settings/type" && (!std::strcmp(value, "dhcpc") || !std::strcmp(value, "static"))) {
    // The addressing element takes the type as its name; its text stays.
    TreeNode_s *node = TreeFindNode(top, "settings/entities/dhcpc");
    if (!node) node = TreeFindNode(top, "settings/entities/static");
    if (node && TreeSetNodeName(node, value) != 0) return SetFailed(inst, key, value);
  }
  return 0;
}

}  // namespace

extern "C" Manager_s *CreateLANOrch(void) {
  Manager_s *mgr = OrchAllocate("lan");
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
