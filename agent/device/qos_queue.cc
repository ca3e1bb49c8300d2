// The Queue table and the interfaces of both QueueManagement tables: a
// Queue is a CoS of qos-0 numbered by its id, an interface lives in the
// mapping entry that names the rule or CoS, and shaping is kept by the
// manager in percent of the upstream line rate.
#include "qos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "dev_req.h"
#include "request.h"
#include "wan_map.h"

static_assert(std::is_same<decltype(&dev_queue_interface), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_obj_queue), dev_param_fn>::value, "object shape");
static_assert(std::is_same<decltype(&get_queue_instance), dev_inst_fn>::value, "instance-list shape");

namespace {

const char kQos[] = "qos-0";
const char kCosPrefix[] = "qos-0:cos";
const char kIgd[] = "InternetGatewayDevice.";
const char kBridgePath[] = "InternetGatewayDevice.Layer2Bridging.Bridge.";

void qtrace(int line, const char *msg) {
  fprintf(stderr, "%s:%d:%s\n", __FILE__, line, msg);
  fflush(stderr);
}

// The TR-098 path of an orch interface name; false for another name.
bool path_of(const char *name, char *path, size_t size) {
  int n = -1;
  if ((name[0] == 'b' || name[0] == 'B') && sscanf(name, "bridge_vlan-%d", &n) == 1 && n >= 0)
    return snprintf(path, size, "%s%d", kBridgePath, n + 1) < static_cast<int>(size);
  if (name[0] == 'w' || name[0] == 'W') {
    int dev, conndev;
    if (wan_locate_of_name(name, &dev, &conndev) != 0) return false;
    return snprintf(path, size, "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d", dev, conndev) <
           static_cast<int>(size);
  }
  return false;
}

// The orch interface a TR-098 path names (WAN_NAME_SIZE bytes).
bool name_of(const char *path, char *name) {
  size_t len = strlen(path);
  if (strncmp(path, kIgd, strlen(kIgd)) != 0 || len <= 22) return false;
  if (path[22] == 'L') {
    if (len <= 44 || strncmp(path, kBridgePath, strlen(kBridgePath)) != 0) return false;
    int m;
    if (dev_parse_int(path + strlen(kBridgePath), &m) != 0 || m < 1) return false;
    return snprintf(name, WAN_NAME_SIZE, "bridge_vlan-%d", m - 1) < WAN_NAME_SIZE;
  }
  if (path[22] == 'W') {
    if (len <= 54 || !strcasestr(path, "WANConnectionDevice.")) return false;
    return wan_name_of_path(path, name) == 0;
  }
  return false;
}

// First instance of cls as "cls-n", or false.
bool first_inst(const char *cls, char *out, size_t size) {
  int ids[DEV_INST_SLOTS], count = 0;
  std::string prefix = std::string(cls) + "-";
  if (get_devmgr_instance_ids(ids, &count, cls, prefix.c_str()) != 0 || count == 0) return false;
  snprintf(out, size, "%s%d", prefix.c_str(), ids[0]);
  return true;
}

void set_iface(IfaceMan_s *iface, const char *name) {
  snprintf(iface->Manager, sizeof iface->Manager, "%s", name);
  if (!path_of(name, iface->Tr098Iface, sizeof iface->Tr098Iface)) {
    qtrace(__LINE__, "String match error");
    iface->Tr098Iface[0] = '\0';
  }
}

void defaults(Mapping_s *m, int rule_cos) {
  memset(m, 0, sizeof *m);
  m->rule_cos = rule_cos;
  m->map_id = -1;
  char bridge[32], wan[32];
  if (!first_inst("bridge_vlan", bridge, sizeof bridge) || !first_inst("wan", wan, sizeof wan)) {
    qtrace(__LINE__, "Either bridge or wan managers does not have any instance");
    return;
  }
  set_iface(&m->src, bridge);
  set_iface(&m->dest, wan);
}

// Position in "of" of the item "qos-0:<name><p>"; -1 for another item.
int item_position(const std::string &key, const char *name) {
  std::string prefix = std::string(kQos) + ":" + name;
  if (key.compare(0, prefix.size(), prefix) != 0) return -1;
  const char *d = key.c_str() + prefix.size();
  if (*d < '0' || *d > '9') return -1;
  int p;
  return dev_parse_int(d, &p) == 0 ? p : -1;
}

// Entry p of "maps" over the defaults.
bool load_mapping(int p, Mapping_s *m) {
  DevItems items;
  if (dev_req_all(kQos, REQ_GET, "maps", nullptr, &items) != 0) return false;
  defaults(m, 1);
  for (const auto &item : items) {
    const char *v = item.second.c_str();
    if (item_position(item.first, "map") == p)
      m->map_id = atoi(v);
    else if (item_position(item.first, "src_if") == p)
      set_iface(&m->src, v);
    else if (item_position(item.first, "dest_if") == p)
      set_iface(&m->dest, v);
    else if (item_position(item.first, "rule") == p || item_position(item.first, "cos_id") == p)
      m->rule_cos = atoi(v);
  }
  return true;
}

// A path that names no interface: a wrong value.
int wrong_path() {
  qtrace(__LINE__, "could not set mapping object");
  return -2;
}

// ClassInterface (source, rule) and QueueInterface (destination, CoS).
int interface_param(int op, void *value, int *locate, bool source) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value || !locate) return -1;
  const char *prefix = source ? "qos-0:rule" : "qos-0:cos_id";
  Mapping_s m;
  if (op == DEV_OP_GET) {
    int p = qos_find_position("maps", prefix, locate[0]);
    char *out = static_cast<char *>(value);
    out[0] = '\0';
    if (p >= 0 && load_mapping(p, &m))
      snprintf(out, DEV_VALUE_SIZE, "%s", source ? m.src.Tr098Iface : m.dest.Tr098Iface);
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  const char *path = static_cast<const char *>(value);
  char name[WAN_NAME_SIZE];
  // A path that names none of the bridges or WAN connections is a wrong
  // value, refused before anything is asked; the empty one only where
  // the interface does not read empty.
  const bool named = name_of(path, name);
  if (*path && !named) return wrong_path();
  int p = qos_find_position("maps", prefix, locate[0]);
  const bool loaded = p >= 0 && load_mapping(p, &m);
  // The path as it reads (empty for an entry without a mapping) keeps the
  // mapping as it is: nothing deleted or added, no apply.
  if ((p < 0 || loaded) && !strcmp(path, p < 0 ? "" : source ? m.src.Tr098Iface : m.dest.Tr098Iface)) return 0;
  if (!named) return wrong_path();
  if (p >= 0 && !loaded) return -1;
  if (p < 0) defaults(&m, locate[0]);
  set_iface(source ? &m.src : &m.dest, name);
  if (!m.src.Manager[0] || !m.dest.Manager[0]) return -1;
  snprintf(m.acMap, sizeof m.acMap, "%s:%s:%d:%d", m.src.Manager, m.dest.Manager, m.rule_cos, m.rule_cos);
  if (p >= 0 && dev_req_set(kQos, "del_map", std::to_string(m.map_id).c_str(), 1) != 0) {
    qtrace(__LINE__, "Couldn't remove old mapping entry.");
    return -1;
  }
  if (dev_req_set(kQos, "add_map", m.acMap, 1) != 0) {
    fprintf(stderr, "%s:%d:Couldn't add new mapping entry.acMap: %s\n", __FILE__, __LINE__, m.acMap);
    return -1;
  }
  return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
}

// The upstream DSL rate in kbit/s: 0 when read, -1 when unreadable.
int dsl_rate(uint64_t *kbps) {
  std::string v;
  if (dev_req_first("dsl-0", REQ_QUERY, "UpstreamCurrRate", nullptr, nullptr, &v) != 0 || v.empty()) {
    if (dev_req_first("dsl-0", REQ_QUERY, "uplink", nullptr, "dsl-0:uplink.rate", &v) != 0 || v.empty())
      return -1;
  }
  *kbps = strtoull(v.c_str(), nullptr, 10);
  return 0;
}

// The layer-2 type of the default connection's wan instance.
bool default_l2type(std::string *type) {
  std::string gw;
  if (dev_req_first("route-0", REQ_GET, "default_gw", nullptr, nullptr, &gw) != 0) return false;
  gw = gw.substr(0, gw.find(','));
  return !gw.empty() && dev_req_first(gw.c_str(), REQ_GET, "l2type", nullptr, nullptr, type) == 0;
}

// Percent of the line rate that bits per second make, in 64 bits so a
// large rate gives its true percent; -1 without a rate.
long long line_percent(uint64_t bits) {
  std::string type, v;
  if (!default_l2type(&type)) return -1;
  uint64_t kbps = 0;
  if (type.compare(0, 3, "eth") == 0) {
    if (dev_req_first("wan_vlan-0", REQ_GET, "port_speed", nullptr, nullptr, &v) != 0) return -1;
    kbps = strtoull(v.c_str(), nullptr, 10) * 1024;
  } else if (type.compare(0, 3, "dsl") == 0) {
    if (dsl_rate(&kbps) != 0) return -1;
  } else {
    return -1;
  }
  if (kbps == 0) return -1;
  return static_cast<long long>(bits * 100 / (kbps * 1024));
}

// Position of the Queue in "cos"; -1 with the trace.
int cos_position(const int *locate) {
  int p = locate ? qos_find_position("cos", kCosPrefix, locate[0]) : -1;
  if (p < 0) qtrace(__LINE__, "locate can't be smaller than or equal 0");
  return p;
}

bool cos_field(const char *name, int p, int *out) {
  std::string filter = std::string(kQos) + ":" + name + std::to_string(p), v;
  if (dev_req_first(kQos, REQ_GET, "cos", nullptr, filter.c_str(), &v) != 0 || v.empty()) return false;
  *out = atoi(v.c_str());
  return true;
}

// A share qos-0 refuses (outside 1-100 percent of the line) is a wrong
// value (-2), not a failure of the device.
int set_cos_percent(const char *key, int id, long long percent) {
  if (percent < 0) return -1;
  std::string value = std::to_string(id) + "_" + std::to_string(percent);
  return dev_req_set(kQos, key, value.c_str(), 1) == 0 ? 0 : RequestSetFailure();
}

// ShapingBurstSize as it reads: the upstream bytes per second the max
// share of position p makes. 1 for a value read; 0 for the 0 read when the
// line's type or DSL rate cannot be asked (no answer to compare with); -1
// when it cannot be read.
int burst_size(int p, int *out) {
  std::string type;
  uint64_t bytes = 0;
  *out = 0;
  if (!default_l2type(&type)) return 0;
  if (type.compare(0, 3, "eth") == 0) {
    bytes = 12500000;
  } else if (type.compare(0, 3, "dsl") == 0) {
    uint64_t kbps = 0;
    if (dsl_rate(&kbps) != 0) return 0;
    if (kbps == 0) return -1;
    bytes = kbps * 128;
  }
  int max = 0;
  if (bytes && !cos_field("max", p, &max)) return -1;
  *out = static_cast<int>(static_cast<uint32_t>(bytes * static_cast<uint64_t>(max) / 100));
  return 1;
}

} // namespace

int get_queue_instance(int *list, int *) {
  if (!list) return -1;
  for (int i = 0; i < QOS_COS_SLOTS; ++i) list[i] = 0;
  // A list orch did not answer is no list: the table stays as it was.
  return qos_collect_ids("cos", kCosPrefix, list, QOS_COS_SLOTS) < 0 ? -1 : 0;
}

int dev_obj_queue(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OBJ_DEL) {
    if (!locate) return -1;
    // The class goes with the session's apply, as a set's would.
    if (dev_req_set(kQos, "del_cos", std::to_string(locate[0]).c_str(), 1) != 0) return -1;
    return send_apply_to_module(kQos, "apply") == 0 ? 0 : -1;
  }
  if (op != DEV_OBJ_ADD) return -1;
  int last = get_max_inst_id(kQos, "cos");
  signed char k = static_cast<signed char>(last < 0 ? 1 : last + 2);
  if (k < 0) return -1;
  std::string cos = "CoS" + std::to_string(k) + "_10_10";
  if (dev_req_set(kQos, "add_cos", cos.c_str(), 1) != 0) return -1;
  int ids[QOS_COS_SLOTS] = {0};
  int n = qos_collect_ids("cos", kCosPrefix, ids, QOS_COS_SLOTS);
  if (n <= 0) return -1;
  *static_cast<int *>(value) = ids[n - 1];
  return 0;
}

int dev_queue_interface(int op, void *value, int *locate, char **, int) {
  return interface_param(op, value, locate, false);
}

int dev_classification_interface(int op, void *value, int *locate, char **, int) {
  return interface_param(op, value, locate, true);
}

int queue_shaping_rate(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  int p = cos_position(locate);
  if (p < 0) return -1;
  if (op == DEV_OP_GET) return cos_field("min", p, static_cast<int *>(value)) ? 0 : -1;
  if (op != DEV_OP_SET) return -1;
  int v = *static_cast<int *>(value), now;
  // The share as it reads is written no more (a bit rate never reads).
  if (cos_field("min", p, &now) && now == v) return 0;
  if (v < 0) return -1;
  long long percent = v > 100 ? line_percent(static_cast<uint64_t>(v)) : v;
  return set_cos_percent("cos_min", locate[0], percent);
}

int queue_shapingburst_size(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  int p = cos_position(locate);
  if (p < 0) return -1;
  if (op == DEV_OP_GET) return burst_size(p, static_cast<int *>(value)) < 0 ? -1 : 0;
  if (op != DEV_OP_SET) return -1;
  int v = *static_cast<int *>(value), now;
  // The size as it reads is written no more: its bytes are counted from a
  // rate other than the percent's, so written back they would store
  // another share.
  if (burst_size(p, &now) > 0 && now == v) return 0;
  if (v < 0) return -1;
  return set_cos_percent("cos_max", locate[0], line_percent(static_cast<uint64_t>(v) * 8));
}
