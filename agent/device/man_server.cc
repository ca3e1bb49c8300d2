// ManagementServer: the ACS settings that tr069-0 keeps (each change also
// copied to /var/asd/rescue.conf and saved with the ASD archive, and the
// ones the engine acts on queued to it through "send_cli"), agent's state
// in /etc/tr069/agent.conf, and the connection-request URL.
#include "man_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "comm.h"
#include "dev_common.h"
#include "fileio.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "kept_last.h"
#include "soap.h"

static_assert(std::is_same<decltype(&dev_get_tr69_conf), dev_tr69_conf_fn>::value, "gettr69conf shape");
static_assert(std::is_same<decltype(&dev_set_agent_conf), dev_agent_conf_fn>::value, "setagentconf shape");
static_assert(std::is_same<decltype(&devManageServerURL), dev_buf_fn>::value, "man_ser shape");
static_assert(std::is_same<decltype(&dev_ManageServer_ParameterKey), dev_param_fn>::value, "parameter shape");

namespace {

const char kServerInfoFile[] = "/var/tr069serverinfo.conf";
const char kRescueFile[] = "/var/asd/rescue.conf";
const char kAgentConfFile[] = "/etc/tr069/agent.conf";
const char kCgiPath[] = "cgi-bin/tr069";
// What both "0000-00-00T00:00:00" and the unknown time count as.
const long kTimeBase = 978307200;  // 2001-01-01T00:00:00
// agent.conf's mark of a PeriodicInformTime never set, and how CWMP says
// it: the mark itself is no dateTime an ACS can read.
const char kUnsetTime[] = "0000-00-00T00:00:00";
const char kUnknownTime[] = "0001-01-01T00:00:00Z";

enum { K_URL, K_USER, K_PASS, K_PI_ENABLE, K_PI_INTERVAL, K_CR_USER, K_CR_PASS };
const char *const kKeys[] = {"ACSURL",
                             "ACSUSERNAME",
                             "ACSPASSWORD",
                             "PERIODICINFORMENABLE",
                             "PERIODICINFORMINTERVAL",
                             "CONNECTIONREQUESTUSERNAME",
                             "CONNECTIONREQUESTPASSWORD"};

// Copies at most size - 1 characters of src into a field of size bytes.
void put(char *field, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(field, src, n);
  field[n] = '\0';
}
template <size_t N>
void put(char (&field)[N], const char *src) {
  put(field, N, src);
}

int32_t decimal(const std::string &s) {
  long long v = strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A text that would shift or forge the lines of the files it is stored in.
bool breaks_lines(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// A URL or credential the record cannot hold whole (TR-098 allows 256
// characters): stored, it would be cut on its way to the engine and lock
// the device out of its ACS.
bool unfit_setting(const char *text) { return breaks_lines(text) || strlen(text) > TR69_TEXT_MAX; }

// An ACS URL the session can reach: "http://" with a host, as the
// engine's parser takes it (it speaks plain HTTP). An empty URL, another
// scheme or no host would cut the device off its ACS.
bool reachable_acs(const char *url) { return !strncmp(url, "http://", 7) && acs_url_usable(url); }

// One line of a record file: a text field of size bytes, or a number.
struct Field {
  char *text;
  size_t size;
  int32_t *num;
};

// A record file's text, line by line into the fields in order, each line
// cut to its field; a line more than there are fields fails.
int parse_record(const std::string &text, const Field *fields, size_t count) {
  size_t i = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (i == count) {
      dev_say("ERROR");
      return -1;
    }
    std::string line = text.substr(pos, end - pos);
    if (fields[i].text)
      put(fields[i].text, fields[i].size, line.c_str());
    else
      *fields[i].num = decimal(line);
    ++i;
    pos = end + 1;
  }
  return 0;
}

// A record file read whole and parsed.
int read_record(const char *path, const Field *fields, size_t count) {
  if (!file_exists(path)) {
    printf("File %s not exist\n", path);
    fflush(stdout);
    return -1;
  }
  std::string text;
  if (!read_whole_file(path, text)) {
    printf("Can't open file %s\n", path);
    fflush(stdout);
    return -1;
  }
  if (text.empty()) {
    printf("Read file %s error\n", path);
    fflush(stdout);
    return -1;
  }
  return parse_record(text, fields, count);
}

// The fields of agent.conf in line order.
std::vector<Field> agent_fields(agent_conf *record) {
  return {{record->periodic_inform_time, sizeof record->periodic_inform_time, nullptr},
          {record->parameter_key, sizeof record->parameter_key, nullptr},
          {nullptr, 0, &record->max_try_time},
          {record->reboot_cmd_key, sizeof record->reboot_cmd_key, nullptr},
          {nullptr, 0, &record->flag_reboot}};
}

// PeriodicInformTime as its parameter reads it from the record.
const char *time_as_read(const agent_conf &conf) {
  return strncmp(conf.periodic_inform_time, kUnsetTime, 19) == 0 ? kUnknownTime : conf.periodic_inform_time;
}

// Key get of tr069-0 into text (size bytes).
int key_get(int index, char *text, size_t size) {
  Request_s *r = get_trnx_response_from_manager("tr069-0", REQ_GET, kKeys[index], nullptr, nullptr);
  if (!r) {
    printf("@@@ Get request failed for : %s ", kKeys[index]);
    fflush(stdout);
    return -1;
  }
  put(text, size, r->pstResponse->value);
  RequestFree(r);
  return 0;
}

int key_get_int(int index, int32_t *out) {
  char text[MS_TEXT_SIZE];
  if (key_get(index, text, sizeof text) != 0) return -1;
  *out = decimal(text);
  return 0;
}

// A key's whole value as its parameter reads it; false when the get failed.
bool key_reads(int index, std::string *out) {
  std::vector<char> text(DEV_VALUE_SIZE);
  if (key_get(index, text.data(), text.size()) != 0) return false;
  out->assign(text.data());
  return true;
}

// Key set of tr069-0: wrapped, marks a performed set.
int key_set(int index, const char *text) {
  Request_s *r = get_trnx_response_from_manager("tr069-0", REQ_SET, kKeys[index], text, nullptr);
  if (!r) {
    printf("@@@ Set request failed for : %s ", kKeys[index]);
    fflush(stdout);
    return -1;
  }
  RequestFree(r);
  return 0;
}

int key_set_int(int index, int32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%d", v);
  return key_set(index, text);
}

// A text for the engine, posted on its queue by orch.
int queue_text(const char *text) { return dev_send_command("tr069-0", "send_cli", text) == 0 ? 0 : -1; }

// The record copied to rescue.conf (it holds both passwords: owner only),
// then the ASD archive saved.
int rescue_write(const tr69_conf &rec) {
  char buf[8 * MS_TEXT_SIZE + 64];
  const int w = TR69_TEXT_MAX;
  int n = snprintf(buf, sizeof buf, "%.*s\n%.*s\n%.*s\n%d\n%d\n%.*s\n%.*s\n%d\n", w, rec.url, w, rec.username, w,
                   rec.password, rec.periodic_inform_enable, rec.periodic_inform_interval, w, rec.cr_username, w,
                   rec.cr_password, rec.cr_port);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf ||
      gw::write_file(gw::path(kRescueFile), buf, static_cast<size_t>(n), 0600) != 0) {
    printf("Can't open file %s\n", kRescueFile);
    fflush(stdout);
    return -1;
  }
  return asd_save();
}

// After a setting changed: orch's record reloaded, the new value put in,
// and the rescue copy written. A record that cannot be reloaded is not
// written over the last good copy.
template <typename Put>
int reload_and_rescue(Put put_in) {
  tr69_conf rec;
  if (dev_get_tr69_conf(&rec) != 0) return -1;
  put_in(rec);
  return rescue_write(rec);
}

// The address of the connection that holds the default route.
int wan_address(std::string &address) {
  Request_s *r = get_trnx_response_from_manager("route-0", REQ_GET, "default_gw", nullptr, nullptr);
  if (!r) return -1;
  // A default-connection list ("wan-0,wan-2") names the first one first.
  std::string name = r->pstResponse->value;
  RequestFree(r);
  name = name.substr(0, name.find(','));
  if (name.empty()) return -1;
  r = get_trnx_response_from_manager(name.c_str(), REQ_QUERY, "localip", nullptr, nullptr);
  if (!r) return -1;
  address = r->pstResponse->value;
  RequestFree(r);
  if (address.empty() || address == "N/A" || address == "-") return -1;
  return 0;
}

int connection_request_url(std::string &url) {
  tr69_conf rec;
  std::string address;
  if (dev_get_tr69_conf(&rec) != 0 || wan_address(address) != 0) return -1;
  Request_s *r = get_trnx_response_from_manager("sysmgr-0", REQ_QUERY, "getenv", "SERIAL_NUMBER", nullptr);
  if (!r) {
    dev_say("@@@ Query for Serial number failed");
    return -1;
  }
  url = "http://" + address + ":" + std::to_string(rec.cr_port) + "/" + kCgiPath + "/" + r->pstResponse->value;
  RequestFree(r);
  return 0;
}

// op 2 of every ManagementServer parameter: no sources.
int no_sources(void *value) {
  if (!value) return -1;
  *static_cast<int32_t *>(value) = 0;
  return 0;
}

// A text setting whose change only goes to orch and the rescue copy.
int plain_text_setting(int op, void *value, int index, size_t offset, bool readable, bool fail_after_rescue) {
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_GET) {
    if (!readable) {
      static_cast<char *>(value)[0] = '\0';
      return 0;
    }
    return key_get(index, static_cast<char *>(value), DEV_VALUE_SIZE);
  }
  const char *text = static_cast<const char *>(value);
  if (unfit_setting(text)) return -2;
  if (RequestProbing()) return 0;  // orch takes any text; nothing of it to check
  // The text as it reads is not stored again: no set, no rescue copy.
  std::string now;
  if (readable && key_reads(index, &now) && now == text) return 0;
  int rc = key_set(index, text);
  if (rc != 0 && !fail_after_rescue) return rc;
  reload_and_rescue([&](tr69_conf &rec) {
    if (rc == 0) put(reinterpret_cast<char *>(&rec) + offset, MS_TEXT_SIZE, text);
  });
  return fail_after_rescue ? rc : 0;
}

// A number setting the engine acts on at once: stored in orch, queued to
// the engine as "COMMAND N", then copied to the rescue file. A positive
// setting refuses 0 and less before anything is sent, as a wrong value.
int queued_int_setting(int op, void *value, int index, const char *command, int32_t tr69_conf::*field,
                       bool positive) {
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (!value) return -1;
  int32_t *v = static_cast<int32_t *>(value);
  if (op == DEV_OP_GET) return key_get_int(index, v);
  int32_t n = *v;
  if (positive && n <= 0) return -2;
  if (RequestProbing()) return 0;
  // The number as it reads: nothing stored, nothing queued to the engine.
  int32_t now = 0;
  if (key_get_int(index, &now) == 0 && now == n) return 0;
  if (key_set_int(index, n) != 0) return -1;
  int rc = queue_text((std::string(command) + " " + std::to_string(n)).c_str());
  reload_and_rescue([&](tr69_conf &rec) { rec.*field = n; });
  return rc;
}

}  // namespace

int dev_get_tr69_conf(tr69_conf *record) {
  if (!record) return -1;
  // orch rewrites the file and answers with an empty item.
  Request_s *r = RequestGenerateHead(REQ_GET, "tr069-0", "update_managementserver_info", nullptr, nullptr);
  bool updated = r && RequestSend(r) == REQ_OK;
  RequestFree(r);
  if (!updated) dev_say("Get request failed for: update_managementserver_info");
  memset(record, 0, sizeof *record);
  const Field fields[] = {{record->url, sizeof record->url, nullptr},
                          {record->username, sizeof record->username, nullptr},
                          {record->password, sizeof record->password, nullptr},
                          {nullptr, 0, &record->periodic_inform_enable},
                          {nullptr, 0, &record->periodic_inform_interval},
                          {record->cr_username, sizeof record->cr_username, nullptr},
                          {record->cr_password, sizeof record->cr_password, nullptr},
                          {nullptr, 0, &record->cr_port}};
  if (updated && read_record(kServerInfoFile, fields, sizeof fields / sizeof fields[0]) == 0) return 0;
  memset(record, 0, sizeof *record);
  if (key_get(K_URL, record->url, sizeof record->url) != 0 ||
      key_get(K_USER, record->username, sizeof record->username) != 0 ||
      key_get(K_PASS, record->password, sizeof record->password) != 0 ||
      key_get_int(K_PI_ENABLE, &record->periodic_inform_enable) != 0 ||
      key_get_int(K_PI_INTERVAL, &record->periodic_inform_interval) != 0 ||
      key_get(K_CR_USER, record->cr_username, sizeof record->cr_username) != 0 ||
      key_get(K_CR_PASS, record->cr_password, sizeof record->cr_password) != 0)
    return -1;
  r = get_trnx_response_from_manager("tr069-0", REQ_QUERY, "getCRPort", nullptr, nullptr);
  if (!r) return -1;
  record->cr_port = decimal(r->pstResponse->value);
  RequestFree(r);
  return 0;
}

int dev_set_tr69_conf(tr69_conf *record) {
  if (!record) return -1;
  tr69_conf rec = *record;
  const char *texts[] = {rec.url, rec.username, rec.password, rec.cr_username, rec.cr_password};
  for (char *t : {rec.url, rec.username, rec.password, rec.cr_username, rec.cr_password}) t[MS_TEXT_SIZE - 1] = '\0';
  for (const char *t : texts)
    if (breaks_lines(t)) return -2;
  int failed = key_set(K_URL, rec.url) != 0 || key_set(K_USER, rec.username) != 0 ||
               key_set(K_PASS, rec.password) != 0 || key_set_int(K_PI_ENABLE, rec.periodic_inform_enable) != 0 ||
               key_set_int(K_PI_INTERVAL, rec.periodic_inform_interval) != 0 ||
               key_set(K_CR_USER, rec.cr_username) != 0 || key_set(K_CR_PASS, rec.cr_password) != 0;
  // The rescue copy is written in any case; a refused setting still fails.
  int rc = rescue_write(rec);
  return failed ? -1 : rc;
}

int dev_get_agent_conf(agent_conf *record) {
  if (!record) return -1;
  memset(record, 0, sizeof *record);
  std::vector<Field> fields = agent_fields(record);
  return read_record(kAgentConfFile, fields.data(), fields.size());
}

int dev_parse_agent_conf(const char *text, size_t size, agent_conf *record) {
  if (!text || !record) return -1;
  memset(record, 0, sizeof *record);
  std::vector<Field> fields = agent_fields(record);
  return parse_record(std::string(text, size), fields.data(), fields.size());
}

int dev_set_agent_conf(agent_conf *record) {
  if (!record) return -1;
  char buf[256];
  int n = snprintf(buf, sizeof buf, "%.*s\n%.*s\n%d\n%.*s\n%d\n",
                   static_cast<int>(strnlen(record->periodic_inform_time, sizeof record->periodic_inform_time - 1)),
                   record->periodic_inform_time,
                   static_cast<int>(strnlen(record->parameter_key, sizeof record->parameter_key - 1)),
                   record->parameter_key, record->max_try_time,
                   static_cast<int>(strnlen(record->reboot_cmd_key, sizeof record->reboot_cmd_key - 1)),
                   record->reboot_cmd_key, record->flag_reboot);
  // The file is a link into /var/asd: the new file takes the target's name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf || !replace_file(kAgentConfFile, buf, static_cast<size_t>(n))) {
    printf("Can't open file %s\n", kAgentConfFile);
    fflush(stdout);
    return -1;
  }
  return asd_save();
}

int devManageServerURL(char *text) { return text ? key_get(K_URL, text, MS_TEXT_SIZE) : -1; }
int devManageServerUsername(char *text) { return text ? key_get(K_USER, text, MS_TEXT_SIZE) : -1; }
int devManageServerPassword(char *text) { return text ? key_get(K_PASS, text, MS_TEXT_SIZE) : -1; }
int devManageServerPeriodicInformEnable(char *text) { return text ? key_get(K_PI_ENABLE, text, MS_TEXT_SIZE) : -1; }
int devManageServerPeriodicInformInterval(char *text) {
  return text ? key_get(K_PI_INTERVAL, text, MS_TEXT_SIZE) : -1;
}
int devManageServerConnectionRequestUsername(char *text) {
  return text ? key_get(K_CR_USER, text, MS_TEXT_SIZE) : -1;
}
int devManageServerConnectionRequestPassword(char *text) {
  return text ? key_get(K_CR_PASS, text, MS_TEXT_SIZE) : -1;
}

int devManageServerConnectionRequestURL(char *text) {
  std::string url;
  if (!text || connection_request_url(url) != 0) return -1;
  put(text, MS_TEXT_SIZE, url.c_str());
  return 0;
}

int devManageServerUpgradesManaged(char *text) {
  if (!text) return -1;
  put(text, MS_TEXT_SIZE, "false");
  return 0;
}

int dev_ManageServer_URL(int op, void *value, int *locate, char **, int) {
  // A new URL bootstraps the device (orch's stored boot event, the queued
  // "1"): written last, once nothing else of the request can fail, and
  // only when it differs from the stored one.
  static KeptLast kept;
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (!value) return -1;
  if (op == DEV_OP_GET) return key_get(K_URL, static_cast<char *>(value), DEV_VALUE_SIZE);
  if (op == DEV_OP_DONE)
    return kept.Done(value, locate, [](const std::string &url) {
      char stored[MS_TEXT_SIZE];
      if (key_get(K_URL, stored, sizeof stored) == 0 && url == stored) return 0;
      int rc = key_set(K_URL, url.c_str());
      if (rc == 0) {
        rc = queue_text(("1 " + url).c_str());
        reload_and_rescue([&](tr69_conf &rec) { put(rec.url, url.c_str()); });
      }
      // The next session authenticates afresh; this one still answers its
      // ACS with the authentication it has (the engine clears it at the end).
      auth_renew.store(1);
      return rc;
    });
  const char *url = static_cast<const char *>(value);
  if (unfit_setting(url) || !reachable_acs(url)) return -2;
  return kept.Keep(locate, url);
}

int dev_ManageServer_Username(int op, void *value, int *, char **, int) {
  return plain_text_setting(op, value, K_USER, offsetof(tr69_conf, username), true, true);
}

int dev_ManageServer_Password(int op, void *value, int *, char **, int) {
  return plain_text_setting(op, value, K_PASS, offsetof(tr69_conf, password), false, true);
}

int dev_ManageServer_ConnectionRequestUsername(int op, void *value, int *, char **, int) {
  return plain_text_setting(op, value, K_CR_USER, offsetof(tr69_conf, cr_username), true, false);
}

int dev_ManageServer_ConnectionRequestPassword(int op, void *value, int *, char **, int) {
  return plain_text_setting(op, value, K_CR_PASS, offsetof(tr69_conf, cr_password), false, false);
}

int dev_ManageServer_PeriodicInformEnable(int op, void *value, int *, char **, int) {
  return queued_int_setting(op, value, K_PI_ENABLE, "8", &tr69_conf::periodic_inform_enable, false);
}

int dev_ManageServer_PeriodicInformInterval(int op, void *value, int *, char **, int) {
  return queued_int_setting(op, value, K_PI_INTERVAL, "5", &tr69_conf::periodic_inform_interval, true);
}

int dev_ManageServer_ConnectionRequestURL(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (op == DEV_OP_SET) {
    dev_say("Connection Request URL is Unwriteable");
    return -1;
  }
  std::string url;
  if (!value || connection_request_url(url) != 0) return -1;
  put(static_cast<char *>(value), DEV_VALUE_SIZE, url.c_str());
  return 0;
}

int dev_ManageServer_ParameterKey(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (!value) return -1;
  const char *text = static_cast<const char *>(value);
  if (op == DEV_OP_SET && breaks_lines(text)) return -2;
  if (op == DEV_OP_SET && RequestProbing()) return 0;
  agent_conf conf;
  if (dev_get_agent_conf(&conf) != 0) return -1;
  if (op == DEV_OP_GET) {
    put(static_cast<char *>(value), DEV_VALUE_SIZE, conf.parameter_key);
    return 0;
  }
  put(conf.parameter_key, text);
  return dev_set_agent_conf(&conf);
}

int dev_ManageServer_PeriodicInformTime(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_NOTI) return no_sources(value);
  if (!value) return -1;
  const char *text = static_cast<const char *>(value);
  if (op == DEV_OP_GET) {
    agent_conf conf;
    if (dev_get_agent_conf(&conf) != 0) return -1;
    put(static_cast<char *>(value), DEV_VALUE_SIZE, time_as_read(conf));
    return 0;
  }
  if (breaks_lines(text)) return -2;
  // A time the file's field cannot hold whole would be cut to a text that
  // reads back as no dateTime.
  if (strlen(text) >= sizeof(agent_conf::periodic_inform_time)) return -2;
  // Month 00 does not read and the unknown time leaves the seconds alone:
  // both stand for 2001-01-01T00:00:00. A text that converts to nothing is
  // refused before it is stored.
  long long secs = kTimeBase;
  const bool unset = strncmp(text, kUnsetTime, 19) == 0 || strncmp(text, kUnknownTime, 19) == 0;
  if (!unset && strtimetosec(text, &secs) != STRTIME_OK) return -1;
  if (RequestProbing()) return 0;
  agent_conf conf;
  if (dev_get_agent_conf(&conf) != 0) return -1;
  // The time as it reads: the file not rewritten, the engine told nothing.
  if (strcmp(time_as_read(conf), text) == 0) return 0;
  // The unknown time is stored as the file's own mark of no time.
  put(conf.periodic_inform_time, unset ? kUnsetTime : text);
  if (dev_set_agent_conf(&conf) != 0) return -1;
  return queue_text(("9 " + std::to_string(secs)).c_str());
}
