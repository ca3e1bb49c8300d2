// LANHostConfigManagement and the Hosts table of LANDevice.{i}: the LAN's
// addressing entity (static-N or dhcpc-N) and the DHCP server serving it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "dev_common.h"
#include "echo_round.h"
#include "gw/shellarg.h"
#include "lan.h"
#include "dev_items.h"

static_assert(std::is_same<decltype(&dev_LH_IPInterface_IPAddress), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&get_lanhosts_instance), dev_inst_fn>::value, "instance-list shape");

using namespace devitems;

namespace {

void Copy(char *out, const std::string &text) { snprintf(out, LAN_NAME_SIZE, "%s", text.c_str()); }

// What one GetParameterValues (gGetRequest) has read of the hosts: the
// server each LAN has, each server's lease list and static clients, read
// once for all the rows of the table, and which addresses answered the
// request's one round of echo requests.
struct HostsRead {
  unsigned request = 0;
  std::map<int, std::string> servers;                          // by LANDevice number; "" none
  std::map<std::string, Items> leases, clients;                // by server
  std::map<std::string, std::map<std::string, bool>> answered;  // by server: address -> answered
};
HostsRead g_read;

// The read of the GetParameterValues running, none between them.
HostsRead *RequestRead() {
  const unsigned request = gGetRequest.load();
  if (g_read.request != request) g_read = HostsRead{};
  g_read.request = request;
  return request ? &g_read : nullptr;
}

// The LAN's server into server: 1 found, 0 none, -1 the search failed (the
// caller's trace). In a GetParameterValues the first search's answer
// serves the rest of it: every Host value asks, and the search costs a
// round trip per listed server. A failed search is not kept.
int FindServer(const int *locate, std::string *server) {
  HostsRead *read = locate ? RequestRead() : nullptr;
  if (read) {
    auto it = read->servers.find(locate[0]);
    if (it != read->servers.end()) {
      if (it->second.empty()) return 0;
      *server = it->second;
      return 1;
    }
  }
  char name[LAN_NAME_SIZE] = "";
  if (get_lan_dhcps(name, locate) != 0) return -1;
  if (read) read->servers[locate[0]] = name;
  if (!name[0]) return 0;
  *server = name;
  return 1;
}

bool Server(const int *locate, std::string *server) { return FindServer(locate, server) > 0; }

// What one SetParameterValues sets of a LAN's DHCP pool (and the LAN's own
// address, its router address), kept until the request's values are all
// in: the pool then goes to the server in one committed transaction, which
// orch judges as a whole, so the order of the values never decides it.
struct KeptPool {
  std::string server, entity, address;    // entity and address: a new LAN address
  std::map<std::string, std::string> keys;  // server key -> value
};
std::map<int, KeptPool> g_kept;  // by LANDevice number
// The last judgement's result for each kept key, by LANDevice.
std::map<int, std::map<std::string, int>> g_verdict;

int Keep(const int *locate, const std::string &server, const char *key, const std::string &text) {
  g_verdict.clear();  // a new request
  KeptPool &k = g_kept[locate ? locate[0] : 0];
  k.server = server;
  k.keys[key] = text;
  return DEV_SET_DEFERRED;
}

// One LAN's kept values written: the pool first, as orch refuses it whole
// (-2, nothing stored), then the LAN's own address. *refused: the pool was
// not stored.
int WriteKept(const KeptPool &k, bool *refused) {
  *refused = true;
  Request_s *chain = nullptr;
  for (const auto &kv : k.keys) {
    if (!chain) chain = RequestGenerateHead(REQ_SET, k.server.c_str(), kv.first.c_str(), kv.second.c_str(), nullptr);
    else if (RequestAdd(chain, REQ_SET, k.server.c_str(), kv.first.c_str(), kv.second.c_str(), nullptr) != 0) {
      RequestFree(chain);
      return -1;
    }
    if (!chain) return -1;
  }
  int rc = RequestSendTogether(chain);
  RequestFree(chain);
  if (rc != REQ_OK) {
    Say("@@@ %s refused the DHCP pool", k.server.c_str());
    return RequestSetFailure();
  }
  *refused = false;
  QueueApply(k.server);
  if (k.entity.empty()) return 0;
  if (Store(k.entity.c_str(), "ip", k.address.c_str()) != 0) {
    Say("@@@ Unable to set IP address to static module");
    return -1;
  }
  QueueApply(k.entity);
  return 0;
}

// The check of one LAN's kept values (dev_set_probe): the server judges the
// pool they make with its committed settings and stores nothing. 0, -2
// when it refuses the pool (traced when say), -1 when it could not be
// asked.
int CheckKept(const KeptPool &k, bool say = true) {
  std::string candidates, ignored;
  for (const auto &kv : k.keys) candidates += (candidates.empty() ? "" : ",") + kv.first + "=" + kv.second;
  if (Fetch(k.server.c_str(), REQ_QUERY, "check_pool", candidates.c_str(), nullptr, &ignored) != kFailed) return 0;
  if (say) Say("@@@ %s refused the DHCP pool", k.server.c_str());
  return RequestSetFailure();
}

// One LAN's kept values judged (checked, or written), the result told to
// each kept key: a refused pool to the keys the server says its fault lies
// with (its check's "fault_keys"), or to every kept key when it names none
// of them; a LAN address the entity did not take to the address ("gw").
void Judge(int lan, const KeptPool &k, bool check) {
  std::map<std::string, int> &verdict = g_verdict[lan];
  for (const auto &kv : k.keys) verdict[kv.first] = 0;
  bool refused = true;  // the check's refusal is the pool's
  int rc = check ? CheckKept(k) : WriteKept(k, &refused);
  if (rc == 0) return;
  if (!refused) {
    verdict["gw"] = rc;
    return;
  }
  // A refused commit names no keys: the check, which stores nothing, does.
  if (!check) CheckKept(k, false);
  const char *named = RequestLastRefusedValue((k.server + ":fault_keys").c_str());
  const std::string keys = std::string(",") + (named ? named : "") + ",";
  bool any = false;
  for (auto &kv : verdict)
    if (keys.find("," + kv.first + ",") != std::string::npos) {
      kv.second = rc;
      any = true;
    }
  if (!any)
    for (auto &kv : verdict) kv.second = rc;
}

// op DEV_OP_DONE for the kept value of key: the request's verdict on it,
// LANDevice locate[0]'s pool judged whole with the request's first call.
int PoolDone(void *value, const int *locate, const char *key) {
  if (!value || IntOf(value) == 0) {
    g_kept.clear();
    return 0;
  }
  const bool check = RequestProbing();
  for (const auto &kv : g_kept) Judge(kv.first, kv.second, check);
  g_kept.clear();
  auto lan = g_verdict.find(locate ? locate[0] : 0);
  if (lan == g_verdict.end()) return -1;
  auto it = lan->second.find(key);
  return it == lan->second.end() ? -1 : it->second;
}

// The LAN's address (ip) or mask as a read answers it; false when the
// entity did not answer.
bool ReadInterface(int type, const char *entity, bool ip, std::string *text) {
  return (type == 1 ? Fetch(entity, REQ_QUERY, ip ? "localip" : "netmask", nullptr, nullptr, text)
                    : Fetch(entity, REQ_GET, "settings", nullptr,
                            (std::string(entity) + (ip ? ":settings.ip" : ":settings.mask")).c_str(), text)) ==
         kValue;
}

// Address and mask of the LAN's interface. ip: the address, else the mask.
int Interface(int op, void *value, int *locate, bool ip) {
  if (op == DEV_OP_DONE) return PoolDone(value, locate, "gw");
  // Checked here as orch checks it, so that a bad one is refused with 9007
  // before anything of the request is written.
  const bool valid = op == DEV_OP_SET && value &&
                     (ip ? gw_valid_ipv4(static_cast<const char *>(value), nullptr)
                         : gw_valid_netmask(static_cast<const char *>(value), nullptr));
  if (op == DEV_OP_SET && !value) return -2;
  int type = 0;
  char entity[LAN_NAME_SIZE] = "";
  if (get_lan_ip_entity(&type, entity, locate) != 0)
    return op == DEV_OP_NOTI ? NotiNone(value, -1) : op == DEV_OP_SET && !valid ? -2 : -1;
  if (op == DEV_OP_NOTI) {
    NotiNone(value, 0);
    if (type == 1) return 0;
    return AddPair(value, entity, ip ? "settings/ip" : "settings/mask") ? 0 : -1;
  }
  std::string now;
  if (op == DEV_OP_GET) {
    if (!ReadInterface(type, entity, ip, &now)) {
      Say(ip ? "@@@ Lan get IP failed" : "@@@ Lan get subnet mask failed");
      return -1;
    }
    PutText(value, now);
    return 0;
  }
  // The value as it reads writes nothing and restarts nothing (the LAN's
  // servers follow its address); a DHCP client's too, also "-" without a
  // lease.
  if (ReadInterface(type, entity, ip, &now) && now == static_cast<const char *>(value)) return 0;
  if (!valid) return -2;
  if (type == 1)
    return Unwritable(ip ? "@@@ Lan IPInterface_IPAddress is unwritable" : "@@@ Lan IPInterface_SubnetMask is unwritable");
  const char *text = static_cast<const char *>(value);
  // The address is the pool's router address too: both are written with
  // the pool once the request's values are all in.
  if (!ip || RequestProbing()) {
    if (Store(entity, ip ? "ip" : "mask", text) != 0) {
      Say("@@@ Unable to set IP address to static module");
      return -1;
    }
    QueueApply(entity);
  }
  if (!ip) return 0;
  std::string server;
  if (!Server(locate, &server)) {
    Say("@@@ No valid DHCPS instance found");
    return -1;
  }
  if (RequestProbing() && Store(server.c_str(), "gw", text) != 0) {
    Say("@@@ Unable to set gw IP address to dhcps module");
    return RequestSetFailure();
  }
  Keep(locate, server, "gw", text);
  KeptPool &k = g_kept[locate ? locate[0] : 0];
  k.entity = entity;
  k.address = text;
  return DEV_SET_DEFERRED;
}

struct ServerParam {
  const char *key;  // the settings item and the key set
  const char *path;
  const char *get_failed, *set_failed;
  bool flag;  // DHCPServerEnable: an integer
};

int ServerValue(const ServerParam &p, int op, void *value, int *locate) {
  if (!value) return -1;
  if (op == DEV_OP_DONE) return PoolDone(value, locate, p.key);
  std::string server;
  if (!Server(locate, &server)) {
    Say(p.flag ? "@@@ No valid DHCPS instance found so it is not enabled" : "@@@ No valid DHCPS instance found");
    if (op == DEV_OP_NOTI) return NotiNone(value, 0);
    if (op == DEV_OP_GET) {
      if (p.flag)
        IntOf(value) = 0;
      else
        PutText(value, "");
    }
    return 0;
  }
  if (op == DEV_OP_NOTI) {
    NotiNone(value, 0);
    return AddPair(value, server, p.path) ? 0 : -1;
  }
  std::string now;
  int n = 0;
  const std::string filter = server + ":" + p.key;
  const bool read = Fetch(server.c_str(), REQ_GET, "settings", nullptr, filter.c_str(), &now) == kValue &&
                    (!p.flag || dev_parse_int(now.c_str(), &n) == 0);
  if (op == DEV_OP_GET) {
    if (!read) {
      Say("%s", p.get_failed);
      return -1;
    }
    if (p.flag)
      IntOf(value) = n;
    else
      PutText(value, now);
    return 0;
  }
  const std::string text = p.flag ? std::to_string(IntOf(value)) : static_cast<const char *>(value);
  // The value as it reads is not kept: nothing written, the server not
  // restarted.
  if (read && (p.flag ? n == IntOf(value) : now == text)) return 0;
  // A check asks orch about the value alone; the pool is judged whole when
  // the request's values are all in.
  if (RequestProbing() && Store(server.c_str(), p.key, text.c_str()) != 0) {
    Say("%s", p.set_failed);
    return RequestSetFailure();
  }
  return Keep(locate, server, p.key, text);
}

// ---- Hosts ----

// The server's lease list (leases) or its static clients ("clients");
// nullptr when orch could not be asked. In a GetParameterValues the list
// read first serves the rest of it; else it is read into *own.
const Items *HostList(const std::string &server, bool leases, Items *own) {
  HostsRead *read = RequestRead();
  if (read) {
    auto &lists = leases ? read->leases : read->clients;
    auto it = lists.find(server);
    if (it != lists.end()) return &it->second;
  }
  int rc = leases ? FetchLeases(server.c_str(), own) : FetchAll(server.c_str(), REQ_GET, "clients", nullptr, own);
  if (rc != 0) return nullptr;
  if (!read) return own;
  return &((leases ? read->leases : read->clients)[server] = std::move(*own));
}

int CountMacs(const Items &items) {
  int n = 0;
  for (const auto &kv : items) n += kv.first.find("mac") != std::string::npos;
  return n;
}

// The property of Host k (locate[1]): a lease's lease_prop or a static
// client's client_key. kValue, kNoValue (no such item) or kFailed;
// *lease tells which kind the host is.
int HostItem(const std::string &server, const int *locate, const char *lease_prop, const char *client_key,
             std::string *out, bool *lease) {
  int leases = 0, statics = 0;
  if (count_lan_hosts(&leases, &statics, locate) != 0) statics = 0;
  int k = locate ? locate[1] : 0;
  *lease = k > statics;
  // The host's place in the lists the count came from.
  Items own;
  const Items *list = HostList(server, *lease, &own);
  if (!list) return kFailed;
  const std::string key = *lease ? server + ":lease" + std::to_string(k - statics - 1) + "." + lease_prop
                                 : server + ":" + client_key + std::to_string(k - 1);
  const std::string *v = Find(*list, key);
  out->assign(v ? *v : "");
  return v ? kValue : kNoValue;
}

// Which addresses of the server's hosts answer one echo request within a
// second, all asked in one round: the static clients' and the leases'
// addresses, as many as the Hosts table lists. None when the lists could
// not be read.
void AskHosts(const std::string &server, std::map<std::string, bool> *answered) {
  Items own_leases, own_clients;
  const Items *clients = HostList(server, false, &own_clients);
  const Items *leases = clients ? HostList(server, true, &own_leases) : nullptr;
  if (!leases) return;
  std::vector<std::string> addresses;
  const int statics = CountMacs(*clients), hosts = std::min(statics + CountMacs(*leases), LAN_HOSTS_MAX);
  for (int k = 1; k <= hosts; ++k) {
    const std::string *ip = Find(k <= statics ? *clients : *leases,
                                 k <= statics ? server + ":ip" + std::to_string(k - 1)
                                              : server + ":lease" + std::to_string(k - statics - 1) + ".ip");
    if (ip && gw_valid_ipv4(ip->c_str(), nullptr) && answered->emplace(*ip, false).second) addresses.push_back(*ip);
  }
  std::vector<bool> got;
  if (!EchoRound(addresses, 1000, &got)) Say("@@@ No ICMP socket for the hosts' echo requests\n");
  size_t yes = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    (*answered)[addresses[i]] = got[i];
    yes += got[i] ? 1 : 0;
  }
  Say("@@@ Hosts of %s: %zu echo requests in one round, %zu answered\n", server.c_str(), addresses.size(), yes);
}

// A host's text parameter. empty_without_server: reads "" (else fails)
// when the LAN has no server; early: that answer comes before the op is
// looked at.
struct HostText {
  const char *lease_prop, *client_key, *unwritable;
  bool empty_without_server, early;
};

int HostValue(const HostText &h, int op, void *value, int *locate, std::string *text, bool *lease) {
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_SET && !h.early) return Unwritable(h.unwritable);
  std::string server;
  if (!Server(locate, &server)) {
    Say("@@@ No valid DHCPS instance found");
    if (op == DEV_OP_GET && h.empty_without_server) PutText(value, "");
    return h.empty_without_server ? 0 : -1;
  }
  if (op == DEV_OP_SET) return Unwritable(h.unwritable);
  int rc = HostItem(server, locate, h.lease_prop, h.client_key, text, lease);
  if (rc == kFailed) {
    Say("@@@ DHCP host %s query failed\n", h.lease_prop);
    return -1;
  }
  if (rc == kNoValue) {
    Say("@@@ DHCP  host ip query returns  : 0");
    text->clear();
  }
  return 1;  // text holds the value
}

int HostCopy(const HostText &h, int op, void *value, int *locate) {
  std::string text;
  bool lease = false;
  int rc = HostValue(h, op, value, locate, &text, &lease);
  if (rc != 1) return rc;
  PutText(value, text);
  return 0;
}

// The integer Hosts parameters: 0 for every op on a LAN without server,
// writes refused otherwise. 1 with the server, else the result.
int IntHostStart(int op, void *value, int *locate, const char *unwritable, std::string *server) {
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  if (!Server(locate, server)) {
    Say("@@@ No valid DHCPS instance found");
    if (op == DEV_OP_GET) IntOf(value) = 0;
    return 0;
  }
  if (op == DEV_OP_SET) return Unwritable(unwritable);
  return 1;
}

}  // namespace

int get_lan_ip_entity(int *type, char *entity, const int *locate) {
  std::string lan;
  Items items;
  if (!type || !entity || !InstOf(locate, 0, "lan", &lan) ||
      FetchAll(lan.c_str(), REQ_GET, "settings", nullptr, &items) != 0 || items.empty()) {
    Say("@@@ Lan get settings failed");
    return -1;
  }
  const std::string *kind = Find(items, lan + ":settings.type");
  if (!kind) {
    Say("@@@ Lan doesn't have an IP interface");
    return -1;
  }
  *type = *kind == "dhcpc" ? 1 : 0;
  const std::string *name = Find(items, lan + (*type ? ":settings.dhcpc" : ":settings.static"));
  Copy(entity, name ? *name : "");
  return 0;
}

int get_lan_dhcps(char *server, const int *locate) {
  if (!server || !locate) return -1;
  server[0] = '\0';
  std::vector<std::string> names;
  if (!InstNames("dhcps", &names) || names.empty()) {
    Say("@@@ DHCPS get instances failed");
    return -1;
  }
  for (const auto &name : names) {
    std::string iface;
    if (Fetch(name.c_str(), REQ_GET, "settings", nullptr, (name + ":iface").c_str(), &iface) != kValue) {
      Say("@@@ DHCPS get iface failed");
      return -1;
    }
    // The whole number: a server on lan-10 does not serve LANDevice 2.
    if (NumberAfter(iface, "lan-") == locate[0] - 1) {
      Copy(server, name);
      return 0;
    }
  }
  return 0;
}

int dev_LH_IPInterface_IPAddress(int op, void *value, int *locate, char **, int) {
  return Interface(op, value, locate, true);
}

int dev_LH_IPInterface_SubnetMask(int op, void *value, int *locate, char **, int) {
  return Interface(op, value, locate, false);
}

int get_ipinterface_instance(int *list, int *locate) {
  if (!list) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  int type = 0;
  char entity[LAN_NAME_SIZE] = "";
  if (get_lan_ip_entity(&type, entity, locate) != 0) return -1;
  int n = NumberAfter(entity, type == 1 ? "dhcpc-" : "static-");
  if (n < 0) return -1;
  list[0] = n + 1;
  return 0;
}

int dev_LANHost_IPnum(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return Unwritable("lanhost_ipnum is unwritable.");
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  IntOf(value) = 1;
  Say("lanhost_ipnum is %d.\n", 1);
  return 0;
}

int dev_obj_IPInterface(int, void *, int *, char **, int) {
  return RefuseObject("--------LAN IPInterface device object add/delete not supported----\n ");
}

int dev_LANHost_DHCPServerEnable(int op, void *value, int *locate, char **, int) {
  static const ServerParam p = {"enabled", "settings/enabled", "@@@ DHCPServerEnable query failed",
                                "@@@ DHCPServerEnable set failed", true};
  return ServerValue(p, op, value, locate);
}

int dev_LANHost_MinAddress(int op, void *value, int *locate, char **, int) {
  static const ServerParam p = {"startip", "settings/startip", "@@@ DHCPMinAddress query failed",
                                "@@@ DHCPMinAddress set failed", false};
  return ServerValue(p, op, value, locate);
}

int dev_LANHost_MaxAddress(int op, void *value, int *locate, char **, int) {
  static const ServerParam p = {"endip", "settings/endip", "@@@ DHCPMaxAddress query failed",
                                "@@@ DHCPMaxAddress set failed", false};
  return ServerValue(p, op, value, locate);
}

int dev_LANHost_SubnetMask(int op, void *value, int *locate, char **, int) {
  static const ServerParam p = {"subnet", "settings/subnet", "@@@ DHCPSubnetMask query failed",
                                "@@@ DHCPSubnetMask set failed", false};
  return ServerValue(p, op, value, locate);
}

// ---- Hosts ----

int count_lan_hosts(int *leases, int *statics, const int *locate) {
  if (!leases || !statics) return -1;
  *leases = *statics = 0;
  std::string server;
  if (!Server(locate, &server)) {
    Say("@@@ No valid DHCPS instance found");
    return 0;
  }
  Items own;
  const Items *list = HostList(server, true, &own);
  if (!list) {
    Say("@@@ DHCP host query instance failed");
    return -1;
  }
  *leases = CountMacs(*list);
  if (!(list = HostList(server, false, &own))) {
    Say("@@@ DHCP static host query instance failed");
    return -1;
  }
  *statics = CountMacs(*list);
  return 0;
}

int dev_LAN_Hosts_Hostnum(int op, void *value, int *locate, char **, int) {
  std::string server;
  int rc = IntHostStart(op, value, locate, "HostNumberOfEntries is unwritable.", &server);
  if (rc != 1) return rc;
  int leases = 0, statics = 0;
  if (count_lan_hosts(&leases, &statics, locate) != 0) return -1;
  IntOf(value) = leases + statics;
  return 0;
}

int get_lanhosts_instance(int *list, int *locate) {
  if (!list) return -1;
  std::string server;
  const int found = FindServer(locate, &server);
  if (found <= 0) {
    Say("@@@ No valid DHCPS instance found");
    // A search orch did not answer is no list: the table stays as it was.
    return found;
  }
  for (int i = 0; i < LAN_HOSTS_MAX; ++i) list[i] = 0;
  Items own;
  const Items *leases = HostList(server, true, &own);
  if (!leases) {
    Say("@@@ DHCP lease query failed");
    return -1;
  }
  int n = 0;
  auto number = [&](int more) {
    for (; more > 0 && n < LAN_HOSTS_MAX; --more, ++n) list[n] = n + 1;
  };
  number(CountMacs(*leases));
  const Items *clients = HostList(server, false, &own);
  if (!clients) {
    Say("@@@ DHCP static query failed");
    return -1;
  }
  number(CountMacs(*clients));
  return 0;
}

int dev_LAN_Hosts_Host_IPAddress(int op, void *value, int *locate, char **, int) {
  static const HostText h = {"ip", "ip", "LAN_Hosts_Host_IPAddress is unwritable.", true, true};
  return HostCopy(h, op, value, locate);
}

int dev_LAN_Hosts_Host_MACAddress(int op, void *value, int *locate, char **, int) {
  static const HostText h = {"mac", "mac", "LAN_Hosts_Host_MACAddress is unwritable.", false, false};
  return HostCopy(h, op, value, locate);
}

int dev_LAN_Hosts_Host_HostName(int op, void *value, int *locate, char **, int) {
  static const HostText h = {"name", "hostname", "LAN_Hosts_Host_HostName is unwritable.", true, true};
  return HostCopy(h, op, value, locate);
}

int dev_LAN_Hosts_Host_AddressSource(int op, void *value, int *locate, char **, int) {
  static const HostText h = {"ip", "ip", "LAN_Hosts_Host_AddressSource is unwritable.", false, false};
  std::string text;
  bool lease = false;
  int rc = HostValue(h, op, value, locate, &text, &lease);
  if (rc != 1) return rc;
  PutText(value, text.empty() ? "" : lease ? "DHCP" : "Static");
  return 0;
}

int dev_LAN_Hosts_Host_InterfaceType(int op, void *value, int *locate, char **, int) {
  static const HostText h = {"mac", "mac", "LAN_Hosts_Host_InterfaceType is unwritable.", true, false};
  std::string text;
  bool lease = false;
  int rc = HostValue(h, op, value, locate, &text, &lease);
  if (rc != 1) return rc;
  PutText(value, text.empty() ? "" : check_mac_if_wireless_sourced(text.c_str()) == 1 ? "802.11" : "Ethernet");
  return 0;
}

int dev_LAN_Hosts_Host_LeaseTimeRemaining(int op, void *value, int *locate, char **, int) {
  std::string server;
  int rc = IntHostStart(op, value, locate, "lan_hosts_host_leasetimeremaining is unwritable.", &server);
  if (rc != 1) return rc;
  IntOf(value) = 0;
  std::string text;
  bool lease = false;
  rc = HostItem(server, locate, "expire_hours", "mac", &text, &lease);
  if (!lease) return 0;
  if (rc == kFailed) {
    Say("@@@ DHCP host query expire hours failed");
    return -1;
  }
  if (rc == kNoValue) {
    Say("@@@ DHCP host expiration query returns: 0");
    return 0;
  }
  long long seconds = 0;
  if (!HoursToSeconds(text, &seconds)) {
    Say("@@@ DHCP host expiration query returns invalid: %s\n", text.c_str());
    IntOf(value) = 3600;
    return 0;
  }
  rc = HostItem(server, locate, "expire_days", "mac", &text, &lease);
  if (rc == kFailed) {
    Say("@@@ DHCP host query expire days failed");
    return -1;
  }
  if (rc == kNoValue)
    Say("@@@ DHCP host expiration day query returns: 0");
  else
    seconds += DecimalPart(text) * 86400;
  IntOf(value) = seconds < 0 ? 0 : seconds > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(seconds);
  return 0;
}

int dev_LAN_Hosts_Host_Active(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_SET) return Unwritable("lan_hosts_host_active is unwritable.");
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (!value) return -1;
  IntOf(value) = 0;
  // The host's address as IPAddress reads it.
  std::string server, address;
  bool lease = false;
  if (!Server(locate, &server) || HostItem(server, locate, "ip", "ip", &address, &lease) != kValue ||
      !gw_valid_ipv4(address.c_str(), nullptr))
    return 0;
  // A GetParameterValues asks every host of the LAN in one round, once,
  // whichever of their Active values it reads; a read on its own asks the
  // one host.
  HostsRead *read = RequestRead();
  if (read) {
    auto asked = read->answered.find(server);
    if (asked == read->answered.end()) {
      asked = read->answered.emplace(server, std::map<std::string, bool>()).first;
      AskHosts(server, &asked->second);
    }
    auto it = asked->second.find(address);
    if (it != asked->second.end()) {
      IntOf(value) = it->second ? 1 : 0;
      return 0;
    }
  }
  std::vector<bool> answered;
  EchoRound({address}, 1000, &answered);
  IntOf(value) = !answered.empty() && answered[0] ? 1 : 0;
  return 0;
}

int dev_obj_lanhostsdev(int, void *, int *, char **, int) {
  return RefuseObject("--------lan hosts object add/delete not supported----\n ");
}

int check_mac_if_wireless_sourced(const char *mac) {
  if (!mac) return 0;
  int count = 0;
  get_devmgr_instance_count(&count, "wireless_ap");
  for (int n = 0; n < count; ++n) {
    Items items;
    std::string ap = "wireless_ap-" + std::to_string(n);
    if (FetchAll(ap.c_str(), REQ_QUERY, "sta_list", nullptr, &items) != 0) {
      Say("@@@ WLAN client query instance failed");
      return -1;
    }
    if (items.empty()) return 0;
    for (const auto &kv : items)
      if (kv.first.find("station") != std::string::npos && kv.first.find("mac") != std::string::npos &&
          strcasecmp(kv.second.c_str(), mac) == 0)
        return 1;
  }
  return 0;
}
