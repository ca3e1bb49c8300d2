// Layer3Forwarding: the static routes of route-0, one Forwarding entry per
// route numbered by the route's own index, changed through "index:value"
// settings and applied by "apply_static_routes" at the end of the session.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dev_common.h"
#include "dev_items.h"
#include "gw/shellarg.h"
#include "net_services.h"
#include "wan_map.h"

using devitems::Say;

namespace {

const char kRoute[] = "route-0";
const char kQueryFailed[] = "@@@ Forwarding  query entries failed";

int queue_routes() { return RequestQueueApply(kRoute, "route-0:apply_static_routes", nullptr) == 0 ? 0 : -1; }

int route_entries(devitems::Items *items) {
  if (devitems::FetchAll(kRoute, REQ_GET, "entries", nullptr, items) == 0) return 0;
  Say("%s", kQueryFailed);
  return -1;
}

// One entry of route-0's list: index, connection, destination, netmask.
struct Entry {
  int index = -1;
  std::string conn, dest, mask;
};

bool read_entries(std::vector<Entry> *out) {
  devitems::Items items;
  if (route_entries(&items) != 0) return false;
  for (const auto &kv : items) {
    size_t dot = kv.first.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string field = kv.first.substr(dot + 1);
    if (field == "index") {
      out->emplace_back();
      if (dev_parse_int(kv.second.c_str(), &out->back().index) != 0) out->back().index = -1;
    } else if (!out->empty()) {
      Entry &e = out->back();
      if (field == "connection") e.conn = kv.second;
      else if (field == "destination") e.dest = kv.second;
      else if (field == "netmask") e.mask = kv.second;
    }
  }
  return true;
}

// An entry that names no connection is routed by its gateway, as the
// kernel would route it: it goes to route-0's group without a connection,
// which completes an entry still being made (an Interface written later
// moves it). Not under the check of values, which stores nothing.
int route_by_gateway(int index) {
  if (RequestProbing()) return 0;
  std::string conn(DEV_VALUE_SIZE, '\0');
  if (get_indexParameter(index, "connection", &conn[0]) != 0) return -1;
  return conn[0] ? 0 : set_indexParameter(index, "vlan", "");
}

// Destination and netmask of the entries one SetParameterValues writes,
// kept until all its values are in: each entry is then judged as it will
// stand (no host bits outside its netmask, a destination no other entry
// holds), so the order of the values never decides, and a refused one is
// refused before anything is written (route-0 would leave it unmade).
struct KeptRoute {
  std::string dest, mask;
};
std::map<int, KeptRoute> g_kept;  // by route index
std::map<int, int> g_verdict;     // the last judgement, by route index

int keep_route(const int *locate, const char *field, const std::string &v) {
  g_verdict.clear();  // a new request
  KeptRoute &k = g_kept[locate[0]];
  (strcmp(field, "destination") == 0 ? k.dest : k.mask) = v;
  return DEV_SET_DEFERRED;
}

int judge_route(int index, const KeptRoute &k, const std::vector<Entry> &entries, bool check) {
  auto final_of = [&](const Entry &e, std::string *dest, std::string *mask) {
    auto it = g_kept.find(e.index);
    *dest = it != g_kept.end() && !it->second.dest.empty() ? it->second.dest : e.dest;
    *mask = it != g_kept.end() && !it->second.mask.empty() ? it->second.mask : e.mask;
  };
  const Entry *self = nullptr;
  for (const Entry &e : entries)
    if (e.index == index) self = &e;
  if (!self) return -1;
  std::string dest, mask, other, ignored;
  final_of(*self, &dest, &mask);
  unsigned long d = 0, m = 0;
  if (gw_valid_ipv4(dest.c_str(), &d) && gw_valid_ipv4(mask.c_str(), &m) && (d & ~m)) {
    Say("@@@ Forwarding %d: destination %s has bits outside netmask %s\n", index, dest.c_str(), mask.c_str());
    return -2;
  }
  for (const Entry &e : entries) {
    if (e.index == index) continue;
    final_of(e, &other, &ignored);
    if (!dest.empty() && other == dest) {
      Say("@@@ Forwarding %d: destination %s is Forwarding %d's\n", index, dest.c_str(), e.index);
      return -2;
    }
  }
  if (check) return 0;
  if (!k.dest.empty() && set_indexParameter(index, "destination", k.dest.c_str()) != 0) return -1;
  if (!k.mask.empty() && set_indexParameter(index, "netmask", k.mask.c_str()) != 0) return -1;
  return route_by_gateway(index);
}

// op DEV_OP_DONE: the request's verdict on entry locate[0], every kept entry
// judged (and written, unless under the check of values) with the
// request's first such call; 0 drops them.
int route_done(void *value, const int *locate) {
  if (!value || devitems::IntOf(value) == 0 || !locate) {
    g_kept.clear();
    return 0;
  }
  if (!g_kept.empty()) {
    std::vector<Entry> entries;
    const bool ok = read_entries(&entries);
    for (const auto &kv : g_kept) g_verdict[kv.first] = ok ? judge_route(kv.first, kv.second, entries, RequestProbing()) : -1;
    g_kept.clear();
  }
  auto it = g_verdict.find(locate[0]);
  return it == g_verdict.end() ? -1 : it->second;
}

// The three addresses end up in route's argument list; only dotted IPv4
// (a contiguous mask for the netmask) goes to route-0.
enum Check { kAddress, kMask, kNumber };

int route_field(int op, void *value, const int *locate, const char *field, Check check) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value || !locate) return -1;
  const bool kept = !strcmp(field, "destination") || !strcmp(field, "netmask");
  if (op == DEV_OP_DONE) return kept ? route_done(value, locate) : -1;
  if (op == DEV_OP_GET) {
    if (check != kNumber) {
      static_cast<char *>(value)[0] = '\0';
      return get_indexParameter(locate[0], field, static_cast<char *>(value));
    }
    std::string text(DEV_VALUE_SIZE, '\0');
    int rc = get_indexParameter(locate[0], field, &text[0]);
    if (rc == 0) devitems::IntOf(value) = atoi(text.c_str());
    return rc;
  }
  if (op != DEV_OP_SET) return -1;
  std::string v;
  if (check == kNumber) {
    v = std::to_string(devitems::IntOf(value));
  } else {
    v = static_cast<const char *>(value);
    // The empty text an entry being made reads, sent back, changes nothing.
    if (v.empty()) {
      std::string now(DEV_VALUE_SIZE, '\0');
      return get_indexParameter(locate[0], field, &now[0]) == 0 && !now[0] ? 0 : -2;
    }
    bool ok = check == kMask ? gw_valid_netmask(v.c_str(), nullptr) : gw_valid_ipv4(v.c_str(), nullptr);
    if (!ok) return -2;
  }
  // The value as it reads: nothing kept or written, the routes not applied.
  std::string now(DEV_VALUE_SIZE, '\0');
  if (get_indexParameter(locate[0], field, &now[0]) == 0 &&
      (check == kNumber ? std::to_string(atoi(now.c_str())) : std::string(now.c_str())) == v)
    return 0;
  if (kept) return keep_route(locate, field, v);
  int rc = set_indexParameter(locate[0], field, v.c_str());
  return rc == 0 && !strcmp(field, "gw") ? route_by_gateway(locate[0]) : rc;
}

}  // namespace

int get_indexParameter(int index, const char *pattern, char *text) {
  devitems::Items items;
  if (!pattern || !text || route_entries(&items) != 0 || items.empty()) return -1;
  const std::string want = std::to_string(index);
  size_t at = 0;
  while (at < items.size() && !(items[at].first.find("index") != std::string::npos && items[at].second == want)) ++at;
  for (++at; at < items.size(); ++at) {
    if (items[at].first.find(pattern) == std::string::npos) continue;
    snprintf(text, DEV_VALUE_SIZE, "%s", items[at].second.c_str());
    break;
  }
  return 0;
}

int set_indexParameter(int index, const char *key, const char *value) {
  char text[32];
  if (!key || !value || snprintf(text, sizeof text, "%d:%s", index, value) >= static_cast<int>(sizeof text) ||
      devitems::Store(kRoute, key, text) != 0) {
    Say("@@@ Layer3 Forwarding set failed");
    return -1;
  }
  return queue_routes();
}

int get_deviceNumber(const char *path, const char *word) {
  if (!path || !word) return -1;
  const char *at = strstr(path, word);
  if (!at || at[strlen(word)] != '.') return -1;
  return atoi(at + strlen(word) + 1);
}

int dev_Layer3_ForwardNumberOfEntries(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value || op != DEV_OP_GET) return -1;
  devitems::Items items;
  if (route_entries(&items) != 0) return -1;
  int count = 0;
  for (const auto &kv : items) count += kv.first.find("connection") != std::string::npos;
  devitems::IntOf(value) = count;
  return 0;
}

int get_forwarding_instance(int *list, int *) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  devitems::Items items;
  if (route_entries(&items) != 0) return -1;
  int n = 0;
  for (const auto &kv : items)
    if (kv.first.find("index") != std::string::npos && n < DEV_INST_SLOTS) list[n++] = atoi(kv.second.c_str());
  return 0;
}

int dev_obj_forward(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OBJ_ADD) {
    if (!value) return -1;
    std::string index;
    int rc = devitems::Fetch(kRoute, REQ_SET, "create_entry", "tr069", nullptr, &index);
    if (rc == devitems::kFailed) {
      Say("@@@@ create_entry a static route failed ");
      return -1;
    }
    int n;
    if (rc != devitems::kValue || dev_parse_int(index.c_str(), &n) != 0) return -1;
    devitems::IntOf(value) = n;
    return queue_routes();
  }
  if (op != DEV_OBJ_DEL || !locate) return -1;
  if (devitems::Store(kRoute, "del", std::to_string(locate[0]).c_str()) != 0) {
    Say("@@@@ Delete a static route failed ");
    return -1;
  }
  return queue_routes();
}

int dev_Layer3_DestIPAddress(int op, void *value, int *locate, char **, int) {
  return route_field(op, value, locate, "destination", kAddress);
}

int dev_Layer3_DestSubnetMask(int op, void *value, int *locate, char **, int) {
  return route_field(op, value, locate, "netmask", kMask);
}

int dev_Layer3_GatewayIPAddress(int op, void *value, int *locate, char **, int) {
  return route_field(op, value, locate, "gw", kAddress);
}

int dev_Layer3_ForwardingMetric(int op, void *value, int *locate, char **, int) {
  return route_field(op, value, locate, "metric", kNumber);
}

// A WAN connection is named through the WAN mapping both ways, with its one
// PPP connection object, so the path stays right after a WAN was deleted
// and for Ethernet WANs.
int dev_Forwarding_Interface(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value || !locate) return -1;
  if (op == DEV_OP_SET) {
    // A WAN path names a connection device, or its connection object of
    // the device's link type; anything else names no interface: a wrong value.
    const char *path = static_cast<const char *>(value);
    // No interface: routed by its gateway; the empty text as read changes nothing.
    if (!*path) {
      std::string now(DEV_VALUE_SIZE, '\0');
      if (dev_Forwarding_Interface(DEV_OP_GET, &now[0], locate, nullptr, 0) != 0) return -1;
      std::string conn(DEV_VALUE_SIZE, '\0');
      if (!now[0] && get_indexParameter(locate[0], "connection", &conn[0]) == 0 && conn[0]) return 0;
      return set_indexParameter(locate[0], "vlan", "");
    }
    std::string conn;
    int n;
    char wan[WAN_NAME_SIZE];
    if (get_deviceNumber(path, "WANConnectionDevice") >= 1) {
      if (wan_name_of_path(path, wan) == 0) conn = wan;
    } else if ((n = get_deviceNumber(path, "LANDevice")) >= 1) {
      conn = "lan-" + std::to_string(n - 1);
    }
    if (conn.empty()) {
      Say("@@@ Layer3 Forwarding Interface Unknown");
      return -2;
    }
    return set_indexParameter(locate[0], "vlan", conn.c_str());
  }
  if (op != DEV_OP_GET) return -1;
  char *text = static_cast<char *>(value);
  text[0] = '\0';
  if (get_indexParameter(locate[0], "connection", text) != 0) {
    Say("@@@ Forwarding  query entries failed line: %d of %s\n", __LINE__, __FILE__);
    return -1;
  }
  std::string conn = text;
  text[0] = '\0';
  if (conn.find("wan") != std::string::npos) {
    // The connection object the link type carries, as it is written: a
    // route on an IP connection reads its WANIPConnection.
    std::string linktype, pppox;
    if (devitems::Fetch(conn.c_str(), REQ_GET, "linktype", nullptr, nullptr, &linktype) != devitems::kValue)
      return -1;
    const char *object = wan_conn_object(linktype.c_str());
    if (!object) return 0;
    std::string filter = conn + ":entities.pppox";
    if (strcmp(object, "WANPPPConnection") == 0 &&
        devitems::Fetch(conn.c_str(), REQ_GET, "entities", nullptr, filter.c_str(), &pppox) != devitems::kValue) {
      Say("Could not get entities of wan ");
      return -1;
    }
    int dev, conndev;
    if (wan_locate_of_name(conn.c_str(), &dev, &conndev) != 0) return 0;
    snprintf(text, DEV_VALUE_SIZE, "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.%s.1", dev, conndev,
             object);
  } else if (conn.find("lan") != std::string::npos) {
    int n = devitems::NumberAfter(conn, "lan-");
    if (n >= 0) snprintf(text, DEV_VALUE_SIZE, "InternetGatewayDevice.LANDevice.%d", n + 1);
  } else {
    Say("@@@ Unrecognized connection, returning empty");
  }
  return 0;
}

int dev_Layer3_DefaultConnectionService(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value) return -1;
  if (op != DEV_OP_GET && op != DEV_OP_SET) return -1;
  char buf[WAN_PARA_SIZE] = "";
  dev_get_wan_para_without_ip(buf);
  if (op == DEV_OP_GET) {
    devitems::PutText(value, buf);
    return 0;
  }
  // The connection that carries the default route is taken as it reads
  // and changes nothing; another one is a value the device cannot take.
  if (strcmp(static_cast<const char *>(value), buf) == 0) return 0;
  devitems::Say("Default connection service cannot be modified\n");
  return -2;
}
