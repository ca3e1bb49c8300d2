// LANEthernetInterfaceConfig.{j} (the port eth-(j-1)) and the interface
// counts of LANDevice.{i}, read from the members of the LAN's bridge.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "dev_common.h"
#include "lan.h"
#include "dev_items.h"
#include "kept_last.h"

static_assert(std::is_same<decltype(&dev_EthIfCfg_Enable), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&get_LANEthIntances), dev_inst_fn>::value, "instance-list shape");

using namespace devitems;

namespace {

// One query of the port at locate[1], sent without marking a set.
int PortQuery(const int *locate, const char *key, std::string *text) {
  std::string port;
  if (!InstOf(locate, 1, "eth", &port)) return -1;
  return Fetch(port.c_str(), REQ_QUERY, key, nullptr, nullptr, text, true) == kValue ? 0 : -1;
}

int PortText(int op, void *value, int *locate, const char *key, bool mac) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string text;
  if (PortQuery(locate, key, &text) != 0) return -1;
  // The port manager writes AA-BB-CC-DD-EE-FF; TR-098 writes colons.
  if (mac) std::replace(text.begin(), text.end(), '-', ':');
  PutText(value, text);
  return 0;
}

// The bridge of lan-(i-1) into bridge; false when the get failed.
bool LanBridge(const int *locate, std::string *bridge) {
  std::string lan;
  if (!InstOf(locate, 0, "lan", &lan)) return false;
  return Fetch(lan.c_str(), REQ_GET, "settings", nullptr, (lan + ":settings.bridge").c_str(), bridge) == kValue;
}

bool Begins(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

int dev_EthIfCfg_Name(int op, void *value, int *locate, char **, int) {
  return PortText(op, value, locate, "name", false);
}

int dev_EthIfCfg_MACAddr(int op, void *value, int *locate, char **, int) {
  return PortText(op, value, locate, "mac_addr", true);
}

int dev_LANEthernetInterfaceConfig_Status(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string text;
  if (PortQuery(locate, "linkstate", &text) != 0 || (text != "1" && text != "0")) return -1;
  PutText(value, text == "1" ? "Up" : "NoLink");
  return 0;
}

int dev_EthIfCfg_Enable(int op, void *value, int *locate, char **, int) {
  // The port's admin state, read and written (the link is Status's): a
  // port without a cable reads 1, so its value sent back keeps it up. The
  // command is sent last, once nothing else of the request can fail.
  static KeptLast kept;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  std::string port;
  if (op == DEV_OP_DONE)
    return kept.Done(value, locate, [&](const std::string &command) {
      std::string text;
      if (!InstOf(locate, 1, "eth", &port)) return -1;
      // At once and not stored: nothing is queued for the session's end.
      return Fetch(port.c_str(), REQ_COMMAND, command.c_str(), nullptr, nullptr, &text, true) == kFailed ? -1 : 0;
    });
  std::string text;
  const bool read = PortQuery(locate, "adminstate", &text) == 0 && (text == "1" || text == "0");
  if (op == DEV_OP_GET) {
    if (!read) return -1;
    IntOf(value) = text == "1";
    return 0;
  }
  if (!InstOf(locate, 1, "eth", &port)) return -1;
  // The state as it reads: no command, the port left as it is.
  if (read && (text == "1") == (IntOf(value) == 1)) {
    kept.Drop(locate);
    return 0;
  }
  return kept.Keep(locate, IntOf(value) == 1 ? "up" : "down");
}

int dev_EthIfConfig_MACAddrCtrlEnabled(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  IntOf(value) = 0;
  return 0;
}

int get_LANEthInterfaceConfig(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  std::string bridge;
  Items items;
  if (!LanBridge(locate, &bridge) || !Begins(bridge, "bridge_vlan-") ||
      FetchAll(bridge.c_str(), REQ_GET, "ifaces", nullptr, &items) != 0)
    return -1;
  int n = 0;
  for (const auto &kv : items)
    if (n < DEV_INST_SLOTS && (Begins(kv.second, "eth") || Begins(kv.second, "port"))) {
      list[n] = n + 1;
      ++n;
    }
  return 0;
}

int get_LANEthIntances(int *list, int *) {
  if (!list) return -1;
  int ids[DEV_INST_SLOTS], count = 0;
  // A list orch did not answer is no list: the table stays as it was.
  if (read_devmgr_instance_ids(ids, &count, "eth", "eth-") != 0) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = i < count ? i + 1 : 0;
  return 0;
}

int count_lan_device_ifaces(int op, void *value, const char *cls, const char *cls2, const int *locate) {
  if (!value || !cls) return -1;
  if (op == DEV_OP_NOTI)
    NotiNone(value, 0);
  else
    IntOf(value) = 0;
  std::string bridge;
  if (!LanBridge(locate, &bridge)) {
    Say("@@@ Lan get settings failed");
    return -1;
  }
  if (!Begins(bridge, "bridge_vlan-")) {
    if (op == DEV_OP_NOTI) return 0;
    if (strcmp(cls, "eth") == 0) {
      IntOf(value) = 1;
    } else {
      int count = 0;
      get_devmgr_instance_count(&count, cls);
      IntOf(value) = count;
    }
    return 0;
  }
  Items items;
  if (FetchAll(bridge.c_str(), REQ_GET, "ifaces", nullptr, &items) != 0) {
    Say("@@@ Bridge-VLan get ifaces failed");
    return -1;
  }
  int count = 0;
  for (const auto &kv : items) {
    if (!Begins(kv.second, cls) && !(cls2 && Begins(kv.second, cls2))) continue;
    ++count;
    if (op == DEV_OP_NOTI && (!AddPair(value, bridge, "EVT_BRIDGE_IFACE_ADDED#" + kv.second) ||
                              !AddPair(value, bridge, "EVT_BRIDGE_IFACE_DELETED#" + kv.second)))
      return -1;
  }
  if (op != DEV_OP_NOTI) IntOf(value) = count;
  return 0;
}

int dev_LANDevice_WLANnum(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return Unwritable("LANWLAN Device Number is unwritable.");
  count_lan_device_ifaces(op, value, "wireless_ap", nullptr, locate);
  return 0;
}

int dev_LANDevice_USBnum(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return Unwritable("LANUSBInterfaceNumberOfEntries is unwritable.");
  return count_lan_device_ifaces(op, value, "usb", nullptr, locate);
}

int dev_LANDevice_Ethnum(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return Unwritable("LANEthernetInterfaceNumberOfEntries is unwritable.");
  return count_lan_device_ifaces(op, value, "eth", "port", locate);
}

int dev_obj_landev(int, void *, int *, char **, int) {
  return RefuseObject("--------LAN device object add/delete not supported----\n ");
}

int no_obj_op_allowed(int, void *, int *, char **, int) {
  Say("@@@ Error %s  in file %s line %d\n", "--------PhyInterface add/delete not supported----", __FILE__, __LINE__);
  return -1;
}
