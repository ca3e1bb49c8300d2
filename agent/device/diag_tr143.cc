// DownloadDiagnostics and UploadDiagnostics: the test parameters and
// results tr143-0 keeps per operation, the request that selects one for the
// session's apply, and the transports the manager offers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "TRF_param.h"
#include "dev_common.h"
#include "dev_items.h"
#include "diag.h"
#include "gw/tr143limits.h"
#include "kept_last.h"
#include "wan_if.h"
#include "wan_map.h"

using namespace devitems;

namespace {

const char kModule[] = "tr143-0";
const size_t kPathMax = 256;
const size_t kIfnameMax = 15;

enum Op { DOWN, UP };
const char *const kOps[] = {"Download", "Upload"};

const char *text_of(void *value) { return value ? static_cast<const char *>(value) : ""; }

std::string key_of(Op op, const char *key) { return std::string(kOps[op]) + "." + key; }

void trace(const char *fn, int line, const char *what = nullptr) {
  if (what)
    Say("!!!!!!!! %s:%d, %s\n", fn, line, what);
  else
    Say("!!!!!!!! %s:%d\n", fn, line);
}

// Op 2: the settings path the manager names when another requester changes it.
int source(void *value, const std::string &key) {
  return dev_noti_source(value, kModule, ("settings/" + key).c_str());
}

// The key's value: 0, or -1 when the request failed or had no item.
int fetch(const std::string &key, std::string *out) {
  return Fetch(kModule, REQ_GET, key.c_str(), nullptr, nullptr, out) == kValue ? 0 : -1;
}

// tr143-0 takes a test parameter into the test at once, transaction or
// not: under the check of values nothing is sent, the setters judge a value
// as tr143-0 would.
int store(const std::string &key, const std::string &text) {
  return RequestProbing() ? 0 : Store(kModule, key.c_str(), text.c_str());
}

void queue_apply() {
  if (!RequestProbing()) QueueApply(kModule);
}

// A text the manager keeps: read-only ones refuse writes without a request.
int text_result(int op, void *value, const std::string &key) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return source(value, key);
  if (op == DEV_OP_SET) return -1;
  std::string text;
  if (fetch(key, &text) != 0) return -1;
  PutText(value, text);
  return 0;
}

// An unsigned number: empty reads 0; settable ones (below their limit, when
// one is given) write "%u" and queue the apply.
int number(int op, void *value, const std::string &key, bool settable, uint32_t limit = 0) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return source(value, key);
  if (op == DEV_OP_SET) {
    if (!settable) return -1;
    uint32_t v;
    memcpy(&v, value, sizeof v);
    if (limit && v >= limit) return -2;
    // The number as it reads: nothing written, no apply (the check asks
    // tr143-0 nothing).
    std::string now;
    if (!RequestProbing() && fetch(key, &now) == 0 &&
        (now.empty() ? 0 : static_cast<uint32_t>(strtoll(now.c_str(), nullptr, 10))) == v)
      return 0;
    if (store(key, std::to_string(v)) != 0) return -1;
    queue_apply();
    return 0;
  }
  std::string text;
  if (fetch(key, &text) != 0) return -1;
  dev_put_u32(value, text.empty() ? 0 : static_cast<uint32_t>(strtoll(text.c_str(), nullptr, 10)));
  return 0;
}

void route_by_default(Op which);

// A request selects the operation and starts its test at the session's
// apply: written last, once nothing else of the request can fail.
int state(int op, void *value, Op which) {
  static KeptLast kept[2];
  const std::string key = key_of(which, "DiagnosticsState");
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return source(value, key);
  if (op == DEV_OP_DONE)
    return kept[which].Done(value, nullptr, [&](const std::string &) {
      if (!RequestProbing()) route_by_default(which);
      if (store(key, "Requested") != 0 || store("Operation", kOps[which]) != 0) return -1;
      queue_apply();
      return 0;
    });
  if (op == DEV_OP_SET) {
    if (strcmp(text_of(value), "Requested") != 0) return -2;
    return kept[which].Keep(nullptr, "Requested");
  }
  std::string text;
  if (fetch(key, &text) != 0) return -1;
  PutText(value, text.empty() ? "None" : text);
  return 0;
}

// The transport follows from the URL's start; an empty URL (as read before
// any was set) keeps the transport.
int url(int op, void *value, Op which) {
  const std::string key = key_of(which, "URL");
  if (op != DEV_OP_SET) return text_result(op, value, key);
  const char *text = text_of(value);
  const char *transport = !strncasecmp(text, "http", 4) ? "HTTP" : !strncasecmp(text, "ftp", 3) ? "FTP" : nullptr;
  if ((!transport && text[0]) || strlen(text) > gw::kTr143UrlMax) return -2;
  std::string now;
  if (!RequestProbing() && fetch(key, &now) == 0 && now == text) return 0;  // as it reads: nothing written
  if ((transport && store(key_of(which, "TransportType"), transport) != 0) || store(key, text) != 0) return -1;
  queue_apply();
  return 0;
}

// The Linux interface of a wan instance: its PPP link's, its VLAN's, else
// (a connection routed without PPP over ATM) its rfc2684 link's.
int wan_ifname(const char *wan, std::string *ifname) {
  char rfc[WAN_NAME_SIZE] = "", vlan[WAN_NAME_SIZE] = "", pppox[WAN_NAME_SIZE] = "";
  GetWanEntities(wan, nullptr, rfc, vlan, pppox, nullptr, nullptr);
  int rc;
  if (pppox[0])
    rc = Fetch(pppox, REQ_QUERY, "state", nullptr, (std::string(pppox) + ":state.interface").c_str(), ifname, true);
  else if (vlan[0] || rfc[0])
    rc = Fetch(vlan[0] ? vlan : rfc, REQ_QUERY, "iface", nullptr, nullptr, ifname, true);
  else
    return -1;
  if (rc != kValue || ifname->empty()) return -1;
  ifname->resize(std::min(ifname->size(), kIfnameMax));
  return 0;
}

// The wan instance a connection object's path names in the parameter tree
// (the caller of a set holds the tree).
int wan_of_path(const std::string &given, char *wan) {
  if (given.size() > kPathMax) return -1;
  std::string path = given.back() == '.' ? given : given + ".";
  TR_object *obj = object_search(path.c_str());
  if (!obj) return -1;
  if (obj->parent && strcmp(obj->parent->name, "WANPPPConnection") != 0 &&
      strcmp(obj->parent->name, "WANIPConnection") != 0)
    return -1;
  return get_WAN_name_of_WANDevice(obj->locate[0], obj->locate[1], wan, WAN_NAME_SIZE);
}

// The wan instance of the default connection: the first of route-0's
// list ("wan-1,wan-0").
int default_wan(char wan[WAN_NAME_SIZE]) {
  std::string gw;
  if (Fetch("route-0", REQ_GET, "default_gw", nullptr, nullptr, &gw) != kValue) return -1;
  gw = gw.substr(0, gw.find(','));
  if (gw.empty() || gw.size() >= WAN_NAME_SIZE) return -1;
  snprintf(wan, WAN_NAME_SIZE, "%s", gw.c_str());
  return 0;
}

// A test whose Interface is empty (never set, or set so) goes out on the
// default connection of the moment it is requested, as the routing would
// send it. Without one the interface stays as it is, and a test that
// cannot start ends at once in tr143-0.
void route_by_default(Op which) {
  std::string path, ifname;
  char wan[WAN_NAME_SIZE];
  if (fetch(key_of(which, "InterfaceParamPath"), &path) != 0 || !path.empty()) return;
  if (default_wan(wan) == 0 && wan_ifname(wan, &ifname) == 0) store(key_of(which, "Interface"), ifname);
}

int iface(int op, void *value, Op which, const char *fn) {
  const std::string key = key_of(which, "InterfaceParamPath");
  if (op != DEV_OP_SET) return text_result(op, value, key);
  const std::string given = text_of(value);
  // The path and the interface it names as they read: nothing written, no
  // apply. The same path whose connection now has another interface is
  // written again.
  std::string now, now_ifname;
  const bool read = fetch(key, &now) == 0 && now == given;
  std::string ifname;
  if (given == "br0.1") {
    ifname = given;
  } else {
    char wan[WAN_NAME_SIZE] = "";
    if (given.empty()) {
      if (default_wan(wan) != 0) {
        trace(fn, __LINE__, "default_gw");
        return read ? 0 : -1;
      }
    } else if (wan_of_path(given, wan) != 0) {
      trace(fn, __LINE__, given.c_str());
      return read ? 0 : -1;
    }
    if (wan_ifname(wan, &ifname) != 0) {
      trace(fn, __LINE__, wan);
      return read ? 0 : -1;
    }
  }
  if (read && fetch(key_of(which, "Interface"), &now_ifname) == 0 && now_ifname == ifname) return 0;
  trace(fn, __LINE__, ifname.c_str());
  if (store(key, given) != 0 || store(key_of(which, "Interface"), ifname) != 0) return -1;
  if (!(which == UP && given == "br0.1")) queue_apply();
  return 0;
}

int transports(int op, void *value, const char *name) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return source(value, name);
  if (op == DEV_OP_SET) return -1;
  Items items;
  if (FetchAll(kModule, REQ_QUERY, "transport_types", nullptr, &items) != 0 || items.empty() ||
      items[0].second.empty())
    return -1;
  std::string joined;
  for (const auto &kv : items) joined += (joined.empty() ? "" : ",") + kv.second;
  PutText(value, joined);
  return 0;
}

}  // namespace

int dev_tr143_DownDiagnosticsState(int op, void *value, int *, char **, int) { return state(op, value, DOWN); }
int dev_tr143_UpDiagnosticsState(int op, void *value, int *, char **, int) { return state(op, value, UP); }
int dev_tr143_DownURL(int op, void *value, int *, char **, int) { return url(op, value, DOWN); }
int dev_tr143_UpURL(int op, void *value, int *, char **, int) { return url(op, value, UP); }

int dev_tr143_DownInterface(int op, void *value, int *, char **, int) {
  return iface(op, value, DOWN, "dev_tr143_DownInterface");
}

int dev_tr143_UpInterface(int op, void *value, int *, char **, int) {
  return iface(op, value, UP, "dev_tr143_UpInterface");
}

int dev_tr143_DownDSCP(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(DOWN, "DSCP"), true, gw::kTr143DscpEnd);
}

int dev_tr143_UpDSCP(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(UP, "DSCP"), true, gw::kTr143DscpEnd);
}

int dev_tr143_DownEthernetPriority(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(DOWN, "EthernetPriority"), true, gw::kTr143PriorityEnd);
}

int dev_tr143_UpEthernetPriority(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(UP, "EthernetPriority"), true, gw::kTr143PriorityEnd);
}

int dev_tr143_UpTestFileLength(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(UP, "TestFileLength"), true);
}

int dev_tr143_DownROMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(DOWN, "ROMTime"));
}

int dev_tr143_UpROMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(UP, "ROMTime"));
}

int dev_tr143_DownBOMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(DOWN, "BOMTime"));
}

int dev_tr143_UpBOMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(UP, "BOMTime"));
}

int dev_tr143_DownEOMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(DOWN, "EOMTime"));
}

int dev_tr143_UpEOMTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(UP, "EOMTime"));
}

int dev_tr143_DownTCPOpenRequestTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(DOWN, "TCPOpenRequestTime"));
}

int dev_tr143_UpTCPOpenRequestTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(UP, "TCPOpenRequestTime"));
}

int dev_tr143_DownTCPOpenResponseTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(DOWN, "TCPOpenResponseTime"));
}

int dev_tr143_UpTCPOpenResponseTime(int op, void *value, int *, char **, int) {
  return text_result(op, value, key_of(UP, "TCPOpenResponseTime"));
}

int dev_tr143_DownTestBytesReceived(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(DOWN, "TestBytesReceived"), false);
}

int dev_tr143_DownTotalBytesReceived(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(DOWN, "TotalBytesReceived"), false);
}

int dev_tr143_UpTotalBytesSent(int op, void *value, int *, char **, int) {
  return number(op, value, key_of(UP, "TotalBytesSent"), false);
}

int dev_tr143_DownloadTransports(int op, void *value, int *, char **, int) {
  return transports(op, value, "DownloadTransports");
}

int dev_tr143_UploadTransports(int op, void *value, int *, char **, int) {
  return transports(op, value, "UploadTransports");
}
