// Manager "conn": services, host name and interface counters. See conn_orch.h.
#include "conn_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "boardinfo.h"
#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/hostname.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "netdev.h"
#include "netlib.h"
#include "netpayload.h"
#include "nvs.h"
#include "pcclient.h"
#include "request.h"
#include "xmltree.h"

// Runs the services of a "conn" instance, sets the host name and answers interface counter
// queries. CreateConnOrch installs the handlers; StartInst allocates the private record,
// ReadConnConfig fills it from the configuration or from defaults, and the service functions pass
// its entries to SCEnable and SCDisable. GetHandler and SetHandler work on the instance's
// transaction tree instead of that record, so a changed setting does not reach the services until
// the configuration is read again, as the "apply" command does.
char acProductname[32];

namespace {

const int kSlots = 5;
const char kHosts[] = "/var/hosts";

// One service to run. An empty name marks the end of the list, as the record is zeroed before it
// is filled.
struct ConnService_s {
  uint8_t enabled;
  char name[16];
  char path[64];
  uint32_t maxconn;
  uint32_t proto;
  uint32_t port;
};

struct ConnPrivate_s {
  uint8_t enabled;
  char hostname[64];
  ConnService_s services[kSlots];
};

ConnPrivate_s *Priv(Instance_s *inst) { return static_cast<ConnPrivate_s *>(inst->private_data); }

using orch::SetText;

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

// A variable that is not set becomes an empty text, which counts as neither ON nor OFF and leaves
// the decision to the settings. The string BSDGet returns is freed here.
std::string TelnetEnabled() {
  char *v = BSDGet("TELNET_ENABLED");
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

TreeNode_s *Append(TreeNode_s *parent, const char *name, const char *text = nullptr) {
  return ConfigAppendNode(parent, name, text);
}

// The host name when none is set: the product name with every character a
// host name cannot hold (a blank, say) made a '-', so /var/hosts keeps one
// name per field and the DHCP client sends it whole.
std::string DefaultHostname() {
  // The length is bounded because a product name may fill the array without a terminator. "Home
  // Router" becomes "Home-Router".
  std::string name(acProductname, strnlen(acProductname, sizeof acProductname));
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '-';
  return name;
}

// The default subtree config/conn/conn-0 in the running configuration; its
// settings element, or nullptr.
TreeNode_s *CreateConnConfig() {
  TreeNode_s *conn = ConfigNewNode("conn", nullptr);
  TreeNode_s *inst = Append(conn, "conn-0");
  TreeNode_s *log = Append(inst, "log");
  TreeNode_s *settings = log ? Append(inst, "settings") : nullptr;
  bool ok = settings && Append(log, "level", "crit") && Append(settings, "enabled", "1") &&
            Append(settings, "hostname", DefaultHostname().c_str());
  TreeNode_s *one = ok ? Append(Append(settings, "conns"), "conn") : nullptr;
  ok = one && Append(one, "name", "telnet") && Append(one, "enabled", "1") && Append(one, "path", "/sbin/telnetd") &&
       Append(one, "maxconn", "1") && Append(one, "proto", "0") && Append(one, "port", "23");
  TreeNode_s *root = ConfigGetRoot();
  // The subtree joins the running configuration only when complete; until then it belongs to this
  // function, which must delete it on failure.
  if (!ok || !root || TreeAddChild(root, conn) != 0) {
    if (conn) TreeDeleteNode(conn);
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateConnConfig", __LINE__);
    return nullptr;
  }
  return settings;
}

// The three lines of /var/hosts; the name is data, never a command line.
void WriteHostsFile(const char *hostname) {
  std::string text = std::string("# This file is OVERWRITTEN, if hostname changes.\n127.0.0.1 localhost\n127.0.1.1 ") +
                     hostname + "\n";
  gw::write_file(gw::path(kHosts), text.data(), text.size(), 0644);
}

void AnnounceHostname(const Instance_s *inst, const ConnPrivate_s *p) {
  EMgrSendEvent(EVT_HOSTNAME_UPDATED, EVT_PRIORITY_NORMAL, inst->name, nullptr, p->hostname, sizeof p->hostname);
}

// Fills the record from scratch and applies the host name. The settings come either as a copy,
// which must be freed here, or from CreateConnConfig, whose nodes belong to the running
// configuration and must not be. Returns 1 when there is no list of services; the host name is
// then already set and announced, but /var/hosts is not written.
uint32_t ReadConnConfig(Instance_s *inst, ConnPrivate_s *p) {
  BSDProductNameGet(acProductname);
  TreeNode_s *copy = ConfigReadInstance(inst->name, "settings");
  TreeNode_s *settings = copy ? copy : CreateConnConfig();
  std::memset(p, 0, sizeof *p);
  const char *v = settings ? TreeGetKeyContent(settings, "settings/enabled") : nullptr;
  if (v) p->enabled = std::strtol(v, nullptr, 10) == 1;
  v = settings ? TreeGetKeyContent(settings, "settings/hostname") : nullptr;
  PayloadSetText(p->hostname, 32, v ? v : DefaultHostname().c_str());  // the first 31 characters
  gw_sethostname(p->hostname, std::strlen(p->hostname));
  AnnounceHostname(inst, p);
  TreeNode_s *conns = settings ? TreeFindNode(settings, "settings/conns") : nullptr;
  if (!conns) {
    OrchLog(2, "Couldn't find instance(%s)'s conns!\n", inst->name);
    if (copy) ConfigFree(copy);
    return 1;
  }
  int slot = 0;
  // A leaf that is missing keeps the zero from the memset above. The texts are copied into the
  // record, as the tree may be freed below.
  for (TreeNode_s *c = conns->child; c && slot < kSlots; c = c->next, slot++) {
    ConnService_s &s = p->services[slot];
    if ((v = TreeGetKeyContent(c->child, "name"))) SetText(s.name, v);
    if ((v = TreeGetKeyContent(c->child, "path"))) SetText(s.path, v);
    if ((v = TreeGetKeyContent(c->child, "enabled"))) s.enabled = static_cast<uint8_t>(Number(v) & 0xff);
    if ((v = TreeGetKeyContent(c->child, "maxconn"))) s.maxconn = Number(v);
    if ((v = TreeGetKeyContent(c->child, "proto"))) s.proto = Number(v);
    if ((v = TreeGetKeyContent(c->child, "port"))) s.port = Number(v);
  }
  if (copy) ConfigFree(copy);
  WriteHostsFile(p->hostname);
  return 0;
}

void Enable(const Instance_s *inst, const ConnService_s &s) {
  SCEnable(inst->name, s.name, s.path, 0, nullptr, s.maxconn, s.proto, s.port);
}

// TELNET_ENABLED overrides the settings for the whole list: OFF starts nothing, ON passes over the
// instance's enabled flag, and anything else needs that flag to be 1. A service's own flag must be
// set as well.
void StartConnServices(const Instance_s *inst, const ConnPrivate_s *p) {
  const std::string telnet = TelnetEnabled();
  if (telnet == "OFF") return;
  if (telnet != "ON" && p->enabled != 1) return;
  for (int i = 0; i < kSlots && p->services[i].name[0]; i++)
    if (p->services[i].enabled) Enable(inst, p->services[i]);
}

// Disables each listed service first, so a changed path or port takes effect when it is enabled
// again. With restart false it only stops them. Here ON starts a service even when its own flag is
// off.
void RestartConnServices(const Instance_s *inst, const ConnPrivate_s *p, bool restart) {
  const std::string telnet = TelnetEnabled();
  for (int i = 0; i < kSlots && p->services[i].name[0]; i++) {
    const ConnService_s &s = p->services[i];
    SCDisable(inst->name, s.name);
    if (!restart || telnet == "OFF") continue;
    if (telnet == "ON" || s.enabled) Enable(inst, s);
  }
}

// ---- Counters ----

struct Counter {
  const char *name;
  int column;  // 1-based, after the colon
};
// Several names may share a column, as rcv_pkt and total_rx_packets both read column 2. No column
// may exceed NETDEV_MAX_COLUMNS, the size of the array it indexes.
const Counter kCounters[] = {
    {"rcv_byt", 1},           {"total_rx_packets", 2},    {"rcv_pkt", 2},
    {"errors_rx_packets", 3}, {"discard_rx_packets", 4},  {"mcast_rx_packets", 8},
    {"snd_byt", 9},           {"total_tx_packets", 10},   {"snd_pkt", 10},
    {"errors_tx_packets", 11}, {"discard_tx_packets", 12}, {"mcast_tx_packets", 17},
    {"unicast_rx_packets", 20}, {"unicast_tx_packets", 21}, {"broadcast_rx_packets", 22},
    {"broadcast_tx_packets", 23}, {"unknown_rx_packets", 24},
};

// A counter this kernel's shorter lines lack reads as 0.
int GetNetDevStat(const char *ifname, const char *counter, unsigned long *out) {
  // Stays 0 for an unknown name, which is refused below before column - 1 is used as an index.
  int column = 0;
  for (const Counter &c : kCounters)
    if (!std::strcmp(c.name, counter)) column = c.column;
  std::string text;
  if (!NetDevReadFile(&text)) return -1;
  unsigned long long columns[NETDEV_MAX_COLUMNS];
  if (NetDevColumns(text.c_str(), ifname, columns, NETDEV_MAX_COLUMNS) < 0 || column == 0) return -1;
  *out = static_cast<unsigned long>(columns[column - 1]);
  return 0;
}

unsigned long GetWanStat(bool received, const char *instance, unsigned long selector) {
  IfaceNode_s *node = NetlibGetIfaceListHead();
  while (node && std::strcmp(node->instance, instance) != 0) node = node->next;
  std::string text;
  if (!node || !NetDevReadFile(&text)) return 0;
  unsigned long long columns[NETDEV_MAX_COLUMNS];
  if (NetDevColumns(text.c_str(), node->ifname, columns, NETDEV_MAX_COLUMNS) < 10) return 0;
  // The received figures start at index 0 and the sent ones at 8, bytes before packets: sent
  // packets are index 9, the same figure as snd_pkt in column 10. The check for 10 columns covers
  // that highest index.
  int column = (received ? 0 : 8) + (selector == 0 ? 0 : 1);
  return static_cast<unsigned long>(columns[column]);
}

// ---- Handlers ----

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // The record is attached to the instance only after a successful read, so a failed start can
  // free it without leaving a pointer behind.
  auto *p = static_cast<ConnPrivate_s *>(std::calloc(1, sizeof(ConnPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (ReadConnConfig(inst, p) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  StartConnServices(inst, p);
  // Needed for EventHnd to announce the name again when a "lan-" generator reports an assigned
  // address.
  EMgrSubcribeToEvent(EVT_IP_ASSIGNED, nullptr, inst->name);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  ConnPrivate_s *p = Priv(inst);
  // The services are disabled while the record with their names still exists.
  if (p) RestartConnServices(inst, p, false);
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  ConnPrivate_s *p = Priv(inst);
  if (p && e->type == EVT_IP_ASSIGNED && !std::strncmp(e->generator, "lan-", 4)) AnnounceHostname(inst, p);
  return 0;
}

// "restart" and "stop" work from the record in memory, while "apply" reads the configuration into
// it first. Returns 1 without a record or on a failed read and 2 for an unknown key.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  ConnPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "restart")) {
    RestartConnServices(inst, p, true);
    return 0;
  }
  if (!std::strcmp(key, "stop")) {
    RestartConnServices(inst, p, false);
    return 0;
  }
  if (!std::strcmp(key, "apply")) {
    if (ReadConnConfig(inst, p) != 0) {
      OrchLog(3, "Couldn't read %s's config\n", inst->name);
      return 1;
    }
    RestartConnServices(inst, p, true);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// Two kinds of key are answered. "net_dev_stats:rcv_pkt" with an interface name as value gives
// that counter under the full key; "down_wan_stat.1" or "up_wan_stat.1" with an instance name
// gives packets, and ".0" bytes, under "stat". A key without its separator or value returns -1; an
// unknown key returns 0 and adds nothing.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  char num[32];
  if (!std::strncmp(key, "net_dev_stats", 13)) {
    const char *colon = std::strchr(key, ':');
    unsigned long v = 0;
    if (!colon || !value || GetNetDevStat(value, colon + 1, &v) != 0) return static_cast<uint32_t>(-1);
    std::snprintf(num, sizeof num, "%lu", v);
    QueryAddToResponse(inst->name, response, key, num);
    return 0;
  }
  bool down = !std::strncmp(key, "down_wan_stat", 13);
  if (down || !std::strncmp(key, "up_wan_stat", 11)) {
    const char *dot = std::strchr(key, '.');
    if (!dot || !value) return static_cast<uint32_t>(-1);
    std::snprintf(num, sizeof num, "%lu", GetWanStat(down, value, std::strtoul(dot + 1, nullptr, 10)));
    QueryAddToResponse(inst->name, response, "stat", num);
    return 0;
  }
  return 0;
}

TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// Reads the open transaction, so values set but not yet applied are returned. Without a
// transaction "enabled" is empty and "hostname" is the default name.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TreeNode_s *top = Top(inst);
  auto add = [&](const std::string &k, const char *v) { QueryAddToResponse(inst->name, response, k.c_str(), v); };
  if (!std::strcmp(key, "enabled")) {
    const char *v = top ? TreeGetKeyContent(top, "settings/enabled") : nullptr;
    add("enabled", v ? v : "");
    return 0;
  }
  if (!std::strcmp(key, "hostname")) {
    const char *v = top ? TreeGetKeyContent(top, "settings/hostname") : nullptr;
    add("hostname", v ? v : DefaultHostname().c_str());
    return 0;
  }
  if (!std::strcmp(key, "conns")) {
    TreeNode_s *conns = top ? TreeFindNode(top, "settings/conns") : nullptr;
    int i = 0;
    // The entry's position is added to each leaf name: the second service's port is returned as
    // "port1".
    for (TreeNode_s *c = conns ? conns->child : nullptr; c && i < kSlots; c = c->next, i++)
      for (const char *leaf : {"name", "path", "enabled", "maxconn", "proto", "port"})
        if (const char *v = TreeGetKeyContent(c->child, leaf)) add(leaf + std::to_string(i), v);
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

// Letters, digits, '-' and '.', 1 to 63 characters: the name goes into
// /var/hosts lines and the kernel.
bool HostnameOk(const char *v) {
  size_t n = std::strlen(v);
  if (n < 1 || n > 63) return false;
  for (const char *c = v; *c; c++)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
          *c == '.'))
      return false;
  return true;
}

// Writes only to the transaction tree. Returns 22 for a refused value, 21 for an unknown key and
// 20 when a node cannot be made.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) return 22;
  TreeNode_s *top = Top(inst);
  if (!std::strcmp(key, "enabled")) {
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return 22;
    if (!top || TreeSetKeyContent(top, "settings/enabled", value) != 0) {
      OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
      return 22;
    }
    return 0;
  }
  if (!std::strcmp(key, "state")) {
    TreeNode_s *conns = top ? TreeFindNode(top, "settings/conns") : nullptr;
    TreeNode_s *first = conns ? conns->child : nullptr;
    if (!first) return 0;
    const char *colon = std::strchr(value, ':');
    // Expects the first service's name and one digit, as in "telnet:1"; a second colon or a longer
    // number fails the length test.
    if (!colon || std::strlen(colon + 1) != 1 || (colon[1] != '0' && colon[1] != '1')) return 22;
    const char *name = TreeGetKeyContent(first->child, "name");
    if (!name || std::string(value, colon) != name) return 22;
    return static_cast<uint32_t>(TreeSetKeyContent(first->child, "enabled", colon + 1));
  }
  if (!std::strcmp(key, "hostname")) {
    TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
    if (!settings || !HostnameOk(value)) return 22;
    // A missing hostname node is made first so that the value has a place to go; settings->child
    // is read again below because the new node may be the first child.
    if (!TreeFindNode(settings->child, "hostname") && !Append(settings, "hostname")) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "SetHandler", __LINE__);
      return 20;
    }
    return TreeSetKeyContent(settings->child, "hostname", value) == 0 ? 0 : 22;
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 21;
}

}  // namespace

extern "C" Manager_s *CreateConnOrch(void) {
  Manager_s *mgr = OrchAllocate("conn");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateConnOrch", __LINE__);
    return nullptr;
  }
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->CommandHnd = CommandHnd;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->QueryHnd = QueryHnd;
  mgr->EventHnd = EventHnd;
  return mgr;
}
