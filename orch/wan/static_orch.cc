// Manager "static": fixed IPv4 configuration entities. See static_orch.h.
#include "static_orch.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "request.h"
#include "xmltree.h"

namespace {

// Status that SetHandler returns when a missing settings leaf cannot be created or attached.
const uint32_t kNoMemory = 20;

// State of one instance, held in private_data from StartInst to StopInst. ifname is filled by
// Apply and emptied by Unapply, so an empty name means there is no interface to answer for or to
// reset.
struct StaticPrivate_s {
  char ifname[16];
  char address[32];
  char netmask[32];
  char gateway[32];
  char dns1[32];
  char dns2[32];
  uint8_t unresolvable;
  uint32_t configured;
  uint32_t wan;  // the interface carries a WAN connection: route-0 owns the default route
};

using orch::SetText;

StaticPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<StaticPrivate_s *>(inst->private_data) : nullptr; }

// Only a whole dotted quad other than 0.0.0.0 is a gateway.
bool HasGateway(const StaticPrivate_s *p) { return gw_valid_ipv4(p->gateway, nullptr) && std::strcmp(p->gateway, "0.0.0.0"); }

// The gateway is left out on purpose: an address and netmask without one are still applied, just
// without a default route.
bool Applicable(const StaticPrivate_s *p) {
  return gw_valid_ipv4(p->address, nullptr) && gw_valid_ipv4(p->netmask, nullptr);
}

// Reads the five address settings (and the unresolvable flag when asked):
// false when the instance has no configuration.
bool ReadConfig(const Instance_s *inst, StaticPrivate_s *p, bool flag) {
  // Fills p even when the address or netmask is unusable and still returns true, so callers that
  // need usable values must ask Applicable themselves.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  auto get = [&](const char *leaf) {
    const char *v = TreeGetKeyContent(cfg, (std::string("settings/") + leaf).c_str());
    return v ? v : "";
  };
  SetText(p->address, get("ip"));
  SetText(p->netmask, get("mask"));
  SetText(p->gateway, get("gw"));
  // A DNS server that is not a dotted quad is stored as empty, so a bad one does not hold back the
  // address.
  SetText(p->dns1, gw_valid_ipv4(get("dns1"), nullptr) ? get("dns1") : "");
  SetText(p->dns2, gw_valid_ipv4(get("dns2"), nullptr) ? get("dns2") : "");
  if (flag) p->unresolvable = std::strcmp(get("unresolvable"), "1") == 0 ? 1 : 0;
  ConfigFree(cfg);
  if (!Applicable(p))
    OrchLog(3, "%s: address \"%s\" or netmask \"%s\" is not a dotted quad; not applied\n", inst->name, p->address,
            p->netmask);
  return true;
}

// Takes the interface name and addresses from p as they are now, so call it before p->ifname is
// cleared or the addresses are replaced.
void BuildIp(const StaticPrivate_s *p, IpInfo_s *ip) {
  PayloadSetIp(ip, p->ifname, p->address, p->netmask, p->gateway, p->dns1, p->dns2, IP_ORIGIN_DHCP_STATIC);
  ip->unresolvable = p->unresolvable;
}

void Broadcast(const Instance_s *inst, uint32_t type, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, nullptr, data, size);
}

// Puts the stored configuration on ifname and announces it. An unusable address or interface name
// leaves everything as it was, configured included.
void Apply(Instance_s *inst, StaticPrivate_s *p, const char *ifname) {
  if (!Applicable(p) || !gw_valid_ifname(ifname)) {
    OrchLog(3, "%s: configuration not applied to %s\n", inst->name, ifname);
    return;
  }
  unsigned long addr = 0, mask = 0;
  gw_valid_ipv4(p->address, &addr);
  gw_valid_ipv4(p->netmask, &mask);
  unsigned long b = (addr | ~mask) & 0xFFFFFFFFUL;
  char bcast[32];
  std::snprintf(bcast, sizeof bcast, "%lu.%lu.%lu.%lu", b >> 24, (b >> 16) & 255, (b >> 8) & 255, b & 255);
  SetText(p->ifname, ifname);
  NetlibConfigureIface(p->ifname, p->address, 0, NETLIB_SET_ADDR);
  NetlibConfigureIface(p->ifname, p->netmask, 0, NETLIB_SET_NETMASK);
  NetlibConfigureIface(p->ifname, bcast, 0, NETLIB_SET_BROADCAST);
  // On a WAN interface the route is left to route-0, so the default route is replaced here, and
  // the three services below are told of it, only for a gateway on a non-WAN interface.
  bool own_route = HasGateway(p) && !p->wan;
  if (own_route) {
    NetlibAddDelRoute(nullptr, 0);
    NetlibAddDelRoute(p->gateway, 1);
  }
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  SetText(iface.ifname, p->ifname);
  IpInfo_s ip;
  BuildIp(p, &ip);
  Broadcast(inst, EVT_IFACE_UP, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_ASSIGNED, &ip, sizeof ip);
  p->configured = 1;
  if (own_route)
    for (const char *to : {"resolver-0", "tr069-0", "sntp-0"})
      EMgrSendEvent(EVT_DEFAULT_GW_ASSIGNED, EVT_PRIORITY_NORMAL, inst->name, to, &ip, sizeof ip);
}

// Does nothing unless Apply has succeeded since the last call, so StopInst can call it
// unconditionally.
void Unapply(Instance_s *inst, StaticPrivate_s *p) {
  if (!p->configured) return;
  NetlibConfigureIface(p->ifname, "0.0.0.0", 0, NETLIB_SET_ADDR);
  NetlibConfigureIface(p->ifname, p->netmask, 0, NETLIB_SET_NETMASK);
  p->configured = 0;
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  SetText(iface.ifname, p->ifname);
  // Built before the name is cleared, so that the release event still carries the interface and
  // the address being given up.
  IpInfo_s ip;
  BuildIp(p, &ip);
  SetText(p->ifname, "");
  Broadcast(inst, EVT_IFACE_DOWN, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_RELEASED, &ip, sizeof ip);
}

// Only reads and stores the settings; the interface is touched when EVT_IFACE_UP arrives. An
// unusable address does not fail the start, but a missing configuration does, and then
// private_data stays unset.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<StaticPrivate_s *>(std::calloc(1, sizeof(StaticPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  if (!ReadConfig(inst, p, true)) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    std::free(p);
    return 1;
  }
  p->configured = 0;
  inst->private_data = p;
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  StaticPrivate_s *p = Priv(inst);
  // Must come before the free, since taking the address off reads the name and netmask from p.
  if (p) Unapply(inst, p);
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  StaticPrivate_s *p = Priv(inst);
  if (!p) return 0;
  switch (e->type) {
    case EVT_IFACE_UP: {
      char name[16];
      PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      // A payload too short to hold the whole structure leaves this 0, and the interface is
      // treated as LAN.
      uint32_t wan = 0;
      if (e->data && e->size >= sizeof(IfaceInfo_s))
        std::memcpy(&wan, static_cast<const char *>(e->data) + offsetof(IfaceInfo_s, wan), sizeof wan);
      // A repeated or different interface first gets the old one announced as down and released.
      // This has to precede Apply, which overwrites the name.
      if (p->configured) Unapply(inst, p);
      p->wan = wan;
      Apply(inst, p, name);
      return 0;
    }
    case EVT_IFACE_DOWN:
      if (p->configured) Unapply(inst, p);
      return 0;
    // The answer goes to the asking instance alone; with no interface applied, no answer is sent.
    case EVT_QUERY_IP_ADDR:
      if (p->ifname[0]) {
        IpInfo_s ip;
        BuildIp(p, &ip);
        EMgrSendEvent(EVT_IP_ASSIGNED, EVT_PRIORITY_NORMAL, inst->name, e->generator, &ip, sizeof ip);
      }
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", ev ? ev : "?");
      return 1;
    }
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  StaticPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "apply")) {
    // The new settings are read into a copy, so that a missing or unusable configuration leaves
    // the running one in place.
    StaticPrivate_s fresh = *p;
    if (!ReadConfig(inst, &fresh, false)) return 0;
    if (!Applicable(&fresh)) return 0;  // logged; what is applied stays
    bool was = p->configured != 0;
    char ifname[16];
    // Unapply empties p->ifname, so the name is saved here for the Apply that follows.
    SetText(ifname, p->ifname);
    // Runs while p still holds the old addresses, because the release event must name those. If
    // nothing was applied, the new values are just stored and wait for the next EVT_IFACE_UP.
    if (was) Unapply(inst, p);
    SetText(p->address, fresh.address);
    SetText(p->netmask, fresh.netmask);
    SetText(p->gateway, fresh.gateway);
    SetText(p->dns1, fresh.dns1);
    SetText(p->dns2, fresh.dns2);
    if (was) Apply(inst, p, ifname);
    return 0;
  }
  // Unlike Unapply, this keeps ifname and configured and announces no interface down, so a later
  // "apply" puts the address back on the same interface.
  if (!std::strcmp(key, "releaseIP")) {
    if (p->ifname[0]) {
      NetlibConfigureIface(p->ifname, "0.0.0.0", 0, NETLIB_SET_ADDR);
      NetlibConfigureIface(p->ifname, p->netmask, 0, NETLIB_SET_NETMASK);
    }
    IpInfo_s ip;
    BuildIp(p, &ip);
    Broadcast(inst, EVT_IP_RELEASED, &ip, sizeof ip);
    return 0;
  }
  return 1;
}

// Answers from the open transaction's tree, not from the running values in p; a setting that is
// not found there is reported as empty.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "settings") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Left is the name in the response, right the leaf in the configuration; they differ only for
  // the gateway.
  const char *rows[][2] = {{"ip", "ip"}, {"mask", "mask"}, {"gateway", "gw"},
                           {"dns1", "dns1"}, {"dns2", "dns2"}, {"mode", "mode"}};
  TreeNode_s *top = inst->transaction ? inst->transaction->child : nullptr;
  for (auto &row : rows) {
    const char *v = top ? TreeGetKeyContent(top, (std::string("settings/") + row[1]).c_str()) : nullptr;
    QueryAddToResponse(inst->name, response, (std::string("settings.") + row[0]).c_str(), v ? v : "");
  }
  return 0;
}

// An address setting the interface cannot take: the reason, or nullptr.
// Taken, a LAN address that is no address would leave the LAN without one
// (and without its DHCP server) from the next start on.
const char *AddressFault(const char *leaf, const char *value) {
  if (!std::strcmp(leaf, "mode")) return nullptr;
  // True for gw, dns1 and dns2, where empty means none; an empty ip or mask goes on to the check
  // below and is refused.
  const bool may_be_empty = std::strcmp(leaf, "ip") != 0 && std::strcmp(leaf, "mask") != 0;  // none
  if (may_be_empty && !*value) return nullptr;
  unsigned long address = 0;
  if (!gw_valid_ipv4(value, &address)) return "not an IPv4 address";
  // 0/8 (no address), loopback, multicast and the reserved and broadcast
  // block above it: none serves the interface's hosts.
  const unsigned long top = address >> 24;
  if (!std::strcmp(leaf, "ip") && (top == 0 || top == 127 || top >= 224))
    return "not an address a host can have (0.x, 127.x, 224.x and above)";
  if (!std::strcmp(leaf, "mask") && !gw_valid_netmask(value, nullptr))
    return "not a netmask (one bits from the top, such as 255.255.255.0)";
  return nullptr;
}

// Changes the transaction's tree only; the running configuration follows when "apply" reads the
// settings again or the instance restarts.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  const char *leaf = nullptr;
  for (const char *k : {"ip", "mask", "dns1", "dns2", "mode"})
    if (!std::strcmp(key, k)) leaf = k;
  if (!std::strcmp(key, "gateway")) leaf = "gw";
  if (!leaf) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (const char *fault = AddressFault(leaf, value ? value : "")) {
    OrchLog(3, "Set-%s: Invalid value of %s: %s\n", inst->name, key, value ? value : "");
    RequestRefusal("%s", fault);
    return COMM_STATUS_BAD_VALUE;
  }
  TreeNode_s *top = inst->transaction ? inst->transaction->child : nullptr;
  const std::string path = std::string("settings/") + leaf;
  TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
  // The stored settings may lack this leaf, so an empty node is added first for the write below to
  // fill.
  if (settings && !TreeFindNode(top, path.c_str())) {
    TreeNode_s *node = TreeCreateNode();
    if (!node || TreeSetNodeName(node, leaf) != 0 || TreeAddChild(settings, node) != 0) {
      // The node did not become part of the tree, so it is still ours to delete.
      if (node) TreeDeleteNode(node);
      OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
      return kNoMemory;
    }
  }
  // Without an open transaction there is no tree to write to, and the set fails with 2.
  if (!top || TreeSetKeyContent(top, path.c_str(), value ? value : "") != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value ? value : "");
    return 2;
  }
  return 0;
}

}  // namespace

// Returns nullptr when the manager cannot be allocated. The handlers share no global state; what
// they keep belongs to each instance and is created in StartInst.
extern "C" Manager_s *CreateStaticIPOrch(void) {
  Manager_s *mgr = OrchAllocate("static");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
