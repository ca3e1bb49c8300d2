// Routines every security sub-module uses: the iptables runner, chain flush
// and install, the interface look-ups, the splitter, client lists, response
// items, schedules and the command chains of app_db rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"

namespace security {

// Gives the security sub-modules their common ground: building and running iptables commands,
// reading and editing configuration trees, checking values before they become arguments, and
// finding interfaces. The tree helpers accept a null node and pass null on, so look-ups can be
// nested and tested once at the end. Client lists and app_db command chains are heap lists that
// the caller releases with FreeClients and free_appdb_cmds. For app_db rules, CachedApp calls
// get_appdb_rule_by_id, which has extract_rule_data build one chain node per protocol through
// get_port_info.
Ipt &Ipt::Words(const char *fixed) {
  std::string word;
  for (const char *p = fixed ? fixed : ""; ; p++) {
    if (*p == ' ' || *p == '\0') {
      // Empty words are dropped, so doubled or trailing spaces do not turn into empty arguments.
      if (!word.empty()) args_.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return *this;
}

void Ipt::Run() const { Run("common", __LINE__); }

void Ipt::Run(const char *source, int line) const {
  if (args_.empty()) return;
  // Holds pointers into args_, which stay valid because args_ is not changed during the call; the
  // closing null marks the end of the list. A command without words is not run.
  std::vector<const char *> argv;
  for (const std::string &a : args_) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ExecTimedArgv(source, line, argv.data());
}

// A null name matches the first child whatever it is called. With several children of one name the
// first is returned.
TreeNode_s *Child(TreeNode_s *node, const char *name) {
  for (TreeNode_s *c = node ? node->child : nullptr; c; c = c->next)
    if (!name || (c->name && !std::strcmp(c->name, name))) return c;
  return nullptr;
}

// Null means there is no such child, "" that it is there without a value; JoinPorts and GetRespVal
// depend on the difference or fold it themselves.
const char *Leaf(TreeNode_s *node, const char *name) {
  TreeNode_s *c = Child(node, name);
  if (!c) return nullptr;
  return c->value ? c->value : "";
}

// Makes the same distinction as Leaf: null for a missing attribute, "" for one without a value.
const char *Attr(TreeNode_s *node, const char *name) {
  if (!node) return nullptr;
  TreeAttr_s *a = TreeFindAttr(node, name);
  if (!a) return nullptr;
  return a->value ? a->value : "";
}

// Does not look for an existing child of that name, so repeated calls add siblings. Once attached,
// the node belongs to the tree; if any step fails it is deleted here and the tree is unchanged.
TreeNode_s *AddNode(TreeNode_s *parent, const char *name, const char *value) {
  if (!parent) return nullptr;
  TreeNode_s *n = TreeCreateNode();
  if (!n) return nullptr;
  if (TreeSetNodeName(n, name) != 0 || (value && TreeSetNodeValue(n, value) != 0) || TreeAddChild(parent, n) != 0) {
    TreeDeleteNode(n);
    return nullptr;
  }
  return n;
}

// Overwrites an existing attribute, otherwise creates one. For a new attribute a null value is
// allowed and leaves it without a value. Zero is success.
int SetAttr(TreeNode_s *node, const char *name, const char *value) {
  if (!node) return 1;
  TreeAttr_s *a = TreeFindAttr(node, name);
  if (a) return TreeSetAttrValue(a, value);
  a = TreeCreateAttr();
  if (!a) return 1;
  if (TreeSetAttrName(a, name) != 0 || (value && TreeSetAttrValue(a, value) != 0) || TreeAddAttr(node, a) != 0) {
    TreeDeleteAttr(a);
    return 1;
  }
  return 0;
}

// Unlike AddNode, replaces the value of the first child of that name and adds one only when there
// is none.
int SetLeaf(TreeNode_s *node, const char *name, const char *value) {
  if (!node) return 1;
  TreeNode_s *c = Child(node, name);
  if (c) return TreeSetNodeValue(c, value) != 0;
  return AddNode(node, name, value) ? 0 : 1;
}

// Unlinks the node before deleting it, so the parent's child list keeps no pointer to freed
// memory.
void DropNode(TreeNode_s *node) {
  if (!node) return;
  if (node->parent) TreeRemoveChild(node->parent, node);
  TreeDeleteNode(node);
}

// Finds settings/<sub> in the open transaction; null when no transaction is open or the node is
// absent.
TreeNode_s *TxNode(Instance_s *inst, const char *sub) {
  if (!inst || !inst->transaction) return nullptr;
  return Child(Child(inst->transaction, "settings"), sub);
}

// Cuts text that does not fit to size - 1 characters and still ends it; null text empties the
// field.
void CopyText(char *field, size_t size, const char *text) {
  if (!size) return;
  std::snprintf(field, size, "%s", text ? text : "");
}

bool ValidPortItem(const char *s) {
  if (!s) return false;
  // A range is written low:high only, so one that also holds a "-" is refused before
  // gw_valid_port_range sees it.
  if (std::strchr(s, ':')) return !std::strchr(s, '-') && gw_valid_port_range(s, nullptr, nullptr);
  return gw_valid_port(s, nullptr);
}

// Writes lo and hi only when the item is valid. "80" gives 80 and 80, "80:82" gives 80 and 82, so
// hi - lo is 0 for a lone port.
bool PortSpan(const char *s, uint32_t *lo, uint32_t *hi) {
  unsigned long a = 0, b = 0;
  if (!ValidPortItem(s)) return false;
  if (std::strchr(s, ':')) {
    gw_valid_port_range(s, &a, &b);
  } else {
    gw_valid_port(s, &a);
    b = a;
  }
  *lo = static_cast<uint32_t>(a);
  *hi = static_cast<uint32_t>(b);
  return true;
}

// The end of the text closes an item just as a comma does, so "80," is checked as "80" and then as
// an empty item, and each must pass ValidPortItem. Null or empty text is no list.
bool ValidPortList(const char *s) {
  if (!s || !*s) return false;
  std::string item;
  for (const char *p = s; ; p++) {
    if (*p == ',' || *p == '\0') {
      if (!ValidPortItem(item.c_str())) return false;
      item.clear();
      if (*p == '\0') return true;
    } else {
      item += *p;
    }
  }
}

// Null and text that does not start with a number both give 0, so the result cannot tell them from
// a real 0.
int32_t Num(const char *text) { return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0; }

// A null value matches a rule that lacks the attribute, since safe_strcmp holds two nulls equal.
TreeNode_s *RuleWithAttr(TreeNode_s *parent, const char *attr, const char *value) {
  for (TreeNode_s *c = parent ? parent->child : nullptr; c; c = c->next)
    if (Named(c, "rule") && !safe_strcmp(Attr(c, attr), value)) return c;
  return nullptr;
}

// Of c ids at most c slots are taken, so a free one exists by c + 1: ids 1, 2 and 3 give 4, while
// 2, 2 and 9 give 1. Duplicates and ids outside 1 to c do no harm.
uint32_t NextFreeId(const std::vector<int32_t> &ids) {
  size_t c = ids.size();
  std::vector<bool> used(c + 2, false);
  for (int32_t id : ids)
    if (id >= 1 && static_cast<size_t>(id) <= c) used[static_cast<size_t>(id)] = true;
  uint32_t next = 1;
  while (next <= c && used[next]) next++;
  return next;
}

// Builds the chain of an application once and returns the cached entry afterwards. The cache keeps
// ownership of the entry. A failed look-up is not stored, so it is tried and logged again next
// time; it also covers a rule whose contents extract_rule_data rejects.
AppCmdCache *CachedApp(TreeNode_s *app_db, AppCache &cache, int32_t id) {
  for (auto &c : cache)
    if (c->id == id) return c.get();
  char text[16];
  std::snprintf(text, sizeof text, "%d", id);
  AppDbCommand_s *chain = get_appdb_rule_by_id(app_db, text);
  if (!chain) {
    OrchLog(4, "Unknown app_db rule id %d\n", id);
    return nullptr;
  }
  auto entry = std::make_unique<AppCmdCache>();
  entry->id = id;
  entry->chain = chain;
  cache.push_back(std::move(entry));
  return cache.back().get();
}

// Appends the valid clients to the three lists and returns how many were taken. A bad entry is
// logged and passed over without stopping the rest. The records are allocated here and released by
// FreeClients.
uint32_t ReadClients(const char *inst, const char *tag, TreeNode_s *list, int32_t rule_id,
                     SecurityClients_s *clients) {
  uint32_t taken = 0;
  for (TreeNode_s *c = list ? list->child : nullptr; c; c = c->next) {
    const char *v = c->value ? c->value : "";
    if (Named(c, "mac") || Named(c, "ip")) {
      bool mac = Named(c, "mac");
      if (mac ? !gw_valid_mac(v) : !gw_valid_ipv4(v, nullptr)) {
        OrchLog(4, "%s-%s: Invalid %s client of rule %d passed over\n", inst, tag, c->name, rule_id);
        continue;
      }
      auto *n = static_cast<SecurityAddr_s *>(std::calloc(1, sizeof(SecurityAddr_s)));
      if (!n) continue;
      // A MAC needs 17 characters and an IPv4 address at most 15, each with its terminator.
      CopyText(n->addr, mac ? 18 : 16, v);
      Append(mac ? &clients->macs : &clients->ips, n);
      taken++;
    } else if (Named(c, "ip_range")) {
      std::string copy(v);
      uint32_t count = 0;
      char **parts = nullptr;
      Tokenize(copy.data(), '-', &count, &parts);
      // The count is tested first, so parts is not read when the split gave fewer than two pieces.
      bool ok = count == 2 && gw_valid_ipv4(parts[0], nullptr) && gw_valid_ipv4(parts[1], nullptr);
      if (!ok) {
        OrchLog(4, "%s-%s: Invalid ip_range client of rule %d passed over\n", inst, tag, rule_id);
      } else if (auto *n = static_cast<SecurityRange_s *>(std::calloc(1, sizeof(SecurityRange_s)))) {
        CopyText(n->start, sizeof n->start, parts[0]);
        CopyText(n->end, sizeof n->end, parts[1]);
        Append(&clients->ranges, n);
        taken++;
      }
      std::free(parts);
    }
  }
  return taken;
}

// Returns 0 both without a schedule and with a good one; has tells them apart. A bad schedule
// gives 2, with has still false and out untouched, so that the rule is not taken for one without
// time limits.
int ReadSchedule(const char *inst, const char *tag, TreeNode_s *rule, int32_t id, bool *has,
                 SecuritySchedule_s *out) {
  *has = false;
  TreeNode_s *s = Child(rule, "schedule");
  if (!s) return 0;
  const char *days = Leaf(s, "days"), *from = Leaf(s, "start_time"), *to = Leaf(s, "end_time");
  // The schedule reaches iptables as arguments: only its own forms.
  if (!gw_valid_day_list(days, nullptr) || !gw_valid_hhmm(from, nullptr) || !gw_valid_hhmm(to, nullptr)) {
    OrchLog(4, "%s-%s: Invalid schedule of rule %d; rule passed over\n", inst, tag, id);
    return 2;
  }
  *has = true;
  CopyText(out->days, sizeof out->days, days);
  CopyText(out->start_time, sizeof out->start_time, from);
  CopyText(out->end_time, sizeof out->end_time, to);
  return 0;
}

// Returns -1 for a field it does not know, which leaves the caller free to treat it as one of its
// own. A bad value gives 22 and changes nothing. Each client field adds one more client, while a
// schedule field replaces the earlier value.
int SetClientOrSchedule(const char *inst, const char *tag, TreeNode_s *rule, const char *field, const char *value) {
  static const struct {
    const char *field, *node;
    int (*valid)(const char *);
  } kClients[] = {
      {"blocked_clients.ip", "ip", [](const char *v) { return gw_valid_ipv4(v, nullptr); }},
      {"blocked_clients.ip_range", "ip_range", [](const char *v) { return gw_valid_addr_range(v, nullptr, nullptr); }},
      {"blocked_clients.mac", "mac", gw_valid_mac},
  };
  for (const auto &c : kClients) {
    if (std::strcmp(field, c.field)) continue;
    if (!c.valid(value)) {
      OrchLog(4, "%s-%s: Invalid value for %s\n", inst, tag, field);
      return 22;
    }
    TreeNode_s *list = Child(rule, "blocked_clients");
    // If this fails list stays null, and AddNode then returns null, which becomes the result 1.
    if (!list) list = AddNode(rule, "blocked_clients", nullptr);
    return AddNode(list, c.node, value) ? 0 : 1;
  }
  static const struct {
    const char *field, *leaf;
    bool days;
  } kSchedule[] = {{"schedule.days", "days", true},
                   {"schedule.start_time", "start_time", false},
                   {"schedule.end_time", "end_time", false}};
  for (const auto &s : kSchedule) {
    if (std::strcmp(field, s.field)) continue;
    if (s.days ? !gw_valid_day_list(value, nullptr) : !gw_valid_hhmm(value, nullptr)) {
      OrchLog(4, "%s-%s: Invalid value for %s\n", inst, tag, field);
      return 22;
    }
    return CreateSchedule(rule, s.leaf, value);
  }
  return -1;
}

namespace {

// Indexed by ChainFlush's table argument, so the order is part of its interface: 0 is filter, 1
// nat, 2 mangle.
const char *const kTables[] = {"filter", "nat", "mangle"};

// Compares no more than the size of the name field. On a miss, which a null name also is, out is
// set to null.
int FindIn(SecurityIface_s *head, const char *name, SecurityIface_s **out) {
  for (SecurityIface_s *e = head; e; e = e->next)
    if (name && !std::strncmp(e->name, name, sizeof e->name)) {
      *out = e;
      return 0;
    }
  *out = nullptr;
  return 1;
}

// One list: "ALL" is its head, any other name the first entry so named.
int FindOnSide(SecurityIface_s *head, const char *name, SecurityIface_s **out, const char *side) {
  // Takes the head without looking at its name, so the lists must keep the "ALL" entry first. On
  // an empty list "ALL" is simply not found.
  if (head && name && !std::strcmp(name, "ALL")) {
    *out = head;
    return 0;
  }
  if (FindIn(head, name, out) == 0) return 0;
  OrchLog(7, "Unknown %s interface %s\n", side, name ? name : "");
  return 1;
}

bool Usable(const SecurityIface_s *e) { return e->dev[0] && e->ip[0]; }

// Appends "a,b" style: the first text is copied, later ones follow a ",".
void JoinInto(char *field, size_t size, const char *text) {
  // The field is terminated, so n is below size and size - n leaves at least the terminator's
  // place; text that does not fit is cut.
  size_t n = std::strlen(field);
  if (n) std::snprintf(field + n, size - n, ",%s", text ? text : "");
  else CopyText(field, size, text);
}

}  // namespace

}  // namespace security

using namespace security;

extern "C" {

// Splits text in place: the tokens point into it, so it must outlive them, and the caller frees
// only the array. On null text or failed allocation count is 0 and out is not written, which is
// why callers start with a null pointer.
void Tokenize(char *text, char separator, uint32_t *count, char ***out) {
  if (!count || !out) return;
  *count = 0;
  if (!text) return;
  size_t n = 0;
  for (const char *p = text; *p; p++)
    if (*p == separator) n++;
  // One more than the number of separators is the most tokens there can be.
  char **tokens = static_cast<char **>(std::malloc((n + 1) * sizeof(char *)));
  if (!tokens) return;
  uint32_t found = 0;
  tokens[found++] = text;
  for (char *p = text; *p; p++) {
    if (*p != separator) continue;
    *p = '\0';
    // A separator at the very end adds no empty token: "a,b," gives two tokens, as "a,b" does.
    if (p[1] == '\0') break;
    tokens[found++] = p + 1;
    p++;  // the token's first character is not looked at as a separator
  }
  *count = found;
  *out = tokens;
}

// Works on a copy of at most 1023 characters; longer text is cut.
void run_iptables_cmd(const char *command) {
  char buf[1024];
  CopyText(buf, sizeof buf, command);
  Ipt(buf).Run();
}

// A table number outside 0 to 2 is ignored. The result is 0 in every case and says nothing about
// whether iptables succeeded.
int ChainFlush(Instance_s *, const char *chain, int table) {
  if (table < 0 || table > 2) return 0;
  Ipt("iptables -t").Arg(kTables[table]).Words("-F").Arg(chain ? chain : "").Run();
  return 0;
}

// Hands the group to its builder and returns the builder's result; a null or unknown group gives
// 1.
int ChainInstall(Instance_s *inst, const char *group) {
  struct Builder {
    const char *group;
    int (*build)(Instance_s *);
  };
  static const Builder kBuilders[] = {
      {"loggers", CreateSPICmds},
      {"macfilter-filter", CreateACMacFilterCmds},
      {"accesscontrol-filter", CreateACCmds},
      {"antidos-filter", CreateACAntidosCmds},
      {"remote-mgmt", CreateRMCmds},
      {"nat-masquerade", CreateMasqCmds},
      {"portforwarding", CreatePFwCmds},
      {"dmz", CreateDMZCmds},
      {"urlfilter-forward", CreateCFCmds},
  };
  for (const Builder &b : kBuilders)
    if (group && !std::strcmp(group, b.group)) return b.build(inst);
  return 1;
}

int FindLANIf(Instance_s *inst, const char *name, SecurityIface_s **out) {
  SecurityPrivate_s *p = Priv(inst);
  return FindOnSide(p ? p->lan_ifaces : nullptr, name, out, "LAN");
}

int FindWANIf(Instance_s *inst, const char *name, SecurityIface_s **out) {
  SecurityPrivate_s *p = Priv(inst);
  return FindOnSide(p ? p->wan_ifaces : nullptr, name, out, "WAN");
}

// Looks through the WAN list first, so a name on both sides gives the WAN entry. "ALL" has no
// special meaning here and is matched like other names.
int FindIface(Instance_s *inst, const char *name, SecurityIface_s **out) {
  SecurityPrivate_s *p = Priv(inst);
  if (p && (FindIn(p->wan_ifaces, name, out) == 0 || FindIn(p->lan_ifaces, name, out) == 0)) return 0;
  *out = nullptr;
  OrchLog(7, "Unknown interface %s\n", name ? name : "");
  return 1;
}

// Tells which side is at fault: 1 when either is missing, 2 for the LAN, 3 for the WAN. An entry
// named "ALL" passes without a device or address of its own.
int CheckIfs(const SecurityIface_s *lan, const SecurityIface_s *wan) {
  if (!lan || !wan) return 1;
  if (!Usable(lan) && std::strcmp(lan->name, "ALL")) return 2;
  if (!Usable(wan) && std::strcmp(wan->name, "ALL")) return 3;
  return 0;
}

// Frees the records but not the struct, and leaves all three heads null so that it can be filled
// or freed again.
int FreeClients(SecurityClients_s *clients) {
  if (!clients) return 0;
  // The loop works on copies of the two heads, hence the explicit reset further down.
  for (SecurityAddr_s *list : {clients->macs, clients->ips})
    while (list) {
      SecurityAddr_s *next = list->next;
      std::free(list);
      list = next;
    }
  while (clients->ranges) {
    SecurityRange_s *next = clients->ranges->next;
    std::free(clients->ranges);
    clients->ranges = next;
  }
  clients->macs = nullptr;
  clients->ips = nullptr;
  return 0;
}

// Reads an attribute when attr is nonzero, a child's value otherwise. A missing one adds no item,
// but one that is present and empty is answered as "".
void GetRespVal(const char *inst_name, UIKeyList_s *response, int attr, TreeNode_s *node, const char *prefix,
                const char *leaf) {
  if (!node || !leaf) return;
  const char *value = attr ? Attr(node, leaf) : Leaf(node, leaf);
  if (!value) return;
  char key[72];
  std::snprintf(key, sizeof key, "%s.%s", prefix ? prefix : "", leaf);
  QueryAddToResponse(inst_name, response, key, value);
}

// Reuses the schedule node and its leaf when they exist, so days, start and end can arrive in
// separate calls and in whatever order. Code 1 is a missing schedule node, 2 a failed leaf.
int CreateSchedule(TreeNode_s *rule, const char *leaf, const char *value) {
  TreeNode_s *schedule = Child(rule, "schedule");
  if (!schedule && !(schedule = AddNode(rule, "schedule", nullptr))) return 1;
  TreeNode_s *node = Child(schedule, leaf);
  if (!node && !(node = AddNode(schedule, leaf, nullptr))) return 2;
  return TreeSetNodeValue(node, value) == 0 ? 0 : 2;
}

// Null sorts before every string and equals only another null, so a missing attribute does not
// match "".
int safe_strcmp(const char *a, const char *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return std::strcmp(a, b);
}

// The zeroed memory matters: get_port_info appends to the port fields through JoinInto, which
// expects them to start as empty strings.
AppDbCommand_s *alloc_appdb_cmds(void) {
  return static_cast<AppDbCommand_s *>(std::calloc(1, sizeof(AppDbCommand_s)));
}

void free_appdb_cmds(AppDbCommand_s *chain) {
  while (chain) {
    AppDbCommand_s *next = chain->next;
    std::free(chain);
    chain = next;
  }
}

// Joins the ports of all entries into one LAN and one WAN text. A protocol without children gives
// 1 and a child of another name gives 2; either way the node may be partly filled.
int get_port_info(TreeNode_s *protocol, AppDbCommand_s *node) {
  CopyText(node->protocol, sizeof node->protocol, protocol->name);
  if (!protocol->child) {
    OrchLog(3, "app_db node is empty!\n");
    return 1;
  }
  for (TreeNode_s *c = protocol->child; c; c = c->next) {
    if (c->name && (!std::strcmp(c->name, "port_number") || !std::strcmp(c->name, "port_range"))) {
      JoinInto(node->lan_ports, sizeof node->lan_ports, Leaf(c, "lan"));
      JoinInto(node->wan_ports, sizeof node->wan_ports, Leaf(c, "wan"));
    } else if (c->name && !std::strcmp(c->name, "type")) {
      CopyText(node->icmp_type, sizeof node->icmp_type, c->value);
    } else {
      OrchLog(3, "No valid data in rule!\n");
      return 2;
    }
  }
  return 0;
}

// Each node goes in at the front, so the chain runs in the reverse order of the rule's children.
// One bad protocol discards the whole chain.
AppDbCommand_s *extract_rule_data(TreeNode_s *rule) {
  if (!rule || !rule->child) return nullptr;
  AppDbCommand_s *chain = nullptr;
  for (TreeNode_s *c = rule->child; c; c = c->next) {
    AppDbCommand_s *node = alloc_appdb_cmds();
    if (!node) {
      free_appdb_cmds(chain);
      return nullptr;
    }
    // Linked before it is filled, so that the failure path frees this node together with the
    // earlier ones.
    node->next = chain;
    chain = node;
    if (get_port_info(c, node) != 0) {
      free_appdb_cmds(chain);
      return nullptr;
    }
  }
  return chain;
}

// The caller owns the chain. Null stands for an unknown id as well as for a rule that is empty or
// has unusable contents.
AppDbCommand_s *get_appdb_rule_by_id(TreeNode_s *app_db, const char *id) {
  for (TreeNode_s *c = app_db ? app_db->child : nullptr; c; c = c->next)
    if (c->name && !std::strcmp(c->name, "rule") && !safe_strcmp(Attr(c, "id"), id)) return extract_rule_data(c);
  return nullptr;
}

}  // extern "C"
