// Manager "igmpsnoop_bridge": which bridge members the brsnoop module
// snoops, and its snooping table read back. See igmpproxy_orch.h.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_vlan_orch.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "igmpproxy_orch.h"
#include "igmpsnoop_seam.h"
#include "lan_tree.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "xmltree.h"

namespace igmpsnoop {

namespace {

// compare() clamps its length to the end of s, so a string shorter than p is simply unequal, with
// no length check needed.
bool Begins(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

// Collects digits and dots from offset from until another character, the end of s or max
// characters. A from at or past the end gives an empty string. The last test on s[i] is needed
// because strchr also finds the terminator, so a zero byte would otherwise count as a match.
std::string Run(const std::string &s, size_t from, size_t max) {
  std::string out;
  for (size_t i = from; i < s.size() && out.size() < max && std::strchr("0123456789.", s[i]) && s[i]; i++)
    out += s[i];
  return out;
}

}  // namespace

// The tab depth of a line tells its kind: 0 interface, 1 list heading, 2 group, 3 client. Each
// deeper line belongs to the entry most recently put at the front, so the lines must be handled in
// file order.
std::vector<Iface> ParseReadout(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 1024));
  // The module's dump opens with its settings and the ignore list, all at
  // depth 0 and holding ":": they are no interfaces.
  size_t first = 0;
  // Without an "ignorelist:" line, first stays 0 and the whole text is parsed as interfaces.
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i] == "ignorelist:") {
      first = i + 1;
      while (first < lines.size() && !lines[first].empty() && lines[first][0] == '\t') first++;
      break;
    }
  std::vector<Iface> table;
  // The list that group lines go into now, or null while none is open. It points into
  // table.front().
  std::vector<Group> *cursor = nullptr;
  for (size_t i = first; i < lines.size(); i++) {
    const std::string &l = lines[i];
    size_t depth = 0;
    while (depth < l.size() && l[depth] == '\t') depth++;
    const std::string body = l.substr(depth);
    switch (depth) {
      case 0: {
        size_t colon = body.find(':');
        if (colon == std::string::npos) break;
        Iface f;
        // Names are cut to 15 characters, the same length a Member name can hold beside its
        // terminator.
        f.name = body.substr(0, colon < 15 ? colon : 15);
        table.insert(table.begin(), f);
        // The insert moved the elements of table, so the old pointer must not be used again.
        // Groups are ignored until the new interface has its own heading.
        cursor = nullptr;
        break;
      }
      case 1:
        if (table.empty()) cursor = nullptr;
        else if (Begins(body, "input") || Begins(body, "groups")) cursor = &table.front().in;
        else if (Begins(body, "output")) cursor = &table.front().out;
        else cursor = nullptr;
        break;
      case 2:
        if (table.empty() || !cursor || body.size() < 6) break;
        cursor->insert(cursor->begin(), Group{Run(body, 6, 31), {}});
        break;
      case 3: {
        if (table.empty() || !cursor || cursor->empty()) break;
        size_t dash = body.find('-');
        if (dash == std::string::npos) break;
        Client c{Run(body, dash + 2, 31), body.substr(0, 17)};
        auto &clients = cursor->front().clients;
        clients.insert(clients.begin(), c);
        break;
      }
      default:
        break;
    }
  }
  return table;
}

}  // namespace igmpsnoop

namespace {

const char kModule[] = "/lib/modules/quelmar/brsnoop.ko";

// Both fields are interface names. The bridges list in SnoopPrivate_s holds instance names
// instead, so comparing the two needs NetlibGetIfaceOfInst first.
struct Member {
  char name[16];
  char bridge[16];
};

// The state of one instance. members also keeps interfaces of bridges that are not listed, so a
// later "apply" that lists such a bridge can add them. table is filled by "pre_query" and emptied
// by "post_query".
struct SnoopPrivate_s {
  uint8_t enabled;
  std::vector<std::string> bridges;  // bridge instances, in settings/vlans order
  std::vector<Member> members;       // newest first
  std::vector<igmpsnoop::Iface> table;
};

SnoopPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<SnoopPrivate_s *>(inst->private_data) : nullptr; }

using lan::Is;

void Module(const std::string &cmd) { igmpsnoop_seam_write(cmd.c_str()); }

// wl0 has multicast-to-unicast whenever it is in a bridge, snooped or not.
void Wl0Flag(const char *name) {
  if (Is(name, "wl0")) Module("ifaceflags wl0 enable mcast2ucast");
}

// "iface add" of a bridge member. The module makes a fresh record without
// flags: a purge or a del took wl0's flag with the old record.
void AddMember(const char *name) {
  Module(std::string("iface add ") + name);
  Wl0Flag(name);
}

// The member (put at the front when new) is now in bridge.
void Remember(SnoopPrivate_s *p, const char *name, const char *bridge) {
  // One record per name: a known member that moves to another bridge keeps its place and only gets
  // the new bridge name.
  auto found = p->members.begin();
  while (found != p->members.end() && !Is(found->name, name)) ++found;
  if (found == p->members.end()) {
    Member m;
    std::memset(&m, 0, sizeof m);
    lan::CopyCut(m.name, sizeof m.name, name);
    p->members.insert(p->members.begin(), m);
    // The insert may have reallocated the vector, so the iterator is taken afresh.
    found = p->members.begin();
  }
  lan::CopyCut(found->bridge, sizeof found->bridge, bridge);
}

// The members the listed bridges hold now: a start (or a stop and start of
// the instance) comes after their events, which the list alone would miss.
void LearnMembers(SnoopPrivate_s *p) {
  const int kMax = 32;
  char names[kMax][16];
  for (const std::string &b : p->bridges) {
    // A bridge instance without an interface is passed over here. AddAll and the event handler
    // look it up again each time.
    IfaceNode_s *n = NetlibGetIfaceOfInst(b.c_str());
    if (!n) continue;
    int count = BridgeVlanMembers(b.c_str(), names, kMax);
    for (int i = 0; i < count; i++)
      if (gw_valid_ifname(names[i])) Remember(p, names[i], n->ifname);
  }
}

// "iface add" for every known member of the listed bridges that have an
// interface.
void AddAll(SnoopPrivate_s *p) {
  // Nothing is purged here. A caller that wants old entries gone sends "iface purge" first, as
  // "restart" and ReadConfig do.
  for (const std::string &b : p->bridges) {
    IfaceNode_s *n = NetlibGetIfaceOfInst(b.c_str());
    if (!n) continue;
    for (const Member &m : p->members)
      if (Is(m.bridge, n->ifname)) AddMember(m.name);
  }
}

// Returns 0 when settings/vlans was read, else 1. If the settings can't be read at all, the old
// state and the module's list stay as they were.
uint32_t ReadConfig(Instance_s *inst, SnoopPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return 1;
  p->bridges.clear();
  // The purge comes before any add, so members of bridges that have left the settings don't linger
  // in the module.
  Module("iface purge");
  p->enabled = Is(TreeGetKeyContent(cfg, "settings/enabled"), "1");
  TreeNode_s *vlans = TreeFindNode(cfg, "settings/vlans");
  if (vlans) {
    for (TreeNode_s *c = vlans->child; c; c = c->next) {
      char name[32];
      lan::CopyCut(name, sizeof name, lan::Text(c));
      p->bridges.push_back(name);
    }
    // Must run before AddAll, which only walks the members already known.
    LearnMembers(p);
    if (p->enabled) {
      AddAll(p);
    } else {
      // Snooping is off, but the purge above also took wl0's flag, so it is set again.
      for (const Member &m : p->members) Wl0Flag(m.name);
    }
  }
  ConfigFree(cfg);
  return vlans ? 0 : 1;
}

void Release(Manager_s *, void *priv) { delete static_cast<SnoopPrivate_s *>(priv); }

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // The module is loaded first because ReadConfig already writes commands to it.
  ExecTimedCommand("igmpsnoop_bridge_orch", __LINE__, "insmod %s", kModule);
  auto *p = new (std::nothrow) SnoopPrivate_s();
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  inst->private_data = p;
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    // Cleared before the delete, so Priv gives null and the handlers turn calls away.
    inst->private_data = nullptr;
    delete p;
    return 4;
  }
  inst->state = INST_RUNNING;
  // Subscribing comes last, so the failing returns above have no subscription to undo.
  EMgrSubcribeToEvent(EVT_BRIDGE_IFACE_ADDED, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_BRIDGE_IFACE_DELETED, nullptr, inst->name);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  delete Priv(inst);
  EMgrUnsubcribeFromEvent(EVT_BRIDGE_IFACE_ADDED, nullptr, inst->name);
  EMgrUnsubcribeFromEvent(EVT_BRIDGE_IFACE_DELETED, nullptr, inst->name);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  SnoopPrivate_s *p = Priv(inst);
  if (!p || (e->type != EVT_BRIDGE_IFACE_ADDED && e->type != EVT_BRIDGE_IFACE_DELETED)) return 0;
  char bridge[16], member[16];
  PayloadGetText(bridge, sizeof bridge, e->data, e->size, offsetof(BridgeIfaceInfo_s, bridge), 16);
  PayloadGetText(member, sizeof member, e->data, e->size, offsetof(BridgeIfaceInfo_s, iface), 16);
  // The name becomes part of a module command, so anything that isn't a valid interface name is
  // ignored.
  if (!gw_valid_ifname(member)) return 0;
  if (e->type == EVT_BRIDGE_IFACE_DELETED) {
    auto found = p->members.begin();
    while (found != p->members.end() && !Is(found->name, member)) ++found;
    if (found != p->members.end()) p->members.erase(found);
    // Sent even when the member wasn't in the list. The bridge named in the event plays no part in
    // a delete.
    Module(std::string("iface del ") + member);
    return 0;
  }
  // Remembered whether or not the bridge is listed or snooping is enabled, so that later commands
  // can find it.
  Remember(p, member, bridge);
  bool listed = false;
  for (const std::string &b : p->bridges) {
    IfaceNode_s *n = NetlibGetIfaceOfInst(b.c_str());
    listed = listed || (n && Is(n->ifname, bridge));
  }
  if (p->enabled && listed) {
    AddMember(member);
    return 0;
  }
  // Covers a member that moved from a listed bridge to an unlisted one: its old record must go.
  // The wl0 flag follows the del, which would otherwise take it away.
  if (p->enabled) Module(std::string("iface del ") + member);
  Wl0Flag(member);
  return 0;
}

// Up to four "-"-joined numbers; -1 for the missing ones.
void Indexes(const char *value, long out[4]) {
  for (int i = 0; i < 4; i++) out[i] = -1;
  const char *s = value ? value : "";
  // "2-0-1" gives 2, 0, 1, -1. A dash where a number should start is a sign, so "1--3" gives 1,
  // -3, -1, -1.
  for (int i = 0; i < 4; i++) {
    const char *p = s;
    bool neg = *p == '-';
    if (neg) p++;
    if (*p < '0' || *p > '9') return;
    long v = 0;
    // Digits after the ninth significant one are dropped, which keeps v at or below 999999999 and
    // within a 32-bit long.
    for (; *p >= '0' && *p <= '9'; p++) v = v < 100000000 ? v * 10 + (*p - '0') : v;
    out[i] = neg ? -v : v;
    if (*p != '-') return;
    s = p + 1;
  }
}

// A missing index (-1) and one past the end both give null. The pointer holds only until the
// vector changes.
template <typename T> const T *At(const std::vector<T> &v, long i) {
  return i >= 0 && static_cast<size_t>(i) < v.size() ? &v[static_cast<size_t>(i)] : nullptr;
}

void Add(Instance_s *inst, UIKeyList_s *r, const char *key, const std::string &value) {
  QueryAddToResponse(inst->name, r, key, value.c_str());
}

// A read-out runs "pre_query", then the getters, then "post_query", so the indexes refer to one
// snapshot. value is interface-direction-group-client, with direction 0 for input and 1 for
// output: "0-1-2-0" is the first client of the third output group of the first interface.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *r, const char *key, const char *value) {
  SnoopPrivate_s *p = Priv(inst);
  const uint32_t kNo = static_cast<uint32_t>(-1);
  if (!p) return kNo;
  if (Is(key, "pre_query")) {
    std::ifstream in(gw::path(igmpsnoop_seam_proc()));
    std::stringstream all;
    // If the file can't be opened the text stays empty, and so does the table: "iface_count" then
    // answers 0.
    if (in) all << in.rdbuf();
    p->table = igmpsnoop::ParseReadout(all.str());
    return 0;
  }
  if (Is(key, "post_query")) {
    p->table.clear();
    return 0;
  }
  if (Is(key, "iface_count")) {
    Add(inst, r, "iface_count", std::to_string(p->table.size()));
    return 0;
  }
  long ix[4];
  Indexes(value, ix);
  const igmpsnoop::Iface *f = At(p->table, ix[0]);
  if (Is(key, "get_iface")) {
    if (!f) return kNo;
    Add(inst, r, "ifname", f->name);
    Add(inst, r, "in_group_cnt", std::to_string(f->in.size()));
    Add(inst, r, "out_group_cnt", std::to_string(f->out.size()));
    return 0;
  }
  if (!Is(key, "get_group") && !Is(key, "get_client")) return kNo;
  if (!f || (ix[1] != 0 && ix[1] != 1)) return kNo;
  const igmpsnoop::Group *g = At(ix[1] == 0 ? f->in : f->out, ix[2]);
  if (!g) return kNo;
  if (Is(key, "get_group")) {
    Add(inst, r, "group", g->addr);
    Add(inst, r, "client_cnt", std::to_string(g->clients.size()));
    return 0;
  }
  const igmpsnoop::Client *c = At(g->clients, ix[3]);
  if (!c) return kNo;
  Add(inst, r, "ip", c->ip);
  Add(inst, r, "mac", c->mac);
  return 0;
}

// Returns 0 when done, 1 when refused or the settings can't be read, 2 for an unknown key.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  SnoopPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  if (Is(key, "vlan_enable") || Is(key, "vlan_disable")) {
    IfaceNode_s *n = NetlibGetIfaceOfInst(value ? value : "");
    bool enable = Is(key, "vlan_enable");
    // Enabling needs snooping on and the bridge listed; disabling only needs the bridge to have an
    // interface. Neither changes the list, so a later "restart" adds the members of a disabled
    // bridge again.
    if (enable) {
      bool listed = false;
      for (const std::string &b : p->bridges) listed = listed || Is(b.c_str(), value);
      if (!p->enabled || !listed) return 1;
    }
    if (!n) return 1;
    for (const Member &m : p->members) {
      if (!Is(m.bridge, n->ifname)) continue;
      if (enable) AddMember(m.name);
      else Module(std::string("iface del ") + m.name);
    }
    return 0;
  }
  // "restart", "start" and "stop" work from the state in memory; only "apply" rereads the
  // settings. "stop" keeps the members, so "start" can add them again.
  if (Is(key, "restart")) {
    Module("iface purge");
    if (p->enabled) AddAll(p);
  } else if (Is(key, "start")) {
    if (p->enabled) AddAll(p);
  } else if (Is(key, "stop")) {
    Module("iface purge");
  } else if (Is(key, "apply")) {
    if (ReadConfig(inst, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
  } else {
    OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
    return 2;
  }
  return 0;
}

// The get and set handlers work on the open transaction's tree, not on SnoopPrivate_s. An edit has
// no effect on the module until ReadConfig reads it as stored settings.
TreeNode_s *Settings(Instance_s *inst) {
  return inst->transaction ? TreeFindNode(inst->transaction->child, "settings") : nullptr;
}

// n of "<prefix>-<n>" (a decimal 0 or more), or -1.
long Nth(const char *key, const char *prefix) {
  size_t len = std::strlen(prefix);
  unsigned long n = 0;
  // "vlan-3" with prefix "vlan" gives 3. key[len] is read only once the prefix has matched, so it
  // lies within the string.
  if (std::strncmp(key, prefix, len) != 0 || key[len] != '-' || !gw_valid_uint(key + len + 1, 0, 1000000, &n))
    return -1;
  return static_cast<long>(n);
}

TreeNode_s *NthChild(TreeNode_s *node, long n) {
  TreeNode_s *c = node ? node->child : nullptr;
  for (; c && n > 0; n--) c = c->next;
  // n is 0 only if the walk took all its steps. Too few children, or a negative n, gives null.
  return n == 0 ? c : nullptr;
}

// Returns 22 when the value isn't there and 21 for an unknown key: "vlan-9" with two entries is
// 22, "vlan-x" is 21.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *r, const char *key, const char *) {
  TreeNode_s *settings = Settings(inst);
  if (!settings || !key) return 22;
  if (Is(key, "enabled")) {
    const char *v = lan::Leaf(settings, "enabled");
    if (!v) return 22;
    QueryAddToResponse(inst->name, r, "enabled", v);
    return 0;
  }
  if (lan::StartsWith(key, "vlan-") && Nth(key, "vlan") >= 0) {
    TreeNode_s *c = NthChild(lan::Child(settings, "vlans"), Nth(key, "vlan"));
    if (!c) return 22;
    QueryAddToResponse(inst->name, r, key, lan::Text(c));
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *settings = Settings(inst);
  if (!settings || !key || !value) return 22;
  if (Is(key, "enabled")) {
    TreeNode_s *n = lan::Child(settings, "enabled");
    if (!n || (!Is(value, "0") && !Is(value, "1"))) return 22;
    return TreeSetNodeValue(n, value) == 0 ? 0 : 22;
  }
  TreeNode_s *vlans = lan::Child(settings, "vlans");
  const bool known = Is(key, "addvlan") || Is(key, "deletevlan") || lan::StartsWith(key, "deletevlan-") ||
                     lan::StartsWith(key, "setvlan-");
  // Tested before the vlans node, so an unknown key gives 21 even when that node is absent.
  if (!known) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 21;
  }
  if (!vlans) return 22;
  if (Is(key, "addvlan")) {
    TreeNode_s *n = TreeCreateNode();
    // Adding to the tree is the last step, so on any failure the node still belongs to this code
    // and is deleted here.
    if (!n || TreeSetNodeName(n, "vlan") != 0 || TreeSetNodeValue(n, value) != 0 || TreeAddChild(vlans, n) != 0) {
      if (n) TreeDeleteNode(n);
      return 22;
    }
    return 0;
  }
  TreeNode_s *target = nullptr;
  // Deletes by value, first match only; a duplicate entry stays. The "-<n>" form deletes by
  // position, and the entries behind it move down by one.
  if (Is(key, "deletevlan")) {
    for (TreeNode_s *c = vlans->child; c && !target; c = c->next)
      if (Is(lan::Text(c), value)) target = c;
  } else {
    long n = Nth(key, lan::StartsWith(key, "setvlan-") ? "setvlan" : "deletevlan");
    target = n >= 0 ? NthChild(vlans, n) : nullptr;
  }
  if (!target) return 22;
  if (lan::StartsWith(key, "setvlan-")) return TreeSetNodeValue(target, value) == 0 ? 0 : 22;
  // Unlinked before it is freed, so the list never points to a deleted node.
  TreeRemoveChild(vlans, target);
  TreeDeleteNode(target);
  return 0;
}

}  // namespace

extern "C" Manager_s *CreateIgmpSnoopBridgeOrch(void) {
  Manager_s *mgr = OrchAllocate("igmpsnoop_bridge");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateIgmpSnoopBridgeOrch", __LINE__);
    return nullptr;
  }
  // The handlers are shared by the manager's instances; what differs between them lives in
  // private_data, which StartInst creates.
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReleaseHnd = Release;
  return mgr;
}
