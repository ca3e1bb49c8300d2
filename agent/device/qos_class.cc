// QueueManagement.Enable and the Classification table: a Classification
// is a rule of qos-0 numbered by its id; address and port parameters read
// and write a plain field and its "start-end" range field together.
#include "qos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "dev_items.h"
#include "dev_req.h"
#include "gw/shellarg.h"
#include "request.h"

static_assert(std::is_same<decltype(&dev_classification_sourceip), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_obj_classification), dev_param_fn>::value, "object shape");
static_assert(std::is_same<decltype(&get_classification_instance), dev_inst_fn>::value, "instance-list shape");

namespace {

const char kQos[] = "qos-0";
const char kRuleId[] = "qos-0:rule_id";

#define QTRACE(msg)                                                                                                 \
  do {                                                                                                              \
    fprintf(stderr, "%s:%d:%s\n", __FILE__, __LINE__, msg);                                                         \
    fflush(stderr);                                                                                                 \
  } while (0)

// The plain and range fields of the indices 0 to 3.
struct Field {
  const char *plain;
  const char *range;
  bool address;
};
const Field kFields[] = {{"src_ip", "src_ip_range", true},
                         {"src_port", "src_port_range", false},
                         {"dest_ip", "dest_ip_range", true},
                         {"dest_port", "dest_port_range", false}};

// The rule's position in "rules"; -1 with the trace when no rule has the id.
int position_of(const int *locate) {
  int p = locate ? qos_find_position("rules", kRuleId, locate[0]) : -1;
  if (p < 0) QTRACE("locate can't be smaller than or equal 0");
  return p;
}

// One field of the rule at position p, "" when it has none; false only
// when the request failed.
bool fetch_field(const char *name, int p, std::string *out) {
  std::string filter = std::string(kQos) + ":" + name + std::to_string(p);
  int rc = devitems::Fetch(kQos, REQ_GET, "rules", nullptr, filter.c_str(), out);
  if (rc != devitems::kValue) out->clear();
  return rc != devitems::kFailed;
}

// One field of the rule at position p; false when missing or empty.
bool read_field(const char *name, int p, std::string *out) { return fetch_field(name, p, out) && !out->empty(); }

// 0, -2 for a text qos-0 cannot hold or refuses as a bad value (a wrong
// value to the ACS), -1 when the set failed otherwise.
int write_field(const char *name, int id, const std::string &text) {
  if (text.find('_') != std::string::npos || text.size() > 63) return -2;
  std::string key = std::string("rule_") + name;
  std::string value = std::to_string(id) + "_" + text;
  return dev_req_set(kQos, key.c_str(), value.c_str(), 1) == 0 ? 0 : RequestSetFailure();
}

// A range counts only with both sides non-empty.
bool split_range(const std::string &range, std::string *start, std::string *end) {
  size_t dash = range.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= range.size()) return false;
  *start = range.substr(0, dash);
  *end = range.substr(dash + 1);
  return true;
}

// Start (end false) or end of an address or port criterion, as text; the
// empty text when there is none. False when a request failed.
bool read_bound(const Field &f, int p, bool end, std::string *out) {
  std::string range, start, stop;
  out->clear();
  if (!fetch_field(f.range, p, &range)) return false;
  if (split_range(range, &start, &stop)) {
    *out = end ? stop : start;
    return true;
  }
  return end || fetch_field(f.plain, p, out);
}

int write_bound(const Field &f, int p, int id, bool end, const std::string &v) {
  std::string range, start, stop, plain;
  bool present = read_field(f.range, p, &range) && split_range(range, &start, &stop);
  if (!end) {
    int rc = present ? write_field(f.range, id, v + "-" + stop) : 0;
    return rc != 0 ? rc : write_field(f.plain, id, v);
  }
  if (present) return write_field(f.range, id, start + "-" + v);
  if (!read_field(f.plain, p, &plain)) plain = v;
  return write_field(f.range, id, plain + "-" + v);
}

// An address or port criterion's start or end (index 0 to 3).
int bound_param(int op, void *value, int *locate, int index, bool end) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value || !locate) return -1;
  int p = position_of(locate);
  if (p < 0) return -1;
  const Field &f = kFields[index];
  if (op == DEV_OP_GET) {
    std::string v;
    read_bound(f, p, end, &v);
    if (f.address)
      snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", v.c_str());
    else
      *static_cast<int *>(value) = v.empty() ? -1 : atoi(v.c_str());
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  std::string v;
  // The value a rule without this criterion reads ("" or -1) takes the
  // criterion away: a start clears it whole, an end only the range.
  bool unused;
  if (f.address) {
    v = static_cast<const char *>(value);
    unused = v.empty();
    // orch reads only the four numbers; the rest would reach "-s".
    if (!unused && !gw_valid_ipv4(v.c_str(), nullptr)) return -2;
  } else {
    unused = *static_cast<int *>(value) == -1;
    v = std::to_string(*static_cast<int *>(value));
  }
  // The criterion as it reads: nothing written, the rules not applied (a
  // failed read is no answer: the value is written).
  std::string now;
  if (read_bound(f, p, end, &now) &&
      (f.address ? now == v : (now.empty() ? -1 : atoi(now.c_str())) == *static_cast<int *>(value)))
    return 0;
  int rc = unused ? write_field(f.range, locate[0], "") : write_bound(f, p, locate[0], end, v);
  if (rc == 0 && unused && !end) rc = write_field(f.plain, locate[0], "");
  if (rc != 0) return rc;
  return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
}

// MAC addresses and protocol as texts, dscp_tos as a number.
int plain_param(int op, void *value, int *locate, const char *name, bool mac, bool number) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value || !locate) return -1;
  int p = position_of(locate);
  if (p < 0) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    bool got = read_field(name, p, &v);
    if (number)
      *static_cast<int *>(value) = got ? atoi(v.c_str()) : -1;
    else
      snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", got ? v.c_str() : "");
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  // The criterion as it reads: nothing written, the rules not applied.
  std::string now;
  if (fetch_field(name, p, &now) && (number ? (now.empty() ? -1 : atoi(now.c_str())) == *static_cast<int *>(value)
                                            : now == static_cast<const char *>(value)))
    return 0;
  std::string v = number ? std::to_string(*static_cast<int *>(value)) : static_cast<const char *>(value);
  // "" and -1, what a rule without the criterion reads, take it away.
  if (number && v == "-1") v.clear();
  // The address goes into "--mac-source": six pairs and nothing else.
  if (mac && !v.empty() && !gw_valid_mac(v.c_str())) return -2;
  // Applied in the session like the other criteria, not at some later change.
  int rc = write_field(name, locate[0], v);
  if (rc != 0) return rc;
  return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
}

} // namespace

int get_max_inst_id(const char *module, const char *list) {
  DevItems items;
  if (!module || !list || dev_req_all(module, REQ_GET, list, nullptr, &items) != 0 || items.empty()) {
    QTRACE("can't get any rule");
    return -1;
  }
  const std::string &key = items.back().first;
  if (key.empty()) {
    QTRACE("rule has empty key!!!");
    return -1;
  }
  std::string mark = std::string(module) + ":";
  size_t at = key.find(mark);
  if (at == std::string::npos) {
    fprintf(stderr, "%s:%d:couldn't find %s in %s\n", __FILE__, __LINE__, mark.c_str(), key.c_str());
    return -1;
  }
  size_t d = key.find_first_of("0123456789", at + mark.size());
  return d == std::string::npos ? -1 : atoi(key.c_str() + d);
}

int qos_find_position(const char *list, const char *prefix, int instance) {
  DevItems items;
  if (!list || !prefix || dev_req_all(kQos, REQ_GET, list, nullptr, &items) != 0) return -1;
  size_t n = strlen(prefix);
  for (const auto &item : items) {
    if (item.first.compare(0, n, prefix) != 0 || item.second.empty()) continue;
    if (atoi(item.second.c_str()) != instance) continue;
    const char *digits = item.first.c_str() + n;
    if (*digits < '0' || *digits > '9') continue;
    return atoi(digits);
  }
  return -1;
}

int qos_collect_ids(const char *list, const char *prefix, int *slots, int capacity) {
  DevItems items;
  if (!list || !prefix || !slots || dev_req_all(kQos, REQ_GET, list, nullptr, &items) != 0) return -1;
  size_t n = strlen(prefix);
  int stored = 0;
  for (const auto &item : items) {
    if (stored >= capacity) break;
    const char *rest = item.first.c_str() + (item.first.size() >= n ? n : 0);
    if (item.first.compare(0, n, prefix) != 0 || *rest < '0' || *rest > '9') continue;
    int id = atoi(item.second.c_str());
    // Id 0 would read as an empty slot: such an entry is not addressed.
    if (id > 0) slots[stored++] = id;
  }
  return stored;
}

int set_qos_enable(int value) {
  std::string v = std::to_string(value);
  Request_s *chain = RequestGenerateHead(REQ_SET, kQos, "enabled", v.c_str(), nullptr);
  if (!chain) return -1;
  int rc = RequestAdd(chain, REQ_SET, kQos, "download_speed", "0", nullptr) == 0 && RequestSend(chain) == REQ_OK
               ? 0
               : -1;
  RequestFree(chain);
  if (rc != 0) fprintf(stderr, "@@@@@@%s:%d\n", __FILE__, __LINE__);
  return rc;
}

int get_qos_enable(void) {
  Request_s *r = RequestGenerateHead(REQ_GET, kQos, "enabled", nullptr, nullptr);
  if (!r) return -1;
  int rc = RequestSendNoSave(r) == REQ_OK && r->pstResponse && r->pstResponse->value ? atoi(r->pstResponse->value)
                                                                                      : -1;
  RequestFree(r);
  return rc;
}

int enable_qos(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    int v = get_qos_enable();
    if (v < 0) return -1;
    *static_cast<int *>(value) = v;
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  // The flag as it reads changes nothing: no write (which would also clear
  // download_speed), no apply.
  const int v = *static_cast<int *>(value);
  if (get_qos_enable() == v) return 0;
  if (set_qos_enable(v) != 0) return -1;
  return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
}

int get_classification_instance(int *list, int *) {
  if (!list) return -1;
  for (int i = 0; i < QOS_RULE_SLOTS; ++i) list[i] = 0;
  // A list orch did not answer is no list: the table stays as it was.
  return qos_collect_ids("rules", kRuleId, list, QOS_RULE_SLOTS) < 0 ? -1 : 0;
}

int dev_obj_classification(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OBJ_DEL) {
    if (!locate) return -1;
    std::string id = std::to_string(locate[0]);
    // A rule the manager kept is no deleted object; its marks go with the
    // session's apply, as a set's would.
    if (dev_req_set(kQos, "del_rule", id.c_str(), 1) != 0) return -1;
    return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
  }
  if (op != DEV_OBJ_ADD) return -1;
  int bridges[DEV_INST_SLOTS], wans[DEV_INST_SLOTS], nb = 0, nw = 0;
  get_devmgr_instance_ids(bridges, &nb, "bridge_vlan", "bridge_vlan-");
  get_devmgr_instance_ids(wans, &nw, "wan", "wan-");
  if (nb == 0 || nw == 0) {
    QTRACE("Either bridge or wan managers does not have any instance");
    return -1;
  }
  if (dev_req_set(kQos, "add_rule", "tmp___-__-___-__-_tcp_", 1) != 0) return -1;
  int ids[QOS_RULE_SLOTS] = {0};
  int n = qos_collect_ids("rules", kRuleId, ids, QOS_RULE_SLOTS);
  if (n <= 0) return -1;
  *static_cast<int *>(value) = ids[n - 1];
  return 0;
}

int dev_classification_sourceip(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 0, false);
}
int dev_classification_sourceip_range_end(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 0, true);
}
int dev_classification_destip(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 2, false);
}
int dev_classification_destiprange(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 2, true);
}
int dev_classification_sourceport(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 1, false);
}
int dev_classification_sourceportrange(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 1, true);
}
int dev_classification_destport(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 3, false);
}
int dev_classification_destportrange(int op, void *value, int *locate, char **, int) {
  return bound_param(op, value, locate, 3, true);
}
int dev_classification_source_mac(int op, void *value, int *locate, char **, int) {
  return plain_param(op, value, locate, "src_mac", true, false);
}
int dev_classification_dest_mac(int op, void *value, int *locate, char **, int) {
  return plain_param(op, value, locate, "dest_mac", true, false);
}
int dev_classification_protocol(int op, void *value, int *locate, char **, int) {
  return plain_param(op, value, locate, "protocol", false, false);
}
int dev_classification_tos(int op, void *value, int *locate, char **, int) {
  // A DiffServ code point has six bits; -1 leaves the criterion unused.
  if (op == DEV_OP_SET && value && (*static_cast<int *>(value) < -1 || *static_cast<int *>(value) > 63)) return -2;
  return plain_param(op, value, locate, "dscp_tos", false, true);
}
