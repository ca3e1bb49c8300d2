// Manager "dhcps": the LAN's DHCP pools. See dhcps_orch.h.
#include "dhcps_orch.h"

#include <net/if.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client_lines.h"
#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "timer.h"
#include "whole_items.h"
#include "xmltree.h"

namespace {

const uint32_t kLeaseTimer = 37;
const int32_t kLeaseMs = 10000;
const char kDaemonInst[] = "dnsmasq_dhcps-0";
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;
const uint32_t kNoFile = 14;
const uint32_t kNoMemory = 20;
const uint32_t kNoChild = 3;
const uint32_t kMinLease = 120;

struct DhcpsPrivate_s {
  uint8_t enabled;
  char ifname[16];
  char iface[32];
  char address[32];
  char startip[32];
  char endip[32];
  char subnet[32];
  char gw[32];
  char dns[32];
  uint32_t leasetime;
  time_t lease_mtime;
  long lease_mtime_ns;  // a rewrite within the same second is a change too
};

using orch::SetText;

DhcpsPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<DhcpsPrivate_s *>(inst->private_data) : nullptr; }

using orch::Dotted;
using orch::Is;

const char *Leaf(TreeNode_s *node, const char *path) {
  const char *v = node ? TreeGetKeyContent(node, path) : nullptr;
  return v ? v : "";
}

// A pool address from the configuration: a whole dotted quad or nothing (a
// restored configuration may hold anything, and these become file lines).
void CopyAddress(Instance_s *inst, char (&field)[32], TreeNode_s *cfg, const char *key) {
  const char *v = TreeGetKeyContent(cfg, (std::string("settings/") + key).c_str());
  if (!v || !*v) return;
  if (std::strlen(v) >= sizeof field || !gw_valid_ipv4(v, nullptr)) {
    OrchLog(3, "%s: settings/%s is not an IPv4 address, left out\n", inst->name, key);
    return;
  }
  SetText(field, v);
}

void Subscribe(bool on, const Instance_s *inst, const char *iface) {
  if (!iface || !*iface) return;
  for (uint32_t t : {EVT_IP_ASSIGNED, EVT_IP_RELEASED}) {
    if (on) EMgrSubcribeToEvent(t, iface, inst->name);
    else EMgrUnsubcribeFromEvent(t, iface, inst->name);
  }
}

// The settings of cfg into a cleared record, and nothing else.
void FillRecord(Instance_s *inst, TreeNode_s *cfg, DhcpsPrivate_s *p) {
  std::memset(p, 0, sizeof *p);
  p->enabled = std::atoi(Leaf(cfg, "settings/enabled")) == 1;
  SetText(p->iface, Leaf(cfg, "settings/iface"));
  CopyAddress(inst, p->startip, cfg, "startip");
  CopyAddress(inst, p->endip, cfg, "endip");
  CopyAddress(inst, p->subnet, cfg, "subnet");
  CopyAddress(inst, p->gw, cfg, "gw");
  CopyAddress(inst, p->dns, cfg, "dns");
  const char *lease = TreeGetKeyContent(cfg, "settings/leasetime");
  unsigned long secs = 0;
  if (lease && *lease && !gw_valid_uint(lease, 0, UINT32_MAX, &secs))
    OrchLog(3, "%s: settings/leasetime is not a decimal, left out\n", inst->name);
  p->leasetime = static_cast<uint32_t>(secs);
}

// The pool's keys, as bits: which keys a fault of the pool is made of.
constexpr unsigned kStartKey = 1, kEndKey = 2, kSubnetKey = 4, kGwKey = 8, kEnabledKey = 16;
const char *const kPoolKeyNames[] = {"startip", "endip", "subnet", "gw", "enabled"};

// One thing wrong with a pool: the reason, the key (or keys) found wrong
// and the keys it was judged against.
struct PoolProblem {
  std::string why;
  unsigned judged, against;
};

// What is wrong with the pool as dnsmasq would take it, first the worst: a
// netmask, a start and an end inside the router address's subnet that are
// neither its network or broadcast address nor the router's own, and a
// start not above the end. dnsmasq refuses a range that breaks these, and
// ends again at every restart, leaving the LAN without leases. The four
// keys are judged together at the commit, whichever one changed: judged
// one at a time, a renumbering would pass or fail by the order of its
// keys.
std::vector<PoolProblem> PoolProblems(const DhcpsPrivate_s &p) {
  std::vector<PoolProblem> out;
  unsigned long start = 0, end = 0, gw = 0, mask = 0;
  const bool has_start = gw_valid_ipv4(p.startip, &start), has_end = gw_valid_ipv4(p.endip, &end);
  const bool netmask = !p.subnet[0] || gw_valid_netmask(p.subnet, nullptr);
  if (!netmask) out.push_back({std::string("the subnet mask ") + p.subnet + " is not a netmask", kSubnetKey, 0});
  if (netmask && gw_valid_ipv4(p.subnet, &mask)) {
    const bool has_gw = gw_valid_ipv4(p.gw, &gw);
    const unsigned long net = (has_gw ? gw : start) & mask, broadcast = net | (~mask & 0xFFFFFFFFUL);
    const std::string subnet = Dotted(net) + "/" + p.subnet;
    const unsigned base = kSubnetKey | (has_gw ? kGwKey : kStartKey);  // what the subnet is taken from
    const struct {
      const char *what;
      unsigned key;
      bool has;
      unsigned long a;
      const char *text;
    } ends[] = {{"start", kStartKey, has_start, start, p.startip}, {"end", kEndKey, has_end, end, p.endip}};
    for (const auto &e : ends) {
      if (!e.has || (!has_gw && !has_start)) continue;
      const std::string head = std::string("the ") + e.what + " address " + e.text;
      if ((e.a & mask) != net) out.push_back({head + " is outside the LAN's subnet " + subnet, e.key, base});
      else if (e.a == net) out.push_back({head + " is the LAN's network address", e.key, base});
      else if (e.a == broadcast) out.push_back({head + " is the LAN's broadcast address", e.key, base});
      else if (has_gw && e.a == gw) out.push_back({head + " is the gateway's own address", e.key, kGwKey});
    }
  }
  if (has_start && has_end && start > end)
    out.push_back({std::string("the end address ") + p.endip + " is below the start address " + p.startip,
                   kStartKey | kEndKey, 0});
  return out;
}

// The faults of a changed pool: those of PoolProblems, else a router
// address inside the range, which dnsmasq would lease to a host, and every
// host's default route would lead there. Judged only at a change: a stored
// pool of an earlier release is still served.
std::vector<PoolProblem> ChangeProblems(const DhcpsPrivate_s &p) {
  std::vector<PoolProblem> out = PoolProblems(p);
  unsigned long start = 0, end = 0, gw = 0;
  if (out.empty() && gw_valid_ipv4(p.startip, &start) && gw_valid_ipv4(p.endip, &end) && gw_valid_ipv4(p.gw, &gw) && start < gw &&
      gw < end)
    out.push_back({std::string("the router address ") + p.gw + " is inside the pool " + p.startip + "-" + p.endip,
                   kGwKey, kStartKey | kEndKey});
  return out;
}

// The worst fault of the pool, or nothing.
std::string PoolFault(const DhcpsPrivate_s &p) {
  const std::vector<PoolProblem> problems = PoolProblems(p);
  return problems.empty() ? "" : problems.front().why;
}

// Reads the committed settings into a cleared record. A pool dnsmasq would
// not take is not handed out.
uint32_t ReadSettings(Instance_s *inst, DhcpsPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    return 4;
  }
  FillRecord(inst, cfg, p);
  if (p->iface[0]) orch_add_dep(p->iface, inst->name);
  std::string fault = p->enabled ? PoolFault(*p) : "";
  if (!fault.empty()) {
    OrchLog(3, "%s: the pool is not handed out: %s\n", inst->name, fault.c_str());
    p->enabled = 0;
  }
  if (!TreeFindNode(cfg, "settings/options")) {
    OrchLog(2, "Couldn't find instance(%s)'s options!\n", inst->name);
    ConfigFree(cfg);
    return 1;
  }
  if (p->enabled && p->iface[0]) {
    Subscribe(true, inst, p->iface);
    EMgrSendEvent(EVT_QUERY_IP_ADDR, EVT_PRIORITY_NORMAL, inst->name, p->iface, nullptr, 0);
  }
  ConfigFree(cfg);
  return 0;
}

// The first n children of node named name, in document order.
std::vector<TreeNode_s *> Children(TreeNode_s *node, const char *name, size_t n) {
  std::vector<TreeNode_s *> out;
  for (TreeNode_s *c = node ? node->child : nullptr; c && out.size() < n; c = c->next)
    if (Is(c->name, name)) out.push_back(c);
  return out;
}

void SendPool(Instance_s *inst, const DhcpsPrivate_s *p) {
  auto *pool = static_cast<DhcpsPool_s *>(std::calloc(1, sizeof(DhcpsPool_s)));
  if (!pool) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "SendPool", __LINE__);
    return;
  }
  SetText(pool->ifname, p->ifname);
  SetText(pool->address, p->address);
  SetText(pool->startip, p->startip);
  SetText(pool->endip, p->endip);
  SetText(pool->gw, p->gw);
  SetText(pool->subnet, p->subnet);
  SetText(pool->dns, p->dns);
  pool->leasetime = p->leasetime;
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    std::free(pool);
    return;
  }
  // Option values and client addresses become lines of root's dnsmasq
  // file: an entry that could add a line or a directive is left out.
  size_t n = 0;
  for (TreeNode_s *o : Children(TreeFindNode(cfg, "settings/options"), "option", DHCPS_MAX_OPTIONS)) {
    const char *id = TreeGetAttrValue(o, "id");
    const char *value = Leaf(o->child, "value");
    unsigned long code = 0;
    if (!gw_valid_uint(id, 0, 255, &code) || !gw_valid_text(value, sizeof pool->options[0].value)) {
      OrchLog(3, "%s: option %s left out of the pool\n", inst->name, id ? id : "");
      continue;
    }
    pool->options[n].id = static_cast<uint32_t>(code);
    SetText(pool->options[n].value, value);
    n++;
  }
  n = 0;
  for (TreeNode_s *c : Children(TreeFindNode(cfg, "settings/clients"), "client", DHCPS_MAX_CLIENTS)) {
    const char *mac = Leaf(c->child, "mac"), *ip = Leaf(c->child, "ip");
    if (!gw_valid_mac(mac) || !gw_valid_ipv4(ip, nullptr)) {
      OrchLog(3, "%s: client %s left out of the pool\n", inst->name, mac);
      continue;
    }
    SetText(pool->clients[n].mac, mac);
    SetText(pool->clients[n].ip, ip);
    n++;
  }
  ConfigFree(cfg);
  EMgrSendEvent(EVT_DHCPS_READY, EVT_PRIORITY_NORMAL, inst->name, kDaemonInst, pool, sizeof *pool);
  std::free(pool);
}

void SendStop(const Instance_s *inst) {
  EMgrSendEvent(EVT_DHCPS_STOP, EVT_PRIORITY_NORMAL, inst->name, kDaemonInst, nullptr, 0);
}

// The leases of the lease file, in file order (address and hardware
// address of each line that has at least four fields).
std::vector<DhcpsLease_s> LeaseList(const Instance_s *inst, const DhcpsPrivate_s *p) {
  std::vector<DhcpsLease_s> out;
  if (!p->enabled) return out;
  std::ifstream in(gw::path(DHCPS_LEASE_FILE));
  if (!in) {
    OrchLog(2, "%s can't open dnsmasq lease file.\n", inst->name);
    return out;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, LEASE_LINE_MAX));
    std::string expiry, mac, ip, name;
    if (!(words >> expiry >> mac >> ip >> name)) continue;
    DhcpsLease_s l;
    std::memset(&l, 0, sizeof l);
    SetText(l.ip, ip.c_str());
    SetText(l.mac, mac.c_str());
    out.push_back(l);
  }
  return out;
}

void AnswerLeases(Instance_s *inst, DhcpsPrivate_s *p, const char *asker) {
  std::vector<DhcpsLease_s> leases = LeaseList(inst, p);
  if (leases.empty()) return;
  DhcpsLeaseList_s list;
  std::memset(&list, 0, sizeof list);  // the padding travels too
  list.count = static_cast<uint32_t>(leases.size());
  list.leases = static_cast<DhcpsLease_s *>(std::malloc(leases.size() * sizeof(DhcpsLease_s)));
  if (!list.leases) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AnswerLeases", __LINE__);
    return;
  }
  std::memcpy(list.leases, leases.data(), leases.size() * sizeof(DhcpsLease_s));
  // The asker owns the array once the event is queued.
  if (EMgrSendEvent(EVT_DHCPS_LEASES, EVT_PRIORITY_NORMAL, inst->name, asker, &list, sizeof list) < 0)
    std::free(list.leases);
}

int32_t WatchLeases(Instance_s *inst, DhcpsPrivate_s *p) {
  OrchLog(7, "(%s) received event EVT_TIMER_EXPIRED\n", inst->name);
  struct stat st;
  if (stat(gw::path(DHCPS_LEASE_FILE).c_str(), &st) != 0) {
    OrchLog(2, "CORE_DHCPS: Can't open dnsmasq lease file.\n");
    return static_cast<int32_t>(kNoFile);
  }
  bool first = p->lease_mtime == 0;
  bool changed = st.st_mtim.tv_sec != p->lease_mtime || st.st_mtim.tv_nsec != p->lease_mtime_ns;
  p->lease_mtime = st.st_mtim.tv_sec;
  p->lease_mtime_ns = st.st_mtim.tv_nsec;
  if (first || !changed) return 0;
  // The count only: a broadcast may reach several subscribers, none of
  // which could own one array.
  DhcpsLeaseList_s list;
  std::memset(&list, 0, sizeof list);
  list.count = static_cast<uint32_t>(LeaseList(inst, p).size());
  if (list.count)
    EMgrSendEvent(EVT_DHCPS_LEASES_CHANGED, EVT_PRIORITY_NORMAL, inst->name, nullptr, &list, sizeof list);
  return 0;
}

// ---- Requests ----

uint32_t QueryLeases(Instance_s *inst, DhcpsPrivate_s *p, UIKeyList_s *response, bool own_only, const char *from) {
  if (!p->enabled) return 0;
  std::ifstream in(gw::path(DHCPS_LEASE_FILE));
  if (!in) {
    OrchLog(2, "CORE_DHCPS: QueryHnd() can't open dnsmasq lease file.\n");
    return kNoFile;
  }
  int32_t index = p->ifname[0] ? static_cast<int32_t>(if_nametoindex(p->ifname)) : 0;
  long long now = static_cast<long long>(std::time(nullptr));
  // dnsmasq's renewals move lines: the parts of a long list go by MAC.
  lan::KeyedItems items(inst, response, "leases", "lease", from);
  std::string line;
  while (std::getline(in, line)) {
    LeaseLine_s l;
    if (LeaseLineParse(line.data(), line.size(), &l) != 0) continue;
    if (own_only && (index == 0 || l.ifindex != index)) continue;
    long long left = std::strtoll(l.expiry, nullptr, 10) - now;
    long long rest = left % 86400;
    char hours[64];
    std::snprintf(hours, sizeof hours, "%lld:%lld:%lld", rest / 3600, rest % 3600 / 60, rest % 60);
    auto code = [&](int i) { return "code" + std::to_string(l.opt_code[i]); };
    items.Add(l.mac, l.ip,
              {{"mac", l.mac},
               {"ip", l.ip},
               {"name", l.name},
               {"expire_days", std::to_string(left / 86400)},
               {"expire_hours", hours},
               {code(0), l.opt_value[0]},
               {code(1), l.opt_value[1]},
               {code(2), l.opt_value[2]}});
  }
  return 0;
}

TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t WriteLeaf(Instance_s *inst, const char *leaf, const char *value) {
  uint32_t rc = lan::SetSetting(Top(inst), leaf, value);
  if (rc == kNoMemory) OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
  return rc;
}

// A value split at commas; runs of commas count as one.
std::vector<std::string> Parts(const char *value) {
  std::vector<std::string> out;
  std::string part;
  for (const char *c = value; ; c++) {
    if (*c == ',' || !*c) {
      if (!part.empty()) out.push_back(part);
      part.clear();
      if (!*c) break;
    } else {
      part += *c;
    }
  }
  return out;
}

TreeNode_s *NewChild(TreeNode_s *parent, const char *name, const char *value) {
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  if (TreeSetNodeName(n, name) != 0 || (value && TreeSetNodeValue(n, value) != 0) || TreeAddChild(parent, n) != 0) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

TreeNode_s *FindOption(TreeNode_s *options, const std::string &id) {
  for (TreeNode_s *o : Children(options, "option", static_cast<size_t>(-1)))
    if (Is(TreeGetAttrValue(o, "id"), id.c_str())) return o;
  return nullptr;
}

// The option dnsmasq is given as that code, however its id is written
// ("42", "042").
TreeNode_s *FindOptionCode(TreeNode_s *options, unsigned long code) {
  unsigned long stored = 0;
  for (TreeNode_s *o : Children(options, "option", static_cast<size_t>(-1)))
    if (gw_valid_uint(TreeGetAttrValue(o, "id"), 0, 255, &stored) && stored == code) return o;
  return nullptr;
}

// Option names and values: fewer than 256 characters, no control
// characters (a line break would add a line to dnsmasq's file).
bool OptionText(const std::string &s) { return gw_valid_text(s.c_str(), 256); }

uint32_t AddOption(Instance_s *inst, const char *value) {
  std::vector<std::string> v = Parts(value);
  unsigned long id = 0;
  if (v.size() < 3 || !gw_valid_uint(v[0].c_str(), 1, 255, &id) || !OptionText(v[1]) || !OptionText(v[2])) {
    OrchLog(2, "CORE_DHCPS_ORCH: Invalid assignment in AddOption()!\n");
    RequestRefusal("not ID,NAME,VALUE (an id of 1 to 255, texts of at most 255 printable characters)");
    return kBadValue;
  }
  TreeNode_s *options = Top(inst) ? TreeFindNode(Top(inst), "settings/options") : nullptr;
  if (!options) return kBadValue;
  if (FindOptionCode(options, id)) {
    RequestRefusal("an option with that id is listed already");
    return kBadValue;
  }
  // Only the first ones reach dnsmasq: one more would be taken and never
  // sent.
  if (Children(options, "option", DHCPS_MAX_OPTIONS).size() >= DHCPS_MAX_OPTIONS) {
    RequestRefusal("the pool holds %d options already, the most it serves", DHCPS_MAX_OPTIONS);
    return kBadValue;
  }
  TreeNode_s *node = NewChild(options, "option", nullptr);
  TreeAttr_s *attr = node ? TreeCreateAttr() : nullptr;
  if (!attr || TreeSetAttrName(attr, "id") != 0 || TreeSetAttrValue(attr, v[0].c_str()) != 0 ||
      TreeAddAttr(node, attr) != 0) {
    if (attr) TreeDeleteAttr(attr);
    if (node) {
      TreeRemoveChild(options, node);
      TreeDeleteNode(node);
    }
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddOption", __LINE__);
    return kNoMemory;
  }
  if (!NewChild(node, "name", v[1].c_str()) || !NewChild(node, "value", v[2].c_str())) {
    TreeRemoveChild(options, node);
    TreeDeleteNode(node);
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddOption", __LINE__);
    return kNoChild;
  }
  return 0;
}

uint32_t AddClient(Instance_s *inst, const char *value) {
  std::vector<std::string> v = Parts(value);
  if (v.size() < 3) {
    OrchLog(2, "CORE_DHCPS_ORCH: NULL value in AddClient()!\n");
    RequestRefusal("not HOSTNAME,MAC,IP");
    return kBadValue;
  }
  if (!gw_valid_ipv4(v[2].c_str(), nullptr)) {
    OrchLog(2, "Invalid IP address!\n");
    RequestRefusal("not an IPv4 address");
    return kBadValue;
  }
  // The address pair becomes a dhcp-host line of dnsmasq's file.
  if (!gw_valid_mac(v[1].c_str()) || !gw_valid_text(v[0].c_str(), 128)) {
    OrchLog(2, "Invalid MAC address or host name!\n");
    RequestRefusal("not a MAC address, or a host name that is not printable text under 128 characters");
    return kBadValue;
  }
  TreeNode_s *clients = Top(inst) ? TreeFindNode(Top(inst), "settings/clients") : nullptr;
  if (!clients) return kBadValue;
  for (TreeNode_s *c : Children(clients, "client", DHCPS_MAX_CLIENTS))
    if (Is(Leaf(c->child, "mac"), v[1].c_str())) {
      RequestRefusal("a client with that MAC address is listed already");
      return kBadValue;
    }
  // Only the first ones reach dnsmasq: one more would be taken and never
  // served.
  if (Children(clients, "client", DHCPS_MAX_CLIENTS).size() >= DHCPS_MAX_CLIENTS) {
    RequestRefusal("the pool holds %d static clients already, the most it serves", DHCPS_MAX_CLIENTS);
    return kBadValue;
  }
  TreeNode_s *node = NewChild(clients, "client", nullptr);
  if (!node) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddClient", __LINE__);
    return kNoMemory;
  }
  if (!NewChild(node, "hostname", v[0].c_str()) || !NewChild(node, "mac", v[1].c_str()) ||
      !NewChild(node, "ip", v[2].c_str())) {
    TreeRemoveChild(clients, node);
    TreeDeleteNode(node);
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddClient", __LINE__);
    return kNoChild;
  }
  return 0;
}

// "optionid", "optionname", "optionval": id and the new text.
uint32_t ChangeOption(Instance_s *inst, const char *key, const char *value) {
  std::vector<std::string> v = Parts(value);
  TreeNode_s *options = Top(inst) ? TreeFindNode(Top(inst), "settings/options") : nullptr;
  TreeNode_s *o = v.size() >= 2 ? FindOption(options, v[0]) : nullptr;
  if (!o) {
    RequestRefusal("not ID,TEXT of a listed option");
    return kBadValue;
  }
  if (Is(key, "optionid")) {
    unsigned long code = 0;
    if (!gw_valid_uint(v[1].c_str(), 1, 255, &code)) {
      RequestRefusal("not an id of 1 to 255");
      return kBadValue;
    }
    // Two options of one id: dnsmasq would serve only one of them.
    TreeNode_s *same = FindOptionCode(options, code);
    if (same && same != o) {
      RequestRefusal("an option with that id is listed already");
      return kBadValue;
    }
    TreeAttr_s *attr = TreeFindAttr(o, "id");
    return attr && TreeSetAttrValue(attr, v[1].c_str()) == 0 ? 0 : 1;
  }
  if (!OptionText(v[1])) return kBadValue;
  const char *child = Is(key, "optionname") ? "name" : "value";
  if (!TreeFindNode(o->child, child)) return NewChild(o, child, v[1].c_str()) ? 0 : kNoChild;
  return TreeSetKeyContent(o->child, child, v[1].c_str()) == 0 ? 0 : 1;
}

uint32_t DelOption(Instance_s *inst, const char *value) {
  TreeNode_s *options = Top(inst) ? TreeFindNode(Top(inst), "settings/options") : nullptr;
  TreeNode_s *o = FindOption(options, value);
  if (!o) return kBadValue;
  TreeRemoveChild(options, o);
  TreeDeleteNode(o);
  return 0;
}

uint32_t DelClient(Instance_s *inst, const char *value) {
  TreeNode_s *clients = Top(inst) ? TreeFindNode(Top(inst), "settings/clients") : nullptr;
  for (TreeNode_s *c : Children(clients, "client", static_cast<size_t>(-1)))
    if (Is(Leaf(c->child, "mac"), value)) {
      TreeRemoveChild(clients, c);
      TreeDeleteNode(c);
      return 0;
    }
  return kBadValue;
}

// The committed settings in a cleared record; false without them.
bool Committed(Instance_s *inst, DhcpsPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  FillRecord(inst, cfg, p);
  ConfigFree(cfg);
  return true;
}

// The fault of the committed pool when it is enabled, or nothing.
std::string CommittedPoolFault(Instance_s *inst) {
  DhcpsPrivate_s next;
  if (!Committed(inst, &next)) return "";  // the read that follows says so
  return next.enabled ? PoolFault(next) : "";
}

bool SamePool(const DhcpsPrivate_s &a, const DhcpsPrivate_s &b) {
  return a.enabled == b.enabled && Is(a.startip, b.startip) && Is(a.endip, b.endip) && Is(a.subnet, b.subnet) &&
         Is(a.gw, b.gw);
}

// The fault of want as the next pool, or nothing: the commit's judgement
// and "check_pool"'s. A pool left as it is passes (an unchanged stored one
// is left to "apply"). *keys: the keys the fault lies with, of those that
// change (want against the committed pool). For each problem, the key
// found wrong when it changes (both ends of a range turned round when both
// change); else the changed keys it was judged against (a router address
// moved away from the range); else, when the problem lies only in keys
// left as stored, every key that changes, the change that brought it to
// light.
std::string ChangeFault(Instance_s *inst, const DhcpsPrivate_s &want, unsigned *keys = nullptr) {
  DhcpsPrivate_s had;
  const bool committed = Committed(inst, &had);
  if (committed && SamePool(want, had)) return "";
  if (!want.enabled) return "";
  const std::vector<PoolProblem> problems = ChangeProblems(want);
  if (problems.empty()) return "";
  if (keys) {
    unsigned changed = kStartKey | kEndKey | kSubnetKey | kGwKey | kEnabledKey;
    if (committed)
      changed = (Is(want.startip, had.startip) ? 0 : kStartKey) | (Is(want.endip, had.endip) ? 0 : kEndKey) |
                (Is(want.subnet, had.subnet) ? 0 : kSubnetKey) | (Is(want.gw, had.gw) ? 0 : kGwKey) |
                (want.enabled == had.enabled ? 0 : kEnabledKey);
    *keys = 0;
    for (const PoolProblem &problem : problems)
      *keys |= (problem.judged & changed)    ? problem.judged & changed
               : (problem.against & changed) ? problem.against & changed
                                             : changed;
  }
  return problems.front().why;
}

// "check_pool": value KEY=VALUE,... of startip, endip, subnet, gw and
// enabled, the values a requester means to set together. Judges the pool
// they make with the committed settings as the commit would, and stores
// nothing: 0, or 22 with the reason, after an item "fault_keys" naming the
// keys the fault lies with (ChangeFault), comma-separated.
uint32_t CheckPool(Instance_s *inst, UIKeyList_s *response, const char *value) {
  DhcpsPrivate_s want;
  if (!Committed(inst, &want)) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    return 4;
  }
  const struct {
    const char *key;
    char (*field)[32];
  } kPool[] = {{"startip", &want.startip}, {"endip", &want.endip}, {"subnet", &want.subnet}, {"gw", &want.gw}};
  for (const std::string &part : Parts(value ? value : "")) {
    const size_t eq = part.find('=');
    const std::string key = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (key == "enabled") {
      if (RequestCheckBoolean(v.c_str()) != 0) return kBadValue;
      want.enabled = v == "1";
      continue;
    }
    const auto *a = std::begin(kPool);
    while (a != std::end(kPool) && key != a->key) a++;
    if (a == std::end(kPool)) {
      RequestRefusal("not KEY=VALUE of startip, endip, subnet, gw or enabled: %s", part.c_str());
      return kBadValue;
    }
    if (v.size() >= sizeof *a->field || !gw_valid_ipv4(v.c_str(), nullptr)) {
      RequestRefusal("%s: not an IPv4 address", a->key);
      return kBadValue;
    }
    SetText(*a->field, v.c_str());
  }
  unsigned keys = 0;
  std::string fault = ChangeFault(inst, want, &keys);
  if (fault.empty()) return 0;
  std::string named;
  for (size_t i = 0; i < std::size(kPoolKeyNames); i++)
    if (keys & 1u << i) named += (named.empty() ? "" : ",") + std::string(kPoolKeyNames[i]);
  QueryAddToResponse(inst->name, response, "fault_keys", named.c_str());
  RequestRefusal("%s", fault.c_str());
  return kBadValue;
}

// ---- Handlers ----

// A commit that changes the pool stores it only whole and sound: a refused
// pool left stored would be dropped at the next start, leaving the LAN
// without DHCP. An unchanged pool is left to "apply" (a stored one of an
// earlier release keeps its other keys editable).
uint32_t CommitCheck(Manager_s *, Instance_s *inst, TreeNode_s *next) {
  TreeNode_s *settings = next ? TreeFindNode(next->child, "settings") : nullptr;
  if (!settings) return 0;
  DhcpsPrivate_s want;
  FillRecord(inst, settings, &want);
  std::string fault = ChangeFault(inst, want);
  if (fault.empty()) return 0;
  OrchLog(3, "%s: commit refused, nothing stored: %s\n", inst->name, fault.c_str());
  RequestRefusal("%s", fault.c_str());
  return kBadValue;
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<DhcpsPrivate_s *>(std::calloc(1, sizeof(DhcpsPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (ReadSettings(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  p->lease_mtime = 0;
  TimerCreate(inst->name, kLeaseTimer, kLeaseMs, 1);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  TimerDelete(inst->name, kLeaseTimer);
  SendStop(inst);
  DhcpsPrivate_s *p = Priv(inst);
  if (p) Subscribe(false, inst, p->iface);
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  DhcpsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_IP_ASSIGNED:
      if (!p->enabled) return 0;
      PayloadGetText(p->ifname, sizeof p->ifname, e->data, e->size, offsetof(IpInfo_s, ifname), 16);
      PayloadGetText(p->address, sizeof p->address, e->data, e->size, offsetof(IpInfo_s, ip), 32);
      SendPool(inst, p);
      return 0;
    case EVT_IP_RELEASED:
      if (p->enabled) SendStop(inst);
      return 0;
    case EVT_QUERY_LEASES:
      AnswerLeases(inst, p, e->generator);
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      return id == kLeaseTimer ? WatchLeases(inst, p) : 0;
    }
    default: {
      const char *name = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", name ? name : "?");
      return 1;
    }
  }
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  DhcpsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (Is(key, "leases")) return QueryLeases(inst, p, response, false, value);
  if (Is(key, "lease")) return QueryLeases(inst, p, response, true, value);
  if (Is(key, "check_pool")) return CheckPool(inst, response, value);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  DhcpsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (Is(key, "restart")) {
    SendPool(inst, p);
    return 0;
  }
  if (Is(key, "stop")) {
    SendStop(inst);
    return 0;  // a done stop is no failure: the request's next items run
  }
  if (Is(key, "apply")) {
    // The commit judges a changed pool; this keeps a stored one that no
    // commit judged (an earlier release's) from replacing the running one.
    std::string fault = CommittedPoolFault(inst);
    if (!fault.empty()) {
      OrchLog(3, "%s: apply refused, the running pool stays: %s\n", inst->name, fault.c_str());
      RequestRefusal("%s; the running pool stays", fault.c_str());
      return kBadValue;
    }
    if (ReadSettings(inst, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    if (p->enabled) SendPool(inst, p);
    else SendStop(inst);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TreeNode_s *top = Top(inst);
  auto add = [&](const std::string &k, const char *v) { QueryAddToResponse(inst->name, response, k.c_str(), v); };
  if (Is(key, "settings")) {
    add("enabled", Leaf(top, "settings/enabled"));
    add("state", Leaf(top, "settings/enabled"));
    for (const char *k : {"name", "iface", "startip", "endip", "gw", "subnet", "dns", "leasetime"})
      add(k, Leaf(top, (std::string("settings/") + k).c_str()));
    return 0;
  }
  if (Is(key, "options")) {
    int n = 0;
    for (TreeNode_s *o : Children(top ? TreeFindNode(top, "settings/options") : nullptr, "option", size_t(-1))) {
      const char *id = TreeGetAttrValue(o, "id");
      add("id" + std::to_string(n), id ? id : "");
      add("name" + std::to_string(n), Leaf(o->child, "name"));
      add("value" + std::to_string(n), Leaf(o->child, "value"));
      n++;
    }
    return 0;
  }
  if (Is(key, "clients") || Is(key, "static_ip")) {
    bool flat = Is(key, "clients");
    int n = 0;
    for (TreeNode_s *c : Children(top ? TreeFindNode(top, "settings/clients") : nullptr, "client", size_t(-1))) {
      std::string i = std::to_string(n++);
      add(flat ? "mac" + i : "client" + i + ".mac", Leaf(c->child, "mac"));
      add(flat ? "ip" + i : "client" + i + ".ip", Leaf(c->child, "ip"));
      add(flat ? "hostname" + i : "client" + i + ".name", Leaf(c->child, "hostname"));
    }
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) return kBadValue;
  const size_t len = std::strlen(value);
  if (Is(key, "name")) {
    if (len >= 128) {
      OrchLog(3, "DHCPS name is NULL or size of it too long.\n");
      RequestRefusal("too long (at most 127 characters)");
      return kBadValue;
    }
    return WriteLeaf(inst, "name", value);
  }
  if (Is(key, "iface")) {
    if (len >= 16) {
      OrchLog(3, "Iface name is NULL or size of it too long.\n");
      RequestRefusal("too long (at most 15 characters)");
      return kBadValue;
    }
    const char *old = Leaf(Top(inst), "settings/iface");
    if (*old) {
      Subscribe(false, inst, old);
      orch_del_dep_atomic(old, inst->name);
    }
    return WriteLeaf(inst, "iface", value);
  }
  static const struct {
    const char *key, *refusal;
  } kAddresses[] = {
      {"startip", "Start IP address is NULL or invalid or size of it too long.\n"},
      {"endip", "End IP address is NULL or invalid or size of it too long.\n"},
      {"subnet", "Subnet address is NULL or invalid or size of it too long.\n"},
      {"gw", "GW address is NULL or invalid or size of it too long.\n"},
      {"dns", "DNS address is NULL or invalid or size of it too long.\n"},
  };
  for (const auto &a : kAddresses) {
    if (!Is(key, a.key)) continue;
    // A whole dotted quad: text after it would reach dnsmasq's file. How
    // the addresses fit together is judged at the commit.
    if (len >= 32 || !gw_valid_ipv4(value, nullptr)) {
      OrchLog(2, "Invalid IP string!\n");
      OrchLog(3, "%s", a.refusal);
      RequestRefusal("not an IPv4 address");
      return kBadValue;
    }
    if (Is(key, "subnet") && !gw_valid_netmask(value, nullptr)) {
      OrchLog(3, "%s", a.refusal);
      RequestRefusal("not a netmask (one bits from the top, such as 255.255.255.0)");
      return kBadValue;
    }
    // The router's address handed out as the DNS server moves with it:
    // the old one answers no more.
    if (Is(key, "gw")) {
      const std::string old_gw = Leaf(Top(inst), "settings/gw");
      if (!old_gw.empty() && old_gw == Leaf(Top(inst), "settings/dns")) {
        uint32_t rc = WriteLeaf(inst, "dns", value);
        if (rc != 0) return rc;
      }
    }
    return WriteLeaf(inst, a.key, value);
  }
  if (Is(key, "leasetime")) {
    if (gw_valid_uint(value, kMinLease, UINT32_MAX, nullptr)) return WriteLeaf(inst, "leasetime", value);
    RequestRefusal("not a number of seconds from %u on", kMinLease);
    return kBadValue;
  }
  if (Is(key, "enabled") || Is(key, "state"))
    return RequestCheckBoolean(value) == 0 ? WriteLeaf(inst, "enabled", value) : kBadValue;
  if (Is(key, "add_option")) return AddOption(inst, value);
  if (Is(key, "del_option")) return DelOption(inst, value);
  if (Is(key, "optionid") || Is(key, "optionname") || Is(key, "optionval")) return ChangeOption(inst, key, value);
  if (Is(key, "add_client")) return AddClient(inst, value);
  if (Is(key, "del_client")) return DelClient(inst, value);
  // Answered 0, a key nobody reads would pass for a setting taken.
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  RequestRefusal("unknown key");
  return 1;
}

}  // namespace

extern "C" Manager_s *CreateCoreDhcpsOrch(void) {
  Manager_s *mgr = OrchAllocate("dhcps");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->CommitCheck = CommitCheck;
  return mgr;
}
