// ManagementServer.ManageableDevice.{i}: the leases of the LAN DHCP server
// that carried a manufacturer OUI and a serial number; lease N is
// instance 2N + 1.
#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "lan.h"
#include "dev_items.h"

static_assert(std::is_same<decltype(&dev_manageables_host), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&get_manageables_instance), dev_inst_fn>::value, "instance-list shape");

using namespace devitems;

namespace {

// The first dhcps instance serving a LAN; "" when none does. false when
// the search failed.
bool LanServer(std::string *server) {
  server->clear();
  std::vector<std::string> names;
  if (!InstNames("dhcps", &names) || names.empty()) {
    Say("@@@ DHCPS get instances failed");
    return false;
  }
  for (const auto &name : names) {
    std::string iface;
    if (Fetch(name.c_str(), REQ_GET, "settings", nullptr, (name + ":iface").c_str(), &iface) != kValue) {
      Say("@@@ DHCPS get iface failed");
      return false;
    }
    if (iface.compare(0, 4, "lan-") == 0) {
      *server = name;
      return true;
    }
  }
  return true;
}

// Property prop of the lease instance locate[0] names, from server.
int LeaseValue(const std::string &server, const int *locate, const char *prop, std::string *out) {
  if (!locate || locate[0] < 1) return -1;
  // Numbered in the list the instance list came from.
  return FetchLease(server, (locate[0] + 1) / 2 - 1, prop, out) == kValue && !out->empty() ? 0 : -1;
}

int Vendor(int op, void *value, int *locate, const char *code) {
  std::string server, text;
  if (!LanServer(&server) || server.empty()) Say("@@@ No valid DHCPS instance found");
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value || LeaseValue(server, locate, code, &text) != 0) return -1;
  PutText(value, text);
  return 0;
}

}  // namespace

int get_manageables_instance(int *list, int *) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  std::string server;
  // A search or a lease list orch did not answer is no list: the table
  // stays as it was.
  const bool searched = LanServer(&server);
  if (!searched || server.empty()) {
    Say("@@@ No valid DHCPS instance found");
    return searched ? 0 : -1;
  }
  Items items;
  if (FetchLeases(server.c_str(), &items) != 0) {
    fprintf(stderr, "@@@ DHCP lease query failed\n");
    return -1;
  }
  int slot = 0;
  for (size_t i = 0; i < items.size() && slot < DEV_INST_SLOTS; ++i) {
    if (items[i].first.find("mac") == std::string::npos) continue;
    int n = LeaseOf(items[i].first);
    if (n < 0) continue;
    std::string oui = "lease" + std::to_string(n) + ".code1", serial = "lease" + std::to_string(n) + ".code2";
    const std::string *a = nullptr, *b = nullptr;
    for (size_t k = i; k < items.size(); ++k) {
      if (!a && items[k].first.find(oui) != std::string::npos) a = &items[k].second;
      if (!b && items[k].first.find(serial) != std::string::npos) b = &items[k].second;
    }
    if (a && b && a->size() > 1 && b->size() > 1) list[slot++] = 2 * n + 1;
  }
  return 0;
}

int dev_manageables_oui(int op, void *value, int *locate, char **, int) { return Vendor(op, value, locate, "code1"); }

int dev_manageables_serial(int op, void *value, int *locate, char **, int) {
  return Vendor(op, value, locate, "code2");
}

int dev_manageables_class(int op, void *value, int *locate, char **, int) {
  return Vendor(op, value, locate, "code3");
}

int dev_manageables_host(int op, void *value, int *locate, char **, int) {
  std::string server, mac;
  if (!LanServer(&server) || server.empty()) Say("@@@ No valid DHCPS instance found");
  if (op == DEV_OP_SET) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value || LeaseValue(server, locate, "mac", &mac) != 0) return -1;
  std::vector<std::string> names;
  if (!InstNames("dhcps", &names)) {
    Say("@@@ DHCPS get instances failed");
    return -1;
  }
  for (const auto &name : names) {
    Items items;
    if (FetchLeases(name.c_str(), &items) != 0) continue;
    for (const auto &kv : items) {
      if (kv.second.compare(0, mac.size(), mac) != 0) continue;
      int lease = LeaseOf(kv.first);
      if (lease < 0) continue;
      // The Hosts table of the LAN this server serves numbers its static
      // clients first, then the leases.
      std::string iface;
      Items clients;
      if (Fetch(name.c_str(), REQ_GET, "settings", nullptr, (name + ":iface").c_str(), &iface) != kValue ||
          NumberAfter(iface, "lan-") < 0 || FetchAll(name.c_str(), REQ_GET, "clients", nullptr, &clients) != 0)
        return -1;
      int statics = 0;
      for (const auto &c : clients) statics += c.first.find("mac") != std::string::npos;
      char path[96];
      snprintf(path, sizeof path, "InternetGatewayDevice.LANDevice.%d.Hosts.Host.%d", NumberAfter(iface, "lan-") + 1,
               statics + lease + 1);
      PutText(value, path);
      return 0;
    }
  }
  return -1;
}

int dev_obj_manageables(int, void *, int *, char **, int) {
  return RefuseObject("--------manageable object add/delete not supported----\n ");
}
