// LANConfigSecurity, the web users and the MAC filter: passwords go to
// webui-0 and sysmgr-0 and take effect with "apply_user_info"; the filter
// list is replaced whole in security-0 and applied with "FWL.apply" "mac".
#include "lan_security.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "dev_common.h"
#include "dev_req.h"
#include "gw/shellarg.h"
#include "kept_last.h"

static_assert(std::is_same<decltype(&dev_LAN_ConfigPassword), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_MACFilter_MACAddressList), dev_param_fn>::value, "parameter shape");

namespace {

const char kSec[] = "security-0";
const char kUserApply[] = "sysmgr-0:apply_user_info";

void trace(int line) {
  fprintf(stderr, "@@@@%s:%d\n", __FILE__, line);
  fflush(stderr);
}

// A web user's new password. The manager keeps the value as given, so the
// new password goes alone: a composed "passwordold:...;password:..." text
// would become the password itself.
int user_password(int op, void *value) {
  if (op == DEV_OP_GET) {
    if (!value) return -1;
    static_cast<char *>(value)[0] = '\0';
    return 0;
  }
  if (op != DEV_OP_SET || !value) return -1;
  if (dev_req_set("webui-0", "password", static_cast<const char *>(value), 1) != 0) return -1;
  return RequestQueueApply("sysmgr-0", kUserApply, nullptr) == 0 ? 0 : -1;
}

// The user name both members pass: with it the enabled flag is the first
// user's.
const char kUser[] = "";

int user_enabled(int op, void *value) {
  trace(__LINE__);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    DevItems items;
    if (dev_req_all("webui-0", REQ_QUERY, "username_list", nullptr, &items) != 0) return -1;
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      if (items[i].second.compare(0, strlen(kUser), kUser) != 0) continue;
      const auto &next = items[i + 1];
      if (next.first.compare(0, 15, "webui-0:enabled") != 0 || next.second.empty()) return -1;
      *static_cast<int *>(value) = next.second[0] == 'y' || next.second[0] == 'Y' ? 1 : 0;
      return 0;
    }
    return -1;
  }
  if (op != DEV_OP_SET) return -1;
  char text[128];
  snprintf(text, sizeof text, "username:%s;enabled:%s;", kUser, *static_cast<int *>(value) ? "yes" : "no");
  if (dev_req_set("webui-0", "enabled", text, 1) != 0) return -1;
  return RequestQueueApply("sysmgr-0", kUserApply, nullptr) == 0 ? 0 : -1;
}

// Exactly six hexadecimal pairs joined by ':': anything after them would
// reach the filter's rule line.
bool valid_mac(const std::string &mac) { return gw_valid_mac(mac.c_str()) != 0; }

// The addresses of a list: the commas neither first nor last, plus one;
// parts beyond that count are ignored. An empty list holds none.
std::vector<std::string> split_macs(const std::string &list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t count = 1;
  for (size_t i = 1; i + 1 < list.size(); ++i)
    if (list[i] == ',') ++count;
  size_t start = 0;
  while (out.size() < count) {
    size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  while (out.size() < count) out.emplace_back();
  return out;
}

// The list replaced whole: flushed, then every address added.
int write_mac_list(const std::string &list) {
  printf("New mac filter list is %s\n", list.c_str());
  Request_s *chain = RequestGenerateHead(REQ_SET, kSec, "FWL.macfilter.flush_list", nullptr, nullptr);
  if (!chain) {
    printf("Can't generate request for setting macfilter flush");
    fflush(stdout);
    return -1;
  }
  int bad = 0;
  for (const std::string &mac : split_macs(list))
    bad |= RequestAdd(chain, REQ_SET, kSec, "FWL.macfilter.add_mac", mac.c_str(), nullptr);
  int rc = bad ? -1 : (RequestSend(chain) == REQ_OK ? 0 : -1);
  RequestFree(chain);
  if (rc != 0) {
    printf("An error occured while sending the set message to manager for mac filter enable");
    fflush(stdout);
    return -1;
  }
  return RequestQueueApply(kSec, "security-0:FWL.apply", "mac") == 0 ? 0 : -1;
}

// The filter list as a read answers it (an answer without items reads
// empty); false when security-0 could not be asked.
bool read_mac_list(std::string *list, bool *answered) {
  DevItems items;
  list->clear();
  *answered = false;
  if (dev_req_all(kSec, REQ_GET, "FWL.macfilter.filtered", nullptr, &items) != 0) return false;
  *answered = !items.empty();
  for (const auto &item : items) {
    if (!list->empty()) *list += ',';
    *list += item.second.substr(0, 17);
  }
  return true;
}

} // namespace

int dev_LAN_ConfigPassword(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    dev_say("ConfigPassword is unreadable.\n");
    static_cast<char *>(value)[0] = '\0';
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  const char *password = static_cast<const char *>(value);
  Request_s *chain = RequestGenerateHead(REQ_SET, "webui-0", "password", password, nullptr);
  if (!chain) {
    dev_say("@@@ Unable to generate a request\n");
    return -1;
  }
  if (RequestAdd(chain, REQ_SET, "sysmgr-0", "password", password, nullptr) != 0) {
    RequestFree(chain);
    dev_say("@@@ Unable to add sysmgr request\n");
    return -1;
  }
  int rc = RequestSend(chain);
  RequestFree(chain);
  if (rc != REQ_OK) {
    dev_say("@@@ Unable to set password for WEBUI\n");
    return -1;
  }
  Request_s *apply = RequestGenerateHead(REQ_COMMAND, "sysmgr-0", "apply_user_info", nullptr, nullptr);
  if (!apply) {
    dev_say("@@@ Unable to generate a request for apply_user_info command\n");
    return -1;
  }
  rc = RequestSendNoSave(apply);
  RequestFree(apply);
  if (rc != REQ_OK) {
    dev_say("@@@ Unable to send apply_user_info command\n");
    return -1;
  }
  dev_say("Set ConfigPassword to success.\n");
  return 0;
}

int dev_LAN_AdminPassword(int op, void *value, int *, char **, int) { return user_password(op, value); }
int dev_LAN_GuestPassword(int op, void *value, int *, char **, int) { return user_password(op, value); }
int dev_LAN_AdminEnabled(int op, void *value, int *, char **, int) { return user_enabled(op, value); }
int dev_LAN_GuestEnabled(int op, void *value, int *, char **, int) { return user_enabled(op, value); }

int dev_MACFilter_Enable(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    std::string v;
    if (dev_req_first(kSec, REQ_GET, "FWL.settings", nullptr, "security-0:FWL.macfilter.enabled", &v) != 0) {
      dev_say("An error occured while getting the response for manager query mac filter enable");
      return 0;
    }
    printf("MAC filter enabled:%s\n", v.c_str());
    fflush(stdout);
    *static_cast<int *>(value) = atoi(v.c_str());
    return 0;
  }
  if (op != DEV_OP_SET) return -1;
  int v = *static_cast<int *>(value);
  printf("Set value for macfilter enable is %d\n", v);
  fflush(stdout);
  // The flag as it reads: nothing written, the filter not rebuilt.
  std::string now;
  if (dev_req_first(kSec, REQ_GET, "FWL.settings", nullptr, "security-0:FWL.macfilter.enabled", &now) == 0 &&
      atoi(now.c_str()) == v)
    return 0;
  char text[16];
  snprintf(text, sizeof text, "%d", v);
  text[1] = '\0';
  if (dev_req_set(kSec, "FWL.macfilter.enabled", text, 1) != 0) {
    dev_say("An error occured while sending the set message to manager for mac filter enable");
    return -1;
  }
  return RequestQueueApply(kSec, "security-0:FWL.apply", "mac") == 0 ? 0 : -1;
}

int dev_MACFilter_MACAddressList(int op, void *value, int *locate, char **, int) {
  // The flush and the adds are written last, once nothing else of the
  // request can fail: a list once flushed cannot be put back whole.
  static KeptLast kept;
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_DONE) return kept.Done(value, locate, write_mac_list);
  if (op == DEV_OP_SET) {
    const char *list = static_cast<const char *>(value);
    if (dev_mac_list_check(list) < 0) {
      printf("One of the MAC addresses didn't validate.\n");
      fflush(stdout);
      return -2;
    }
    // The list as it reads is neither flushed nor applied (the check,
    // which writes nothing, asks nothing).
    std::string now;
    bool answered = false;
    if (!RequestProbing() && read_mac_list(&now, &answered) && now == list) {
      kept.Drop(locate);
      return 0;
    }
    return kept.Keep(locate, list);
  }
  if (op != DEV_OP_GET) return -1;
  std::string list;
  bool answered = false;
  if (!read_mac_list(&list, &answered) || !answered) {
    dev_say("An error occured while getting the response for manager query mac filter enable");
    return 0;
  }
  char *out = static_cast<char *>(value);
  snprintf(out, DEV_VALUE_SIZE, "%s", list.c_str());
  printf("And the result is:%s\n", out);
  fflush(stdout);
  return 0;
}

int dev_mac_list_check(const char *list) {
  if (!list) return -1;
  std::vector<std::string> macs = split_macs(list);
  for (const std::string &mac : macs)
    if (!valid_mac(mac)) return -1;
  return static_cast<int>(macs.size());
}

int dev_MACFilter_NumberOfEntries(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (op == DEV_OP_GET && value) *static_cast<int *>(value) = 1;
  return 0;
}

int dev_MACFilter_SourceMACList(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return dev_no_sources(value);
  if (op == DEV_OP_GET && value) *static_cast<int *>(value) = 3;
  return 0;
}
