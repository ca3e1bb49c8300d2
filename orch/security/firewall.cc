// FW: the firewall of settings/firewall rendered into five chains of the
// filter table: input-logger and forward-logger (stateful inspection per
// WAN connection), accesscontrol-filter, macfilter-filter, antidos-filter.
// Each chain is changed only by a flush and a rebuild from the state read
// from the committed configuration.
//
// The state is replaced only by a complete read: an "apply" whose read
// fails keeps the state and the chains, so the next interface event builds
// the same rules again (the WAN side never opens because a rule could not
// be read). At start a rule that cannot be read is passed over and the rest
// comes up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"

namespace {

// Turns the committed firewall settings into iptables rules and serves the requests that read and
// edit those settings. FWInit creates the chains and reads a Firewall_s record; the Create
// functions turn that record and the current interfaces into commands, and add nothing while the
// firewall is disabled. Events rebuild chains from the record as it stands, while an apply first
// swaps in a fresh read. The get and set handlers work on the transaction copy of the tree, so an
// edit leaves record and chains alone until it is committed and applied.
constexpr int kMaxApps = 16;
constexpr int kMaxHitcount = 20;  // the recent match's list depth

struct SpiEntry {
  std::string name;  // WAN instance
  bool enabled;
};

// One access-control rule as ReadRule fills it. It owns the client lists, which its destructor
// frees, so a plain copy would free them twice; holding the rules by unique_ptr lets the vector
// move them without copying.
struct AccessRule {
  int32_t id = 0;
  std::string name;
  int32_t active = 0;
  std::string lan, wan;
  int32_t all_traffic_blocked = 0;
  uint32_t client_count = 0;
  SecurityClients_s clients{};
  // Slots in use, at most kMaxApps; slot i of app_ids and of apps stands for the same application.
  uint32_t app_count = 0;
  int32_t app_ids[kMaxApps] = {};
  // Obtained through the app_cache of the same Firewall_s and not owned by the rule. Rules and
  // cache must be replaced together, as ReadAgain does.
  security::AppCmdCache *apps[kMaxApps] = {};
  bool has_schedule = false;
  SecuritySchedule_s schedule{};
  ~AccessRule() { FreeClients(&clients); }
};

// Index 0, 1 and 2 of period and threshold follow the order of kProtos, so the three arrays have
// to change together.
struct AntidosRule {
  int32_t id = 0;
  int32_t active = 0;
  std::string name;        // interface instance
  std::string period[3];   // tcp, udp, icmp
  // Stored as read; CreateACAntidosCmds accepts 1 to kMaxHitcount and passes over the rest.
  int32_t threshold[3] = {};
};

// These words serve as node names in the settings, as arguments of -p and as the last part of the
// recent-list names.
const char *const kProtos[] = {"tcp", "udp", "icmp"};

}  // namespace

// Holds what the chains are built from. The defaults stand for off or empty, so a fresh record
// yields no commands.
struct Firewall_s {
  uint32_t enabled = 0;
  security::AppCache app_cache;
  std::vector<SpiEntry> spi;
  uint32_t ac_enabled = 0;
  uint32_t acr_count = 0;
  // The id offered for a new rule. It changes with a read of the settings, so repeated queries in
  // between get the same number.
  uint32_t new_acr_id = 0;
  std::vector<std::unique_ptr<AccessRule>> rules;
  uint32_t mac_enabled = 0;
  uint32_t mac_count = 0;
  std::vector<std::string> macs;
  uint32_t dos_enabled = 0;
  std::vector<AntidosRule> dos_rules;
  // Nonzero once EVT_SNTP_UPDATE has come in. It does not come from the settings, so a new record
  // has to be given the old value.
  uint32_t time_valid = 0;
  std::vector<int32_t> rule_ids;  // every access-control rule's id, read or passed over
};

using namespace security;

namespace {

// Null until FWInit has made the record. Builders then do nothing, while the event handler returns
// an error.
Firewall_s *State(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  return p ? p->fw : nullptr;
}

// Works from rule_ids and not from rules: a rule that was passed over still stands in the
// settings, and its id must not be given out again.
void FWNextRuleId(Firewall_s *st) { st->new_acr_id = NextFreeId(st->rule_ids); }

// Stops at the first application that cannot be resolved; the caller then gives up the whole rule
// instead of blocking part of its list.
int FWResolveBlockedApps(TreeNode_s *app_db, Firewall_s *st, AccessRule *rule) {
  for (uint32_t i = 0; i < rule->app_count; i++)
    if (!(rule->apps[i] = CachedApp(app_db, st->app_cache, rule->app_ids[i]))) return 1;
  return 0;
}

// One access_control/rule: 0, 1 when the rule cannot be used (logged), 2
// when it is passed over for a value that is not of its form (logged).
int ReadRule(const char *inst, TreeNode_s *app_db, Firewall_s *st, TreeNode_s *node, AccessRule *r) {
  // The id is read before anything can fail, because the caller records it whatever the result.
  r->id = Num(Attr(node, "id"));
  const char *name = Attr(node, "name");
  r->name = name ? std::string(name).substr(0, 63) : "";
  r->active = Num(Attr(node, "active"));
  TreeNode_s *iface = Child(node, "interface");
  if (!iface) {
    OrchLog(3, "Couldn't find interface config for rule %d\n", r->id);
    return 1;
  }
  const char *lan = Leaf(iface, "lan"), *wan = Leaf(iface, "wan");
  r->lan = lan ? std::string(lan).substr(0, 31) : "";
  r->wan = wan ? std::string(wan).substr(0, 31) : "";
  TreeNode_s *clients = Child(node, "blocked_clients");
  if (!clients) {
    OrchLog(3, "Couldn't find blocked_clients section\n");
    return 1;
  }
  r->client_count = ReadClients(inst, "ac", clients, r->id, &r->clients);
  // This leaf is required, as it chooses between the two forms of BuildRule. With 0 and no
  // blocked_applications the rule is kept but yields no commands.
  const char *all = Leaf(node, "all_traffic_blocked");
  if (!all) {
    OrchLog(3, "Couldn't find all_traffic_blocked section\n");
    return 1;
  }
  r->all_traffic_blocked = Num(all);
  if (TreeNode_s *apps = Child(node, "blocked_applications")) {
    for (TreeNode_s *c = apps->child; c; c = c->next) {
      // With 17 applications listed, 16 are kept and the loop ends at the seventeenth, so
      // app_count stays within both arrays.
      if (r->app_count == kMaxApps) {
        OrchLog(4, "%s-ac: Rule %d blocks more than %d applications; the rest are passed over\n", inst, r->id,
                kMaxApps);
        break;
      }
      r->app_ids[r->app_count++] = Num(c->value);
    }
    if (r->app_count > 0 && FWResolveBlockedApps(app_db, st, r) != 0) {
      OrchLog(3, "Couldn't configure blocked_app rules\n");
      return 1;
    }
  }
  // The schedule's result is the rule's result, so a rule whose schedule is refused is not kept as
  // one that holds at all hours.
  return ReadSchedule(inst, "ac", node, r->id, &r->has_schedule, &r->schedule);
}

// Reads the committed settings/firewall into st (a fresh record). strict
// (apply): a rule that cannot be used fails the read (3), a missing spi node
// too (1). Otherwise (start) both are passed over and the rest is read.
int FWReadConfig(Instance_s *inst, Firewall_s *st, bool strict) {
  TreeNode_s *fw = ConfigReadInstance(inst->name, "settings/firewall");
  if (!fw) return 1;
  int rc = 0;
  st->enabled = Flag(Leaf(fw, "enabled"));
  TreeNode_s *spi = Child(fw, "spi");
  if (!spi) {
    OrchLog(3, "%s: Couldn't find SPI config\n", inst->name);
    if (strict) {
      ConfigFree(fw);
      return 1;
    }
  }
  // Without an spi node, which a start tolerates, the list stays empty. A value of 0 or less
  // counts as disabled.
  for (TreeNode_s *c = spi ? spi->child : nullptr; c; c = c->next)
    if (c->value && c->name) st->spi.push_back({c->name, Num(c->value) > 0});
  TreeNode_s *ac = Child(fw, "access_control");
  st->ac_enabled = Flag(Leaf(ac, "enabled"));
  // Read once for all the rules and released after the loop; from then on they reach their
  // applications through app_cache.
  TreeNode_s *app_db = ConfigReadInstance(inst->name, "settings/app_db");
  for (TreeNode_s *c = ac ? ac->child : nullptr; c && !rc; c = c->next) {
    if (!Named(c, "rule")) continue;
    auto rule = std::make_unique<AccessRule>();
    // 0 keeps the rule. 1 ends a strict read with code 3 and is otherwise logged. 2 leaves the
    // rule out in both modes without failing an apply.
    int r = ReadRule(inst->name, app_db, st, c, rule.get());
    // Recorded before the result is looked at: when rule 2 of 1, 2 and 3 is passed over, 2 still
    // counts as taken.
    st->rule_ids.push_back(rule->id);
    if (r == 1 && strict) {
      rc = 3;
    } else if (r == 0) {
      st->rules.push_back(std::move(rule));
      st->acr_count++;
    } else if (r == 1) {
      OrchLog(4, "%s-ac: Access-control rule %d passed over\n", inst->name, rule->id);
    }
  }
  ConfigFree(app_db);
  if (rc) {
    ConfigFree(fw);
    return rc;
  }
  FWNextRuleId(st);
  TreeNode_s *mf = Child(fw, "macfilter");
  st->mac_enabled = Flag(Leaf(mf, "enabled"));
  for (TreeNode_s *c = Child(Child(mf, "filtered"), nullptr); c; c = c->next) {
    if (!Named(c, "mac")) continue;
    // A malformed address is left out even under strict, so the other addresses still get their
    // drop rules. mac_count below counts the accepted ones.
    if (!gw_valid_mac(c->value)) {
      OrchLog(4, "%s-ac: Invalid filtered MAC address passed over\n", inst->name);
      continue;
    }
    st->macs.push_back(c->value);
  }
  st->mac_count = static_cast<uint32_t>(st->macs.size());
  TreeNode_s *dos = Child(fw, "antidos");
  st->dos_enabled = Flag(Leaf(dos, "enabled"));
  for (TreeNode_s *c = dos ? dos->child : nullptr; c; c = c->next) {
    if (!Named(c, "rule")) continue;
    AntidosRule r;
    r.id = Num(Attr(c, "id"));
    r.active = Num(Attr(c, "active"));
    const char *name = Attr(c, "name");
    r.name = name ? std::string(name).substr(0, 31) : "";
    for (int i = 0; i < 3; i++) {
      TreeNode_s *p = Child(c, kProtos[i]);
      const char *period = Leaf(p, "period");
      // A missing period is stored as an empty text, which PeriodToSeconds turns into 0, so the
      // limit is passed over when the chain is built.
      r.period[i] = period ? std::string(period).substr(0, 7) : "";
      r.threshold[i] = Num(Leaf(p, "threshold"));
    }
    st->dos_rules.push_back(std::move(r));
  }
  ConfigFree(fw);
  return 0;
}

// 0 means an unknown unit, not a window of no length, and tells CreateACAntidosCmds to leave the
// limit out.
int PeriodToSeconds(const std::string &unit) {
  if (unit == "sec") return 1;
  if (unit == "min") return 60;
  if (unit == "hour") return 3600;
  return 0;
}

// Chains are flushed by name but filled by group: "loggers" stands for forward-logger and
// input-logger together. All flushes come before the first install, so no new rule is flushed
// away. An empty group list leaves the chains empty, as stop needs.
void Rebuild(Instance_s *inst, std::initializer_list<const char *> chains, std::initializer_list<const char *> groups) {
  for (const char *c : chains) ChainFlush(inst, c, SEC_TABLE_FILTER);
  for (const char *g : groups) ChainInstall(inst, g);
}

// Adds one DROP for each usable destination port entry of the blocked applications, on top of the
// matches already in client. Ports "80,443" of a tcp command give two iptables commands.
void CreateACAppCmds(const AccessRule &r, const Ipt &client) {
  for (uint32_t i = 0; i < r.app_count; i++) {
    if (!r.apps[i]) continue;
    for (const AppDbCommand_s *n = r.apps[i]->chain; n; n = n->next) {
      // A match on --dport needs a protocol with ports, so icmp commands are passed over.
      if (!std::strcmp(n->protocol, "icmp")) continue;
      std::string ports(n->wan_ports);
      uint32_t count = 0;
      char **items = nullptr;
      // Tokenize cuts the text in place and items points into it. It therefore gets a copy: the
      // cached command is needed whole at the next rebuild.
      Tokenize(ports.data(), ',', &count, &items);
      for (uint32_t k = 0; k < count; k++) {
        // Port and protocol become iptables arguments. An entry that fails either test is skipped,
        // and the other ports still go in.
        if (!ValidPortItem(items[k]) ||
            !(std::strcmp(n->protocol, "tcp") == 0 || std::strcmp(n->protocol, "udp") == 0)) {
          OrchLog(4, "Invalid port of app_db rule %d passed over\n", r.apps[i]->id);
          continue;
        }
        Ipt(client).Words("-p").Arg(n->protocol).Words("--dport").Arg(items[k]).Words("-j DROP").Run();
      }
      std::free(items);
    }
  }
}

// Access-control rule commands of one rule.
void BuildRule(Instance_s *inst, Firewall_s *st, const AccessRule &r) {
  // Names are resolved at each build and not at the read, because devices and addresses change in
  // between. An inactive rule, or a pair of interfaces that CheckIfs refuses, adds nothing.
  SecurityIface_s *lan = nullptr, *wan = nullptr;
  FindLANIf(inst, r.lan.c_str(), &lan);
  FindWANIf(inst, r.wan.c_str(), &wan);
  if (!r.active || CheckIfs(lan, wan) != 0) return;
  // base gathers what the rule's commands share: chain, schedule and interfaces. Client matches
  // and targets are added to copies, so one client's match does not carry over to the next.
  Ipt base("iptables -t filter -A accesscontrol-filter");
  if (r.has_schedule) {
    // The time match is only as good as the clock, so a scheduled rule waits for it.
    // EVT_SNTP_UPDATE sets time_valid and rebuilds this chain, which brings the rule in.
    if (!st->time_valid) {
      OrchLog(7, "SNTP did not update. Do not add scheduled rule for firewall.\n");
      return;
    }
    base.Words("-m time --timestart").Arg(r.schedule.start_time).Words("--timestop").Arg(r.schedule.end_time);
    base.Words("--days").Arg(r.schedule.days);
  }
  SecurityPrivate_s *p = Priv(inst);
  // The head of each list stands for all its interfaces, so the match is left out for it. Blocked
  // traffic enters from the LAN and leaves by the WAN, hence -i for one and -o for the other.
  if (lan != p->lan_ifaces) base.Words("-i").Arg(lan->dev);
  if (wan != p->wan_ifaces) base.Words("-o").Arg(wan->dev);
  // With all_traffic_blocked a client gets one plain DROP and the application list is not looked
  // at. Otherwise two addresses and one application with two tcp ports give four commands.
  auto client = [&](const Ipt &c) {
    if (r.all_traffic_blocked)
      Ipt(c).Words("-j DROP").Run();
    else
      CreateACAppCmds(r, c);
  };
  // Addresses, MACs and ranges get commands of their own, so matching one of them is enough to be
  // dropped. A rule without clients adds nothing, not a drop for everybody.
  for (const SecurityAddr_s *a = r.clients.ips; a; a = a->next) client(Ipt(base).Words("-s").Arg(a->addr));
  for (const SecurityAddr_s *a = r.clients.macs; a; a = a->next)
    client(Ipt(base).Words("-m mac --mac-source").Arg(a->addr));
  for (const SecurityRange_s *a = r.clients.ranges; a; a = a->next)
    client(Ipt(base).Words("-m iprange --src-range").Arg(std::string(a->start) + "-" + a->end));
}

// Reads into a separate record and moves it over st after success. A failure returns before st is
// touched, and FWCommandHnd then leaves the chains alone too.
uint32_t ReadAgain(Instance_s *inst, Firewall_s *st) {
  auto fresh = std::make_unique<Firewall_s>();
  if (FWReadConfig(inst, fresh.get(), true) != 0) {
    OrchLog(3, "%s-ac: Couldn't read config\n", inst->name);
    return 1;
  }
  // Without this line an apply would take out the scheduled rules until the next SNTP event.
  fresh->time_valid = st->time_valid;
  *st = std::move(*fresh);
  return 0;
}

// ---- Get and Set helpers ----

uint32_t GetAcRule(Instance_s *inst, UIKeyList_s *resp, TreeNode_s *fw, const char *rest) {
  // rest is an id, alone or with a list name: "5" answers with the rule's own values, "5.b_ips"
  // with its blocked addresses.
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-ac: Invalid request\n", inst->name);
    return 2;
  }
  TreeNode_s *rule = RuleWithAttr(Child(fw, "access_control"), "id", id.c_str());
  if (!rule) {
    OrchLog(4, "%s-ac: Invalid request\n", inst->name);
    return 3;
  }
  int n = Num(id.c_str());
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "FWL.access_control.rule.%d", n);
  if (!dot) {
    GetRespVal(inst->name, resp, 1, rule, prefix, "name");
    GetRespVal(inst->name, resp, 1, rule, prefix, "active");
    GetRespVal(inst->name, resp, 0, rule, prefix, "all_traffic_blocked");
    std::string sub = std::string(prefix) + ".interface";
    GetRespVal(inst->name, resp, 0, Child(rule, "interface"), sub.c_str(), "lan");
    GetRespVal(inst->name, resp, 0, Child(rule, "interface"), sub.c_str(), "wan");
    if (TreeNode_s *s = Child(rule, "schedule")) {
      sub = std::string(prefix) + ".schedule";
      for (const char *leaf : {"days", "start_time", "end_time"}) GetRespVal(inst->name, resp, 0, s, sub.c_str(), leaf);
    }
    return 0;
  }
  const char *what = dot + 1;
  // Maps the request's name to the node name under blocked_clients. A name that is neither one of
  // these nor b_apps adds nothing and still returns 0.
  const char *kind = !std::strcmp(what, "b_ips")      ? "ip"
                     : !std::strcmp(what, "b_ranges") ? "ip_range"
                     : !std::strcmp(what, "b_macs")   ? "mac"
                                                      : nullptr;
  char key[192];
  int k = 0;
  if (kind) {
    for (TreeNode_s *c = Child(Child(rule, "blocked_clients"), nullptr); c; c = c->next) {
      if (!Named(c, kind)) continue;
      // k advances for children of the wanted kind alone, so the answer counts 0, 1, 2 without
      // gaps even when other kinds stand between them.
      std::snprintf(key, sizeof key, "%s.blocked_clients.%s%d", prefix, kind, k++);
      QueryAddToResponse(inst->name, resp, key, c->value ? c->value : "");
    }
  } else if (!std::strcmp(what, "b_apps")) {
    for (TreeNode_s *c = Child(Child(rule, "blocked_applications"), nullptr); c; c = c->next) {
      std::snprintf(key, sizeof key, "%s.blocked_applications.rule%d", prefix, k++);
      QueryAddToResponse(inst->name, resp, key, c->value ? c->value : "");
    }
  }
  return 0;
}

// Picks the defaults by the first three letters: "wan-0" takes the wan node and "lan-0" the lan
// node. Other names, an empty one included, have no template.
TreeNode_s *AntidosTemplate(TreeNode_s *dos, const std::string &name) {
  TreeNode_s *defaults = Child(dos, "defaults");
  if (!name.compare(0, 3, "wan")) return Child(defaults, "wan");
  if (!name.compare(0, 3, "lan")) return Child(defaults, "lan");
  return nullptr;
}

// Answers with the rule of this name or, when there is none, with the template's values, which are
// those SetAntidos would start from. Returns 1 when there is no template either.
uint32_t GetAntidos(Instance_s *inst, UIKeyList_s *resp, TreeNode_s *fw, const std::string &name) {
  TreeNode_s *dos = Child(fw, "antidos");
  TreeNode_s *src = RuleWithAttr(dos, "name", name.c_str());
  char key[128];
  std::snprintf(key, sizeof key, "FWL.antidos.%s.active", name.c_str());
  if (src) {
    const char *a = Attr(src, "active");
    if (a) QueryAddToResponse(inst->name, resp, key, a);
  } else {
    src = AntidosTemplate(dos, name);
    if (!src) return 1;
    // SetAntidos makes a new rule active, so the answer for a rule still to be made says 1 as
    // well.
    QueryAddToResponse(inst->name, resp, key, "1");
  }
  for (const char *proto : kProtos) {
    std::snprintf(key, sizeof key, "FWL.antidos.%s.%s", name.c_str(), proto);
    GetRespVal(inst->name, resp, 0, Child(src, proto), key, "period");
    GetRespVal(inst->name, resp, 0, Child(src, proto), key, "threshold");
  }
  return 0;
}

// Limits what can become a node name under spi: "wan-2" passes, "lan-0" does not.
bool SpiName(const char *s) {  // "wan-" and a number
  return !std::strncmp(s, "wan-", 4) && gw_valid_uint(s + 4, 0, 0x7fffffffUL, nullptr);
}

// Changes one field of a rule that exists in the transaction copy. 1 stands for an empty id or a
// failed write, 2 for an unknown rule and 3 for an unsupported field; client and schedule fields
// return the code of SetClientOrSchedule.
uint32_t SetAcRule(Instance_s *inst, TreeNode_s *fw, const char *rest, const char *value) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-ac: Invalid request\n", inst->name);
    return 1;
  }
  TreeNode_s *rule = RuleWithAttr(Child(fw, "access_control"), "id", id.c_str());
  if (!rule) {
    OrchLog(4, "%s-ac: Invalid request\n", inst->name);
    return 2;
  }
  const char *field = dot ? dot + 1 : "";
  if (!std::strcmp(field, "name") || !std::strcmp(field, "active")) return SetAttr(rule, field, value) ? 1 : 0;
  if (!std::strcmp(field, "interface.lan") || !std::strcmp(field, "interface.wan")) {
    TreeNode_s *iface = Child(rule, "interface");
    if (!iface) iface = AddNode(rule, "interface", nullptr);
    return SetLeaf(iface, field + 10, value) ? 1 : 0;
  }
  if (!std::strcmp(field, "all_traffic_blocked")) return SetLeaf(rule, field, value) ? 1 : 0;
  if (!std::strcmp(field, "blocked_applications.rule")) {
    TreeNode_s *apps = Child(rule, "blocked_applications");
    if (!apps) apps = AddNode(rule, "blocked_applications", nullptr);
    // Appends, so sending the key three times lists three applications. An edit_acr_rule
    // beforehand empties the list.
    return AddNode(apps, "rule", value) ? 0 : 1;
  }
  // -1 means the field is not one of the client or schedule fields; any other value is the
  // finished result.
  int rc = SetClientOrSchedule(inst->name, "ac", rule, field, value);
  if (rc != -1) return static_cast<uint32_t>(rc);
  OrchLog(4, "%s-ac: Unsupported key(%s)\n", inst->name, field);
  return 3;
}

// Sets one value of an interface's rule, making the rule from its template the first time. The
// antidos node must exist, which FWSetHandler checks before the call.
uint32_t SetAntidos(TreeNode_s *fw, const char *rest, const char *value) {
  TreeNode_s *dos = Child(fw, "antidos");
  const char *dot = std::strchr(rest, '.');
  std::string name = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  TreeNode_s *rule = RuleWithAttr(dos, "name", name.c_str());
  if (!rule) {
    TreeNode_s *tmpl = AntidosTemplate(dos, name);
    if (!tmpl) return 1;
    // The copy is renamed because FWReadConfig looks for children called rule, not wan or lan. It
    // belongs to this function until TreeAddChild succeeds, so each failure before that deletes
    // it.
    rule = TreeCopyNode(tmpl);
    if (!rule || TreeSetNodeName(rule, "rule") != 0) {
      TreeDeleteNode(rule);
      return 2;
    }
    int count = 0;
    for (TreeNode_s *c = dos->child; c; c = c->next) count += Named(c, "rule");
    char id[16];
    std::snprintf(id, sizeof id, "%d", count + 1);
    TreeAttr_s *a;
    while ((a = rule->attr)) {  // a template's own attributes are not the rule's
      TreeRemoveAttr(rule, a);
      TreeDeleteAttr(a);
    }
    // The code tells which attribute failed: 2 for id, 3 for name, 4 for active. All three are set
    // before the node is attached, so no half-made rule shows up in the tree.
    uint32_t code = SetAttr(rule, "id", id) ? 2 : SetAttr(rule, "name", name.c_str()) ? 3
                                              : SetAttr(rule, "active", "1")         ? 4
                                                                                     : 0;
    if (code || TreeAddChild(dos, rule) != 0) {
      TreeDeleteNode(rule);
      return code ? code : 2;
    }
  }
  if (!dot) return 5;
  const char *field = dot + 1;
  if (!std::strcmp(field, "active")) return SetAttr(rule, "active", value) ? 6 : 0;
  for (const char *proto : kProtos) {
    size_t n = std::strlen(proto);
    // The dot test keeps a longer word that merely begins with a protocol name from matching. For
    // "tcp.period" n is 3 and leaf becomes "period".
    if (std::strncmp(field, proto, n) || field[n] != '.') continue;
    const char *leaf = field + n + 1;
    if (std::strcmp(leaf, "period") && std::strcmp(leaf, "threshold")) break;
    TreeNode_s *p = Child(rule, proto);
    if (!p) p = AddNode(rule, proto, nullptr);
    return SetLeaf(p, leaf, value) ? 6 : 0;
  }
  return 6;
}

}  // namespace

extern "C" {

// Makes the record at the first call and empties it at a later one. The chains are created even
// when the read fails, and 1 is then returned.
int FWInit(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!p->fw) p->fw = new (std::nothrow) Firewall_s;
  if (!p->fw) return 1;
  Firewall_s *st = p->fw;
  *st = Firewall_s();
  int rc = 0;
  // A read that fails may already have filled part of the record, so it is reset; enabled is then
  // 0 and the builders add nothing.
  if (FWReadConfig(inst, st, false) != 0) {
    *st = Firewall_s();
    OrchLog(3, "%s-ac: Couldn't read config\n", inst->name);
    rc = 1;
  }
  st->time_valid = 0;
  // The chains are made whatever the read gave, so every jump to them holds.
  static const char *const kChains[] = {
      "iptables -X accesscontrol-filter", "iptables -X antidos-filter", "iptables -X forward-logger",
      "iptables -X input-logger",         "iptables -X macfilter-filter", "iptables -N accesscontrol-filter",
      "iptables -N antidos-filter",       "iptables -N forward-logger",   "iptables -N input-logger",
      "iptables -N macfilter-filter",     "iptables -X igmp_filter",      "iptables -N igmp_filter",
  };
  // Each chain's -X comes before its -N, so an old empty chain is removed and made anew. The
  // results are not looked at, since -X fails when there is no such chain yet.
  for (const char *cmd : kChains) run_iptables_cmd(cmd);
  // Filled here because interface events do not rebuild this chain: its rules name no interface.
  // The other chains wait for such an event or an apply.
  ChainInstall(inst, "macfilter-filter");
  return rc;
}

int CreateSPICmds(Instance_s *inst) {
  Firewall_s *st = State(inst);
  if (!st || !st->enabled) return 0;
  for (const SpiEntry &e : st->spi) {
    SecurityIface_s *wan = nullptr;
    FindWANIf(inst, e.name.c_str(), &wan);
    // These rules are per connection, so the list head, which stands for all WANs, is passed over.
    // A WAN still without an address gets its rules from the rebuild at EVT_IP_ASSIGNED.
    if (!e.enabled || !wan || wan == Priv(inst)->wan_ifaces || !wan->dev[0] || !wan->ip[0]) continue;
    Ipt("iptables -t filter -A forward-logger -i").Arg(wan->dev).Words("-j DROP").Run();
    // The drop went to the end with -A, and -I puts the accept at the top. With two WANs the chain
    // reads accept second, accept first, drop first, drop second, so each accept stands before its
    // drop.
    Ipt("iptables -t filter -I forward-logger -i").Arg(wan->dev)
        .Words("-j ACCEPT -m state --state RELATED,ESTABLISHED").Run();
    Ipt("iptables -t filter -A input-logger -i").Arg(wan->dev).Words("-j DROP").Run();
    Ipt("iptables -t filter -I input-logger -i").Arg(wan->dev)
        .Words("-j ACCEPT -m state --state RELATED,ESTABLISHED").Run();
  }
  return 0;
}

// The commands match the source MAC alone, with no interface, so they need no rebuild when
// interfaces change.
int CreateACMacFilterCmds(Instance_s *inst) {
  Firewall_s *st = State(inst);
  if (!st || !st->enabled || !st->mac_enabled) return 0;
  for (const std::string &mac : st->macs)
    Ipt("iptables -t filter -A macfilter-filter -m mac --mac-source").Arg(mac).Words("-j DROP").Run();
  return 0;
}

// Works in two steps: it collects the usable limits, then writes the lines that record packets and
// after them the lines that judge them.
int CreateACAntidosCmds(Instance_s *inst) {
  Firewall_s *st = State(inst);
  if (!st || !st->enabled || !st->dos_enabled) return 0;
  // Each rule's protocol counts in a list of its own and only on the rule's
  // interface: a shared list let pings, other protocols and other
  // interfaces use up a limit.
  struct Limit {
    const char *proto;
    std::string dev, list;
    int seconds, threshold;
  };
  std::vector<Limit> limits;
  for (const AntidosRule &r : st->dos_rules) {
    SecurityIface_s *e = nullptr;
    FindIface(inst, r.name.c_str(), &e);
    if (!e || !r.active || !e->dev[0] || !e->ip[0]) continue;
    for (int i = 0; i < 3; i++) {
      int seconds = PeriodToSeconds(r.period[i]);
      // No time window would keep a source dropped for good, and a count
      // above the match's list depth is refused by iptables.
      if (!seconds || r.threshold[i] < 1 || r.threshold[i] > kMaxHitcount) {
        OrchLog(4, "%s-ac: Anti-DoS %s rule of %s passed over (period \"%s\", threshold %d)\n", inst->name,
                kProtos[i], r.name.c_str(), r.period[i].c_str(), r.threshold[i]);
        continue;
      }
      limits.push_back({kProtos[i], e->dev, "antidos-" + r.name + "-" + kProtos[i], seconds, r.threshold[i]});
    }
  }
  // These lines have no target, so a new packet is stamped under its source address and goes on to
  // the checks below.
  for (const Limit &l : limits)
    Ipt("iptables -t filter -A antidos-filter -p").Arg(l.proto).Words("-i").Arg(l.dev)
        .Words("-m state --state NEW -m recent --set --name").Arg(l.list).Run();
  // With threshold 5 and period "sec", the fifth new packet from a source within a second finds
  // five stamps, its own included, and is dropped; the four before it pass. A match stamps the
  // source again, so one that keeps trying stays out.
  for (const Limit &l : limits)
    Ipt("iptables -t filter -A antidos-filter -p").Arg(l.proto).Words("-i").Arg(l.dev)
        .Words("-m state --state NEW -m recent --update --seconds").Arg(std::to_string(l.seconds))
        .Words("--hitcount").Arg(std::to_string(l.threshold)).Words("--name").Arg(l.list).Words("-j DROP").Run();
  return 0;
}

// The rules do nothing but drop, so their order among themselves does not change what is blocked.
int CreateACCmds(Instance_s *inst) {
  Firewall_s *st = State(inst);
  if (!st || !st->enabled || !st->ac_enabled) return 0;
  for (const auto &r : st->rules) BuildRule(inst, st, *r);
  return 0;
}

// Rebuilds from the record in memory without reading the settings, so a change that was not
// applied does not slip in with an interface event.
int32_t FWEventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  Firewall_s *st = State(inst);
  if (!st) return 1;
  switch (e->type) {
    case EVT_SNTP_UPDATE:
      // Must be set before the rebuild, since BuildRule tests it.
      st->time_valid = 1;
      Rebuild(inst, {"accesscontrol-filter"}, {"accesscontrol-filter"});
      return 0;
    case EVT_IFACE_UP:
    case EVT_IFACE_DOWN:
    case EVT_IP_ASSIGNED:
    case EVT_IP_RELEASED:
      Rebuild(inst, {"accesscontrol-filter", "antidos-filter", "forward-logger", "input-logger"},
              {"loggers", "accesscontrol-filter", "antidos-filter"});
      return 0;
    default:
      OrchLog(4, "%s-ac: Unsupported Event(%s)\n", inst->name, EMgrReturnEventString(e->type));
      return 1;
  }
}

// The value of apply names the part to rebuild: spi, acc, mac or dos. Anything else, an empty
// value included, rebuilds all five chains. The settings are read again as a whole in each case.
uint32_t FWCommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  Firewall_s *st = State(inst);
  const char *v = value ? value : "";
  if (st && !std::strcmp(key, "apply")) {
    if (ReadAgain(inst, st) != 0) return 1;
    if (!std::strcmp(v, "spi"))
      Rebuild(inst, {"forward-logger", "input-logger"}, {"loggers"});
    else if (!std::strcmp(v, "acc"))
      Rebuild(inst, {"accesscontrol-filter"}, {"accesscontrol-filter"});
    else if (!std::strcmp(v, "mac"))
      Rebuild(inst, {"macfilter-filter"}, {"macfilter-filter"});
    else if (!std::strcmp(v, "dos"))
      Rebuild(inst, {"antidos-filter"}, {"antidos-filter"});
    else
      Rebuild(inst, {"accesscontrol-filter", "macfilter-filter", "antidos-filter", "forward-logger", "input-logger"},
              {"loggers", "accesscontrol-filter", "macfilter-filter", "antidos-filter"});
    return 0;
  }
  if (st && !std::strcmp(key, "stop")) {
    // Empties the chains but does not remove them, so the jumps to them still hold.
    Rebuild(inst, {"accesscontrol-filter", "macfilter-filter", "antidos-filter", "forward-logger", "input-logger"},
            {});
    return 0;
  }
  OrchLog(4, "%s-ac: Unsupported command(%s)\n", inst->name, key);
  return 1;
}

// Answers from the applied record, where FWGetHandler reads the transaction copy. An unknown key
// adds nothing and returns 0.
uint32_t FWQueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *value) {
  Firewall_s *st = State(inst);
  if (!st) return 0;
  char v[16], k[96];
  if (!std::strcmp(key, "acr_count")) {
    std::snprintf(v, sizeof v, "%u", st->acr_count);
    QueryAddToResponse(inst->name, resp, "FWL.acr_count", v);
  } else if (!std::strcmp(key, "new_acr_id")) {
    std::snprintf(v, sizeof v, "%u", st->new_acr_id);
    QueryAddToResponse(inst->name, resp, "FWL.new_acr_id", v);
  } else if (!std::strcmp(key, "app_count")) {
    int32_t id = Num(value);
    uint32_t count = 0;
    // count stays 0 when no kept rule has the id, so a rule passed over at the read answers 0 too.
    for (const auto &r : st->rules)
      if (r->id == id) {
        count = r->app_count;
        break;
      }
    std::snprintf(k, sizeof k, "FWL.access_control.rule.%d.app_count", id);
    std::snprintf(v, sizeof v, "%u", count);
    QueryAddToResponse(inst->name, resp, k, v);
  } else if (!std::strcmp(key, "mac_filter_count")) {
    std::snprintf(v, sizeof v, "%u", st->mac_count);
    QueryAddToResponse(inst->name, resp, "FWL.mac_filter_count", v);
  }
  return 0;
}

uint32_t FWGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  TreeNode_s *fw = TxNode(inst, "firewall");
  if (!std::strcmp(key, "settings")) {
    GetRespVal(inst->name, resp, 0, fw, "FWL", "enabled");
    GetRespVal(inst->name, resp, 0, Child(fw, "access_control"), "FWL.access_control", "enabled");
    GetRespVal(inst->name, resp, 0, Child(fw, "macfilter"), "FWL.macfilter", "enabled");
    GetRespVal(inst->name, resp, 0, Child(fw, "antidos"), "FWL.antidos", "enabled");
    return 0;
  }
  if (!std::strncmp(key, "spi.", 4)) {
    const char *v = Leaf(Child(fw, "spi"), key + 4);
    if (v) {
      std::string item = std::string("FWL.") + key;
      QueryAddToResponse(inst->name, resp, item.c_str(), v);
    }
    return 0;
  }
  // Numbered by position: rules 3 and 7 answer as id0 with 3 and id1 with 7. The keys under
  // access_control.rule. take these ids.
  if (!std::strcmp(key, "acr_ids")) {
    int k = 0;
    char item[64];
    for (TreeNode_s *c = Child(Child(fw, "access_control"), nullptr); c; c = c->next) {
      if (!Named(c, "rule")) continue;
      std::snprintf(item, sizeof item, "FWL.access_control.rule.id%d", k++);
      const char *id = Attr(c, "id");
      QueryAddToResponse(inst->name, resp, item, id ? id : "");
    }
    return 0;
  }
  if (!std::strncmp(key, "access_control.rule.", 20)) return GetAcRule(inst, resp, fw, key + 20);
  if (!std::strcmp(key, "macfilter.filtered")) {
    int k = 0;
    char item[64];
    for (TreeNode_s *c = Child(Child(Child(fw, "macfilter"), "filtered"), nullptr); c; c = c->next) {
      if (!Named(c, "mac")) continue;
      std::snprintf(item, sizeof item, "FWL.macfilter.filtered.mac%d", k++);
      QueryAddToResponse(inst->name, resp, item, c->value ? c->value : "");
    }
    return 0;
  }
  if (!std::strncmp(key, "antidos.", 8)) return GetAntidos(inst, resp, fw, key + 8);
  OrchLog(4, "%s-ac: Unsupported key(%s)\n", inst->name, key);
  return 5;
}

uint32_t FWSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *fw = TxNode(inst, "firewall");
  const char *v = value ? value : "";
  if (!fw) {
    OrchLog(4, "%s-ac: Unsupported key(%s)\n", inst->name, key);
    return 5;
  }
  if (!std::strcmp(key, "enabled")) return SetLeaf(fw, "enabled", v);
  if (!std::strncmp(key, "spi.", 4) && SpiName(key + 4)) {
    TreeNode_s *spi = Child(fw, "spi");
    if (!spi) spi = AddNode(fw, "spi", nullptr);
    return SetLeaf(spi, key + 4, v);
  }
  if (!std::strncmp(key, "del_spi.", 8) && SpiName(key + 8)) {
    DropNode(Child(Child(fw, "spi"), key + 8));
    return 0;
  }
  TreeNode_s *ac = Child(fw, "access_control");
  if (!std::strcmp(key, "new_acr_rule")) {
    // A new rule starts as a copy of the defaults with the id from the value; the
    // access_control.rule. keys that follow find it by that id.
    TreeNode_s *tmpl = Child(Child(Child(fw, "defaults"), "access_control"), "rule");
    TreeNode_s *rule = tmpl && ac ? TreeCopyNode(tmpl) : nullptr;
    if (!rule || SetAttr(rule, "id", v) != 0 || TreeAddChild(ac, rule) != 0) {
      TreeDeleteNode(rule);
      OrchLog(3, "%s-ac: Failed to create rule node\n", inst->name);
      return 1;
    }
    return 0;
  }
  if (!std::strcmp(key, "del_acr_rule") || !std::strcmp(key, "edit_acr_rule")) {
    // An edit keeps the node with its id, name and interfaces but drops clients, applications and
    // schedule, so the sets that follow build the lists from nothing instead of adding to the old
    // ones.
    bool del = key[0] == 'd';
    TreeNode_s *rule = RuleWithAttr(ac, "id", v);
    if (!rule) {
      OrchLog(3, del ? "%s-ac: Failed to delete rule node\n" : "%s-ac: Failed to delete protocol nodes\n",
              inst->name);
      return 1;
    }
    if (del) {
      DropNode(rule);
    } else {
      for (const char *list : {"blocked_clients", "blocked_applications"})
        if (TreeNode_s *n = Child(rule, list))
          while (n->child) DropNode(n->child);
      DropNode(Child(rule, "schedule"));
    }
    return 0;
  }
  if (!std::strncmp(key, "access_control.", 15)) {
    const char *rest = key + 15;
    if (!std::strcmp(rest, "enabled")) return SetLeaf(ac, "enabled", v);
    if (!std::strncmp(rest, "rule.", 5)) return SetAcRule(inst, fw, rest + 5, v);
    OrchLog(4, "%s-ac: Unsupported key(%s)\n", inst->name, rest);
    return 4;
  }
  TreeNode_s *mf = Child(fw, "macfilter");
  if (!std::strcmp(key, "macfilter.enabled")) return SetLeaf(mf, "enabled", v);
  if (!std::strcmp(key, "macfilter.add_mac")) {
    // FWReadConfig would silently leave a malformed address out of the chain; checking here lets
    // the caller learn of it, with code 22.
    if (!gw_valid_mac(v)) {
      OrchLog(4, "%s-ac: Invalid MAC address\n", inst->name);
      return 22;
    }
    TreeNode_s *list = Child(mf, "filtered");
    if (!list) list = AddNode(mf, "filtered", nullptr);
    return AddNode(list, "mac", v) ? 0 : 1;
  }
  if (!std::strcmp(key, "macfilter.del_mac") || !std::strcmp(key, "macfilter.flush_list")) {
    bool all = key[10] == 'f';
    TreeNode_s *list = Child(mf, "filtered");
    for (TreeNode_s *c = list ? list->child : nullptr; c;) {
      // Taken before DropNode, after which c must not be used. del_mac stops at the first match;
      // flush_list runs to the end.
      TreeNode_s *next = c->next;
      if (Named(c, "mac") && (all || !safe_strcmp(c->value, v))) {
        DropNode(c);
        if (!all) break;
      }
      c = next;
    }
    return 0;
  }
  TreeNode_s *dos = Child(fw, "antidos");
  // The exact antidos keys have to come before the prefix test below, or SetAntidos would take
  // "enabled" for an interface name.
  if (!std::strcmp(key, "antidos.enabled")) return SetLeaf(dos, "enabled", v);
  if (!std::strcmp(key, "antidos.del_rule")) {
    DropNode(RuleWithAttr(dos, "name", v));
    return 0;
  }
  if (!std::strncmp(key, "antidos.", 8) && dos) return SetAntidos(fw, key + 8, v);
  OrchLog(4, "%s-ac: Unsupported key(%s)\n", inst->name, key);
  return 5;
}

}  // extern "C"
