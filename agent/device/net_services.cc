// DNS servers of resolver-0, the default-connection list of route-0,
// remote management in security-0 and the IGMP proxy's upstream: device-wide
// settings that TR-098 shows under the WAN objects.
#include "net_services.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "dev_common.h"
#include "dev_items.h"
#include "gw/shellarg.h"
#include "kept_last.h"
#include "wan_map.h"

static_assert(std::is_same<decltype(&dev_WANX_DNSServers), dev_param_fn>::value, "parameter shape");

using devitems::IntOf;
using devitems::Say;

namespace {

const char kResolver[] = "resolver-0";
const char kRoute[] = "route-0";
const char kSec[] = "security-0";
const char kIgmp[] = "igmpproxy-0";

enum { kDnsSlots = 3, kDnsSlotSize = 16, kGwListMax = 127, kPathListMax = 511, kDefaultMax = 16 };

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// At most the first three items go to the slots. An item longer than a slot
// is refused rather than cut, since cutting can turn "100.100.100.100x"
// into a valid address.
int parse_dns_server_list(const char *list, char slots[kDnsSlots][kDnsSlotSize]) {
  std::vector<std::string> items = split(list, ',');
  int count = 0;
  for (const std::string &item : items) {
    if (count == kDnsSlots) break;
    if (item.size() >= kDnsSlotSize) return -1;
    snprintf(slots[count], kDnsSlotSize, "%s", item.c_str());
    ++count;
  }
  return count;
}

int check_dns_server_list(char slots[kDnsSlots][kDnsSlotSize], int count) {
  for (int i = 0; i < count; ++i) {
    struct in_addr a;
    if (inet_pton(AF_INET, slots[i], &a) != 1) return -1;
  }
  return 0;
}

// Every slot is written, those past count emptied, so the servers read
// back are exactly the list written (and a put-back restores the list).
int set_dns_servers(char slots[kDnsSlots][kDnsSlotSize], int count) {
  Request_s *chain = nullptr;
  int bad = 0;
  for (int i = 0; i < kDnsSlots; ++i) {
    char key[24];
    snprintf(key, sizeof key, "nameserver%d", i + 1);
    const char *server = i < count ? slots[i] : "";
    if (!chain)
      bad = !(chain = RequestGenerateHead(REQ_SET, kResolver, key, server, nullptr));
    else
      bad |= RequestAdd(chain, REQ_SET, kResolver, key, server, nullptr);
  }
  if (bad) {
    RequestFree(chain);
    return -1;
  }
  if (send_message(chain, 1, 0) != 0) return -1;
  RequestFree(chain);
  devitems::QueueApply(kResolver);
  return 0;
}

// The default-connection list a SetParameterValues keeps for its end:
// moving the default route is written last, once nothing else of the
// request can fail.
KeptLast g_gw_kept;

// The (WANDevice, WANConnectionDevice) of each path of a list; false for
// an item that names no connection device.
bool default_gw_paths(const char *value, std::vector<std::pair<int, int>> *at) {
  for (const std::string &item : split(value, ',')) {
    size_t cd = item.find("WANConnectionDevice.");
    int conndev = cd == std::string::npos ? 0 : atoi(item.c_str() + cd + 20);
    if (conndev < 1) return false;
    size_t wd = item.find("WANDevice.");
    int dev = wd == std::string::npos ? 1 : atoi(item.c_str() + wd + 10);
    at->emplace_back(dev < 1 ? 1 : dev, conndev);
  }
  return true;
}

// The wan names of the connection devices, joined by commas; false for one
// that does not exist or a list too long.
bool default_gw_names(const std::vector<std::pair<int, int>> &at, std::string *list) {
  for (const auto &p : at) {
    char wan[WAN_NAME_SIZE];
    if (get_WAN_name_of_WANDevice(p.first, p.second, wan, sizeof wan) != 0 ||
        list->size() + strlen(wan) + 1 > kGwListMax)
      return false;
    *list += (list->empty() ? "" : ",") + std::string(wan);
  }
  return true;
}

// route-0 moves the default route at once; the device restarts after the
// session.
int write_default_gw(const std::string &list) {
  if (devitems::Store(kRoute, "default_gw", list.c_str()) != 0 ||
      dev_send_command(kRoute, "apply_default_gw", list.c_str()) != 0)
    return -1;
  RequestDelay(15);
  return 1;
}

// One bare request inside the transaction opened before it; the reply's
// values go to values when given.
int special(uint32_t type, const char *key, const char *value, std::vector<std::string> *values = nullptr) {
  Request_s *r = RequestGenerateHead(type, kSec, key, value, nullptr);
  if (!r) return -1;
  int rc = RequestSpecial(r) == REQ_OK ? 0 : -1;
  for (const Response_s *e = r->pstResponse; rc == 0 && values && e; e = e->next)
    values->push_back(e->value ? e->value : "");
  RequestFree(r);
  return rc;
}

bool has_address(const std::vector<std::string> &values) {
  for (const std::string &v : values)
    if (!v.empty()) return true;
  return false;
}

// What remote management's Enable writes: the flag, the client list's
// switch (off while the list holds an address) and every service.
struct RemStep {
  uint32_t type;
  const char *key;
  const char *failure;
};
const RemStep kRemSteps[] = {
    {REQ_SET, "REM.enabled", "Remote management enable failed"},
    {REQ_GET, "REM.client_ips", "@@@ dev_WAN_RemoteMngmtIPList REM.client_ips query failed"},
    {REQ_SET, "REM.accessible_ips.all", "Remote management IP access failed"},
    {REQ_SET, "REM.services.ping", "Remote management ping failed"},
    {REQ_SET, "REM.services.web.enabled", "Remote management web failed"},
    {REQ_SET, "REM.services.snmp.enabled", "Remote management snmp failed"},
    {REQ_SET, "REM.services.ssh.enabled", "Remote management ssh failed"},
    {REQ_SET, "REM.services.telnet.enabled", "Remote management telnet failed"},
};

// The check of the Enable: the check sends no command, so it opens no
// transaction for the bare items: the list is read on its own and the sets
// are judged together in one transaction that is never committed.
int check_rem(const char *flag) {
  devitems::Items ips;
  if (devitems::FetchAll(kSec, REQ_GET, "REM.client_ips", nullptr, &ips) != 0) {
    Say("%s", kRemSteps[1].failure);
    return -1;
  }
  std::vector<std::string> clients;
  for (const auto &kv : ips) clients.push_back(kv.second);
  Request_s *chain = nullptr;
  int bad = 0;
  for (const RemStep &s : kRemSteps) {
    if (s.type != REQ_SET) continue;
    const char *v = !strcmp(s.key, "REM.accessible_ips.all") ? (has_address(clients) ? "0" : "1") : flag;
    if (!chain) chain = RequestGenerateHead(REQ_SET, kSec, s.key, v, nullptr);
    else bad |= RequestAdd(chain, REQ_SET, kSec, s.key, v, nullptr);
  }
  int rc = chain && !bad && RequestSendTogether(chain) == REQ_OK ? 0 : -1;
  RequestFree(chain);
  if (rc != 0) Say("%s", kRemSteps[0].failure);
  return rc;
}

// The Enable written in a transaction of security-0, committed, saved and
// applied; a refused step ends the transaction uncommitted.
int write_rem(const char *flag) {
  if (dev_send_command("cfgmgr-0", "begin_transaction", kSec) != 0) return -1;
  std::vector<std::string> clients;
  for (const RemStep &s : kRemSteps) {
    const char *v = s.type == REQ_GET ? nullptr : flag;
    if (!strcmp(s.key, "REM.accessible_ips.all")) v = has_address(clients) ? "0" : "1";
    if (special(s.type, s.key, v, s.type == REQ_GET ? &clients : nullptr) != 0) {
      Say("%s", s.failure);
      dev_send_command("cfgmgr-0", "end_transaction", kSec);
      return -1;
    }
  }
  const int committed = dev_send_command("cfgmgr-0", "commit", kSec);
  const int ended = dev_send_command("cfgmgr-0", "end_transaction", kSec);
  if (committed != 0 || ended != 0 || dev_send_command("cfgmgr-0", "save", nullptr) != 0 ||
      dev_send_command(kSec, "REM.apply", nullptr) != 0) {
    Say("@@@ Error processing commands : file : %s line :%d", __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

// "a.b.c.d" or "a.b.c.d/n" with n from 0 to 32: each item becomes part of
// the firewall's rule line.
bool valid_client(const std::string &item) {
  size_t slash = item.find('/');
  if (slash == std::string::npos) return gw_valid_ipv4(item.c_str(), nullptr) != 0;
  return gw_valid_ipv4(item.substr(0, slash).c_str(), nullptr) != 0 &&
         gw_valid_uint(item.c_str() + slash + 1, 0, 32, nullptr) != 0 && item.size() - slash <= 3;
}

int store_igmp(const char *key, const char *value, const char *failure) {
  if (devitems::Store(kIgmp, key, value) == 0) return 0;
  Say("%s", failure);
  return -1;
}

}  // namespace

int get_resolver_dns_servers(char *text) {
  text[0] = '\0';
  Request_s *r = RequestGenerateHead(REQ_GET, kResolver, "settings", nullptr, nullptr);
  // Unchecked: the factory setting has no server at all, which reads as
  // the empty list.
  if (!r || send_message(r, 1, 1) != 0) return -1;
  for (const Response_s *e = r->pstResponse; e && e->value && e->value[0]; e = e->next)
    append_response_n(text, e, kDnsSlots * kDnsSlotSize, ',');
  RequestFree(r);
  return 0;
}

namespace {

// The ISP-DNS flag as a read answers it: 1 also when resolver-0 has no
// value or an empty one (resolver-0 runs with 1 then); false when it could
// not be asked.
bool isp_dns_flag(int *flag) {
  std::string v;
  int rc = devitems::Fetch(kResolver, REQ_GET, "useispdns", nullptr, nullptr, &v, true);
  if (rc == devitems::kFailed) return false;
  *flag = rc == devitems::kValue && !v.empty() ? atoi(v.c_str()) : 1;
  return true;
}

}  // namespace

int get_isp_dns_flag(void) {
  int flag = 1;
  isp_dns_flag(&flag);
  return flag;
}

int dev_WANX_DNSServers(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_GET) return get_resolver_dns_servers(static_cast<char *>(value));
  if (op != DEV_OP_SET) return -1;
  char slots[kDnsSlots][kDnsSlotSize];
  const char *text = static_cast<const char *>(value);
  // The empty list is what a factory setting reads: it is taken back.
  int count = text[0] ? parse_dns_server_list(text, slots) : 0;
  if (count < 0 || check_dns_server_list(slots, count) != 0) return -2;
  // The list as it will read, the same as now: nothing written, the DNS
  // proxy (and its cache) left running.
  std::string wanted;
  for (int i = 0; i < count; ++i) wanted += (i ? "," : "") + std::string(slots[i]);
  char now[kDnsSlots * kDnsSlotSize] = "";
  if (get_resolver_dns_servers(now) == 0 && wanted == now) return 0;
  return set_dns_servers(slots, count);
}

int dev_WANConnectionDev_DNSServers(int op, void *value, int *locate, char **, int) {
  char wan[WAN_NAME_SIZE];
  if (!value || !locate || get_WAN_name_of_WANDevice(locate[0], locate[1], wan, sizeof wan) != 0) return -1;
  if (op == DEV_OP_NOTI) {
    static_cast<dev_noti_sources *>(value)->count = 0;
    return devitems::AddPair(value, wan, "EVT_IP_ASSIGNED") && devitems::AddPair(value, wan, "EVT_IP_RELEASED")
               ? 0
               : -1;
  }
  int flag = get_isp_dns_flag();
  if (op != DEV_OP_GET) return -1;
  char *text = static_cast<char *>(value);
  text[0] = '\0';
  if (flag == 0) return get_resolver_dns_servers(text);
  std::string learnt;
  if (devitems::Fetch(wan, REQ_QUERY, "DNSServers", nullptr, nullptr, &learnt) == devitems::kFailed) {
    Say("@@@ Get DNSServers request failed");
    return -1;
  }
  devitems::PutText(value, learnt);
  return 0;
}

int dev_WANX_DNSOverrideAllowed(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    IntOf(value) = get_isp_dns_flag();
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  // The flag as it reads: nothing written, the DNS proxy left running.
  int now = 0;
  if (isp_dns_flag(&now) && now == IntOf(value)) return 0;
  char text[16];
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(IntOf(value)));
  Request_s *r = RequestGenerateHead(REQ_SET, kResolver, "useispdns", text, nullptr);
  if (!r || send_message(r, 1, 0) != 0) return -1;
  RequestFree(r);
  devitems::QueueApply(kResolver);
  return 0;
}

int getDefaultConnections(char *text, int size) {
  std::string list;
  if (!text || size <= 0 || devitems::Fetch(kRoute, REQ_GET, "default_gw", nullptr, nullptr, &list) != devitems::kValue)
    return -1;
  snprintf(text, static_cast<size_t>(size), "%s", list.c_str());
  return 0;
}

int parseDefaultConnections(const char *text, int length, int *numbers, int max) {
  if (!text || !numbers || length <= 0 || max <= 0) return -1;
  std::vector<std::string> parts = split(std::string(text, strnlen(text, static_cast<size_t>(length))), '-');
  int count = 0;
  for (size_t i = 1; i < parts.size() && count < max; ++i) {
    // A number past any wan instance stays one: the + 1 must not overflow.
    long long n = devitems::DecimalPart(parts[i]);
    numbers[count++] = static_cast<int>((n < -1 ? -1 : n > 1000000 ? 1000000 : n) + 1);
  }
  return count;
}

int getDefaultConnectionNumber(void) {
  std::string list;
  if (devitems::Fetch(kRoute, REQ_GET, "default_gw", nullptr, nullptr, &list) != devitems::kValue) return -1;
  list = list.substr(0, 11);
  size_t dash = list.find('-');
  return dash == std::string::npos ? -1 : atoi(list.c_str() + dash + 1);
}

// The list names wan instances; TR-098 sees each through the WAN mapping,
// so a list read and written back names the same connections whatever
// was deleted before and whichever WANDevice holds them.
int dev_WAN_DefaultConnection(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    char text[kGwListMax + 1];
    int numbers[kDefaultMax];
    if (getDefaultConnections(text, sizeof text) != 0) return -1;
    int count = parseDefaultConnections(text, sizeof text, numbers, kDefaultMax);
    if (count < 0) {
      Say("@@@ WAN Default Connection Get Failure");
      return -1;
    }
    std::string out;
    for (int i = 0; i < count; ++i) {
      char wan[WAN_NAME_SIZE], path[96];
      int dev, conndev;
      snprintf(wan, sizeof wan, "wan-%d", numbers[i] - 1);
      if (wan_locate_of_name(wan, &dev, &conndev) != 0) {
        Say("@@@ Default connection %s is in no WANDevice\n", wan);
        continue;
      }
      snprintf(path, sizeof path, "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d,", dev, conndev);
      out += path;
      if (out.size() >= kPathListMax) {
        out.resize(kPathListMax);
        break;
      }
    }
    if (!out.empty() && out.back() == ',') out.pop_back();
    devitems::PutText(value, out);
    return 0;
  }
  if (op == DEV_OP_DONE) return g_gw_kept.Done(value, nullptr, write_default_gw);
  if (op != DEV_OP_SET) return -1;
  std::vector<std::pair<int, int>> at;
  if (!default_gw_paths(static_cast<const char *>(value), &at)) {
    Say("@@@ WAN Default Connection Set Failure");
    return -2;
  }
  std::string list, stored;
  if (devitems::Fetch(kRoute, REQ_GET, "default_gw", nullptr, nullptr, &stored) == devitems::kFailed) return -1;
  g_gw_kept.Drop(nullptr);
  // The empty list read back changes nothing; any other empty list would
  // leave the device without a default route, and so without its ACS.
  if (at.empty() && stored.empty()) return 0;
  if (at.empty() || !default_gw_names(at, &list)) {
    Say("@@@ WAN Default Connection Set Failure");
    return -2;
  }
  if (list == stored) return 0;
  if (RequestProbing() && devitems::Store(kRoute, "default_gw", list.c_str()) != 0) return RequestSetFailure();
  return g_gw_kept.Keep(nullptr, list);
}

int dev_WAN_RemoteMngmtEnable(int op, void *value, int *, char **, int) {
  // Its write commits, saves and applies at once: it is written last, once
  // nothing else of the request can fail.
  static KeptLast kept;
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    if (devitems::Fetch(kSec, REQ_GET, "REM.settings", nullptr, "security-0:REM.enabled", &v) != devitems::kValue)
      return -1;
    IntOf(value) = atoi(v.c_str());
    return 0;
  }
  if (op == DEV_OP_DONE)
    return kept.Done(value, nullptr, [](const std::string &flag) { return write_rem(flag.c_str()); });
  if (op != DEV_OP_SET) return -1;
  int on = IntOf(value);
  if (on != 0 && on != 1) return -1;
  const char *flag = on ? "1" : "0";
  // The flag as it reads: no transaction, no apply.
  std::string now;
  if (devitems::Fetch(kSec, REQ_GET, "REM.settings", nullptr, "security-0:REM.enabled", &now) == devitems::kValue &&
      atoi(now.c_str()) == on) {
    kept.Drop(nullptr);
    return 0;
  }
  if (RequestProbing() && check_rem(flag) != 0) return -1;
  return kept.Keep(nullptr, flag);
}

int dev_WAN_RemoteMngmtIPList(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (!value || (op != DEV_OP_GET && op != DEV_OP_SET)) return -1;
  std::vector<std::string> items;
  if (op == DEV_OP_SET) {
    items = split(static_cast<const char *>(value), ',');
    for (const std::string &item : items)
      if (!valid_client(item)) return -2;
  }
  devitems::Items settings;
  if (devitems::FetchAll(kSec, REQ_GET, "REM.settings", nullptr, &settings) != 0 || settings.empty() ||
      settings[0].second.empty()) {
    Say("@@@ dev_WAN_RemoteMngmtIPList REM.settings query failed");
    return -1;
  }
  int all = 0;
  for (const auto &kv : settings) {
    if (kv.first.find("REM.accessible_ips.all") == std::string::npos) continue;
    all = atoi(kv.second.c_str());
    break;
  }
  // The list as it reads: empty while every address may manage.
  std::string now;
  devitems::Items clients;
  const bool read = all || devitems::FetchAll(kSec, REQ_GET, "REM.client_ips", nullptr, &clients) == 0;
  for (const auto &kv : clients)
    if (!kv.second.empty()) now += (now.empty() ? "" : ",") + kv.second;
  if (op == DEV_OP_GET) {
    static_cast<char *>(value)[0] = '\0';
    if (all) {
      Say("@@@ dev_WAN_RemoteMngmtIPList accessible_ips_all_enabled is 1");
      return 0;
    }
    if (!read) {
      Say("@@@ dev_WAN_RemoteMngmtIPList REM.client_ips query failed");
      return -1;
    }
    devitems::PutText(value, now);
    return 0;
  }
  // Sent back as it reads: the list is not flushed, the firewall not rebuilt.
  if (read && now == static_cast<const char *>(value)) return 0;
  if (all && !items.empty() && devitems::Store(kSec, "REM.accessible_ips.all", "0") != 0) {
    Say("@@@ dev_WAN_RemoteMngmtIPList set REM.accessible_ips.all failed");
    return -1;
  }
  if (devitems::Store(kSec, "REM.flush_ip_list", nullptr) != 0) {
    Say("@@@ Remote management IP access failed");
    return -1;
  }
  for (const std::string &item : items) {
    if (devitems::Store(kSec, "REM.add_client_ip", item.c_str()) != 0) {
      Say("@@@ Remote management IP Set List failed");
      return -1;
    }
  }
  return RequestQueueApply(kSec, "security-0:REM.apply", nullptr) == 0 ? 0 : -1;
}

int dev_deleteInterfaces(void) {
  devitems::Items items;
  if (devitems::FetchAll(kIgmp, REQ_GET, "downstream_list", nullptr, &items) != 0) {
    Say("@@@ Forwarding  query entries failed");
    return -1;
  }
  if (items.empty() || items[0].second.empty()) return 0;
  std::vector<int> indexes;
  for (const auto &kv : items)
    if (kv.first.find("index") != std::string::npos && indexes.size() < DEV_INST_SLOTS)
      indexes.push_back(atoi(kv.second.c_str()));
  for (int index : indexes) devitems::Store(kIgmp, "del_iface", std::to_string(index).c_str());
  devitems::QueueApply(kIgmp);
  return 0;
}

int dev_configure_IGMPProxyEnable(int op, void *value, int *locate, char **, int) {
  char wan[WAN_NAME_SIZE];
  if (!value || !locate || get_WAN_name_of_WANDevice(locate[0], locate[1], wan, sizeof wan) != 0) return -1;
  if (op == DEV_OP_NOTI) return devitems::NotiNone(value, 0);
  if (op == DEV_OP_GET) {
    std::string v;
    if (devitems::Fetch(kIgmp, REQ_GET, "enabled", nullptr, nullptr, &v) != devitems::kValue) {
      Say("@@@ IGMP Proxy query failed");
      return -1;
    }
    IntOf(value) = atoi(v.c_str());
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  int on = IntOf(value);
  // The flag as it reads: nothing stored, the proxy not restarted. The flag
  // is the proxy's: 1 on a connection that is not its upstream moves the
  // upstream there.
  std::string now, up;
  if (devitems::Fetch(kIgmp, REQ_GET, "enabled", nullptr, nullptr, &now) == devitems::kValue &&
      atoi(now.c_str()) == on &&
      (on == 0 || (devitems::Fetch(kIgmp, REQ_GET, "upiface", nullptr, "igmpproxy-0:upifname", &up) == devitems::kValue &&
                   up == wan)))
    return 0;
  if (store_igmp("enabled", std::to_string(on).c_str(), "@@@  IGMP Proxy  Enable failed") != 0) return -1;
  if (on == 0) {
    devitems::QueueApply(kIgmp);
    return 0;
  }
  const char *threshold = "@@@  IGMP Proxy Set Upinterface TreshHold Value failed";
  if (store_igmp("upifname", wan, "@@@  IGMP Proxy Set Upinterface Name failed") != 0 ||
      store_igmp("upthreshold", "1", threshold) != 0 || store_igmp("upratelimit", "0", threshold) != 0)
    return -1;
  devitems::QueueApply(kIgmp);
  dev_deleteInterfaces();
  if (store_igmp("add_iface", "bridge_vlan-0:1:0", "@@@  IGMP Proxy Set Downinterface failed") != 0) return -1;
  devitems::QueueApply(kIgmp);
  return 0;
}
