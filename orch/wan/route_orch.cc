// Manager "route": the default route, static routes per connection and VPN
// server host routes of route-0. See route_orch.h.
#include "route_orch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "request.h"
#include "xmltree.h"

namespace {

// Failure codes of the handlers: kNoMemory when a tree node or private record cannot be built,
// kRefused when the text of a value is not acceptable.
const uint32_t kNoMemory = 20;
const uint32_t kRefused = COMM_STATUS_BAD_VALUE;
const char kWan2Vlan[] = "wan2vlan-0";

// One host route laid to a VPN server while its tunnel is up. The server and gateway are kept
// because deleting the route must name the same pair that added it, and the event that takes the
// tunnel down is not relied on to carry them.
struct VpnHostRoute_s {
  VpnHostRoute_s *next;
  char vpn[32];
  char server[32];
  char gateway[32];
};

// State of one instance, held in inst->private_data. It is allocated with calloc and released with
// free, so no constructor or destructor runs: a member such as std::string would not work here.
struct RoutePrivate_s {
  // Entry count of routes as last taken by OnAddress or apply_static_routes. OnAddress sends no
  // static route records when it is 0.
  uint32_t entries;
  TreeNode_s *routes;  // copy of settings/static_routes of the running configuration
  // Serial of the address record that last took or released the default route. Together with
  // force_serial it decides what alias_default_gw answers.
  uint32_t serial;
  // While nonzero, an address of the default connection does not take the default route and its
  // release is not treated as the default's. The force-serial and 3G modem events set and clear
  // it.
  uint32_t force_serial;
  uint8_t status;
  // Name of the connection that last took the default route. It can differ from default_conn, for
  // example when vpn-0 takes over from wan-0 by its route mode.
  char holder[33];
  // First name of the configured default_gw list, empty when there is none. SendTo drops events to
  // an empty name, so callers pass this without testing it.
  char default_conn[33];
  // The last named group seen by StartInst. Its entries without a gateway get the connection's own
  // gateway when its address arrives.
  char remembered[16];
  // Singly linked list owned by this record, newest first. OnTunnel adds and removes; Release
  // frees what is left.
  VpnHostRoute_s *hosts;
};

// The next index a new entry takes; one for the manager.
int g_next_index = 0;

// The metric of an entry made from a staged one whose metric was never set.
const char kNoMetric[] = "-1";

using orch::SetText;

// A null string gives false, which is how OnAddress and OnRelease turn away an event without a
// generator before they compare its name.
bool Begins(const char *s, const char *prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

RoutePrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<RoutePrivate_s *>(inst->private_data) : nullptr; }

// ---- Tree helpers ----

TreeNode_s *Child(TreeNode_s *node, const char *name) {
  // A null node has no children, so lookups can be chained, as in Child(Child(group, "entries"),
  // "entry"), without a test at each step.
  for (TreeNode_s *c = node ? node->child : nullptr; c; c = c->next)
    if (c->name && !std::strcmp(c->name, name)) return c;
  return nullptr;
}

// Never returns null: a missing leaf and a leaf without a value both read as the empty string. The
// pointer belongs to the tree, so it must not be used after its node is deleted.
const char *Text(TreeNode_s *node, const char *name) {
  TreeNode_s *c = Child(node, name);
  return c && c->value ? c->value : "";
}

// The caller owns the node until it is attached to a parent. Null text leaves the node without a
// value, as for containers such as "entries".
TreeNode_s *NewNode(const char *name, const char *text) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  if (TreeSetNodeName(n, name) != 0 || (text && TreeSetNodeValue(n, text) != 0)) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

// On failure only the new leaf is freed. The parent stays with the caller, who deletes a
// half-built parent in one go.
bool AddLeaf(TreeNode_s *parent, const char *name, const char *text) {
  TreeNode_s *n = NewNode(name, text);
  if (!n) return false;
  if (TreeAddChild(parent, n) != 0) {
    TreeDeleteNode(n);
    return false;
  }
  return true;
}

bool SetIndexAttr(TreeNode_s *node, int index) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", index);
  TreeAttr_s *a = TreeCreateAttr();
  if (!a) return false;
  if (TreeSetAttrName(a, "index") != 0 || TreeSetAttrValue(a, text) != 0 || TreeAddAttr(node, a) != 0) {
    TreeDeleteAttr(a);
    return false;
  }
  return true;
}

const char *GroupId(TreeNode_s *group) { return Text(group, "id"); }

// The result is a snapshot of pointers into the tree. Code that removes a node while looping must
// return at once or otherwise not touch that pointer again.
std::vector<TreeNode_s *> Groups(TreeNode_s *routes) {
  std::vector<TreeNode_s *> out;
  for (TreeNode_s *c = routes ? routes->child : nullptr; c; c = c->next)
    if (c->name && !std::strcmp(c->name, "connection")) out.push_back(c);
  return out;
}

// A group without an "entries" child, or with an empty one, gives an empty list. Staged nodes are
// named "dummy" and are not returned.
std::vector<TreeNode_s *> Entries(TreeNode_s *group) {
  std::vector<TreeNode_s *> out;
  for (TreeNode_s *c = Child(Child(group, "entries"), "entry"); c; c = c->next)
    if (c->name && !std::strcmp(c->name, "entry")) out.push_back(c);
  return out;
}

// The first group whose id is the name; the empty name finds the global group.
TreeNode_s *FindGroup(TreeNode_s *routes, const char *name) {
  for (TreeNode_s *g : Groups(routes))
    if (!std::strcmp(GroupId(g), name ? name : "")) return g;
  return nullptr;
}

uint32_t CountEntries(TreeNode_s *routes) {
  uint32_t n = 0;
  for (TreeNode_s *g : Groups(routes)) n += static_cast<uint32_t>(Entries(g).size());
  return n;
}

TreeNode_s *CreateConnection(const char *id) {
  TreeNode_s *g = NewNode("connection", nullptr);
  if (!g || !AddLeaf(g, "id", id) || !AddLeaf(g, "entries", nullptr)) {
    if (g) TreeDeleteNode(g);
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateConnection", __LINE__);
    return nullptr;
  }
  return g;
}

// index below 0: the counter's next value.
TreeNode_s *CreateEntry(int index, const char *dest, const char *gw, const char *mask, const char *metric) {
  // The destination "dummy" is what marks a staged entry: the node itself is then named "dummy"
  // too, and gets a vlan leaf that later names the group it goes to.
  bool staged = !std::strcmp(dest, "dummy");
  TreeNode_s *e = NewNode(staged ? "dummy" : "entry", nullptr);
  // The chain stops at the first failure, and the node is not yet attached to a tree, so deleting
  // it frees everything built so far. The counter moves only when the node exists and no index was
  // given.
  bool ok = e && SetIndexAttr(e, index < 0 ? g_next_index++ : index) && AddLeaf(e, "destination", dest) &&
            AddLeaf(e, "gw", gw) && AddLeaf(e, "netmask", mask) && AddLeaf(e, "metric", metric) &&
            (!staged || AddLeaf(e, "vlan", "dummy"));
  if (!ok) {
    if (e) TreeDeleteNode(e);
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateEntry", __LINE__);
    return nullptr;
  }
  return e;
}

// ---- Commands ----

void Route(const char *verb, const char *dest, const char *gw, const char *mask, const char *metric,
           const char *dev) {
  // Each value is its own argument and the list must end in a null pointer. Without a device the
  // "dev" pair is left out altogether.
  std::vector<const char *> argv = {"route", verb, "-net", dest, "gw", gw, "netmask", mask, "metric", metric};
  if (dev) argv.insert(argv.end(), {"dev", dev});
  argv.push_back(nullptr);
  ExecTimedArgv("route_orch", __LINE__, argv.data());
}

void HostRoute(const char *verb, const char *server, const char *gw) {
  // Both addresses are checked on deletion as well as on adding, so a record whose route was
  // skipped when the tunnel came up is skipped again when it goes down.
  if (!gw_valid_ipv4(server, nullptr) || !gw_valid_ipv4(gw, nullptr)) {
    OrchLog(4, "route: host route to \"%s\" via \"%s\" skipped: not an address\n", server, gw);
    return;
  }
  const char *argv[] = {"route", verb, "-host", server, "gw", gw, nullptr};
  ExecTimedArgv("route_orch", __LINE__, argv);
}

// The second argument selects the operation: 0 deletes the default route, and OnAddress passes 1
// with a gateway to add one.
void DeleteDefaultRoute() { NetlibAddDelRoute(nullptr, 0); }

// Algorithm of one group: the delete pass, or delete and add again.
void ApplyGroup(TreeNode_s *routes, const char *name, const char *ifname, const char *fallback, bool add) {
  TreeNode_s *g = FindGroup(routes, name);
  if (!g) return;
  // An empty interface name counts as none. A malformed one costs the entries their device but not
  // their route.
  const char *dev = ifname && *ifname ? ifname : nullptr;
  if (dev && !gw_valid_ifname(dev)) {
    OrchLog(4, "route: interface \"%s\" is not a name; routes added without it\n", dev);
    dev = nullptr;
  }
  for (TreeNode_s *e : Entries(g)) {
    const char *dest = Text(e, "destination"), *mask = Text(e, "netmask"), *metric = Text(e, "metric");
    if (!*dest || !*mask || !*metric) continue;
    // -1 is the metric of an entry whose metric was never written: the route
    // command's own default.
    if (!std::strcmp(metric, kNoMetric)) metric = "0";
    const char *gw = Text(e, "gw");
    // The entry's own gateway wins and the fallback fills in only an empty one. With neither,
    // RouteEntryUsable fails on the empty gateway and the entry is logged and skipped.
    if (!*gw && fallback) gw = fallback;
    if (!RouteEntryUsable(dest, gw, mask, metric)) {
      OrchLog(4, "route: entry %s gw \"%s\" netmask %s metric %s skipped\n", dest, gw, mask, metric);
      continue;
    }
    // Deleting first lets the same group be applied again on each address event without piling up
    // duplicates. No device is named here, so the deletion does not depend on which interface the
    // route was added with.
    Route("del", dest, gw, mask, metric, nullptr);
    if (add) Route("add", dest, gw, mask, metric, dev);
  }
}

void Broadcast(uint32_t type, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, "route-0", nullptr, data, size);
}
void SendTo(uint32_t type, const char *to, const void *data = nullptr, uint32_t size = 0) {
  // An empty or null recipient is dropped here. Passed on, null would be the form Broadcast uses,
  // and a question meant for one connection would go to everyone.
  if (to && *to) EMgrSendEvent(type, EVT_PRIORITY_NORMAL, "route-0", to, data, size);
}

// The default connection is the first name of settings/default_gw.
void FirstName(const char *text, char (&out)[33]) {
  // "wan-0,vpn-1" gives "wan-0". Without a comma find returns npos and substr takes the whole
  // text.
  std::string s = text ? text : "";
  SetText(out, s.substr(0, s.find(',')).c_str());
}

// A received IpInfo_s: the payload copied into a zeroed record.
IpInfo_s ReadIp(const void *data, uint32_t size, size_t offset = 0) {
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  // A payload shorter than the record leaves the remaining fields zero, a longer one is cut to the
  // record, and one that ends at or before the offset gives an all-zero record.
  if (data && size > offset) std::memcpy(&ip, static_cast<const char *>(data) + offset, std::min<size_t>(size - offset, sizeof ip));
  // The sender's text may fill a field to its last byte, so each string is closed by hand before
  // it is used as a C string.
  ip.ifname[sizeof ip.ifname - 1] = ip.ip[sizeof ip.ip - 1] = ip.netmask[sizeof ip.netmask - 1] = 0;
  ip.gateway[sizeof ip.gateway - 1] = ip.dns1[sizeof ip.dns1 - 1] = ip.dns2[sizeof ip.dns2 - 1] = 0;
  return ip;
}

// Collects the groups that apply to one connection, its own and those without an id, and sends
// them as one array. With an empty name only the groups without an id pass, which is how
// apply_static_routes uses it.
void SendStaticRoutes(RoutePrivate_s *p, const char *gen, const IpInfo_s &ip) {
  std::vector<StaticRoute_s> recs;
  for (TreeNode_s *g : Groups(p->routes)) {
    TreeNode_s *id = Child(g, "id");
    if (id && id->value && *id->value && std::strcmp(id->value, gen)) continue;
    for (TreeNode_s *e : Entries(g)) {
      const char *dest = Text(e, "destination"), *mask = Text(e, "netmask"), *gw = Text(e, "gw");
      if (!*dest || !*mask) continue;
      StaticRoute_s r;
      std::memset(&r, 0, sizeof r);
      PayloadSetText(r.destination, sizeof r.destination, dest);
      // An entry without a gateway goes through the connection that just reported its address.
      PayloadSetText(r.gateway, sizeof r.gateway, *gw ? gw : ip.gateway);
      r.prefix_len = static_cast<uint32_t>(NetlibGetNetbitFromNetmask(mask));
      recs.push_back(r);
    }
  }
  if (!recs.empty())
    SendTo(EVT_STATIC_ROUTES, kWan2Vlan, recs.data(), static_cast<uint32_t>(recs.size() * sizeof(StaticRoute_s)));
}

// The entries of the old copy that the new one no longer holds as they were
// (destination, netmask and gateway) leave wan2vlan-0's tables too: it keeps
// every route it was given until it is taken back.
void WithdrawStaticRoutes(TreeNode_s *old_routes, TreeNode_s *new_routes) {
  std::vector<StaticRoute_s> recs;
  // The comparison key leaves out the metric, so an entry whose metric alone changed is not
  // withdrawn. With a new gateway the key differs, and the old route is taken back before the new
  // one is sent.
  auto fields = [](TreeNode_s *e) {
    return std::string(Text(e, "destination")) + "/" + Text(e, "netmask") + "/" + Text(e, "gw");
  };
  std::vector<std::string> kept;
  for (TreeNode_s *g : Groups(new_routes))
    for (TreeNode_s *e : Entries(g)) kept.push_back(fields(e));
  for (TreeNode_s *g : Groups(old_routes))
    for (TreeNode_s *e : Entries(g)) {
      const char *dest = Text(e, "destination"), *mask = Text(e, "netmask");
      if (!*dest || !*mask || std::find(kept.begin(), kept.end(), fields(e)) != kept.end()) continue;
      StaticRoute_s r;
      std::memset(&r, 0, sizeof r);
      // The source field carries the withdrawal marker; the rest of the record describes the route
      // in the same form in which SendStaticRoutes gave it.
      PayloadSetText(r.source, sizeof r.source, STATIC_ROUTE_WITHDRAWN);
      PayloadSetText(r.destination, sizeof r.destination, dest);
      PayloadSetText(r.gateway, sizeof r.gateway, Text(e, "gw"));
      r.prefix_len = static_cast<uint32_t>(NetlibGetNetbitFromNetmask(mask));
      recs.push_back(r);
    }
  if (!recs.empty())
    SendTo(EVT_STATIC_ROUTES, kWan2Vlan, recs.data(), static_cast<uint32_t>(recs.size() * sizeof(StaticRoute_s)));
}

// Reacts to a connection or LAN that has an address: decides whether it takes the default route,
// then lays its static routes and the global ones and passes them on to wan2vlan-0. Other
// generators are ignored.
void OnAddress(RoutePrivate_s *p, const char *gen, const void *data, uint32_t size) {
  const bool lan = Begins(gen, "lan-");
  if (!Begins(gen, "wan-") && !Begins(gen, "vpn-") && !lan) return;
  IpInfo_s ip = ReadIp(data, size);
  // A LAN's group: subnets behind routers on that LAN, on its interface.
  if (lan) ApplyGroup(p->routes, gen, ip.ifname, nullptr, true);
  // Holds for the configured default connection unless a forced serial is in effect. With
  // default_conn "wan-0", an address of wan-1 leaves this false.
  bool take = !std::strcmp(gen, p->default_conn) && !p->force_serial;
  // When the default connection is itself a VPN, no address event moves the default route here,
  // whatever the VPN route mode; OnTunnel reacts to that connection instead.
  if (!Begins(p->default_conn, "vpn-")) {
    if (Begins(gen, "vpn-")) {
      if (ip.vpn_route_mode == VPN_ROUTE_DEFAULT) take = true;
      if (ip.vpn_route_mode == VPN_ROUTE_DNS_ONLY)
        for (const char *dns : {ip.dns1, ip.dns2}) {
          if (!*dns) continue;
          // In DNS-only mode the default route stays where it is, and just the tunnel's name
          // servers are reached through the tunnel. One bad server address does not stop the other
          // from getting its route.
          if (!gw_valid_ipv4(dns, nullptr) || !gw_valid_ipv4(ip.gateway, nullptr)) {
            OrchLog(4, "route: DNS route \"%s\" via \"%s\" skipped: not an address\n", dns, ip.gateway);
            continue;
          }
          const char *argv[] = {"ip", "route", "add", dns, "via", ip.gateway, nullptr};
          ExecTimedArgv("route_orch", __LINE__, argv);
        }
    }
    if (take) {
      // Recorded before the routes change, so alias_default_gw names the new holder. The old
      // default route is deleted before the new one is added, since two would leave the choice
      // between them to the kernel.
      p->serial = ip.serial;
      SetText(p->holder, gen);
      DeleteDefaultRoute();
      NetlibAddDelRoute(ip.gateway, 1);
      ApplyGroup(p->routes, gen, ip.ifname, nullptr, true);
      Broadcast(EVT_DEFAULT_GW_ASSIGNED, data, size);
      SendTo(EVT_QUERY_ROUTER_MODE, p->default_conn);
    }
  }
  // This pass differs from the one above by its fallback: entries that name no gateway are now
  // usable, through the gateway just received.
  if (!std::strcmp(gen, p->remembered)) ApplyGroup(p->routes, gen, ip.ifname, ip.gateway, true);
  ApplyGroup(p->routes, "", nullptr, nullptr, true);
  p->entries = CountEntries(p->routes);
  if (p->entries) SendStaticRoutes(p, gen, ip);
}

// Withdraws what an address brought: the default route, the connection's group and the interface
// address. Whether or not the default route goes, the global group is laid again at the end.
void OnRelease(RoutePrivate_s *p, const char *gen, const void *data, uint32_t size) {
  if (!Begins(gen, "wan-") && !Begins(gen, "vpn-")) return;
  IpInfo_s ip = ReadIp(data, size);
  bool release;
  if (!std::strcmp(gen, p->default_conn) && !p->force_serial) {
    release = true;
    p->status = 0;
  } else {
    // A connection that is not the acting default still releases the route when its record has
    // serial 1 and the status is 0.
    release = ip.serial == 1 && p->status == 0;
  }
  // A VPN in default mode may have taken the default route without being the configured
  // connection, so its release must give the route up under the same condition.
  if (Begins(gen, "vpn-") && ip.vpn_route_mode == VPN_ROUTE_DEFAULT) release = true;
  if (release) {
    DeleteDefaultRoute();
    ApplyGroup(p->routes, gen, nullptr, nullptr, false);
    p->serial = ip.serial;
    // Done after the group's routes are deleted, because clearing an interface's address can make
    // the kernel drop routes through it on its own.
    if (ip.ifname[0]) NetlibConfigureIface(ip.ifname, "0.0.0.0", 0, NETLIB_SET_ADDR);
    Broadcast(EVT_DEFAULT_GW_RELEASED, data, size);
  }
  ApplyGroup(p->routes, "", nullptr, nullptr, false);
  // Global entries belong to no connection and must outlast the release, including those the
  // kernel dropped along with the interface address.
  ApplyGroup(p->routes, "", nullptr, nullptr, true);
}

// Keeps a host route to the VPN server while the tunnel is up, so that the tunnel's own packets
// still travel over the carrier and not into the tunnel. The address record sits inside a larger
// payload, hence the offset.
void OnTunnel(RoutePrivate_s *p, const char *gen, bool up, const void *data, uint32_t size) {
  IpInfo_s ip = ReadIp(data, size, offsetof(VpnConfigInfo_s, ip));
  bool is_default = *p->default_conn && !std::strcmp(gen, p->default_conn);
  if (is_default) Broadcast(up ? EVT_DEFAULT_GW_ASSIGNED_VPN : EVT_DEFAULT_GW_RELEASED_VPN, &ip, sizeof ip);
  if (up) {
    unsigned long mask = 0, addr = 0, server = 0;
    // The netmask, address and server are all checked before any route is touched, so a bad
    // payload leaves routes and list as they were.
    if (!gw_valid_ipv4(ip.netmask, &mask)) {
      std::printf("netmask is not set\n");
      return;
    }
    if (!gw_valid_ipv4(ip.ip, &addr)) {
      std::printf("ipaddr is not set\n");
      return;
    }
    char text[33];
    PayloadGetText(text, sizeof text, data, size, offsetof(VpnConfigInfo_s, server_addr), 32);
    if (!gw_valid_ipv4(text, &server)) {
      std::printf("invalid Server IP\n");
      return;
    }
    if ((server & mask) != 0 && (server & mask) == (addr & mask)) return;
    // Only the tunnel of the default connection gives up the carrier's route.
    if (is_default) DeleteDefaultRoute();
    auto *h = static_cast<VpnHostRoute_s *>(std::calloc(1, sizeof(VpnHostRoute_s)));
    if (!h) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "EventHnd", __LINE__);
      return;
    }
    SetText(h->vpn, gen);
    SetText(h->server, text);
    SetText(h->gateway, ip.gateway);
    h->next = p->hosts;
    p->hosts = h;
    HostRoute("add", h->server, h->gateway);
    return;
  }
  if (is_default) DeleteDefaultRoute();
  // Walks by the address of the link, so the first record is unlinked like the others. The link
  // moves on only past a record that stays; after a removal it already points to the next one.
  // More than one record of the same tunnel may go.
  for (VpnHostRoute_s **at = &p->hosts; *at;) {
    VpnHostRoute_s *h = *at;
    if (std::strcmp(h->vpn, gen)) {
      at = &h->next;
      continue;
    }
    HostRoute("del", h->server, h->gateway);
    *at = h->next;
    std::free(h);
  }
}

// Every stored index raises the counter, the global group's and staged
// entries' included, so a new entry never takes an index in use.
void RaiseCounter(TreeNode_s *node) {
  // The recursion goes through the whole settings tree, because entries lie deep inside their
  // groups while staged ones hang directly under settings.
  for (TreeNode_s *c = node ? node->child : nullptr; c; c = c->next) {
    const char *idx = (c->name && (!std::strcmp(c->name, "entry") || !std::strcmp(c->name, "dummy")))
                          ? TreeGetAttrValue(c, "index")
                          : nullptr;
    unsigned long v = 0;
    // The upper limit is one below the largest int, so that the step past the highest index still
    // fits: 2147483646 becomes 2147483647.
    if (idx && gw_valid_uint(idx, 0, 0x7ffffffe, &v) && static_cast<int>(v) > g_next_index)
      g_next_index = static_cast<int>(v);
    RaiseCounter(c);
  }
}

// Loads the configuration, asks the connections for their addresses and installs the global group.
// Routes of named groups wait until OnAddress gets those addresses.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<RoutePrivate_s *>(std::calloc(1, sizeof(RoutePrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return kNoMemory;
  }
  p->routes = ConfigReadInstance(inst->name, "settings/static_routes");
  p->status = 0;
  // A second, temporary copy: the whole of settings is needed to see staged entries and
  // default_gw. The default name is copied out before this tree is freed, as its text lies inside
  // it.
  TreeNode_s *settings = ConfigReadInstance(inst->name, "settings");
  const char *dgw = settings ? TreeGetKeyContent(settings, "settings/default_gw") : nullptr;
  FirstName(dgw, p->default_conn);
  RaiseCounter(settings);
  ConfigFree(settings);
  // Set before any event is asked for, because the handlers get at their state through this
  // pointer and give up when it is null.
  inst->private_data = p;
  if (*p->default_conn) SendTo(EVT_QUERY_IP_ADDR, p->default_conn);
  for (uint32_t t : {EVT_IP_ASSIGNED, EVT_IP_RELEASED, EVT_FORCE_SERIAL, EVT_3G_MODEM_PLUGGED,
                     EVT_3G_MODEM_UNPLUGGED, EVT_IP_ASSIGNED_VPN, EVT_IP_RELEASED_VPN})
    EMgrSubcribeToEvent(t, nullptr, inst->name);
  for (TreeNode_s *g : Groups(p->routes)) {
    const char *id = GroupId(g);
    if (!*id) continue;
    SendTo(EVT_QUERY_IP_ADDR, id);
    // Overwritten on each pass, so the last group with a name is the one that stays.
    SetText(p->remembered, id);
    for (TreeNode_s *e : Entries(g)) {
      if (TreeGetAttrValue(e, "index")) continue;
      if (!SetIndexAttr(e, g_next_index)) {
        OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
        return kNoMemory;
      }
      g_next_index++;
    }
  }
  // Global entries have no connection to wait for, so they go in at once; those without a gateway
  // are skipped, as no fallback is given.
  ApplyGroup(p->routes, "", nullptr, nullptr, true);
  // RaiseCounter stops at the highest index found, so one step more gives a free one: stored
  // indexes 3 and 7 leave 7, and the next entry gets 8.
  g_next_index++;
  inst->state = INST_RUNNING;
  return 0;
}

// ---- Requests ----

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  RoutePrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "default_gw")) return QueryAddToResponse(inst->name, response, key, p->default_conn);
  if (!std::strcmp(key, "def_gw_status")) {
    char text[48];
    std::snprintf(text, sizeof text, "%s:%d", p->default_conn, p->status);
    return QueryAddToResponse(inst->name, response, key, text);
  }
  OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
  return 1;
}

// Null outside a transaction. GetHandler then lists no entries and SetHandler refuses with 1.
TreeNode_s *Settings(Instance_s *inst) { return inst->transaction ? Child(inst->transaction, "settings") : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  RoutePrivate_s *p = Priv(inst);
  TreeNode_s *settings = Settings(inst);
  if (!std::strcmp(key, "entries")) {
    int n = 0;
    for (TreeNode_s *g : Groups(Child(settings, "static_routes")))
      for (TreeNode_s *e : Entries(g)) {
        const char *idx = TreeGetAttrValue(e, "index");
        // The number in the key is a position in this answer, not the entry's index, and it runs
        // on into the staged entries: two stored and one staged give entry0, entry1 and entry2.
        const std::string head = "entry" + std::to_string(n++) + ".";
        QueryAddToResponse(inst->name, response, (head + "index").c_str(), idx ? idx : "");
        QueryAddToResponse(inst->name, response, (head + "connection").c_str(), GroupId(g));
        for (const char *leaf : {"destination", "gw", "netmask", "metric"})
          QueryAddToResponse(inst->name, response, (head + leaf).c_str(), Text(e, leaf));
      }
    // A staged entry is listed from its creation on, with the fields set so
    // far (an unset metric reads as the one it will take).
    for (TreeNode_s *c = settings ? settings->child : nullptr; c; c = c->next) {
      if (!c->name || std::strcmp(c->name, "dummy") != 0) continue;
      const char *idx = TreeGetAttrValue(c, "index");
      const std::string head = "entry" + std::to_string(n++) + ".";
      auto field = [c](const char *leaf) {
        const char *v = Text(c, leaf);
        // The placeholder text is internal. It is shown as empty, or as -1 for the metric, so a
        // reader does not take it for a value somebody set.
        if (std::strcmp(v, "dummy") != 0) return v;
        return std::strcmp(leaf, "metric") ? "" : kNoMetric;
      };
      QueryAddToResponse(inst->name, response, (head + "index").c_str(), idx ? idx : "");
      QueryAddToResponse(inst->name, response, (head + "connection").c_str(), field("vlan"));
      for (const char *leaf : {"destination", "gw", "netmask", "metric"})
        QueryAddToResponse(inst->name, response, (head + leaf).c_str(), field(leaf));
    }
    return 0;
  }
  if (!std::strcmp(key, "default_gw"))
    return QueryAddToResponse(inst->name, response, key, Text(settings, "default_gw"));
  if (!std::strcmp(key, "alias_default_gw")) {
    // With neither serial set, the configured text is the answer; otherwise it is the connection
    // that really took the route.
    bool plain = !p || (!p->serial && !p->force_serial);
    return QueryAddToResponse(inst->name, response, key, plain ? Text(settings, "default_gw") : p->holder);
  }
  return 1;
}

// Creates the node at first use and attaches it to the transaction, so it stays there even when
// the request that needed it fails later.
TreeNode_s *StaticRoutes(TreeNode_s *settings) {
  TreeNode_s *r = Child(settings, "static_routes");
  if (r || !settings) return r;
  r = NewNode("static_routes", nullptr);
  if (r && TreeAddChild(settings, r) != 0) {
    TreeDeleteNode(r);
    r = nullptr;
  }
  return r;
}

bool HeldDestination(TreeNode_s *routes, const char *dest) {
  for (TreeNode_s *g : Groups(routes))
    for (TreeNode_s *e : Entries(g))
      if (!std::strcmp(Text(e, "destination"), dest)) return true;
  return false;
}

// Adds an entry to the group of that id, made when there is none.
uint32_t AddToGroup(TreeNode_s *routes, const char *id, TreeNode_s *entry) {
  TreeNode_s *g = FindGroup(routes, id);
  if (!g) {
    g = CreateConnection(id);
    if (!g || TreeAddChild(routes, g) != 0) {
      if (g) TreeDeleteNode(g);
      TreeDeleteNode(entry);
      return kNoMemory;
    }
  }
  TreeNode_s *entries = Child(g, "entries");
  if (!entries) {
    entries = NewNode("entries", nullptr);
    if (!entries || TreeAddChild(g, entries) != 0) {
      if (entries) TreeDeleteNode(entries);
      TreeDeleteNode(entry);
      return kNoMemory;
    }
  }
  if (TreeAddChild(entries, entry) != 0) {
    TreeDeleteNode(entry);
    return kNoMemory;
  }
  return 0;
}

void Remove(TreeNode_s *node) {
  // The node is unlinked before it is freed; otherwise the parent's child list would keep a
  // pointer to freed memory.
  TreeRemoveChild(node->parent, node);
  TreeDeleteNode(node);
}

// Compares the text, not the number, so "07" does not find index 7.
bool SameIndex(TreeNode_s *node, const std::string &index) {
  const char *v = TreeGetAttrValue(node, "index");
  return v && index == v;
}

// Changes one field of a stored or staged entry, given as INDEX:VALUE. Stored entries are searched
// first. A staged entry becomes a stored one, under the same index, as soon as its last required
// field is set.
uint32_t SetField(TreeNode_s *settings, const char *key, const char *value) {
  const char *colon = std::strchr(value, ':');
  if (!colon) {
    RequestRefusal("not INDEX:VALUE");
    return kRefused;
  }
  const std::string index(value, colon - value);
  const char *text = colon + 1;
  TreeNode_s *routes = Child(settings, "static_routes");
  for (TreeNode_s *g : Groups(routes))
    for (TreeNode_s *e : Entries(g)) {
      if (!SameIndex(e, index)) continue;
      if (std::strcmp(key, "vlan") != 0) {
        TreeNode_s *leaf = Child(e, key);
        if (leaf) TreeSetNodeValue(leaf, text);
        else AddLeaf(e, key, text);
        return 0;
      }
      // The vlan is the group an entry lies in, not a leaf of it, so changing it means a move. The
      // copy is built before the old entry is removed, because its texts are read from that entry,
      // and it keeps the index.
      TreeNode_s *moved = CreateEntry(std::atoi(index.c_str()), Text(e, "destination"), Text(e, "gw"),
                                      Text(e, "netmask"), Text(e, "metric"));
      if (!moved) return 0;
      // A staged-looking destination must not turn the moved entry into a staged node.
      if (std::strcmp(moved->name, "entry") != 0) TreeSetNodeName(moved, "entry");
      Remove(e);
      AddToGroup(routes, text, moved);
      return 0;
    }
  TreeNode_s *staged = nullptr;
  for (TreeNode_s *c = settings ? settings->child : nullptr; c && !staged; c = c->next)
    if (c->name && !std::strcmp(c->name, "dummy") && SameIndex(c, index)) staged = c;
  if (!staged) {
    RequestRefusal("no entry with index %s", index.c_str());
    return kRefused;
  }
  TreeNode_s *leaf = Child(staged, key);
  if (leaf) TreeSetNodeValue(leaf, text);
  else AddLeaf(staged, key, text);
  // The metric has a default; the other fields are needed for a route.
  for (const char *f : {"destination", "gw", "vlan", "netmask"})
    if (!std::strcmp(Text(staged, f), "dummy")) return 0;
  const char *metric = std::strcmp(Text(staged, "metric"), "dummy") ? Text(staged, "metric") : kNoMetric;
  if (routes && HeldDestination(routes, Text(staged, "destination"))) {
    OrchLog(4, "Route entry is already exist\n");
    return 0;
  }
  // Created only now, so an entry still being filled in leaves no empty static_routes node behind.
  routes = StaticRoutes(settings);
  if (!routes) return kNoMemory;
  TreeNode_s *e = NewNode("entry", nullptr);
  if (!e || !SetIndexAttr(e, std::atoi(index.c_str())) || !AddLeaf(e, "destination", Text(staged, "destination")) ||
      !AddLeaf(e, "gw", Text(staged, "gw")) || !AddLeaf(e, "netmask", Text(staged, "netmask")) ||
      !AddLeaf(e, "metric", metric)) {
    if (e) TreeDeleteNode(e);
    OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
    return kNoMemory;
  }
  uint32_t rc = AddToGroup(routes, Text(staged, "vlan"), e);
  // The staged node goes only after the stored one is in place. If memory runs out before that,
  // its fields are still there for another attempt.
  if (rc == 0) Remove(staged);
  return rc;
}

// settings/default_gw: empty (none), or connection instances that exist,
// joined by commas; a name of none would leave the gateway without a
// default route at its next start.
bool ConnectionList(const char *value) {
  std::string list = value ? value : "";
  if (list.empty()) return true;
  // "wan-0,vpn-1" is cut at position 5, and the next name starts at 6. A trailing or doubled comma
  // yields an empty name, which has neither prefix, so the whole list is refused.
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    Instance_s *inst = nullptr;
    const bool connection = name.compare(0, 4, "wan-") == 0 || name.compare(0, 4, "vpn-") == 0;
    if (!connection || FindInstanceById(name.c_str(), &inst) != 0 || !inst) {
      RequestRefusal("no connection instance %s", name.c_str());
      return false;
    }
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

// Edits the transaction's tree only. Routes in the kernel change when CommandHnd runs an apply
// command on the running configuration.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  TreeNode_s *settings = Settings(inst);
  if (!settings) return 1;
  if (!std::strcmp(key, "add_entry")) {
    RouteEntryText t = RouteSplitEntry(value);
    unsigned long dest = 0, mask = 0;
    if (gw_valid_ipv4(t.field[1].c_str(), &dest) && gw_valid_ipv4(t.field[3].c_str(), &mask) && (dest & ~mask))
      return 3;
    TreeNode_s *routes = StaticRoutes(settings);
    if (!routes) return kNoMemory;
    if (HeldDestination(routes, t.field[1].c_str())) {
      OrchLog(4, "Route entry is already exist\n");
      return 4;
    }
    TreeNode_s *e = CreateEntry(-1, t.field[1].c_str(), t.field[2].c_str(), t.field[3].c_str(), t.field[4].c_str());
    if (!e) return kNoMemory;
    return AddToGroup(routes, t.field[0].c_str(), e);
  }
  if (!std::strcmp(key, "del_entry")) {
    RouteEntryText t = RouteSplitEntry(value);
    for (TreeNode_s *g : Groups(Child(settings, "static_routes")))
      for (TreeNode_s *e : Entries(g))
        if (t.field[1] == Text(e, "destination")) {
          Remove(e);
          if (Entries(g).empty()) Remove(g);
          return 0;
        }
    return 3;
  }
  if (!std::strcmp(key, "del")) {
    for (TreeNode_s *g : Groups(Child(settings, "static_routes")))
      for (TreeNode_s *e : Entries(g))
        if (SameIndex(e, value)) {
          Remove(e);
          return 0;
        }
    // A staged entry not yet complete goes the same way.
    for (TreeNode_s *c = settings->child; c; c = c->next)
      if (c->name && !std::strcmp(c->name, "dummy") && SameIndex(c, value)) {
        Remove(c);
        return 0;
      }
    return 0;
  }
  if (!std::strcmp(key, "create_entry")) {
    // Read before CreateEntry, which takes this same value and moves the counter on. The requester
    // gets it back and uses it as INDEX in the requests that fill the fields.
    int index = g_next_index;
    TreeNode_s *e = CreateEntry(-1, "dummy", "dummy", "dummy", "dummy");
    if (!e) return kNoMemory;
    // Attached to settings itself and not to static_routes, so a half-filled entry is neither
    // counted nor applied as a route.
    if (TreeAddChild(settings, e) != 0) {
      TreeDeleteNode(e);
      return kNoMemory;
    }
    return QueryAddToResponse(inst->name, response, key, std::to_string(index).c_str());
  }
  for (const char *f : {"destination", "gw", "netmask", "metric", "vlan"})
    if (!std::strcmp(key, f)) return SetField(settings, key, value);
  if (!std::strcmp(key, "default_gw")) {
    if (!ConnectionList(value)) return kRefused;
    TreeNode_s *leaf = Child(settings, "default_gw");
    if (leaf) return TreeSetNodeValue(leaf, value) == 0 ? 0 : kNoMemory;
    return AddLeaf(settings, "default_gw", value) ? 0 : kNoMemory;
  }
  return 1;
}

// The index of every entry, sorted.
std::vector<int32_t> Indexes(TreeNode_s *routes) {
  std::vector<int32_t> out;
  for (TreeNode_s *g : Groups(routes))
    for (TreeNode_s *e : Entries(g)) {
      unsigned long v = 0;
      const char *idx = TreeGetAttrValue(e, "index");
      if (idx && gw_valid_uint(idx, 0, 0x7fffffffUL, &v)) out.push_back(static_cast<int32_t>(v));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// EVT_ROUTE_ENTRY's payload: the old and new counts, then how many
// indexes went and came, and those indexes: the agent names a forwarding
// entry by its index, so a count alone cannot tell it which entry changed.
// Empty when no entry came or went.
std::vector<int32_t> RouteChange(uint32_t before, uint32_t after, const std::vector<int32_t> &old_indexes,
                                 const std::vector<int32_t> &new_indexes) {
  std::vector<int32_t> gone, came;
  std::set_difference(old_indexes.begin(), old_indexes.end(), new_indexes.begin(), new_indexes.end(),
                      std::back_inserter(gone));
  std::set_difference(new_indexes.begin(), new_indexes.end(), old_indexes.begin(), old_indexes.end(),
                      std::back_inserter(came));
  // Equal counts are not enough to stay silent, as one entry may have replaced another. Indexes
  // {1,3} turning into {1,4} give the payload 2, 2, 1, 1, 3, 4.
  if (before == after && gone.empty() && came.empty()) return {};
  std::vector<int32_t> out = {static_cast<int32_t>(before), static_cast<int32_t>(after),
                              static_cast<int32_t>(gone.size()), static_cast<int32_t>(came.size())};
  out.insert(out.end(), gone.begin(), gone.end());
  out.insert(out.end(), came.begin(), came.end());
  return out;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  RoutePrivate_s *p = Priv(inst);
  if (!p) return 1;
  // Acts only when the first name changed. The old default route goes at once; the new one is laid
  // by OnAddress when the newly named connection reports its address. An emptied list just removes
  // the route.
  if (!std::strcmp(key, "apply_default_gw")) {
    TreeNode_s *settings = ConfigReadInstance(inst->name, "settings");
    char first[33];
    FirstName(settings ? TreeGetKeyContent(settings, "settings/default_gw") : nullptr, first);
    ConfigFree(settings);
    if (*first && std::strcmp(first, p->default_conn) != 0) {
      DeleteDefaultRoute();
      SetText(p->default_conn, first);
      SendTo(EVT_QUERY_IP_ADDR, p->default_conn);
    } else if (!*first && *p->default_conn) {
      DeleteDefaultRoute();
      SetText(p->default_conn, "");
    }
    return 0;
  }
  if (!std::strcmp(key, "apply_static_routes")) {
    // The count and indexes must be taken here, as the tree they describe is replaced and freed
    // below.
    uint32_t before = CountEntries(p->routes);
    std::vector<int32_t> old_indexes = Indexes(p->routes);
    for (TreeNode_s *g : Groups(p->routes))
      if (Child(g, "id")) ApplyGroup(p->routes, GroupId(g), nullptr, nullptr, false);
    TreeNode_s *old_routes = p->routes;
    p->routes = ConfigReadInstance(inst->name, "settings/static_routes");
    // Needs both trees, so it stands between the reload and the freeing of the old copy. It also
    // precedes the sends below, so that a withdrawal does not follow the route that replaces it.
    WithdrawStaticRoutes(old_routes, p->routes);
    ConfigFree(old_routes);
    uint32_t after = p->entries = CountEntries(p->routes);
    std::vector<int32_t> payload = RouteChange(before, after, old_indexes, Indexes(p->routes));
    if (!payload.empty())
      Broadcast(EVT_ROUTE_ENTRY, payload.data(), static_cast<uint32_t>(payload.size() * sizeof(int32_t)));
    for (TreeNode_s *g : Groups(p->routes))
      if (*GroupId(g)) SendTo(EVT_QUERY_IP_ADDR, GroupId(g));
    ApplyGroup(p->routes, "", nullptr, nullptr, true);
    // The global group reaches the LAN's tables now, as the main table; a
    // connection's group comes with its answer to the query.
    IpInfo_s none;
    std::memset(&none, 0, sizeof none);
    SendStaticRoutes(p, "", none);
    return 0;
  }
  return 1;
}

uint32_t Word(const Event_s *e, size_t offset) {
  uint32_t v = 0;
  // The value is copied out because the payload need not be aligned for a 32-bit read. A payload
  // too short for it reads as 0: at offset 552 at least 556 bytes are required.
  if (e->data && e->size >= offset + sizeof v) std::memcpy(&v, static_cast<const char *>(e->data) + offset, sizeof v);
  return v;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  RoutePrivate_s *p = Priv(inst);
  if (!p) return 1;
  const char *gen = e->generator;
  switch (e->type) {
    case EVT_IP_ASSIGNED:
      OnAddress(p, gen, e->data, e->size);
      return 0;
    case EVT_IP_RELEASED:
      OnRelease(p, gen, e->data, e->size);
      return 0;
    case EVT_IP_ASSIGNED_VPN:
    case EVT_IP_RELEASED_VPN:
      OnTunnel(p, gen, e->type == EVT_IP_ASSIGNED_VPN, e->data, e->size);
      return 0;
    case EVT_QUERY_DEFAULT_GW:
      // The terminator is sent along: "wan-0" goes out as 6 bytes, and no default connection as a
      // single zero byte.
      SendTo(EVT_RESP_DEFAULT_GW, gen, p->default_conn, static_cast<uint32_t>(std::strlen(p->default_conn) + 1));
      return 0;
    case EVT_QUERY_ROUTER_MODE:
      SendTo(EVT_QUERY_ROUTER_MODE, p->default_conn);
      return 0;
    case EVT_FORCE_SERIAL:
      p->force_serial = Word(e, 0);
      // Addresses that arrived while the serial was forced did not move the default route, so the
      // connection is asked again and OnAddress can now take it.
      if (!p->force_serial) SendTo(EVT_QUERY_IP_ADDR, p->default_conn);
      return 0;
    case EVT_3G_MODEM_PLUGGED:
      p->force_serial = Word(e, 552);
      return 0;
    case EVT_3G_MODEM_UNPLUGGED:
      p->force_serial = 0;
      SendTo(EVT_QUERY_IP_ADDR, p->default_conn);
      return 0;
    default:
      return 1;
  }
}

}  // namespace

// The last check before an entry reaches the route command, on deletion as well as on adding. All
// four texts must parse, and the metric may run from 0 to 4294967295.
extern "C" int RouteEntryUsable(const char *destination, const char *gw, const char *netmask, const char *metric) {
  return gw_valid_ipv4(destination, nullptr) && gw_valid_ipv4(gw, nullptr) && gw_valid_netmask(netmask, nullptr) &&
         gw_valid_uint(metric, 0, 0xffffffffUL, nullptr);
}

RouteEntryText RouteSplitEntry(const char *value) {
  RouteEntryText t;
  std::string v = value ? value : "";
  size_t at = 0;
  // A start equal to the length is still allowed and gives an empty last field, as after a
  // trailing underscore. One past it ends the loop, since substr would throw there.
  for (int i = 0; i < 5 && at <= v.size(); i++) {
    size_t end = v.find('_', at);
    if (end == std::string::npos) end = v.size();
    t.field[i] = v.substr(at, end - at);
    at = end + 1;
  }
  return t;
}

namespace {
// Gives back memory only and runs no route command. The record may be null when StartInst did not
// get as far as setting it.
void Release(Manager_s *, void *data) {
  auto *p = static_cast<RoutePrivate_s *>(data);
  if (!p) return;
  ConfigFree(p->routes);
  while (p->hosts) {
    VpnHostRoute_s *h = p->hosts;
    // The list head moves on before the record is freed, as the next pointer lies inside it.
    p->hosts = h->next;
    std::free(h);
  }
  std::free(p);
}
}  // namespace

extern "C" Manager_s *CreateRouteOrch(void) {
  Manager_s *mgr = OrchAllocate("route");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateRouteOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReleaseHnd = Release;
  return mgr;
}
