// The Get and Set keys of "qos-0": list, add, edit and delete classes of
// service, rules and mappings in the instance's transaction copy. Nothing
// here touches the running shaping; "apply" reads what was committed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gw/shellarg.h"
#include "log.h"
#include "orch.h"
#include "qos_orch.h"
#include "request.h"
#include "security_internal.h"
#include "xmltree.h"

using security::AddNode;
using security::Attr;
using security::Child;
using security::DropNode;
using security::Leaf;
using security::SetAttr;

namespace {

// Request keys are turned into reads and edits of the settings tree below the instance's
// transaction. QosSetHandler() picks a helper by key: the Add functions parse a packed value and
// append an entry, Del() drops one, and QosSetRuleField() and QosSetCoSField() find an entry by
// its id and change part of it. QosGetHandler() walks the same lists and answers with keys
// numbered by position. No state is kept outside the tree. The helpers return 0 when done, 22 for
// a refused value, 20 or 3 when a node could not be made, and 1 for an unknown field.
const uint32_t kBad = 22;

TreeNode_s *Settings(Instance_s *inst) { return Child(inst->transaction, "settings"); }

// The leading decimal as "%d" reads it (blanks and a sign allowed before it).
bool LeadingInt(const char *text, long *out) {
  if (!text) return false;
  char *end = nullptr;
  // strtol() sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number fail.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // The INT bounds matter where long is wider than int. Text after the digits is ignored, so
  // "12ab" gives 12, while "ab" leaves end at text and fails. On failure *out stays untouched.
  if (end == text || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *out = v;
  return true;
}

bool InRange(const char *text, long lo, long hi) {
  long v;
  // Both bounds are inclusive. v is read only after LeadingInt() has set it, and null text fails
  // there.
  return LeadingInt(text, &v) && v >= lo && v <= hi;
}

// The value split at sep, empty parts skipped.
std::vector<std::string> Split(const char *value, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = value;; p++) {
    // The closing null byte counts as a separator, which is how the last part gets stored.
    // "3_10_50" gives three parts; "3__50" and "3_50_" both give two, so a part's index says
    // nothing about empty places. AddRule() needs those places and therefore does its own scan.
    if (*p == sep || !*p) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return parts;
}

// The first entry of a list whose id attribute equals the text.
TreeNode_s *FindById(TreeNode_s *list, const char *entry, const char *id) {
  for (TreeNode_s *c = Child(list, nullptr); c; c = c->next) {
    const char *a = Attr(c, "id");
    // Ids are compared as text, not as numbers: "01" does not find the entry "1".
    if (c->name && !std::strcmp(c->name, entry) && a && !std::strcmp(a, id)) return c;
  }
  return nullptr;
}

// The largest id of the list plus one (1 for an empty list): the last
// entry's id plus one would hand out an id in use.
std::string NewId(TreeNode_s *list, const char *entry) {
  long long top = 0;
  for (TreeNode_s *c = Child(list, nullptr); c; c = c->next) {
    long v;
    // An entry with no readable id is passed over, so callers can append the new node first and
    // number it afterwards. Ids 3, 7 and 5 give "8". Once the highest entry is deleted, its number
    // is handed out again.
    if (c->name && !std::strcmp(c->name, entry) && LeadingInt(Attr(c, "id"), &v) && v > top) top = v;
  }
  return std::to_string(top + 1);
}

// The list node below settings, made when missing.
TreeNode_s *List(Instance_s *inst, const char *name) {
  TreeNode_s *s = Settings(inst);
  TreeNode_s *l = Child(s, name);
  // The result is null when the node could not be made, so callers test it before they append.
  return l ? l : AddNode(s, name, nullptr);
}

// Writes an existing node; a missing one is left alone.
void Write(TreeNode_s *node, const char *text) {
  if (node) TreeSetNodeValue(node, text);
}

// Deleting a rule or class does not touch the mappings that name it. They stay in the tree, and
// Marks() passes over them for as long as no entry has that id.
uint32_t Del(Instance_s *inst, const char *list, const char *entry, const char *id) {
  TreeNode_s *n = FindById(Child(Settings(inst), list), entry, id);
  if (!n) return kBad;
  DropNode(n);
  return 0;
}

// Unlike Write(), this makes the missing nodes below the ports node, but not the ports node
// itself. The level is called "tcp" whatever protocol the rule has, and InsertRule() reads the
// ports from there.
void QosSetPortNode(TreeNode_s *ports, const char *child, const char *text) {
  if (!ports) return;
  TreeNode_s *tcp = Child(ports, "tcp");
  if (!tcp && !(tcp = AddNode(ports, "tcp", nullptr))) return;
  TreeNode_s *n = Child(tcp, child);
  if (!n && !(n = AddNode(tcp, child, nullptr))) return;
  TreeSetNodeValue(n, text);
}

bool Port(const char *text) { return InRange(text, 1, 65535); }

bool PortRange(const char *text) {
  int a, b;
  // The two ends may come in either order: "90-80" passes and is stored as given, and the
  // generator's PortRange() puts the low end first.
  return std::sscanf(text, "%d-%d", &a, &b) == 2 && a >= 1 && a <= 65535 && b >= 1 && b <= 65535;
}

// Builds an entry with a node for each criterion, then fills them from one packed value. The nodes
// are made even when their text stays empty, because QosSetRuleField() later writes addresses,
// protocol and dscp_tos through Write(), which skips missing nodes.
uint32_t AddRule(Instance_s *inst, const char *value) {
  TreeNode_s *list = List(inst, "rules");
  TreeNode_s *rule = list ? AddNode(list, "rule", nullptr) : nullptr;
  if (!rule || SetAttr(rule, "id", NewId(list, "rule").c_str()) != 0 || SetAttr(rule, "name", nullptr) != 0) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddRule", __LINE__);
    return 20;
  }
  // The index is the field's position in the value: 2 to 4 source mac, ip and ip_range, 5 and 6
  // source port and port_range, 7 to 9 and 10 and 11 the same for the destination, 12 protocol, 13
  // dscp_tos. Position 1 is the name, an attribute and not a node, so slots 0 and 1 stay null.
  TreeNode_s *target[14] = {nullptr};
  struct Side {
    const char *side, *ports;
    int first;
  };
  bool ok = true;
  for (const Side &s : {Side{"src", "src_ports", 2}, Side{"dest", "dest_ports", 7}}) {
    TreeNode_s *side = AddNode(rule, s.side, nullptr);
    TreeNode_s *mac = AddNode(side, "mac", nullptr), *ip = AddNode(side, "ip", nullptr);
    TreeNode_s *range = AddNode(side, "ip_range", nullptr);
    // ok gathers the outcome of both loops, so a single test below covers these nodes before put()
    // writes through target.
    ok = ok && side && mac && ip && range;
    target[s.first] = mac;
    target[s.first + 1] = ip;
    target[s.first + 2] = range;
  }
  for (const Side &s : {Side{"src", "src_ports", 5}, Side{"dest", "dest_ports", 10}}) {
    TreeNode_s *tcp = AddNode(AddNode(rule, s.ports, nullptr), "tcp", nullptr);
    TreeNode_s *port = AddNode(tcp, "port", nullptr), *range = AddNode(tcp, "port_range", nullptr);
    ok = ok && tcp && port && range;
    target[s.first] = port;
    target[s.first + 1] = range;
  }
  target[12] = AddNode(rule, "protocol", nullptr);
  target[13] = AddNode(rule, "dscp_tos", nullptr);
  if (!ok || !target[12] || !target[13]) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddRule", __LINE__);
    return 3;
  }
  // Fields in order, split at each "_", each cut to 32 characters; the 13th
  // is written only when it ends the value.
  std::string field;
  int pos = 1;
  auto put = [&] {
    if (pos == 1)
      SetAttr(rule, "name", field.c_str());
    else
      TreeSetNodeValue(target[pos], field.c_str());
  };
  for (const char *p = value; *p; p++) {
    if (*p != '_') {
      if (field.size() < 32) field += *p;
      continue;
    }
    // pos goes on counting past 13 when the value has more separators, so this test also keeps the
    // index inside target.
    if (pos <= 12) put();  // dscp_tos only from the very end
    field.clear();
    pos++;
  }
  // pos is 13 here only when the value held exactly twelve "_". A shorter value fills just the
  // fields that were closed by one: "web_" sets the name and leaves the rest empty.
  if (pos == 13) put();
  return 0;
}

// The value is "src_if:dest_if:rule:cos". Splitting at "_" would tear instance names such as
// "bridge_vlan-0" apart.
uint32_t AddMap(Instance_s *inst, const char *value) {
  std::vector<std::string> parts = Split(value, ':');
  // Names are limited to 15 characters because InsertMap() keeps no more than that. Empty parts
  // are dropped by Split(), so "wan-0::1:2" counts as three and is refused; parts after the fourth
  // are ignored.
  if (parts.size() < 4 || parts[0].size() > 15 || parts[1].size() > 15) {
    OrchLog(2, "QoS_ORCH: Invalid value in AddMap()!\n");
    return kBad;
  }
  TreeNode_s *list = List(inst, "mapping");
  TreeNode_s *map = list ? AddNode(list, "map", nullptr) : nullptr;
  if (!map || SetAttr(map, "id", NewId(list, "map").c_str()) != 0) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddMap", __LINE__);
    return 20;
  }
  // The order must match the order of the parts. QosReadConfig() reads these same node names back.
  const char *names[] = {"src_if", "dest_if", "rule", "cos"};
  for (int i = 0; i < 4; i++)
    if (!AddNode(map, names[i], parts[static_cast<size_t>(i)].c_str())) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "AddMap", __LINE__);
      return 3;
    }
  return 0;
}

// The value is "name_min_max", for example "gold_10_50". The name cannot hold a "_":
// "my_gold_10_50" would offer "gold" as the minimum and is refused.
uint32_t AddCoS(Instance_s *inst, const char *value) {
  std::vector<std::string> parts = Split(value, '_');
  long min = 0, max = 0;
  // The part count is tested first, since the later tests index into parts. A minimum of at least
  // 1, a maximum of at most 100 and min <= max together keep both numbers within 1 to 100; equal
  // values pass. The 31 characters of the name fit QosCoS_s::name with its terminator.
  if (parts.size() < 3 || parts[0].size() > 31 || !LeadingInt(parts[1].c_str(), &min) ||
      !LeadingInt(parts[2].c_str(), &max) || min < 1 || max > 100 || min > max) {
    OrchLog(2, "QoS_ORCH: Invalid value in AddCoS()!\n");
    return kBad;
  }
  TreeNode_s *list = List(inst, "cos_db");
  for (TreeNode_s *c = Child(list, nullptr); c; c = c->next) {
    if (!c->name || std::strcmp(c->name, "cos")) continue;
    const char *name = Attr(c, "name"), *lo = Leaf(c, "min"), *hi = Leaf(c, "max");
    // A class is a duplicate when its name is taken, or when both percentages equal those of one
    // entry as text. Beside "gold" with 10 and 50, "silver_10_50" is refused and "silver_10_60" is
    // accepted.
    if ((name && parts[0] == name) || (lo && hi && parts[1] == lo && parts[2] == hi)) return kBad;
  }
  TreeNode_s *cos = list ? AddNode(list, "cos", nullptr) : nullptr;
  if (!cos || SetAttr(cos, "id", NewId(list, "cos").c_str()) != 0 || SetAttr(cos, "name", parts[0].c_str()) != 0) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddCoS", __LINE__);
    return 20;
  }
  if (!AddNode(cos, "min", parts[1].c_str()) || !AddNode(cos, "max", parts[2].c_str())) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "AddCoS", __LINE__);
    return 3;
  }
  return 0;
}

// The value is "<id>_<text>", so "3_tcp" with field "protocol" changes rule 3. Each check comes
// before the write, which leaves the rule as it was when the text is refused.
uint32_t QosSetRuleField(Instance_s *inst, const char *value, const char *field) {
  std::vector<std::string> parts = Split(value, '_');
  // "<id>_" with nothing after it takes a criterion away.
  if (parts.size() == 1 && std::strchr(value, '_')) parts.emplace_back();
  if (parts.size() < 2) return kBad;
  TreeNode_s *rule = FindById(Child(Settings(inst), "rules"), "rule", parts[0].c_str());
  if (!rule) return kBad;
  const char *text = parts[1].c_str();
  std::string f = field;
  const bool clear = parts[1].empty();
  // Name and protocol cannot be taken away. Marks() makes no marks for a rule whose protocol is
  // not "tcp", "udp" or "all".
  if (clear && (f == "name" || f == "protocol")) return kBad;
  bool src = f.compare(0, 4, "src_") == 0;
  // The cut is at the first "_", so "src_ip_range" gives "ip_range". For a field without one,
  // find() returns npos, and npos + 1 wraps to 0 and keeps the whole word.
  std::string leaf = f.substr(f.find('_') + 1);  // after "src_" or "dest_"
  if (f == "name") {
    if (parts[1].size() > 32) return kBad;
    SetAttr(rule, "name", text);
  } else if (f == "protocol") {
    if (parts[1] != "tcp" && parts[1] != "udp" && parts[1] != "all") return kBad;
    Write(Child(rule, "protocol"), text);
  } else if (f == "dscp_tos") {
    // A DiffServ code point: the upper six bits of the TOS byte.
    if (!clear && !InRange(text, 0, 63)) return kBad;
    Write(Child(rule, "dscp_tos"), text);
  } else if (leaf == "mac" || leaf == "ip" || leaf == "ip_range") {
    if (leaf == "mac" && parts[1].size() > 32) return kBad;
    // The two address checks return 0 for good text, so a non-zero result means refusal. They are
    // skipped when clearing because an empty text would fail them.
    if (!clear && leaf == "ip" && QosCheckIP(text)) return kBad;
    if (!clear && leaf == "ip_range" && QosCheckIPRange(text)) return kBad;
    Write(Child(Child(rule, src ? "src" : "dest"), leaf.c_str()), text);
  } else if (leaf == "port" || leaf == "port_range") {
    if (!clear && (leaf == "port" ? !Port(text) : !PortRange(text))) return kBad;
    // Ports go through QosSetPortNode() and not Write(), so a rule lacking its "tcp" level still
    // gets the value.
    QosSetPortNode(Child(rule, src ? "src_ports" : "dest_ports"), leaf.c_str(), text);
  } else {
    return 1;
  }
  return 0;
}

// With "all" the value is "<id>_<min>_<max>", otherwise "<id>_<text>". Apart from "all" and
// "name", field is also the name of the node to write.
uint32_t QosSetCoSField(Instance_s *inst, const char *value, const char *field) {
  std::vector<std::string> parts = Split(value, '_');
  bool all = !std::strcmp(field, "all");
  if (parts.size() < (all ? 3u : 2u)) return kBad;
  TreeNode_s *cos = FindById(Child(Settings(inst), "cos_db"), "cos", parts[0].c_str());
  if (!cos) return kBad;
  const char *text = parts[1].c_str();
  if (!std::strcmp(field, "name")) {
    if (parts[1].size() > 31) return kBad;
    SetAttr(cos, "name", text);
    return 0;
  }
  if (all) {
    long lo, hi;
    // Both numbers are checked before either is written, so a refused pair changes nothing.
    // LeadingInt() runs again because InRange() tells only whether a number fits, and the
    // comparison needs the values.
    if (!InRange(text, 1, 100) || !InRange(parts[2].c_str(), 1, 100) || !LeadingInt(text, &lo) ||
        !LeadingInt(parts[2].c_str(), &hi) || hi < lo)
      return kBad;
    Write(Child(cos, "min"), text);
    Write(Child(cos, "max"), parts[2].c_str());
    return 0;
  }
  if (!InRange(text, 1, 100)) return kBad;
  Write(Child(cos, field), text);
  return 0;
}

// fmt must hold exactly one "%d". The longest one used, "dest_port_range%d", fits the buffer with
// any int.
void Item(Instance_s *inst, UIKeyList_s *response, const char *fmt, int i, const char *value) {
  char key[48];
  std::snprintf(key, sizeof key, fmt, i);
  QueryAddToResponse(inst->name, response, key, value);
}

}  // namespace

extern "C" {

uint32_t QosCheckIP(const char *text) {
  if (gw_valid_ipv4(text, nullptr)) return 0;
  OrchLog(2, "Invalid IP string!\n");
  return kBad;
}

uint32_t QosCheckIPRange(const char *text) {
  const char *dash = text ? std::strchr(text, '-') : nullptr;
  if (dash && static_cast<size_t>(dash - text) < 16) {
    char first[16];
    std::memcpy(first, text, static_cast<size_t>(dash - text));
    first[dash - text] = '\0';
    if (gw_valid_ipv4(first, nullptr) && gw_valid_ipv4(dash + 1, nullptr)) return 0;
  }
  OrchLog(2, "Invalid IP-IP string!\n");
  return kBad;
}

// For the list keys the number in a response key is the entry's position from 0, not its id. If
// the second class has id 7, the answer holds "cos1" with "7", and "name1", "min1" and "max1"
// belong to it. The id is what the Set keys expect.
uint32_t QosGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TreeNode_s *s = Settings(inst);
  if (!std::strcmp(key, "enabled")) {
    QueryAddToResponse(inst->name, response, "enabled", Leaf(s, "enabled"));
    return 0;
  }
  if (!std::strcmp(key, "download_speed")) {
    const char *v = Leaf(s, "download_speed");
    // A speed that was never set is answered as "0".
    QueryAddToResponse(inst->name, response, "download_speed", v ? v : "0");
    return 0;
  }
  if (!std::strcmp(key, "cos")) {
    int i = 0;
    for (TreeNode_s *c = Child(Child(s, "cos_db"), nullptr); c; c = c->next, i++) {
      Item(inst, response, "cos%d", i, Attr(c, "id"));
      Item(inst, response, "name%d", i, Attr(c, "name"));
      Item(inst, response, "min%d", i, Leaf(c, "min"));
      Item(inst, response, "max%d", i, Leaf(c, "max"));
    }
    return 0;
  }
  if (!std::strcmp(key, "rules")) {
    int i = 0;
    for (TreeNode_s *r = Child(Child(s, "rules"), nullptr); r; r = r->next, i++) {
      TreeNode_s *src = Child(r, "src"), *dest = Child(r, "dest");
      TreeNode_s *sp = Child(Child(r, "src_ports"), "tcp"), *dp = Child(Child(r, "dest_ports"), "tcp");
      Item(inst, response, "rule_id%d", i, Attr(r, "id"));
      Item(inst, response, "rule_name%d", i, Attr(r, "name"));
      Item(inst, response, "src_ip%d", i, Leaf(src, "ip"));
      Item(inst, response, "src_ip_range%d", i, Leaf(src, "ip_range"));
      Item(inst, response, "src_mac%d", i, Leaf(src, "mac"));
      Item(inst, response, "src_port%d", i, Leaf(sp, "port"));
      Item(inst, response, "src_port_range%d", i, Leaf(sp, "port_range"));
      Item(inst, response, "dest_ip%d", i, Leaf(dest, "ip"));
      Item(inst, response, "dest_ip_range%d", i, Leaf(dest, "ip_range"));
      Item(inst, response, "dest_mac%d", i, Leaf(dest, "mac"));
      Item(inst, response, "dest_port%d", i, Leaf(dp, "port"));
      Item(inst, response, "dest_port_range%d", i, Leaf(dp, "port_range"));
      Item(inst, response, "protocol%d", i, Leaf(r, "protocol"));
      Item(inst, response, "dscp_tos%d", i, Leaf(r, "dscp_tos"));
    }
    return 0;
  }
  if (!std::strcmp(key, "maps")) {
    int i = 0;
    for (TreeNode_s *m = Child(Child(s, "mapping"), nullptr); m; m = m->next, i++) {
      Item(inst, response, "map%d", i, Attr(m, "id"));
      Item(inst, response, "src_if%d", i, Leaf(m, "src_if"));
      Item(inst, response, "dest_if%d", i, Leaf(m, "dest_if"));
      Item(inst, response, "rule%d", i, Leaf(m, "rule"));
      Item(inst, response, "cos_id%d", i, Leaf(m, "cos"));
    }
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t QosSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  // The keys below hand value to string functions, so null is turned away before the first of
  // them.
  if (!value) return kBad;
  TreeNode_s *s = Settings(inst);
  if (!std::strcmp(key, "enabled")) {
    if (std::strcmp(value, "0") && std::strcmp(value, "1")) return kBad;
    return static_cast<uint32_t>(TreeSetKeyContent(s, "settings/enabled", value));
  }
  if (!std::strcmp(key, "download_speed")) {
    TreeNode_s *n = Child(s, "download_speed");
    // The node is made on first use. QosReadConfig() takes the speed as the downlink rate only in
    // router mode 1.
    if (!n && !(n = AddNode(s, "download_speed", nullptr))) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
      return 20;
    }
    TreeSetNodeValue(n, value);
    return 0;
  }
  if (!std::strcmp(key, "add_rule")) return AddRule(inst, value);
  if (!std::strcmp(key, "add_map")) return AddMap(inst, value);
  if (!std::strcmp(key, "add_cos")) return AddCoS(inst, value);
  if (!std::strcmp(key, "del_rule")) return Del(inst, "rules", "rule", value);
  if (!std::strcmp(key, "del_map")) return Del(inst, "mapping", "map", value);
  if (!std::strcmp(key, "del_cos")) return Del(inst, "cos_db", "cos", value);
  // "cos" changes both percentages at once; "cos_min" and "cos_max" change one.
  if (!std::strcmp(key, "cos")) return QosSetCoSField(inst, value, "all");
  if (!std::strcmp(key, "cos_name")) return QosSetCoSField(inst, value, "name");
  if (!std::strcmp(key, "cos_min")) return QosSetCoSField(inst, value, "min");
  if (!std::strcmp(key, "cos_max")) return QosSetCoSField(inst, value, "max");
  static const char *const kRuleFields[] = {"name",          "src_mac",  "dest_mac",      "src_ip",
                                            "dest_ip",       "src_ip_range", "dest_ip_range", "src_port",
                                            "dest_port",     "src_port_range", "dest_port_range", "protocol",
                                            "dscp_tos"};
  // The rest of the key after "rule_" must equal a table entry: "rule_src_ip" passes "src_ip" on.
  // A name outside the table falls through to the 1 for unknown keys.
  if (!std::strncmp(key, "rule_", 5))
    for (const char *f : kRuleFields)
      if (!std::strcmp(key + 5, f)) return QosSetRuleField(inst, value, f);
  return 1;
}

}  // extern "C"
