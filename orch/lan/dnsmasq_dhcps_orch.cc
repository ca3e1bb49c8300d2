// Manager "dnsmasq_dhcps": the one DHCP server process of the gateway,
// dnsmasq with its DNS function off, serving every pool the dhcps
// instances announce, from one file written before each start.
#include "dnsmasq_dhcps_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup.h"
#include "dhcps_orch.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/oui.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"

namespace {

const char kProcess[] = "dnsmasq_dhcps";
const char kProgram[] = "/usr/bin/dnsmasq";
const char kConfFile[] = "/var/dnsmasq_dhcps.conf";
// Only the pool announced under this name supplies the address that WriteConf pairs with the
// board's own MAC.
const char kMainPool[] = "dhcps-0";
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 5;
const char kHeader[] =
    "filterwin2k\nuser=root\ngroup=root\ndhcp-authoritative\ndhcp-option=19,0\n"
    "dhcp-option=45,0.0.0.0\ndhcp-option=46,8\ndhcp-option=47\n\n";
// sizeof counts the closing NUL, hence the minus one; an edit that changes the header's length
// must change 125 with it.
static_assert(sizeof kHeader - 1 == 125, "the file's header is 125 bytes");

// One announced pool, owned by the list in the private record. Entries come zeroed from calloc, so
// an unused option has id 0 and an unused client an empty mac, which is what ends the loops in
// WriteConf.
struct PoolEntry_s {
  char name[32];
  char startip[32];
  char endip[32];
  char subnet[32];
  char gw[32];
  char dns[32];
  uint32_t leasetime;
  DhcpsOption_s options[DHCPS_MAX_OPTIONS];
  DhcpsClient_s clients[DHCPS_MAX_CLIENTS];
  // List order matters: WriteConf numbers the vlan tags by position.
  PoolEntry_s *next;
};

struct DnsmasqDhcpsPrivate_s {
  // Last address announced by dhcps-0. EVT_DHCPS_STOP removes the list entry but leaves this text
  // in place.
  char address[32];
  PoolEntry_s *pools;
  DaemonSup_s sup;
};

using orch::SetText;

DnsmasqDhcpsPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<DnsmasqDhcpsPrivate_s *>(inst->private_data) : nullptr;
}

using orch::Is;

void Release(Manager_s *, void *data) {
  auto *p = static_cast<DnsmasqDhcpsPrivate_s *>(data);
  if (!p) return;
  for (PoolEntry_s *e = p->pools; e;) {
    PoolEntry_s *next = e->next;
    std::free(e);
    e = next;
  }
  std::free(p);
}

// Walks the links rather than the entries, so unlinking the head needs no special case. Stopping
// at the first match is enough because InsertDHCPSNode refuses a name already listed; an unknown
// name changes nothing.
void RemovePool(DnsmasqDhcpsPrivate_s *p, const char *name) {
  for (PoolEntry_s **at = &p->pools; *at; at = &(*at)->next)
    if (Is((*at)->name, name)) {
      PoolEntry_s *gone = *at;
      *at = gone->next;
      std::free(gone);
      return;
    }
}

// Empty, or a whole dotted quad: anything else would reach dnsmasq's file.
bool AddressOrEmpty(const char *s) { return !*s || gw_valid_ipv4(s, nullptr); }

}  // namespace

// A name already in the list keeps its old entry, so a caller that wants to replace a pool must
// call RemovePool first, as EventHnd does. New entries go to the tail: with dhcps-0 and dhcps-1
// listed, announcing dhcps-0 again makes dhcps-1 vlan1 and dhcps-0 vlan2 in the next file.
extern "C" void InsertDHCPSNode(void *record, const char *name, const void *pool_data) {
  auto *p = static_cast<DnsmasqDhcpsPrivate_s *>(record);
  const auto *pool = static_cast<const DhcpsPool_s *>(pool_data);
  if (!p || !name || !pool) return;
  PoolEntry_s **tail = &p->pools;
  for (; *tail; tail = &(*tail)->next)
    if (Is((*tail)->name, name)) return;
  auto *e = static_cast<PoolEntry_s *>(std::calloc(1, sizeof(PoolEntry_s)));
  if (!e) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "InsertDHCPSNode", __LINE__);
    return;
  }
  SetText(e->name, name);
  SetText(e->startip, pool->startip);
  SetText(e->endip, pool->endip);
  SetText(e->subnet, pool->subnet);
  SetText(e->gw, pool->gw);
  SetText(e->dns, pool->dns);
  e->leasetime = pool->leasetime;
  // Copying ends at the first id 0, so an option placed after a gap is dropped. The option's name
  // is not carried over.
  for (size_t i = 0; i < DHCPS_MAX_OPTIONS && pool->options[i].id != 0; i++) {
    e->options[i].id = pool->options[i].id;
    SetText(e->options[i].value, pool->options[i].value);
  }
  for (size_t i = 0; i < DHCPS_MAX_CLIENTS && pool->clients[i].mac[0]; i++) {
    SetText(e->clients[i].mac, pool->clients[i].mac);
    SetText(e->clients[i].ip, pool->clients[i].ip);
  }
  *tail = e;
}

namespace {

// The string from BSDGet is freed here once copied; a null result becomes an empty string.
std::string Board(const char *name) {
  char *v = BSDGet(name);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

// Rewrites the whole file from the current list. The result is false when the file cannot be
// opened or when fclose fails, which includes a failed flush of buffered text.
bool WriteConf(const DnsmasqDhcpsPrivate_s *p) {
  const std::string serial = Board("SERIAL_NUMBER");
  std::string product = Board("PRODUCT_CLASS");
  if (product.empty()) product = BACKUP_MODEL;
  FILE *f = std::fopen(gw::path(kConfFile).c_str(), "w");
  if (!f) return false;
  std::fputs(kHeader, f);
  // The tag number is the position in the list, counted from 1, not the number in the instance
  // name. It ties a pool's options to its range, so the range and option lines of one pass must
  // share the same k.
  int k = 1;
  for (const PoolEntry_s *e = p->pools; e; e = e->next, k++) {
    std::fprintf(f, "dhcp-range=vlan%d,%s,%s,%s,%us\n", k, e->startip, e->endip, e->subnet, e->leasetime);
    // DHCP option 6 carries the DNS server and option 3 the router; the pool's extra options
    // follow under the same tag.
    std::fprintf(f, "dhcp-option=vlan%d,6,%s\n", k, e->dns);
    std::fprintf(f, "dhcp-option=vlan%d,3,%s\n", k, e->gw);
    for (size_t i = 0; i < DHCPS_MAX_OPTIONS && e->options[i].id != 0; i++)
      std::fprintf(f, "dhcp-option=vlan%d,%d,%s\n", k, static_cast<int>(e->options[i].id), e->options[i].value);
    std::fputs("\n", f);
  }
  for (const PoolEntry_s *e = p->pools; e; e = e->next)
    for (size_t i = 0; i < DHCPS_MAX_CLIENTS && e->clients[i].mac[0]; i++)
      std::fprintf(f, "dhcp-host=%s,%s\n", e->clients[i].mac, e->clients[i].ip);
  std::fprintf(f, "\ndhcp-host=%s,%s\n\n", Board("MAC_ETH_0").c_str(), p->address);
  // dnsmasq sets the cpewan-id tag itself for clients that identify themselves under enterprise
  // 3561, so these three lines reach only those clients.
  std::fprintf(f, "dhcp-option=cpewan-id,vi-encap:3561,6,%s\n", product.c_str());
  std::fprintf(f, "dhcp-option=cpewan-id,vi-encap:3561,5,%s\n", serial.c_str());
  std::fprintf(f, "dhcp-option=cpewan-id,vi-encap:3561,4,%s\n", GW_MANUFACTURER_OUI);
  std::fputs("\n", f);
  return std::fclose(f) == 0;
}

// The file is written after DaemonMayStart agrees and before PCStart, so the new process reads the
// list as it stands now. If writing fails, nothing is launched.
void StartOp(Instance_s *inst, DnsmasqDhcpsPrivate_s *p) {
  if (!DaemonMayStart(inst, &p->sup)) return;
  if (!WriteConf(p)) {
    OrchLog(2, "\nDNSMASQ_DHCPS_ORCH: Could not create dnsmasq_dhcps.conf file!\n");
    return;
  }
  // -d and -k keep dnsmasq in the foreground, so the started process is the server itself and its
  // exit can be reported; -p 0 turns DNS off. The count 6 passed to PCStart must match this array.
  const char *argv[] = {"-d", "-k", "-p", "0", "-C", kConfFile};
  DaemonStarted(inst, &p->sup, PCStart(inst->name, kProcFlags, kProcess, kProgram, 6, argv, 0, nullptr));
}

// Starts at once only when DaemonRestart allows it; otherwise a later start can come from
// ReportHnd, when the old process has ended, or from the retry timer.
void RestartOp(Instance_s *inst, DnsmasqDhcpsPrivate_s *p) {
  if (DaemonRestart(inst, &p->sup, 0)) StartOp(inst, p);
}

// Stops the daemon; a stopping instance whose daemon is already down
// completes its stop here.
void StopOp(Instance_s *inst, DnsmasqDhcpsPrivate_s *p) {
  if (DaemonStop(inst, &p->sup)) DecideDaemonRestart(inst);
}

// Launches nothing: the daemon first starts on a pool announcement or a command. The zeroed record
// gives an empty pool list, and 3 is returned if it cannot be allocated.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<DnsmasqDhcpsPrivate_s *>(std::calloc(1, sizeof(DnsmasqDhcpsPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  p->sup.process = kProcess;
  p->sup.program = "DNSMASQ_DHCPS";
  p->sup.timer = kRetryTimer;
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  // /var/lib/misc, where root's dnsmasq keeps the lease file, is one of the
  // device's RAM folders with its default mode: it is not made or opened up
  // here.
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  // Set before StopOp, because completing the stop there depends on the instance already being in
  // the stopping state.
  inst->state = INST_STOPPING;
  DnsmasqDhcpsPrivate_s *p = Priv(inst);
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  StopOp(inst, p);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  DnsmasqDhcpsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_DHCPS_READY: {
      if (!e->data || e->size < sizeof(DhcpsPool_s)) return 1;
      DhcpsPool_s pool;
      // Works on a copy, so the terminators written below do not alter the event's own data.
      std::memcpy(&pool, e->data, sizeof pool);
      pool.address[sizeof pool.address - 1] = '\0';
      // The fields are 32 bytes, but sizeof on t would give the size of a pointer, hence the
      // literal 31. Termination has to come before the checks below, which read these fields as
      // strings.
      for (char *t : {pool.startip, pool.endip, pool.subnet, pool.gw, pool.dns}) t[31] = '\0';
      for (DhcpsOption_s &o : pool.options) o.value[sizeof o.value - 1] = '\0';
      for (DhcpsClient_s &c : pool.clients) c.ip[31] = c.mac[31] = '\0';
      bool sound = AddressOrEmpty(pool.address);
      for (const char *t : {pool.startip, pool.endip, pool.subnet, pool.gw, pool.dns}) sound = sound && AddressOrEmpty(t);
      // A DHCP option code is one byte, so an id of 256 refuses the whole pool. All 20 slots are
      // checked, including those after the first id 0.
      for (const DhcpsOption_s &o : pool.options) sound = sound && o.id <= 255 && gw_valid_text(o.value, sizeof o.value);
      for (const DhcpsClient_s &c : pool.clients)
        sound = sound && (!c.mac[0] || (gw_valid_mac(c.mac) && gw_valid_ipv4(c.ip, nullptr)));
      // Refusing before RemovePool leaves the sender's earlier pool and the running daemon as they
      // were.
      if (!sound) {
        OrchLog(3, "%s: the pool of %s holds a value that is no address, refused\n", inst->name, e->generator);
        return 1;
      }
      if (Is(e->generator, kMainPool)) SetText(p->address, pool.address);
      RemovePool(p, e->generator);
      InsertDHCPSNode(p, e->generator, &pool);
      RestartOp(inst, p);
      return 0;
    }
    case EVT_DHCPS_STOP:
      RemovePool(p, e->generator);
      // Remaining pools need a restart to get a file without the removed one; with none left the
      // daemon is stopped.
      if (p->pools) RestartOp(inst, p);
      else StopOp(inst, p);
      return 0;
    case EVT_TIMER_EXPIRED: {
      // A missing or short payload leaves id at 0, which does not match kRetryTimer, so the event
      // is ignored.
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

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  DnsmasqDhcpsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  // Both keys do the same, since each start rewrites the file anyway. An unknown key returns 2, a
  // missing private record 1.
  if (Is(key, "restart") || Is(key, "apply")) {
    RestartOp(inst, p);
    return 0;
  }
  if (Is(key, "stop")) {
    StopOp(inst, p);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  if (!Is(r->process, kProcess)) return 2;
  // These three keys all mean that the process has ended; other keys are rejected before the
  // daemon's state is touched.
  if (!Is(r->key, PC_REPORT_EXIT) && !Is(r->key, PC_REPORT_SIGNAL) && !Is(r->key, PC_REPORT_STOP)) {
    OrchLog(3, "Report-%s: Invalid key %s\n", inst->name, r->key);
    return 1;
  }
  OrchLog(5, "DNSMASQ_DHCPS exited with code:%s\n", r->value);
  DnsmasqDhcpsPrivate_s *p = Priv(inst);
  if (!p) return 0;  // the stop has completed
  // Starting through StartOp writes the file again, so pools that changed while the old process
  // was going down are picked up.
  if (DaemonEnded(inst, &p->sup)) StartOp(inst, p);
  return 0;
}

}  // namespace

// Returns null if the manager cannot be allocated. Release is registered as the hook that frees an
// instance's private record with its pool list.
extern "C" Manager_s *CreateDnsmasqDhcpsOrch(void) {
  Manager_s *mgr = OrchAllocate("dnsmasq_dhcps");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateDnsmasqDhcpsOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->ReportHnd = ReportHnd;
  mgr->ReleaseHnd = Release;
  return mgr;
}
