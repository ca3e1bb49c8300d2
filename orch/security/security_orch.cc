// The manager "security" and its one instance "security-0": the chain
// skeleton laid at start, the interface lists kept from the LAN and WAN
// broadcasts, the fan-out of events to the sub-modules and the dispatch of
// request keys by their sub-module prefix.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netpayload.h"
#include "pcmsg.h"
#include "security_internal.h"

using namespace security;

namespace {

// Kernel settings the whole gateway relies on: routing on, no module loaded
// by the kernel on its own, a fixed connection-tracking size.
void SecurityKernelSettings() {
  struct Setting {
    const char *value;
    const char *file;
  };
  static const Setting kSettings[] = {
      {"1", "/proc/sys/net/ipv4/ip_forward"},
      {"", "/proc/sys/kernel/modprobe"},
      {"4096", "/proc/sys/net/ipv4/netfilter/ip_conntrack_max"},
  };
  for (const Setting &s : kSettings) {
    // The path ends up in a shell redirection, so it is resolved through gw::path first and the
    // result is then quoted as one word.
    std::string file = gw::shell_quote(gw::path(s.file));
    // A setting without text takes the second branch, where a bare echo writes just a newline to
    // the file.
    if (*s.value)
      ExecTimedCommand("security_orch", __LINE__, "echo %s > %s", s.value, file.c_str());
    else
      ExecTimedCommand("security_orch", __LINE__, "echo > %s", file.c_str());
  }
}

// Order matters: iptables refuses to delete a chain that still holds rules or is still jumped to,
// so the three flushes come before the -X lines. Each -X then comes before its -N, because
// creating a chain that exists fails. On a first start the -X lines find nothing to delete.
// Flushing also keeps a repeated start from appending the kLinkCmds jumps twice.
const char *const kTableCmds[] = {
    "iptables -t filter -F",
    "iptables -t nat -F",
    "iptables -t mangle -F",
    "iptables -t filter -X tcpmss-clamp",
    "iptables -t filter -X tr069-filter",
    "iptables -t nat -X tr069-dnat",
    "iptables -t filter -N tcpmss-clamp",
    "iptables -t filter -N tr069-filter",
    "iptables -t nat -N tr069-dnat",
    "iptables -t mangle -X qos-marker-pre",
    "iptables -t mangle -X qos-marker-post",
    "iptables -t mangle -N qos-marker-pre",
    "iptables -t mangle -N qos-marker-post",
};

// Rules appended with -A are tried in the order listed, so moving a line changes which chain
// decides first: portforwarding-dnat sees a packet before dmz-dnat, and a DNAT made there ends the
// walk. The last two lines use -I without a position, which puts igmp_filter at the top of INPUT
// and FORWARD, ahead of antidos-filter, for multicast destinations. iptables rejects a jump to a
// chain that doesn't exist, so every target named here must be present before this list runs.
const char *const kLinkCmds[] = {
    "iptables -t filter -A INPUT -j antidos-filter",
    "iptables -t filter -A INPUT -j tr069-filter",
    "iptables -t filter -A INPUT -j remote-mgmt-input",
    "iptables -t filter -A INPUT -i br+ -j macfilter-filter",
    "iptables -t filter -A INPUT -j input-logger",
    "iptables -t filter -A FORWARD -j antidos-filter",
    "iptables -t filter -A FORWARD -i br+ -j macfilter-filter",
    "iptables -t filter -A FORWARD -j accesscontrol-filter",
    "iptables -t filter -A FORWARD -j portforwarding-filter",
    "iptables -t filter -A FORWARD -j dmz-filter",
    "iptables -t filter -A FORWARD -j MINIUPNPD",
    "iptables -t filter -A FORWARD -j tcpmss-clamp",
    "iptables -t filter -A tcpmss-clamp -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
    "iptables -t filter -A FORWARD -j forward-logger",
    "iptables -t nat -A POSTROUTING -j nat-masquerade",
    "iptables -t nat -A PREROUTING -j tr069-dnat",
    "iptables -t nat -A PREROUTING -j portforwarding-dnat",
    "iptables -t filter -A FORWARD -p tcp --dport 80 -j urlfilter-forward",
    "iptables -t nat -A PREROUTING -j remote-mgmt-dpnat",
    "iptables -t nat -A PREROUTING -j dmz-dnat",
    "iptables -t nat -A PREROUTING -j MINIUPNPD",
    "iptables -t mangle -A PREROUTING -j qos-marker-pre",
    "iptables -t mangle -A POSTROUTING -j qos-marker-post",
    "iptables -t mangle -A PREROUTING -j remote-mgmt-marker",
    "iptables -I INPUT -j igmp_filter -d 224.0.0.0/4",
    "iptables -t filter -I FORWARD -d 224.0.0.0/4 -j igmp_filter",
};

// The zeroed allocation leaves the device, the address, the netmask and the next link empty until
// an event fills them. Returns null when memory runs out, and the callers check for it.
SecurityIface_s *NewIface(const char *name) {
  SecurityIface_s *e = static_cast<SecurityIface_s *>(std::calloc(1, sizeof(SecurityIface_s)));
  if (e) CopyText(e->name, sizeof e->name, name);
  return e;
}

// Returns 1 when the record can't be allocated; by then the kernel settings are written, but no
// chain is touched, the state is not set and no event is subscribed.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  SecurityKernelSettings();
  // The record lives as long as the process: a restart of the instance
  // (none is expected, there is no stop handler) keeps the one it has.
  SecurityPrivate_s *p = Priv(inst);
  if (!p) {
    p = static_cast<SecurityPrivate_s *>(std::calloc(1, sizeof(SecurityPrivate_s)));
    if (p) {
      // The "ALL" entry is a permanent head, so neither list is ever empty and new entries can be
      // linked behind it. No generator name starting with "lan-", "wan-" or "vpn-" can match it.
      p->lan_ifaces = NewIface("ALL");
      p->wan_ifaces = NewIface("ALL");
    }
    // One of the two heads may have been allocated when the other failed; free accepts null, so
    // both can be released without a test.
    if (!p || !p->lan_ifaces || !p->wan_ifaces) {
      OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
      if (p) {
        std::free(p->lan_ifaces);
        std::free(p->wan_ifaces);
        std::free(p);
      }
      return 1;
    }
    // Stored only once both heads exist, which lets EventHnd use the lists after checking nothing
    // but the record.
    inst->private_data = p;
  }
  // The flush has to precede the Init calls, or it would wipe the rules they add. The links come
  // after them for the reason given at kLinkCmds.
  for (const char *cmd : kTableCmds) run_iptables_cmd(cmd);
  APPInit(inst);
  FWInit(inst);
  RMInit(inst);
  NATInit(inst);
  CFInit(inst);
  for (const char *cmd : kLinkCmds) run_iptables_cmd(cmd);
  inst->state = INST_RUNNING;
  for (uint32_t t : {EVT_IFACE_UP, EVT_IFACE_DOWN, EVT_IP_ASSIGNED, EVT_IP_RELEASED})
    EMgrSubcribeToEvent(t, nullptr, inst->name);
  return 0;
}

bool Begins(const char *text, const char *prefix) { return !std::strncmp(text, prefix, std::strlen(prefix)); }

// Adds (name, device) unless an entry holds both already; the device is
// stored again either way.
void SecurityIfaceUpdate(SecurityIface_s *head, const char *name, const char *dev) {
  // The variable last trails e by one entry, so when the search runs off the end it is the tail to
  // append to. This needs a non-null head. Since name and device must both match, lan-0 reporting
  // br0 and then br1 gives two entries.
  SecurityIface_s *e = head, *last = head;
  for (; e; last = e, e = e->next)
    if (!std::strncmp(e->name, name, sizeof e->name) && !std::strncmp(e->dev, dev, sizeof e->dev)) break;
  if (!e) {
    e = NewIface(name);
    if (!e) {
      OrchLog(2, "Memory allocation failed %s:%d\n", __FILE__, __LINE__);
      return;
    }
    last->next = e;
  }
  CopyText(e->dev, sizeof e->dev, dev);
}

// Searches by name alone, from the head, and returns null when the name was never added.
SecurityIface_s *FirstNamed(SecurityIface_s *head, const char *name) {
  for (SecurityIface_s *e = head; e; e = e->next)
    if (!std::strncmp(e->name, name, sizeof e->name)) return e;
  return nullptr;
}

// Brings the interface list up to date first and only then hands the event to the sub-modules.
// Returns 1 for a missing record or event, an unsupported generator or an unsupported type, and
// nothing is forwarded in those cases. Events from webui-0 go to CFEventHnd alone and leave the
// lists untouched.
int32_t EventHnd(Manager_s *mgr, Instance_s *inst, Event_s *e) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p || !e) return 1;
  const char *gen = e->generator;
  if (!std::strcmp(gen, "webui-0")) {
    CFEventHnd(mgr, inst, e);
    return 0;
  }
  // Stays null for generators such as "eth-" or "failover-", which are accepted and forwarded but
  // keep no interface entry. VPN interfaces share the WAN list.
  SecurityIface_s *list = nullptr;
  if (Begins(gen, "lan-"))
    list = p->lan_ifaces;
  else if (Begins(gen, "wan-") || Begins(gen, "vpn-"))
    list = p->wan_ifaces;
  else if (!Begins(gen, "failover-") && !Begins(gen, "wireless") && !Begins(gen, "eth-") && !Begins(gen, "sntp")) {
    OrchLog(5, "%s: Unsupported Instance(%s)\n", inst->name, gen);
    return 1;
  }
  char ifname[16], ip[32], mask[32];
  // A break leaves only the switch, so the event still reaches the sub-modules even when no entry
  // was changed; only the default case stops it.
  switch (e->type) {
    case EVT_IFACE_UP:
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, 4, 16);
      if (list && ifname[0]) {
        // The device reaches iptables as an argument: only a real name.
        if (gw_valid_ifname(ifname))
          SecurityIfaceUpdate(list, gen, ifname);
        else
          OrchLog(4, "%s: Invalid interface name from %s\n", inst->name, gen);
      }
      break;
    case EVT_IFACE_DOWN:
    case EVT_IP_ASSIGNED: {
      // The interface name sits at offset 4 in an EVT_IFACE_DOWN payload and at offset 0 in an
      // EVT_IP_ASSIGNED one. The entry itself is looked up by generator, so on a down event the
      // name serves only the log line.
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, e->type == EVT_IFACE_DOWN ? 4 : 0, 16);
      SecurityIface_s *entry = list ? FirstNamed(list, gen) : nullptr;
      if (!entry) {
        if (list) OrchLog(4, "Unknown Iface(%s)\n", ifname);
        break;
      }
      if (e->type == EVT_IFACE_DOWN) {
        // Only the device is cleared; the entry stays linked with its name, address and netmask.
        entry->dev[0] = '\0';
        break;
      }
      // The two texts are adjacent 32-byte fields: the address starts at 272 and the netmask at
      // 272 + 32 = 304.
      PayloadGetText(ip, sizeof ip, e->data, e->size, 272, 32);
      PayloadGetText(mask, sizeof mask, e->data, e->size, 304, 32);
      // An empty name or address passes and is stored as empty; only text that is present has to
      // be valid. On a failure none of the three fields is changed.
      if ((ifname[0] && !gw_valid_ifname(ifname)) || (ip[0] && !gw_valid_ipv4(ip, nullptr))) {
        OrchLog(4, "%s: Invalid address data from %s\n", inst->name, gen);
        break;
      }
      CopyText(entry->dev, sizeof entry->dev, ifname);
      CopyText(entry->ip, sizeof entry->ip, ip);
      CopyText(entry->netmask, sizeof entry->netmask, mask);
      break;
    }
    case EVT_IP_RELEASED:
    case EVT_SNTP_UPDATE:
      break;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
  // The results of the sub-modules are not looked at: each one gets the event, and the caller gets
  // 0.
  FWEventHnd(mgr, inst, e);
  NATEventHnd(mgr, inst, e);
  APPEventHnd(mgr, inst, e);
  CFEventHnd(mgr, inst, e);
  RMEventHnd(mgr, inst, e);
  return 0;
}

// The handlers of one request kind, by sub-module prefix.
struct Dispatch {
  // Used only in the log line for an unknown prefix. The tables below fill this struct by
  // position, so the order of the handlers must match the order of the fields.
  const char *text;
  RequestHnd_f fw, nat, app, cf, rm;
};

// Picks the handler by the first three characters, case-sensitively, and passes on what follows
// the fourth, whatever that separator is: "NAT:x" calls the nat handler with "x". A null key is
// treated as empty, matches no prefix and returns 1.
uint32_t Route(const Dispatch &d, Manager_s *mgr, Instance_s *inst, UIKeyList_s *response, const char *key,
               const char *value) {
  const char *k = key ? key : "";
  const struct {
    const char *prefix;
    RequestHnd_f hnd;
  } table[] = {{"FWL", d.fw}, {"NAT", d.nat}, {"APP", d.app}, {"COF", d.cf}, {"REM", d.rm}};
  for (const auto &t : table)
    if (!std::strncmp(k, t.prefix, 3)) {
      // For a bare "NAT" the length is 3 and k + 4 would point past the terminator, so the handler
      // gets an empty key instead.
      const char *sub = std::strlen(k) < 4 ? "" : k + 4;
      return t.hnd(mgr, inst, response, sub, value);
    }
  OrchLog(2, "%s-%s: Unsupported sub-module (%s)\n", d.text, inst->name, k);
  return 1;
}

const Dispatch kCommand = {"Command", FWCommandHnd, NATCommandHnd, APPCommandHnd, CFCommandHnd, RMCommandHnd};
const Dispatch kQuery = {"Query", FWQueryHnd, NATQueryHnd, APPQueryHnd, CFQueryHnd, RMQueryHnd};
const Dispatch kGet = {"Get", FWGetHandler, NATGetHandler, APPGetHandler, CFGetHandler, RMGetHandler};
const Dispatch kSet = {"Set", FWSetHandler, NATSetHandler, APPSetHandler, CFSetHandler, RMSetHandler};

// The manager's handler pointers have no parameter for a Dispatch, so this and the next three
// functions each bind one table to Route.
uint32_t CommandHnd(Manager_s *m, Instance_s *i, UIKeyList_s *r, const char *k, const char *v) {
  return Route(kCommand, m, i, r, k, v);
}
uint32_t QueryHnd(Manager_s *m, Instance_s *i, UIKeyList_s *r, const char *k, const char *v) {
  return Route(kQuery, m, i, r, k, v);
}
uint32_t GetHandler(Manager_s *m, Instance_s *i, UIKeyList_s *r, const char *k, const char *v) {
  return Route(kGet, m, i, r, k, v);
}
uint32_t SetHandler(Manager_s *m, Instance_s *i, UIKeyList_s *r, const char *k, const char *v) {
  return Route(kSet, m, i, r, k, v);
}

// Reports go to CFReportHnd alone. A null report skips the log line but is still passed on.
uint32_t ReportHnd(Manager_s *mgr, Instance_s *inst, PCReport_s *report) {
  if (report) OrchLog(7, "Security report %s:%s:%s\n", report->process, report->key, report->value);
  return CFReportHnd(mgr, inst, report);
}

}  // namespace

extern "C" {

// The handlers have internal linkage, so the pointers set here are the way the rest of the program
// reaches them. Returns null if the manager can't be allocated.
Manager_s *CreateSecurityOrch(void) {
  Manager_s *mgr = OrchAllocate("security");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}

}  // extern "C"
