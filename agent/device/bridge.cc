// Layer2Bridging: Bridge.{i} is bridge_vlan-(i-1); its Port.{j} the j-th
// member the bridge lists (WDS links are no ports), whose switch settings
// live in port_vlan-0 under the member's name.
#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "lan.h"
#include "dev_items.h"

// Both asserts compare one function of each shape with the engine's pointer type, so a changed
// parameter list stops the build here; the functions not named in them are not checked by these
// lines.
static_assert(std::is_same<decltype(&dev_Layer2Bridge_PVID), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&get_layer2BridgePort_instance), dev_inst_fn>::value, "instance-list shape");

using namespace devitems;

namespace {

const char kPorts[] = "port_vlan-0";

// The port count and the port list both go through this test, so a change here moves them
// together. The match is by substring: a key such as bridge_vlan-0:iface2 passes unless its value
// contains wireless_wds.
bool IsPort(const std::pair<std::string, std::string> &kv) {
  return kv.first.find("iface") != std::string::npos && kv.second.find("wireless_wds") == std::string::npos;
}

bool BridgeOf(const int *locate, std::string *bridge) { return InstOf(locate, 0, "bridge_vlan", bridge); }

// A bridge setting read from "settings" (integer or text) or written; the
// value as it reads writes nothing.
int BridgeSetting(int op, void *value, int *locate, const char *key, bool integer) {
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string bridge, text;
  if (!BridgeOf(locate, &bridge)) return -1;
  int n = 0;
  const std::string filter = bridge + ":" + key;
  // The current value is fetched for a set as well, to compare with the new one. An integer
  // setting counts as read only if its text also parses.
  const bool read = Fetch(bridge.c_str(), REQ_GET, "settings", nullptr, filter.c_str(), &text) == kValue &&
                    (!integer || dev_parse_int(text.c_str(), &n) == 0);
  if (op == DEV_OP_GET) {
    if (!read) {
      Say("@@@ Layer2Bridge get %s failed\n", key);
      return -1;
    }
    if (integer)
      IntOf(value) = n;
    else
      PutText(value, text);
    return 0;
  }
  // Leaving here skips both the store and the apply. When the read failed there is nothing to
  // compare with, and the value is written.
  if (read && (integer ? n == IntOf(value) : text == static_cast<const char *>(value))) return 0;
  text = integer ? std::to_string(IntOf(value)) : static_cast<const char *>(value);
  if (Store(bridge.c_str(), key, text.c_str()) != 0) {
    Say("@@@ Layer2Bridge set %s failed\n", key);
    return -1;
  }
  QueueApply(bridge);
  return 0;
}

// The member behind Port j of Bridge i.
int Member(const int *locate, std::string *bridge, std::string *member) {
  if (!BridgeOf(locate, bridge) || !locate || locate[1] < 1) return -1;
  char filter[64];
  // Ports count from 1 and the bridge's members from 0: Port 3 of bridge_vlan-0 asks for
  // bridge_vlan-0:iface2.
  snprintf(filter, sizeof filter, "%s:iface%d", bridge->c_str(), locate[1] - 1);
  if (Fetch(bridge->c_str(), REQ_GET, "ifaces", nullptr, filter, member) != kValue) {
    Say("@@@ Layer2Bridge port member lookup failed\n");
    return -1;
  }
  return 0;
}

// The member's field as "ports" of port_vlan-0 answers it: 0 and the
// text (empty when nothing matched), or -1.
int PortRead(const std::string &member, const char *field, std::string *out) {
  out->clear();
  Items items;
  if (FetchAll(kPorts, REQ_GET, "ports", nullptr, &items) != 0) {
    Say("@@@ Layer2Bridge get ports failed\n");
    return -1;
  }
  if (items.empty()) Say("@@@ Layer2Bridge ports empty\n");
  // The answer is one flat list. The item naming the member marks where its settings start, and
  // the first later key containing the field gives the text: after iface = eth-1, an item pvid = 5
  // answers 5 for pvid. This depends on the name item coming before the settings.
  for (size_t i = 0; i < items.size(); ++i) {
    // The whole name: eth-1 is not the port of eth-10.
    if (items[i].first.find("iface") == std::string::npos || items[i].second != member) continue;
    for (size_t k = i + 1; k < items.size(); ++k)
      if (items[k].first.find(field) != std::string::npos) {
        *out = items[k].second;
        break;
      }
    break;
  }
  return 0;
}

// A port field of port_vlan-0: read from "ports", written as
// "port_<field>" = "<member>/<value>". The value as it reads writes
// nothing (port_vlan-0 would add a table entry for a port that has none).
int PortField(int op, void *value, int *locate, const char *field, bool integer) {
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string bridge, member, now;
  if (Member(locate, &bridge, &member) != 0) return -1;
  const int read = PortRead(member, field, &now);
  int n = 0;
  // Missing or non-numeric text counts as 0, so a port without an entry reads as 0 and setting it
  // to 0 writes nothing.
  if (integer && dev_parse_int(now.c_str(), &n) != 0) n = 0;
  if (op == DEV_OP_GET) {
    if (integer)
      IntOf(value) = n;
    else
      PutText(value, now);
    // value is filled even when the read failed, with 0 or the empty text; the return code alone
    // tells the caller of the failure.
    return read;
  }
  // The check of read matters: a failed read leaves now empty and n at 0, which would otherwise
  // look equal to a set of 0 and drop the write.
  if (read == 0 && (integer ? n == IntOf(value) : now == static_cast<const char *>(value))) return 0;
  // Setting pvid to 5 on member eth-1 stores port_pvid = eth-1/5.
  std::string text = member + "/" + (integer ? std::to_string(IntOf(value)) : static_cast<const char *>(value));
  if (Store(kPorts, (std::string("port_") + field).c_str(), text.c_str()) != 0) {
    Say("@@@ Layer2Bridge set port_%s failed\n", field);
    return -1;
  }
  // port_vlan-0 answers these sets without an item: the set itself is
  // what the bridge's apply must follow.
  QueueApply(bridge);
  return 0;
}

}  // namespace

// Turns an instance name into the number used in locate, one higher than orch's: bridge_vlan-0
// gives 1. The name may stand anywhere in the text; -1 means it is absent or has no digit after
// the dash.
int get_vlanIndex(const char *text) {
  if (!text) return -1;
  const char *at = strstr(text, "bridge_vlan-");
  if (!at) return -1;
  at += strlen("bridge_vlan-");
  if (*at < '0' || *at > '9') return -1;
  int n = 0;
  // The bound on n ends the loop before the product could overflow an int: after 99999 one more
  // digit is taken, so n stays at or below 999999.
  for (; *at >= '0' && *at <= '9' && n < 100000; ++at) n = n * 10 + (*at - '0');
  return n + 1;
}

int get_layer2Bridge_instance(int *list, int *) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  Items items;
  if (FetchAll("devmgr-0", REQ_QUERY, "inst_list", "bridge_vlan", &items) != 0) {
    Say("@@@ get_layer2Bridge_instance  query entries failed");
    return -1;
  }
  int n = 0;
  for (const auto &kv : items) {
    int number = get_vlanIndex(kv.second.c_str());
    if (n < DEV_INST_SLOTS && kv.first.find("bridge_vlan") != std::string::npos && number > 0) list[n++] = number;
  }
  return 0;
}

int dev_Layer2Bridge_BridgeNumberOfEntries(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  Items items;
  if (FetchAll("devmgr-0", REQ_QUERY, "inst_list", "bridge_vlan", &items) != 0) {
    Say("@@@ get_layer2Bridge_instance  query entries failed");
    return -1;
  }
  int count = 0;
  for (const auto &kv : items) count += kv.first.find("bridge_vlan") != std::string::npos;
  if (count == 0) Say("@@@ get_layer2Bridge_instance  is 0");
  IntOf(value) = count;
  return 0;
}

int dev_Layer2Bridge_BridgeKey(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value || !locate) return -1;
  IntOf(value) = locate[0];
  return 0;
}

int dev_Layer2Bridge_BridgeStatus(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  PutText(value, "Enabled");
  return 0;
}

int dev_Layer2Bridge_BridgeEnable(int op, void *value, int *locate, char **, int) {
  return BridgeSetting(op, value, locate, "active", true);
}

int dev_Layer2Bridge_BridgeName(int op, void *value, int *locate, char **, int) {
  return BridgeSetting(op, value, locate, "name", false);
}

int dev_Layer2Bridge_VLANID(int op, void *value, int *locate, char **, int) {
  return BridgeSetting(op, value, locate, "vlanid", true);
}

int dev_Layer2Bridge_PortNumberOfEntries(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string bridge;
  Items items;
  if (!BridgeOf(locate, &bridge) || FetchAll(bridge.c_str(), REQ_GET, "ifaces", nullptr, &items) != 0) {
    Say("@@@ Layer2Bridge get ifaces failed\n");
    return -1;
  }
  int count = 0;
  for (const auto &kv : items) count += IsPort(kv);
  IntOf(value) = count;
  return 0;
}

int dev_obj_layer2Bridge(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OBJ_ADD) {
    char name[LAN_NAME_SIZE];
    if (dev_create_inst("bridge_vlan", name, sizeof name) < 0) {
      Say("@@@@ create_inst bridge_vlan failed ");
      return -1;
    }
    // One request commits the new instance, saves, ends the transaction that the creation opened
    // and starts it; only then is its number handed back.
    const char *names[] = {name};
    if (dev_commit_insts(names, 1) != 0) {
      Say("@@@@ start_inst bridge_vlan failed ");
      return -1;
    }
    IntOf(value) = get_vlanIndex(name);
    return 0;
  }
  std::string bridge;
  if (!BridgeOf(locate, &bridge)) return -1;
  // Stop and delete each a request of its own: a bridge that is not running
  // answers the stop with 3, which must not keep it from being deleted.
  if (dev_remove_inst(bridge.c_str(), 1) != 0) {
    Say("@@@@ Delete %s failed \n", bridge.c_str());
    return -1;
  }
  return 0;
}

int get_layer2BridgePort_instance(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < BRIDGE_PORTS_MAX; ++i) list[i] = 0;
  std::string bridge;
  Items items;
  if (!BridgeOf(locate, &bridge) || FetchAll(bridge.c_str(), REQ_GET, "ifaces", nullptr, &items) != 0) {
    Say("@@@ get_layer2BridgePort_instance  query entries failed");
    return -1;
  }
  if (items.empty()) {
    Say("@@@ get_layer2BridgePort_instance entries instances : 0");
    return 0;
  }
  int n = 0;
  for (const auto &kv : items) {
    // Numbers follow the member's index, not its place among the ports, because Member turns them
    // back into an iface key. With iface0, a WDS link at iface1 and iface2, the list is 1, 3.
    int index = NumberAfter(kv.first, (bridge + ":iface").c_str());
    if (n < BRIDGE_PORTS_MAX && IsPort(kv) && index >= 0) list[n++] = index + 1;
  }
  return 0;
}

int dev_Layer2Bridge_PortAssign(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string bridge, member;
  if (op == DEV_OP_GET) {
    if (Member(locate, &bridge, &member) != 0) return -1;
    PutText(value, member);
    return 0;
  }
  if (!BridgeOf(locate, &bridge) || locate[1] < 1) return -1;
  // A member that cannot be read does not stop the set; only one already equal to the new name
  // ends it early.
  if (Member(locate, &bridge, &member) == 0 && member == static_cast<const char *>(value)) return 0;
  // Setting Port 2 to eth-1 stores alterIface = 1/eth-1.
  std::string text = std::to_string(locate[1] - 1) + "/" + static_cast<const char *>(value);
  if (Store(bridge.c_str(), "alterIface", text.c_str()) != 0) {
    Say("@@@ dev_Layer2Bridge_PortAssign  alterIface failed");
    return -1;
  }
  QueueApply(bridge);
  return 0;
}

int dev_Layer2Bridge_PortName(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "name", false);
}

int dev_Layer2Bridge_PVID(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "pvid", true);
}

int dev_Layer2Bridge_PortFilterUnTaged(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "funtag", true);
}

int dev_Layer2Bridge_PortFilterUnRegistered(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "funreg", true);
}

int dev_Layer2Bridge_PortPriority(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "portpriority", true);
}

int dev_Layer2Bridge_PortTagging(int op, void *value, int *locate, char **, int) {
  return PortField(op, value, locate, "tagging", true);
}

// An operation other than DEV_OBJ_ADD deletes. value is required either way: an add returns the
// port number in it, a delete may take the number from it.
int dev_obj_layer2Bridge_port(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  std::string bridge, text;
  if (!BridgeOf(locate, &bridge)) return -1;
  if (op == DEV_OBJ_ADD) {
    int index = -1;
    // The order is fixed: the member is first added under the tag tr069, then its index is asked
    // for with the same tag. A reply that is not a number, or is negative, fails the add.
    if (Store(bridge.c_str(), "addIface", "tr069") != 0 ||
        Fetch(bridge.c_str(), REQ_GET, "iface_index", "tr069", nullptr, &text) != kValue ||
        dev_parse_int(text.c_str(), &index) != 0 || index < 0) {
      Say("@@@@ dev_obj_layer2Bridge_port  failed ");
      return -1;
    }
    // Index 0 becomes Port 1. The add itself queues no apply; PortAssign queues one when it stores
    // a member.
    IntOf(value) = index + 1;
    return 0;
  }
  // The port number comes from locate when it is positive there, else from value; Port 3 is
  // deleted as index 2.
  int port = locate[1] > 0 ? locate[1] : IntOf(value);
  if (port < 1 || Store(bridge.c_str(), "delIfaceIndex", std::to_string(port - 1).c_str()) != 0) {
    Say("@@@ dev_obj_layer2Bridge_port set failed");
    return -1;
  }
  QueueApply(bridge);
  return 0;
}
