// The manager "qos" and its one instance "qos-0": the committed
// configuration read into three lists, the line rates learned from the WAN
// and the DSL line, and the two generators that build the tc trees on
// imq0..imq2 with the mangle marks, and take them down again.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "qos_orch.h"
#include "request.h"
#include "security_internal.h"

using security::Attr;
using security::Child;
using security::CopyText;
using security::Leaf;

namespace {

// Configuration, line rates and interface events are turned into tc and iptables commands.
// QosReadConfig() fills the lists in the instance's QosPrivate_s, EventHnd() adds router mode and
// DSL rates, and once Ready() holds, ApplyQoSRules() builds the shaping trees and calls Marks()
// for the packet marks. The two are tied by numbers: a class's position in the list gives both its
// tc class and the mark that leads to it. The generator only adds, so FlushQoSRules() has to run
// before it. The record is null after a failed start, which the handlers test for.
const char kSource[] = "qos_orch_wo_voice";
const uint32_t kPrio = EVT_PRIORITY_NORMAL;

// Null when StartInst() could not read the configuration, so callers test the result before using
// it.
QosPrivate_s *Priv(Instance_s *inst) { return static_cast<QosPrivate_s *>(inst->private_data); }

bool Begins(const char *text, const char *prefix) { return !std::strncmp(text, prefix, std::strlen(prefix)); }

// The leading decimal of a text as "%d" reads it, 0 when there is none;
// kept within 32 bits.
int32_t Decimal(const char *text) {
  if (!text) return 0;
  long v = std::strtol(text, nullptr, 10);
  // strtol() returns the largest or smallest long for a number beyond its range, so such text ends
  // up at the 32-bit limit as well.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Commands go through the security modules' builder (fixed words split at
// blanks, each outside value one argument, no shell), under this source.
using Cmd = security::Ipt;

std::string Kbit(long long n) { return std::to_string(n) + "kbit"; }

// For commands without outside values. It gives back no result, so a command that fails does not
// stop the sequence it is part of.
void Run(const char *fixed, int line) { Cmd(fixed).Run(kSource, line); }

// Adds a zeroed element at the tail and returns it, already linked, for the caller to fill.
// Zeroing matters: texts start empty, device names count as unknown and next is null. The order
// matters too, because classes are numbered by their place in the list.
template <class T>
T *Append(T **head) {
  T *e = static_cast<T *>(std::calloc(1, sizeof(T)));
  if (!e) return nullptr;
  while (*head) head = &(*head)->next;
  *head = e;
  return e;
}

// Leaves the head null, so a second call finds nothing to free. next has to be read before the
// element is released.
template <class T>
void FreeList(T **head) {
  while (*head) {
    T *next = (*head)->next;
    std::free(*head);
    *head = next;
  }
}

// Copies one class out of the configuration tree, which QosReadConfig() frees afterwards. Missing
// numbers become 0 through Decimal().
void InsertCoS(QosPrivate_s *p, const char *id, const char *name, const char *min, const char *max) {
  QosCoS_s *c = Append(&p->pstCoSList);
  if (!c) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "InsertCoS", __LINE__);
    return;
  }
  c->id = Decimal(id);
  CopyText(c->name, sizeof c->name, name);
  c->min = Decimal(min);
  c->max = Decimal(max);
}

// A range node holding "-" means "not set".
void RangeText(char *field, size_t size, const char *text) {
  // Empty is how Build() and Marks() recognise a range that is not set.
  CopyText(field, size, text && std::strcmp(text, "-") ? text : "");
}

// Flattens one rule node into a record of its own, so nothing in it points into the tree. A
// missing port becomes 0, which the generator takes as no port criterion.
void InsertRule(QosPrivate_s *p, TreeNode_s *rule) {
  QosRule_s *r = Append(&p->pstRuleList);
  if (!r) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "InsertRule", __LINE__);
    return;
  }
  TreeNode_s *src = Child(rule, "src"), *dest = Child(rule, "dest");
  // Ports are read from the "tcp" level for each protocol; QosSetPortNode() and AddRule() put them
  // there.
  TreeNode_s *sp = Child(Child(rule, "src_ports"), "tcp"), *dp = Child(Child(rule, "dest_ports"), "tcp");
  r->id = Decimal(Attr(rule, "id"));
  CopyText(r->name, sizeof r->name, Attr(rule, "name"));
  CopyText(r->src_mac, sizeof r->src_mac, Leaf(src, "mac"));
  CopyText(r->src_ip, sizeof r->src_ip, Leaf(src, "ip"));
  RangeText(r->src_ip_range, sizeof r->src_ip_range, Leaf(src, "ip_range"));
  r->src_port = Decimal(Leaf(sp, "port"));
  RangeText(r->src_port_range, sizeof r->src_port_range, Leaf(sp, "port_range"));
  CopyText(r->dest_mac, sizeof r->dest_mac, Leaf(dest, "mac"));
  CopyText(r->dest_ip, sizeof r->dest_ip, Leaf(dest, "ip"));
  RangeText(r->dest_ip_range, sizeof r->dest_ip_range, Leaf(dest, "ip_range"));
  r->dest_port = Decimal(Leaf(dp, "port"));
  RangeText(r->dest_port_range, sizeof r->dest_port_range, Leaf(dp, "port_range"));
  CopyText(r->protocol, sizeof r->protocol, Leaf(rule, "protocol"));
  // -1: no DSCP criterion (0 is best effort, a code point like any other).
  const char *dscp = Leaf(rule, "dscp_tos");
  // An empty node counts as missing, which is how a criterion cleared with "<id>_" disappears from
  // the iptables rule.
  r->dscp_tos = dscp && *dscp ? Decimal(dscp) : -1;
}

// Returns the entry so that the caller can resolve its devices; both device names are still empty
// here. Null means it could not be allocated.
QosMap_s *InsertMap(QosPrivate_s *p, const char *id, const char *src_if, const char *dest_if, const char *rule,
                    const char *cos) {
  QosMap_s *m = Append(&p->pstMapList);
  if (!m) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "InsertMap", __LINE__);
    return nullptr;
  }
  m->id = Decimal(id);
  // The size is 16 although the field is larger, which keeps at most 15 characters, the same limit
  // AddMap() sets.
  CopyText(m->src_if, 16, src_if);
  CopyText(m->dest_if, 16, dest_if);
  m->rule = Decimal(rule);
  m->cos = Decimal(cos);
  return m;
}

// A device once found stays until a later look-up finds another.
void ResolveDev(char *dev, size_t size, const char *inst) {
  if (!inst || !*inst) return;
  IfaceNode_s *n = NetlibGetIfaceOfInst(inst);
  // The name is copied into the mapping. An interface that is not known yet leaves dev alone, and
  // Ready() repeats the look-up on later events.
  if (n) CopyText(dev, size, n->ifname);
}

// ---- the generators ----

// Source and destination sides of a rule for one chain.
struct Fragments {
  std::vector<std::string> addr, port;
};

// "first-last" from the Set keys goes to iptables as low:high; any other
// text as it is (one argument). The Set check reads a leading "%d-%d" and
// stores what follows it too, so the range is taken the same way here.
std::string PortRange(const char *text) {
  int a = 0, b = 0;
  // The ends are sorted, so "90-80" becomes "80:90".
  if (std::sscanf(text, "%d-%d", &a, &b) == 2 && a >= 1 && b >= 1 && a <= 65535 && b <= 65535)
    return std::to_string(a < b ? a : b) + ":" + std::to_string(a < b ? b : a);
  return text;
}

// Splits a rule between the two chains: pre gets the source criteria, post the destination
// criteria and the DSCP value. Neither half is the whole rule; Marks() joins them by letting the
// post half match the mark set by the pre half.
Fragments Build(const QosRule_s *r, bool pre) {
  Fragments f;
  // Option words, then the rule's text as one argument.
  auto text = [](std::vector<std::string> &v, std::initializer_list<const char *> opt, const char *value) {
    // An empty text means no criterion, so neither the option nor its value is added.
    if (!*value) return;
    v.insert(v.end(), opt.begin(), opt.end());
    v.push_back(value);
  };
  if (pre) {
    text(f.addr, {"-s"}, r->src_ip);
    text(f.addr, {"-m", "iprange", "--src-range"}, r->src_ip_range);
    text(f.addr, {"-m", "mac", "--mac-source"}, r->src_mac);
    if (r->src_port) f.port = {"--sport", std::to_string(r->src_port)};
    if (*r->src_port_range) {
      f.port.push_back("--sport");
      f.port.push_back(PortRange(r->src_port_range));
    }
  } else {
    text(f.addr, {"-d"}, r->dest_ip);
    text(f.addr, {"-m", "iprange", "--dst-range"}, r->dest_ip_range);
    // 0 has to pass this test because it is a code point of its own; -1 stands for no criterion.
    if (r->dscp_tos >= 0) f.addr.insert(f.addr.end(), {"-m", "dscp", "--dscp", std::to_string(r->dscp_tos)});
    if (r->dest_port) f.port = {"--dport", std::to_string(r->dest_port)};
    if (*r->dest_port_range) {
      f.port.push_back("--dport");
      f.port.push_back(PortRange(r->dest_port_range));
    }
  }
  return f;
}

// Position (from 1) of the CoS with this id, 0 when there is none.
int CoSPosition(const QosPrivate_s *p, int32_t id) {
  int pos = 1;
  for (const QosCoS_s *c = p->pstCoSList; c; c = c->next, pos++)
    if (c->id == id) return pos;
  return 0;
}

// The marks of every mapping in one chain; false when the generator ends.
bool Marks(const QosPrivate_s *p, bool pre) {
  for (const QosMap_s *m = p->pstMapList; m; m = m->next) {
    const QosRule_s *r = p->pstRuleList;
    while (r && r->id != m->rule) r = r->next;
    int pos = CoSPosition(p, m->cos);
    // Classes are numbered by position: a mapping naming no CoS has no class.
    if (!r || !pos) continue;
    int dir = QosGetIfaceDirection(NetlibGetIfaceListHead(), m->src_dev);
    // A source device that is not in the list, or whose owner is neither "wan-" nor
    // "bridge_vlan-", ends the generator. ApplyQoSRules() then returns before it adds the jumps to
    // the imq devices.
    if (dir < 0) {
      std::printf("cannot determine if the interface is uplink/downlink\n");
      std::fflush(stdout);
      return false;
    }
    // The bit is the direction: 0 for traffic from the WAN, shaped on imq1, and 1 for traffic
    // towards it, shaped on imq2. It lets one class have a separate mark in each tree.
    long long bit = dir == 1 ? 0 : 1;
    // Mapping 3 with the class at position 2 gives 10030 and 20 when it comes from the WAN, 10031
    // and 21 when it comes from the LAN. The fw filters for class 1:200 listen to 20 on imq1 and
    // 21 on imq2. The offset of 10000 keeps mapping marks apart from class marks while positions
    // stay below 1000.
    long long m1 = 10000 + 10LL * m->id + bit, m2 = 10LL * pos + bit;
    bool all = !std::strcmp(r->protocol, "all");
    bool named = !std::strcmp(r->protocol, "tcp") || !std::strcmp(r->protocol, "udp");
    // A rule with an empty or different protocol gets no marks in either chain.
    if (!all && !named) continue;
    // A port range is a port too: without "-p" iptables refuses --sport.
    bool ports = r->src_port || r->dest_port || *r->src_port_range || *r->dest_port_range;
    Fragments f = Build(r, pre);
    std::vector<std::string> protos;
    // "all" with a port needs one command for tcp and one for udp, since a port match belongs to a
    // protocol. Without ports one command without "-p" covers everything; the empty string stands
    // for that.
    if (named)
      protos = {r->protocol};
    else if (ports)
      protos = {"tcp", "udp"};
    else
      protos = {""};
    for (const std::string &x : protos) {
      // "-I" puts the rule at the head of the chain, ahead of the ones already there. The jumps to
      // the imq devices are appended with "-A" later, so marking comes first.
      Cmd c(pre ? "iptables -t mangle -I qos-marker-pre -i" : "iptables -t mangle -I qos-marker-post -o");
      c.Arg(pre ? m->src_dev : m->dest_dev);
      if (!x.empty()) c.Words("-p").Arg(x).Words("-m").Arg(x);
      for (const std::string &a : f.addr) c.Arg(a);
      for (const std::string &a : f.port) c.Arg(a);
      // Only packets that matched the source half carry m1, so this match is what makes the two
      // halves act as one rule.
      if (!pre) c.Words("-m mark --mark").Arg(std::to_string(m1));
      c.Words("-j MARK --set-mark").Arg(std::to_string(pre ? m1 : m2));
      c.Run(kSource, __LINE__);
    }
  }
  return true;
}

// ---- handlers ----

void Subscribe(Instance_s *inst, bool on) {
  for (uint32_t t : {EVT_IP_ASSIGNED, EVT_IP_RELEASED, EVT_IFACE_UP, EVT_IFACE_DOWN}) {
    if (on)
      EMgrSubcribeToEvent(t, nullptr, inst->name);
    else
      EMgrUnsubcribeFromEvent(t, nullptr, inst->name);
  }
}

// Makes the record, asks for the router mode and reads the configuration. No shaping is built
// here; that waits for an event or a command.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<QosPrivate_s *>(std::calloc(1, sizeof(QosPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  // The record is attached before the subscription and the query, because EventHnd() stores the
  // answer in it.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  // calloc() left 0, which would mean DSL. The mode has to be unknown before QosReadConfig() looks
  // at it.
  p->iRouterMode = -1;
  EMgrSubcribeToEvent(EVT_RESP_ROUTER_MODE, nullptr, inst->name);
  EMgrSendEvent(EVT_QUERY_ROUTER_MODE, kPrio, inst->name, "route-0", nullptr, 0);
  if (QosReadConfig(inst->name, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    QosFreeLists(p);
    std::free(p);
    // Cleared after the free so that Priv() returns null and the handlers turn away.
    inst->private_data = nullptr;
    return 4;
  }
  Subscribe(inst, true);
  return 0;
}

// Takes the shaping down before the lists are released. An instance whose start failed at the read
// has no record and passes through as well, since free() accepts null.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  FlushQoSRules(inst);
  if (QosPrivate_s *p = Priv(inst)) QosFreeLists(p);
  std::free(inst->private_data);
  OrchInstStopped(inst);
  Subscribe(inst, false);
  return 0;
}

// More than a test: QosResolveMapIfaces() also updates the device names in the mappings, which
// Marks() then uses. It runs only when both rates are non-zero.
bool Ready(QosPrivate_s *p) { return p->iDownLinkRate && p->iUpLinkRate && QosResolveMapIfaces(p) == 0; }

// Compares instance names such as "wan-0", not device names, because the event's generator is an
// instance.
bool Names(const QosPrivate_s *p, const char *inst) {
  for (const QosMap_s *m = p->pstMapList; m; m = m->next)
    if (!std::strcmp(m->src_if, inst) || !std::strcmp(m->dest_if, inst)) return true;
  return false;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  QosPrivate_s *p = Priv(inst);
  const char *gen = e->generator;
  switch (e->type) {
    case EVT_RESP_ROUTER_MODE: {
      if (!p) return 0;
      // Eight characters and the terminator.
      char mode[9];
      PayloadGetText(mode, sizeof mode, e->data, e->size, 0, 8);
      p->iRouterMode = Decimal(mode);
      if (p->iRouterMode == 0) {
        // Rates of 0 keep Ready() false, so no trees are built from old numbers before the line
        // reports its own.
        p->iDownLinkRate = p->iUpLinkRate = 0;
        EMgrSendEvent(EVT_QUERY_DSL_STATS, kPrio, inst->name, "dsl-0", nullptr, 0);
        EMgrSubcribeToEvent(EVT_DSL_UP, "dsl-0", inst->name);
        EMgrSubcribeToEvent(EVT_DSL_DOWN, "dsl-0", inst->name);
      }
      return 0;
    }
    case EVT_DSL_UP: {
      if (!p) return 0;
      // A payload too short for a rate leaves that rate as it is.
      int32_t rate;
      // The size must cover the whole field, not just its start. memcpy() is used because the
      // payload need not be aligned for an int32_t. The new rates build nothing by themselves; a
      // later event, "apply" or "restart" uses them.
      if (e->data && e->size >= offsetof(DslStatus_s, ds_rate) + sizeof rate) {
        std::memcpy(&rate, static_cast<const char *>(e->data) + offsetof(DslStatus_s, ds_rate), sizeof rate);
        p->iDownLinkRate = rate;
      }
      if (e->data && e->size >= offsetof(DslStatus_s, us_rate) + sizeof rate) {
        std::memcpy(&rate, static_cast<const char *>(e->data) + offsetof(DslStatus_s, us_rate), sizeof rate);
        p->iUpLinkRate = rate;
      }
      return 0;
    }
    case EVT_DSL_DOWN:
      if (!p) return 0;
      // With both rates at 0, interface events cannot bring the shaping back until the line is up
      // again.
      p->iDownLinkRate = p->iUpLinkRate = 0;
      FlushQoSRules(inst);
      return 0;
    case EVT_IFACE_UP:
    case EVT_IP_ASSIGNED:
      // Each event counts for one kind of interface: going up for the LAN bridges, getting an
      // address for the WAN.
      if (!p || !Begins(gen, e->type == EVT_IFACE_UP ? "bridge_vlan-" : "wan-")) return 0;
      if (Ready(p)) {
        // The trees are rebuilt from nothing. Adding a second root qdisc would fail, and the
        // iptables rules would pile up with each event.
        FlushQoSRules(inst);
        ApplyQoSRules(inst);
      }
      return 0;
    case EVT_IFACE_DOWN:
    case EVT_IP_RELEASED:
      if (!p || !Begins(gen, e->type == EVT_IFACE_DOWN ? "bridge_vlan-" : "wan-")) return 0;
      // Losing an interface that no mapping names leaves the shaping alone. Otherwise the whole
      // shaping goes down, not just that mapping's part.
      if (Names(p, gen)) FlushQoSRules(inst);
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!std::strcmp(key, "l2type")) {
    // A start that failed at the read left no record: nothing to tell.
    if (QosPrivate_s *p = Priv(inst)) QueryAddToResponse(inst->name, response, "l2type", std::to_string(p->iRouterMode).c_str());
    return 0;
  }
  OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
  return 1;
}

// "restart" rebuilds from the lists in memory, "stop" only takes the shaping down, and "apply"
// reads the committed configuration again. Edits made with the Set keys therefore show up after
// "apply", not after "restart".
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  QosPrivate_s *p = Priv(inst);
  if (!std::strcmp(key, "restart")) {
    if (p) {
      // Ready() is not asked here, so device names stay as they were last resolved;
      // ApplyQoSRules() still makes its own tests of state, switch, rate and mode.
      FlushQoSRules(inst);
      ApplyQoSRules(inst);
    }
    return 0;
  }
  if (!std::strcmp(key, "stop")) {
    if (p) FlushQoSRules(inst);
    return 0;
  }
  if (!std::strcmp(key, "apply")) {
    if (!p) return 0;
    // The lists have to be freed first, because QosReadConfig() sets the heads to null without
    // releasing what they point to.
    QosFreeLists(p);
    if (QosReadConfig(inst->name, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    // Flushing comes before the test of the switch, which is how setting "enabled" to 0 takes the
    // shaping down.
    FlushQoSRules(inst);
    if (p->bEnabled == 1 && Ready(p)) ApplyQoSRules(inst);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

}  // namespace

extern "C" {

// Returns 4 without touching the record when there is no configuration. Otherwise it overwrites
// the list heads, so the caller must have freed the old lists.
uint32_t QosReadConfig(const char *inst_name, QosPrivate_s *p) {
  // The copy belongs to this function until ConfigFree() below. The list entries hold copies of
  // their texts and outlive it.
  TreeNode_s *copy = ConfigReadInstance(inst_name, "settings");
  if (!copy) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst_name);
    return 4;
  }
  p->bEnabled = 0;
  p->pstCoSList = nullptr;
  p->pstRuleList = nullptr;
  p->pstMapList = nullptr;
  // Only a value that reads as 1 switches the shaping on; a missing node leaves it off.
  if (const char *en = Leaf(copy, "enabled")) p->bEnabled = Decimal(en) == 1;
  const char *speed = Leaf(copy, "download_speed");
  // In the other modes the rates stay as they are; for DSL they come with EVT_DSL_UP. The
  // configuration holds just the downlink speed, so the uplink is fixed at 20000 kbit/s.
  if (p->iRouterMode == 1 && speed) {
    p->iDownLinkRate = Decimal(speed);
    p->iUpLinkRate = 20000;
  }
  for (TreeNode_s *c = Child(Child(copy, "cos_db"), nullptr); c; c = c->next)
    if (c->name && !std::strcmp(c->name, "cos"))
      InsertCoS(p, Attr(c, "id"), Attr(c, "name"), Leaf(c, "min"), Leaf(c, "max"));
  for (TreeNode_s *r = Child(Child(copy, "rules"), nullptr); r; r = r->next)
    if (r->name && !std::strcmp(r->name, "rule")) InsertRule(p, r);
  for (TreeNode_s *m = Child(Child(copy, "mapping"), nullptr); m; m = m->next) {
    if (!m->name || std::strcmp(m->name, "map")) continue;
    QosMap_s *map = InsertMap(p, Attr(m, "id"), Leaf(m, "src_if"), Leaf(m, "dest_if"), Leaf(m, "rule"), Leaf(m, "cos"));
    if (!map) continue;
    // A first attempt: interfaces that are not there yet leave the device names empty, and Ready()
    // tries again.
    ResolveDev(map->src_dev, sizeof map->src_dev, map->src_if);
    ResolveDev(map->dest_dev, sizeof map->dest_dev, map->dest_if);
  }
  ConfigFree(copy);
  return 0;
}

// Afterwards the three heads are null, so the record can be filled again or freed.
void QosFreeLists(QosPrivate_s *p) {
  FreeList(&p->pstCoSList);
  FreeList(&p->pstMapList);
  FreeList(&p->pstRuleList);
}

// Looks the devices up afresh and returns 1 at the first mapping where neither is known; later
// mappings are then not looked at in this pass. One known device is enough to go on, and an empty
// list gives 0, so classes are shaped even without mappings.
uint32_t QosResolveMapIfaces(QosPrivate_s *p) {
  for (QosMap_s *m = p->pstMapList; m; m = m->next) {
    ResolveDev(m->src_dev, sizeof m->src_dev, m->src_if);
    ResolveDev(m->dest_dev, sizeof m->dest_dev, m->dest_if);
    if (!m->src_dev[0] && !m->dest_dev[0]) return 1;
  }
  return 0;
}

IfaceNode_s *QosFindIfaceNode(IfaceNode_s *head, const char *ifname) {
  // A null name ends the loop at once and gives null.
  for (IfaceNode_s *n = head; n && ifname; n = n->next)
    if (!std::strcmp(n->ifname, ifname)) return n;
  return nullptr;
}

int QosGetIfaceDirection(IfaceNode_s *head, const char *ifname) {
  IfaceNode_s *n = QosFindIfaceNode(head, ifname);
  if (!n) return -1;
  if (Begins(n->instance, "wan-")) return 1;
  if (Begins(n->instance, "bridge_vlan-")) return 0;
  return -1;
}

// Builds three trees: imq2 for traffic leaving to the WAN, imq0 for traffic arriving from it and
// imq1 for traffic leaving to the LAN bridges. In each tree a parent must exist before its
// children, so the tc commands cannot be reordered freely. The chains are completed after the
// trees, and the devices go up last.
void ApplyQoSRules(Instance_s *inst) {
  QosPrivate_s *p = Priv(inst);
  if (!p || inst->state == INST_STOPPING || !p->bEnabled) return;
  if (p->iDownLinkRate <= 0 || p->iRouterMode == -1) {
    OrchLog(7, "!!!---QoS Not Ready---!!!\n\tpstPriv->iDownLinkRate = %d\n\tpstPriv->iRouterMode = %d\n",
            p->iDownLinkRate, p->iRouterMode);
    return;
  }
  // 64-bit arithmetic: a large configured rate must not overflow.
  const long long U = p->iUpLinkRate, D = p->iDownLinkRate;
  // On DSL the uplink is held to three quarters of the line rate: 1000 kbit/s gives 750. On
  // Ethernet the full rate is used. Modes other than 0 and 1 return before a single command has
  // run.
  if (p->iRouterMode == 0) {
    Cmd("tc qdisc add dev imq2 root handle 2: tbf_voip rate").Arg(Kbit(U * 75 / 100)).Words("burst 15kbit latency 50ms").Run(kSource, __LINE__);
  } else if (p->iRouterMode == 1) {
    Cmd("tc qdisc add dev imq2 root handle 2: tbf rate").Arg(Kbit(U)).Words("burst 15k latency 50ms").Run(kSource, __LINE__);
  } else {
    OrchLog(2, "!!!!!-----Invalid iRouterMode--------!!!!!!!!!\n");
    return;
  }
  // The priomap sends each packet to the third band, whatever its priority. Only a filter can lift
  // one into the first band, which prio empties before the others.
  Run("tc qdisc add dev imq2 parent 2: handle 21: prio priomap 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2", __LINE__);
  Run("tc qdisc add dev imq2 parent 21:1 handle 211: pfifo", __LINE__);
  Run("tc qdisc add dev imq2 parent 21:2 handle 212: pfifo", __LINE__);
  // The class tree hangs in the third band, so it gets what the first two leave. Packets without a
  // known mark fall into class 99.
  Run("tc qdisc add dev imq2 parent 21:3 handle 1: htb default 99", __LINE__);
  Cmd("tc class add dev imq2 parent 1: classid 1:10 htb rate").Arg(Kbit(U)).Words("ceil").Arg(Kbit(U)).Words("burst 15k quantum 60000").Run(kSource, __LINE__);
  // The default class is assured a tenth of the rate and may borrow up to all of it when other
  // classes are idle.
  Cmd("tc class add dev imq2 parent 1:10 classid 1:99 htb rate").Arg(Kbit(U / 10)).Words("ceil").Arg(Kbit(U)).Words("burst 15k").Run(kSource, __LINE__);
  Run("tc qdisc add dev imq2 parent 1:99 sfq perturb 10", __LINE__);
  int pos = 1;
  for (const QosCoS_s *c = p->pstCoSList; c; c = c->next, pos++) {
    // The class number follows from the position: 1:100, 1:200 and so on. Marks() depends on the
    // same count through CoSPosition().
    std::string cls = "1:" + std::to_string(100 * pos);
    // With an uplink of 20000 and a class of 10 to 50 percent, the assured rate is 2000kbit and
    // the ceiling 10000kbit.
    Cmd("tc class add dev imq2 parent 1:10 classid").Arg(cls).Words("htb rate").Arg(Kbit(c->min * U / 100)).Words("ceil")
        .Arg(Kbit(c->max * U / 100)).Words("burst 15k").Run(kSource, __LINE__);
    Cmd("tc qdisc add dev imq2 parent").Arg(cls).Words("sfq perturb 10").Run(kSource, __LINE__);
    // The handle is the mark of the class with direction bit 1: 11 for the first class, 21 for the
    // second. It has to equal m2 in Marks().
    Cmd("tc filter add dev imq2 protocol ip parent 1:0 prio 1 handle").Arg(std::to_string(10 * pos + 1)).Words("fw flowid").Arg(cls).Run(kSource, __LINE__);
  }
  // Packets with this mark skip the classes and take the first band. The two OUTPUT rules below
  // set it on UDP packets that the router itself sends.
  Run("tc filter add dev imq2 parent 21: protocol ip handle 4294967295 fw flowid 21:1", __LINE__);
  Run("iptables -t mangle -A OUTPUT -p udp -m udp --dport 5060:5100 -j MARK --set-mark 4294967295", __LINE__);
  Run("iptables -t mangle -A OUTPUT -p udp -m udp --sport 10000:11000 -j MARK --set-mark 4294967295", __LINE__);
  // Arriving traffic is held to three quarters of the downlink: 16000 gives 12000kbit. There are
  // no classes here, just the three bands, and the third is a plain queue.
  Cmd("tc qdisc add dev imq0 root handle 1: tbf_voip rate").Arg(Kbit(D * 75 / 100)).Words("burst 15k latency 50ms").Run(kSource, __LINE__);
  Run("tc qdisc add dev imq0 parent 1: handle 10: prio priomap 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2", __LINE__);
  Run("tc qdisc add dev imq0 parent 10:1 handle 101: pfifo", __LINE__);
  Run("tc qdisc add dev imq0 parent 10:2 handle 102: pfifo", __LINE__);
  Run("tc qdisc add dev imq0 parent 10:3 handle 103: pfifo", __LINE__);
  // This mark differs from the uplink one by 1, so the two trees do not react to each other's
  // packets.
  Run("tc filter add dev imq0 parent 10: protocol ip handle 4294967294 fw flowid 10:1", __LINE__);
  for (IfaceNode_s *n = NetlibGetIfaceListHead(); n; n = n->next) {
    if (!Begins(n->instance, "wan-")) continue;
    // These rules go in before the mapping rules, which Marks() later inserts above them. MARK
    // lets a packet go on through the chain, so for a packet that matches both, this mark is
    // written last and stays.
    Cmd("iptables -t mangle -I qos-marker-pre -i").Arg(n->ifname)
        .Words("-p udp -m udp --sport 5060:5100 -j MARK --set-mark 4294967294").Run(kSource, __LINE__);
    Cmd("iptables -t mangle -I qos-marker-pre -i").Arg(n->ifname)
        .Words("-p udp -m udp --dport 10000:11000 -j MARK --set-mark 4294967294").Run(kSource, __LINE__);
  }
  // The same classes again, now measured against the downlink rate. There is no limiter or
  // priority band in front of them.
  Run("tc qdisc add dev imq1 root handle 1: htb default 99", __LINE__);
  Cmd("tc class add dev imq1 parent 1: classid 1:10 htb rate").Arg(Kbit(D)).Words("ceil").Arg(Kbit(D)).Words("burst 15k quantum 60000").Run(kSource, __LINE__);
  Cmd("tc class add dev imq1 parent 1:10 classid 1:99 htb rate").Arg(Kbit(D / 10)).Words("ceil").Arg(Kbit(D)).Words("burst 15k").Run(kSource, __LINE__);
  Run("tc qdisc add dev imq1 parent 1:99 sfq perturb 10", __LINE__);
  // Counting starts over so that a class has the same number in both trees.
  pos = 1;
  for (const QosCoS_s *c = p->pstCoSList; c; c = c->next, pos++) {
    std::string cls = "1:" + std::to_string(100 * pos);
    Cmd("tc class add dev imq1 parent 1:10 classid").Arg(cls).Words("htb rate").Arg(Kbit(c->min * D / 100)).Words("ceil")
        .Arg(Kbit(c->max * D / 100)).Words("burst 15k").Run(kSource, __LINE__);
    Cmd("tc qdisc add dev imq1 parent").Arg(cls).Words("sfq perturb 10").Run(kSource, __LINE__);
    // Direction bit 0: the handles are 10, 20 and so on, the class marks Marks() gives to traffic
    // from the WAN.
    Cmd("tc filter add dev imq1 protocol ip parent 1:0 prio 1 handle").Arg(std::to_string(10 * pos)).Words("fw flowid").Arg(cls).Run(kSource, __LINE__);
  }
  // Marking has to be complete before the jumps below are appended, since the imq trees sort
  // packets by the mark they carry on entry.
  if (!Marks(p, true) || !Marks(p, false)) return;
  for (IfaceNode_s *n = NetlibGetIfaceListHead(); n; n = n->next) {
    if (Begins(n->instance, "wan-")) {
      // A WAN device feeds two trees: arriving packets go to imq0, leaving ones to imq2. A bridge
      // feeds imq1 with the packets that leave through it, so a download passes imq0 first and
      // imq1 afterwards.
      Cmd("iptables -t mangle -A qos-marker-pre -i").Arg(n->ifname).Words("-j IMQ --todev 0").Run(kSource, __LINE__);
      Cmd("iptables -t mangle -A qos-marker-post -o").Arg(n->ifname).Words("-j IMQ --todev 2").Run(kSource, __LINE__);
    } else if (Begins(n->instance, "bridge_vlan-")) {
      Cmd("iptables -t mangle -A qos-marker-post -o").Arg(n->ifname).Words("-j IMQ --todev 1").Run(kSource, __LINE__);
    }
  }
  // The devices come up only when their trees and filters are in place.
  Run("ip link set imq0 up", __LINE__);
  Run("ip link set imq1 up", __LINE__);
  Run("ip link set imq2 up", __LINE__);
}

// The reverse of ApplyQoSRules(): emptying the chains first stops packets from entering the imq
// devices, then these go down, and deleting each root qdisc removes its classes and filters with
// it. It can run when nothing was set up, because Run() ignores commands that fail.
void FlushQoSRules(Instance_s *) {
  static const char *const kFlush[] = {
      "iptables -t mangle -F OUTPUT", "iptables -t mangle -F qos-marker-pre", "iptables -t mangle -F qos-marker-post",
      "ip link set imq0 down",        "ip link set imq1 down",                "ip link set imq2 down",
      "tc qdisc del dev imq0 root",   "tc qdisc del dev imq1 root",           "tc qdisc del dev imq2 root",
  };
  for (const char *c : kFlush) Run(c, __LINE__);
}

// Joins two halves: the Get and Set handlers edit the configuration tree, the others work on the
// lists in QosPrivate_s. QosReadConfig() is the one place where settings pass from the first to
// the second.
Manager_s *CreateQoSOrch(void) {
  Manager_s *mgr = OrchAllocate("qos");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateQoSOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = QosGetHandler;
  mgr->SetHandler = QosSetHandler;
  return mgr;
}

}  // extern "C"
