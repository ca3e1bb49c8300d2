// PortMapping: a mapping is a port-forwarding rule of security-0 and its
// first application rule, which this layer creates hidden 2 and replaces
// whole on every port or protocol change. Add, delete and re-write apply
// at once; the other writes queue "NAT.apply" for the session's end.
#include "port_mapping.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "dev_common.h"
#include "dev_items.h"
#include "dev_req.h"
#include "gw/shellarg.h"
#include "wan_map.h"

static_assert(std::is_same<decltype(&dev_wan_nat_enabled), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_wan_add_remove_nat_entry), dev_param_fn>::value, "object shape");
static_assert(std::is_same<decltype(&get_nat_instance), dev_inst_fn>::value, "instance-list shape");

// One record for every call, reloaded at each; the device-call semaphore
// keeps the calls apart.
AppRulePorts_s appdb_entry;

namespace {

// What one SetParameterValues set on a mapping, kept until the request's
// values are all in: the mapping is then judged and written as a whole, so
// the order the values came in never decides it.
struct Staged {
  bool ext_start = false, ext_end = false, int_start = false, protocol = false, enabled = false;
  AppRulePorts_s v{};
  int active = 0;
};
std::map<int, Staged> g_staged;  // by rule id
std::map<int, int> g_verdict;    // the last judgement's result, by rule id

const char kSec[] = "security-0";
enum { PROTO_TCP = 0, PROTO_UDP = 1 };
enum { ID_MAX = 999 }; // ids go out as at most three digits

void trace(int line) {
  fprintf(stderr, "@@@@@@%s:%d\n", __FILE__, line);
  fflush(stderr);
}

std::string num(long v) { return std::to_string(v); }

std::string rule_key(int r, const char *field) {
  std::string k = "NAT.port_forwarding.rule." + num(r);
  return field ? k + "." + field : k;
}

std::string app_key(int a, const char *field) {
  std::string k = "APP.rule." + num(a);
  return field ? k + "." + field : k;
}

// A decimal answer of security-0 (an id, a count); -1 when none.
int ask_number(uint32_t type, const char *key) {
  std::string v;
  int n;
  if (dev_req_first(kSec, type, key, nullptr, nullptr, &v) != 0 || dev_parse_int(v.c_str(), &n) != 0) return -1;
  return n;
}

// One field of rule r ("name", "client_ip", "active", "interface.wan").
// As devitems::Fetch answers: kValue, kNoValue, or kFailed (no answer).
int rule_read(int r, const char *field, std::string *out) {
  std::string key = rule_key(r, nullptr);
  std::string filter = std::string(kSec) + ":" + rule_key(r, field);
  return devitems::Fetch(kSec, REQ_GET, key.c_str(), nullptr, filter.c_str(), out);
}

int app_read(int a, const char *field, std::string *out) {
  std::string key = app_key(a, nullptr);
  std::string filter = std::string(kSec) + ":" + app_key(a, field);
  return devitems::Fetch(kSec, REQ_GET, key.c_str(), nullptr, filter.c_str(), out);
}

// 0 with the value, or -1 (out untouched).
int rule_field(int r, const char *field, std::string *out) {
  std::string v;
  if (rule_read(r, field, &v) != devitems::kValue) return -1;
  if (out) *out = v;
  return 0;
}

int app_field(int a, const char *field, std::string *out) {
  std::string v;
  if (app_read(a, field, &v) != devitems::kValue) return -1;
  if (out) *out = v;
  return 0;
}

// The application of rule r into *a (-1 when it names none); as
// devitems::Fetch answers.
int app_id_read(int r, int *a) {
  std::string v;
  *a = -1;
  int got = devitems::Fetch(kSec, REQ_GET, rule_key(r, "app_ids").c_str(), nullptr, nullptr, &v);
  if (got == devitems::kValue && dev_parse_int(v.c_str(), a) != 0) *a = -1;
  return got;
}

int app_id_of(int r) {
  int a;
  return app_id_read(r, &a) == devitems::kValue ? a : -1;
}

bool hidden_two(int a) {
  std::string v;
  return app_field(a, "hidden", &v) == 0 && atoi(v.c_str()) == 2;
}

int set_rule(int r, const char *field, const char *value, int save) {
  return dev_req_set(kSec, rule_key(r, field).c_str(), value, save);
}

int set_app(int a, const char *field, const char *value) {
  return dev_req_set(kSec, app_key(a, field).c_str(), value, 0);
}

int del_app(int a) { return dev_req_set(kSec, "APP.del_app_rule", num(a).c_str(), 0); }
int del_rule(int r) { return dev_req_set(kSec, "NAT.del_pfw_rule", num(r).c_str(), 0); }

// Whether rule r is a port mapping of the wan (an application of hidden 2 on
// wan-N): 1 yes, 0 no, -1 when security-0 did not answer a read of it.
int owner_of(int r, int wan) {
  if (r < 1 || r > ID_MAX) return 0;
  std::string v;
  int a;
  int got = app_id_read(r, &a);
  if (got != devitems::kValue) return got == devitems::kFailed ? -1 : 0;
  if (a < 0) return 0;
  got = app_read(a, "hidden", &v);
  if (got != devitems::kValue) return got == devitems::kFailed ? -1 : 0;
  if (atoi(v.c_str()) != 2) return 0;
  got = rule_read(r, "interface.wan", &v);
  if (got != devitems::kValue) return got == devitems::kFailed ? -1 : 0;
  int n = v.size() > 4 ? atoi(v.c_str() + 4) : -1;
  return n == wan ? 1 : 0;
}

bool owned(int r, int wan) { return owner_of(r, wan) > 0; }

int wan_of(const int *locate) {
  int n = -1;
  if (!locate || get_WAN_id_of_WANDevice(locate[0], locate[1], &n) != 0) return -1;
  return n;
}

// "p" or "p:q"; a colon with nothing after it fails.
bool parse_ports(const std::string &text, uint32_t *start, uint32_t *end) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *start = static_cast<uint32_t>(atoi(text.c_str()));
    *end = 0;
    return true;
  }
  if (colon + 1 >= text.size()) return false;
  *start = static_cast<uint32_t>(atoi(text.substr(0, colon).c_str()));
  *end = static_cast<uint32_t>(atoi(text.c_str() + colon + 1));
  return true;
}

// appdb_entry from rule r's first application rule, which must be hidden 2.
bool load(int r) {
  if (r < 1 || r > ID_MAX) return false;
  int a = app_id_of(r);
  if (a < 0) return false;
  appdb_entry = AppRulePorts_s{0, 0, 0, 0, PROTO_TCP, a};
  if (!hidden_two(a)) return false;
  std::string wan, lan;
  if (app_field(a, "tcp.ports.wan", &wan) == 0) {
    appdb_entry.protocol = PROTO_TCP;
    if (app_field(a, "tcp.ports.lan", &lan) != 0) return false;
  } else if (app_field(a, "udp.ports.wan", &wan) == 0) {
    appdb_entry.protocol = PROTO_UDP;
    if (app_field(a, "udp.ports.lan", &lan) != 0) return false;
  } else {
    return false;
  }
  return parse_ports(wan, &appdb_entry.ext_start, &appdb_entry.ext_end) &&
         parse_ports(lan, &appdb_entry.int_start, &appdb_entry.int_end);
}

// The entry made writable: -1 without any port, -2 when the internal range
// would run past 65535 (its text would be no port).
int normalise(AppRulePorts_s *e) {
  if (e->ext_start == 0) e->ext_start = e->int_start;
  if (e->ext_start == 0) return -1;
  if (e->int_start == 0) e->int_start = e->ext_start;
  if (e->ext_end < e->ext_start) {
    e->ext_end = 0;
    e->int_end = 0;
    return 0;
  }
  uint64_t end = static_cast<uint64_t>(e->int_start) + (e->ext_end - e->ext_start);
  if (end > 65535) return -2;
  e->int_end = static_cast<uint32_t>(end);
  return 0;
}

std::string port_text(uint32_t start, uint32_t end) {
  return end ? std::to_string(start) + ":" + std::to_string(end) : std::to_string(start);
}

// Application rule a for the (normalised) entry; removed again when a step
// after its creation fails.
int create_app(int a, const AppRulePorts_s &e) {
  if (e.protocol != PROTO_TCP && e.protocol != PROTO_UDP) return -1;
  if (dev_req_set(kSec, "APP.new_app_rule", num(a).c_str(), 0) != 0) return -1;
  const bool tcp = e.protocol == PROTO_TCP;
  if (set_app(a, "name", "tr069_app") != 0 || set_app(a, "hidden", "2") != 0 ||
      set_app(a, tcp ? "tcp.ports.lan" : "udp.ports.lan", port_text(e.int_start, e.int_end).c_str()) != 0 ||
      set_app(a, tcp ? "tcp.ports.wan" : "udp.ports.wan", port_text(e.ext_start, e.ext_end).c_str()) != 0) {
    trace(__LINE__);
    del_app(a);
    return -1;
  }
  return 0;
}

// The application rules and the forwarding read again at the session's
// end (NAT reads the application rules from the configuration, so the
// order of the two does not matter).
int queue_applies() {
  return RequestQueueApply(kSec, "security-0:APP.apply", nullptr) == 0 &&
                 RequestQueueApply(kSec, "security-0:NAT.apply", nullptr) == 0
             ? 0
             : -1;
}

int apply_now() {
  queue_applies();
  return dev_apply_cmd();
}

// Rule r moved to a new application rule holding appdb_entry. The new rule
// is made first and the old one removed only after r took the new id, so a
// refused step leaves the mapping as it was.
int rewrite(int r) {
  int fresh = ask_number(REQ_QUERY, "APP.new_rule_id");
  if (fresh < 0 || fresh > ID_MAX) return -1;
  int old = appdb_entry.app_id;
  if (create_app(fresh, appdb_entry) != 0) return -1;
  if (dev_req_set(kSec, "NAT.edit_pfw_rule", num(r).c_str(), 0) != 0) {
    trace(__LINE__);
    del_app(fresh);
    return -1;
  }
  if (swap_pfw_rules_app_id(r, fresh, old, 0) != 0) return -1;
  // Queued, never run here: a SetParameterValues that fails later puts the
  // mapping back and cuts the session's applies back to what it found.
  queue_applies();
  return 0;
}

// A port write: the new value into the loaded entry, then the re-write.
int set_port(int r, uint32_t port, uint32_t AppRulePorts_s::*field, uint32_t low) {
  if (port < low || port > 65535) return -1;
  if (!load(r)) return -1;
  if (appdb_entry.*field == port) return 0;
  appdb_entry.*field = port;
  int rc = normalise(&appdb_entry);
  if (rc != 0) return rc;
  return rewrite(r);
}

int rule_of(const int *locate) { return locate ? locate[3] : -1; }

int text_field(int op, void *value, int *locate, const char *field, bool address) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  int r = rule_of(locate);
  if (!value || !load(r)) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    if (rule_field(r, field, &v) != 0) return -1;
    snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", v.c_str());
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  std::string text(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), 259)), now;
  // The value as it reads changes nothing (no write, no apply).
  if (rule_field(r, field, &now) == 0 && now == text) return 0;
  // The client goes into the DNAT target: an address and nothing more.
  if (address && !gw_valid_ipv4(text.c_str(), nullptr)) return -2;
  // security-0 refuses a client that is not a host of the LAN.
  if (set_rule(r, field, text.c_str(), 1) != 0) return RequestSetFailure();
  // The forwarding follows the new values at the session's end.
  return RequestQueueApply(kSec, "security-0:NAT.apply", nullptr) == 0 ? 0 : -1;
}

// A value kept for the judgement at the request's end; the mapping must be
// this layer's.
template <class Put>
int stage(int r, Put put) {
  if (!load(r)) return -1;
  g_verdict.clear(); // a new request
  put(g_staged[r]);
  return DEV_SET_DEFERRED;
}

// Rule r's active flag written; enabling turns NAT and port forwarding on
// first. 0, -2 when security-0 refuses it (the ports overlap an enabled
// mapping's), -1 otherwise.
int write_active(int r, int v) {
  if (v == 1) {
    int nat = -1, pfw = -1;
    get_nat_active(&nat, &pfw);
    if ((nat != 1 && dev_req_set(kSec, "NAT.enabled", "1", 0) != 0) ||
        (pfw != 1 && dev_req_set(kSec, "NAT.port_forwarding.enabled", "1", 0) != 0))
      return -1;
  }
  if (set_rule(r, "active", num(v).c_str(), 1) != 0) return RequestSetFailure();
  return RequestQueueApply(kSec, "security-0:NAT.apply", nullptr) == 0 ? 0 : -1;
}

// One kept mapping: its ports now (cur) and as the request leaves them
// (fin), its Enabled flag now (was) and wanted, whether its ports change,
// and how its write went.
struct Job {
  int r;
  AppRulePorts_s cur, fin;
  int was, want;
  bool ports, off, rewritten;
};

// The kept mappings judged each on its own, with nothing written: a
// refused one gets its verdict, the others are returned to be written (or
// checked) together.
std::vector<Job> plan() {
  std::vector<Job> jobs;
  for (const auto &kept : g_staged) {
    const int r = kept.first;
    const Staged &st = kept.second;
    Job j{r, {}, {}, 0, 0, false, false, false};
    j.was = get_nat_rule_active(r);
    if (!load(r) || j.was < 0) {
      g_verdict[r] = -1;
      continue;
    }
    j.cur = j.fin = appdb_entry;
    if (st.ext_start) j.fin.ext_start = st.v.ext_start;
    if (st.ext_end) j.fin.ext_end = st.v.ext_end;
    if (st.int_start) j.fin.int_start = st.v.int_start;
    if (st.protocol) j.fin.protocol = st.v.protocol;
    const bool moved = j.fin.ext_start != j.cur.ext_start || j.fin.ext_end != j.cur.ext_end ||
                       j.fin.int_start != j.cur.int_start;
    j.ports = moved || j.fin.protocol != j.cur.protocol;
    j.want = st.enabled ? st.active : j.was;
    const bool port = j.fin.ext_start || j.fin.int_start;
    int rc = 0;
    // A port changed must leave a port; without any, only the protocol may
    // change (a new mapping's). Values as they read change nothing.
    if (!port && (moved || (j.want == 1 && j.was != 1)))
      rc = -2;
    else if (j.ports && port)
      rc = normalise(&j.fin) == 0 ? 0 : -2;
    g_verdict[r] = rc;
    if (rc == 0) jobs.push_back(j);
  }
  return jobs;
}

// Whether job j's Enabled flag is written (as judge_all writes it).
bool writes_active(const Job &j) { return j.want != (j.ports && j.was != 0 ? 0 : j.was); }

// The sets judge_all sends for the jobs, in its order: mappings whose
// ports change switched off, their application rules' ports replaced, the
// flags written last (enabling turns NAT and port forwarding on first).
std::vector<std::pair<std::string, std::string>> steps_of(const std::vector<const Job *> &jobs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Job *j : jobs)
    if (j->ports && j->was != 0) out.emplace_back(rule_key(j->r, "active"), "0");
  for (const Job *j : jobs) {
    if (!j->ports) continue;
    const int a = j->cur.app_id;
    const char *proto = j->fin.protocol == PROTO_UDP ? "udp" : "tcp";
    out.emplace_back("APP.edit_app_rule", num(a));
    out.emplace_back(app_key(a, (std::string(proto) + ".ports.lan").c_str()), port_text(j->fin.int_start, j->fin.int_end));
    out.emplace_back(app_key(a, (std::string(proto) + ".ports.wan").c_str()), port_text(j->fin.ext_start, j->fin.ext_end));
  }
  bool enabling = false;
  for (const Job *j : jobs) enabling = enabling || (writes_active(*j) && j->want == 1);
  if (enabling) {
    out.emplace_back("NAT.enabled", "1");
    out.emplace_back("NAT.port_forwarding.enabled", "1");
  }
  for (const Job *j : jobs)
    if (writes_active(*j)) out.emplace_back(rule_key(j->r, "active"), num(j->want));
  return out;
}

// The sets in one transaction of security-0 that is never committed (the
// check of values): 0, or the refusal as a set's result.
int try_together(const std::vector<std::pair<std::string, std::string>> &steps) {
  if (steps.empty()) return 0;
  Request_s *chain = nullptr;
  int bad = 0;
  for (const auto &s : steps) {
    if (!chain) chain = RequestGenerateHead(REQ_SET, kSec, s.first.c_str(), s.second.c_str(), nullptr);
    else bad |= RequestAdd(chain, REQ_SET, kSec, s.first.c_str(), s.second.c_str(), nullptr);
  }
  int rc = !chain || bad ? -1 : RequestSendTogether(chain) == REQ_OK ? 0 : RequestSetFailure();
  RequestFree(chain);
  return rc;
}

// The check of the kept mappings (dev_set_probe): each judged as plan()
// does, then security-0 judges what judge_all would write, all mappings
// in one transaction it never commits. A refusal names the mappings
// refused on their own, or every one when only their sum is refused.
void check_all() {
  std::vector<Job> jobs = plan();
  std::vector<const Job *> all;
  for (const Job &j : jobs) all.push_back(&j);
  int rc = try_together(steps_of(all));
  if (rc == 0) return;
  bool named = false;
  for (const Job &j : jobs) {
    int own = try_together(steps_of({&j}));
    if (own != 0) g_verdict[j.r] = own;
    named = named || own != 0;
  }
  if (!named)
    for (const Job &j : jobs) g_verdict[j.r] = rc;
}

// Every kept mapping judged as a whole and written. Mappings whose ports
// change are switched off first and enabled again last, so one request may
// move ports from one mapping to another. A refused mapping is put back as
// it was.
void judge_all() {
  std::vector<Job> jobs = plan();
  for (Job &j : jobs)
    if (j.ports && j.was != 0) {
      j.off = set_rule(j.r, "active", "0", 0) == 0;
      if (!j.off) g_verdict[j.r] = -1;
    }
  for (Job &j : jobs) {
    if (!j.ports || g_verdict[j.r] != 0) continue;
    appdb_entry = j.fin;
    int rc = rewrite(j.r);
    if (rc != 0) g_verdict[j.r] = rc;
    j.rewritten = rc == 0;
  }
  for (Job &j : jobs) {
    const bool ok = g_verdict[j.r] == 0;
    const int want = ok ? j.want : j.was;
    if (want == (j.off ? 0 : j.was)) continue;
    int rc = write_active(j.r, want);
    if (rc == 0 || !ok) continue;
    g_verdict[j.r] = rc;
    if (j.rewritten && load(j.r)) {
      appdb_entry = AppRulePorts_s{j.cur.ext_start, j.cur.ext_end, j.cur.int_start, j.cur.int_end, j.cur.protocol,
                                   appdb_entry.app_id};
      rewrite(j.r);
    }
    if (j.was != 0) write_active(j.r, j.was);
  }
  // All or nothing: one refused mapping puts back the others the request
  // wrote.
  bool refused = false;
  for (const auto &kept : g_staged) refused = refused || g_verdict[kept.first] != 0;
  for (Job &j : jobs) {
    if (!refused || g_verdict[j.r] != 0) continue;
    if (j.rewritten && load(j.r)) {
      appdb_entry = AppRulePorts_s{j.cur.ext_start, j.cur.ext_end, j.cur.int_start, j.cur.int_end, j.cur.protocol,
                                   appdb_entry.app_id};
      rewrite(j.r);
    }
    if (get_nat_rule_active(j.r) != j.was) write_active(j.r, j.was);
  }
  g_staged.clear();
}

// op DEV_OP_DONE: the request's verdict on rule locate[3]'s mapping, the
// kept mappings judged (and written, unless under the check of values)
// with the request's first such call; 0 drops them.
int judged(void *value, int *locate) {
  if (!value || *static_cast<int *>(value) == 0) {
    g_staged.clear();
    return 0;
  }
  if (!g_staged.empty()) {
    if (RequestProbing()) {
      check_all();
      g_staged.clear();
    } else {
      judge_all();
    }
  }
  auto it = g_verdict.find(rule_of(locate));
  return it == g_verdict.end() ? -1 : it->second;
}

int port_param(int op, void *value, int *locate, uint32_t AppRulePorts_s::*field, uint32_t low) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  int r = rule_of(locate);
  if (op == DEV_OP_GET) {
    if (!load(r)) return -1;
    *static_cast<uint32_t *>(value) = appdb_entry.*field;
    return 0;
  }
  if (op == DEV_OP_DONE) return judged(value, locate);
  if (op != DEV_OP_SET) return -1;
  uint32_t port = *static_cast<uint32_t *>(value);
  // A port out of range is a wrong value, unless it is the one the mapping
  // reads (a new mapping's internal port 0).
  if (port < low || port > 65535) {
    if (!load(r)) return -1;
    if (appdb_entry.*field != port) return -2;
  }
  return stage(r, [&](Staged &st) {
    st.v.*field = port;
    bool &set = field == &AppRulePorts_s::ext_start ? st.ext_start
                : field == &AppRulePorts_s::ext_end ? st.ext_end
                                                    : st.int_start;
    set = true;
  });
}

int count_entries(int op, void *value, int *locate) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value || op != DEV_OP_GET) return -1;
  int list[NAT_INST_MAX] = {0};
  if (get_nat_instance(list, locate) != 0) return -1;
  int n = 0;
  while (n < NAT_INST_MAX && list[n]) ++n;
  *static_cast<int *>(value) = n;
  return 0;
}

// NATEnabled and the firewall flag of the connection's wan instance.
int wan_flag(int op, void *value, int *locate, const char *prefix, const char *source, const char *apply,
             const char *apply_value, const char *what) {
  if (!value || !locate) return -1;
  char wan[WAN_NAME_SIZE];
  if (get_WAN_name_of_WANDevice(locate[0], locate[1], wan, sizeof wan) != 0) return -1;
  if (op == DEV_OP_NOTI) return dev_noti_source(value, kSec, (std::string(source) + wan).c_str());
  std::string key = std::string(prefix) + wan;
  if (op != DEV_OP_GET && op != DEV_OP_SET) return -1;
  DevItems items;
  const bool read = dev_req_all(kSec, REQ_GET, key.c_str(), nullptr, &items) == 0;
  const int now = !read || items.empty() || items[0].second.empty() ? 0 : atoi(items[0].second.c_str());
  if (op == DEV_OP_GET) {
    if (!read) {
      printf("@@@%s ENABLED get fails ", what);
      fflush(stdout);
      return -1;
    }
    if (items.empty() || items[0].second.empty()) {
      printf(strcmp(what, "NAT") == 0 ? "@@@NAT ENABLED returns empty string " :
                                        "@@@Firewall  ENABLED returns empty string ");
      fflush(stdout);
    }
    *static_cast<int *>(value) = now;
    return 0;
  }
  // The flag as it reads: nothing written, the firewall not rebuilt.
  if (read && now == *static_cast<int *>(value)) return 0;
  if (dev_req_set(kSec, key.c_str(), num(*static_cast<int *>(value)).c_str(), 1) != 0) {
    printf("@@@%s ENABLED set fails ", what);
    fflush(stdout);
    return -1;
  }
  return RequestQueueApply(kSec, apply, apply_value) == 0 ? 0 : -1;
}

int add_entry(int *number, int wan) {
  int r = ask_number(REQ_QUERY, "NAT.new_pfw_id");
  int a = ask_number(REQ_QUERY, "APP.new_rule_id");
  if (r < 0 || a < 0 || r > ID_MAX || a > ID_MAX) return -1;
  if (dev_req_set(kSec, "APP.new_app_rule", num(a).c_str(), 0) != 0) return -1;
  if (set_app(a, "name", "tr069_app") != 0 || set_app(a, "hidden", "2") != 0 ||
      set_app(a, "tcp.ports.lan", "0") != 0 || dev_req_set(kSec, app_key(a, "tcp.ports.wan").c_str(), "0", 1) != 0 ||
      dev_req_set(kSec, "NAT.new_pfw_rule", num(r).c_str(), 0) != 0) {
    trace(__LINE__);
    del_app(a);
    return -1;
  }
  std::string wan_name = "wan-" + num(wan);
  bool ok = set_rule(r, "active", "0", 0) == 0;
  if (ok) set_rule(r, "readonly", "1", 0); // a rule that refuses it still works
  if (!ok || set_rule(r, "name", "tmp_rule", 0) != 0 ||
      set_rule(r, "client_ip", "0.0.0.0", 0) != 0 || set_rule(r, "interface.lan", "lan-0", 0) != 0 ||
      set_rule(r, "interface.wan", wan_name.c_str(), 0) != 0 || set_rule(r, "app_db", num(a).c_str(), 1) != 0) {
    trace(__LINE__);
    del_app(a);
    del_rule(r);
    return -1;
  }
  apply_now();
  *number = r;
  return 0;
}

} // namespace

int get_nat_instance(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < NAT_INST_MAX; ++i) list[i] = 0;
  int wan = wan_of(locate);
  if (wan < 0) return -1;
  DevItems ids;
  if (dev_req_all(kSec, REQ_GET, "NAT.pfw_ids", nullptr, &ids) != 0) return -1;
  int kept = 0;
  for (const auto &id : ids) {
    if (kept >= NAT_INST_MAX) break;
    int r = atoi(id.second.c_str());
    // A rule security-0 did not answer for is no list: the table stays as
    // it was rather than lose the mapping and its attributes.
    const int owner = owner_of(r, wan);
    if (owner < 0) return -1;
    if (owner > 0) list[kept++] = r;
  }
  return 0;
}

int dev_NumNATEntries(int op, void *value, int *locate, char **, int) { return count_entries(op, value, locate); }
int dev_WANPPP_NumNATEntries(int op, void *value, int *locate, char **, int) {
  return count_entries(op, value, locate);
}

int dev_wan_add_remove_nat_entry(int op, void *value, int *locate, char **, int) {
  int wan = wan_of(locate);
  if (wan < 0 || !value) return -1;
  if (op == DEV_OBJ_ADD) return add_entry(static_cast<int *>(value), wan);
  if (op != DEV_OBJ_DEL) return -1;
  int r = rule_of(locate);
  if (!owned(r, wan)) return -1;
  int a = app_id_of(r);
  if (a < 0 || del_app(a) != 0 || del_rule(r) != 0) return -1;
  apply_now();
  return 0;
}

int dev_wan_nat_enabled(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (op == DEV_OP_DONE) return judged(value, locate);
  int r = rule_of(locate);
  if (!value || !load(r)) return -1;
  if (op == DEV_OP_GET) {
    int active = get_nat_rule_active(r);
    if (active < 0) return -1;
    *static_cast<int *>(value) = active;
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  int v = *static_cast<int *>(value);
  return stage(r, [&](Staged &st) {
    st.enabled = true;
    st.active = v;
  });
}

int dev_wan_nat_name(int op, void *value, int *locate, char **, int) {
  return text_field(op, value, locate, "name", false);
}

int dev_wan_nat_client_ip(int op, void *value, int *locate, char **, int) {
  return text_field(op, value, locate, "client_ip", true);
}

int dev_wan_nat_protocol(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  int r = rule_of(locate);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    if (!load(r)) return -1;
    snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", appdb_entry.protocol == PROTO_UDP ? "UDP" : "TCP");
    return 0;
  }
  if (op == DEV_OP_DONE) return judged(value, locate);
  if (op != DEV_OP_SET) return -1;
  const char *text = static_cast<const char *>(value);
  uint32_t proto;
  if (text[0] == 'T')
    proto = PROTO_TCP;
  else if (text[0] == 'U')
    proto = PROTO_UDP;
  else
    return -2;
  return stage(r, [&](Staged &st) {
    st.protocol = true;
    st.v.protocol = proto;
  });
}

int dev_wan_nat_internal_port(int op, void *value, int *locate, char **, int) {
  return port_param(op, value, locate, &AppRulePorts_s::int_start, 1);
}

int dev_wan_nat_external_port(int op, void *value, int *locate, char **, int) {
  return port_param(op, value, locate, &AppRulePorts_s::ext_start, 0);
}

int dev_wan_nat_external_port_end_range(int op, void *value, int *locate, char **, int) {
  return port_param(op, value, locate, &AppRulePorts_s::ext_end, 0);
}

int dev_wan_nat_lease_duration(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (op == DEV_OP_GET && value) *static_cast<int *>(value) = 0;
  return 0;
}

int dev_wan_nat_remote_host(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (op == DEV_OP_GET && value) snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "*");
  return 0;
}

int dev_WANX_NATEnabled(int op, void *value, int *locate, char **, int) {
  return wan_flag(op, value, locate, "NAT.masq.", "settings/nat/masq/", "security-0:NAT.apply", "msq", "NAT");
}

int dev_WANX_FWEnabled(int op, void *value, int *locate, char **, int) {
  return wan_flag(op, value, locate, "FWL.spi.", "settings/firewall/spi/", "security-0:FWL.apply", "spi",
                  "Firewall");
}

int activate_pfw(void) { return dev_req_set(kSec, "NAT.port_forwarding.enabled", "1", 0); }

int get_nat_active(int *nat, int *pfw) {
  if (!nat || !pfw) return -1;
  *nat = *pfw = -1;
  DevItems items;
  if (dev_req_all(kSec, REQ_GET, "NAT.settings", nullptr, &items) != 0) return -1;
  for (const auto &item : items) {
    if (item.first == "security-0:NAT.enabled") *nat = atoi(item.second.c_str());
    if (item.first == "security-0:NAT.port_forwarding.enabled") *pfw = atoi(item.second.c_str());
  }
  return *nat == 1 && *pfw == 1 ? 1 : -1;
}

int get_nat_rule_active(int rule) {
  std::string v;
  if (rule < 1 || rule > ID_MAX || rule_field(rule, "active", &v) != 0) return -1;
  return atoi(v.c_str());
}

int get_nat_rule_client_ip(int rule, char **out) {
  std::string v;
  if (!out || rule < 1 || rule > ID_MAX || rule_field(rule, "client_ip", &v) != 0) return -1;
  *out = strdup(v.c_str());
  return *out ? 0 : -1;
}

int set_nat_rule_name(int rule, const char *name, int no_save) {
  if (!name || rule < 1 || rule > ID_MAX) return -1;
  return set_rule(rule, "name", name, no_save ? 0 : 1);
}

int pfw_parse_ports(const char *text, uint32_t *start, uint32_t *end) {
  if (!text || !start || !end) return -1;
  return parse_ports(text, start, end) ? 0 : -1;
}

int get_num_NAT_entries(int *) { return ask_number(REQ_QUERY, "NAT.pfw_count"); }

int set_nat_rule_internal_port(int rule, uint32_t port) {
  return set_port(rule, port, &AppRulePorts_s::int_start, 1);
}

int set_nat_rule_external_port(int rule, uint32_t port) {
  return set_port(rule, port, &AppRulePorts_s::ext_start, 0);
}

int set_nat_rule_external_port_end_range(int rule, uint32_t port) {
  return set_port(rule, port, &AppRulePorts_s::ext_end, 0);
}

int swap_pfw_rules_app_id(int rule, int new_id, int old_id, int no_save) {
  if (set_rule(rule, "app_db", num(new_id).c_str(), no_save ? 0 : 1) == 0) {
    del_app(old_id);
    return 0;
  }
  trace(__LINE__);
  if (set_rule(rule, "app_db", num(old_id).c_str(), 0) == 0) {
    del_app(new_id);
    return -1;
  }
  del_app(new_id);
  del_app(old_id);
  del_rule(rule);
  Request_s *save = RequestGenerateHead(REQ_COMMAND, "cfgmgr-0", "save", nullptr, nullptr);
  if (save) RequestSend(save);
  RequestFree(save);
  return -1;
}
