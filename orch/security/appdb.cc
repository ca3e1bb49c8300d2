// APP: the application database of settings/app_db (named sets of TCP and
// UDP port entries and ICMP types) that the firewall and NAT block or open
// by rule id. It installs no rule of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"

// Serves and edits the rules of settings/app_db through two separate views of them. AppDb_s holds
// a count and the next free id, filled by APPReadConfig at APPInit and again at the "apply"
// command, and APPQueryHnd answers from it. The get and set handlers work on the app_db node of
// the open transaction instead, so an edit does not reach the count before the next "apply". A
// port mapping is written LAN list first, then WAN list, because WAN items attach by position to
// the entries the LAN list created.
struct AppDb_s {
  int32_t rule_count = 0;
  int32_t next_rule_id = 0;
  std::vector<int32_t> ids;  // of the rules read, in configuration order
};

using namespace security;

namespace {

// Null until APPInit has made the database; APPQueryHnd then adds nothing to its answer and
// APPCommandHnd refuses even "apply".
AppDb_s *State(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  return p ? p->app : nullptr;
}

// Finds the lowest id from 1 up that no rule holds. With n rules at most n of the slots 1 to n are
// taken, so the answer is never above n + 1 and larger ids can be ignored: ids 1, 2 and 7 give n =
// 3, slots 1 and 2 are used, and the next id is 3.
void APPNextRuleId(AppDb_s *db) {
  int32_t n = db->rule_count;
  if (n < 1) {
    db->next_rule_id = n + 1;
    return;
  }
  std::vector<bool> used(static_cast<size_t>(n) + 2, false);
  for (int32_t id : db->ids)
    if (id >= 1 && id <= n) used[static_cast<size_t>(id)] = true;
  int32_t next = 1;
  while (next <= n && used[static_cast<size_t>(next)]) next++;
  db->next_rule_id = next;
}

// Adds to what db already holds, so callers run APPFreeConfig first; otherwise the rules would be
// counted twice. The tree returned by ConfigReadInstance is released here, and only numbers are
// kept from it.
int APPReadConfig(Instance_s *inst, AppDb_s *db) {
  TreeNode_s *copy = ConfigReadInstance(inst->name, "settings/app_db");
  if (!copy) return 1;
  for (TreeNode_s *c = copy->child; c; c = c->next) {
    db->rule_count++;
    const char *id = Attr(c, "id");
    // A rule without an id is stored as 0: it still counts as a rule but takes no slot in the
    // search for a free id.
    db->ids.push_back(id ? static_cast<int32_t>(std::strtol(id, nullptr, 10)) : 0);
  }
  APPNextRuleId(db);
  ConfigFree(copy);
  return 0;
}

// Leaves next_rule_id as it was; only a successful APPReadConfig works it out again.
void APPFreeConfig(AppDb_s *db) {
  db->ids.clear();
  db->rule_count = 0;
}

bool IsRule(TreeNode_s *n) { return n && n->name && !std::strcmp(n->name, "rule"); }

// Ids are compared as text, so "07" does not find rule "7". A null app_db gives null, which lets
// callers pass TxNode's result unchecked.
TreeNode_s *RuleById(TreeNode_s *app_db, const char *id) {
  for (TreeNode_s *c = app_db ? app_db->child : nullptr; c; c = c->next) {
    const char *cid = Attr(c, "id");
    if (cid && !std::strcmp(cid, id)) return c;
  }
  return nullptr;
}

// The lan or wan leaves of a protocol entry joined by ","; an entry that
// lacks the leaf gives an empty item, so the two lists stay paired.
std::string JoinPorts(TreeNode_s *proto, const char *leaf) {
  std::string out;
  // A flag rather than a test for empty text, because the first item may itself be empty: a
  // missing leaf followed by 81 must give ",81".
  bool first = true;
  for (TreeNode_s *c = proto->child; c; c = c->next) {
    if (!c->name || (std::strcmp(c->name, "port_number") && std::strcmp(c->name, "port_range"))) continue;
    const char *v = Leaf(c, leaf);
    if (!first) out += ",";
    out += v ? v : "";
    first = false;
  }
  if (out.size() > 95) out.resize(95);
  return out;
}

uint32_t GetList(Instance_s *inst, UIKeyList_s *response, const char *attr, const char *filter) {
  TreeNode_s *app_db = TxNode(inst, "app_db");
  int k = 0;
  for (TreeNode_s *c = app_db ? app_db->child : nullptr; c; c = c->next) {
    const char *hidden = Attr(c, "hidden");
    bool is_hidden = hidden && hidden[0] == '1';
    // The filter's first letter decides: "a" lists every rule, "h" the hidden ones, and anything
    // else, the empty filter included, those not hidden. With "h" and a hidden rule both sides are
    // true, so the rule is kept.
    if (filter[0] != 'a' && (filter[0] == 'h') != is_hidden) continue;
    char key[64];
    // k counts the rules listed, not those passed over, so rule_ids and rule_names asked with the
    // same filter number the same rule alike: APP.ruleid0 goes with APP.rulename0.
    std::snprintf(key, sizeof key, "%s.%s%d", "APP.rule", attr, k++);
    const char *v = Attr(c, attr);
    QueryAddToResponse(inst->name, response, key, v ? v : "");
  }
  return 0;
}

uint32_t GetRule(Instance_s *inst, UIKeyList_s *response, const char *id) {
  TreeNode_s *rule = RuleById(TxNode(inst, "app_db"), id);
  if (!rule) {
    OrchLog(4, "%s-app_db: Invalid request\n", inst->name);
    return 2;
  }
  int n = static_cast<int>(std::strtol(id, nullptr, 10));
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "APP.rule.%d", n);
  for (const char *a : {"name", "hidden"}) {
    const char *v = Attr(rule, a);
    // An empty name or hidden attribute, as NewRule leaves them, is not answered at all.
    if (v && *v) GetRespVal(inst->name, response, 1, rule, prefix, a);
  }
  for (const char *proto : {"tcp", "udp"}) {
    TreeNode_s *p = Child(rule, proto);
    if (!p) continue;
    char key[80];
    std::snprintf(key, sizeof key, "APP.rule.%d.%s.ports.lan", n, proto);
    QueryAddToResponse(inst->name, response, key, JoinPorts(p, "lan").c_str());
    std::snprintf(key, sizeof key, "APP.rule.%d.%s.ports.wan", n, proto);
    QueryAddToResponse(inst->name, response, key, JoinPorts(p, "wan").c_str());
  }
  TreeNode_s *icmp = Child(rule, "icmp");
  if (icmp) {
    char key[64];
    std::snprintf(key, sizeof key, "APP.rule.%d.icmp", n);
    GetRespVal(inst->name, response, 0, icmp, key, "type");
  }
  return 0;
}

// Step codes 1 to 3 of a port or ICMP field.
int SetPortsLan(TreeNode_s *rule, const char *proto, const char *value) {
  // Adds a new protocol node at each call instead of reusing one; "edit_app_rule" is what clears
  // the earlier ones.
  TreeNode_s *p = AddNode(rule, proto, nullptr);
  if (!p) return 1;
  // Tokenize writes terminators into its text and the items point into it, so it gets a private
  // copy that must outlive the loop; only the array is freed.
  std::string copy(value);
  uint32_t count = 0;
  char **items = nullptr;
  Tokenize(copy.data(), ',', &count, &items);
  int rc = 0;
  for (uint32_t i = 0; i < count && !rc; i++) {
    TreeNode_s *entry = AddNode(p, std::strchr(items[i], ':') ? "port_range" : "port_number", nullptr);
    if (!entry)
      rc = 2;
    else if (!AddNode(entry, "lan", items[i]))
      rc = 3;
  }
  std::free(items);
  return rc;
}

// Gives the i-th item to the i-th port entry, passing over children of other names. Without a
// protocol node the result is 1, and more items than entries give 2. Fewer items leave the
// remaining entries without a new WAN leaf.
int SetPortsWan(TreeNode_s *rule, const char *proto, const char *value) {
  TreeNode_s *p = Child(rule, proto);
  if (!p) return 1;
  std::string copy(value);
  uint32_t count = 0;
  char **items = nullptr;
  Tokenize(copy.data(), ',', &count, &items);
  TreeNode_s *entry = p->child;
  int rc = 0;
  for (uint32_t i = 0; i < count && !rc; i++) {
    while (entry && (!entry->name || (std::strcmp(entry->name, "port_number") && std::strcmp(entry->name, "port_range"))))
      entry = entry->next;
    if (!entry) {
      rc = 2;
      break;
    }
    if (!AddNode(entry, "wan", items[i])) rc = 3;
    entry = entry->next;
  }
  std::free(items);
  return rc;
}

// The "wan" leaves of the proto entries of rule.
std::vector<TreeNode_s *> WanLeaves(TreeNode_s *rule, const char *proto) {
  std::vector<TreeNode_s *> out;
  // Child with a null name returns the first child of whatever name, or null when the rule has no
  // such protocol.
  for (TreeNode_s *e = Child(Child(rule, proto), nullptr); e; e = e->next)
    for (TreeNode_s *w = e->child; w; w = w->next)
      if (Named(w, "wan")) out.push_back(w);
  return out;
}

// Why the WAN items of value cannot pair with the LAN items of the proto
// entry they attach to ("" when they can): a range is forwarded port for
// port, so a WAN range longer than its LAN range would wrap round onto the
// LAN range's first ports.
std::string UnequalRange(TreeNode_s *rule, const char *proto, const char *value) {
  std::string copy(value);
  uint32_t count = 0;
  char **items = nullptr;
  Tokenize(copy.data(), ',', &count, &items);
  std::string why;
  TreeNode_s *entry = Child(Child(rule, proto), nullptr);
  for (uint32_t i = 0; i < count && entry && why.empty(); i++, entry = entry->next) {
    while (entry && !Named(entry, "port_number") && !Named(entry, "port_range")) entry = entry->next;
    uint32_t llo, lhi, wlo, whi;
    const char *lan = entry ? Leaf(entry, "lan") : nullptr;
    // Compares the spans, not the ports: LAN 80:82 spans 2 and WAN 8080:8082 also 2, which pairs,
    // while WAN 8080:8085 spans 5 and is refused. A lone port spans 0. Items that PortSpan cannot
    // read are not compared.
    if (lan && PortSpan(lan, &llo, &lhi) && PortSpan(items[i], &wlo, &whi) && lhi - llo != whi - wlo)
      why = std::string("WAN ports ") + items[i] + " and LAN ports " + lan +
            " differ in length (a range is forwarded port for port)";
    // The inner loop may have run off the end, and the for step would then read next through a
    // null entry.
    if (!entry) break;
  }
  std::free(items);
  return why;
}

int SetIcmpType(TreeNode_s *rule, const char *value) {
  TreeNode_s *icmp = AddNode(rule, "icmp", nullptr);
  if (!icmp) return 1;
  return AddNode(icmp, "type", value) ? 0 : 2;
}

// rest is "<id>.<field>": "5.tcp.ports.lan" splits at the first dot into rule "5" and field
// "tcp.ports.lan". Text without a dot leaves the field empty and ends as an unknown one, code 3.
// value must not be null, since it is copied into strings; APPSetHandler passes "" instead.
uint32_t SetRuleField(Instance_s *inst, TreeNode_s *app_db, const char *rest, const char *value) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : std::string(rest);
  if (id.empty()) {
    OrchLog(4, "%s-app: Invalid request\n", inst->name);
    return 1;
  }
  TreeNode_s *rule = RuleById(app_db, id.c_str());
  if (!rule) {
    OrchLog(4, "%s-app: Invalid request\n", inst->name);
    return 2;
  }
  const char *field = dot ? dot + 1 : "";
  if (!std::strcmp(field, "name") || !std::strcmp(field, "hidden"))
    return SetAttr(rule, field, value) == 0 ? 0 : 1;
  static const struct {
    const char *field, *proto;
    bool wan;
  } kPorts[] = {{"tcp.ports.lan", "tcp", false},
                {"tcp.ports.wan", "tcp", true},
                {"udp.ports.lan", "udp", false},
                {"udp.ports.wan", "udp", true}};
  for (const auto &f : kPorts) {
    if (std::strcmp(field, f.field)) continue;
    // Each item reaches iptables as a --dport: a port or low:high only. A
    // lone "0" is a new port mapping's "no port yet", which the forwarding
    // passes over until a port is written.
    if (std::strcmp(value ? value : "", "0") != 0 && !ValidPortList(value)) {
      OrchLog(4, "%s-app: Invalid port list for rule %s\n", inst->name, id.c_str());
      return COMM_STATUS_BAD_VALUE;
    }
    // Checked before anything is written, so a refusal here leaves the rule untouched.
    std::string why = f.wan ? UnequalRange(rule, f.proto, value) : "";
    if (!why.empty()) {
      OrchLog(4, "%s-app: Refused for rule %s: %s\n", inst->name, id.c_str(), why.c_str());
      RequestRefusal("%s", why.c_str());
      return COMM_STATUS_BAD_VALUE;
    }
    // Remembers the WAN leaves present before the write, so that a clash found afterwards can take
    // back just the new ones.
    const std::vector<TreeNode_s *> had = f.wan ? WanLeaves(rule, f.proto) : std::vector<TreeNode_s *>();
    int k = f.wan ? SetPortsWan(rule, f.proto, value) : SetPortsLan(rule, f.proto, value);
    if (k) {
      OrchLog(3, "%s-app: Failed to create a protocol node\n", inst->name);
      // The step codes start after 1 to 3, which this function uses for its own failures: step 1
      // is returned as 4.
      return static_cast<uint32_t>(k + 3);
    }
    // WAN ports an enabled forward of this application would take from
    // another enabled one: refused, as a forward naming them is.
    why = f.wan ? NATAppClash(inst, id.c_str()) : "";
    if (why.empty()) return 0;
    // NATAppClash runs after the new leaves are in the tree, so a refusal has to undo them.
    // WanLeaves returns a finished list, and dropping nodes does not disturb the walk.
    for (TreeNode_s *n : WanLeaves(rule, f.proto))
      if (std::find(had.begin(), had.end(), n) == had.end()) DropNode(n);
    OrchLog(4, "%s-app: Refused for rule %s: %s\n", inst->name, id.c_str(), why.c_str());
    RequestRefusal("%s", why.c_str());
    return COMM_STATUS_BAD_VALUE;
  }
  if (!std::strcmp(field, "icmp.type")) {
    int k = SetIcmpType(rule, value);
    if (k) {
      OrchLog(3, "%s-app: Failed to create a protocol node\n", inst->name);
      return static_cast<uint32_t>(k + 3);
    }
    return 0;
  }
  OrchLog(4, "%s-app: Invalid request\n", inst->name);
  return 3;
}

// An id already held by a rule is refused with -1, which reads as 4294967295 in the unsigned
// result. The name and hidden attributes are created without a value, so Attr gives "" for them
// rather than null. app_db must not be null.
uint32_t NewRule(Instance_s *inst, TreeNode_s *app_db, const char *value) {
  for (TreeNode_s *c = app_db->child; c; c = c->next)
    if (IsRule(c) && !safe_strcmp(Attr(c, "id"), value)) return static_cast<uint32_t>(-1);
  int code = 0;
  TreeNode_s *rule = TreeCreateNode();
  if (!rule || TreeSetNodeName(rule, "rule") != 0 || TreeAddChild(app_db, rule) != 0) {
    TreeDeleteNode(rule);
    code = 1;
  } else if (SetAttr(rule, "id", value) != 0) {
    code = 2;
  } else if (SetAttr(rule, "name", nullptr) != 0) {
    code = 3;
  } else if (SetAttr(rule, "hidden", nullptr) != 0) {
    code = 4;
  }
  if (code) OrchLog(3, "%s-app: Failed to create rule node\n", inst->name);
  return static_cast<uint32_t>(code);
}

}  // namespace

extern "C" {

// May run again on the same instance: an existing database is kept, emptied and read anew. A
// failed read leaves it allocated but empty.
int APPInit(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!p->app) p->app = new (std::nothrow) AppDb_s;
  if (!p->app) return 1;
  APPFreeConfig(p->app);
  if (APPReadConfig(inst, p->app) != 0) {
    APPFreeConfig(p->app);
    OrchLog(3, "%s-app: Couldn't read config\n", inst->name);
    return 1;
  }
  return 0;
}

// Accepts the events from EVT_IFACE_UP to EVT_IP_RELEASED without acting on them; the test relies
// on their order in the enum.
int32_t APPEventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  if (e->type >= EVT_IFACE_UP && e->type <= EVT_IP_RELEASED) return 0;
  OrchLog(4, "%s-app: Unsupported Event(%s)\n", inst->name, EMgrReturnEventString(e->type));
  return 1;
}

uint32_t APPCommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  AppDb_s *db = State(inst);
  if (!std::strcmp(key, "apply") && db) {
    APPFreeConfig(db);
    if (APPReadConfig(inst, db) != 0) {
      APPFreeConfig(db);
      OrchLog(3, "%s-app: Couldn't read config\n", inst->name);
      return 1;
    }
    return 0;
  }
  OrchLog(4, "%s-app: Unsupported command(%s)\n", inst->name, key);
  return 1;
}

uint32_t APPQueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  AppDb_s *db = State(inst);
  if (!db) return 0;
  char v[16];
  if (!std::strcmp(key, "rule_count")) {
    std::snprintf(v, sizeof v, "%d", db->rule_count);
    QueryAddToResponse(inst->name, response, "APP.rule_count", v);
  } else if (!std::strcmp(key, "new_rule_id")) {
    std::snprintf(v, sizeof v, "%d", db->next_rule_id);
    QueryAddToResponse(inst->name, response, "APP.new_rule_id", v);
    // Moves on with each answer, so two clients that ask before the next "apply" get different
    // ids.
    db->next_rule_id++;
  }
  return 0;
}

uint32_t APPGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  // For the two lists the value is the filter; a missing one becomes "" and lists the rules that
  // are not hidden.
  const char *filter = value ? value : "";
  if (!std::strcmp(key, "rule_ids")) return GetList(inst, response, "id", filter);
  if (!std::strcmp(key, "rule_names")) return GetList(inst, response, "name", filter);
  if (!std::strncmp(key, "rule.", 5)) return GetRule(inst, response, key + 5);
  OrchLog(4, "%s-app: Unsupported key(%s)\n", inst->name, key);
  return 3;
}

uint32_t APPSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *app_db = TxNode(inst, "app_db");
  const char *v = value ? value : "";
  if (!std::strncmp(key, "rule.", 5)) return SetRuleField(inst, app_db, key + 5, v);
  if (!std::strcmp(key, "new_app_rule")) {
    // NewRule reads app_db->child at once, whereas the other keys go through RuleById, which
    // accepts null.
    if (!app_db) {
      OrchLog(3, "%s-app: Failed to create rule node\n", inst->name);
      return 1;
    }
    return NewRule(inst, app_db, v);
  }
  if (!std::strcmp(key, "del_app_rule") || !std::strcmp(key, "edit_app_rule")) {
    bool del = key[0] == 'd';
    TreeNode_s *rule = RuleById(app_db, v);
    if (!rule) {
      OrchLog(3, del ? "%s-app: Failed to delete rule node\n" : "%s-app: Failed to delete protocol nodes\n",
              inst->name);
      return 1;
    }
    // Deleting takes the whole rule out; editing drops only its protocol children and keeps id,
    // name and hidden, so the ports can be written afresh. The loop ends because DropNode unlinks
    // each child from the rule, which moves rule->child on.
    if (del) {
      DropNode(rule);
    } else {
      while (rule->child) DropNode(rule->child);
    }
    return 0;
  }
  OrchLog(4, "%s-app: Unsupported key(%s)\n", inst->name, key);
  return 3;
}

}  // extern "C"
