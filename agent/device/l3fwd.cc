// Layer3Forwarding: the static routes of route-0, one Forwarding entry per
// route numbered by the route's own index, changed through "index:value"
// settings and applied by "apply_static_routes" at the end of the session.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

// The three addresses end up in route's argument list; only dotted IPv4
// (a contiguous mask for the netmask) goes to route-0.
enum Check { kAddress, kMask, kNumber };

int route_field(int op, void *value, const int *locate, const char *field, Check check) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value || !locate) return -1;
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
    bool ok = check == kMask ? gw_valid_netmask(v.c_str(), nullptr) : gw_valid_ipv4(v.c_str(), nullptr);
    if (!ok) return -2;
  }
  return set_indexParameter(locate[0], field, v.c_str());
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
