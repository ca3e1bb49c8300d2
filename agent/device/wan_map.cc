// The WAN instance mapping: lookups of wan instances by WANDevice and
// WANConnectionDevice number and back, connection paths, and the
// parameters that count or classify WAN objects.
#include "wan_map.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <type_traits>

#include "dev_common.h"

// These asserts compare whole function types, so a changed signature stops the build here, before
// the function is used through a pointer of the declared shape.
static_assert(std::is_same<decltype(&dev_WAN_WANnum), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_WANCommon_If_NumberOfActiveConnections), dev_param_fn>::value,
              "parameter shape");
static_assert(std::is_same<decltype(&get_wanconndev_instance), dev_inst_fn>::value, "instance-list shape");
static_assert(std::is_same<decltype(&dev_get_wan_para), dev_buf_fn>::value, "wandev shape");

namespace {

// wan_para writes this path when no instance qualifies, and also when a class or link type query
// fails, so the buffer then still names a connection object.
const char kFallbackPath[] = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1";
const char kExternalIp[] = ".ExternalIPAddress";

void trace(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

// The first response value of a wrapped get of module:key; false when the
// send failed or the reply carries no value.
bool get_text(const char *module, const char *key, std::string *out) {
  Request_s *r = RequestGenerateHead(REQ_GET, module, key, nullptr, nullptr);
  if (!r) return false;
  // An empty value still counts as an answer; only a missing one fails. The text is copied into
  // *out before the request is freed, and *out keeps its old content on failure.
  bool ok = RequestSend(r) == REQ_OK && r->pstResponse && r->pstResponse->value;
  if (ok) *out = r->pstResponse->value;
  RequestFree(r);
  return ok;
}

// Only the prefix counts, so "eth" and "eth-0" both give WAN_L2_ETH. Serial and other classes are
// ones wanted_class never returns, so such instances belong to no WANDevice.
int class_of(const char *l2type) {
  if (strncmp(l2type, "eth", 3) == 0) return WAN_L2_ETH;
  if (strncmp(l2type, "dsl", 3) == 0) return WAN_L2_DSL;
  if (strncmp(l2type, "serial", 6) == 0) return WAN_L2_SERIAL;
  return WAN_L2_OTHER;
}

// Every number except 2 falls to DSL, so callers must refuse numbers above 2 first; otherwise
// WANDevice 3 would list the DSL instances a second time.
int wanted_class(int dev) { return dev == 2 ? WAN_L2_ETH : WAN_L2_DSL; }

// The wan numbers in devmgr-0's order, at most DEV_INST_SLOTS of them.
bool wan_ids(int *ids, int *count) {
  *count = 0;
  // True with a count of 0 means there are no wan instances; false means the list could not be
  // read. Callers that treat the two differently must test the result, not the count.
  return get_devmgr_instance_ids(ids, count, "wan", "wan-") == 0;
}

// A WANConnectionDevice is numbered by its wan instance's own number plus
// one, so a number stays its instance's whatever is deleted before it.
int number_of_id(int id) { return id + 1; }

// The orch number of WANConnectionDevice conndev of dev, or -1.
int lookup(int dev, int conndev) {
  if (dev > 2 || conndev < 1) return -1;
  int ids[DEV_INST_SLOTS], count = 0;
  if (!wan_ids(ids, &count)) return -1;
  for (int k = 0; k < count; ++k) {
    if (number_of_id(ids[k]) != conndev) continue;
    int cls;
    // The number alone picks the instance and the class then decides whether it is under dev. For
    // dev 2, conndev 4 the match is wan-3: an l2type starting with "eth" returns 3, and "dsl"
    // returns -1 because that instance is WANDevice 1's.
    if (get_wan_l2type(&cls, ids[k]) != 0 || cls != wanted_class(dev)) return -1;
    return ids[k];
  }
  return -1;
}

// WAN_NAME_SIZE is enough for any 32-bit n: four characters of "wan-", at most eleven for the
// number and its sign, and the terminator make 16.
void name_of(int n, char *out, size_t size) { snprintf(out, size, "wan-%d", n); }

// The first wan instance of dev's class in devmgr-0's order (WAN_NAME_SIZE
// bytes); 0 or -1.
int first_of_class(int dev, char *name) {
  int ids[DEV_INST_SLOTS], count = 0;
  if (dev > 2 || !wan_ids(ids, &count)) return -1;
  for (int k = 0; k < count; ++k) {
    int cls;
    // An unreadable class ends the search. Skipping it could pass off a later instance as the
    // first of its class.
    if (get_wan_l2type(&cls, ids[k]) != 0) return -1;
    if (cls != wanted_class(dev)) continue;
    name_of(ids[k], name, WAN_NAME_SIZE);
    return 0;
  }
  return -1;
}

// The two sets share no member, which is what limits a device to one connection object. A bridge
// counts as IP, and a link type in neither set, the empty one included, has no connection object.
bool is_ppp(const std::string &t) { return t == "pppoa" || t == "pppoe"; }
bool is_ip(const std::string &t) { return t == "bridge" || t == "static" || t == "dhcp"; }

// Link type of (locate[0], locate[1]) into a string; false on a failed lookup.
bool linktype_at(const int *locate, std::string *out) {
  if (!locate) return false;
  char buf[32];
  if (get_WAN_linktype_of_WANDevice(locate[0], locate[1], buf, sizeof buf) != 0) return false;
  *out = buf;
  return true;
}

int no_sources(void *value) {
  // For DEV_OP_NOTI the value is a dev_noti_sources and not a parameter value; a count of 0
  // reports that nothing signals a change.
  if (value) static_cast<dev_noti_sources *>(value)->count = 0;
  return 0;
}

// The number of connection objects of one kind: get, set refused, one
// source "EVT_WAN_TYPE_CHANGED" of the wan instance.
int conn_number(int op, void *value, int *locate, bool ppp, const char *unwritable) {
  // What value points to depends on op: a dev_noti_sources for DEV_OP_NOTI, an int32_t for a get.
  // With link type "dhcp" a get stores 1 for the IP count and 0 for the PPP count.
  if (!value || !locate) return -1;
  if (op == DEV_OP_SET) {
    printf("%s\n", unwritable);
    fflush(stdout);
    return -1;
  }
  if (op == DEV_OP_NOTI) {
    char name[WAN_NAME_SIZE];
    if (get_WAN_name_of_WANDevice(locate[0], locate[1], name, sizeof name) != 0) return -1;
    return dev_noti_source(value, name, "EVT_WAN_TYPE_CHANGED");
  }
  std::string t;
  if (!linktype_at(locate, &t)) return -1;
  *static_cast<int32_t *>(value) = (ppp ? is_ppp(t) : is_ip(t)) ? 1 : 0;
  return 0;
}

int access_type(int op, void *value, int *locate) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return no_sources(value);
  // The answer follows from the WANDevice number alone; no wan instance is asked, so it succeeds
  // even when the device has none.
  if (op != DEV_OP_GET || !locate || locate[0] > 2) return -1;
  snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", locate[0] == 2 ? "Ethernet" : "DSL");
  return 0;
}

// The default connection's path into buf (WAN_PARA_SIZE bytes), tail after it.
int wan_para(char *buf, const char *tail) {
  // There are two ways to choose: if route-0 names a default connection, only that instance can
  // match; if it names none, the first enabled instance wins. The buffer must hold WAN_PARA_SIZE
  // bytes.
  if (!buf) return -1;
  std::string preferred;
  {
    std::string alias;
    Request_s *r = RequestGenerateHead(REQ_GET, "route-0", "alias_default_gw", nullptr, nullptr);
    if (r && RequestSend(r) == REQ_OK && r->pstResponse && r->pstResponse->value) alias = r->pstResponse->value;
    RequestFree(r);
    // The default-connection list holds names joined by commas: the first leads.
    preferred = alias.substr(0, alias.find(','));
    // Instance names have at most 15 characters plus the terminator, so the preferred name is cut
    // to the same length before it is compared.
    if (preferred.size() > WAN_NAME_SIZE - 1) preferred.resize(WAN_NAME_SIZE - 1);
  }
  int ids[DEV_INST_SLOTS], count = 0;
  if (!wan_ids(ids, &count)) count = 0;
  // The outer loop runs over the WANDevices, so a DSL instance is chosen before an Ethernet one
  // even if devmgr-0 lists the Ethernet one first.
  for (int dev = 1; dev <= 2; ++dev) {
    for (int k = 0; k < count; ++k) {
      int cls;
      if (get_wan_l2type(&cls, ids[k]) != 0) {
        snprintf(buf, WAN_PARA_SIZE, "%s%s", kFallbackPath, tail);
        return -1;
      }
      if (cls != wanted_class(dev)) continue;
      const int j = number_of_id(ids[k]);
      char name[WAN_NAME_SIZE];
      name_of(ids[k], name, sizeof name);
      if (!preferred.empty()) {
        // A default connection that matches no listed DSL or Ethernet instance does not lead to
        // the enabled test; the loops run out and the fallback path is written.
        if (preferred != name) continue;
      } else {
        std::string enabled;
        if (!get_text(name, "enabled", &enabled)) return -1;
        if (enabled != "1") continue;
      }
      char linktype[32];
      if (get_WAN_linktype_of_WANDevice(dev, j, linktype, sizeof linktype) != 0) {
        snprintf(buf, WAN_PARA_SIZE, "%s%s", kFallbackPath, tail);
        return -1;
      }
      // For wan-1 of class Ethernet with link type "dhcp" and the address tail, this gives
      // InternetGatewayDevice.WANDevice.2.WANConnectionDevice.2.WANIPConnection.1.ExternalIPAddress.
      // Any link type not starting with "pppo" is written as an IP connection.
      snprintf(buf, WAN_PARA_SIZE, "InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.%s.%d%s", dev, j,
               strncmp(linktype, "pppo", 4) == 0 ? "WANPPPConnection" : "WANIPConnection", 1, tail);
      return 0;
    }
  }
  // No device qualifies: the Inform still names a connection object.
  snprintf(buf, WAN_PARA_SIZE, "%s%s", kFallbackPath, tail);
  return 0;
}

// Reads "Word.N" at *p (Word in any case, N 1 to 99999) and moves past it.
bool read_step(const char **p, const char *word, int *number) {
  size_t len = strlen(word);
  // The dot must follow the word at once, so a longer name with the same start is refused. *p
  // moves only on success, which lets wan_parse_path try a second word at the same place.
  if (strncasecmp(*p, word, len) != 0 || (*p)[len] != '.') return false;
  const char *d = *p + len + 1;
  int n = 0, digits = 0;
  // Up to six digits are read so that a number that is too long is noticed: 100000 ends with
  // digits at 6 and is refused. The cap also keeps n below 1000000, so it cannot overflow.
  while (isdigit(static_cast<unsigned char>(*d)) && digits < 6) {
    n = n * 10 + (*d++ - '0');
    ++digits;
  }
  if (digits == 0 || digits > 5 || n < 1) return false;
  *number = n;
  *p = d;
  return true;
}

}  // namespace

// Success only means that an l2type was read. An unknown type also returns 0, with WAN_L2_OTHER,
// so callers must still compare the class.
int get_wan_l2type(int *cls, int n) {
  char name[WAN_NAME_SIZE];
  name_of(n, name, sizeof name);
  std::string l2type;
  if (!cls || !get_text(name, "l2type", &l2type)) {
    trace("Layer 2 type query failed");
    return -1;
  }
  *cls = class_of(l2type.c_str());
  return 0;
}

int get_WAN_count_of_WANDevice(int dev) {
  if (dev > 2) return 0;
  int ids[DEV_INST_SLOTS], count = 0;
  if (!wan_ids(ids, &count) || count == 0) return 0;
  int want = wanted_class(dev), seen = 0;
  for (int k = 0; k < count; ++k) {
    int cls;
    // One unreadable class makes the whole count 0, so a partial count is never returned.
    if (get_wan_l2type(&cls, ids[k]) != 0) return 0;
    if (cls == want) ++seen;
  }
  return seen;
}

int get_WAN_name_of_WANDevice(int dev, int conndev, char *name, int size) {
  if (!name || size <= 0) return -1;
  int n = lookup(dev, conndev);
  if (n < 0) return -1;
  name_of(n, name, static_cast<size_t>(size));
  return 0;
}

int get_WAN_id_of_WANDevice(int dev, int conndev, int *n) {
  int id = lookup(dev, conndev);
  if (id < 0 || !n) return -1;
  *n = id;
  return 0;
}

int get_WAN_linktype_of_WANDevice(int dev, int conndev, char *linktype, int length) {
  char name[WAN_NAME_SIZE];
  if (!linktype || length <= 0 || get_WAN_name_of_WANDevice(dev, conndev, name, sizeof name) != 0) return -1;
  Request_s *r = RequestGenerateHead(REQ_GET, name, "linktype", nullptr, nullptr);
  if (!r) return -1;
  if (RequestSend(r) != REQ_OK) {
    RequestFree(r);
    trace("@@@ Count WAN IP objects failed ");
    return -1;
  }
  // A reply without a value gives an empty link type and success, unlike get_text, which would
  // fail. dev_WANX_ConnectionType relies on this to report "Unconfigured".
  const char *v = r->pstResponse && r->pstResponse->value ? r->pstResponse->value : "";
  // The copy has to come before RequestFree, because v may point into the reply.
  snprintf(linktype, static_cast<size_t>(length), "%s", v);
  RequestFree(r);
  return 0;
}

int GetWanEntities(const char *wan, char *pvc, char *rfc2684, char *wan_vlan, char *pppox, char *stat,
                   char *dhcpc) {
  if (!wan) return 0;
  Request_s *r = RequestGenerateHead(REQ_GET, wan, "entities", nullptr, nullptr);
  if (!r) return 0;
  (void)RequestSend(r);  // a failed send answers no entity
  // The order here must match outs below, since one index picks both the class name and the buffer
  // it fills.
  const char *classes[] = {"pvc", "rfc2684", "wan_vlan", "pppox", "static", "dhcpc"};
  char *outs[] = {pvc, rfc2684, wan_vlan, pppox, stat, dhcpc};
  for (int c = 0; c < 6; ++c) {
    if (!outs[c]) continue;
    // Entities are found by their full key, such as "wan-0:entities.pvc", and the first match
    // wins. As a missing class leaves its buffer alone, callers that test for an entity set the
    // buffer to an empty string beforehand.
    std::string want = std::string(wan) + ":entities." + classes[c];
    for (Response_s *e = r->pstResponse; e; e = e->next) {
      if (e->key && e->value && want == e->key) {
        snprintf(outs[c], WAN_NAME_SIZE, "%s", e->value);
        break;
      }
    }
  }
  RequestFree(r);
  return 0;
}

int get_WAN_conn_entity(int dev, int conndev, char *entity) {
  char name[WAN_NAME_SIZE], linktype[32];
  if (!entity || get_WAN_name_of_WANDevice(dev, conndev, name, sizeof name) != 0 ||
      get_WAN_linktype_of_WANDevice(dev, conndev, linktype, sizeof linktype) != 0)
    return -1;
  std::string t = linktype, filter;
  // A bridge has no connection entity, so an empty name is a success here. For other link types an
  // empty name comes with -1.
  if (t == "bridge") {
    entity[0] = '\0';
    return 0;
  }
  if (is_ppp(t))
    filter = std::string(name) + ":entities.pppox";
  else if (t == "dhcp")
    filter = std::string(name) + ":entities.dhcpc";
  else if (t == "static")
    filter = std::string(name) + ":entities.static";
  Request_s *r = RequestGenerateHead(REQ_GET, name, "entities", nullptr, filter.c_str());
  if (!r) return -1;
  if (RequestSend(r) != REQ_OK) {
    RequestFree(r);
    trace("@@@ Count WAN IP objects failed ");
    return -1;
  }
  int rc = -1;
  // An unlisted link type leaves the filter empty, and then the reply is ignored, because its
  // first value could be an entity of any class.
  if (!filter.empty() && r->pstResponse && r->pstResponse->value) {
    snprintf(entity, WAN_NAME_SIZE, "%s", r->pstResponse->value);
    rc = 0;
  } else {
    entity[0] = '\0';
  }
  RequestFree(r);
  return rc;
}

int get_WAN_l2device_of_WANDevice(int dev, char *l2device) {
  char name[WAN_NAME_SIZE];
  std::string v;
  // The layer 2 device is read from the first instance of dev's class only, so the call fails for
  // a WANDevice without instances.
  if (!l2device || first_of_class(dev, name) != 0 || !get_text(name, "l2device", &v)) return -1;
  snprintf(l2device, WAN_NAME_SIZE, "%s", v.c_str());
  return 0;
}

int wan_number_of_name(const char *wan) {
  int n = -1, used = 0;
  // %n is not counted in sscanf's result, so 1 means the number was read, and used then shows
  // where it ended: "wan-3" gives 4 and "wan-3x" gives 0. The limit of 99998 keeps the result
  // within the 99999 that read_step accepts.
  if (!wan || sscanf(wan, "wan-%d%n", &n, &used) != 1 || wan[used] != '\0' || n < 0 || n > 99998) return 0;
  return number_of_id(n);
}

int wan_locate_of_name(const char *wan, int *dev, int *conndev) {
  if (!wan || !dev || !conndev) return -1;
  int ids[DEV_INST_SLOTS], count = 0;
  if (!wan_ids(ids, &count)) return -1;
  for (int k = 0; k < count; ++k) {
    char name[WAN_NAME_SIZE];
    name_of(ids[k], name, sizeof name);
    // Whole names are compared with those of the listed instances, so an instance that does not
    // exist fails here, though wan_number_of_name would still give it a number.
    if (strcmp(name, wan) != 0) continue;
    int cls;
    if (get_wan_l2type(&cls, ids[k]) != 0 || (cls != WAN_L2_DSL && cls != WAN_L2_ETH)) return -1;
    *dev = cls == WAN_L2_ETH ? 2 : 1;
    *conndev = number_of_id(ids[k]);
    return 0;
  }
  return -1;
}

const char *wan_conn_object(const char *linktype) {
  const std::string t = linktype ? linktype : "";
  return is_ppp(t) ? "WANPPPConnection" : is_ip(t) ? "WANIPConnection" : nullptr;
}

int wan_parse_path(const char *path, WanPath_s *out) {
  if (!path || !out) return -1;
  const char *p = path;
  if (strncasecmp(p, "InternetGatewayDevice.", 22) == 0) p += 22;
  // The result is built in a local copy and stored only once the whole path has been accepted, so
  // *out is unchanged on failure.
  WanPath_s w = {0, 0, WAN_CONN_NONE, 0};
  if (!read_step(&p, "WANDevice", &w.dev)) return -1;
  if (*p++ != '.' || !read_step(&p, "WANConnectionDevice", &w.conndev)) return -1;
  // A dot with text after it must start a connection object; a dot at the very end is left for the
  // check below. "WANDevice.1.WANConnectionDevice.2." therefore parses with WAN_CONN_NONE.
  if (*p == '.' && p[1] != '\0') {
    ++p;
    if (read_step(&p, "WANIPConnection", &w.conn))
      w.kind = WAN_CONN_IP;
    else if (read_step(&p, "WANPPPConnection", &w.conn))
      w.kind = WAN_CONN_PPP;
    else
      return -1;
  }
  if (*p == '.') ++p;
  if (*p != '\0') return -1;
  *out = w;
  return 0;
}

int wan_name_of_path(const char *path, char *name) {
  WanPath_s w;
  if (!name || wan_parse_path(path, &w) != 0 || w.dev > 2) return -1;
  if (w.kind != WAN_CONN_NONE) {
    int at[4] = {w.dev, w.conndev, 0, 0};
    std::string t;
    // Only connection object 1 can exist, and its kind must fit the current link type: a
    // WANPPPConnection path to a "dhcp" instance is refused.
    if (w.conn != 1 || !linktype_at(at, &t)) return -1;
    if (w.kind == WAN_CONN_PPP ? !is_ppp(t) : !is_ip(t)) return -1;
  }
  return get_WAN_name_of_WANDevice(w.dev, w.conndev, name, WAN_NAME_SIZE);
}

int get_wanconndev_instance(int *list, int *locate) {
  if (!list || !locate) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  int ids[DEV_INST_SLOTS], count = 0;
  if (locate[0] > 2) return 0;
  // A list orch did not answer is no list: the table stays as it was.
  if (read_devmgr_instance_ids(ids, &count, "wan", "wan-") != 0) return -1;
  int listed = 0;
  for (int k = 0; k < count; ++k) {
    int cls;
    if (get_wan_l2type(&cls, ids[k]) != 0) {
      // Numbers already entered are cleared again, so a failure never leaves a partial list
      // behind.
      for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
      return -1;
    }
    if (cls == wanted_class(locate[0])) list[listed++] = number_of_id(ids[k]);
  }
  return 0;
}

int get_wanipconn_instance(int *list, int *locate) {
  if (!list || !locate) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  std::string t;
  if (!linktype_at(locate, &t)) return -1;
  // A PPP or unknown link type is an empty list with success; -1 is kept for a device or link type
  // that could not be looked up.
  if (is_ip(t)) list[0] = 1;
  return 0;
}

int get_wanpppconn_instance(int *list, int *locate) {
  if (!list || !locate) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) list[i] = 0;
  char name[WAN_NAME_SIZE];
  if (get_WAN_name_of_WANDevice(locate[0], locate[1], name, sizeof name) != 0) return -1;
  Request_s *r = RequestGenerateHead(REQ_GET, name, "linktype", nullptr, nullptr);
  if (!r) return -1;
  if (RequestSend(r) != REQ_OK) {
    RequestFree(r);
    trace("@@@ Count WAN IP objects failed ");
    printf("#### %s:%d\n", __func__, __LINE__);
    fflush(stdout);
    return -1;
  }
  // A reply without a value leaves the list empty and still returns 0.
  if (r->pstResponse && r->pstResponse->value && is_ppp(r->pstResponse->value)) list[0] = 1;
  RequestFree(r);
  return 0;
}

int dev_WAN_WANnum(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (op != DEV_OP_GET || !locate) return -1;
  *static_cast<int32_t *>(value) = get_WAN_count_of_WANDevice(locate[0]);
  return 0;
}

int dev_WANConnectionDev_PPPConnectionNumber(int op, void *value, int *locate, char **, int) {
  return conn_number(op, value, locate, true, "WANPPPConnectionDeviceNumberOfEntries is unwritable");
}

int dev_WANConnectionDev_IPConnectionNumber(int op, void *value, int *locate, char **, int) {
  return conn_number(op, value, locate, false, "WANIPConnectionDeviceNumberOfEntries is unwritable");
}

int dev_WANCommon_If_WANAccessType(int op, void *value, int *locate, char **, int) {
  return access_type(op, value, locate);
}

int dev_WANConnectionDev_If_WANAccessType(int op, void *value, int *locate, char **, int) {
  return access_type(op, value, locate);
}

int dev_WANCommon_If_MaximumActiveConnections(int op, void *value, int *, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (op != DEV_OP_GET) return -1;
  *static_cast<int32_t *>(value) = WAN_MAX_ACTIVE;
  return 0;
}

int dev_WANCommon_If_NumberOfActiveConnections(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (op != DEV_OP_GET || !locate) return -1;
  auto *out = static_cast<int32_t *>(value);
  *out = 0;
  if (locate[0] > 2) return 0;
  int ids[DEV_INST_SLOTS], count = 0;
  if (!wan_ids(ids, &count)) return 0;
  int want = wanted_class(locate[0]), active = 0;
  for (int k = 0; k < count; ++k) {
    int cls;
    if (get_wan_l2type(&cls, ids[k]) != 0) return 0;
    if (cls != want) continue;
    char name[WAN_NAME_SIZE];
    name_of(ids[k], name, sizeof name);
    std::string enabled;
    int v = 0;
    // An instance counts when its "enabled" setting parses as 1; the state of the link is not
    // asked. A failed query here leaves out just this instance, while an unreadable class above
    // makes the whole result 0.
    if (get_text(name, "enabled", &enabled) && dev_parse_int(enabled.c_str(), &v) == 0 && v == 1) ++active;
  }
  *out = active;
  return 0;
}

int dev_get_wan_para_without_ip(char *buf) { return wan_para(buf, ""); }

int dev_get_wan_para(char *buf) { return wan_para(buf, kExternalIp); }
