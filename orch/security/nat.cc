// NAT: settings/nat rendered into five chains (nat-masquerade,
// portforwarding-dnat and -filter, dmz-dnat and -filter) and the two
// MINIUPNPD chains made at start for the UPnP daemon, never flushed here;
// and a snapshot of the connection-tracking table paged out by requests.
//
// As in the firewall, the state is replaced only by a complete read: an
// "apply" whose read fails keeps state and chains, so the next interface
// event never rebuilds masquerading or forwarding from nothing. At start a
// forwarding rule that cannot be used is passed over and the rest comes up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"

namespace {

using orch::Dotted;

// Turns the committed NAT settings into masquerading, port-forwarding and DMZ rules, and serves
// the requests that read, edit and judge those settings. NATInit makes the chains and reads a
// NatConfig; the Create functions resolve its interface names at each build and write the
// commands. A forward's client is judged twice: JudgeHost refuses a bad edit of the transaction
// copy, and the builders test the host again against the LANs of that moment. Interface events
// rebuild from the record in memory, while an apply first swaps in a fresh read. The connection
// snapshot stands apart and is read, paged out and freed by queries.
constexpr int kMaxApps = 16;

struct MasqEntry {
  std::string name;  // WAN instance
  bool enabled;
};

// One forwarding rule as ReadRule fills it. In a kept rule client is either empty, when the
// setting is missing, or an address; CreatePFwCmds passes over an empty one.
struct PfwRule {
  int32_t id = 0;
  std::string name;
  int32_t active = 0;
  int32_t readonly = 0;
  std::string lan, wan, client;
  uint32_t app_count = 0;
  int32_t app_ids[kMaxApps] = {};
  // Obtained through the app_cache of the same NatConfig and not owned here, so rules and cache
  // have to be replaced together.
  security::AppCmdCache *apps[kMaxApps] = {};
};

// What a read of settings/nat gives; swapped in whole.
struct NatConfig {
  uint32_t enabled = 0;
  security::AppCache app_cache;
  std::vector<MasqEntry> masq;
  uint32_t pfw_enabled = 0;
  std::vector<std::unique_ptr<PfwRule>> rules;
  std::vector<int32_t> rule_ids;  // every rule's id, read or passed over
  uint32_t dmz_enabled = 0;
  // dmz_ip is empty when the setting is missing or malformed, and CreateDMZCmds then adds nothing.
  std::string dmz_lan, dmz_wan, dmz_ip;
};

}  // namespace

// cfg is replaced by each successful read. conns does not depend on it and lasts until
// conn_list_free, the next conn_list_read or the end of the record.
struct Nat_s {
  NatConfig cfg;
  // Computed from the known ids at each read and counted up by each new_pfw_id query.
  int32_t next_rule_id = 1;
  ConnEntry_s *conns = nullptr;
  ~Nat_s() { NATFreeConnList(this); }
};

using namespace security;

namespace {

Nat_s *State(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  return p ? p->nat : nullptr;
}

// A missing text becomes an empty one, so the callers can store the result of a lookup without a
// test of their own.
std::string Text(const char *s, size_t max) { return s ? std::string(s).substr(0, max) : ""; }

// One forwarding rule: 0, 1 when it cannot be used (logged), 2 when it is
// passed over for a value that is not of its form (logged).
int ReadRule(const char *inst, TreeNode_s *app_db, NatConfig *cfg, TreeNode_s *node, PfwRule *r) {
  r->id = Num(Attr(node, "id"));
  r->name = Text(Attr(node, "name"), 63);
  r->active = Num(Attr(node, "active"));
  r->readonly = Num(Attr(node, "readonly"));
  TreeNode_s *iface = Child(node, "interface");
  if (!iface) {
    OrchLog(3, "Couldn't find interface config for rule %d\n", r->id);
    return 1;
  }
  r->lan = Text(Leaf(iface, "lan"), 31);
  r->wan = Text(Leaf(iface, "wan"), 31);
  // A missing client_ip is accepted and leaves client empty: the rule stays in the list and is
  // counted, but is not forwarded. A malformed one gives 2 below.
  const char *client = Leaf(node, "client_ip");
  r->client = Text(client, 31);
  // The address reaches iptables as an argument: only an address.
  if (client && !gw_valid_ipv4(client, nullptr)) {
    OrchLog(4, "%s-nat: Invalid client_ip of rule %d passed over\n", inst, r->id);
    return 2;
  }
  TreeNode_s *apps = Child(node, "app_db");
  if (!apps) {
    OrchLog(3, "Couldn't find app_db config for rule %d\n", r->id);
    return 1;
  }
  for (TreeNode_s *c = apps->child; c; c = c->next) {
    if (r->app_count == kMaxApps) {
      OrchLog(4, "%s-nat: Rule %d forwards more than %d applications; the rest are passed over\n", inst, r->id,
              kMaxApps);
      break;
    }
    r->app_ids[r->app_count++] = Num(c->value);
  }
  // One application that cannot be resolved makes the whole rule unusable, so no rule is left
  // forwarding just a part of its list.
  for (uint32_t i = 0; i < r->app_count; i++)
    if (!(r->apps[i] = CachedApp(app_db, cfg->app_cache, r->app_ids[i]))) {
      OrchLog(3, "Couldn't configure app_db rules\n");
      return 1;
    }
  return 0;
}

// Reads the committed settings/nat into cfg (a fresh record): 0, or the
// Part's codes. strict (apply): a rule that cannot be used fails the read
// (6); otherwise (start) it is passed over.
int NATReadConfig(Instance_s *inst, NatConfig *cfg, bool strict) {
  // Each later return releases this tree. masq, port_forwarding, dmz and the dmz's interface node
  // must exist even at a start; what a start may pass over is a single forwarding rule.
  TreeNode_s *nat = ConfigReadInstance(inst->name, "settings/nat");
  if (!nat) return 1;
  cfg->enabled = Flag(Leaf(nat, "enabled"));
  TreeNode_s *masq = Child(nat, "masq");
  if (!masq) {
    OrchLog(3, "%s: Couldn't find masquerading config\n", inst->name);
    ConfigFree(nat);
    return 2;
  }
  for (TreeNode_s *c = masq->child; c; c = c->next)
    if (c->name && c->value) cfg->masq.push_back({Text(c->name, 31), Num(c->value) > 0});
  TreeNode_s *pfw = Child(nat, "port_forwarding");
  if (!pfw) {
    OrchLog(3, "%s: Couldn't find port forwarding config\n", inst->name);
    ConfigFree(nat);
    return 4;
  }
  cfg->pfw_enabled = Flag(Leaf(pfw, "enabled"));
  TreeNode_s *app_db = ConfigReadInstance(inst->name, "settings/app_db");
  int rc = 0;
  // Begins at the first child named rule and takes the siblings after it without looking at their
  // names.
  for (TreeNode_s *c = Child(pfw, "rule"); c && !rc; c = c->next) {
    auto rule = std::make_unique<PfwRule>();
    int r = ReadRule(inst->name, app_db, cfg, c, rule.get());
    // Recorded even when the rule is left out, so that its id, still present in the settings, is
    // not offered for a new rule.
    cfg->rule_ids.push_back(rule->id);
    // Code 2, a malformed client, falls through all three branches: ReadRule has logged it, and it
    // drops the rule without failing an apply.
    if (r == 0) {
      cfg->rules.push_back(std::move(rule));
    } else if (strict && r == 1) {
      rc = 6;
    } else if (r == 1) {
      OrchLog(4, "%s-nat: Port-forwarding rule %d passed over\n", inst->name, rule->id);
    }
  }
  ConfigFree(app_db);
  if (rc) {
    ConfigFree(nat);
    return rc;
  }
  TreeNode_s *dmz = Child(nat, "dmz");
  if (!dmz) {
    OrchLog(3, "%s: Couldn't find DMZ config\n", inst->name);
    ConfigFree(nat);
    return 7;
  }
  cfg->dmz_enabled = Flag(Leaf(dmz, "enabled"));
  TreeNode_s *iface = Child(dmz, "interface");
  if (!iface) {
    OrchLog(3, "Couldn't find interface config for DMZ\n");
    ConfigFree(nat);
    return 9;
  }
  cfg->dmz_lan = Text(Leaf(iface, "lan"), 31);
  cfg->dmz_wan = Text(Leaf(iface, "wan"), 31);
  const char *ip = Leaf(dmz, "dmz_ip");
  // An empty dmz_ip is taken without a log line, as the normal state of an unused DMZ; a malformed
  // one is logged and leaves the field empty as well.
  if (ip && *ip && !gw_valid_ipv4(ip, nullptr))
    OrchLog(4, "%s-nat: Invalid dmz_ip passed over\n", inst->name);
  else
    cfg->dmz_ip = Text(ip, 31);
  ConfigFree(nat);
  return 0;
}

// A fresh read swapped in on success; a failed one keeps everything.
uint32_t ReadAgain(Instance_s *inst, Nat_s *st) {
  // Filled apart from st->cfg, so a read that fails halfway leaves the running record whole.
  NatConfig fresh;
  if (NATReadConfig(inst, &fresh, true) != 0) {
    OrchLog(3, "%s-nat: Couldn't read config\n", inst->name);
    return 1;
  }
  st->cfg = std::move(fresh);
  // Starts over from the ids just read, so a number handed out by new_pfw_id whose rule was never
  // committed may be offered again.
  st->next_rule_id = static_cast<int32_t>(NextFreeId(st->cfg.rule_ids));
  return 0;
}

void Rebuild(Instance_s *inst, std::initializer_list<std::pair<const char *, int>> chains,
             std::initializer_list<const char *> groups) {
  // Chains are flushed by name and table but filled by group: "portforwarding" stands for a nat
  // chain and a filter chain. Both have to be flushed before that group is installed, or the old
  // lines of one would stay beside the new ones.
  for (auto &c : chains) ChainFlush(inst, c.first, c.second);
  for (const char *g : groups) ChainInstall(inst, g);
}

// Each chain goes with its table, because a flush works on one table alone: address rewriting sits
// in nat, the matching accepts in filter.
const std::pair<const char *, int> kMasq{"nat-masquerade", SEC_TABLE_NAT};
const std::pair<const char *, int> kPfwDnat{"portforwarding-dnat", SEC_TABLE_NAT};
const std::pair<const char *, int> kPfwFilter{"portforwarding-filter", SEC_TABLE_FILTER};
const std::pair<const char *, int> kDmzDnat{"dmz-dnat", SEC_TABLE_NAT};
const std::pair<const char *, int> kDmzFilter{"dmz-filter", SEC_TABLE_FILTER};

// The interface matches of a rule. A DNAT line for the WAN "ALL" matches
// only what does not come in on a LAN bridge: without it the LAN clients'
// own connections would be rewritten too.
void NATAddIfaceMatches(Ipt &cmd, Instance_s *inst, const SecurityIface_s *lan, const SecurityIface_s *wan,
                        bool dnat) {
  // lan is null for a DNAT line, since the outgoing interface is not known before routing. A lan
  // or wan that is the head of its list stands for all interfaces and gets no device match.
  SecurityPrivate_s *p = Priv(inst);
  if (lan && lan != p->lan_ifaces) cmd.Words("-o").Arg(lan->dev);
  if (wan != p->wan_ifaces)
    cmd.Words("-i").Arg(wan->dev);
  else if (dnat)
    cmd.Words("! -i br+");
}

bool Proto(const char *p) { return !std::strcmp(p, "tcp") || !std::strcmp(p, "udp"); }

// Whether addr is a host of the subnet of lan (of any LAN with an address
// when lan is NULL or the list's ALL head): not the subnet's own or
// broadcast address, nor the gateway's. A forward to anything else would
// make the gateway relay WAN connections to wherever it names. subnets
// gets the subnets judged by ("" when no LAN has an address yet).
bool LanHost(Instance_s *inst, const SecurityIface_s *lan, const char *addr, std::string *subnets) {
  SecurityPrivate_s *p = Priv(inst);
  unsigned long a = 0, ip = 0, mask = 0;
  bool valid = gw_valid_ipv4(addr, &a);
  // With any set the address may belong to whichever LAN fits; otherwise the loop judges by lan
  // alone.
  bool any = !lan || lan == p->lan_ifaces;
  // Starts behind the head, which is the ALL entry and not a LAN of its own.
  for (const SecurityIface_s *e = p->lan_ifaces ? p->lan_ifaces->next : nullptr; e; e = e->next) {
    // A LAN without a valid address and netmask is skipped and not named in subnets. That is how
    // JudgeHost learns that there is nothing to judge by yet.
    if ((!any && e != lan) || !gw_valid_ipv4(e->ip, &ip) || !gw_valid_netmask(e->netmask, nullptr) ||
        !gw_valid_ipv4(e->netmask, &mask))
      continue;
    if (subnets) *subnets += (subnets->empty() ? "" : ", ") + Dotted(ip & mask) + "/" + e->netmask;
    // With a 24-bit netmask, host part 0 is the subnet itself and 255 its broadcast address; both
    // fail, as does the gateway's own address, and the rest pass. The cut to 32 bits is needed
    // where unsigned long has 64, because ~mask then sets the upper half too.
    if (valid && (a & mask) == (ip & mask) && a != ip && (a & ~mask) != 0 && (a & ~mask) != (~mask & 0xffffffffUL))
      return true;
  }
  return false;
}

// The WAN port spans, by protocol, of the applications a forwarding rule
// names (the transaction copy's).
struct Span {
  std::string proto;
  // Both ends are included; a single port has lo equal to hi.
  uint32_t lo, hi;
};

// An application is named by its number, as the forwarding reads it ("040"
// is application 40); only_app limits them to that one.
std::vector<Span> WanSpans(TreeNode_s *app_db, TreeNode_s *rule, const char *only_app = nullptr) {
  std::vector<Span> out;
  for (TreeNode_s *a = Child(Child(rule, "app_db"), nullptr); a; a = a->next) {
    if (!a->value || (only_app && Num(a->value) != Num(only_app))) continue;
    TreeNode_s *app = RuleWithAttr(app_db, "id", std::to_string(Num(a->value)).c_str());
    // An application that app_db does not hold adds no spans, and neither does a wan entry that
    // PortSpan refuses, so they cannot cause a clash.
    for (TreeNode_s *p = app ? app->child : nullptr; p; p = p->next) {
      if (!Named(p, "tcp") && !Named(p, "udp")) continue;
      for (TreeNode_s *e = p->child; e; e = e->next) {
        Span s{p->name, 0, 0};
        if (PortSpan(Leaf(e, "wan"), &s.lo, &s.hi)) out.push_back(s);
      }
    }
  }
  return out;
}

// A single port prints as 80, a range as 5000:5010, the notation that --dport takes.
std::string SpanText(const Span &s) {
  return s.lo == s.hi ? std::to_string(s.lo) : std::to_string(s.lo) + ":" + std::to_string(s.hi);
}

// ALL on either side meets every WAN. A missing name counts as empty, so two rules without a WAN
// are taken as the same.
bool SameWan(const char *a, const char *b) {
  a = a ? a : "";
  b = b ? b : "";
  return !std::strcmp(a, "ALL") || !std::strcmp(b, "ALL") || !std::strcmp(a, b);
}

// Why rule, enabled, would take WAN ports that another enabled rule of the
// same WAN forwards already ("" when it would not): the kernel gives every
// connection to the first, so the second is never reached. only_app: the
// ports of that application of rule alone.
std::string Clash(Instance_s *inst, TreeNode_s *pfw, TreeNode_s *rule, const char *only_app = nullptr) {
  // Both rules are read from the transaction copy, so two edits of one transaction that collide
  // are found before the commit. Whether rule itself is enabled is for the caller to check.
  TreeNode_s *app_db = TxNode(inst, "app_db");
  std::vector<Span> mine = WanSpans(app_db, rule, only_app);
  const char *wan = Leaf(Child(rule, "interface"), "wan");
  // The rule is not compared with itself, and disabled rules do not count. A rule without spans
  // cannot clash, so the walk is skipped for it.
  for (TreeNode_s *c = pfw && pfw->child ? pfw->child->next : nullptr; c && !mine.empty(); c = c->next) {
    if (c == rule || !Num(Attr(c, "active")) || !SameWan(wan, Leaf(Child(c, "interface"), "wan"))) continue;
    // Two spans overlap when each begins no later than the other ends: 8000:8010 and 8010:8020
    // share port 8010 and clash, 8000:8009 and 8010:8020 do not. The same port under tcp and under
    // udp is no clash.
    for (const Span &o : WanSpans(app_db, c))
      for (const Span &m : mine)
        if (m.proto == o.proto && m.lo <= o.hi && o.lo <= m.hi) {
          std::string proto = m.proto == "tcp" ? "TCP" : "UDP";
          return proto + " port " + SpanText(m) + " overlaps port " + SpanText(o) +
                 " of enabled port-forwarding rule " + (Attr(c, "id") ? Attr(c, "id") : "");
        }
  }
  return "";
}

// Logs the reason, hands it to the request and returns the code for the caller to pass on. The
// text goes through "%s" because it holds values from the settings, which must not be read as a
// format.
uint32_t Refuse(Instance_s *inst, const std::string &why) {
  OrchLog(4, "%s-nat: Refused: %s\n", inst->name, why.c_str());
  RequestRefusal("%s", why.c_str());
  return COMM_STATUS_BAD_VALUE;
}

// A forward's client or the DMZ host (key) at its set: an address, and a
// host of a LAN (LanHost) once one has an address; 0.0.0.0 passes when
// none_ok. 0, or COMM_STATUS_BAD_VALUE with the reason.
uint32_t JudgeHost(Instance_s *inst, const char *key, const char *value, bool none_ok) {
  if (!gw_valid_ipv4(value, nullptr)) {
    OrchLog(4, "%s-nat: Invalid value for %s\n", inst->name, key);
    RequestRefusal("not an IPv4 address");
    return COMM_STATUS_BAD_VALUE;
  }
  std::string subnets;
  // The null lan lets a host of any LAN pass, so a rule's client and its interface can be set in
  // either order; CreatePFwCmds tests against the rule's own LAN. Empty subnets mean that no LAN
  // has an address, and the value passes until the build judges it.
  if ((none_ok && !std::strcmp(value, "0.0.0.0")) || LanHost(inst, nullptr, value, &subnets) || subnets.empty())
    return 0;
  return Refuse(inst, "not a host of the LAN's subnet " + subnets);
}

void ForwardApp(Instance_s *inst, const PfwRule &r, const AppCmdCache &app, const SecurityIface_s *lan,
                const SecurityIface_s *wan) {
  for (const AppDbCommand_s *n = app.chain; n; n = n->next) {
    if (!std::strcmp(n->protocol, "icmp")) continue;
    // Tokenize cuts its text in place, and li and wi point into it. The copies keep the cached
    // command whole for the next rebuild and must outlive the loop.
    std::string lan_ports(n->lan_ports), wan_ports(n->wan_ports);
    uint32_t nl = 0, nw = 0;
    char **li = nullptr, **wi = nullptr;
    Tokenize(lan_ports.data(), ',', &nl, &li);
    Tokenize(wan_ports.data(), ',', &nw, &wi);
    // Entry j of the LAN list belongs to entry j of the WAN list: LAN "80,443" with WAN
    // "8080,8443" sends 8080 to 80 and 8443 to 443.
    for (uint32_t j = 0; j < nl; j++) {
      if (j >= nw) {
        OrchLog(4, "%s-nat: LAN port %s of app_db rule %d has no WAN port; passed over\n", inst->name, li[j],
                app.id);
        continue;
      }
      uint32_t llo, lhi, wlo, whi;
      if (!Proto(n->protocol) || !PortSpan(li[j], &llo, &lhi) || !PortSpan(wi[j], &wlo, &whi)) {
        OrchLog(4, "Invalid port of app_db rule %d passed over\n", app.id);
        continue;
      }
      // The kernel would wrap a longer WAN range onto the LAN one.
      if (lhi - llo != whi - wlo) {
        OrchLog(4, "%s-nat: WAN ports %s and LAN ports %s of app_db rule %d differ in length; passed over\n",
                inst->name, wi[j], li[j], app.id);
        continue;
      }
      // The target takes one of three forms. LAN 80 for WAN 8080 gives the client with :80. The
      // same range on both sides gives the client alone, which keeps the port. LAN 6000:6010 for
      // WAN 5000:5010 gives the client with :6000-6010/5000, so a connection to 5003 arrives at
      // 6003.
      std::string to = r.client;
      bool range = std::strchr(li[j], ':') != nullptr;
      if (!range) {
        to += std::string(":") + li[j];
      } else if (std::strcmp(li[j], wi[j])) {
        // A range onto another range keeps each port's offset from the
        // first WAN port (base port): a plain range target would send every
        // connection to the range's first free port.
        std::string ports(li[j]), wan_ports(wi[j]);
        ports[ports.find(':')] = '-';
        to += ":" + ports + "/" + wan_ports.substr(0, wan_ports.find(':'));
      }
      Ipt dnat("iptables -t nat -A portforwarding-dnat");
      NATAddIfaceMatches(dnat, inst, nullptr, wan, true);
      dnat.Words("-p").Arg(n->protocol).Words("--dport").Arg(wi[j]).Words("-j DNAT --to-destination").Arg(to).Run();
      // The accept names the rule's client: the port is opened for that host
      // alone, not for every host behind the LAN interface.
      Ipt accept("iptables -t filter -A portforwarding-filter");
      NATAddIfaceMatches(accept, inst, lan, wan, false);
      // The filter table sees the packet after its destination was rewritten, so the accept
      // matches the client and the LAN port li[j], where the DNAT line matched the WAN port wi[j].
      accept.Words("-d").Arg(r.client).Words("-p").Arg(n->protocol).Words("--dport").Arg(li[j]).Words("-j ACCEPT").Run();
    }
    std::free(li);
    std::free(wi);
  }
}

// The id goes through Num, so a rule asked for as "007" is answered under rule.7.
std::string RulePrefix(const char *id) { return "NAT.port_forwarding.rule." + std::to_string(Num(id)); }

// The forwarding rule after port_forwarding's first child whose id is id.
TreeNode_s *PfwRuleNode(TreeNode_s *pfw, const std::string &id) {
  // The first child is skipped unseen, so a rule is found here only behind another node. Clash and
  // pfw_ids walk the list in the same way.
  for (TreeNode_s *c = pfw && pfw->child ? pfw->child->next : nullptr; c; c = c->next)
    if (!safe_strcmp(Attr(c, "id"), id.c_str())) return c;
  return nullptr;
}

uint32_t GetRule(Instance_s *inst, UIKeyList_s *resp, TreeNode_s *nat, const char *rest) {
  // rest is "5" for the rule's own values or "5.app_ids" for its applications. An empty id gives
  // 2, an unknown rule 3 and any other suffix 4.
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-nat: Invalid request\n", inst->name);
    return 2;
  }
  TreeNode_s *rule = PfwRuleNode(Child(nat, "port_forwarding"), id);
  if (!rule) {
    OrchLog(4, "%s-nat: Invalid request\n", inst->name);
    return 3;
  }
  std::string prefix = RulePrefix(id.c_str());
  if (!dot) {
    for (const char *a : {"name", "active", "readonly"}) GetRespVal(inst->name, resp, 1, rule, prefix.c_str(), a);
    GetRespVal(inst->name, resp, 0, rule, prefix.c_str(), "client_ip");
    std::string sub = prefix + ".interface";
    for (const char *l : {"lan", "wan"}) GetRespVal(inst->name, resp, 0, Child(rule, "interface"), sub.c_str(), l);
    return 0;
  }
  if (std::strcmp(dot + 1, "app_ids")) {
    OrchLog(4, "%s-nat: Invalid request\n", inst->name);
    return 4;
  }
  int k = 0;
  for (TreeNode_s *c = Child(Child(rule, "app_db"), nullptr); c; c = c->next) {
    std::string key = prefix + ".app_db.rule" + std::to_string(k++);
    QueryAddToResponse(inst->name, resp, key.c_str(), c->value ? c->value : "");
  }
  return 0;
}

// Sets one field of a rule in the transaction copy and refuses a change that would make an enabled
// rule take ports another one has. Disabled rules may overlap, because they are judged when they
// are switched on.
uint32_t SetRule(Instance_s *inst, TreeNode_s *pfw, const char *rest, const char *value) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-nat: Invalid request\n", inst->name);
    return 1;
  }
  TreeNode_s *rule = PfwRuleNode(pfw, id);
  if (!rule) {
    OrchLog(4, "%s-nat: Invalid request\n", inst->name);
    return 2;
  }
  const char *field = dot ? dot + 1 : "";
  const bool active = Num(Attr(rule, "active")) != 0;
  // Judged before the attribute is written, so a refusal leaves nothing to undo. Switching off is
  // not judged.
  if (!std::strcmp(field, "active") && Num(value)) {
    std::string why = Clash(inst, pfw, rule);
    if (!why.empty()) return Refuse(inst, why);
  }
  if (!std::strcmp(field, "name") || !std::strcmp(field, "active") || !std::strcmp(field, "readonly")) {
    // An attribute the rule does not carry is not added.
    if (TreeAttr_s *a = TreeFindAttr(rule, field)) TreeSetAttrValue(a, value);
    return 0;
  }
  if (!std::strcmp(field, "interface.lan") || !std::strcmp(field, "interface.wan")) {
    TreeNode_s *iface = Child(rule, "interface");
    if (!iface) iface = AddNode(rule, "interface", nullptr);
    const char *was = Leaf(iface, field + 10);
    // Copied, because was points into the leaf that SetLeaf is about to change, and the old value
    // is needed if the change is refused.
    std::string old = was ? was : "";
    if (SetLeaf(iface, field + 10, value)) return 1;
    // Clash reads the WAN from the tree, so the new value has to be in place before the test; on a
    // clash the old one is written back.
    std::string why = active ? Clash(inst, pfw, rule) : "";
    if (why.empty()) return 0;
    SetLeaf(iface, field + 10, old.c_str());
    return Refuse(inst, why);
  }
  if (!std::strcmp(field, "client_ip")) {
    // 0.0.0.0 is a new mapping's "no client yet", which is never forwarded.
    if (uint32_t rc = JudgeHost(inst, field, value, true)) return rc;
    return SetLeaf(rule, field, value) ? 1 : 0;
  }
  if (!std::strcmp(field, "app_db")) {
    TreeNode_s *apps = Child(rule, "app_db");
    if (!apps) apps = AddNode(rule, "app_db", nullptr);
    // The application is added first, so that Clash counts its ports, and dropped again when they
    // collide. The key appends; edit_pfw_rule is what empties the list.
    TreeNode_s *added = AddNode(apps, "rule", value);
    if (!added) return 1;
    std::string why = active ? Clash(inst, pfw, rule) : "";
    if (why.empty()) return 0;
    DropNode(added);
    return Refuse(inst, why);
  }
  OrchLog(4, "%s-nat: Unsupported key(%s)\n", inst->name, field);
  return 3;
}

// Limits what can become a node name under masq: "wan-1" passes, "lan-1" does not.
bool MasqName(const char *s) {  // "wan-" and a number
  return !std::strncmp(s, "wan-", 4) && gw_valid_uint(s + 4, 0, 0x7fffffffUL, nullptr);
}

// Room left in one answer datagram after the items already in resp.
size_t Used(const UIKeyList_s *resp) {
  // Adds up the wire size of the items in resp; NATGetConnList counts it against the room of one
  // datagram.
  size_t used = 0;
  for (const UIKey_s *k = resp->head; k; k = k->next) used += UIKeyWireSize(k);
  return used;
}

// The order is that of ConnEntry_s's field array: the protocol, six values of the original
// direction, then the same six of the reply. NATParseConnLine relies on the two halves lying 6
// apart, so both places have to change together.
const char *const kConnFields[] = {"proto",         "orig_src_ip",   "orig_src_port",   "orig_dst_ip",
                                   "orig_dst_port", "orig_packets",  "orig_bytes",      "reply_src_ip",
                                   "reply_src_port", "reply_dst_ip", "reply_dst_port", "reply_packets",
                                   "reply_bytes"};

// Entries first..last, 13 items each; only whole entries that fit one
// datagram, in order: the core's cut of a long answer would split one.
void NATGetConnList(Instance_s *inst, Nat_s *st, UIKeyList_s *resp, int first, int last) {
  const size_t room = COMM_MAX_DATAGRAM - COMM_HEADER_SIZE;
  size_t used = Used(resp);
  int n = 0;
  // n is the entry's position, counted from 1. For 3 to 5, entries 1 and 2 are counted and
  // skipped, 3, 4 and 5 are added, and the loop ends with n at 5. A range that reaches past the
  // end gives the entries there are.
  for (ConnEntry_s *e = st->conns; e && n < last; e = e->next) {
    if (++n < first) continue;
    // The last item before this entry, null when resp is still empty. It lets the 13 new items be
    // measured and, if need be, cut off as one piece.
    UIKey_s *mark = resp->tail;
    for (int f = 0; f < 13; f++) {
      std::string key = std::to_string(n) + "." + kConnFields[f];
      QueryAddToResponse(inst->name, resp, key.c_str(), e->field[f]);
    }
    size_t added = 0;
    for (UIKey_s *k = mark ? mark->next : resp->head; k; k = k->next) added += UIKeyWireSize(k);
    // The items are already linked in, so those after mark are moved to a list of their own and
    // freed, and mark becomes the tail again. The caller can ask anew from the first entry number
    // it did not get.
    if (used + added > room) {
      UIKeyList_s rest = {mark ? mark->next : resp->head, resp->tail};
      if (mark) mark->next = nullptr;
      else resp->head = nullptr;
      resp->tail = mark;
      UIUtilsFreeKeys(&rest);
      return;
    }
    used += added;
  }
}

}  // namespace

namespace security {

ConnEntry_s *NATParseConnLine(const char *text) {
  size_t len = std::strlen(text);
  // One block holds the entry and behind it a copy of the line, into which the fields point, so a
  // single free releases both. calloc leaves next null, which ends the list until another entry is
  // linked.
  auto *e = static_cast<ConnEntry_s *>(std::calloc(1, sizeof(ConnEntry_s) + len + 1));
  if (!e) return nullptr;
  char *line = reinterpret_cast<char *>(e + 1);
  std::memcpy(line, text, len + 1);
  // The word stays for what the line does not give, such as the ports of an icmp entry, and also
  // marks a field as not yet filled for the test below.
  for (const char *&f : e->field) f = "unknown";
  static const char *const kPrefixes[] = {"src=", "dst=", "sport=", "dport=", "packets=", "bytes="};
  // orig_ field index of each prefix; its reply_ twin is 6 further on.
  static const int kOrig[] = {1, 3, 2, 4, 5, 6};
  int token = 0;
  for (char *save = nullptr, *w = strtok_r(line, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save)) {
    // In a conntrack line the third word is the name of the transport protocol, behind the network
    // protocol's name and number.
    if (++token == 3) e->field[0] = w;
    for (int i = 0; i < 6; i++) {
      size_t n = std::strlen(kPrefixes[i]);
      if (std::strncmp(w, kPrefixes[i], n)) continue;
      int at = kOrig[i];
      // A line gives the addresses and ports twice, the original direction first. The first src=
      // goes to field 1; the second finds it filled and goes to 1 + 6 = 7, which is reply_src_ip.
      if (std::strcmp(e->field[at], "unknown")) at += 6;
      e->field[at] = w + n;
      break;
    }
  }
  return e;
}

// Looks through the enabled rules for ports of this one application that another enabled rule of
// the same WAN takes, and returns the first reason found. A rule that does not name the
// application gives no spans and so no clash.
std::string NATAppClash(Instance_s *inst, const char *app_id) {
  TreeNode_s *pfw = Child(TxNode(inst, "nat"), "port_forwarding");
  for (TreeNode_s *c = pfw ? pfw->child : nullptr; c; c = c->next) {
    if (!Named(c, "rule") || !Num(Attr(c, "active"))) continue;
    std::string why = Clash(inst, pfw, c, app_id);
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace security

extern "C" {

// Replaces the snapshot and returns the number of entries, or -1 with an empty list. The old
// entries go first, so a failed read does not leave an outdated table to page through.
int NATReadConnList(Nat_s *st) {
  NATFreeConnList(st);
  std::string path = gw::path("/proc/net/nf_conntrack");
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  int count = 0;
  // tail points at the link to fill next, which keeps the entries in file order without a walk to
  // the end. The entry numbers of conn_list_get follow that order.
  ConnEntry_s **tail = &st->conns;
  while (std::fgets(buf, sizeof buf, f)) {
    ConnEntry_s *e = NATParseConnLine(buf);
    if (!e) {
      NATFreeConnList(st);
      std::fclose(f);
      return -1;
    }
    *tail = e;
    tail = &e->next;
    count++;
  }
  std::fclose(f);
  return count;
}

// next is saved before its entry is freed. conns ends as null, so a second call does nothing, and
// a null st is accepted.
void NATFreeConnList(Nat_s *st) {
  while (st && st->conns) {
    ConnEntry_s *next = st->conns->next;
    std::free(st->conns);
    st->conns = next;
  }
}

// Reads the settings and makes the chains, but runs no builder: the chains stay empty until the
// first interface event or apply. A failed read returns 1 with the chains in place all the same.
int NATInit(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!p->nat) p->nat = new (std::nothrow) Nat_s;
  if (!p->nat) return 1;
  Nat_s *st = p->nat;
  st->cfg = NatConfig();
  int rc = 0;
  if (NATReadConfig(inst, &st->cfg, false) != 0) {
    // A read that stopped halfway may have left some settings behind, so the record goes back to
    // its defaults, where enabled is 0 and the builders add nothing.
    st->cfg = NatConfig();
    OrchLog(3, "%s-nat: Couldn't read config\n", inst->name);
    rc = 1;
  }
  st->next_rule_id = static_cast<int32_t>(NextFreeId(st->cfg.rule_ids));
  // The chains are made whatever the read gave, so every jump to them holds.
  static const char *const kChains[] = {
      "iptables -t filter -X portforwarding-filter", "iptables -t filter -X dmz-filter",
      "iptables -t nat -X nat-masquerade",           "iptables -t nat -X portforwarding-dnat",
      "iptables -t nat -X dmz-dnat",                 "iptables -t filter -X MINIUPNPD",
      "iptables -t nat -X MINIUPNPD",                "iptables -t filter -N portforwarding-filter",
      "iptables -t filter -N dmz-filter",            "iptables -t nat -N nat-masquerade",
      "iptables -t nat -N portforwarding-dnat",      "iptables -t nat -N dmz-dnat",
      "iptables -t filter -N MINIUPNPD",             "iptables -t nat -N MINIUPNPD",
  };
  // Each chain's -X comes before its -N. The results are not looked at, since -X fails when the
  // chain does not exist yet.
  for (const char *cmd : kChains) run_iptables_cmd(cmd);
  return rc;
}

int CreateMasqCmds(Instance_s *inst) {
  Nat_s *st = State(inst);
  if (!st || !st->cfg.enabled) return 0;
  for (const MasqEntry &m : st->cfg.masq) {
    SecurityIface_s *wan = nullptr;
    FindWANIf(inst, m.name.c_str(), &wan);
    // Masquerading needs a device, and the list head stands for all WANs, so it is passed over. A
    // WAN without an address is picked up by the rebuild that EVT_IP_ASSIGNED brings.
    if (!m.enabled || !wan || wan == Priv(inst)->wan_ifaces || !wan->dev[0] || !wan->ip[0]) continue;
    Ipt("iptables -t nat -A nat-masquerade -o").Arg(wan->dev).Words("-j MASQUERADE").Run();
  }
  return 0;
}

int CreatePFwCmds(Instance_s *inst) {
  Nat_s *st = State(inst);
  if (!st || !st->cfg.enabled || !st->cfg.pfw_enabled) return 0;
  for (const auto &r : st->cfg.rules) {
    SecurityIface_s *lan = nullptr, *wan = nullptr;
    FindLANIf(inst, r->lan.c_str(), &lan);
    FindWANIf(inst, r->wan.c_str(), &wan);
    if (!r->active || CheckIfs(lan, wan) != 0 || r->client.empty()) continue;
    // The client passed JudgeHost against any LAN, or while no LAN had an address, and subnets can
    // change afterwards. So it is tested here once more, against the rule's own LAN.
    if (!LanHost(inst, lan, r->client.c_str(), nullptr)) {
      OrchLog(4, "%s-nat: Client %s of rule %d is not a host of its LAN; passed over\n", inst->name,
              r->client.c_str(), r->id);
      continue;
    }
    for (uint32_t i = 0; i < r->app_count; i++)
      if (r->apps[i]) ForwardApp(inst, *r, *r->apps[i], lan, wan);
  }
  return 0;
}

int CreateDMZCmds(Instance_s *inst) {
  Nat_s *st = State(inst);
  if (!st || !st->cfg.enabled || !st->cfg.dmz_enabled || st->cfg.dmz_ip.empty()) return 0;
  SecurityIface_s *lan = nullptr, *wan = nullptr;
  FindLANIf(inst, st->cfg.dmz_lan.c_str(), &lan);
  FindWANIf(inst, st->cfg.dmz_wan.c_str(), &wan);
  if (CheckIfs(lan, wan) != 0) return 0;
  // The read checked just the form of the address. Whether it lies in the LAN's subnet depends on
  // the interfaces of this moment, and a later event tries again.
  if (!LanHost(inst, lan, st->cfg.dmz_ip.c_str(), nullptr)) {
    OrchLog(4, "%s-nat: DMZ host %s is not a host of its LAN; passed over\n", inst->name, st->cfg.dmz_ip.c_str());
    return 0;
  }
  for (const char *proto : {"tcp", "udp"}) {
    Ipt dnat("iptables -t nat -A dmz-dnat");
    NATAddIfaceMatches(dnat, inst, nullptr, wan, true);
    // The target names no port, so a connection keeps the one it came for. Lines are written for
    // tcp and udp; other protocols are not sent to the DMZ host.
    dnat.Words("-p").Arg(proto).Words("--dport 0:65535 -j DNAT --to-destination").Arg(st->cfg.dmz_ip).Run();
    Ipt accept("iptables -t filter -A dmz-filter");
    NATAddIfaceMatches(accept, inst, lan, wan, false);
    accept.Words("-d").Arg(st->cfg.dmz_ip).Words("-p").Arg(proto).Words("--dport 0:65535 -j ACCEPT").Run();
  }
  return 0;
}

// Builds all five chains again from the record in memory, because their lines name devices and the
// host tests depend on LAN addresses. The settings are not read here.
int32_t NATEventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  if (!State(inst)) return 1;
  switch (e->type) {
    case EVT_IFACE_UP:
    case EVT_IFACE_DOWN:
    case EVT_IP_ASSIGNED:
    case EVT_IP_RELEASED:
      Rebuild(inst, {kPfwFilter, kDmzFilter, kMasq, kPfwDnat, kDmzDnat}, {"nat-masquerade", "portforwarding", "dmz"});
      return 0;
    default:
      OrchLog(4, "%s-nat: Unsupported Event(%s)\n", inst->name, EMgrReturnEventString(e->type));
      return 1;
  }
}

// The value of apply picks msq, pfw or dmz; another or an empty one rebuilds all five chains. A
// failed read returns 1 before a chain is flushed.
uint32_t NATCommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  Nat_s *st = State(inst);
  const char *v = value ? value : "";
  if (st && !std::strcmp(key, "apply")) {
    if (ReadAgain(inst, st) != 0) return 1;
    if (!std::strcmp(v, "msq"))
      Rebuild(inst, {kMasq}, {"nat-masquerade"});
    else if (!std::strcmp(v, "pfw"))
      Rebuild(inst, {kPfwDnat, kPfwFilter}, {"portforwarding"});
    else if (!std::strcmp(v, "dmz"))
      Rebuild(inst, {kDmzDnat, kDmzFilter}, {"dmz"});
    else
      Rebuild(inst, {kMasq, kPfwDnat, kPfwFilter, kDmzDnat, kDmzFilter}, {"nat-masquerade", "portforwarding", "dmz"});
    return 0;
  }
  if (st && !std::strcmp(key, "stop")) {
    // With no groups named the chains are left empty but in place, so the jumps to them still
    // hold.
    Rebuild(inst, {kPfwFilter, kDmzFilter, kMasq, kPfwDnat, kDmzDnat}, {});
    return 0;
  }
  OrchLog(4, "%s-nat: Unsupported command(%s)\n", inst->name, key);
  return 1;
}

// Counts and ids come from the applied record. The snapshot needs its calls in order:
// conn_list_read, then conn_list_get for each page, then conn_list_free. A get without a read
// finds an empty list and adds nothing.
uint32_t NATQueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *value) {
  Nat_s *st = State(inst);
  if (!st) return 0;
  std::string v;
  if (!std::strcmp(key, "pfw_count")) {
    QueryAddToResponse(inst->name, resp, "NAT.pfw_count", std::to_string(st->cfg.rules.size()).c_str());
  } else if (!std::strcmp(key, "new_pfw_id")) {
    // Counts up with each query, so two rules prepared before one apply get different ids, for
    // example 4 and then 5.
    QueryAddToResponse(inst->name, resp, "NAT.new_pfw_id", std::to_string(st->next_rule_id++).c_str());
  } else if (!std::strcmp(key, "app_count")) {
    int32_t id = Num(value);
    uint32_t count = 0;
    for (const auto &r : st->cfg.rules)
      if (r->id == id) {
        count = r->app_count;
        break;
      }
    std::string k = "NAT.port_forwarding.rule." + std::to_string(id) + ".app_count";
    QueryAddToResponse(inst->name, resp, k.c_str(), std::to_string(count).c_str());
  } else if (!std::strcmp(key, "conn_list_read")) {
    // A count of -1 tells the caller that the table could not be read.
    QueryAddToResponse(inst->name, resp, "NAT.conn_list_read.count", std::to_string(NATReadConnList(st)).c_str());
  } else if (!std::strcmp(key, "conn_list_free")) {
    NATFreeConnList(st);
    QueryAddToResponse(inst->name, resp, "NAT.conn_list_free.response", "0");
  } else if (!std::strcmp(key, "conn_list_get")) {
    std::string range = value ? value : "";
    uint32_t count = 0;
    char **parts = nullptr;
    Tokenize(range.data(), '-', &count, &parts);
    // count is tested before parts is indexed, and the numbers are taken before the array is
    // freed. "21-40" asks for entries 21 to 40, "7" gives -1 for the missing end and "0-5" gives
    // -2, as entries count from 1.
    bool missing = !value || count < 2 || !parts[0][0] || !parts[1][0];
    int first = missing ? 0 : Num(parts[0]), last = missing ? 0 : Num(parts[1]);
    std::free(parts);
    if (missing) return static_cast<uint32_t>(-1);
    if (first < 1 || last < first) return static_cast<uint32_t>(-2);
    NATGetConnList(inst, st, resp, first, last);
  }
  return 0;
}

// Answers from the transaction copy, so edits show here before an apply, while NATQueryHnd keeps
// giving the applied counts.
uint32_t NATGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  TreeNode_s *nat = TxNode(inst, "nat");
  if (!std::strcmp(key, "settings")) {
    GetRespVal(inst->name, resp, 0, nat, "NAT", "enabled");
    GetRespVal(inst->name, resp, 0, Child(nat, "port_forwarding"), "NAT.port_forwarding", "enabled");
    GetRespVal(inst->name, resp, 0, Child(nat, "dmz"), "NAT.dmz", "enabled");
    return 0;
  }
  if (!std::strncmp(key, "masq.", 5)) {
    // A WAN without a masq node adds nothing and still returns 0, so the caller tells it from a
    // disabled one by the missing item.
    TreeNode_s *m = Child(Child(nat, "masq"), key + 5);
    if (m) {
      std::string item = std::string("NAT.") + key;
      QueryAddToResponse(inst->name, resp, item.c_str(), m->value ? m->value : "");
    }
    return 0;
  }
  if (!std::strcmp(key, "pfw_ids")) {
    TreeNode_s *pfw = Child(nat, "port_forwarding");
    int k = 0;
    // Leaves out the first child as PfwRuleNode does, so the list and the requests for single
    // rules see the same nodes.
    for (TreeNode_s *c = pfw && pfw->child ? pfw->child->next : nullptr; c; c = c->next) {
      std::string item = "NAT.port_forwarding.rule.id" + std::to_string(k++);
      const char *id = Attr(c, "id");
      QueryAddToResponse(inst->name, resp, item.c_str(), id ? id : "");
    }
    return 0;
  }
  if (!std::strcmp(key, "dmz")) {
    TreeNode_s *dmz = Child(nat, "dmz");
    GetRespVal(inst->name, resp, 0, dmz, "NAT.dmz", "enabled");
    GetRespVal(inst->name, resp, 0, dmz, "NAT.dmz", "dmz_ip");
    GetRespVal(inst->name, resp, 0, Child(dmz, "interface"), "NAT.dmz.interface", "lan");
    GetRespVal(inst->name, resp, 0, Child(dmz, "interface"), "NAT.dmz.interface", "wan");
    return 0;
  }
  if (!std::strncmp(key, "port_forwarding.rule.", 21)) return GetRule(inst, resp, nat, key + 21);
  OrchLog(4, "%s-nat: Unsupported key(%s)\n", inst->name, key);
  return 5;
}

// Changes the transaction copy alone; record and chains follow with an apply. The codes depend on
// the key, and a refused value gives COMM_STATUS_BAD_VALUE from SetRule or JudgeHost.
uint32_t NATSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *nat = TxNode(inst, "nat");
  const char *v = value ? value : "";
  if (!nat) {
    OrchLog(4, "%s-nat: Unsupported key(%s)\n", inst->name, key);
    return 5;
  }
  if (!std::strcmp(key, "enabled")) return SetLeaf(nat, "enabled", v);
  if (!std::strncmp(key, "masq.", 5) && MasqName(key + 5)) {
    TreeNode_s *masq = Child(nat, "masq");
    return masq ? SetLeaf(masq, key + 5, v) : 0;
  }
  if (!std::strncmp(key, "del_masq.", 9) && MasqName(key + 9)) {
    DropNode(Child(Child(nat, "masq"), key + 9));
    return 0;
  }
  TreeNode_s *pfw = Child(nat, "port_forwarding");
  if (!std::strcmp(key, "new_pfw_rule")) {
    // An id already in use is refused with -1: PfwRuleNode returns the first match, so a second
    // rule with that id could not be reached.
    for (TreeNode_s *c = Child(pfw, "rule"); c; c = c->next)
      if (!safe_strcmp(Attr(c, "id"), v)) return static_cast<uint32_t>(-1);
    TreeNode_s *tmpl = Child(Child(Child(nat, "defaults"), "port_forwarding"), "rule");
    // Without a template or a port_forwarding node rule stays null and the request ends with 1.
    // The copy belongs to this function until TreeAddChild succeeds.
    TreeNode_s *rule = tmpl && pfw ? TreeCopyNode(tmpl) : nullptr;
    if (!rule || SetAttr(rule, "id", v) != 0 || TreeAddChild(pfw, rule) != 0) {
      TreeDeleteNode(rule);
      OrchLog(3, "%s-nat: Failed to create rule node\n", inst->name);
      return 1;
    }
    return 0;
  }
  if (!std::strcmp(key, "del_pfw_rule") || !std::strcmp(key, "edit_pfw_rule")) {
    // An edit keeps the rule with its attributes, interfaces and client but empties its
    // application list, so the app_db sets that follow start from nothing.
    bool del = key[0] == 'd';
    TreeNode_s *rule = nullptr;
    for (TreeNode_s *c = pfw ? pfw->child : nullptr; c && !rule; c = c->next)
      if (!safe_strcmp(Attr(c, "id"), v)) rule = c;
    if (!rule) {
      OrchLog(3, del ? "%s-nat: Failed to delete rule node\n" : "%s-nat: Failed to delete protocol nodes\n",
              inst->name);
      return 1;
    }
    if (del) {
      DropNode(rule);
    } else if (TreeNode_s *apps = Child(rule, "app_db")) {
      while (apps->child) DropNode(apps->child);
    }
    return 0;
  }
  if (!std::strncmp(key, "port_forwarding.", 16)) {
    const char *rest = key + 16;
    if (!std::strcmp(rest, "enabled")) return SetLeaf(pfw, "enabled", v);
    if (!std::strncmp(rest, "rule.", 5)) return SetRule(inst, pfw, rest + 5, v);
    OrchLog(4, "%s-nat: Unsupported key(%s)\n", inst->name, key);
    return 4;
  }
  TreeNode_s *dmz = Child(nat, "dmz");
  if (!std::strcmp(key, "dmz.enabled")) return SetLeaf(dmz, "enabled", v);
  if (!std::strcmp(key, "dmz.interface.lan") || !std::strcmp(key, "dmz.interface.wan")) {
    TreeNode_s *iface = Child(dmz, "interface");
    if (!iface) iface = AddNode(dmz, "interface", nullptr);
    return SetLeaf(iface, key + 14, v);
  }
  if (!std::strcmp(key, "dmz.dmz_ip")) {
    // none_ok is false: a forwarding rule may wait for its client, but the DMZ takes no such
    // placeholder and is switched off by dmz.enabled instead.
    if (uint32_t rc = JudgeHost(inst, key, v, false)) return rc;
    return SetLeaf(dmz, "dmz_ip", v);
  }
  OrchLog(4, "%s-nat: Unsupported key(%s)\n", inst->name, key);
  return 5;
}

}  // extern "C"
