// The test device layer: answers from files under $GW_ROOT/var/devstub/,
// every call appended to calls.log.
#include "devstub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "gw/root.h"

namespace {

// rel takes no leading slash, since the prefix ends in one: "calls.log" or "value/" and a key.
std::string stub_path(const std::string &rel) { return gw::path("/var/devstub/" + rel); }

// Only trailing zeros are dropped: {2,0,0,0} gives "2" and {1,0,3,0} gives "1.0.3". A null or
// all-zero locate gives the empty text, which keys() takes as no "@" part. A non-null locate must
// hold four ints.
std::string locate_text(const int *locate) {
  if (!locate) return std::string();
  int last = -1;
  for (int i = 0; i < 4; i++)
    if (locate[i] != 0) last = i;
  std::string s;
  for (int i = 0; i <= last; i++) s += (i ? "." : "") + std::to_string(locate[i]);
  return s;
}

// A null entry counts as empty text, so {"a", null, "b"} gives "a##b". A null argv gives ""
// whatever argc says.
std::string args_text(char **argv, int argc) {
  std::string s;
  for (int i = 0; i < argc && argv; i++) s += (i ? "#" : "") + std::string(argv[i] ? argv[i] : "");
  return s;
}

// The keys tried, the most specific first.
std::vector<std::string> keys(const char *name, char **argv, int argc, const int *locate) {
  std::string base = name;
  std::string args = args_text(argv, argc);
  if (argc > 0) base += "#" + args;
  std::vector<std::string> k;
  std::string loc = locate_text(locate);
  if (!loc.empty()) k.push_back(base + "@" + loc);
  k.push_back(base);
  // Without arguments base is already the bare name, and a second push would only repeat it.
  if (argc > 0) k.push_back(name);
  return k;
}

// out is cleared only once the file is open, so a missing file leaves the caller's text as it was.
bool read_file(const std::string &path, std::string &out) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

// The first key whose file opens wins, even if that file is empty: an empty value file answers ""
// and keeps the caller's default from being used.
bool stub_find(const char *dir, const std::vector<std::string> &k, std::string &out) {
  for (const std::string &key : k)
    if (read_file(stub_path(std::string(dir) + "/" + key), out)) {
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return true;
    }
  return false;
}

// rel must be "folder/name": the part before the first slash is created as a folder when missing.
// Only that one level is made, so the devstub folder itself must exist. A file that can't be
// opened drops the text silently.
void write_file(const std::string &rel, const std::string &text) {
  std::string dir = stub_path(rel.substr(0, rel.find('/')));
  mkdir(dir.c_str(), 0755);
  FILE *f = fopen(stub_path(rel).c_str(), "we");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

// dflt counts only when none of the keys has a file; a file without a number in it gives 0 through
// atoi.
int result_of(const std::vector<std::string> &k, int dflt = 0) {
  std::string r;
  return stub_find("result", k, r) ? atoi(r.c_str()) : dflt;
}

// Tabs and newlines are written as two characters, so a value of several lines can't break the
// one-line, five-field form of calls.log.
std::string field(const std::string &s) {
  if (s.empty()) return "-";
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

void log_call(const char *name, const std::string &op, const int *locate, const std::string &args,
              const std::string &value) {
  std::string line = field(name) + "\t" + field(op) + "\t" + field(locate ? locate_text(locate) : "") + "\t" +
                     field(args) + "\t" + field(value) + "\n";
  // O_APPEND and a single write for the whole line keep the lines of concurrent callers from
  // overwriting each other.
  int fd = open(stub_path("calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A log that can't be opened is passed over, and the stub still gives its answer.
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

// Notification sources: a heap array of pairs from sources/KEY.
int fill_sources(const std::vector<std::string> &k, dev_noti_sources *src) {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (stub_find("sources", k, text)) {
    std::istringstream in(text);
    std::string a, b;
    while (in >> a >> b) pairs.emplace_back(a, b);
  }
  // Reset before the early returns, so the caller finds an empty list and not leftovers when there
  // are no pairs or calloc fails.
  src->count = 0;
  src->texts = nullptr;
  if (pairs.empty()) return 0;
  // Two pointers a pair: pair i lies at 2i and 2i+1, so three pairs take six pointers. The array
  // and its strdup'ed strings are left to the caller; nothing here frees them.
  src->texts = static_cast<char **>(calloc(2 * pairs.size(), sizeof(char *)));
  if (!src->texts) return -1;
  for (size_t i = 0; i < pairs.size(); i++) {
    src->texts[2 * i] = strdup(pairs[i].first.c_str());
    src->texts[2 * i + 1] = strdup(pairs[i].second.c_str());
  }
  // count is the number of pairs, half the number of pointers in texts.
  src->count = static_cast<int32_t>(pairs.size());
  return static_cast<int>(pairs.size());
}

// SetParameterValues' check of values (dev_set_probe): a set then only
// answers its result, logged as op "check", and stores nothing.
bool probing = false;

// Parameter functions: get, set and notification sources.
int param(const char *name, bool is_text, int op, void *value, int *locate, char **argv, int argc,
          const char *dflt = "", size_t get_room = DEV_VALUE_SIZE) {
  std::vector<std::string> k = keys(name, argv, argc, locate);
  std::string args = args_text(argv, argc);
  // Later lookups override this one. With result 5, set 0 and check 7 for a key, a get returns 5,
  // a set 0 and a probed set 7.
  int rc = result_of(k);
  // A set's own result (set/KEY), where a test keeps the get answering.
  std::string set_rc;
  if (op == DEV_OP_SET && stub_find("set", k, set_rc)) rc = atoi(set_rc.c_str());
  // A check's own result (check/KEY), where a test makes it differ.
  std::string checked;
  if (probing && op == DEV_OP_SET && stub_find("check", k, checked)) rc = atoi(checked.c_str());
  // A test that wants the end-of-session save without a set RPC.
  if (access(stub_path("set_performed").c_str(), F_OK) == 0) giSetPerformed = 1;
  switch (op) {
    case DEV_OP_GET: {
      std::string v;
      // The value is looked up and stored whatever rc is, so a get made to fail by result/KEY
      // still fills the caller's buffer.
      if (!stub_find("value", k, v)) v = dflt;
      if (value) {
        if (is_text)
          snprintf(static_cast<char *>(value), get_room, "%s", v.c_str());
        else
          *static_cast<int *>(value) = atoi(v.c_str());
      }
      // The log gets the whole text, even where the caller's buffer took only the first get_room -
      // 1 characters.
      log_call(name, "0", locate, args, v);
      break;
    }
    case DEV_OP_SET: {
      std::string v;
      if (value) v = is_text ? static_cast<const char *>(value) : std::to_string(*static_cast<int *>(value));
      log_call(name, probing ? "check" : "1", locate, args, v);
      if (probing) break;
      // Other results leave the old value for later gets. The write goes to the most specific key:
      // a set of stub_text#n at instance 2 makes value/stub_text#n@2, and other instances go on
      // reading value/stub_text#n.
      if (rc == 0 || rc == 1 || rc == 2) write_file("value/" + k.front(), v);
      break;
    }
    case DEV_OP_NOTI: {
      // n is only logged, -1 after a failed allocation included; the return value still comes from
      // the result files.
      int n = value ? fill_sources(k, static_cast<dev_noti_sources *>(value)) : 0;
      log_call(name, "2", locate, args, std::to_string(n));
      break;
    }
    case DEV_OP_DONE: {
      // The judgement of a kept value: done/KEY's result, 0 without one.
      std::string v;
      // Replaces the rc found above, so result/KEY has no say in this operation.
      rc = stub_find("done", k, v) ? atoi(v.c_str()) : 0;
      log_call(name, "3", locate, args, value ? std::to_string(*static_cast<int *>(value)) : "");
      break;
    }
    default:
      log_call(name, std::to_string(op), locate, args, "");
      break;
  }
  return rc;
}

int role(const char *name, int dflt = 0) {
  // The bare name is the only key, and the result itself is logged in the value field.
  int rc = result_of({name}, dflt);
  log_call(name, "", nullptr, "", std::to_string(rc));
  return rc;
}

int copy_in_lines(const std::string &text, std::vector<std::string> &lines) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return static_cast<int>(lines.size());
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string &s) {
  // N comes from the array's type, so longer text is cut to N - 1 characters and the field stays
  // terminated.
  snprintf(dst, N, "%s", s.c_str());
}

}  // namespace

int stub_text(int op, void *value, int *locate, char **argv, int argc) {
  return param("stub_text", true, op, value, locate, argv, argc);
}

// The ACS URL: a set that goes through has the authentication renewed when
// the session ends, as the device layer's does.
int stub_acs_url(int op, void *value, int *locate, char **argv, int argc) {
  int rc = param("stub_acs_url", true, op, value, locate, argv, argc);
  // Results 1 and 2 also store the URL in param(), but only 0 asks for the renewal.
  if (op == DEV_OP_SET && !probing && rc == 0) auth_renew = 1;
  return rc;
}

int stub_int(int op, void *value, int *locate, char **argv, int argc) {
  // The default "0" makes a get without a value file log 0 instead of "-".
  return param("stub_int", false, op, value, locate, argv, argc, "0");
}

int stub_obj(int op, void *value, int *locate, char **argv, int argc) {
  std::vector<std::string> k = keys("stub_obj", argv, argc, locate);
  int rc = result_of(k);
  int *num = static_cast<int *>(value);
  if (op == DEV_OBJ_ADD) {
    std::string v;
    // The start may come from a less specific key. With 5 in value/stub_obj, the first add at
    // instance 1 answers 5 and writes 6 to value/stub_obj@1; the first add at instance 2 answers 5
    // too, and each then counts for itself.
    int n = stub_find("value", k, v) ? atoi(v.c_str()) : 1;
    if (num) *num = n;
    // The number moves on even when the result files make this add fail.
    write_file("value/" + k.front(), std::to_string(n + 1));
    log_call("stub_obj", "0", locate, args_text(argv, argc), std::to_string(n));
  } else {
    log_call("stub_obj", std::to_string(op), locate, args_text(argv, argc), num ? std::to_string(*num) : "");
  }
  return rc;
}

namespace {
int instance_list(const char *name, int *list, int *locate) {
  std::vector<std::string> k = keys(name, nullptr, 0, locate);
  std::string text, logged;
  // Like the device layer: nine entries cleared, then one per instance.
  for (int i = 0; i < 9; i++) list[i] = 0;
  if (stub_find("instances", k, text)) {
    std::istringstream in(text);
    int n, i = 0;
    // The bound is tested before the read, so list is never filled past DEV_INST_LIST_MIN; reading
    // also ends at the first word that isn't a number.
    while (i < DEV_INST_LIST_MIN && in >> n) {
      list[i++] = n;
      logged += (logged.empty() ? "" : " ") + std::to_string(n);
    }
  }
  log_call(name, "", locate, "", logged);
  return result_of(k);
}
}  // namespace

int stub_inst(int *list, int *locate) { return instance_list("stub_inst", list, locate); }
int stub_inst2(int *list, int *locate) { return instance_list("stub_inst2", list, locate); }

int stub_ktp_send_cmd(const char *module, const char *key, const char *value) {
  std::string m = module ? module : "", kk = key ? key : "";
  log_call("stub_ktp_send_cmd", "", nullptr, m + "#" + kk, value ? value : "");
  // A result for one module and key wins over one for all commands. Null arguments were turned
  // into empty text, so the key always has both "#" signs.
  return result_of({"stub_ktp_send_cmd#" + m + "#" + kk, "stub_ktp_send_cmd"});
}

int stub_install(void) { return role("stub_install"); }

int stub_manu(int op, void *value, int *locate, char **argv, int argc) {
  // The last two arguments are the answer without a value file and the room of the caller's
  // buffer, terminator included.
  return param("stub_manu", true, op, value, locate, argv, argc, "Quelmar", 65);
}
int stub_oui(int op, void *value, int *locate, char **argv, int argc) {
  // Room 7 holds six characters and the terminator.
  return param("stub_oui", true, op, value, locate, argv, argc, "00A0B1", 7);
}
int stub_class(int op, void *value, int *locate, char **argv, int argc) {
  return param("stub_class", true, op, value, locate, argv, argc, "HomeGateway", 65);
}
int stub_serial(int op, void *value, int *locate, char **argv, int argc) {
  return param("stub_serial", true, op, value, locate, argv, argc, "QM0000000001", 65);
}
int stub_product_id(int op, void *value, int *locate, char **argv, int argc) {
  return param("stub_product_id", true, op, value, locate, argv, argc, "QMGW1", 65);
}
int stub_paramkey(int op, void *value, int *locate, char **argv, int argc) {
  return param("stub_paramkey", true, op, value, locate, argv, argc, "", 36);
}

int stub_wandev(char *buf) {
  std::string v;
  if (!stub_find("value", {"stub_wandev"}, v))
    v = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress";
  // buf must have room for 256 bytes; a null buf still logs the call and returns its result.
  if (buf) snprintf(buf, 256, "%s", v.c_str());
  log_call("stub_wandev", "", nullptr, "", v);
  return result_of({"stub_wandev"});
}

int stub_getagentconf(agent_conf *record) {
  static const char kPath[] = "/etc/tr069/agent.conf";
  std::string text;
  if (!read_file(gw::path(kPath), text)) {
    printf("File %s not exist\n", kPath);
    log_call("stub_getagentconf", "", nullptr, "", "-1");
    return -1;
  }
  // Cut before splitting, so the line count and the fields come from the first 256 bytes alone.
  if (text.size() > 256) text.resize(256);
  std::vector<std::string> lines;
  if (copy_in_lines(text, lines) > 5) {
    printf("ERROR");
    log_call("stub_getagentconf", "", nullptr, "", "-1");
    return -1;
  }
  // A short file gets empty lines up to five, which keeps the indexes below valid and turns
  // missing numbers into 0.
  lines.resize(5);
  // Reached only once the file is accepted: the returns of -1 above leave the record as it was.
  memset(record, 0, sizeof *record);
  copy_text(record->periodic_inform_time, lines[0]);
  copy_text(record->parameter_key, lines[1]);
  record->max_try_time = atoi(lines[2].c_str());
  copy_text(record->reboot_cmd_key, lines[3]);
  record->flag_reboot = atoi(lines[4].c_str());
  log_call("stub_getagentconf", "", nullptr, "", text);
  return result_of({"stub_getagentconf"});
}

int stub_setagentconf(agent_conf *record) {
  static const char kPath[] = "/etc/tr069/agent.conf";
  char text[512];
  // The same five lines, in the same order, that stub_getagentconf reads back.
  snprintf(text, sizeof text, "%s\n%s\n%d\n%s\n%d\n", record->periodic_inform_time, record->parameter_key,
           record->max_try_time, record->reboot_cmd_key, record->flag_reboot);
  // In place: agent.conf is a link into /var/asd.
  FILE *f = fopen(gw::path(kPath).c_str(), "we");
  if (!f) {
    printf("Can't open file %s\n", kPath);
    return -1;
  }
  fputs(text, f);
  fclose(f);
  log_call("stub_setagentconf", "", nullptr, "", text);
  // The save's result is the answer, so result/stub_asdsave steers this call, and the log shows
  // stub_setagentconf followed by stub_asdsave.
  return stub_asdsave();
}

int stub_gettr69conf(tr69_conf *record) {
  std::string text;
  if (!read_file(gw::path("/var/tr069serverinfo.conf"), text)) {
    log_call("stub_gettr69conf", "", nullptr, "", "-1");
    return -1;
  }
  std::vector<std::string> lines;
  copy_in_lines(text, lines);
  // Extra lines are dropped, where stub_getagentconf refuses them; missing ones become empty text
  // or 0.
  lines.resize(8);
  memset(record, 0, sizeof *record);
  copy_text(record->url, lines[0]);
  copy_text(record->username, lines[1]);
  copy_text(record->password, lines[2]);
  record->periodic_inform_enable = atoi(lines[3].c_str());
  record->periodic_inform_interval = atoi(lines[4].c_str());
  copy_text(record->cr_username, lines[5]);
  copy_text(record->cr_password, lines[6]);
  record->cr_port = atoi(lines[7].c_str());
  // Only the URL is logged; the user names and passwords stay out of calls.log.
  log_call("stub_gettr69conf", "", nullptr, "", lines[0]);
  return result_of({"stub_gettr69conf"});
}

int stub_saveconfig(void) { return role("stub_saveconfig"); }
int stub_applycmd(void) { return role("stub_applycmd"); }
int stub_asdsave(void) { return role("stub_asdsave"); }
int stub_bootflag(void) { return role("stub_bootflag"); }
int stub_bootstrapflag(void) { return role("stub_bootstrapflag"); }
int stub_taskreb(void) { return role("stub_taskreb"); }
int stub_factory_reset(void) { return role("stub_factory_reset"); }
int stub_diagnostic(void) { return role("stub_diagnostic"); }
int stub_configbackup(void) { return role("stub_configbackup"); }
// Without a result file this role answers 65536, where the others answer 0.
int stub_downsys(void) { return role("stub_downsys", 65536); }

int stub_download(void) {
  int rc = role("stub_download");
  // A non-zero number in result/stub_download is the only way back to the caller. pause() returns
  // after a handled signal, hence the endless loop around it.
  if (rc != 0) return rc;
  // Like the device layer: orch stops agent while this call waits.
  for (;;) pause();
}

void stub_downkil(void) { log_call("stub_downkil", "", nullptr, "", ""); }

int stub_downpar(char *, int size, int index) {
  log_call("stub_downpar", std::to_string(index), nullptr, "", std::to_string(size));
  // Indexes 0, 1 and 2 answer 1, 2 and 3; others answer 0. The image pointer is not used.
  return index >= 0 && index <= 2 ? index + 1 : 0;
}

namespace {
int write_download(const char *name, const char *path, char *data, int length) {
  log_call(name, "", nullptr, "", std::to_string(length));
  int rc = result_of({name});
  // A failing result returns before the file is opened, so an earlier download stays untouched. A
  // null path means log and result only.
  if (rc != 0 || !path) return rc;
  FILE *f = fopen(gw::path(path).c_str(), "we");
  if (!f) return -1;
  if (data && length > 0) fwrite(data, 1, static_cast<size_t>(length), f);
  fclose(f);
  return 0;
}
}  // namespace

int stub_taskweb(char *data, int length) {
  return write_download("stub_taskweb", "/etc/tr069/download/web", data, length);
}
// The restore reads /etc/tr069/download/config.bin; what it held at the
// call is kept for the tests.
int stub_taskwst(char *data, int length) {
  std::string seen;
  // The copy is closed before write_download logs the call, so a test that sees the log line finds
  // it complete.
  if (read_file(gw::path("/etc/tr069/download/config.bin"), seen)) {
    if (FILE *f = fopen(stub_path("taskwst.seen").c_str(), "we")) {
      fwrite(seen.data(), 1, seen.size(), f);
      fclose(f);
    }
  }
  return write_download("stub_taskwst", nullptr, data, length);
}
int stub_taskfla(char *data, int length) {
  return write_download("stub_taskfla", "/etc/tr069/download/image", data, length);
}

int stub_uplog(char *buf, int size) {
  std::string text;
  if (!read_file(gw::path("/etc/tr069/upload/upsyslog.txt"), text)) {
    printf("open file fail!\n");
    log_call("stub_uplog", "", nullptr, "", "-1");
    return -1;
  }
  // size is checked for zero and below first, because a negative one would turn into a huge size_t
  // in the cast.
  if (size <= 0 || text.size() > static_cast<size_t>(size)) {
    printf("file is too big!\n");
    log_call("stub_uplog", "", nullptr, "", "-1");
    return -1;
  }
  memcpy(buf, text.data(), text.size());
  // A text that fills the buffer exactly gets no terminator: with size 10, nine bytes are followed
  // by one and ten are not.
  if (text.size() < static_cast<size_t>(size)) buf[text.size()] = '\0';
  log_call("stub_uplog", "", nullptr, "", std::to_string(text.size()));
  return result_of({"stub_uplog"});
}

int dev_set_probe(int on) {
  // Holds for all parameter functions until the next call; sets store values again only after a
  // call with 0.
  probing = on != 0;
  log_call("dev_set_probe", "", nullptr, "", std::to_string(on));
  return 0;
}

int dev_apply_mark(void) {
  std::string text;
  int n = read_file(stub_path("apply_mark"), text) ? atoi(text.c_str()) : 0;
  log_call("dev_apply_mark", "", nullptr, "", std::to_string(n));
  return n;
}

int dev_apply_drop(int mark) {
  // The apply_mark file is left alone, so dev_apply_mark answers the same number after a drop.
  log_call("dev_apply_drop", "", nullptr, "", std::to_string(mark));
  return 0;
}
