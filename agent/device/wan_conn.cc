// WANIPConnection and WANPPPConnection: enable, name, running state and
// addresses of the wan instance, the static addresses, the PPP account and
// link control of the pppox entity, and the fixed values.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "dev_common.h"
#include "gw/shellarg.h"
#include "wan_if.h"
#include "wan_map.h"

// Serves the IP and PPP connection parameters, one handler each, called with an operation (get,
// set or notification) and a value that is read or filled in place. A handler turns the first two
// numbers of locate into a wan instance or one of its entities, then asks or writes that entity by
// request. The result is 0 when done, 1 when a stored change waits for a restart, -1 on failure
// and -2 for a refused value. Writes differ in when they take effect: some only store, some queue
// an apply, some apply at once. The handlers keep no state between calls, so every one looks its
// entity up again.
static_assert(std::is_same<decltype(&dev_WANPPPConn_Username), dev_param_fn>::value, "parameter shape");

namespace {

void say(const char *text) { dev_say(text); }

char *text_of(void *value) { return static_cast<char *>(value); }
int32_t &int_of(void *value) { return *static_cast<int32_t *>(value); }
// Cuts the text to DEV_VALUE_SIZE - 1 characters and ends it, so value must point to a buffer of
// at least DEV_VALUE_SIZE bytes. The "%s" keeps a percent sign in the text from being read as a
// format.
void put_text(void *value, const std::string &text) { snprintf(text_of(value), DEV_VALUE_SIZE, "%s", text.c_str()); }

// False for a null locate as well as for a failed lookup, so callers need no check of their own.
// The wan buffer must hold WAN_NAME_SIZE bytes.
bool wan_name(const int *locate, char *wan) {
  return locate && get_WAN_name_of_WANDevice(locate[0], locate[1], wan, WAN_NAME_SIZE) == 0;
}

// The pppox entity of a connection device whose link type begins "pppo";
// false for any other device.
bool ppp_entity(const int *locate, char *pppox) {
  char linktype[16];
  // Comparing four characters lets link types such as "pppoe" and "pppoa" through alike. The null
  // test must stay first, since the lookup reads locate[0] and locate[1].
  if (!locate || get_WAN_linktype_of_WANDevice(locate[0], locate[1], linktype, sizeof linktype) != 0 ||
      strncmp(linktype, "pppo", 4) != 0)
    return false;
  // Emptied before the lookup so that a call which succeeds without naming an entity still counts
  // as no entity.
  pppox[0] = '\0';
  return get_WAN_conn_entity(locate[0], locate[1], pppox) == 0 && pppox[0];
}

// A stored PPP setting read back through the get "settings".
int ppp_setting(const char *pppox, const char *key, std::string *out) {
  // wan_ask hands back the first reply value, so the filter has to narrow the settings to one
  // item: key "mru" on entity E gives "E:settings.mru".
  std::string filter = std::string(pppox) + ":settings." + key;
  return wan_ask(pppox, REQ_GET, "settings", nullptr, filter.c_str(), 0, out);
}

// A write of the pppox entity's account or MTU: the entity's apply at the
// end of the session.
int ppp_store_queued(const char *pppox, const char *key, const char *text) {
  // The store comes first, and a failure ends here, so no apply is queued for a value that was not
  // taken.
  if (wan_store(pppox, key, text) != 0) return -1;
  std::string apply = std::string(pppox) + ":apply";
  RequestQueueApply(pppox, apply.c_str(), nullptr);
  return 0;
}

// Both the answer to a get of the IP connection's MTU and the one value a set of it accepts.
const int32_t kIpMtu = 1500;

// TR-098's range of the MRU and MTU sizes.
bool mtu_in_range(uint32_t v) { return v >= 1 && v <= 1540; }

// MaxMRUSize and MaxMTUSize: the link type decides before the operation.
int ppp_size(int op, void *value, const int *locate, const char *key) {
  uint32_t size = 0;
  if (op == DEV_OP_SET) {
    // A negative number turns into a large unsigned one and fails the range check: -1 becomes
    // 4294967295, above 1540, and is refused with -2.
    size = static_cast<uint32_t>(int_of(value));
    if (!mtu_in_range(size)) return -2;
  }
  char pppox[WAN_NAME_SIZE];
  // Looked up before the notification is answered, so op 2 on a device that is not PPP fails with
  // -1; ppp_link_control answers op 2 first.
  if (!ppp_entity(locate, pppox)) return -1;
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op == DEV_OP_GET) {
    std::string v;
    if (ppp_setting(pppox, key, &v) != 0) return -1;
    int_of(value) = atoi(v.c_str());
    return 0;
  }
  // The size is only stored. This path neither queues an apply, as ppp_store_queued does, nor
  // sends one.
  return wan_store(pppox, key, std::to_string(size).c_str());
}

// The link-control settings take effect through an immediate apply. The
// connection delays are not keys of the pppox manager: their reads answer
// 0 when no item comes back.
int ppp_link_control(int op, void *value, const int *locate, const char *key, bool quiet_read) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  char pppox[WAN_NAME_SIZE];
  if (!ppp_entity(locate, pppox)) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    // With quiet_read a failed read counts as done and leaves value as the caller passed it;
    // without it the read fails.
    if (ppp_setting(pppox, key, &v) != 0) return quiet_read ? 0 : -1;
    int_of(value) = atoi(v.c_str());
    return 0;
  }
  char text[16];
  // Written as unsigned, so a value above 2147483647 keeps its meaning: the bits of -1 are stored
  // as 4294967295. Ten digits and the end mark fit in the 16 bytes.
  snprintf(text, sizeof text, "%u", static_cast<uint32_t>(int_of(value)));
  if (wan_store(pppox, key, text) != 0) return -1;
  // A failed apply is reported as -1 although the new value is already stored by then.
  return dev_send_command(pppox, "apply", nullptr) == 0 ? 0 : -1;
}

// The running state of the wan instance: a query answered as text.
int wan_query(const int *locate, const char *key, std::string *out) {
  char wan[WAN_NAME_SIZE];
  if (!wan_name(locate, wan)) return -1;
  return wan_ask(wan, REQ_QUERY, key, nullptr, nullptr, 0, out);
}

// Names both events of the same wan, since an address changes when it is given and when it is
// taken away.
int ip_events(void *value, const int *locate) {
  char wan[WAN_NAME_SIZE];
  if (!wan_name(locate, wan)) return -1;
  return wan_noti_pairs(value, wan, "EVT_IP_ASSIGNED", wan, "EVT_IP_RELEASED");
}

// One address parameter as address() needs it: query is the name of the running value on the wan
// instance, key the name of the stored one on the static entity (for example "ExternalIPAddress"
// and "ip"). The two fail texts go to the console, and mask picks the netmask check over the IPv4
// one.
struct AddrKey {
  const char *query, *key, *get_fail, *set_fail;
  bool mask;
};

// The wan's running address of k into text ("" when orch gives none).
int running_address(const char *wan, const AddrKey &k, std::string *text) {
  Request_s *r = RequestGenerateHead(REQ_QUERY, wan, k.query, nullptr, nullptr);
  if (!r || RequestSend(r) != REQ_OK) {
    RequestFree(r);
    say(k.get_fail);
    return -1;
  }
  // Copied into the caller's string before RequestFree, because the reply hangs on r. A missing
  // reply or value becomes "" and is no failure.
  text->assign(r->pstResponse && r->pstResponse->value ? r->pstResponse->value : "");
  RequestFree(r);
  return 0;
}

// ExternalIPAddress, SubnetMask and DefaultGateway: the wan's running
// address; a write goes to the static entity, checked first as the static
// manager checks it, so that a bad one is refused with 9007, not 9002.
// Without a static entity (a DHCP or PPP link) or for a text that is no
// address, the value the link reads is taken and changes nothing; any
// other is a value the device cannot take.
int address(int op, void *value, const int *locate, const AddrKey &k) {
  if (op == DEV_OP_NOTI) return ip_events(value, locate);
  char wan[WAN_NAME_SIZE];
  if (!wan_name(locate, wan)) return -1;
  std::string now;
  if (op == DEV_OP_GET) {
    if (running_address(wan, k, &now) != 0) return -1;
    // With no running address the get still succeeds, and value stays as it came in.
    if (!now.empty()) put_text(value, now);
    return 0;
  }
  // A null value is treated as empty text, which then has to pass the same checks as any other.
  const char *text = value ? text_of(value) : "";
  char stat[WAN_NAME_SIZE] = "";
  GetWanEntities(wan, nullptr, nullptr, nullptr, nullptr, stat, nullptr);
  if (stat[0] && (k.mask ? gw_valid_netmask(text, nullptr) : gw_valid_ipv4(text, nullptr))) {
    if (wan_store(stat, k.key, text) != 0) {
      say(k.set_fail);
      return -1;
    }
    return 0;
  }
  // A set that repeats the running address answers 0, so writing back what was read does no harm
  // on a dynamic link. A different text gives -2, and so does a running address that cannot be
  // read.
  return running_address(wan, k, &now) == 0 && now == text ? 0 : -2;
}

// A stored setting of module given as it reads: nothing to write, apply
// or restart.
bool stored_as(const char *module, const char *key, const std::string &text) {
  std::string now;
  // A failed read answers false, so the caller goes on to write instead of taking the value for
  // unchanged.
  return wan_ask(module, REQ_GET, key, nullptr, nullptr, 0, &now) == 0 && now == text;
}

}  // namespace

int dev_WANX_Enable(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  char wan[WAN_NAME_SIZE];
  // Needed for get and set alike; a connection without a wan instance fails here with -1.
  if (!wan_name(locate, wan)) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    if (wan_ask(wan, REQ_GET, "enabled", nullptr, nullptr, 0, &v) != 0) return -1;
    int_of(value) = atoi(v.c_str());
    return 0;
  }
  // The wan instance takes a change at the restart this asks for.
  const std::string text = std::to_string(int_of(value));
  // The comparison is of text: a set to 1 with "1" stored returns 0 and spares the restart, while
  // with "0" stored it is written and returns 1.
  if (stored_as(wan, "enabled", text)) return 0;
  return wan_store(wan, "enabled", text.c_str()) == 0 ? 1 : -1;
}

int dev_WANX_Name(int op, void *value, int *locate, char **, int) {
  // Only WANDevice numbers up to 2 are served, and the null test guards the read of locate[0].
  if (!locate || locate[0] > 2) return -1;
  char wan[WAN_NAME_SIZE], entity[WAN_NAME_SIZE] = "";
  if (!wan_name(locate, wan)) return -1;
  // The name lives on an entity of the wan, not on the wan itself: WANDevice 2 takes the fourth
  // argument of GetWanEntities, the others the second, which is the pvc entity.
  if (locate[0] == 2)
    GetWanEntities(wan, nullptr, nullptr, entity, nullptr, nullptr, nullptr);
  else
    GetWanEntities(wan, entity, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Comes before the operation is looked at, so a wan without that entity fails notifications too.
  if (!entity[0]) return -1;
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, entity, "settings/name", nullptr, nullptr);
  if (op == DEV_OP_GET) {
    std::string v;
    if (wan_ask(entity, REQ_GET, "name", nullptr, nullptr, 0, &v) != 0) {
      say("@@@ WAN PPP CONNECTION NAME query returns with error");
      return -1;
    }
    put_text(value, v);
    return 0;
  }
  // Setting the name it already has ends here, without a write and without an apply.
  if (stored_as(entity, "name", value ? text_of(value) : "")) return 0;
  if (wan_store(entity, "name", value ? text_of(value) : "") != 0) {
    say("@@@ WAN CONNECTION NAME set returns with error");
    return -1;
  }
  // Unlike the enable flag, a new name needs no restart: the entity's apply is queued and the
  // result is 0.
  std::string apply = std::string(entity) + ":apply";
  RequestQueueApply(entity, apply.c_str(), nullptr);
  return 0;
}

int dev_WANX_ConnectionStatus(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  // The state is read-only, yet a set is answered with 0 and its value is dropped.
  if (op == DEV_OP_SET) return 0;
  std::string v;
  if (wan_query(locate, "ConnectionStatus", &v) != 0) return -1;
  put_text(value, v);
  return 0;
}

int dev_WANX_Uptime(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op == DEV_OP_SET) return 0;
  std::string v;
  if (wan_query(locate, "Uptime", &v) != 0) return -1;
  // The query answers in text, and the engine wants a 32-bit number; text that does not start with
  // a number reads as 0.
  int_of(value) = atoi(v.c_str());
  return 0;
}

// Reads the running address of the wan and writes "ip" on the static entity, with mask false so
// that a set is checked as an IPv4 address.
int dev_WANConnectionDev_ExternalIPAdress(int op, void *value, int *locate, char **, int) {
  static const AddrKey k = {"ExternalIPAddress", "ip", "@@@ Get ExternalIPAddress request failed",
                            "@@@ Set Static IP request failed", false};
  return address(op, value, locate, k);
}

// The only one of the three address parameters with mask true, so a set must pass
// gw_valid_netmask.
int dev_WANConnectionDev_SubnetMask(int op, void *value, int *locate, char **, int) {
  static const AddrKey k = {"SubnetMask", "mask", "@@@ Get SubnetMask request failed",
                            "@@@ Set Static SubnetMask request failed", true};
  return address(op, value, locate, k);
}

// The gateway is checked as a plain IPv4 address; whether it lies in the subnet is not looked at
// here.
int dev_WANConnectionDev_DefaultGateway(int op, void *value, int *locate, char **, int) {
  static const AddrKey k = {"DefaultGateway", "gateway", "@@@ Get DefaultGateway request failed",
                            "@@@ Set Static DefaultGateway request failed", false};
  return address(op, value, locate, k);
}

int dev_WANPPPConn_RemoteIPAddress(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return ip_events(value, locate);
  if (op != DEV_OP_GET) return -1;
  char pppox[WAN_NAME_SIZE];
  if (!ppp_entity(locate, pppox)) return -1;
  std::string status, remote;
  // Two filtered queries of the same "state" follow, status first, because the remote address is
  // asked for only when the status is not "0".
  std::string filter = std::string(pppox) + ":state.status";
  if (wan_ask(pppox, REQ_QUERY, "state", nullptr, filter.c_str(), 0, &status) != 0) return -1;
  if (status == "0") return 0;  // not connected: no remote address
  filter = std::string(pppox) + ":state.remoteIP";
  if (wan_ask(pppox, REQ_QUERY, "state", nullptr, filter.c_str(), 0, &remote) != 0) return -1;
  put_text(value, remote);
  return 0;
}

int dev_WANIPConnection_LastConnectionError(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  char wan[WAN_NAME_SIZE], linktype[16], dhcpc[WAN_NAME_SIZE] = "";
  if (!wan_name(locate, wan) ||
      get_WAN_linktype_of_WANDevice(locate[0], locate[1], linktype, sizeof linktype) != 0)
    return -1;
  // For any other link type the get succeeds and value keeps what the caller put there.
  if (strcmp(linktype, "dhcp") != 0) return 0;  // only a DHCP client keeps an error
  // Asks only for the last of the entities, the DHCP client; dhcpc started empty, so no client
  // means no error to report and a result of 0.
  GetWanEntities(wan, nullptr, nullptr, nullptr, nullptr, nullptr, dhcpc);
  if (!dhcpc[0]) return 0;
  std::string v;
  if (wan_ask(dhcpc, REQ_QUERY, "lastConnectionError", nullptr, nullptr, 0, &v) != 0) {
    printf("%s:%d\n", "dev_WANIPConnection_LastConnectionError", __LINE__);
    fflush(stdout);
    return -1;
  }
  put_text(value, v);
  return 0;
}

// Asks the pppox entity itself. On a device that is not PPP this fails with -1, where the IP
// variant answers 0 for a link that is not DHCP.
int dev_WANPPPConn_LastConnectionError(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  char pppox[WAN_NAME_SIZE];
  std::string v;
  if (!ppp_entity(locate, pppox) || wan_ask(pppox, REQ_QUERY, "lastConnectionError", nullptr, nullptr, 0, &v) != 0)
    return -1;
  put_text(value, v);
  return 0;
}

int dev_WANX_MACAddress(int op, void *value, int *locate, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET || !locate || locate[0] > 2) return -1;
  std::string v;
  // The address comes from sysmgr-0's environment and depends on the WANDevice alone, so all
  // connections of one device report the same one and no wan instance has to exist.
  if (wan_ask("sysmgr-0", REQ_QUERY, "getenv", locate[0] == 2 ? "MAC_ETH_0" : "MAC_DSL_0", nullptr, 0, &v) != 0) {
    say("@@@ MAC Address query failed");
    return -1;
  }
  put_text(value, v);
  return 0;
}

int dev_WANPPPConn_Username(int op, void *value, int *locate, char **, int) {
  char pppox[WAN_NAME_SIZE];
  if (!ppp_entity(locate, pppox)) return -1;
  // The entity was looked up first because the notification pair carries its name.
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, pppox, "settings/username", nullptr, nullptr);
  // A null value is stored as an empty user name.
  if (op == DEV_OP_SET) return ppp_store_queued(pppox, "username", value ? text_of(value) : "");
  std::string v;
  if (ppp_setting(pppox, "username", &v) != 0) return -1;
  put_text(value, v);
  return 0;
}

int dev_WANPPPConn_Password(int op, void *value, int *locate, char **, int) {
  // Returns before the entity lookup and leaves value untouched, so the get succeeds on any link
  // and no password leaves through it.
  if (op == DEV_OP_GET) return 0;  // never read back
  char pppox[WAN_NAME_SIZE];
  if (!ppp_entity(locate, pppox)) return -1;
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, pppox, "settings/password", nullptr, nullptr);
  return ppp_store_queued(pppox, "password", value ? text_of(value) : "");
}

int dev_WANPPP_MaxMRUSize(int op, void *value, int *locate, char **, int) {
  return ppp_size(op, value, locate, "mru");
}

int dev_WANPPP_MaxMTUSize(int op, void *value, int *locate, char **, int) {
  return ppp_size(op, value, locate, "mtu");
}

// Works on the "mtu" setting of the pppox entity. It takes that entity from GetWanEntities without
// looking at the link type, and a set queues the entity's apply.
int dev_WANPPP_CurrentMRUSize(int op, void *value, int *locate, char **, int) {
  uint32_t size = 0;
  if (op == DEV_OP_SET) {
    // Checked before any lookup, so a size out of range gives -2 even where there is no PPP
    // entity.
    size = static_cast<uint32_t>(int_of(value));
    if (!mtu_in_range(size)) return -2;
  }
  char wan[WAN_NAME_SIZE], pppox[WAN_NAME_SIZE] = "";
  if (!wan_name(locate, wan)) return -1;
  GetWanEntities(wan, nullptr, nullptr, nullptr, pppox, nullptr, nullptr);
  if (!pppox[0]) return -1;
  printf("@@@  current ppp instance %s\n", pppox);
  fflush(stdout);
  if (op == DEV_OP_NOTI) return wan_noti_pairs(value, pppox, "settings/mtu", nullptr, nullptr);
  if (op == DEV_OP_SET) {
    if (ppp_store_queued(pppox, "mtu", std::to_string(size).c_str()) != 0) {
      say("@@@ Set PPP MTU request failed");
      return -1;
    }
    return 0;
  }
  // Asks for all settings without a filter, so the reply is a list that has to be searched.
  Request_s *r = RequestGenerateHead(REQ_GET, pppox, "settings", nullptr, nullptr);
  if (!r || RequestSend(r) != REQ_OK || !r->pstResponse || !r->pstResponse->value) {
    RequestFree(r);
    say("@@@ dev_WANIP_MaxMTUSize  query failed");
    return -1;
  }
  printf("@@@  current ppp instance %s query\n", pppox);
  for (const Response_s *e = r->pstResponse; e; e = e->next) {
    // Takes the first item whose key contains "mtu" and stops there. When none does, value is left
    // alone and the result is still 0.
    if (e->key && e->value && strstr(e->key, "mtu")) {
      int_of(value) = atoi(e->value);
      printf("@@@  current ppp instance mtu value %d\n", int_of(value));
      break;
    }
  }
  fflush(stdout);
  RequestFree(r);
  return 0;
}

// A failed read is an error for the two echo settings, hence false; the two delays further down
// pass true.
int dev_WANPPPConn_PPPLCPEcho(int op, void *value, int *locate, char **, int) {
  return ppp_link_control(op, value, locate, "lcp_echo_interval", false);
}
int dev_WANPPPConn_PPPLCPEchoRetry(int op, void *value, int *locate, char **, int) {
  return ppp_link_control(op, value, locate, "lcp_echo_failure", false);
}
int dev_WANPPPConn_X_QEL_PPP_CONN_DELAY(int op, void *value, int *locate, char **, int) {
  return ppp_link_control(op, value, locate, "connection_delay", true);
}
int dev_WANPPPConn_X_QEL_PPP_CONN_DELAY_INC(int op, void *value, int *locate, char **, int) {
  return ppp_link_control(op, value, locate, "connection_delay_inc", true);
}

int dev_WANIP_MaxMTUSize(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (!value) return -1;
  // The IP connection's MTU is fixed: a set can only confirm it.
  if (op == DEV_OP_GET) int_of(value) = kIpMtu;
  // A set to 1500 returns 0, while 1492 returns -2, because nothing would carry the change out.
  if (op == DEV_OP_SET && int_of(value) != kIpMtu) return -2;
  return 0;
}

// Reads as 1 on every connection without asking any module; a set is refused with -1.
int dev_WANX_DNSEnabled(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return wan_noti_none(value, 0);
  if (op != DEV_OP_GET) return -1;
  int_of(value) = 1;
  return 0;
}
