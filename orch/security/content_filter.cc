// CF: the URL content filter. urlfilter-forward sends the blocked clients
// of each rule in force to urlfilter-forward-filter, whose one rule
// resets a connection whose HTTP request the ipt_weburl match recognises;
// the module is loaded and unloaded with insmod and rmmod and fed the URL
// keys through its control file.
//
// The state is replaced only by a complete read: an "apply" whose read
// fails keeps state, chains and URL list, so the next interface event does
// not turn the filter off. At start a rule that cannot be used is passed
// over and the rest comes up.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"
#include "weburl_seam.h"

namespace {

// Size of the fixed arrays in HttpFilterRule. ReadRule stops at this count, so list_count never
// exceeds 16 and can serve as the loop bound for both arrays.
constexpr int kMaxLists = 16;
// Longest key accepted, terminator not counted: 63 characters pass, 64 do not. The same limit
// holds when a key is set and when the settings are read, and it keeps "url add " plus the key at
// 71 characters, well inside the buffer of CFProcWrite.
constexpr size_t kMaxKey = 63;

struct UrlKeyList {
  int32_t id = 0;
  std::vector<std::string> keys;  // document order
};

// Owns its client lists, which the destructor frees; copying is deleted because two copies would
// free the same lists. The key lists are only borrowed from the CfConfig that holds the rule.
struct HttpFilterRule {
  int32_t id = 0;
  int32_t active = 0;
  SecurityClients_s clients{};
  uint32_t list_count = 0;
  int32_t list_ids[kMaxLists] = {};
  // Entry i is the list whose id is list_ids[i]. In a rule that ReadRule accepted, the first
  // list_count entries are non-null, and CFFeedUrls dereferences them without a test.
  const UrlKeyList *lists[kMaxLists] = {};
  bool has_schedule = false;
  SecuritySchedule_s schedule{};
  HttpFilterRule() = default;
  HttpFilterRule(const HttpFilterRule &) = delete;
  HttpFilterRule &operator=(const HttpFilterRule &) = delete;
  ~HttpFilterRule() { FreeClients(&clients); }
};

// What a read of settings/content_filter gives; swapped in whole (the
// rules reference lists that the same record owns).
struct CfConfig {
  uint32_t enabled = 0;
  // One past-the-read id for a new rule and one for a new list. They change only with a read, so
  // asking twice without an apply in between gives the same id.
  uint32_t next_rule_id = 1;
  uint32_t next_list_id = 1;
  std::vector<std::unique_ptr<HttpFilterRule>> rules;
  // Held through unique_ptr so that each list keeps its address when this vector grows or the
  // record is moved. The raw pointers in HttpFilterRule depend on that.
  std::vector<std::unique_ptr<UrlKeyList>> lists;
};

}  // namespace

struct ContentFilter_s {
  CfConfig cfg;
  // Becomes 1 at the first EVT_SNTP_UPDATE. Until then rules with a schedule are held back. It
  // stands outside cfg so that an apply, which replaces cfg, does not forget that the clock is
  // set.
  uint32_t time_valid = 0;
};

using namespace security;

namespace {

// Null until CFInit has made the state, so callers test the result. A non-null result also proves
// that Priv(inst) is non-null.
ContentFilter_s *State(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  return p ? p->cf : nullptr;
}

// One http_filter rule: 0, 1 when it cannot be used (logged), 2 when it is
// passed over for a value that is not of its form (logged).
int ReadRule(const char *inst, CfConfig *cfg, TreeNode_s *node, HttpFilterRule *r) {
  // The id is read before anything can fail, because CFReadConfig uses it for the next free id and
  // for its log line even when the rule is not kept.
  r->id = Num(Attr(node, "id"));
  r->active = Num(Attr(node, "active"));
  TreeNode_s *clients = Child(node, "blocked_clients");
  if (!clients) {
    OrchLog(3, "Couldn't find blocked_clients section\n");
    return 1;
  }
  ReadClients(inst, "cf", clients, r->id, &r->clients);
  TreeNode_s *url = Child(node, "url_filter");
  if (!url) {
    OrchLog(3, "Couldn't find url_filter section\n");
    return 1;
  }
  // With 17 key_list_id nodes the first 16 are stored, the 17th is logged and ends the loop, and
  // the rule still counts as usable.
  for (TreeNode_s *c = Child(url, "key_list_id"); c; c = c->next) {
    if (r->list_count == kMaxLists) {
      OrchLog(4, "%s-cf: Rule %d names more than %d key lists; the rest are passed over\n", inst, r->id, kMaxLists);
      break;
    }
    r->list_ids[r->list_count++] = Num(c->value);
  }
  // Turns ids into pointers, so cfg->lists must be complete before the first rule is read. If two
  // lists share an id, the first in document order is taken. One unknown id makes the whole rule
  // unusable, while a rule naming no list passes.
  for (uint32_t i = 0; i < r->list_count; i++) {
    for (const auto &l : cfg->lists)
      if (l->id == r->list_ids[i]) {
        r->lists[i] = l.get();
        break;
      }
    if (!r->lists[i]) {
      OrchLog(4, "Unknown key list id %d\n", r->list_ids[i]);
      OrchLog(3, "Couldn't configure key lists\n");
      return 1;
    }
  }
  // The result is handed on unchanged. The checks above return only 1, so a result of 2 comes from
  // here.
  return ReadSchedule(inst, "cf", node, r->id, &r->has_schedule, &r->schedule);
}

// Reads the committed settings/content_filter into cfg (a fresh record):
// 0, 1 (no subtree) or 3 (a rule cannot be read). strict (apply): a rule
// that cannot be used fails the read; otherwise (start) it is passed over.
int CFReadConfig(Instance_s *inst, CfConfig *cfg, bool strict) {
  TreeNode_s *cf = ConfigReadInstance(inst->name, "settings/content_filter");
  if (!cf) return 1;
  cfg->enabled = Flag(Leaf(cf, "enabled"));
  std::vector<int32_t> ids;
  // Key lists come before the rules because ReadRule looks its lists up in cfg->lists.
  for (TreeNode_s *c = Child(Child(cf, "key_db"), "key_list"); c; c = c->next) {
    auto list = std::make_unique<UrlKeyList>();
    list->id = Num(Attr(c, "id"));
    for (TreeNode_s *k = Child(c, "key"); k; k = k->next) {
      const char *key = k->value ? k->value : "";
      if (std::strlen(key) > kMaxKey) {
        OrchLog(4, "%s-cf: Key of key list %d longer than %zu characters passed over\n", inst->name, list->id,
                kMaxKey);
        continue;
      }
      // Stored as a std::string copy, so the key outlives the tree freed at the end.
      list->keys.push_back(key);
    }
    ids.push_back(list->id);
    cfg->lists.push_back(std::move(list));
  }
  cfg->next_list_id = NextFreeId(ids);
  ids.clear();
  int rc = 0;
  // The first unusable rule in strict mode sets rc and ends the loop, leaving cfg partly filled;
  // the caller must then throw it away. A result of 2 drops the rule in both modes without failing
  // the read.
  for (TreeNode_s *c = Child(Child(cf, "http_filter"), "rule"); c && !rc; c = c->next) {
    auto rule = std::make_unique<HttpFilterRule>();
    int r = ReadRule(inst->name, cfg, c, rule.get());
    // Counted before the result is looked at, so the id of a rule that is passed over is also
    // taken into account for the next free id.
    ids.push_back(rule->id);
    if (r == 0)
      cfg->rules.push_back(std::move(rule));
    else if (strict && r == 1)
      rc = 3;
    else if (r == 1)
      OrchLog(4, "%s-cf: Content-filter rule %d passed over\n", inst->name, rule->id);
  }
  cfg->next_rule_id = NextFreeId(ids);
  ConfigFree(cf);
  return rc;
}

// Expects the module loaded, its key list purged and urlfilter-forward-filter empty, as
// CFLoadModule arranges; this function only adds. The commands carry no rule id, so the keys of
// different rules end up in one common list.
void CFFeedUrls(ContentFilter_s *st) {
  if (!st->cfg.enabled) return;
  for (const auto &r : st->cfg.rules)
    for (uint32_t i = 0; i < r->list_count; i++)
      for (const std::string &key : r->lists[i]->keys) CFProcWrite("url add %s", key.c_str());
  // Appended once, after the keys. The explicit tcp protocol is required, since iptables accepts
  // tcp-reset only in a rule that matches TCP.
  run_iptables_cmd("iptables -t filter -A urlfilter-forward-filter -m tcp -p tcp -m weburl -j REJECT --reject-with "
                   "tcp-reset");
}

// Does nothing while the instance is stopping or the filter is off. The order matters: the weburl
// match needs its module, and the purge and flush clear what an earlier load may have left, so
// keys and the REJECT rule do not pile up.
void CFLoadModule(Instance_s *inst) {
  ContentFilter_s *st = State(inst);
  if (!st || inst->state == INST_STOPPING || !st->cfg.enabled) return;
  ExecTimedCommand("content_filter", __LINE__, "insmod /lib/modules/quelmar/ipt_weburl.ko");
  CFProcWrite("url purge");
  ChainFlush(inst, "urlfilter-forward-filter", SEC_TABLE_FILTER);
  CFFeedUrls(st);
}

void CFUnloadModule(Instance_s *inst) {
  CFProcWrite("url purge");
  // The flush has to come before rmmod: a rule that uses the weburl match holds a reference on the
  // module, and the kernel refuses to remove a module in use.
  ChainFlush(inst, "urlfilter-forward-filter", SEC_TABLE_FILTER);
  ExecTimedCommand("content_filter", __LINE__, "rmmod ipt_weburl");
}

// Renews only the chain that selects clients. It is emptied first because CreateCFCmds just adds
// to what is there. The module, its keys and urlfilter-forward-filter are left alone, which keeps
// interface events cheap.
void Rebuild(Instance_s *inst) {
  ChainFlush(inst, "urlfilter-forward", SEC_TABLE_FILTER);
  ChainInstall(inst, "urlfilter-forward");
}

void Add(Instance_s *inst, UIKeyList_s *resp, const std::string &key, const char *value) {
  QueryAddToResponse(inst->name, resp, key.c_str(), value ? value : "");
}

// Items, one per child from the first child named first on, keyed
// <prefix><counter>.
void ListFrom(Instance_s *inst, UIKeyList_s *resp, TreeNode_s *parent, const char *first, const std::string &prefix,
              const char *attr) {
  int k = 0;
  for (TreeNode_s *c = Child(parent, first); c; c = c->next)
    Add(inst, resp, prefix + std::to_string(k++), attr ? Attr(c, attr) : c->value);
}

// rest is "<id>" or "<id>.<part>", cut at the first dot: "7.b_ips" gives id 7 and part b_ips. A
// bare id returns the rule's basic values, while a part returns one list. An unknown part adds
// nothing and still returns 0.
uint32_t GetRule(Instance_s *inst, UIKeyList_s *resp, TreeNode_s *cf, const char *rest) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 2;
  }
  TreeNode_s *rule = RuleWithAttr(Child(cf, "http_filter"), "id", id.c_str());
  if (!rule) {
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 3;
  }
  std::string prefix = "COF.http_filter.rule." + std::to_string(Num(id.c_str()));
  const char *part = dot ? dot + 1 : nullptr;
  if (!part) {
    GetRespVal(inst->name, resp, 1, rule, prefix.c_str(), "name");
    GetRespVal(inst->name, resp, 1, rule, prefix.c_str(), "active");
    GetRespVal(inst->name, resp, 0, Child(rule, "url_filter"), (prefix + ".url_filter").c_str(), "enabled");
    GetRespVal(inst->name, resp, 0, Child(rule, "web_filter"), (prefix + ".web_filter").c_str(), "enabled");
    if (TreeNode_s *s = Child(rule, "schedule"))
      for (const char *leaf : {"days", "start_time", "end_time"})
        GetRespVal(inst->name, resp, 0, s, (prefix + ".schedule").c_str(), leaf);
    return 0;
  }
  const char *kind = !std::strcmp(part, "b_ips")      ? "ip"
                     : !std::strcmp(part, "b_ranges") ? "ip_range"
                     : !std::strcmp(part, "b_macs")   ? "mac"
                                                      : nullptr;
  if (kind) {
    // The counter moves only on a child of the wanted kind, so numbering has no gaps when kinds
    // are mixed: children ip, mac, ip answer b_ips with ip0 and ip1.
    int k = 0;
    for (TreeNode_s *c = Child(Child(rule, "blocked_clients"), nullptr); c; c = c->next)
      if (Named(c, kind)) Add(inst, resp, prefix + ".blocked_clients." + kind + std::to_string(k++), c->value);
  } else if (!std::strcmp(part, "key_ids")) {
    ListFrom(inst, resp, Child(rule, "url_filter"), "key_list_id", prefix + ".url_filter.key_list", nullptr);
  }
  return 0;
}

// Splits at the first dot only, so "7.url_filter.enabled" gives id 7 and field
// "url_filter.enabled". The rule must exist already; new_cfr_rule creates it.
uint32_t SetRule(Instance_s *inst, TreeNode_s *http, const char *rest, const char *value) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  if (id.empty()) {
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 1;
  }
  TreeNode_s *rule = RuleWithAttr(http, "id", id.c_str());
  if (!rule) {
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 2;
  }
  const char *field = dot ? dot + 1 : "";
  if (!std::strcmp(field, "name") || !std::strcmp(field, "active")) return SetAttr(rule, field, value) ? 1 : 0;
  // A result of -1 means the field is neither a client nor a schedule field, and the tests go on
  // below. Other results are final, except that 1 for a client field is reported as an allocation
  // failure and returned as 4294967295. That test must stay ahead of the general return.
  int rc = SetClientOrSchedule(inst->name, "cf", rule, field, value);
  if (rc == 1 && !std::strncmp(field, "blocked_clients.", 16)) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __func__, __LINE__);
    return static_cast<uint32_t>(-1);
  }
  if (rc != -1) return static_cast<uint32_t>(rc);
  TreeNode_s *url = Child(rule, "url_filter");
  if (!std::strcmp(field, "url_filter.enabled")) return SetLeaf(url, "enabled", value);
  // Adds a node at each call, so a rule gathers several lists through repeated sets; edit_cfr_rule
  // empties them first.
  if (!std::strcmp(field, "url_filter.key_list_id")) return AddNode(url, "key_list_id", value) ? 0 : 1;
  if (!std::strcmp(field, "web_filter.enabled")) return SetLeaf(Child(rule, "web_filter"), "enabled", value);
  OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, field);
  return 3;
}

uint32_t SetKeyList(Instance_s *inst, TreeNode_s *db, const char *rest, const char *value) {
  const char *dot = std::strchr(rest, '.');
  std::string id = dot ? std::string(rest, static_cast<size_t>(dot - rest)) : rest;
  TreeNode_s *list = nullptr;
  // An empty id skips the search and so ends as an invalid request, even if some list has an empty
  // id.
  for (TreeNode_s *c = Child(db, "key_list"); c && !id.empty() && !list; c = c->next)
    if (!safe_strcmp(Attr(c, "id"), id.c_str())) list = c;
  if (!list) {
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 2;
  }
  const char *op = dot ? dot + 1 : "";
  if (!std::strcmp(op, "add_key")) {
    if (std::strlen(value) > kMaxKey) {
      OrchLog(4, "%s-cf: Invalid value for %s\n", inst->name, op);
      return 22;
    }
    std::string key(value);
    // Keys are stored in lower case. The cast to unsigned char is needed because tolower is
    // undefined for negative values, which a plain char above 127 can be.
    for (char &ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    AddNode(list, "key", key.c_str());
    return 0;
  }
  if (!std::strcmp(op, "del_key") || !std::strcmp(op, "flush")) {
    bool all = op[0] == 'f';
    // del_key removes the first node whose value equals the given one and stops; flush removes
    // every key node. A value that is not found still returns 0. The next pointer is taken before
    // DropNode, after which c must not be read.
    for (TreeNode_s *c = Child(list, "key"); c;) {
      TreeNode_s *next = c->next;
      if (all ? Named(c, "key") : !safe_strcmp(c->value, value)) {
        DropNode(c);
        if (!all) break;
      }
      c = next;
    }
  }
  return 0;
}

// A copy of the template appended to parent with its id set: 0, or 1
// (logged) when there is no template or no parent.
uint32_t NewFromTemplate(Instance_s *inst, TreeNode_s *tmpl, TreeNode_s *parent, const char *id, bool drop_key) {
  // The copy belongs to this function until TreeAddChild succeeds, so each failure before that
  // deletes it. The id is set first, so the tree never holds a copy still carrying the template's
  // id.
  TreeNode_s *node = tmpl && parent ? TreeCopyNode(tmpl) : nullptr;
  if (!node || SetAttr(node, "id", id) != 0 || TreeAddChild(parent, node) != 0) {
    TreeDeleteNode(node);
    OrchLog(3, "%s-cf: Failed to create rule node\n", inst->name);
    return 1;
  }
  // A key list template brings a key node along with it; dropping it keeps that key out of the new
  // list.
  if (drop_key) DropNode(Child(node, "key"));
  return 0;
}

}  // namespace

extern "C" {

// Sends one formatted command to the module; 0 only if every byte was taken. Callers pass keys as
// an argument to %s, never as the format, so a percent sign in a URL key stays literal.
int CFProcWrite(const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // Measured from the buffer, not taken from n, because vsnprintf returns the untruncated length,
  // which may be larger than what buf holds.
  size_t len = std::strlen(buf);
  return weburl_seam_write(buf, len) == static_cast<long>(len) ? 0 : -1;
}

// May run again on the same instance: the allocated state is reused and reset, including
// time_valid. A failed read returns 1 but leaves a usable state with the filter off, so the later
// calls add no rules and load no module.
int CFInit(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!p->cf) p->cf = new (std::nothrow) ContentFilter_s;
  if (!p->cf) return 1;
  ContentFilter_s *st = p->cf;
  st->cfg = CfConfig();
  st->time_valid = 0;
  int rc = 0;
  if (CFReadConfig(inst, &st->cfg, false) != 0) {
    st->cfg = CfConfig();
    OrchLog(3, "%s-cf: Couldn't read config\n", inst->name);
    rc = 1;
  }
  // The chains are made whatever the read gave, so every jump to them holds.
  for (const char *cmd : {"iptables -t filter -X urlfilter-forward", "iptables -t filter -N urlfilter-forward",
                          "iptables -t filter -X urlfilter-forward-filter",
                          "iptables -t filter -N urlfilter-forward-filter"})
    run_iptables_cmd(cmd);
  // Must follow the chain creation: iptables rejects a jump to a chain that does not exist.
  CreateCFCmds(inst);
  CFLoadModule(inst);
  return rc;
}

// Adds the rules of the current cfg to urlfilter-forward without clearing it; Rebuild does the
// flush. Inactive rules, and scheduled ones while the clock is not yet set, contribute nothing.
int CreateCFCmds(Instance_s *inst) {
  ContentFilter_s *st = State(inst);
  if (!st || !st->cfg.enabled) return 0;
  for (const auto &r : st->cfg.rules) {
    if (!r->active || (r->has_schedule && !st->time_valid)) continue;
    // Requests to the address of a LAN bridge return unfiltered. -I puts the rule at the head,
    // ahead of the jumps appended below, whichever rule came first. Interfaces without an address
    // are passed over, as -d would have no operand.
    for (SecurityIface_s *e = Priv(inst)->lan_ifaces; e; e = e->next)
      if (!std::strncmp(e->dev, "br", 2) && e->ip[0])
        Ipt("iptables -t filter -I urlfilter-forward -d").Arg(e->ip).Words("-j RETURN").Run();
    // The part common to all clients of the rule. Each client works on its own copy of head,
    // otherwise the matches of one client would remain in the command of the next. Two addresses,
    // one MAC and one range make four jumps; a rule without clients makes none.
    Ipt head("iptables -t filter -A urlfilter-forward -p tcp --dport 80");
    if (r->has_schedule)
      head.Words("-m time --timestart").Arg(r->schedule.start_time).Words("--timestop").Arg(r->schedule.end_time)
          .Words("--days").Arg(r->schedule.days);
    for (const SecurityAddr_s *a = r->clients.ips; a; a = a->next)
      Ipt(head).Words("-s").Arg(a->addr).Words("-j urlfilter-forward-filter").Run();
    for (const SecurityAddr_s *a = r->clients.macs; a; a = a->next)
      Ipt(head).Words("-m mac --mac-source").Arg(a->addr).Words("-j urlfilter-forward-filter").Run();
    for (const SecurityRange_s *a = r->clients.ranges; a; a = a->next)
      Ipt(head).Words("-m iprange --src-range").Arg(std::string(a->start) + "-" + a->end)
          .Words("-j urlfilter-forward-filter").Run();
  }
  return 0;
}

int32_t CFEventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  ContentFilter_s *st = State(inst);
  if (!st) return 1;
  switch (e->type) {
    case EVT_SNTP_UPDATE:
      // Set before the rebuild, so that the scheduled rules held back until now are included in
      // it.
      st->time_valid = 1;
      Rebuild(inst);
      return 0;
    // The RETURN rules contain interface addresses, so the chain is made anew when an interface or
    // its address changes.
    case EVT_IFACE_UP:
    case EVT_IFACE_DOWN:
    case EVT_IP_ASSIGNED:
    case EVT_IP_RELEASED:
      Rebuild(inst);
      return 0;
    case EVT_CUR_LANG:
      return 0;
    default:
      OrchLog(4, "%s-cf: Unsupported Event(%s)\n", inst->name, EMgrReturnEventString(e->type));
      return 1;
  }
}

uint32_t CFReportHnd(Manager_s *, Instance_s *, PCReport_s *) { return 0; }

// Handles "apply" and "stop"; anything else, or a missing state, is logged and returns 1.
uint32_t CFCommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  ContentFilter_s *st = State(inst);
  if (st && !std::strcmp(key, "apply")) {
    // Read into a local record, so an early return destroys only the new data. A single unusable
    // rule is enough to refuse the whole apply.
    CfConfig fresh;
    if (CFReadConfig(inst, &fresh, true) != 0) {
      OrchLog(3, "%s-cf: Couldn't read config\n", inst->name);
      return 1;
    }
    // The move hands over the pointers, so the list addresses inside the rules stay valid. It must
    // come before the rebuild and the module load, which both work from st->cfg.
    st->cfg = std::move(fresh);
    Rebuild(inst);
    // Unloaded whatever the new setting is. If the filter has just been switched off, CFLoadModule
    // then returns at once and the module stays out.
    CFUnloadModule(inst);
    CFLoadModule(inst);
    return 0;
  }
  if (st && !std::strcmp(key, "stop")) {
    // The jumps go first, so no client is sent to the inner chain while it is being emptied. The
    // record in st is kept.
    ChainFlush(inst, "urlfilter-forward", SEC_TABLE_FILTER);
    CFUnloadModule(inst);
    return 0;
  }
  OrchLog(4, "%s-cf: Unsupported command(%s)\n", inst->name, key);
  return 1;
}

// Answers from the record in use, whereas CFGetHandler reads the settings tree. Edits not yet
// applied do not show here, and a rule passed over at start is not counted.
uint32_t CFQueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *value) {
  ContentFilter_s *st = State(inst);
  if (!st) return 1;
  const CfConfig &c = st->cfg;
  if (!std::strcmp(key, "cfr_count")) {
    Add(inst, resp, "COF.cfr_count", std::to_string(c.rules.size()).c_str());
  } else if (!std::strcmp(key, "new_cfr_id")) {
    Add(inst, resp, "COF.new_cfr_id", std::to_string(c.next_rule_id).c_str());
  } else if (!std::strcmp(key, "keylist_count")) {
    Add(inst, resp, "COF.keylist_count", std::to_string(c.lists.size()).c_str());
  } else if (!std::strcmp(key, "new_keylist_id")) {
    Add(inst, resp, "COF.new_keylist_id", std::to_string(c.next_list_id).c_str());
  } else if (!std::strcmp(key, "listid_count")) {
    int32_t id = Num(value);
    // Stays 0 when no rule has the id, so an unknown rule and a rule without key lists get the
    // same answer.
    uint32_t count = 0;
    for (const auto &r : c.rules)
      if (r->id == id) {
        count = r->list_count;
        break;
      }
    Add(inst, resp, "COF.http_filter.rule." + std::to_string(id) + ".listid_count", std::to_string(count).c_str());
  } else {
    OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, key);
    return 1;
  }
  return 0;
}

// Exact names are served here; for the two prefixes the remainder is the id, with an optional part
// for rules. "http_filter.rule.7.b_ips" hands "7.b_ips" to GetRule, the 17 being the length of the
// prefix.
uint32_t CFGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  TreeNode_s *cf = TxNode(inst, "content_filter");
  if (!std::strcmp(key, "settings")) {
    GetRespVal(inst->name, resp, 0, cf, "COF", "enabled");
    return 0;
  }
  if (!std::strcmp(key, "cfr_ids")) {
    ListFrom(inst, resp, Child(cf, "http_filter"), "rule", "COF.http_filter.rule.id", "id");
    return 0;
  }
  if (!std::strncmp(key, "http_filter.rule.", 17)) return GetRule(inst, resp, cf, key + 17);
  if (!std::strcmp(key, "key_list_ids")) {
    ListFrom(inst, resp, Child(cf, "key_db"), "key_list", "COF.key_db.key_list.id", "id");
    return 0;
  }
  if (!std::strncmp(key, "key_db.key_list.", 16)) {
    // Everything after the prefix is the id, with no part to split off. Keys of list 2 come back
    // as COF.key_db.key_list.2.key0, key1 and so on.
    const char *id = key + 16;
    for (TreeNode_s *c = Child(Child(cf, "key_db"), "key_list"); c; c = c->next)
      if (!safe_strcmp(Attr(c, "id"), id)) {
        ListFrom(inst, resp, c, "key", std::string("COF.key_db.key_list.") + id + ".key", nullptr);
        return 0;
      }
    OrchLog(4, "%s-cf: Invalid request\n", inst->name);
    return 1;
  }
  OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, key);
  return 1;
}

// Changes only the tree from TxNode; the running filter follows when an "apply" reads the
// committed settings. The return codes differ by branch, and 0 means done.
uint32_t CFSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *cf = TxNode(inst, "content_filter");
  // Never null from here on, because the helpers compare the value and take its length without a
  // test.
  const char *v = value ? value : "";
  if (!cf) {
    OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, key);
    return 5;
  }
  TreeNode_s *http = Child(cf, "http_filter");
  TreeNode_s *db = Child(cf, "key_db");
  TreeNode_s *defaults = Child(cf, "defaults");
  if (!std::strcmp(key, "enabled")) return SetLeaf(cf, "enabled", v);
  if (!std::strcmp(key, "new_cfr_rule"))
    return NewFromTemplate(inst, Child(Child(defaults, "http_filter"), "rule"), http, v, false);
  if (!std::strcmp(key, "new_key_list"))
    return NewFromTemplate(inst, Child(Child(defaults, "key_db"), "key_list"), db, v, true);
  if (!std::strcmp(key, "del_cfr_rule") || !std::strcmp(key, "edit_cfr_rule")) {
    bool del = key[0] == 'd';
    TreeNode_s *rule = RuleWithAttr(http, "id", v);
    if (!rule) {
      OrchLog(3, del ? "%s-cf: Failed to delete rule node\n" : "%s-cf: Failed to delete protocol nodes\n",
              inst->name);
      return 1;
    }
    if (del) {
      DropNode(rule);
      return 0;
    }
    // An edit strips the rule of its clients, key list ids and schedule, so that the sets that
    // follow build them up from nothing. The rule's attributes, its web_filter and the enabled
    // leaf of url_filter stay.
    if (TreeNode_s *n = Child(rule, "blocked_clients"))
      while (n->child) DropNode(n->child);
    if (TreeNode_s *n = Child(rule, "url_filter"))
      for (TreeNode_s *c = n->child; c;) {
        // Fetched first, since c may be dropped in this pass.
        TreeNode_s *next = c->next;
        if (!Named(c, "enabled")) DropNode(c);
        c = next;
      }
    DropNode(Child(rule, "schedule"));
    return 0;
  }
  if (!std::strcmp(key, "del_key_list")) {
    // Removes the list but not the key_list_id nodes that name it. A rule still naming it becomes
    // unusable, and an apply that reads it is refused, so those references have to be removed as
    // well.
    for (TreeNode_s *c = Child(db, "key_list"); c; c = c->next)
      if (!safe_strcmp(Attr(c, "id"), v)) {
        DropNode(c);
        return 0;
      }
    OrchLog(3, "%s-cf: Failed to delete rule node\n", inst->name);
    return 1;
  }
  if (!std::strncmp(key, "http_filter.", 12)) {
    const char *rest = key + 12;
    if (!std::strcmp(rest, "enabled")) return SetLeaf(http, "enabled", v);
    if (!std::strncmp(rest, "rule.", 5)) return SetRule(inst, http, rest + 5, v);
    OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, rest);
    return 4;
  }
  if (!std::strncmp(key, "key_db.key_list.", 16)) return SetKeyList(inst, db, key + 16, v);
  OrchLog(4, "%s-cf: Unsupported key(%s)\n", inst->name, key);
  return 5;
}

}  // extern "C"
