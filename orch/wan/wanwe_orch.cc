// Manager "wan": one instance per WAN connection. See wanwe_orch.h.
#include "wanwe_orch.h"

#include <sys/sysinfo.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Layer-2 kinds.
enum : uint32_t { L2_DSL = 0, L2_ETH = 1, L2_SERIAL = 2, L2_UNKNOWN = 3 };
// Connection types.
enum : uint32_t {
  TYPE_BRIDGE = 0,
  TYPE_PPPOE = 1,
  TYPE_PPPOA = 2,
  TYPE_STATIC = 3,
  TYPE_DHCP = 4,
  TYPE_VPN = 5, // "vpn" and "l2tp"
  TYPE_UNKNOWN = 8
};
// WAN type sent to the ATM layers.
const uint32_t kWanTypeNone = 6;
// Timer id per instance. EventHnd compares it with the first word of the EVT_TIMER_EXPIRED
// payload.
const uint32_t kResolveTimer = 59;
const int32_t kResolveRetryMs = 5000;
// Bounds the array in the private record. ReadConfig stops storing at this number and GetHandler
// stops listing at it, so a change here moves both.
const size_t kMaxEntities = 5;
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;
// A tree write that failed answers 22 as well, the code its requesters
// know; it is the manager's own failure, not a refusal of the value.
const uint32_t kStoreFailed = 22;
const uint32_t kBadKey = 21;
// All bits set, so it cannot be confused with the small codes the other handlers return.
const uint32_t kQueryFailed = static_cast<uint32_t>(-1);
const char kClearConntrack[] = "/proc/net/ip_clear_ipconntrack";

// The index is the connection type code, so the first six entries must keep the order of the enum.
// "l2tp" at index 6 has no code of its own: TypeCode maps it to TYPE_VPN, and QueryHnd therefore
// answers "vpn" for it.
const char *const kTypeTexts[] = {"bridge", "pppoe", "pppoa", "static", "dhcp", "vpn", "l2tp"};
const char *const kSettableTypes[] = {"bridge", "pppoe", "pppoa", "static", "dhcp", "vpn", "l2tp", "russian_pppoe"};
// Kinds the query "entities" answers, in its order.
const char *const kQueryKinds[] = {"pvc", "rfc2684", "pppox", "static", "dhcpc", "vpn", "l2tp", "wan_vlan"};

// One child of settings/entities: the element name is the kind, its content the instance that does
// the work.
struct WanEntity_s {
  char kind[32];
  char instance[32];
};

// The private record of an instance (no nested allocations: a plain free
// releases it).
struct WanPrivate_s {
  uint8_t enabled;
  // Empty means no interface is known. While it holds a name, OnIfaceUp ignores further interface
  // events.
  char iface[16];
  // Empty means no address is held. The relay, query and conntrack code test this text rather than
  // the connected flag.
  char local[32];
  char remote[32];
  char netmask[32];
  char dns1[32];
  char dns2[32];
  VpnInfo_s vpn;   // the VPN entity's configuration record, resent as the announcement
  IpInfo_s under;  // the address record of the connection that carries a tunnel
  uint32_t l2kind;
  uint32_t type;
  char l2device[32];
  WanEntity_s entities[kMaxEntities];
  char status[32];
  // Uptime in seconds when the connection came up, or -1 while it is down.
  int32_t since;
  uint8_t connected;
  uint32_t count;
};

// Counts seconds since boot, so setting the wall clock does not disturb connection times. Gives 0
// when sysinfo fails.
int32_t Uptime() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<int32_t>(si.uptime);
}

using orch::SetText;

// Null for a missing instance and for one whose record was freed, because StopInst clears the
// pointer. Callers must test the result before use.
WanPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<WanPrivate_s *>(inst->private_data) : nullptr; }

bool IsVpn(const WanPrivate_s *p) { return p->type == TYPE_VPN; }

// A missing text counts as DSL. An unknown word gives L2_UNKNOWN, which makes StartInst give the
// record up and answer kBadKey.
uint32_t L2Code(const char *text) {
  if (!text) return L2_DSL;
  if (!std::strcmp(text, "dsl")) return L2_DSL;
  if (!std::strcmp(text, "eth")) return L2_ETH;
  if (!std::strcmp(text, "serial")) return L2_SERIAL;
  return L2_UNKNOWN;
}

// The loop ends at TYPE_VPN, so "vpn" is found as index 5 and "l2tp" needs its own test to reach
// the same code. A missing text counts as bridge.
uint32_t TypeCode(const char *text) {
  if (!text) return TYPE_BRIDGE;
  for (uint32_t i = 0; i <= TYPE_VPN; i++)
    if (!std::strcmp(text, kTypeTexts[i])) return i;
  if (!std::strcmp(text, "l2tp")) return TYPE_VPN;
  return TYPE_UNKNOWN;
}

// The first entry of a kind wins when there are duplicates. The result points into the record, so
// it must not be used after the record is freed.
const char *Entity(const WanPrivate_s *p, const char *kind) {
  for (uint32_t i = 0; i < p->count && i < kMaxEntities; i++)
    if (!std::strcmp(p->entities[i].kind, kind)) return p->entities[i].instance;
  return nullptr;
}

// Runs the connection-tracking clear for an address. Only a dotted quad,
// or the empty text of a stop without address, reaches the shell.
void ClearConntrack(const char *address) {
  // The address goes into the command line unquoted, so this test is what keeps shell characters
  // out of it. Empty text skips the test and writes just a line end.
  if (address[0] && !gw_valid_ipv4(address, nullptr)) {
    OrchLog(3, "Connection tracking not cleared: bad address %s\n", address);
    return;
  }
  ExecTimedCommand(__FILE__, __LINE__, "echo %s > %s", address,
                   gw::shell_quote(gw::path(kClearConntrack)).c_str());
}

// The instance name goes out as the generator, which is the name other managers subscribe to.
// Announcements pass a null receiver; answers to a query pass the asker's name.
void Send(const Instance_s *inst, uint32_t type, const char *to, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, data, size);
}

// Sets the 32-bit word at offset of a received payload when its size covers it.
void SetWord(Event_s *e, size_t offset, uint32_t value) {
  // Changes the received payload in place, so a Relay that follows carries the new word. memcpy is
  // used because the payload need not be aligned for a 32-bit access. A payload too short is left
  // as it is.
  if (e->data && e->size >= offset + sizeof value) std::memcpy(static_cast<char *>(e->data) + offset, &value, sizeof value);
}

// A payload too short to hold the word reads as 0, so a caller for whom 0 is meaningful has to
// check the size itself.
uint32_t GetWord(const Event_s *e, size_t offset) {
  uint32_t v = 0;
  if (e->data && e->size >= offset + sizeof v) std::memcpy(&v, static_cast<const char *>(e->data) + offset, sizeof v);
  return v;
}

// Sends the same type and payload on under this instance's name. Listeners thus follow the WAN
// instance without knowing which entity produced the event.
void Relay(const Instance_s *inst, const Event_s *e) { Send(inst, e->type, nullptr, e->data, e->size); }

// Resets only what a connection brought with it. Entities, types and the VPN record stay, so the
// next address event can bring the connection up again without a restart. Anything that needs the
// old address must run before this.
void ClearConnection(WanPrivate_s *p) {
  SetText(p->iface, "");
  SetText(p->local, "");
  SetText(p->netmask, "");
  SetText(p->remote, "");
  SetText(p->dns1, "");
  SetText(p->dns2, "");
  p->connected = 0;
  SetText(p->status, "Disconnected");
  p->since = -1;
}

// Overwrites the whole address set and starts the connection time anew, so a repeated assignment
// also restarts the "Uptime" answer.
void TakeAddress(WanPrivate_s *p, const IpInfo_s &ip) {
  SetText(p->iface, ip.ifname);
  SetText(p->local, ip.ip);
  SetText(p->netmask, ip.netmask);
  SetText(p->remote, ip.gateway);
  SetText(p->dns1, ip.dns1);
  SetText(p->dns2, ip.dns2);
  p->connected = 1;
  SetText(p->status, "Connected");
  p->since = Uptime();
}

// A received address record as far as its size covers it, the rest zero.
IpInfo_s ReceivedIp(const Event_s *e) {
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  // Copies the smaller of the payload size and the record size. A short payload leaves the
  // remaining fields zero, and a long one cannot write past the record.
  if (e->data) std::memcpy(&ip, e->data, e->size < sizeof ip ? e->size : sizeof ip);
  // The sender's texts may fill their arrays without a terminator. Each last byte is set to zero
  // because the fields are used as C strings from here on.
  ip.ifname[sizeof ip.ifname - 1] = ip.ip[sizeof ip.ip - 1] = ip.netmask[sizeof ip.netmask - 1] = '\0';
  ip.gateway[sizeof ip.gateway - 1] = ip.dns1[sizeof ip.dns1 - 1] = ip.dns2[sizeof ip.dns2 - 1] = '\0';
  ip.server[sizeof ip.server - 1] = '\0';
  return ip;
}

// ---- Composition ----

// Subscribes `subscriber` to each listed event generated by `generator`;
// nothing when either is missing.
void Sub(const char *subscriber, const char *generator, std::initializer_list<uint32_t> types) {
  // Entity gives null for a kind that is not configured. Accepting that here lets the composition
  // code pass its results on unchecked, and the links concerned are simply left out.
  if (!subscriber || !generator || !*subscriber || !*generator) return;
  for (uint32_t t : types) EMgrSubcribeToEvent(t, generator, subscriber);
}

// At namespace scope the arrays behind these lists live as long as the program, so passing the
// lists by value is sound. A list held in a local variable must not outlive its scope.
const std::initializer_list<uint32_t> kIface = {EVT_IFACE_UP, EVT_IFACE_DOWN};
const std::initializer_list<uint32_t> kLink = {EVT_LINKSTATE_UP, EVT_LINKSTATE_DOWN};
const std::initializer_list<uint32_t> kPvc = {EVT_PVC_ASSIGNED, EVT_PVC_RELEASED};
const std::initializer_list<uint32_t> kIfaceIp = {EVT_IFACE_UP, EVT_IFACE_DOWN, EVT_IP_ASSIGNED, EVT_IP_RELEASED};
const std::initializer_list<uint32_t> kIp = {EVT_IP_ASSIGNED, EVT_IP_RELEASED};

// The VPN part shared by the DSL and Ethernet rows.
void ComposeVpn(const Instance_s *inst, const WanPrivate_s *p) {
  // The two sides listen to each other: the VPN entity hears when the carrying address comes and
  // goes, and this instance hears the tunnel's state. The query comes after the subscriptions, and
  // a configuration record that arrives is stored by OnVpn.
  const char *vpn = Entity(p, "vpn");
  Sub(vpn, inst->name, {EVT_IP_ASSIGNED_VPN, EVT_IP_RELEASED_VPN});
  Sub(inst->name, vpn, {EVT_VPN});
  if (vpn) Send(inst, EVT_QUERY_VPN_CONFIG, vpn, nullptr, 0);
}

// Builds the event chain from the bottom up: DSL line, PVC, then for most types rfc2684, then the
// entity that supplies the address, and last this instance. Each stage subscribes to the one below
// it.
uint32_t ComposeDsl(const Instance_s *inst, const WanPrivate_s *p) {
  const char *w = inst->name;
  const char *pvc = Entity(p, "pvc");
  if (!pvc) {
    OrchLog(2, "invalid XML format (line %d)\n", __LINE__);
    return 1;
  }
  Sub(pvc, p->l2device, {EVT_DSL_UP, EVT_DSL_DOWN});
  const char *rfc = nullptr;
  uint32_t wan_type = kWanTypeNone;
  // rfc is captured by reference, so the switch has to set it before it calls either row.
  // Otherwise the rfc2684 links would be skipped as missing.
  auto static_row = [&] {
    const char *st = Entity(p, "static");
    Sub(rfc, pvc, kPvc);
    Sub(st, rfc, kIface);
    Sub(w, st, kIfaceIp);
  };
  auto dhcp_row = [&] {
    const char *dh = Entity(p, "dhcpc");
    Sub(rfc, pvc, kPvc);
    Sub(dh, rfc, kIface);
    Sub(w, dh, {EVT_IFACE_UP, EVT_IFACE_DOWN, EVT_IP_ASSIGNED, EVT_IP_RELEASED, EVT_DHCP_ENVIRONMENT_CHANGED});
  };
  switch (p->type) {
    case TYPE_BRIDGE:
      rfc = Entity(p, "rfc2684");
      if (rfc) {
        Sub(rfc, pvc, kPvc);
        Sub(w, rfc, kIface);
      }
      wan_type = 0;
      break;
    case TYPE_PPPOE: {
      rfc = Entity(p, "rfc2684");
      const char *ppp = Entity(p, "pppox");
      // The PPP entity follows both the PVC and the rfc2684 interface here, whereas PPPoA runs
      // straight on the PVC and has no rfc2684 stage.
      Sub(rfc, pvc, kPvc);
      Sub(ppp, pvc, kPvc);
      Sub(ppp, rfc, kIface);
      Sub(w, ppp, kIfaceIp);
      wan_type = 1;
      break;
    }
    case TYPE_PPPOA: {
      const char *ppp = Entity(p, "pppox");
      Sub(ppp, pvc, kPvc);
      Sub(w, ppp, kIfaceIp);
      wan_type = 2;
      break;
    }
    case TYPE_STATIC:
      rfc = Entity(p, "rfc2684");
      static_row();
      wan_type = 3;
      break;
    case TYPE_DHCP:
      rfc = Entity(p, "rfc2684");
      dhcp_row();
      wan_type = 4;
      break;
    case TYPE_VPN:
      rfc = Entity(p, "rfc2684");
      ComposeVpn(inst, p);
      // A tunnel needs a carrier, and the ATM layers are told the carrier's type. With entities
      // pvc, rfc2684, dhcpc and vpn this runs the DHCP row and sends 4. "static" is tested first
      // and wins if both are configured.
      if (Entity(p, "static")) {
        static_row();
        wan_type = 3;
      } else if (Entity(p, "dhcpc")) {
        dhcp_row();
        wan_type = 4;
      }
      break;
    default:
      OrchLog(3, "(%s): Unknown Link Type (%d)\n", w, static_cast<int>(p->type));
      break;
  }
  // Sent once the links are in place. PPPoA leaves rfc null, so there only the PVC is told.
  Send(inst, EVT_WAN_TYPE, pvc, &wan_type, sizeof wan_type);
  if (rfc) Send(inst, EVT_WAN_TYPE, rfc, &wan_type, sizeof wan_type);
  return 0;
}

// Ethernet counterpart of ComposeDsl: the wan_vlan entity stands directly on the layer-2 device
// and takes the place of both PVC and rfc2684.
uint32_t ComposeEth(const Instance_s *inst, const WanPrivate_s *p) {
  const char *w = inst->name;
  const char *vlan = Entity(p, "wan_vlan");
  if (!vlan) {
    OrchLog(3, "%s: Error invalid XML format (line %d)\n", w, __LINE__);
    return 1;
  }
  const char *l2 = p->l2device;
  Sub(vlan, l2, kIface);
  auto static_row = [&] {
    const char *st = Entity(p, "static");
    // Interface events come from the VLAN itself and only address events from the static entity.
    // On DSL both kinds come from the static entity.
    Sub(w, vlan, kIface);
    Sub(st, vlan, kIface);
    Sub(w, st, kIp);
  };
  auto dhcp_row = [&] {
    const char *dh = Entity(p, "dhcpc");
    // DHCP and PPPoE also get link state passed up through the VLAN, so a cable event reaches the
    // client as well as interface changes. Static addressing does not subscribe to it.
    Sub(vlan, l2, kLink);
    Sub(dh, vlan, kLink);
    Sub(w, vlan, kIface);
    Sub(dh, vlan, kIface);
    Sub(w, dh, {EVT_IP_ASSIGNED, EVT_IP_RELEASED, EVT_DHCP_ENVIRONMENT_CHANGED});
  };
  switch (p->type) {
    case TYPE_BRIDGE:
      Sub(w, vlan, kIface);
      break;
    case TYPE_PPPOE: {
      const char *ppp = Entity(p, "pppox");
      Sub(vlan, l2, kLink);
      Sub(ppp, vlan, kLink);
      Sub(ppp, vlan, kIface);
      Sub(w, ppp, kIfaceIp);
      break;
    }
    case TYPE_STATIC:
      static_row();
      break;
    case TYPE_DHCP:
      dhcp_row();
      break;
    case TYPE_VPN:
      ComposeVpn(inst, p);
      if (Entity(p, "static")) static_row();
      else if (Entity(p, "dhcpc")) dhcp_row();
      break;
    default:
      OrchLog(3, "(%s): Unknown Link Type (%d)\n", w, static_cast<int>(p->type));
      break;
  }
  return 0;
}

uint32_t ComposeSerial(const Instance_s *inst, const WanPrivate_s *p) {
  const char *serial = Entity(p, "serial");
  if (!serial) {
    OrchLog(2, "invalid XML format (line %d)\n", __LINE__);
    return 1;
  }
  // A serial device carries PPPoE only; all other types are turned down before anything is
  // subscribed.
  if (p->type != TYPE_PPPOE) {
    OrchLog(3, "(%s): Unknown Link Type (%d)\n", inst->name, static_cast<int>(p->type));
    return 1;
  }
  const char *ppp = Entity(p, "pppox");
  Sub(ppp, serial, kIface);
  Sub(inst->name, ppp, kIfaceIp);
  return 0;
}

// ---- Configuration ----

void FactoryDefaults() {
  std::printf("\n\n*** Invalid XML --> FACTORY DEFAULTS!!! ***\n\n");
  std::fflush(stdout);
  // Given as an argument vector, so no shell reads it. The null entry ends the list.
  const char *const erase[] = {"nvs", "-o", "erase", "-t", "cfg", "-r", "yes", nullptr};
  ExecTimedArgv(__FILE__, __LINE__, erase);
}

// Fills the record from the stored settings. The record must arrive zeroed, because the entity
// count is only incremented here. All texts are copied out before the tree is freed.
uint32_t ReadConfig(const Instance_s *inst, WanPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    return 4;
  }
  const char *enabled = TreeGetKeyContent(cfg, "settings/enabled");
  // A missing key means enabled. Otherwise only the number 1 does: "1" enables, while "0" or a
  // word such as "yes" gives 0 from atoi and disables.
  p->enabled = !enabled || std::atoi(enabled) == 1;
  // A missing l2type or linktype falls back to 0, which means DSL and bridge.
  p->l2kind = TreeGetKeyContent(cfg, "settings/l2type") ? L2Code(TreeGetKeyContent(cfg, "settings/l2type")) : 0;
  p->type = TreeGetKeyContent(cfg, "settings/linktype") ? TypeCode(TreeGetKeyContent(cfg, "settings/linktype")) : 0;
  const char *dev = TreeGetKeyContent(cfg, "settings/l2device");
  SetText(p->l2device, dev ? dev : "dsl-0");
  TreeNode_s *list = TreeFindNode(cfg, "settings/entities");
  if (!list) {
    OrchLog(2, "Couldn't find instance(%s)'s entities!\n", inst->name);
    ConfigFree(cfg);
    return 1;
  }
  // Entries beyond the fifth are not read. An entity without content counts as a damaged
  // configuration: the erase is run and reading stops, but the entries already stored stay and the
  // start goes on with them.
  for (TreeNode_s *c = list->child; c && p->count < kMaxEntities; c = c->next) {
    if (!c->value || !*c->value) {
      FactoryDefaults();
      break;
    }
    WanEntity_s &ent = p->entities[p->count++];
    SetText(ent.kind, c->name);
    SetText(ent.instance, c->value);
    OrchLog(7, "Entity (%s:%s) is added to %s\n", ent.kind, ent.instance, inst->name);
  }
  ConfigFree(cfg);
  return 0;
}

// ---- Handlers ----

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // Zeroed memory matters: it makes the texts empty and the entity count 0 before ReadConfig runs.
  // StopInst frees the record.
  auto *p = static_cast<WanPrivate_s *>(std::calloc(1, sizeof(WanPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (ReadConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  // Attached before the enabled test, so a disabled instance still answers queries from its
  // settings.
  inst->private_data = p;
  // A disabled instance counts as running but subscribes to nothing, so no entity events are
  // requested for it.
  if (!p->enabled) {
    OrchLog(6, "WAN Instance (%s) is not enabled\n", inst->name);
    inst->state = INST_RUNNING;
    p->connected = 0;
    return 0;
  }
  switch (p->l2kind) {
    case L2_DSL:
      ComposeDsl(inst, p);
      break;
    case L2_ETH:
      ComposeEth(inst, p);
      if (p->type == TYPE_BRIDGE) Send(inst, EVT_7358BRIDGE, nullptr, nullptr, 0);
      break;
    case L2_SERIAL:
      ComposeSerial(inst, p);
      break;
    default:
      OrchLog(3, "(%s): Unknown L2Type!\n", inst->name);
      // The instance stays created; a later start makes a new record.
      std::free(p);
      inst->private_data = nullptr;
      return kBadKey;
  }
  SetText(p->status, "Disconnected");
  p->since = -1;
  inst->state = INST_RUNNING;
  p->connected = 0;
  return 0;
}

// Also works on an instance without a record, for example after a start that failed. The release
// announcement and the stop message go out in that case too.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  WanPrivate_s *p = Priv(inst);
  // Must come before the free, since the address is read from the record.
  ClearConntrack(p ? p->local : "");
  IpInfo_s zero;
  std::memset(&zero, 0, sizeof zero);
  // The announcement holds no address, only the origin, which tells receivers that the WAN side
  // released it.
  zero.origin = IP_ORIGIN_WAN;
  Send(inst, EVT_IP_RELEASED, nullptr, &zero, sizeof zero);
  std::free(p);
  // With the pointer cleared, EventHnd drops late events and QueryHnd reports failure instead of
  // reading freed memory.
  inst->private_data = nullptr;
  TimerDelete(inst->name, kResolveTimer);
  inst->state = INST_STOPPED;
  // Sent last, when the record and timer are gone and the state already reads stopped.
  Send(inst, EVT_INST_STOPPED, "devmgr-0", nullptr, 0);
  return 0;
}

// Resolves the VPN server through the carrying connection's DNS servers and
// announces it; retried by timer while it fails.
void ResolveServer(Instance_s *inst, WanPrivate_s *p) {
  VpnConfigInfo_s &vpn = p->vpn.config;
  // Removes a pending retry first, so a call from OnIpAssigned and one from the timer cannot leave
  // two running.
  TimerDelete(inst->name, kResolveTimer);
  // Emptied before the attempt, so a failure leaves it empty. OnIpAssigned reads an empty server
  // address as "still to be resolved".
  SetText(vpn.server_addr, "");
  char name[sizeof vpn.server];
  SetText(name, vpn.server);
  // A server given as a dotted quad is used as it is, without a DNS request.
  if (gw_valid_ipv4(name, nullptr)) {
    SetText(vpn.server_addr, name);
  } else {
    std::printf("[%s] trying to resolve %s's IP\n", inst->name, name);
    uint8_t addr[4];
    NetlibGetHostByNameByDNSServer(name, &p->under, addr);
    // Four zero bytes count as a failed lookup. The timer then brings control back here through
    // EventHnd after 5000 ms, until a lookup succeeds or the address is released.
    if (!addr[0] && !addr[1] && !addr[2] && !addr[3]) {
      std::printf("%s: IP resolution failed:%s\n", inst->name, name);
      std::fflush(stdout);
      TimerCreate(inst->name, kResolveTimer, kResolveRetryMs, 0);
      return;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, dotted, sizeof dotted);
    SetText(vpn.server_addr, dotted);
  }
  std::fflush(stdout);
  p->under.origin = IP_ORIGIN_WAN;
  // The carrier's address record travels inside the VPN record, so the entity gets the server
  // address and the connection to reach it through in one event.
  vpn.ip = p->under;
  Send(inst, EVT_IP_ASSIGNED_VPN, nullptr, &p->vpn, sizeof p->vpn);
}

int32_t OnIfaceUp(Instance_s *inst, WanPrivate_s *p, Event_s *e) {
  // Only the first interface counts. Repeated events are neither recorded nor relayed until the
  // name has been cleared.
  if (p->iface[0]) return 0;
  char name[16];
  PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), sizeof name);
  OrchLog(7, "%s received EVT_IFACE_UP: iface: %s, type: %d\n", inst->name, name,
          static_cast<int>(GetWord(e, offsetof(IfaceInfo_s, wan))));
  SetText(p->status, "Connecting");
  SetText(p->iface, name);
  // For a tunnel this is merely the carrier's interface, so it is not announced. OnVpn announces
  // the tunnel's own interface later.
  if (IsVpn(p)) return 0;
  // Marks the interface as WAN before the relay, since the lower entity's payload need not say so.
  SetWord(e, offsetof(IfaceInfo_s, wan), 1);
  Relay(inst, e);
  return 0;
}

int32_t OnIfaceDown(Instance_s *inst, WanPrivate_s *p, Event_s *e) {
  char name[16];
  PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), sizeof name);
  OrchLog(7, "%s received EVT_IFACE_DOWN: iface: %s\n", inst->name, name);
  // The carrier going down is not relayed, just as its coming up was not. The tunnel's end is
  // reported by OnVpn.
  if (IsVpn(p)) return 0;
  SetText(p->status, "Disconnecting");
  SetText(p->iface, "");
  SetWord(e, offsetof(IfaceInfo_s, wan), 1);
  Relay(inst, e);
  return 0;
}

int32_t OnIpAssigned(Instance_s *inst, WanPrivate_s *p, Event_s *e) {
  IpInfo_s ip = ReceivedIp(e);
  // An event without an address must not wipe out the one already held.
  if (p->local[0] && !ip.ip[0]) return 0;
  OrchLog(7, "%s received EVT_IP_ASSIGNED\n", inst->name);
  // For a tunnel without a resolved server, the address belongs to the carrier. It is kept in
  // `under` for its DNS servers and starts the lookup, and nothing is announced as the WAN address
  // yet.
  if (IsVpn(p) && !p->vpn.config.server_addr[0]) {
    p->under = ip;
    ResolveServer(inst, p);
    return 0;
  }
  TakeAddress(p, ip);
  SetWord(e, offsetof(IpInfo_s, origin), IP_ORIGIN_WAN);
  // Listeners get an assignment only when it really holds an address.
  if (p->local[0]) Relay(inst, e);
  return 0;
}

int32_t OnIpReleased(Instance_s *inst, WanPrivate_s *p, Event_s *e) {
  OrchLog(7, "%s received EVT_IP_RELEASED\n", inst->name);
  // Losing the carrier's address stops a pending lookup and tells the VPN entity. Clearing the
  // server address makes the next EVT_IP_ASSIGNED resolve again, which matters because the new
  // carrier may have other DNS servers.
  if (IsVpn(p)) {
    TimerDelete(inst->name, kResolveTimer);
    // Set in the payload before ReceivedIp copies it, so that the record sent to the VPN entity
    // carries the WAN origin too.
    SetWord(e, offsetof(IpInfo_s, origin), IP_ORIGIN_WAN);
    IpInfo_s ip = ReceivedIp(e);
    p->vpn.config.ip = ip;
    SetText(p->vpn.config.server_addr, "");
    Send(inst, EVT_IP_RELEASED_VPN, nullptr, &p->vpn, sizeof p->vpn);
    return 0;
  }
  // The old address is needed here, and ClearConnection empties it on the next line.
  ClearConntrack(p->local);
  ClearConnection(p);
  SetWord(e, offsetof(IpInfo_s, origin), IP_ORIGIN_WAN);
  Relay(inst, e);
  return 0;
}

int32_t OnVpn(Instance_s *inst, WanPrivate_s *p, const Event_s *e) {
  // The payload is copied as a whole record, so any other size is refused instead of being read
  // partly or beyond its end.
  if (!e->data || e->size != VPN_INFO_SIZE) {
    OrchLog(3, "%s: EVT_VPN of %u bytes ignored\n", inst->name, e->size);
    return 0;
  }
  VpnInfo_s rec;
  std::memcpy(&rec, e->data, sizeof rec);
  // The entity's configuration, as asked for by ComposeVpn. It supplies the server name that
  // ResolveServer works on and is the record sent back with the address filled in.
  if (rec.kind == VPN_KIND_CONFIG) {
    p->vpn = rec;
    return 0;
  }
  if (rec.kind != VPN_KIND_PPTP && rec.kind != VPN_KIND_L2TP) return 0;
  IpInfo_s &ip = rec.link.ip;
  ip.ifname[sizeof ip.ifname - 1] = ip.ip[sizeof ip.ip - 1] = ip.netmask[sizeof ip.netmask - 1] = '\0';
  ip.gateway[sizeof ip.gateway - 1] = ip.dns1[sizeof ip.dns1 - 1] = ip.dns2[sizeof ip.dns2 - 1] = '\0';
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  SetText(iface.ifname, ip.ifname);
  iface.wan = 1;
  // Coming up, the interface is announced before its address; going down, the address is released
  // before the interface. Listeners thus never hold an address on an interface they have not been
  // told of. The own record is updated before the address event, so a query that follows finds it.
  if (rec.link.link_state == VPN_LINK_UP) {
    Send(inst, EVT_IFACE_UP, nullptr, &iface, sizeof iface);
    TakeAddress(p, ip);
    ip.origin = IP_ORIGIN_WAN;
    Send(inst, EVT_IP_ASSIGNED, nullptr, &ip, sizeof ip);
  } else if (rec.link.link_state == VPN_LINK_DOWN) {
    // Run before ClearConnection, which empties the address this needs.
    ClearConntrack(p->local);
    ClearConnection(p);
    ip.origin = IP_ORIGIN_WAN;
    Send(inst, EVT_IP_RELEASED, nullptr, &ip, sizeof ip);
    Send(inst, EVT_IFACE_DOWN, nullptr, &iface, sizeof iface);
  }
  return 0;
}

// Dispatches entity events, timer expiries and queries from other managers. A return of 1 marks an
// event type that is not handled here.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  WanPrivate_s *p = Priv(inst);
  if (!p) return 0; // stopped: nothing recorded, nothing to relay
  switch (e->type) {
    case EVT_TIMER_EXPIRED:
      if (GetWord(e, 0) == kResolveTimer && e->size >= sizeof(uint32_t)) ResolveServer(inst, p);
      return 0;
    case EVT_IFACE_UP:
      return OnIfaceUp(inst, p, e);
    case EVT_IFACE_DOWN:
      return OnIfaceDown(inst, p, e);
    case EVT_IP_ASSIGNED:
      return OnIpAssigned(inst, p, e);
    case EVT_IP_RELEASED:
      return OnIpReleased(inst, p, e);
    case EVT_QUERY_ROUTER_MODE: {
      char mode[8];
      // All eight bytes are sent, so the rest of the buffer is zeroed first. The text is the
      // layer-2 kind as a decimal number: Ethernet gives "1".
      std::memset(mode, 0, sizeof mode);
      std::snprintf(mode, sizeof mode, "%u", p->l2kind);
      Send(inst, EVT_RESP_ROUTER_MODE, nullptr, mode, sizeof mode);
      return 0;
    }
    case EVT_QUERY_IFACE:
      // The answer is an ordinary EVT_IFACE_UP addressed to the asker alone, so late starters can
      // use their normal handler. Without an interface no answer is sent.
      if (p->iface[0]) {
        IfaceInfo_s iface;
        std::memset(&iface, 0, sizeof iface);
        SetText(iface.ifname, p->iface);
        iface.wan = 1;
        Send(inst, EVT_IFACE_UP, e->generator, &iface, sizeof iface);
      }
      return 0;
    case EVT_QUERY_IP_ADDR:
      // Rebuilds an address record from the stored texts, again for the asker alone. Both address
      // and interface must be known, since a record with only one of them is of no use to a
      // receiver.
      if (p->local[0] && p->iface[0]) {
        IpInfo_s ip;
        std::memset(&ip, 0, sizeof ip);
        SetText(ip.ifname, p->iface);
        SetText(ip.ip, p->local);
        SetText(ip.netmask, p->netmask);
        SetText(ip.gateway, p->remote);
        SetText(ip.dns1, p->dns1);
        SetText(ip.dns2, p->dns2);
        ip.origin = IP_ORIGIN_WAN;
        Send(inst, EVT_IP_ASSIGNED, e->generator, &ip, sizeof ip);
      }
      return 0;
    case EVT_VPN:
      return OnVpn(inst, p, e);
    case EVT_DHCP_ENVIRONMENT_CHANGED:
      Relay(inst, e);
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

// Returns the text itself, not a copy, so it must stay alive while the result is used.
const char *OrNA(const char *s) { return s[0] ? s : "N/A"; }

// Answers from the running record. GetHandler, in contrast, reads the transaction copy, so the two
// may differ while a change is pending.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  WanPrivate_s *p = Priv(inst);
  const char *n = inst->name;
  auto add = [&](const char *k, const char *v) { QueryAddToResponse(n, response, k, v); };
  if (!p) {
    OrchLog(3, "Query-%s: Invalid key %s\n", n, key);
    return kQueryFailed;
  }
  char num[16];
  if (!std::strcmp(key, "type")) {
    // The bound matters for TYPE_UNKNOWN: its value 8 lies beyond the seven texts and is answered
    // with empty text.
    add(key, p->type < sizeof kTypeTexts / sizeof *kTypeTexts ? kTypeTexts[p->type] : "");
  } else if (!std::strcmp(key, "entities")) {
    for (const char *kind : kQueryKinds) {
      const char *ent = Entity(p, kind);
      if (ent) add(("entities." + std::string(kind)).c_str(), ent);
    }
  } else if (!std::strcmp(key, "num_entities")) {
    std::snprintf(num, sizeof num, "%u", p->count);
    add(key, num);
  } else if (!std::strcmp(key, "isconnected")) {
    add(key, p->connected ? "1" : "0");
  } else if (!std::strcmp(key, "localip") || !std::strcmp(key, "ExternalIPAddress")) {
    add(key, OrNA(p->local));
  } else if (!std::strcmp(key, "remoteip") || !std::strcmp(key, "DefaultGateway")) {
    add(key, OrNA(p->remote));
  } else if (!std::strcmp(key, "isnewwan") || !std::strcmp(key, "DNSEnabled")) {
    add(key, "1");
  } else if (!std::strcmp(key, "ConnectionStatus")) {
    add(key, p->status);
  } else if (!std::strcmp(key, "Uptime")) {
    // Seconds since TakeAddress: connected at uptime 100 and asked at 160 gives 60. When down, the
    // answer is 0.
    std::snprintf(num, sizeof num, "%d", p->connected && p->since >= 0 ? Uptime() - p->since : 0);
    add(key, num);
  } else if (!std::strcmp(key, "SubnetMask")) {
    add(key, OrNA(p->netmask));
  } else if (!std::strcmp(key, "DNSServers")) {
    // The joined string is a temporary that lives until the call returns, which is long enough for
    // its c_str. With just one server known, the comma still follows it.
    add(key, p->local[0] ? (std::string(p->dns1) + "," + p->dns2).c_str() : "N/A");
  } else if (!std::strcmp(key, "SupportedLinkTypes")) {
    if (value && !std::strcmp(value, "dsl")) {
      const char *types[] = {"bridge", "dhcp", "pppoa", "pppoe", "static"};
      for (int i = 0; i < 5; i++) {
        std::snprintf(num, sizeof num, "linktype%d", i);
        add(num, types[i]);
      }
    } else if (!value || std::strcmp(value, "eth") != 0) {
      OrchLog(3, "Query-%s: Invalid param %s\n", n, value ? value : "");
      return kQueryFailed;
    }
  } else {
    OrchLog(3, "Query-%s: Invalid key %s\n", n, key);
    return kQueryFailed;
  }
  return 0;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (!std::strcmp(key, "apply")) return 0;
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// The transaction copy is the instance node; paths begin with "settings".
TreeNode_s *Below(const Instance_s *inst, const std::string &path) {
  // The search starts at the child of the instance node because paths begin with "settings".
  // Without an open transaction the result is null.
  return inst->transaction ? TreeFindNode(inst->transaction->child, path.c_str()) : nullptr;
}

const char *ReadBelow(const Instance_s *inst, const std::string &path) {
  return inst->transaction ? TreeGetKeyContent(inst->transaction->child, path.c_str()) : nullptr;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  const char *n = inst->name;
  auto add = [&](const std::string &k, const char *v) { QueryAddToResponse(n, response, k.c_str(), v); };
  if (!std::strcmp(key, "enabled") || !std::strcmp(key, "l2type") || !std::strcmp(key, "l2device") ||
      !std::strcmp(key, "linktype") || !std::strcmp(key, "type")) {
    const char *leaf = !std::strcmp(key, "type") ? "linktype" : key;
    // A setting that is absent adds no line to the response, yet the request still succeeds.
    // "type" reads linktype but is answered under the key that was asked.
    if (const char *v = ReadBelow(inst, std::string("settings/") + leaf)) add(key, v);
    return 0;
  }
  if (!std::strcmp(key, "entities") || !std::strcmp(key, "entity_list")) {
    TreeNode_s *list = Below(inst, "settings/entities");
    const char *linktype = ReadBelow(inst, "settings/linktype");
    bool l2tp = linktype && !std::strcmp(linktype, "l2tp");
    size_t i = 0;
    for (TreeNode_s *c = list ? list->child : nullptr; c && i < kMaxEntities; c = c->next, i++) {
      const char *text = c->value ? c->value : "";
      if (!std::strcmp(key, "entity_list")) {
        // Numbered from 1, so the first entity is "entity.1".
        add("entity." + std::to_string(i + 1), text);
      } else {
        // A tunnel is stored under the kind "vpn" whichever protocol it uses. With linktype "l2tp"
        // the listing shows it as "entities.l2tp".
        const char *kind = l2tp && !std::strcmp(c->name, "vpn") ? "l2tp" : c->name;
        add(std::string("entities.") + kind, text);
      }
    }
    return 0;
  }
  if (!std::strcmp(key, "entity")) {
    const char *kind = value ? value : "";
    const char *v = *kind ? ReadBelow(inst, std::string("settings/entities/") + kind) : nullptr;
    add(std::string("entities.") + kind, v ? v : "N/A");
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", n, key);
  return kBadKey;
}

bool OneOf(const char *value, std::initializer_list<const char *> set) {
  for (const char *s : set)
    if (!std::strcmp(value, s)) return true;
  return false;
}

uint32_t SetFailed(const Instance_s *inst, const char *key, const char *value) {
  OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
  return kStoreFailed;
}

// Writes to the transaction copy alone, so the running record keeps its values. `key` is what the
// requester sent and serves only the log, while `leaf` names the place in the tree.
uint32_t SetLeaf(const Instance_s *inst, const char *key, const char *leaf, const char *value) {
  TreeNode_s *settings = inst->transaction ? inst->transaction->child : nullptr;
  if (!settings || TreeSetKeyContent(settings, (std::string("settings/") + leaf).c_str(), value) != 0)
    return SetFailed(inst, key, value);
  return 0;
}

uint32_t SetEntity(const Instance_s *inst, const char *key, const char *value) {
  char kind[32], instance[32];
  if (!WanParseEntity(value, kind, instance)) {
    OrchLog(3, "Invalid Entity string (line %d)!\n", __LINE__);
    return kBadValue;
  }
  // Addresses the entity by its kind as a path, whereas add_entity appends a new child even when
  // one of that kind already exists.
  if (!std::strcmp(key, "set_entity")) return SetLeaf(inst, key, (std::string("entities/") + kind).c_str(), instance);
  TreeNode_s *list = Below(inst, "settings/entities");
  if (!std::strcmp(key, "add_entity")) {
    if (!list) return 0;
    TreeNode_s *node = TreeCreateNode();
    if (!node) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "AddEntity", __LINE__);
      return SetFailed(inst, key, value);
    }
    // The calls stop at the first failure, when the node does not belong to the list yet and must
    // be deleted here. Once added, it is owned by the list.
    if (TreeSetNodeName(node, kind) != 0 || TreeSetNodeValue(node, instance) != 0 || TreeAddChild(list, node) != 0) {
      TreeDeleteNode(node);
      return SetFailed(inst, key, value);
    }
    return 0;
  }
  // delete_entity: the first child of that kind; the instance is not compared.
  TreeNode_s *c = list ? list->child : nullptr;
  while (c && std::strcmp(c->name, kind) != 0) c = c->next;
  // Deleting a kind that is not there is logged but counts as done.
  if (!c) {
    OrchLog(3, "WanWE: Not a valid entity(%s) to delete\n", kind);
    return 0;
  }
  // Unlinked first and freed after, otherwise the list would keep a pointer to a freed node.
  if (TreeRemoveChild(list, c) != 0) return SetFailed(inst, key, value);
  TreeDeleteNode(c);
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  // A missing value becomes empty text, so the log line and the comparisons below always have a
  // string.
  if (!value) value = "";
  OrchLog(7, "WAN Set request (%s:%s)\n", key, value);
  if (!std::strcmp(key, "enabled") || !std::strcmp(key, "l2device")) return SetLeaf(inst, key, key, value);
  // A word the start does not know would be read as no kind at all.
  if (!std::strcmp(key, "l2type"))
    return orch::SetWord(value, {"dsl", "eth"}) ? SetLeaf(inst, key, "l2type", value) : kBadValue;
  if (!std::strcmp(key, "linktype") || !std::strcmp(key, "type"))
    return orch::SetWordOf(value, kSettableTypes) ? SetLeaf(inst, key, "linktype", value) : kBadValue;
  if (OneOf(key, {"set_entity", "add_entity", "delete_entity"})) return SetEntity(inst, key, value);
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return kBadKey;
}

} // namespace

// Splits "<kind>:<instance>" at the first colon, so the instance may contain further ones. Both
// buffers must hold 32 bytes. "pvc:pvc-0" gives a kind of 3 and an instance of 5 characters and
// returns 1.
extern "C" int WanParseEntity(const char *value, char *kind, char *instance) {
  // Emptied first, so after a refusal both outputs are valid empty strings.
  kind[0] = instance[0] = '\0';
  if (!value) return 0;
  const char *colon = std::strchr(value, ':');
  if (!colon) return 0;
  size_t klen = static_cast<size_t>(colon - value), ilen = std::strlen(colon + 1);
  // Neither part may be empty, and 31 characters leave room for the terminator.
  if (klen == 0 || klen > 31 || ilen == 0 || ilen > 31) return 0;
  for (size_t i = 0; i < klen; i++) {
    char c = value[i];
    // The kind becomes an element name and a path step in the tree, so it must start with a letter
    // and go on with letters, digits or underscores. "rfc2684" passes, "2684" and "a/b" do not.
    // The instance is checked for length only.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '_'))) return 0;
  }
  std::memcpy(kind, value, klen);
  kind[klen] = '\0';
  // The extra byte copies the terminator along.
  std::memcpy(instance, colon + 1, ilen + 1);
  return 1;
}

// Gives null when the manager cannot be allocated.
extern "C" Manager_s *CreateWANWEOrch(void) {
  Manager_s *mgr = OrchAllocate("wan");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
