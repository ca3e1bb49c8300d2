// Manager "wan2vlan": policy routing of the LAN subnets per WAN map. See
// wan2vlan_orch.h.
#include "wan2vlan_orch.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "request.h"
#include "xmltree.h"

namespace {

// Gives each LAN subnet an ip rule and a routing table, so that its traffic leaves through the WAN
// of its map, or through the default connection when it is in no map. ReadWan2VlanConfig builds
// the maps and takes their tables from g_pool; address events then pass through EventHnd to
// OnAssigned and OnReleased, which keep the records and run the ip commands. The request handlers
// edit only the transaction tree, and "apply" reads the stored maps again. The pool is shared by
// the whole process and must be set up by CreateWAN2VLANOrch before an instance starts.
const int kMaps = 20;
// Kids() returns at most 20 nodes, which is what keeps the unchecked i++ and j++ in
// ReadWan2VlanConfig inside maps[] and lan[]. Change these limits together with the one in Kids().
const int kLans = 20;
const uint32_t kFail = 22;

// The name comes from the configuration. Address and netmask are filled by OnAssigned and emptied
// by OnReleased; an empty addr means that the LAN has no address now.
struct Lan {
  char inst[16];
  char addr[32];
  char mask[32];
};

// An empty wan_info.gateway means that the WAN has no usable address yet. DropState clears maps
// with memset, so members must stay plain data.
struct Map {
  char name[32];
  char wan[16];  // empty: the slot holds no map
  IpInfo_s wan_info;
  uint32_t type;
  int table;  // 0: none
  Lan lan[kLans];
};

// One record per LAN interface with a rule in place. Either slot names the map whose table it
// shares, or own holds a table taken for it alone; TableOf picks between them. Zeroed with memset,
// so plain data only.
struct RouteIP {
  int own;   // table of a LAN interface outside every map; -1 inside one
  int slot;  // map slot, -1 when none
  uint32_t len;
  char addr[32];
  char mask[32];
  char ifname[16];
  char inst[32];
  uint32_t flags;  // bit 0: default route through the default gateway installed
};

struct Wan2VlanPrivate_s {
  Map maps[kMaps];
  std::vector<RouteIP> records;
  char dgw_inst[32];
  IpInfo_s dgw;
  std::vector<StaticRoute_s> dhcp;
  // route-0's static routes in the tables, kept until route-0 withdraws
  // them (an "apply" keeps them: the kernel does).
  std::vector<StaticRoute_s> statics;
};

// Table numbers of the process: 0, 253, 254 and 255 are the kernel's own.
std::bitset<256> g_pool;
// Numbers that "add_map" marked for its indexes, released by "del_map".
std::bitset<256> g_index_marks;

// Only looks: the number stays free until the caller sets its bit. Returns -1 when all are in use.
int TakeFirstFree() {
  for (int n = 0; n < 256; n++)
    if (!g_pool.test(n)) return n;
  return -1;
}
// Ignores 0, negative and too large numbers, so "no table" can be passed without harm to the
// reserved entry 0.
void Release(int n) {
  if (n > 0 && n < 256) g_pool.reset(n);
}

using orch::SetText;
// A null text begins with nothing, so an event without a generator name matches no prefix.
bool Begins(const char *s, const char *prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

Wan2VlanPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<Wan2VlanPrivate_s *>(inst->private_data) : nullptr;
}

// ---- ip lines ----

void Ip(std::vector<std::string> args) {
  // Builds an argument vector, so no shell parses the values. The strings live in args until the
  // call returns, which keeps the c_str() pointers valid. The result is dropped: deleting a route
  // that does not exist does not stop the sequence.
  std::vector<const char *> argv = {"ip"};
  for (auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ExecTimedArgv("wan2vlan_orch", __LINE__, argv.data());
}

// NET and LEN of a dotted address and netmask, both checked.
bool Network(const char *addr, const char *mask, std::string *net, int *len) {
  char out[32];
  if (!gw_valid_ipv4(addr, nullptr) || !gw_valid_netmask(mask, len) || NetlibConvertIP2Network(addr, mask, out) != 0)
    return false;
  *net = std::string(out) + "/" + std::to_string(*len);
  return true;
}

std::string T(int table) { return std::to_string(table); }

// A map's table is shared by all its LANs, so a change made for one record of a map shows for the
// others too.
int TableOf(const Wan2VlanPrivate_s *p, const RouteIP &r) { return r.slot >= 0 ? p->maps[r.slot].table : r.own; }

// Accepts 1 to 252, which shuts out 0 and -1 for "no table" as well as the kernel's own numbers.
bool TableUsable(int t) { return t > 0 && t < 253; }

// The subnet route of an IpInfo_s in a table, when its texts are sound.
bool SubnetArgs(const IpInfo_s &info, std::string *net) {
  int len = 0;
  return gw_valid_ifname(info.ifname) && Network(info.ip, info.netmask, net, &len);
}

void AddTableDefaultRoute(int t, const IpInfo_s &info) {
  std::string net;
  // Checked before anything is deleted, so unusable data leaves the table as it was.
  if (!SubnetArgs(info, &net) || !gw_valid_ipv4(info.gateway, nullptr)) {
    OrchLog(4, "WAN2VLAN_ORCH: no default route for table %d: gateway \"%s\" of %s not usable\n", t, info.gateway,
            info.ifname);
    return;
  }
  // The old default route goes first, because adding a second one would be refused. The subnet
  // route precedes the new default, so that the gateway can be reached from within this table.
  Ip({"route", "del", "table", T(t), "default"});
  Ip({"route", "add", net, "dev", info.ifname, "proto", "kernel", "scope", "link", "src", info.ip, "table", T(t)});
  Ip({"route", "add", "default", "via", info.gateway, "table", T(t)});
}

void DelTableDefaultRoute(int t, const IpInfo_s &info) {
  Ip({"route", "del", "table", T(t), "default"});
  // A second delete names the gateway, for a default route through it that the first delete left
  // behind.
  if (gw_valid_ipv4(info.gateway, nullptr)) Ip({"route", "del", "default", "via", info.gateway, "table", T(t)});
  std::string net;
  if (SubnetArgs(info, &net))
    Ip({"route", "del", net, "dev", info.ifname, "proto", "kernel", "scope", "link", "src", info.ip, "table", T(t)});
}

// True from the moment an address with a gateway is stored for the default connection until
// OnReleased or DropState wipes it.
bool Known(const Wan2VlanPrivate_s *p) { return p->dgw.gateway[0] != 0; }

// The map slot and LAN entry whose instance is the name (first match).
bool FindLan(Wan2VlanPrivate_s *p, const char *name, int *slot, int *entry) {
  // On no match the outputs stay untouched; callers that read the slot afterwards preset it to -1.
  if (!name || !*name) return false;
  for (int i = 0; i < kMaps; i++)
    for (int j = 0; j < kLans; j++)
      if (p->maps[i].lan[j].inst[0] && !std::strcmp(p->maps[i].lan[j].inst, name)) {
        *slot = i;
        *entry = j;
        return true;
      }
  return false;
}

int FindWan(Wan2VlanPrivate_s *p, const char *name) {
  for (int i = 0; i < kMaps; i++)
    if (p->maps[i].wan[0] && !std::strcmp(p->maps[i].wan, name)) return i;
  return -1;
}

// A LAN in a map gets the gateway of the map's WAN, written again on each call so that a changed
// address takes effect; while that WAN has no gateway it gets none. A LAN outside the maps gets
// the default connection's gateway once, guarded by bit 0 of its flags.
void InstallDefaultRoutes(Wan2VlanPrivate_s *p) {
  for (RouteIP &r : p->records) {
    int t = TableOf(p, r);
    if (!TableUsable(t)) continue;
    int slot, entry;
    if (FindLan(p, r.inst, &slot, &entry)) {
      if (p->maps[slot].wan_info.gateway[0]) {
        AddTableDefaultRoute(t, p->maps[slot].wan_info);
        r.flags |= 1;
      }
    } else if (!(r.flags & 1) && Known(p)) {
      AddTableDefaultRoute(t, p->dgw);
      r.flags |= 1;
    }
  }
}

// Undoes the routes of LANs outside the maps only. It deletes by the gateway in p->dgw, so callers
// run it before they overwrite or clear that; the cleared flag lets InstallDefaultRoutes add the
// next one.
void RemoveDefaultRoutes(Wan2VlanPrivate_s *p) {
  for (RouteIP &r : p->records) {
    int slot, entry;
    if (FindLan(p, r.inst, &slot, &entry) || !(r.flags & 1)) continue;
    if (TableUsable(TableOf(p, r))) DelTableDefaultRoute(TableOf(p, r), p->dgw);
    r.flags &= ~1u;
  }
}

void InsertRouteIP(Wan2VlanPrivate_s *p, const char *gen, const IpInfo_s &ip, int slot) {
  // One record per interface: a repeated address event for a known interface adds no second rule
  // and only refreshes the default routes.
  for (RouteIP &r : p->records)
    if (!std::strcmp(r.ifname, ip.ifname)) {
      if (Known(p)) InstallDefaultRoutes(p);
      return;
    }
  std::string net;
  int len = 0;
  if (!gw_valid_ifname(ip.ifname) || !Network(ip.ip, ip.netmask, &net, &len)) {
    OrchLog(4, "WAN2VLAN_ORCH: address \"%s\"/\"%s\" of \"%s\" is not usable; no rule\n", ip.ip, ip.netmask,
            ip.ifname);
    return;
  }
  RouteIP r;
  std::memset(&r, 0, sizeof r);
  r.own = -1;
  r.slot = slot;
  // A LAN outside every map gets a table of its own, marked in the pool until RemoveRouteIP or
  // DropState gives it back.
  if (slot < 0) {
    r.own = TakeFirstFree();
    if (r.own < 0) {
      OrchLog(3, "WAN2VLAN_ORCH: no free routing table for %s\n", ip.ifname);
      return;
    }
    g_pool.set(r.own);
  }
  int t = slot < 0 ? r.own : p->maps[slot].table;
  // Reached by a map whose index was missing or invalid: its table is still 0, and no rule is
  // added.
  if (!TableUsable(t)) {
    OrchLog(3, "WAN2VLAN_ORCH: map of %s has no routing table\n", gen);
    return;
  }
  SetText(r.addr, ip.ip);
  SetText(r.mask, ip.netmask);
  SetText(r.ifname, ip.ifname);
  SetText(r.inst, gen);
  r.len = static_cast<uint32_t>(len);
  // The rule sends packets from the subnet to table t, so that table also needs the subnet's own
  // route and the loopback route next to a default.
  Ip({"rule", "add", "from", net, "table", T(t)});
  Ip({"route", "add", net, "dev", ip.ifname, "proto", "kernel", "scope", "link", "src", ip.ip, "table", T(t)});
  Ip({"route", "add", "127.0.0.0/8", "dev", "lo", "scope", "link", "table", T(t)});
  // Clears a leftover default route. When the table is a map's shared one, the pass below puts it
  // back through the map's earlier records; the new record is not in the list yet and gets its
  // route from the last call in OnAssigned.
  Ip({"route", "del", "table", T(t), "default"});
  if (Known(p)) InstallDefaultRoutes(p);
  p->records.push_back(r);
}

void RemoveRouteIP(Wan2VlanPrivate_s *p, const char *ifname) {
  auto it = std::find_if(p->records.begin(), p->records.end(),
                         [&](const RouteIP &r) { return !std::strcmp(r.ifname, ifname); });
  if (it == p->records.end()) return;
  // Copied out, since erase destroys the element and its texts are still needed for the deletes
  // below.
  RouteIP r = *it;
  p->records.erase(it);
  int t = TableOf(p, r);
  if (r.own >= 0) Release(r.own);
  if (!TableUsable(t)) return;
  std::string net;
  int len = 0;
  // The result needs no test: the same address and mask passed Network() before the record was
  // made.
  Network(r.addr, r.mask, &net, &len);
  // From here on the mirror image of InsertRouteIP, plus the default route through the default
  // connection.
  Ip({"route", "del", "table", T(t), "default"});
  Ip({"rule", "del", "from", net, "table", T(t)});
  Ip({"route", "del", net, "dev", r.ifname, "proto", "kernel", "scope", "link", "src", r.addr, "table", T(t)});
  Ip({"route", "del", "127.0.0.0/8", "dev", "lo", "scope", "link", "table", T(t)});
  if (gw_valid_ipv4(p->dgw.gateway, nullptr)) Ip({"route", "del", "default", "via", p->dgw.gateway, "table", T(t)});
}

// Static and DHCP routes go to every record's table, a map's shared one included.
void StaticRoutes(Wan2VlanPrivate_s *p, const std::vector<StaticRoute_s> &routes, bool add) {
  for (const RouteIP &r : p->records) {
    int t = TableOf(p, r);
    if (!TableUsable(t)) continue;
    for (const StaticRoute_s &s : routes) {
      char dest[33], gw[33];
      uint32_t len = 0;
      // Routes with an invalid address or a prefix above 32 are skipped one by one; the rest still
      // go in.
      if (!Wan2VlanRouteUsable(&s, dest, gw, &len)) continue;
      Ip({"route", add ? "add" : "del", "table", T(t), std::string(dest) + "/" + std::to_string(len), "via", gw});
    }
  }
}

std::vector<StaticRoute_s> ReadRoutes(const Event_s *e) {
  // Takes whole entries only: a payload of two and a half routes gives two. Without data the list
  // is empty. Copying with memcpy asks nothing of the payload's alignment.
  std::vector<StaticRoute_s> out(e->data ? e->size / sizeof(StaticRoute_s) : 0);
  if (!out.empty()) std::memcpy(out.data(), e->data, out.size() * sizeof(StaticRoute_s));
  return out;
}

// The field may fill its array without a terminating zero, so the comparison is bounded by its
// size and a longer text can never match.
bool FieldIs(const char *field, size_t size, const char *text) {
  return std::strlen(text) <= size && !std::strncmp(field, text, size);
}

// route-0's routes: a withdrawn one leaves every table that holds it (by
// destination, prefix and, when named, gateway); the others are added (again,
// as each address of a connection sends them) and kept. A new gateway of a
// destination replaces nothing: route-0 withdraws the old route first.
void OnStaticRoutes(Wan2VlanPrivate_s *p, const std::vector<StaticRoute_s> &routes) {
  std::vector<StaticRoute_s> added;
  for (const StaticRoute_s &r : routes) {
    bool withdrawn = FieldIs(r.source, sizeof r.source, STATIC_ROUTE_WITHDRAWN);
    // True for stored routes that do not match r. A withdrawal with an empty gateway matches the
    // destination through any gateway; with one named, only that route.
    auto other = [&](const StaticRoute_s &s) {
      return std::strncmp(s.destination, r.destination, sizeof r.destination) || s.prefix_len != r.prefix_len ||
             ((!withdrawn || r.gateway[0]) && std::strncmp(s.gateway, r.gateway, sizeof r.gateway));
    };
    // Moves the matches to the end, so that from..end() is exactly the set to delete. With one
    // destination stored through two gateways, a withdrawal without a gateway removes both.
    auto from = std::stable_partition(p->statics.begin(), p->statics.end(), other);
    if (withdrawn) {
      StaticRoutes(p, std::vector<StaticRoute_s>(from, p->statics.end()), false);
      p->statics.erase(from, p->statics.end());
      continue;
    }
    if (!r.gateway[0]) continue;  // an entry of a connection without a gateway yet
    // A route already stored is not listed twice, yet it is still sent to the tables again, which
    // serves LAN tables created since the last event.
    if (from == p->statics.end()) p->statics.push_back(r);
    added.push_back(r);
  }
  // Additions run after every withdrawal of the same event, so a replaced route is gone before its
  // successor goes in.
  StaticRoutes(p, added, true);
}

IpInfo_s ReadIp(const Event_s *e) {
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  // A short payload leaves the remaining fields zero and a long one is cut. The last byte of each
  // text is then forced to zero, so the fields can be used as C strings.
  if (e->data) std::memcpy(&ip, e->data, std::min<size_t>(e->size, sizeof ip));
  ip.ifname[sizeof ip.ifname - 1] = ip.ip[sizeof ip.ip - 1] = ip.netmask[sizeof ip.netmask - 1] = 0;
  ip.gateway[sizeof ip.gateway - 1] = 0;
  return ip;
}

// Stores the address where it belongs, updates the default connection if this is it, and ends with
// InstallDefaultRoutes, so that every table sees the new state. Generators other than WAN, LAN and
// VPN are ignored.
int32_t OnAssigned(Wan2VlanPrivate_s *p, const char *gen, const Event_s *e) {
  OrchLog(7, "WAN2VLAN_ORCH: EventHandler received EVT_IP_ASSIGNED\n");
  IpInfo_s ip = ReadIp(e);
  if (Begins(gen, "wan-")) {
    int slot = FindWan(p, gen);
    if (slot >= 0) p->maps[slot].wan_info = ip;
  } else if (Begins(gen, "lan-")) {
    // Stays -1 for a LAN in no map, which makes InsertRouteIP take a table of its own for it.
    int slot = -1, entry = 0;
    if (FindLan(p, gen, &slot, &entry)) {
      // Kept for OnReleased, which rebuilds the network from them to delete the rule.
      SetText(p->maps[slot].lan[entry].addr, ip.ip);
      SetText(p->maps[slot].lan[entry].mask, ip.netmask);
    }
    InsertRouteIP(p, gen, ip, slot);
  } else if (!Begins(gen, "vpn-")) {
    return 0;
  }
  if (!std::strcmp(gen, p->dgw_inst) || ip.serial == 1) p->dgw = ip;
  // A VPN with one of these modes takes over as default connection. The old routes are removed
  // while p->dgw still names the old gateway, and only then is it replaced.
  if (ip.vpn_route_mode == VPN_ROUTE_DEFAULT || ip.vpn_route_mode == VPN_ROUTE_DNS_ONLY) {
    RemoveDefaultRoutes(p);
    p->dgw = ip;
  }
  InstallDefaultRoutes(p);
  return 0;
}

int32_t OnReleased(Wan2VlanPrivate_s *p, const char *gen, const Event_s *e) {
  OrchLog(7, "WAN2VLAN_ORCH: EventHandler received EVT_IP_RELEASED/EVT_IFACE_DOWN\n");
  // Only the address event is read as an IpInfo_s here. This runs before the generator is looked
  // at, so it applies to every kind of interface.
  if (e->type == EVT_IP_RELEASED) RemoveRouteIP(p, ReadIp(e).ifname);
  int wan_slot = -1, lan_slot = -1, entry = -1;
  if (Begins(gen, "wan-")) wan_slot = FindWan(p, gen);
  else if (Begins(gen, "lan-")) FindLan(p, gen, &lan_slot, &entry);
  else return 0;
  // The default connection itself went away: its routes are deleted before the memset, since the
  // delete needs the old gateway.
  if (p->dgw_inst[0] && !std::strcmp(gen, p->dgw_inst)) {
    RemoveDefaultRoutes(p);
    std::memset(&p->dgw, 0, sizeof p->dgw);
  }
  if (wan_slot >= 0) {
    Map &m = p->maps[wan_slot];
    bool any = false;
    // A map without any addressed LAN needs no delete. Otherwise the route goes before wan_info is
    // wiped, because the delete takes its arguments from it.
    for (const Lan &l : m.lan) any = any || l.addr[0];
    if (any && TableUsable(m.table)) DelTableDefaultRoute(m.table, m.wan_info);
    std::memset(&m.wan_info, 0, sizeof m.wan_info);
  }
  if (lan_slot >= 0) {
    Lan &l = p->maps[lan_slot].lan[entry];
    std::string net;
    int len = 0;
    // The rule was added with the network, so it goes with the network.
    if (Network(l.addr, l.mask, &net, &len) && TableUsable(p->maps[lan_slot].table))
      Ip({"rule", "del", "from", net, "table", T(p->maps[lan_slot].table)});
    // The name stays in the entry, so the next address event for this LAN finds its place again.
    l.addr[0] = l.mask[0] = 0;
  }
  return 0;
}

// ---- Configuration ----

TreeNode_s *Child(TreeNode_s *node, const char *name) {
  // Looks at direct children only and accepts a null node, so that look-ups can be chained.
  for (TreeNode_s *c = node ? node->child : nullptr; c; c = c->next)
    if (c->name && !std::strcmp(c->name, name)) return c;
  return nullptr;
}

// The first 20 children of a node with that name.
std::vector<TreeNode_s *> Kids(TreeNode_s *node, const char *name) {
  std::vector<TreeNode_s *> out;
  for (TreeNode_s *c = node ? node->child : nullptr; c && out.size() < 20; c = c->next)
    if (c->name && !std::strcmp(c->name, name)) out.push_back(c);
  return out;
}

// Never null: a missing node and an empty one both read as "". Callers that must tell them apart
// ask Child() first.
const char *Text(TreeNode_s *node, const char *name) {
  TreeNode_s *c = Child(node, name);
  return c && c->value ? c->value : "";
}

// Gives back what the last read marked: the maps' tables and the tables of
// the records it drops, so repeated reads never run the pool dry.
void DropState(Wan2VlanPrivate_s *p) {
  for (Map &m : p->maps)
    if (m.table > 0) Release(m.table);
  for (const RouteIP &r : p->records)
    if (r.own >= 0) Release(r.own);
  // Only memory and pool bits change here; no ip command runs, and the statics list is left alone.
  for (Map &m : p->maps) std::memset(&m, 0, sizeof m);
  p->records.clear();
  p->dgw_inst[0] = 0;
  std::memset(&p->dgw, 0, sizeof p->dgw);
  p->dhcp.clear();
}

// Returns 4 and keeps the old state when there is no configuration. Past DropState the old state
// is gone, so a map without a "lan" node then fails the read with only the maps before it loaded.
uint32_t ReadWan2VlanConfig(const char *name, Wan2VlanPrivate_s *p) {
  TreeNode_s *maps = ConfigReadInstance(name, "maps");
  if (!maps) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", name);
    return 4;
  }
  DropState(p);
  int i = 0;
  for (TreeNode_s *node : Kids(maps, "map")) {
    // The slot is used up even when the map is left out below; it then stays zeroed, and its empty
    // wan marks it as unused.
    Map &m = p->maps[i++];
    const char *idx = TreeGetAttrValue(node, "index");
    unsigned long v = 0;
    if (idx && gw_valid_uint(idx, 0, 0x7fffffffUL, &v)) {
      // Gives 1 to 253: index 7 asks for table 8, index 253 for table 1. Index 252 asks for 253,
      // which is reserved in the pool, so it gets the first free number, as does an index whose
      // table is already taken.
      int t = static_cast<int>(v % 253) + 1;
      if (g_pool.test(t)) t = TakeFirstFree();
      if (t < 0) {
        OrchLog(3, "WAN2VLAN_ORCH: no free routing table for map %s; map left out\n", idx);
        continue;
      }
      g_pool.set(t);
      m.table = t;
    }
    // Tested with Child() so that a missing leaf leaves the zeroed field alone.
    if (Child(node, "name")) SetText(m.name, Text(node, "name"));
    if (Child(node, "type")) m.type = static_cast<uint32_t>(std::strtoul(Text(node, "type"), nullptr, 10));
    if (Child(node, "waniface")) SetText(m.wan, Text(node, "waniface"));
    TreeNode_s *lan = Child(node, "lan");
    if (!lan) {
      OrchLog(2, "Couldn't find instance(%s)'s config!\n", name);
      ConfigFree(maps);
      return 4;
    }
    int j = 0;
    for (TreeNode_s *f : Kids(lan, "iface")) SetText(m.lan[j++].inst, f->value ? f->value : "");
  }
  ConfigFree(maps);
  return 0;
}

// ---- Instance ----

void Free(Manager_s *, void *data) {
  auto *p = static_cast<Wan2VlanPrivate_s *>(data);
  if (!p) return;
  // The pool outlives the instance, so deleting the record alone would keep its table numbers
  // taken.
  DropState(p);
  delete p;
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // The empty parentheses matter: they zero the maps and the default connection before the vectors
  // are constructed.
  auto *p = new (std::nothrow) Wan2VlanPrivate_s();
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (ReadWan2VlanConfig(inst->name, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    Free(nullptr, p);
    return 4;
  }
  // Subscribed without a generator name; the handlers sort the events by the generator's prefix
  // instead.
  for (uint32_t t : {EVT_IP_RELEASED, EVT_IP_ASSIGNED, EVT_IFACE_DOWN, EVT_DHCP_ENVIRONMENT_CHANGED})
    EMgrSubcribeToEvent(t, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_STATIC_ROUTES, "route-0", inst->name);
  // Asks route-0 which connection is the default one; the answer, EVT_RESP_DEFAULT_GW, sets
  // dgw_inst.
  EMgrSendEvent(EVT_QUERY_DEFAULT_GW, EVT_PRIORITY_NORMAL, inst->name, "route-0", nullptr, 0);
  inst->private_data = p;
  inst->state = INST_RUNNING;
  return 0;
}

// The tables go back to the pool: a new start takes them again.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  Free(nullptr, inst->private_data);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  Wan2VlanPrivate_s *p = Priv(inst);
  if (!p) return 1;
  const char *gen = e->generator;
  switch (e->type) {
    case EVT_RESP_DEFAULT_GW: {
      char name[32];
      PayloadGetText(name, sizeof name, e->data, e->size, 0, 31);
      SetText(p->dgw_inst, name);
      return 0;
    }
    case EVT_IP_ASSIGNED:
      return OnAssigned(p, gen, e);
    case EVT_IP_RELEASED:
    case EVT_IFACE_DOWN:
      return OnReleased(p, gen, e);
    case EVT_DHCP_ENVIRONMENT_CHANGED:
      if (!Begins(gen, "wan-")) return 0;
      // The previous DHCP routes leave the tables before the list is replaced, as the new list no
      // longer tells which they were. An event without routes therefore just withdraws them.
      if (!p->dhcp.empty()) StaticRoutes(p, p->dhcp, false);
      p->dhcp = ReadRoutes(e);
      StaticRoutes(p, p->dhcp, true);
      return 0;
    case EVT_STATIC_ROUTES:
      if (Begins(gen, "route-")) OnStaticRoutes(p, ReadRoutes(e));
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "WAN2VLAN_ORCH: Unsupported Event:(%s) for module %s\n", ev ? ev : "?", inst->name);
      return 1;
    }
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  Wan2VlanPrivate_s *p = Priv(inst);
  if (!std::strcmp(key, "apply")) {
    // Also fails with 1 when the instance has no record because it was not started.
    if (!p || ReadWan2VlanConfig(inst->name, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    // The read forgot the default connection: ask for it again, or no LAN
    // table would get its default route before the next start.
    EMgrSendEvent(EVT_QUERY_DEFAULT_GW, EVT_PRIORITY_NORMAL, inst->name, "route-0", nullptr, 0);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// ---- Requests ----

TreeNode_s *Maps(Instance_s *inst) { return inst->transaction ? Child(inst->transaction, "maps") : nullptr; }

// Keeps empty parts: "a::b" gives "a", "" and "b". The result has at least one element, even for
// null, so v[0] exists.
std::vector<std::string> Split(const char *value) {
  std::vector<std::string> out;
  std::string v = value ? value : "";
  for (size_t at = 0;;) {
    size_t end = v.find(':', at);
    out.push_back(v.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

void Add(Instance_s *inst, UIKeyList_s *response, const std::string &key, const char *value) {
  QueryAddToResponse(inst->name, response, key.c_str(), value);
}

// "maps" lists each map under its position, as mapindex0, mapname0, type0 and so on. "map" and
// "lanifaces" take a map index as value and compare it as text; an index that no map has gives an
// empty answer with result 0.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  TreeNode_s *maps = Maps(inst);
  if (!std::strcmp(key, "maps")) {
    int i = 0;
    for (TreeNode_s *m : Kids(maps, "map")) {
      const std::string n = std::to_string(i++);
      const char *idx = TreeGetAttrValue(m, "index");
      Add(inst, response, "mapindex" + n, idx ? idx : "");
      for (const char *f : {"name", "type", "waniface"})
        if (Child(m, f)) Add(inst, response, (!std::strcmp(f, "name") ? "mapname" : f) + n, Text(m, f));
    }
    return 0;
  }
  if (!std::strcmp(key, "lanifaces") || !std::strcmp(key, "map")) {
    if (!value || !*value) return kFail;
    for (TreeNode_s *m : Kids(maps, "map")) {
      const char *idx = TreeGetAttrValue(m, "index");
      if (!idx || std::strcmp(idx, value)) continue;
      if (!std::strcmp(key, "map")) {
        Add(inst, response, "mapindex", idx);
        for (const char *f : {"name", "type", "waniface"})
          if (Child(m, f)) Add(inst, response, !std::strcmp(f, "name") ? "mapname" : f, Text(m, f));
      }
      int j = 0;
      for (TreeNode_s *f : Kids(Child(m, "lan"), "iface")) {
        // For map 3 the first LAN is "iface_3_0" under "map" and "laniface0" under "lanifaces".
        std::string item = !std::strcmp(key, "map") ? "iface_" + std::to_string(std::atoi(idx)) + "_" + std::to_string(j)
                                                    : "laniface" + std::to_string(j);
        Add(inst, response, item, f->value ? f->value : "");
        j++;
      }
      if (!std::strcmp(key, "map")) break;
    }
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

// The new node belongs to the parent on success and is deleted on failure, so the caller never has
// to free it.
TreeNode_s *NewLeaf(TreeNode_s *parent, const char *name, const char *text) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  if (TreeSetNodeName(n, name) != 0 || (text && TreeSetNodeValue(n, text) != 0) || TreeAddChild(parent, n) != 0) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

// The first map (of the first 20) whose index attribute reads as the number.
TreeNode_s *MapByNumber(TreeNode_s *maps, const std::string &index) {
  unsigned long want = 0, v = 0;
  if (!gw_valid_uint(index.c_str(), 0, 0x7fffffffUL, &want)) return nullptr;
  for (TreeNode_s *m : Kids(maps, "map")) {
    const char *idx = TreeGetAttrValue(m, "index");
    if (idx && gw_valid_uint(idx, 0, 0x7fffffffUL, &v) && v == want) return m;
  }
  return nullptr;
}

TreeNode_s *MapByText(TreeNode_s *maps, const std::string &index) {
  for (TreeNode_s *m : Kids(maps, "map")) {
    const char *idx = TreeGetAttrValue(m, "index");
    if (idx && index == idx) return m;
  }
  return nullptr;
}

// Updates the leaf if the map has one and creates it otherwise, so maps stored without it can
// still be edited.
bool SetLeaf(TreeNode_s *map, const char *name, const std::string &text) {
  TreeNode_s *leaf = Child(map, name);
  if (leaf) return TreeSetNodeValue(leaf, text.c_str()) == 0;
  return NewLeaf(map, name, text.c_str()) != nullptr;
}

bool AddEntity(Instance_s *inst, UIKeyList_s *response, const char *value) {
  Wan2VlanMapText t;
  switch (Wan2VlanParseMap(value, &t)) {
    case WAN2VLAN_MAP_MISSING:
      OrchLog(2, "WAN2VLAN_ORCH: NULL value in AddEntity()!\n");
      return false;
    case WAN2VLAN_MAP_NAME_LONG:
      OrchLog(2, "WAN2VLAN_ORCH: Size of map name is too big!\n");
      return false;
    case WAN2VLAN_MAP_WAN_LONG:
      OrchLog(2, "WAN2VLAN_ORCH: Size of wan iface name is too big!\n");
      return false;
    case WAN2VLAN_MAP_BAD_TYPE:
      return false;
    default:
      break;
  }
  TreeNode_s *maps = Maps(inst);
  if (!maps) {
    OrchLog(2, "WAN2VLAN_ORCH: Cannot find maps tag in config.xml!\n");
    return false;
  }
  std::vector<TreeNode_s *> all = Kids(maps, "map");
  // The first map gets 1, later ones the last map's index plus one: after "4" comes 5. After "255"
  // the sum is out of range, and after "300" the index is set to -1; both end at the first free
  // number.
  long index = 1;
  if (!all.empty()) {
    // A stored index that is no small number gets the first free one below.
    const char *idx = TreeGetAttrValue(all.back(), "index");
    unsigned long last = 0;
    if (idx) index = gw_valid_uint(idx, 0, 255, &last) ? static_cast<long>(last) + 1 : -1;
  }
  // The range is tested before the bit, because bitset::test throws for 256 and above.
  if (index < 0 || index > 255 || g_pool.test(static_cast<size_t>(index))) index = TakeFirstFree();
  if (index < 0) {
    OrchLog(3, "WAN2VLAN_ORCH: no free map index\n");
    return false;
  }
  TreeNode_s *m = TreeCreateNode();
  TreeAttr_s *a = TreeCreateAttr();
  const std::string text = std::to_string(index);
  bool ok = m && a && TreeSetNodeName(m, "map") == 0 && TreeSetAttrName(a, "index") == 0 &&
            TreeSetAttrValue(a, text.c_str()) == 0 && TreeAddAttr(m, a) == 0;
  // The attribute now belongs to m; a is nulled so that the cleanup below does not free it twice.
  if (ok) a = nullptr;
  TreeNode_s *lan = nullptr;
  ok = ok && NewLeaf(m, "name", t.name.c_str()) && NewLeaf(m, "type", t.type.c_str()) &&
       NewLeaf(m, "waniface", t.wan.c_str()) && (lan = NewLeaf(m, "lan", nullptr)) != nullptr;
  for (auto &l : t.lans) ok = ok && NewLeaf(lan, "iface", l.c_str());
  // The map joins the tree only when complete, so a failure before this point leaves the
  // transaction unchanged.
  ok = ok && TreeAddChild(maps, m) == 0;
  if (!ok) {
    if (a) TreeDeleteAttr(a);
    if (m) TreeDeleteNode(m);
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddEntity", __LINE__);
    return false;
  }
  // The pool bit keeps the number from being given out again. The mark records that "add_map" took
  // it, so that "del_map" does not release a number that was taken as a table.
  g_pool.set(static_cast<size_t>(index));
  g_index_marks.set(static_cast<size_t>(index));
  Add(inst, response, "mapindex", text.c_str());
  return true;
}

// LAN instance operations; false fails the key.
bool LanIface(Instance_s *inst, const char *key, const std::vector<std::string> &v) {
  bool change = !std::strcmp(key, "change_laniface");
  // The value is "index:lan", or "index:old:new" for "change_laniface". The last part used is the
  // name to be checked, and its limit of 15 characters fits Lan::inst.
  size_t need = change ? 3 : 2;
  unsigned long n = 0;
  const std::string &name = v.size() >= need ? v[need - 1] : std::string();
  // The size test comes first, so the parts after it are only read when they exist.
  if (v.size() < need || v[0].empty() || v[1].empty() || (change && v[2].empty()) ||
      !gw_valid_uint(v[0].c_str(), 0, 0x7fffffffUL, &n) || name.size() > 15) {
    OrchLog(2, !std::strcmp(key, "add_laniface") ? "WAN2VLAN_ORCH: wrong value in AddLanIface()!\n"
                                                 : "WAN2VLAN_ORCH: wrong value in DelLanIface()!\n");
    return false;
  }
  TreeNode_s *maps = Maps(*&inst);
  if (!maps) {
    if (std::strcmp(key, "add_laniface")) OrchLog(2, "WAN2VLAN_ORCH: Couldn't find instance(wan2vlan)'s ifaces!\n");
    return false;
  }
  TreeNode_s *lan = nullptr;
  for (TreeNode_s *m : Kids(maps, "map")) {
    const char *idx = TreeGetAttrValue(m, "index");
    if (idx && v[0] == idx && (lan = Child(m, "lan"))) break;
  }
  if (!lan) return false;
  if (!std::strcmp(key, "add_laniface")) {
    if (NewLeaf(lan, "iface", v[1].c_str())) return true;
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddLanIface", __LINE__);
    return false;
  }
  // The first entry with that name is changed or removed; later duplicates stay.
  for (TreeNode_s *f : Kids(lan, "iface"))
    if (f->value && v[1] == f->value) {
      if (change) return TreeSetNodeValue(f, v[2].c_str()) == 0;
      TreeRemoveChild(lan, f);
      TreeDeleteNode(f);
      return true;
    }
  return false;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (!value || !*value) return kFail;
  std::vector<std::string> v = Split(value);
  TreeNode_s *maps = Maps(inst);
  bool ok;
  if (!std::strcmp(key, "mapname") || !std::strcmp(key, "type") || !std::strcmp(key, "waniface")) {
    const std::string text = v.size() >= 2 ? v[1] : std::string();
    // The limits of 31 characters here and 15 for the WAN match the arrays in Map, so
    // ReadWan2VlanConfig later stores the texts uncut.
    if (!std::strcmp(key, "mapname")) ok = v.size() >= 2 && text.size() <= 31;
    else if (!std::strcmp(key, "type")) ok = v.size() >= 2 && (text == "0" || text == "1");
    else ok = v.size() >= 2 && text.size() <= 15;
    TreeNode_s *m = ok ? MapByNumber(maps, v[0]) : nullptr;
    // The key "mapname" is stored in the leaf "name"; the other two keys name their leaves
    // directly.
    if (m) ok = SetLeaf(m, !std::strcmp(key, "mapname") ? "name" : key, text);
  } else if (!std::strcmp(key, "add_map")) {
    ok = AddEntity(inst, response, value);
  } else if (!std::strcmp(key, "del_map")) {
    ok = maps != nullptr;
    if (!ok) OrchLog(2, "WAN2VLAN_ORCH: Couldn't find instance(wan2vlan)'s ifaces!\n");
    TreeNode_s *m = ok ? MapByText(maps, value) : nullptr;
    if (m) {
      unsigned long n = 0;
      // An index "add_map" marked goes back with its map.
      if (gw_valid_uint(value, 0, 255, &n) && g_index_marks.test(n)) {
        // Both bits are cleared together; a mark left behind would let a later "del_map" release a
        // number that someone else holds by then.
        g_index_marks.reset(n);
        Release(static_cast<int>(n));
      }
      TreeRemoveChild(maps, m);
      TreeDeleteNode(m);
    }
  } else if (!std::strcmp(key, "add_laniface") || !std::strcmp(key, "del_laniface") ||
             !std::strcmp(key, "change_laniface")) {
    ok = LanIface(inst, key, v);
  } else {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 21;
  }
  if (ok) return 0;
  OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
  return kFail;
}

}  // namespace

// The caller's two buffers must hold 33 bytes each, as the whole local arrays are copied. The
// fields are first brought into terminated texts; on a 0 result the outputs are untouched.
extern "C" int Wan2VlanRouteUsable(const StaticRoute_s *route, char *destination, char *gateway, uint32_t *prefix) {
  char dest[33], gw[33];
  PayloadGetText(dest, sizeof dest, route->destination, sizeof route->destination, 0, sizeof route->destination);
  PayloadGetText(gw, sizeof gw, route->gateway, sizeof route->gateway, 0, sizeof route->gateway);
  if (!gw_valid_ipv4(dest, nullptr) || !gw_valid_ipv4(gw, nullptr) || route->prefix_len > 32) return 0;
  std::memcpy(destination, dest, sizeof dest);
  std::memcpy(gateway, gw, sizeof gw);
  *prefix = route->prefix_len;
  return 1;
}

// Parses "name:type:wan[:lan...]": "guest:1:wan-0:lan-1:lan-2" gives name guest, type 1, WAN wan-0
// and two LANs. The output is written only when all checks pass, and the first failing check
// decides the result.
int Wan2VlanParseMap(const char *value, Wan2VlanMapText *out) {
  std::vector<std::string> v = Split(value);
  if (v.size() < 3 || v[0].empty() || v[1].empty() || v[2].empty()) return WAN2VLAN_MAP_MISSING;
  // 32 and 16 are the sizes of Map::name and Map::wan, so one byte stays for the terminating zero.
  if (v[0].size() >= 32) return WAN2VLAN_MAP_NAME_LONG;
  if (v[2].size() >= 16) return WAN2VLAN_MAP_WAN_LONG;
  if (v[1] != "0" && v[1] != "1") return WAN2VLAN_MAP_BAD_TYPE;
  out->name = v[0];
  out->type = v[1];
  out->wan = v[2];
  // Takes parts 3 to 22, at most 20 LANs, the same limit as Kids(). At least three parts are known
  // to exist here, so begin() + 3 is in range.
  out->lans.assign(v.begin() + 3, v.begin() + std::min<size_t>(v.size(), 23));
  return WAN2VLAN_MAP_OK;
}

extern "C" Manager_s *CreateWAN2VLANOrch(void) {
  Manager_s *mgr = OrchAllocate("wan2vlan");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReleaseHnd = Free;
  // Resets the process-wide pool, so a second call would forget tables that are in use. Reserving
  // 0 and the kernel's numbers here is what keeps TakeFirstFree from returning them.
  g_pool.reset();
  g_index_marks.reset();
  for (int n : {0, 253, 254, 255}) g_pool.set(n);
  return mgr;
}
