// Manager "resolver": the LAN's DNS proxy. See resolver_orch.h.
#include "resolver_orch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

extern "C" {
// Arguments reads this flag while it builds the command line, so a change reaches dnsmasq only at
// its next start. That is why the handlers that change it also restart or stop the process.
uint8_t gbECO_0146DNS = 1;
}

namespace {

const char kProcess[] = "dnsmasq";
const char kProgram[] = "/usr/bin/dnsmasq";
const char kProxyFile[] = "/etc/dproxy.conf";
const char kResolvFile[] = "/var/resolv.conf";
const char kLanInst[] = "lan-0";
const char kRouteInst[] = "route-0";
const char kNone[] = "0.0.0.0";
// The upstream server of the start, before any gateway is known, when the
// configuration names none.
const char kPublicDns[] = "8.8.8.8";
// StartInst hands this id to the daemon supervision and EventHnd compares it with an expired
// timer's id, so both must use the same value.
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 5;
// The list is sorted by rising number: a tunnel whose dns_priority is below 10 comes ahead of the
// gateway, one above 10 behind it. At exactly 10 the entry inserted later stands behind.
const int32_t kGatewayPriority = 10;
const size_t kMaxArgs = 32;     // the controller's argument slots
const size_t kMaxArgText = 127; // each slot's text

// One source's pair of servers, a node of a singly linked list. The source is the generator of the
// event that brought it, and InsertServer keeps at most one node for each source. Nodes come from
// calloc and are freed by RemoveServer or Release.
struct Server_s {
  char source[32];
  char dns1[32];
  char dns2[32];
  char domain[256];
  int32_t priority;
  Server_s *next;
};

// Allocated with calloc and released with free, so no constructor or destructor runs: keep the
// members plain data for which all zero bytes is a valid start.
struct ResolverPrivate_s {
  // Exactly 1 selects the learned server list. Another number, such as 0 or 2, selects the
  // configured nameserver entries.
  uint32_t use_isp_dns;
  char nameserver[3][32];
  Server_s *servers;
  char lan_address[32];
  char public_dns[32];
  DaemonSup_s sup;
};

using orch::SetText;

ResolverPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<ResolverPrivate_s *>(inst->private_data) : nullptr;
}

using orch::Is;

// A server worth writing: a whole dotted quad other than 0.0.0.0 (the
// servers of events come from WAN peers; none may add a line or argument).
bool Usable(const char *s) { return gw_valid_ipv4(s, nullptr) && !Is(s, kNone); }

// The link to the next node is read before the node is freed. A null record is accepted.
void Release(Manager_s *, void *data) {
  auto *p = static_cast<ResolverPrivate_s *>(data);
  if (!p) return;
  for (Server_s *s = p->servers; s;) {
    Server_s *next = s->next;
    std::free(s);
    s = next;
  }
  std::free(p);
}

// Walks over the address of each link, so the first node and a later one are unlinked the same
// way. Stopping at the first match is enough because a source has one node; an unknown source
// changes nothing.
void RemoveServer(ResolverPrivate_s *p, const char *source) {
  for (Server_s **at = &p->servers; *at; at = &(*at)->next)
    if (Is((*at)->source, source)) {
      Server_s *gone = *at;
      *at = gone->next;
      std::free(gone);
      return;
    }
}

// Inserts after every entry of the same or a lower priority; -1 when the
// entry cannot be allocated (nothing changes then).
int InsertServer(ResolverPrivate_s *p, const char *source, const char *dns1, const char *dns2, int32_t priority,
                 const char *domain) {
  auto *s = static_cast<Server_s *>(std::calloc(1, sizeof(Server_s)));
  if (!s) return -1;
  SetText(s->source, source);
  SetText(s->dns1, dns1);
  SetText(s->dns2, dns2);
  SetText(s->domain, domain);
  s->priority = priority;
  // Done only after the allocation has succeeded, so a failure leaves the old entry in place.
  // Removing it before the search makes a repeated event replace the entry and move it to its new
  // priority.
  RemoveServer(p, source);
  // With priorities 5, 10 and 20 in the list, a new 10 passes the 5 and the old 10 and stops
  // before the 20.
  Server_s **at = &p->servers;
  while (*at && (*at)->priority <= priority) at = &(*at)->next;
  s->next = *at;
  *at = s;
  return 0;
}

// Writes the whole file, owner-writable and readable by all.
void WriteFile(const char *abs, const std::string &text) {
  const std::string path = gw::path(abs);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_TRUNC
  // drops the old text, so no server of an earlier write remains.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    OrchLog(3, "Couldn't open %s\n", abs);
    return;
  }
  // The mode given to open counts only for a new file and is reduced by the umask; this call sets
  // it for an existing file too.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from what is done. A result of 0
    // or less ends it with the file holding what was written so far.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string Lines(const ResolverPrivate_s *p) {
  std::string out;
  auto add = [&](const char *s) {
    if (Usable(s)) out += std::string("nameserver ") + s + "\n";
  };
  if (p->use_isp_dns == 1) {
    for (const Server_s *s = p->servers; s; s = s->next) {
      add(s->dns1);
      add(s->dns2);
    }
  } else {
    for (const auto &n : p->nameserver) add(n);
  }
  return out;
}

// Both files get the same text, also when it is empty. The loopback line that StartInst put into
// the resolver file is replaced here by the upstream servers.
void WriteResolvers(const ResolverPrivate_s *p) {
  const std::string text = Lines(p);
  WriteFile(kProxyFile, text);
  WriteFile(kResolvFile, text);
}

// The last two labels of a VPN server's name; empty with fewer than two dots,
// for a name that is no host name (dnsmasq reads every "/" of the text as the
// end of a domain, so "a.b.c/com" would take all of .com), and for an address
// or a text ending in digits, which names no domain ("192.0.2.7" would send
// all of 2.7 to the tunnel).
std::string Suffix(const char *domain) {
  std::string d = domain;
  if (!gw_valid_hostname(domain) || gw_numeric_tail(domain)) return "";
  // For "vpn.example.com" the last dot is at 11 and the one before at 3, so the result is
  // "example.com". A last dot at 0 has to return early, since last - 1 would wrap around and
  // search the whole text again.
  size_t last = d.rfind('.');
  if (last == std::string::npos || last == 0) return "";
  size_t before = d.rfind('.', last - 1);
  if (before == std::string::npos) return "";
  return d.substr(before + 1);
}

std::vector<std::string> Arguments(const Instance_s *inst, const ResolverPrivate_s *p) {
  std::string mode = gbECO_0146DNS ? std::string("--address=/#/") + p->lan_address
                                   : std::string("--address=/modem/") + p->lan_address;
  // The longer mode text is 17 characters plus at most 15 for a dotted quad, 32 in all, so the cut
  // at 63 leaves it whole. With -k dnsmasq stays in the foreground as the process that was
  // started. With -n it does not watch the resolver file for changes, so a rewritten file needs a
  // restart to take effect.
  std::vector<std::string> args = {mode.substr(0, 63), "-h", "-k", "-u", "root", "-g", "root",
                                   "-r", kProxyFile, "-n", "--all-servers"};
  // What only the gateway can answer is answered here, every type: a name
  // it gives an address to and no other record gets NOERROR with no data,
  // never a trip upstream (a LAN host's AAAA for "modem" would wait for a
  // server that may not answer). In the captive mode every name is the
  // gateway's, so nothing goes upstream: dnsmasq answers locally for all
  // names only without the resolver file's servers.
  if (gbECO_0146DNS) {
    args.insert(args.begin() + 1, {"--local=/#/", "--no-resolv"});
  } else {
    args.insert(args.begin() + 1, "--local=/modem/");
  }
  if (p->use_isp_dns != 1) return args;
  std::vector<std::string> pairs;
  for (const Server_s *s = p->servers; s; s = s->next) {
    // Only tunnel sources get a domain of their own; the gateway's servers reach dnsmasq through
    // the resolver file.
    if (std::strncmp(s->source, "vpn-", 4) != 0) continue;
    const std::string d = Suffix(s->domain);
    if (d.empty()) continue;
    for (const char *dns : {s->dns1, s->dns2}) {
      if (!Usable(dns)) continue;
      std::string arg = "/" + d + "/" + dns;
      if (arg.size() > kMaxArgText) {
        OrchLog(4, "%s: the DNS server %s of %s does not fit an argument, left out\n", inst->name, dns, s->source);
        continue;
      }
      pairs.push_back(arg);
    }
  }
  // Each pair takes two slots, "-S" and its text. The normal mode has 12 arguments before this,
  // leaving (32 - 12) / 2 = 10 pairs; the captive mode has 13, leaving 9.
  const size_t room = (kMaxArgs - args.size()) / 2;
  if (pairs.size() > room) {
    OrchLog(4, "%s: %zu VPN DNS servers left out, the process takes %zu arguments\n", inst->name,
            pairs.size() - room, kMaxArgs);
    // The pairs follow the list, so those dropped belong to the entries with the highest priority
    // numbers.
    pairs.resize(room);
  }
  for (const std::string &a : pairs) {
    args.push_back("-S");
    args.push_back(a);
  }
  return args;
}

void StartOp(Instance_s *inst, ResolverPrivate_s *p) {
  if (!DaemonMayStart(inst, &p->sup)) return;
  std::vector<std::string> args = Arguments(inst, p);
  std::vector<const char *> argv;
  // The pointers refer to the strings in args, which must stay unchanged and alive until PCStart
  // has returned.
  for (const std::string &a : args) argv.push_back(a.c_str());
  uint32_t rc = PCStart(inst->name, kProcFlags, kProcess, kProgram, static_cast<uint32_t>(argv.size()), argv.data(), 0,
                        nullptr);
  DaemonStarted(inst, &p->sup, rc);
}

// A false result from DaemonRestart means no start at this point; ReportHnd can still start the
// process after the old one has ended.
void RestartOp(Instance_s *inst, ResolverPrivate_s *p) {
  if (DaemonRestart(inst, &p->sup, 0)) StartOp(inst, p);
}

void StopOp(Instance_s *inst, ResolverPrivate_s *p) {
  if (DaemonStop(inst, &p->sup)) DecideDaemonRestart(inst);
}

// Reads the settings into the record: missing keys keep their values,
// useISPDNS becomes 1.
bool ReadSettings(Instance_s *inst, ResolverPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  const char *use = TreeGetKeyContent(cfg, "settings/useISPDNS");
  // A text without leading digits, such as "yes", is read as 0 and so selects the configured
  // servers.
  p->use_isp_dns = use ? static_cast<uint32_t>(std::strtoul(use, nullptr, 10)) : 1;
  for (int i = 0; i < 3; i++) {
    const std::string key = "settings/nameserver" + std::to_string(i + 1);
    const char *v = TreeGetKeyContent(cfg, key.c_str());
    if (!v) continue;
    // An empty value passes this check and clears its slot, unlike a missing key, which keeps the
    // old one. A malformed address clears the slot as well.
    if (*v && !gw_valid_ipv4(v, nullptr)) {
      OrchLog(3, "%s: %s is not an IPv4 address, left out\n", inst->name, key.c_str());
      v = "";
    }
    SetText(p->nameserver[i], v);
  }
  const char *pub = TreeGetKeyContent(cfg, "settings/public_dns");
  // Unlike the name servers, this setting does not keep its earlier value: a missing or malformed
  // one falls back to kPublicDns.
  SetText(p->public_dns, pub && gw_valid_ipv4(pub, nullptr) ? pub : kPublicDns);
  ConfigFree(cfg);
  return true;
}

// Prepares the record and the files but does not start dnsmasq; that is left to the events. The
// record is attached to the instance only after the settings were read, so the failure paths can
// free it themselves.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<ResolverPrivate_s *>(std::calloc(1, sizeof(ResolverPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (!ReadSettings(inst, p)) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  p->sup.process = kProcess;
  p->sup.program = "DNSMasq";
  p->sup.timer = kRetryTimer;
  inst->private_data = p;
  gbECO_0146DNS = 1;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, kRouteInst, inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_RELEASED, kRouteInst, inst->name);
  EMgrSubcribeToEvent(EVT_VPN, nullptr, inst->name);
  // The whole file, with its keyword: a bare address over the head of an
  // older file would leave that file's servers in use.
  WriteFile(kProxyFile, std::string("nameserver ") + p->public_dns + "\n");
  WriteFile(kResolvFile, "nameserver 127.0.0.1\n");
  // Subscribed after the files are written, because the LAN address from this event leads to a
  // start of dnsmasq with kProxyFile as its resolver file.
  EMgrSubcribeToEvent(EVT_IP_ASSIGNED, kLanInst, inst->name);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPING;
  ResolverPrivate_s *p = Priv(inst);
  if (!p) {
    // Without a record there is no process to stop, so the decision is asked for at once. The
    // record itself is freed in Release, not here.
    DecideDaemonRestart(inst);
    return 0;
  }
  StopOp(inst, p);
  return 0;
}

// Returns 0 for an event that was handled or needs nothing, 1 for one that is refused and -1 when
// a server entry could not be allocated. New servers are stored and written to the files before
// the restart that makes dnsmasq read them.
int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  ResolverPrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_IP_ASSIGNED: {
      char ip[32];
      PayloadGetText(ip, sizeof ip, e->data, e->size, offsetof(IpInfo_s, ip), 32);
      // A repeated announcement of the same address must not interrupt name service with a
      // restart.
      if (Is(ip, p->lan_address)) return 0;
      if (!gw_valid_ipv4(ip, nullptr)) {
        OrchLog(3, "%s: LAN address %s is no IPv4 address\n", inst->name, ip);
        return 1;
      }
      SetText(p->lan_address, ip);
      RestartOp(inst, p);
      return 0;
    }
    case EVT_DEFAULT_GW_ASSIGNED: {
      char dns1[32], dns2[32];
      PayloadGetText(dns1, sizeof dns1, e->data, e->size, offsetof(IpInfo_s, dns1), 32);
      PayloadGetText(dns2, sizeof dns2, e->data, e->size, offsetof(IpInfo_s, dns2), 32);
      // Comes before the flag is cleared, so a failed allocation leaves the captive mode as it
      // was.
      if (InsertServer(p, e->generator, dns1, dns2, kGatewayPriority, "") != 0) return -1;
      gbECO_0146DNS = 0;
      WriteResolvers(p);
      RestartOp(inst, p);
      return 0;
    }
    // The gateway's entry and the files stay as they are, since the captive mode runs with
    // --no-resolv. The next assignment from the same generator replaces the entry.
    case EVT_DEFAULT_GW_RELEASED:
      gbECO_0146DNS = 1;
      RestartOp(inst, p);
      return 0;
    case EVT_VPN: {
      if (!e->data || e->size < sizeof(VpnLinkInfo_s)) return 0;
      VpnLinkInfo_s link;
      // The copy makes the fields readable whatever the alignment of the payload; the size check
      // before it keeps the copy inside the data.
      std::memcpy(&link, e->data, sizeof link);
      if (link.kind != VPN_KIND_PPTP && link.kind != VPN_KIND_L2TP) return 0;
      if (link.link_state == VPN_LINK_UP) {
        char dns1[32], dns2[32], server[256];
        PayloadGetText(dns1, sizeof dns1, &link.ip, sizeof link.ip, offsetof(IpInfo_s, dns1), 32);
        PayloadGetText(dns2, sizeof dns2, &link.ip, sizeof link.ip, offsetof(IpInfo_s, dns2), 32);
        PayloadGetText(server, sizeof server, &link, sizeof link, offsetof(VpnLinkInfo_s, server), 256);
        if (InsertServer(p, e->generator, dns1, dns2, link.dns_priority, server) != 0) return -1;
      } else if (link.link_state == VPN_LINK_DOWN) {
        RemoveServer(p, e->generator);
      } else {
        // Other link states change no server, so neither the files nor the process are touched.
        return 0;
      }
      WriteResolvers(p);
      RestartOp(inst, p);
      return 0;
    }
    case EVT_START_ECO0146_DNS:
      gbECO_0146DNS = 1;
      RestartOp(inst, p);
      return 0;
    case EVT_STOP_ECO0146_DNS:
      gbECO_0146DNS = 0;
      // For these two generators the proxy goes on in the normal mode; a stop event from another
      // one ends the process.
      if (Is(e->generator, "failover-0") || Is(e->generator, "captive_portal-0")) RestartOp(inst, p);
      else StopOp(inst, p);
      return 0;
    case EVT_TIMER_EXPIRED: {
      // A payload that is too short leaves the id at 0, which differs from kRetryTimer, and the
      // event is ignored.
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRetryTimer) RestartOp(inst, p);
      return 0;
    }
    default: {
      const char *name = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", name ? name : "?");
      return 1;
    }
  }
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  ResolverPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!Is(key, "nameserver1") && !Is(key, "nameserver2")) {
    OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
    return 1;
  }
  if (!p->servers) {
    OrchLog(4, "Query-%s:%s no dns entry in list\n", inst->name, key);
    return 1;
  }
  // Answers from the head of the list, the entry with the lowest priority number. With a tunnel at
  // 5 and the gateway at 10 the tunnel's servers are reported, whatever use_isp_dns says.
  QueryAddToResponse(inst->name, response, key, Is(key, "nameserver1") ? p->servers->dns1 : p->servers->dns2);
  return 0;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  ResolverPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (Is(key, "restart")) {
    RestartOp(inst, p);
    return 0;
  }
  if (Is(key, "stop")) {
    StopOp(inst, p);
    return 0;
  }
  if (Is(key, "apply")) {
    // A failed read leaves the record, the files and the running process as they were.
    if (!ReadSettings(inst, p)) {
      OrchLog(3, "Couldn't read config %s\n", inst->name);
      return 1;
    }
    WriteResolvers(p);
    OrchLog(5, "Restarting %s\n", kProcess);
    RestartOp(inst, p);
    return 0;
  }
  return 1;
}

// The first node below the open transaction, or null without one; GetHandler then answers with
// empty texts.
TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TreeNode_s *top = Top(inst);
  auto leaf = [&](const char *path) {
    const char *v = top ? TreeGetKeyContent(top, path) : nullptr;
    return v ? v : "";
  };
  if (Is(key, "settings")) {
    for (const char *n : {"nameserver1", "nameserver2", "nameserver3"})
      QueryAddToResponse(inst->name, response, (std::string("settings.") + n).c_str(),
                         leaf((std::string("settings/") + n).c_str()));
    return 0;
  }
  if (Is(key, "useispdns")) {
    QueryAddToResponse(inst->name, response, "useispdns", leaf("settings/useISPDNS"));
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

// Changes the transaction's tree, not the running record, which takes new settings through the
// "apply" command. Returns 1 for an unknown key, 22 for a malformed server address and 2 when the
// tree refuses the value.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  const char *leaf = nullptr;
  for (const char *k : {"nameserver1", "nameserver2", "nameserver3"})
    if (Is(key, k)) leaf = k;
  // The key is all lower case while the tree's element has capitals, so the name must be
  // translated.
  if (Is(key, "useispdns")) leaf = "useISPDNS";
  if (!leaf) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (!value) value = "";
  // A server becomes a "nameserver" line: a whole dotted quad or nothing.
  if (leaf != std::string("useISPDNS") && *value && !gw_valid_ipv4(value, nullptr)) return 22;
  if (lan::SetSetting(Top(inst), leaf, value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2;
  }
  return 0;
}

// Returns 2 for a report on another process and 1 for an unexpected key. For a known end of
// dnsmasq, DaemonEnded decides whether it is started again, which also completes a restart that
// had to wait for the old process.
uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  if (!Is(r->process, kProcess)) return 2;
  if (!Is(r->key, PC_REPORT_EXIT) && !Is(r->key, PC_REPORT_SIGNAL) && !Is(r->key, PC_REPORT_STOP)) {
    OrchLog(3, "Report-%s: Invalid key %s\n", inst->name, r->key);
    return 1;
  }
  OrchLog(7, "DNSMASQ (DNS) exited with code:%s\n", r->value);
  ResolverPrivate_s *p = Priv(inst);
  if (!p) return 0;
  if (DaemonEnded(inst, &p->sup)) StartOp(inst, p);
  return 0;
}

}  // namespace

extern "C" Manager_s *CreateDNSMasqOrch(void) {
  Manager_s *mgr = OrchAllocate("resolver");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  mgr->ReleaseHnd = Release;
  return mgr;
}
