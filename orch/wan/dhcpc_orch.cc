// Manager "dhcpc": DHCP client entities. See dhcpc_orch.h.
#include "dhcpc_orch.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardinfo.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "fieldtext.h"
#include "gw/hostname.h"
#include "gw/oui.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "nvs.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "security.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Runs one DHCP client process per instance and turns its report lines into addresses, routes and
// events. StartInst only prepares the record; an interface event arms the restart timer, a link
// event tries a start at once, and both ways lead to StartOp. ReportHnd stores values line by line
// and arms timers, and EventHnd acts when they expire, so that a burst of lines is handled as one
// lease. Withdraw undoes a lease and has to run while the record still holds the old values. The
// record is gone once a stop has completed, so the handlers test it for null.
const uint32_t kRoutesTimer = 16;    // route options installed and announced
const uint32_t kIfCmdTimer = 36;     // lease configured and announced
const uint32_t kRestartTimer = 52;   // restart after an interface came, retries
const uint32_t kIdentityTimer = 60;  // the serving gateway's identity
const int32_t kRoutesMs = 5000;
const int32_t kIfCmdMs = 2000;
const int32_t kRestartMs = 20000;
const int32_t kIdentityMs = 5000;
const uint32_t kProcFlags = 5;
const char kProcess[] = "udhcpc";
const char kProgram[] = "/sbin/udhcpc";
const char kFallback[] = "192.168.2.254";
const char kFallbackMask[] = "255.255.255.0";
const char kNone[] = "0.0.0.0";
// Bits of lease_lines, or-ed in as the lines arrive: a lease with a router and one DNS server ends
// at 1 | 2 = 3.
const uint8_t kLineGateway = 1, kLineDns1 = 2, kLineDns2 = 4;

// One learned route, a node of the doubly linked list in DhcpcPrivate_s; a prefix of 32 means a
// host route.
struct DhcpcRoute_s {
  DhcpcRoute_s *next, *prev;
  // The report key that brought the route, such as "opt121", so that a new line of one option
  // replaces only the routes of that option.
  char option[16];
  char destination[32];
  char gateway[32];
  // Copied when the route is parsed: the delete needs the interface the route was added on, even
  // after the instance's own name was cleared.
  char ifname[16];
  uint32_t prefix;
};

struct DhcpcPrivate_s {
  // While 0, RestartOp does nothing, so neither a retry timer nor an exit report brings the client
  // back on a dead link.
  uint32_t link_up;
  // Empty means no lease; the code tests this field to tell a first lease, a changed address and a
  // renewal apart.
  char address[32];
  char gateway[32];
  // Empty until EVT_IFACE_UP names the interface and again after EVT_IFACE_DOWN; StartOp refuses
  // to start without it.
  char ifname[16];
  char netmask[32];
  char dns1[32];
  char dns2[32];
  char link_inst[32];
  DhcpcRoute_s *routes;  // newest first
  uint32_t route_count;
  // Filled by three separate report lines and broadcast as a whole when kIdentityTimer expires.
  DhcpOpt125_s identity;
  // The next netmask report configures and announces the lease; one flag
  // per instance, so that two clients renewing together keep their leases.
  uint8_t issue_if_cmd;
  // The lease as last announced: a renewal of the same address that brings
  // another router, DNS server or netmask is announced again.
  IpInfo_s announced;
  // The router and DNS lines seen since the last "ip" line (kLine*): the
  // client prints none for a value the lease lacks, so at the look a value
  // the lease brought no line for is emptied. Emptied then and not at the
  // "ip" line, so a query or a withdrawal in between never sees it blank.
  uint8_t lease_lines;
  DaemonSup_s sup;
};

using orch::SetText;

// Null once the record has been released, so callers have to test the result before using it.
DhcpcPrivate_s *Priv(Instance_s *inst) { return inst ? static_cast<DhcpcPrivate_s *>(inst->private_data) : nullptr; }

// Goes by the name alone: "br0" counts as a bridge, "eth0" does not.
bool IsBridge(const DhcpcPrivate_s *p) { return std::strncmp(p->ifname, "br", 2) == 0; }

bool Dotted(const char *text) {
  struct in_addr a;
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// Frees memory only and leaves the kernel's routes alone; DropRoutes is the one that deletes those
// as well.
void FreeRoutes(DhcpcRoute_s *r) {
  while (r) {
    DhcpcRoute_s *next = r->next;
    std::free(r);
    r = next;
  }
}

void Release(Manager_s *, void *data) {
  auto *p = static_cast<DhcpcPrivate_s *>(data);
  if (!p) return;
  FreeRoutes(p->routes);
  std::free(p);
}

// "route add|del" of one learned route, the form by its prefix length.
void RunRoute(const DhcpcRoute_s *r, bool add) {
  // Checked on every run, for a delete as well as an add, since these texts become arguments of a
  // command; a route that fails is logged and skipped.
  if (!Dotted(r->destination) || !Dotted(r->gateway) || r->prefix > 32 || !gw_valid_ifname(r->ifname)) {
    OrchLog(4, "Couldn't parse DHCP Options\n");
    return;
  }
  const char *verb = add ? "add" : "del";
  if (r->prefix != 32) {
    std::string net = std::string(r->destination) + "/" + std::to_string(r->prefix);
    const char *argv[] = {"route", verb, "-net", net.c_str(), "gw", r->gateway, "dev", r->ifname, nullptr};
    ExecTimedArgv("dhcpc_orch", __LINE__, argv);
  } else {
    const char *argv[] = {"route", verb, r->destination, "gw", r->gateway, "dev", r->ifname, nullptr};
    ExecTimedArgv("dhcpc_orch", __LINE__, argv);
  }
}

// Removes the routes of one option (every route for NULL): each is deleted
// from the kernel before it is freed.
void DropRoutes(DhcpcPrivate_s *p, const char *option) {
  for (DhcpcRoute_s *r = p->routes; r;) {
    // Taken before the node may be freed below.
    DhcpcRoute_s *next = r->next;
    if (!option || !std::strcmp(r->option, option)) {
      // A node without a predecessor is the head, so the list's start has to move on instead.
      if (r->prev) r->prev->next = r->next;
      else p->routes = r->next;
      if (r->next) r->next->prev = r->prev;
      RunRoute(r, false);
      std::free(r);
      // The test keeps the unsigned count from wrapping below zero.
      if (p->route_count) p->route_count--;
    }
    r = next;
  }
}

void BuildIp(const DhcpcPrivate_s *p, IpInfo_s *ip) {
  PayloadSetIp(ip, p->ifname, p->address, p->netmask, p->gateway, p->dns1, p->dns2, IP_ORIGIN_DHCP_STATIC);
}

void BuildFallback(const DhcpcPrivate_s *p, IpInfo_s *ip, uint32_t origin) {
  PayloadSetIp(ip, p->ifname, kFallback, kFallbackMask, kNone, kNone, kNone, origin);
}

void BuildIface(const DhcpcPrivate_s *p, IfaceInfo_s *iface) {
  // The whole structure is sent as bytes, so the space behind the name has to be zero too.
  std::memset(iface, 0, sizeof *iface);
  SetText(iface->ifname, p->ifname);
}

void Broadcast(const Instance_s *inst, uint32_t type, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, nullptr, data, size);
}

// Publishes a lease that is already set on the interface. The order matters to listeners: on a
// bridge the fallback address is released first, then the interface is reported up, then the new
// address follows.
void Announce(Instance_s *inst, DhcpcPrivate_s *p) {
  IpInfo_s ip;
  IfaceInfo_s iface;
  if (IsBridge(p)) {
    BuildFallback(p, &ip, IP_ORIGIN_LAN_FALLBACK_GONE);
    Broadcast(inst, EVT_IP_RELEASED, &ip, sizeof ip);
  }
  BuildIface(p, &iface);
  BuildIp(p, &ip);
  Broadcast(inst, EVT_IFACE_UP, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_ASSIGNED, &ip, sizeof ip);
  // Kept exactly as sent, because RenewedLease compares it byte by byte with a freshly built copy.
  p->announced = ip;
  if (IsBridge(p)) {
    NetlibAddDelRoute(nullptr, 0);
    // Without a valid router address no new default route is set, yet the three services below
    // still get their event.
    if (Dotted(p->gateway)) NetlibAddDelRoute(p->gateway, 1);
    for (const char *to : {"resolver-0", "tr069-0", "sntp-0"})
      EMgrSendEvent(EVT_DEFAULT_GW_ASSIGNED, EVT_PRIORITY_NORMAL, inst->name, to, &ip, sizeof ip);
  }
}

// Takes back what Announce published. It does not check whether there was a lease: callers decide
// that, and the events go out even with an empty address.
void Withdraw(Instance_s *inst, DhcpcPrivate_s *p, bool clear) {
  IfaceInfo_s iface;
  IpInfo_s ip;
  // Both payloads are built before the fields are emptied, so the events still name the old
  // address.
  BuildIface(p, &iface);
  BuildIp(p, &ip);
  Broadcast(inst, EVT_IFACE_DOWN, &iface, sizeof iface);
  Broadcast(inst, EVT_IP_RELEASED, &ip, sizeof ip);
  if (!clear) return;
  SetText(p->address, "");
  SetText(p->gateway, "");
  SetText(p->netmask, "");
  SetText(p->dns1, "");
  SetText(p->dns2, "");
  // Deletes the learned routes from the kernel too, not just from the list.
  DropRoutes(p, nullptr);
  p->route_count = 0;
  std::memset(&p->identity, 0, sizeof p->identity);
  std::memset(&p->announced, 0, sizeof p->announced);
}

// The board value as a string, empty when there is none; the text BSDGet returns is the caller's
// to free, which happens here.
std::string Board(const char *name) {
  char *v = BSDGet(name);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

// Limits a text to n characters: "-N" with a serial number of 70 characters makes 72, of which 63
// are kept.
std::string Cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Starts the client if the supervisor allows it and the interface is known. A lease left over from
// an earlier client is withdrawn before the fallback address is set, so old and new state never
// mix.
void StartOp(Instance_s *inst, DhcpcPrivate_s *p) {
  if (!DaemonMayStart(inst, &p->sup)) return;
  if (!p->ifname[0]) {
    OrchLog(4, "DHCPC iface is not ready!\n");
    return;
  }
  char name[BSD_PRODUCT_NAME_LEN] = {0};
  BSDProductNameGet(name);
  const std::string product = name;
  char host[64] = {0};
  // The product name stands in when the host name can't be read.
  std::string hostname = gw_gethostname(host, sizeof host) == 0 ? host : product;
  const std::string args[] = {"-V",
                              product,
                              "-i",
                              p->ifname,
                              "-f",
                              "-h",
                              hostname,
                              Cut("-N" + Board("SERIAL_NUMBER"), 63),
                              Cut("-L" + Board("PRODUCT_CLASS"), 63),
                              std::string("-M") + GW_MANUFACTURER_OUI,
                              "-K3561"};
  // Each row pairs a report key with the expression that captures its value; ReportHnd compares
  // against the same keys, so a renamed key has to change in both places.
  static const ReportPattern_s kPatterns[] = {
#define DHCPC_DOTTED "([0-9]+[.][0-9]+[.][0-9]+[.][0-9]+)"
      {"ip", "ip: " DHCPC_DOTTED},
      {"netmask", "netmask: " DHCPC_DOTTED},
      {"default_gw", "default gateway: " DHCPC_DOTTED},
      {"opt121", "opt121: (.*)"},
      {"opt33", "opt33: (.*)"},
      {"opt249", "opt249: (.*)"},
      {"dns1", "dns1: " DHCPC_DOTTED},
      {"dns2", "dns2: " DHCPC_DOTTED},
      {"prodclass", "productclass: (.*)"},
      {"serialnum", "serialnumber: (.*)"},
      {"manufoui", "manufactoui: (.*)"},
#undef DHCPC_DOTTED
  };
  const uint32_t argc = sizeof args / sizeof *args;
  const char *argv[argc];
  // The pointers lead into args, which therefore has to stay alive until PCStart has returned.
  for (uint32_t i = 0; i < argc; i++) argv[i] = args[i].c_str();
  uint32_t rc = PCStart(inst->name, kProcFlags, kProcess, kProgram, argc, argv,
                        sizeof kPatterns / sizeof *kPatterns, kPatterns);
  // An address at this point belongs to a client that ended without its lease being withdrawn.
  if (p->address[0]) {
    std::printf("%s[%d] This is an unexpected restart, clear internal data\n", "dhcpc_orch", __LINE__);
    std::fflush(stdout);
    Withdraw(inst, p, true);
  }
  // After a failed start the bridge gets no fallback address.
  if (DaemonStarted(inst, &p->sup, rc) != 0) return;
  if (IsBridge(p)) {
    NetlibConfigureIface(p->ifname, kFallback, 0, NETLIB_SET_ADDR);
    IpInfo_s ip;
    BuildFallback(p, &ip, IP_ORIGIN_DHCP_STATIC);
    Broadcast(inst, EVT_IP_ASSIGNED, &ip, sizeof ip);
  }
}

// The timers that only a lease feeds.
void CancelLeaseTimers(Instance_s *inst) {
  // Several timers may be pending under one id, since some report lines create one without
  // deleting the last, so each id is deleted until none is left.
  for (uint32_t id : {kRoutesTimer, kIfCmdTimer, kIdentityTimer})
    while (TimerDelete(inst->name, id) == 0) {
    }
}

void StopOp(Instance_s *inst, DhcpcPrivate_s *p) {
  // First of all, so that a pending retry can't start the client again after the stop.
  TimerDelete(inst->name, kRestartTimer);
  CancelLeaseTimers(inst);
  // A client that ended by itself leaves its lease and routes behind until
  // the next start: they go with the stop too.
  bool held = inst->daemon_state == DAEMON_RUNNING || p->address[0] || p->routes;
  if (DaemonStop(inst, &p->sup)) {
    // Has to come before the next call, which frees the record p points to; nothing may touch p
    // after that.
    if (held) Withdraw(inst, p, true);
    DecideDaemonRestart(inst);  // frees the record, EVT_INST_STOPPED
    return;
  }
  if (held) Withdraw(inst, p, true);
}

void RestartOp(Instance_s *inst, DhcpcPrivate_s *p) {
  TimerDelete(inst->name, kRestartTimer);
  if (!p->link_up) return;
  // Read before DaemonRestart, which may change the state.
  bool running = inst->daemon_state == DAEMON_RUNNING;
  if (DaemonRestart(inst, &p->sup, 15)) {
    StartOp(inst, p);
    return;
  }
  // The client was running and can't be started again at once: its lease goes now, and the exit
  // report leads back here through ReportHnd.
  if (running) Withdraw(inst, p, true);
}

// ---- Route options ----

void RouteOption(Instance_s *inst, DhcpcPrivate_s *p, const char *key, const char *value) {
  // A writable copy with its terminator, because the text is changed here and split into tokens.
  std::vector<char> v(value, value + std::strlen(value) + 1);
  // The pattern captures the rest of the line, including a carriage return. The last character
  // sits at size - 2: for "abc\r" the vector holds 5 bytes and index 3 is overwritten.
  if (std::strchr(v.data(), '\r') && v.size() > 1) v[v.size() - 2] = '\0';
  // The option's old routes leave the kernel before the new ones are parsed, so a renewal replaces
  // them instead of adding to them.
  DropRoutes(p, key);
  uint32_t n = 0;
  char **tokens = nullptr;
  Tokenize(v.data(), ',', &n, &tokens);
  for (uint32_t i = 0; i < n; i++) {
    char token[64];
    std::snprintf(token, sizeof token, "%s", tokens[i]);
    auto *r = static_cast<DhcpcRoute_s *>(std::calloc(1, sizeof(DhcpcRoute_s)));
    if (!r) continue;
    // A bad token costs only its own route; the others of the line are still taken.
    if (DhcpcParseRoute(token, r->destination, r->gateway, &r->prefix) != 0) {
      OrchLog(4, "Couldn't parse DHCP Options\n");
      std::free(r);
      continue;
    }
    SetText(r->option, key);
    SetText(r->ifname, p->ifname);
    r->next = p->routes;
    if (p->routes) p->routes->prev = r;
    p->routes = r;
    p->route_count++;
  }
  std::free(tokens);
  // Each option line starts the wait anew, so options 121, 33 and 249 arriving together lead to
  // one installation 5000 ms after the last.
  TimerDelete(inst->name, kRoutesTimer);
  TimerCreate(inst->name, kRoutesTimer, kRoutesMs, 0);
}

// Runs when kRoutesTimer expires and adds every listed route, not just the new ones, then sends
// the whole list in one event. An empty list sends no event.
uint32_t InstallRoutes(Instance_s *inst, DhcpcPrivate_s *p) {
  for (const DhcpcRoute_s *r = p->routes; r; r = r->next) RunRoute(r, true);
  if (!p->routes) {
    OrchLog(7, "There's no static routes to be informed\n");
    return 0;
  }
  std::vector<StaticRoute_s> out;
  for (const DhcpcRoute_s *r = p->routes; r; r = r->next) {
    StaticRoute_s s;
    std::memset(&s, 0, sizeof s);
    std::strncpy(s.source, r->option, sizeof s.source);
    std::strncpy(s.destination, r->destination, sizeof s.destination);
    std::strncpy(s.gateway, r->gateway, sizeof s.gateway);
    std::strncpy(s.ifname, r->ifname, sizeof s.ifname);
    s.prefix_len = r->prefix;
    out.push_back(s);
  }
  // The payload is a plain array, so a receiver gets the number of routes from the size divided by
  // sizeof(StaticRoute_s).
  Broadcast(inst, EVT_DHCP_ENVIRONMENT_CHANGED, out.data(), static_cast<uint32_t>(out.size() * sizeof(StaticRoute_s)));
  return 0;
}

// ---- Lease ----

void ConfigureLease(Instance_s *inst, DhcpcPrivate_s *p) {
  TimerDelete(inst->name, kIfCmdTimer);
  // Cleared before the checks, so a lease that fails them is not tried again by a later timer.
  p->issue_if_cmd = 0;
  if (!gw_valid_ifname(p->ifname) || !Dotted(p->address) || !gw_valid_netmask(p->netmask, nullptr)) {
    OrchLog(3, "%s: lease not applied (interface %s, address %s, netmask %s)\n", inst->name, p->ifname, p->address,
            p->netmask);
    return;
  }
  const char *argv[] = {"ifconfig", p->ifname, p->address, "netmask", p->netmask, nullptr};
  // The address is set first, so that listeners of the announcement find it on the interface.
  ExecTimedArgv("dhcpc_orch", __LINE__, argv);
  Announce(inst, p);
}

// The lease as its lines gave it: a router or DNS server it no longer
// carries goes.
void DropUnreported(DhcpcPrivate_s *p) {
  // With lease_lines at 3 the router and the first DNS server stay and the second is emptied.
  if (!(p->lease_lines & kLineGateway)) SetText(p->gateway, "");
  if (!(p->lease_lines & kLineDns1)) SetText(p->dns1, "");
  if (!(p->lease_lines & kLineDns2)) SetText(p->dns2, "");
}

// A renewal of the held address: announced again only when the router,
// the DNS servers or the netmask differ from the announced lease (the
// default route, the DNS proxy and wan-N's values follow the event).
void RenewedLease(Instance_s *inst, DhcpcPrivate_s *p) {
  IpInfo_s now;
  BuildIp(p, &now);
  if (!p->address[0] || !std::memcmp(&now, &p->announced, sizeof now)) return;
  OrchLog(6, "%s: lease of %s renewed with router %s, DNS %s %s: announced again\n", inst->name, p->address,
          p->gateway, p->dns1, p->dns2);
  ConfigureLease(inst, p);
}

void StoreIdentity(char (&field)[40], const char *value) {
  char v[40];
  // Brought to the field's size before the comparison, so that it compares what would really be
  // stored.
  SetText(v, value);
  if (std::strcmp(field, v) != 0) SetText(field, v);
}

// ---- Handlers ----

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<DhcpcPrivate_s *>(std::calloc(1, sizeof(DhcpcPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 1;
  }
  const char *link = TreeGetKeyContent(cfg, "settings/ifinst");
  // Copied out, since the configuration tree is freed next.
  SetText(p->link_inst, link ? link : "");
  ConfigFree(cfg);
  p->sup.process = kProcess;
  p->sup.program = kProgram;
  p->sup.timer = kRestartTimer;
  // The link counts as up until an event says otherwise, so an instance without ifinst can still
  // start its client.
  p->link_up = 1;
  // Attached only after everything that can fail; the error paths above free the record
  // themselves.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  if (p->link_inst[0]) {
    EMgrSubcribeToEvent(EVT_LINKSTATE_UP, p->link_inst, inst->name);
    EMgrSubcribeToEvent(EVT_LINKSTATE_DOWN, p->link_inst, inst->name);
  }
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  // Set before StopOp, because ReportHnd looks at this state when the client's exit comes in
  // later.
  inst->state = INST_STOPPING;
  DhcpcPrivate_s *p = Priv(inst);
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  StopOp(inst, p);
  return 0;
}

// Handles interface, link and timer events. An interface coming up waits 20000 ms before the
// client starts, while a link coming up starts it directly.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  DhcpcPrivate_s *p = Priv(inst);
  if (!p) return 0;
  char name[16];
  switch (e->type) {
    case EVT_IFACE_UP:
      PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      OrchLog(7, "Received event EVT_IFACE_UP: %s\n", name);
      SetText(p->ifname, name);
      // A repeated event starts the wait anew rather than leaving two restarts pending.
      TimerDelete(inst->name, kRestartTimer);
      TimerCreate(inst->name, kRestartTimer, kRestartMs, 0);
      return 0;
    case EVT_IFACE_DOWN:
      PayloadGetText(name, sizeof name, e->data, e->size, offsetof(IfaceInfo_s, ifname), 16);
      OrchLog(7, "Received event EVT_IFACE_DOWN: %s\n", name);
      SetText(p->ifname, "");
      StopOp(inst, p);
      return 0;
    case EVT_LINKSTATE_UP:
      p->link_up = 1;
      OrchLog(7, "(%s) received event EVT_LINKSTATE_UP\n", inst->name);
      StartOp(inst, p);
      return 0;
    case EVT_LINKSTATE_DOWN:
      p->link_up = 0;
      OrchLog(7, "(%s) received event EVT_LINKSTATE_DOWN\n", inst->name);
      StopOp(inst, p);
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // A missing or short payload leaves the id at 0, which matches none of the timers.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRoutesTimer) return static_cast<int32_t>(InstallRoutes(inst, p));
      if (id == kIfCmdTimer) {
        // Done before either branch, so both a new lease and a renewal are judged without values
        // left from the previous one.
        DropUnreported(p);
        if (p->issue_if_cmd) ConfigureLease(inst, p);
        else RenewedLease(inst, p);
      } else if (id == kRestartTimer) {
        RestartOp(inst, p);
      } else if (id == kIdentityTimer) {
        TimerDelete(inst->name, kIdentityTimer);
        Broadcast(inst, EVT_137, &p->identity, sizeof p->identity);
      }
      return 0;
    }
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", ev ? ev : "?", inst->name);
      return 1;
    }
  }
}

// Feeds the client's report lines into the record. Returns 2 for another process, 1 for an unknown
// key and 0 otherwise, also when the record is already gone.
uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  const char *key = r->key, *value = r->value;
  OrchLog(7, "DHCPC report %s:%s\n", key, value);
  DhcpcPrivate_s *p = Priv(inst);
  if (std::strcmp(r->process, kProcess) != 0) return 2;
  if (!p) return 0;  // the stop has completed
  auto is = [&](const char *k) { return !std::strcmp(key, k); };
  if (is(PC_REPORT_EXIT) || is(PC_REPORT_SIGNAL) || is(PC_REPORT_STOP)) {
    OrchLog(6, "DHCPC exited with code:%s\n", value);
    // Has to happen before DaemonEnded, which may complete the stop.
    if (inst->state == INST_STOPPING) CancelLeaseTimers(inst);
    if (DaemonEnded(inst, &p->sup)) RestartOp(inst, p);
  } else if (is("ip")) {
    if (p->address[0] && std::strcmp(p->address, value) != 0) {
      Withdraw(inst, p, true);
      p->issue_if_cmd = 1;
    } else if (!p->address[0]) {
      p->issue_if_cmd = 1;
    }
    // Only after Withdraw, which needs the old address and then empties the field.
    SetText(p->address, value);
    p->lease_lines = 0;
  } else if (is("netmask")) {
    SetText(p->netmask, value);
    if (p->issue_if_cmd) {
      // The wait of 2000 ms lets the router and DNS lines that follow arrive before the lease is
      // announced.
      TimerCreate(inst->name, kIfCmdTimer, kIfCmdMs, 0);
    } else if (p->address[0]) {
      // A renewal: its router and DNS lines follow; one look once they have.
      TimerDelete(inst->name, kIfCmdTimer);
      TimerCreate(inst->name, kIfCmdTimer, kIfCmdMs, 0);
    }
  } else if (is("default_gw")) {
    SetText(p->gateway, value);
    p->lease_lines |= kLineGateway;
  } else if (is("dns1")) {
    SetText(p->dns1, value);
    p->lease_lines |= kLineDns1;
  } else if (is("dns2")) {
    SetText(p->dns2, value);
    p->lease_lines |= kLineDns2;
  } else if (is("opt121") || is("opt33") || is("opt249")) {
    RouteOption(inst, p, key, value);
  } else if (is("prodclass")) {
    StoreIdentity(p->identity.product_class, value);
    // Only this line arms the timer; the serial number and OUI have 5000 ms to arrive and go out
    // with it.
    TimerCreate(inst->name, kIdentityTimer, kIdentityMs, 0);
  } else if (is("serialnum")) {
    StoreIdentity(p->identity.serial_number, value);
  } else if (is("manufoui")) {
    StoreIdentity(p->identity.oui, value);
  } else {
    OrchLog(7, "Report-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  return 0;
}

// Answers from the record alone. An empty value reads "-", and for the last error a missing
// interface outranks a missing address.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  DhcpcPrivate_s *p = Priv(inst);
  if (!p) return 1;
  auto dash = [](const char *v) { return v[0] ? v : "-"; };
  const char *answer = nullptr;
  if (!std::strcmp(key, "localip")) answer = dash(p->address);
  else if (!std::strcmp(key, "remoteip")) answer = dash(p->gateway);
  else if (!std::strcmp(key, "netmask")) answer = dash(p->netmask);
  else if (!std::strcmp(key, "lastConnectionError"))
    answer = !p->ifname[0] ? "ERROR_NO_CARRIER" : p->address[0] ? "ERROR_NONE" : "ERROR_USER_DISCONNECT";
  if (!answer) {
    OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
    return 1;
  }
  QueryAddToResponse(inst->name, response, key, answer);
  return 0;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  DhcpcPrivate_s *p = Priv(inst);
  if (!p) return 1;
  // All three words restart the client process; a renewal is not asked of the running one.
  if (!std::strcmp(key, "restart") || !std::strcmp(key, "apply") || !std::strcmp(key, "renew")) {
    RestartOp(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "release")) {
    // The instance itself stays, so a later restart command can start the client again.
    StopOp(inst, p);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

}  // namespace

extern "C" int DhcpcParseRoute(const char *token, char *dest, char *gw, uint32_t *prefix) {
  if (!token || !dest || !gw || !prefix) return -1;
  char t[64];
  std::snprintf(t, sizeof t, "%s", token);
  char *dash = std::strchr(t, '-');
  if (!dash) return -1;
  *dash = '\0';
  char *d = dash + 1;
  char *slash = std::strchr(d, '/');
  unsigned long bits = 32;
  if (slash) {
    *slash = '\0';
    if (!gw_valid_uint(slash + 1, 0, 32, &bits)) return -1;
  }
  // 31 characters and the terminator fill the callers' 32 bytes. The outputs are written only
  // after this last check, so a refused token leaves them unchanged.
  if (std::strlen(t) > 31 || std::strlen(d) > 31 || !Dotted(t) || !Dotted(d)) return -1;
  std::memcpy(gw, t, std::strlen(t) + 1);
  std::memcpy(dest, d, std::strlen(d) + 1);
  *prefix = static_cast<uint32_t>(bits);
  return 0;
}

// Binds the handlers above to a new manager; null when it can't be allocated.
extern "C" Manager_s *CreateDHCPCOrch(void) {
  Manager_s *mgr = OrchAllocate("dhcpc");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->ReportHnd = ReportHnd;
  mgr->ReleaseHnd = Release;
  return mgr;
}
