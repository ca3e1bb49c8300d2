// IPPingDiagnostics: the settings of diagnostic-0, the request that queues
// its ping, and the results tr069-0 leaves in one record when it ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dev_common.h"
#include "dev_items.h"
#include "diag.h"
#include "gw/root.h"
#include "kept_last.h"
#include "lan.h"
#include "wan_if.h"
#include "wan_map.h"

using namespace devitems;

namespace {

const char kModule[] = "diagnostic-0";
const char kRecordFile[] = "/var/asd/ipping_diagnostic.conf";
const size_t kHostMax = 255;
const size_t kIfaceMax = 299;

const char *text_of(void *value) { return value ? static_cast<const char *>(value) : ""; }

// The record's first bytes (at most PING_RECORD_SIZE); empty when absent.
std::string read_record() {
  std::ifstream in(gw::path(kRecordFile), std::ios::binary);
  std::string data(PING_RECORD_SIZE, '\0');
  in.read(&data[0], PING_RECORD_SIZE);
  data.resize(in ? PING_RECORD_SIZE : static_cast<size_t>(in.gcount()));
  return data;
}

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

int32_t word(const unsigned char *data, int n) {
  const unsigned char *p = data + 4 * n;
  uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  int32_t out;
  memcpy(&out, &v, sizeof out);
  return out;
}

// A counter of the record: only a whole record of a completed ping counts.
int result(int op, void *value, int n, const char *unwritable) {
  if (op == DEV_OP_SET) return Unwritable(unwritable);
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  std::string record = read_record();
  IntOf(value) = ping_record_word(bytes(record), record.size(), n);
  return 0;
}

// The first settings item whose key holds the word: 0 and its value (empty
// when none matched), or -1 when orch gave nothing.
int setting(const char *keyword, std::string *out) {
  Items items;
  if (FetchAll(kModule, REQ_GET, "settings", nullptr, &items) != 0 || items.empty()) return -1;
  out->clear();
  for (const auto &kv : items)
    if (kv.first.find(keyword) != std::string::npos) {
      *out = kv.second;
      break;
    }
  return 0;
}

int store(const char *key, const std::string &text, const char *name) {
  if (Store(kModule, key, text.c_str()) == 0) return 0;
  Say("@@@ %s set failed\n", name);
  return -1;
}

// A decimal setting; set takes values from min to max, else -2. An empty
// setting reads 0; the value as it reads is taken and writes nothing.
int number(int op, void *value, const char *key, const char *name, long long min, long long max) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  std::string text;
  if (op == DEV_OP_SET) {
    int32_t v = IntOf(value);
    if (setting(key, &text) == 0 && (text.empty() ? 0 : atoi(text.c_str())) == v) return 0;
    if (v < min || v > max) return -2;
    return store(key, std::to_string(v), name);
  }
  if (setting(key, &text) != 0) {
    Say("@@@ %s Get failed\n", name);
    return -1;
  }
  IntOf(value) = text.empty() ? 0 : atoi(text.c_str());
  return 0;
}

// ping takes the host as its first argument: nothing that reads as an
// option or holds more than a name's characters.
bool host_ok(const char *host) {
  if (strlen(host) > kHostMax || host[0] == '-') return false;
  for (const char *p = host; *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
          *p == '-'))
      return false;
  return true;
}

// The number right after name in path (up to the next dot), or -1.
int number_of(const std::string &path, const char *name) {
  size_t at = path.find(name);
  if (at == std::string::npos) return -1;
  at += strlen(name);
  size_t end = path.find('.', at);
  return NumberAfter(path.substr(at, end == std::string::npos ? std::string::npos : end - at), "");
}

// The address a ping from the path's interface leaves from.
int path_address(const char *path, std::string *address) {
  char kind;
  int locate[4] = {0, 0, 0, 0};
  if (ping_path_locate(path, &kind, locate) != 0) return -1;
  char text[DEV_VALUE_SIZE] = "";
  int rc = kind == 'W' ? dev_WANConnectionDev_ExternalIPAdress(DEV_OP_GET, text, locate, nullptr, 0)
                       : dev_LH_IPInterface_IPAddress(DEV_OP_GET, text, locate, nullptr, 0);
  if (rc != 0) {
    Say("@@@ error getting ip address.");
    return -1;
  }
  *address = text;
  return 0;
}

// The Interface parameter as it reads: the path after the first '#' of
// "iface", or the whole setting without one; false when orch gave nothing.
// The whole setting goes to *stored.
bool iface_path(std::string *path, std::string *stored) {
  std::string &iface = *stored;
  if (Fetch(kModule, REQ_GET, "settings", nullptr, "diagnostic-0:settings.iface", &iface) != kValue) return false;
  size_t hash = iface.find('#');
  *path = hash == std::string::npos ? iface : iface.substr(hash + 1);
  return true;
}

}  // namespace

const char *ping_record_state(const unsigned char *data, size_t size) {
  if (!data || size < 4) return "None";
  switch (word(data, 0)) {
    case 1: return "Complete";
    case 0: return "Error_CannotResolveHostName";
    case -1: return "Error_Other";
    case -2: return "Error_Internal";
    default: return "";
  }
}

int32_t ping_record_word(const unsigned char *data, size_t size, int n) {
  if (!data || size < PING_RECORD_SIZE || n < 1 || n > 5 || word(data, 0) != 1) return 0;
  return word(data, n);
}

int ping_path_locate(const char *path, char *kind, int *locate) {
  static const char kPrefix[] = "InternetGatewayDevice.";
  const size_t n = sizeof kPrefix - 1;
  if (!path || !kind || !locate || strncmp(path, kPrefix, n) != 0 || !path[n]) return -1;
  *kind = path[n];
  if (*kind == 'W') {
    // Both numbers of the path: connection devices of either WANDevice.
    WanPath_s wp;
    if (wan_parse_path(path, &wp) != 0) return -1;
    locate[0] = wp.dev;
    locate[1] = wp.conndev;
    return 0;
  }
  if (*kind != 'L') return -1;
  // The address belongs to the LANDevice the path names.
  locate[0] = number_of(path, "LANDevice.");
  locate[1] = number_of(path, ".IPInterface.");
  return locate[0] >= 1 && locate[1] >= 1 ? 0 : -1;
}

int set_diagnostic_iface(const char *iface) {
  if (iface && Store(kModule, "iface", iface) == 0) return 0;
  fprintf(stderr, "@@@ dev_IPPing_Interface set failed\n");
  return -1;
}

int dev_IPPing_DiagnosticsState(int op, void *value, int *, char **, int) {
  // A request is written last, once nothing else of the request can fail:
  // only then is the last ping's record removed and the new ping queued.
  static KeptLast kept;
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  if (op == DEV_OP_DONE)
    return kept.Done(value, nullptr, [](const std::string &) {
      unlink(gw::path(kRecordFile).c_str());
      return send_apply_to_module(kModule, "ping") == 0 ? 0 : -1;
    });
  if (op == DEV_OP_SET) {
    Say("Call dev_IPPing_DiagnosticsState success");
    return strcmp(text_of(value), "Requested") == 0 ? kept.Keep(nullptr, "Requested") : 0;
  }
  std::string record = read_record();
  const char *state = ping_record_state(bytes(record), record.size());
  PutText(value, state);
  Say("The IPPing DiagnosticsState is %s.\n", state);
  return 0;
}

int dev_IPPing_Host(int op, void *value, int *, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  std::string text;
  if (op == DEV_OP_SET) {
    // The host as it reads is not written again.
    if (setting("host", &text) == 0 && text == text_of(value)) return 0;
    if (!host_ok(text_of(value))) return -2;
    return store("host", text_of(value), "dev_IPPing_Host");
  }
  if (setting("host", &text) != 0) {
    Say("@@@ dev_IPPing_Host Get failed\n");
    return -1;
  }
  PutText(value, text);
  return 0;
}

int dev_IPPing_Interface(int op, void *value, int *, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  std::string now, stored;
  const bool read = iface_path(&now, &stored);
  if (op == DEV_OP_SET) {
    std::string path = text_of(value), address;
    if (path.empty()) return read && stored.empty() ? 0 : set_diagnostic_iface("");
    // The ping leaves from the address kept beside the path: the same path
    // is written again when the connection's address has changed since.
    // Without an address the path as it reads is left as it is.
    if (path_address(path.c_str(), &address) != 0) return read && now == path ? 0 : -1;
    std::string iface = address + "#" + path;
    if (read && stored == iface) return 0;
    if (iface.size() > kIfaceMax) return -1;
    return set_diagnostic_iface(iface.c_str());
  }
  if (!read) {
    Say("@@@ dev_IPPing_Interface Get failed\n");
    return -1;
  }
  PutText(value, now);
  return 0;
}

int dev_IPPing_NumberOfRepetitions(int op, void *value, int *, char **, int) {
  return number(op, value, "count", "dev_IPPing_NumberOfRepetitions", 1, INT32_MAX);
}

int dev_IPPing_DataBlockSize(int op, void *value, int *, char **, int) {
  return number(op, value, "blocksize", "dev_IPPing_DataBlockSize", 1, 65535);
}

int dev_IPPing_DSCP(int op, void *value, int *, char **, int) {
  return number(op, value, "DSCP", "dev_IPPing_DSCP", 0, 63);
}

// Milliseconds here, whole seconds in the setting.
int dev_IPPing_Timeout(int op, void *value, int *, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) return NotiNone(value, 0);
  std::string text;
  const bool read = setting("totalpingrespTO", &text) == 0;
  const uint32_t now = text.empty() ? 0u : static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10)) * 1000u;
  if (op == DEV_OP_SET) {
    uint32_t ms;
    memcpy(&ms, value, sizeof ms);
    if (read && now == ms) return 0;  // as it reads: nothing written
    return store("totalpingrespTO", std::to_string(ms / 1000), "dev_IPPing_Timeout");
  }
  if (!read) {
    Say("@@@ dev_IPPing_Timeout Get failed\n");
    return -1;
  }
  if (!text.empty()) dev_put_u32(value, now);
  return 0;
}

int dev_IPPing_SuccessCount(int op, void *value, int *, char **, int) {
  return result(op, value, 1, "IPPing SuccessCount is unwritable.");
}

int dev_IPPing_FailureCount(int op, void *value, int *, char **, int) {
  return result(op, value, 2, "IPPing FailureCount is unwritable.");
}

int dev_IPPing_AverageResponseTime(int op, void *value, int *, char **, int) {
  return result(op, value, 3, "IPPing AverageResponseTime is unwritable.");
}

int dev_IPPing_MaximumResponseTime(int op, void *value, int *, char **, int) {
  return result(op, value, 4, "IPPing MaximumResponseTime is unwritable.");
}

int dev_IPPing_MinimumResponseTime(int op, void *value, int *, char **, int) {
  return result(op, value, 5, "IPPing MinimumResponseTime is unwritable.");
}
