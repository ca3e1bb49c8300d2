// The logger manager and LogAdd.
#include "logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/root.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "xmltree.h"

namespace {

// One stored message. The text is kept as it came in, trailing newline included; LogLine trims it
// each time it formats the record, so the outputs and a later getlog give the same line.
struct LogRecord_s {
  time_t time;
  std::string text;
  // The bare facility number, without the factor of eight that the name table carries: 17 here
  // matches code 136, local1.
  uint32_t facility;
  int level;
  uint32_t source;
  std::string module;
};

// The running settings, as opposed to the transaction copies that get and set work on. Each enable
// field counts as on only when it is exactly 1; other numbers are stored but switch nothing on.
struct LoggerSettings_s {
  int global_level = -1;  // nothing passes until "logger-0" started
  int count = 0;
  int file_enable = 0;
  std::string file_path;
  // The budget for both log files together: WriteFile lets each grow to half of it.
  int file_size = 0;
  int remote_enable = 0;
  std::string server_ip;
  int server_port = 0;
  int console_enable = 0;
  std::string console_device;
  int syslog_enable = 0;
  std::string syslog_level;
  std::string klog_level;
  int klog_enable = 0;
  std::string klogd_path = "/sbin/klogd";
};

// The least urgent level that still passes for one module, where a module is normally an instance
// name. A level of -1 blocks the module completely.
struct LogModule_s {
  std::string name;
  int level;
};

// StartInst hands out a pointer to this static object as the instance's private_data, so it must
// never be freed through it.
LoggerSettings_s pstglob;
// Lookups take the first entry with a matching name, so a later duplicate has no effect. Apply
// empties the list before it is filled again.
std::vector<LogModule_s> pstlogmodule;
// Null until StartInst creates it. While it is null, Add and LogLevelPasses drop every message.
std::unique_ptr<std::deque<LogRecord_s>> pstHeadNode;
int SyslogServerSock = -1;
int RemoteSyslogSock = -1;
// 1 once PCStart has accepted klogd, otherwise -1. Apply compares it with KlogWanted to decide
// whether to start or stop the process.
int KlogStartedFlag = -1;
// Which of the two log files is being written, 1 or 2. It is not kept across restarts: a new
// process begins with file 1 and appends to what is there.
int current_file = 1;

// The index is the syslog level, 0 being the most urgent. LevelName and ConvertLogParameter2Level
// both rely on this order.
const char *const kLevelNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// Codes are the facility number times eight, the position a facility has inside a syslog priority
// value.
const struct {
  const char *name;
  uint32_t code;
} n123facilitynames[] = {
    {"kern", 0},       {"user", 8},       {"mail", 16},      {"daemon", 24},    {"auth", 32},
    {"syslog", 40},    {"lpr", 48},       {"news", 56},      {"uucp", 64},      {"cron", 72},
    {"authpriv", 80},  {"ftp", 88},       {"local0", 128},   {"local1", 136},   {"local2", 144},
    {"local3", 152},   {"local4", 160},   {"local5", 168},   {"local6", 176},   {"local7", 184},
};

// A facility or level without a name prints as its number.
std::string FacilityName(uint32_t facility) {
  // The product is taken in 64 bits so that a huge facility cannot wrap round to a named one:
  // 0x20000000 * 8 would be 0 in 32 bits and print as "kern".
  for (auto &f : n123facilitynames)
    if ((uint64_t)f.code == (uint64_t)facility * 8) return f.name;
  return std::to_string(facility);
}

std::string LevelName(int level) {
  if (level >= 0 && level <= 7) return kLevelNames[level];
  return std::to_string(level);
}

// A module without an entry gets 7, the least urgent level, so only the global level limits it.
int ModuleLevel(const std::string &module) {
  for (auto &m : pstlogmodule)
    if (m.name == module) return m.level;
  return 7;
}

// One record, one line: the newline that ends most messages' texts is the
// line's own end, not a blank line after it.
std::string LogLine(const LogRecord_s &r) {
  char when[32] = "";
  struct tm tm;
  // If the time cannot be converted, the field stays empty and the line is still written. "%b %e
  // %H:%M:%S" gives 15 characters with English month names, as in "Jan  5 10:11:12", which is also
  // the most the format below prints.
  if (localtime_r(&r.time, &tm)) strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
  size_t text_len = r.text.size();
  while (text_len > 0 && (r.text[text_len - 1] == '\n' || r.text[text_len - 1] == '\r')) text_len--;
  // A line that does not fit is cut by snprintf to LOGGER_LINE_MAX characters, and its closing
  // newline goes with the cut part.
  std::vector<char> buf(LOGGER_LINE_MAX + 1);
  snprintf(buf.data(), buf.size(), "%.15s:%s\t%s\t(%s)%s\t:%.*s\n", when, ComponentNameToName(r.source),
           r.module.c_str(), FacilityName(r.facility).c_str(), LevelName(r.level).c_str(), (int)text_len,
           r.text.c_str());
  return std::string(buf.data());
}

// Log files must stay under /var/log and the console must be a console
// device: both names come from requests.
bool SafeLogPath(const std::string &p) {
  static const char kDir[] = "/var/log/";
  // The prefix includes its final slash, so "/var/logs/x" does not match. The bare directory is
  // refused as well, because it names no file.
  if (p.compare(0, sizeof kDir - 1, kDir) != 0 || p.size() == sizeof kDir - 1) return false;
  size_t at = 1;
  // Checks each part between slashes, starting after the leading one. The bound is inclusive so
  // that a trailing slash yields one last empty part and is refused: in "/var/log/a/" the position
  // reaches 11, the length, and the part there is empty.
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not taken for
  // negative values below 0x20.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Accepts /dev/console, or /dev/ttyS followed by one to three digits, so /dev/ttyS0 passes while
// /dev/ttyS and /dev/ttyS1a do not.
bool SafeConsole(const std::string &d) {
  if (d == "/dev/console") return true;
  static const char kSerial[] = "/dev/ttyS";
  if (d.compare(0, sizeof kSerial - 1, kSerial) != 0) return false;
  std::string n = d.substr(sizeof kSerial - 1);
  if (n.empty() || n.size() > 3) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

// The socket is never connected; the destination is built from the settings for every line. A
// changed server address or port therefore takes effect without reopening the socket. An address
// that does not parse drops the line silently.
void WriteRemote(const std::string &line) {
  struct in_addr ip;
  if (RemoteSyslogSock < 0 || inet_aton(pstglob.server_ip.c_str(), &ip) == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = ip;
  to.sin_port = htons((uint16_t)pstglob.server_port);
  sendto(RemoteSyslogSock, line.data(), line.size(), 0, (sockaddr *)&to, sizeof to);
}

// Builds the name of one of the pair: path "/var/log/orch" and number 2 give
// "/var/log/orch-02.log".
std::string FileName(int number) {
  char name[64];
  snprintf(name, sizeof name, "%s-%02d.log", pstglob.file_path.c_str(), number);
  return name;
}

// Appends to the current file and changes to the other one when the line would push it past half
// of file_size. With a size of 100000, a file of 49990 bytes and a line of 60 make 50050, more
// than 50000, so the line goes to the other file. Problems are reported with printf, because
// OrchLog would lead back through Add to this function.
int WriteFile(const std::string &line) {
  // Tested for each line because ReadSettings only logs a refused path and leaves it in the
  // settings.
  if (!SafeLogPath(pstglob.file_path)) return -1;
  std::string name = FileName(current_file);
  struct stat st;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (stat(gw::path(name).c_str(), &st) == 0 &&
      (long long)st.st_size + (long long)line.size() > (long long)(pstglob.file_size / 2)) {
    current_file = current_file == 1 ? 2 : 1;
    name = FileName(current_file);
    // Truncation discards the older half of the log, while the file just filled stays complete
    // until the next change.
    flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  }
  int fd = open(gw::path(name).c_str(), flags, 0644);
  if (fd < 0) {
    printf("\n:can't open %s for writing ->errno:%d\n", name.c_str(), errno);
    return -1;
  }
  if (write(fd, line.data(), line.size()) <= 0)
    printf("\n: error writing to %s ->errno:%d\n", name.c_str(), errno);
  if (close(fd) != 0) {
    printf("\n: error closing to %s ->errno:%d\n", name.c_str(), errno);
    return -1;
  }
  return 0;
}

// O_NONBLOCK keeps a stalled serial line from blocking the whole process, and O_NOCTTY keeps the
// device from becoming its controlling terminal. Without O_CREAT a missing device is an error, not
// a new file.
int WriteConsole(const std::string &line) {
  if (!SafeConsole(pstglob.console_device)) return -1;
  // Appended: a sandbox's console is a plain file, where each line would
  // otherwise overwrite the last.
  int fd = open(gw::path(pstglob.console_device).c_str(),
                O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
  return 0;
}

// The single way into the store, for both LogAdd and the syslog input. A message must pass its
// module's level and the global level; it is then stored, formatted once and sent to each enabled
// output. A filtered message returns 0 like a kept one, and failures of the outputs do not change
// the result.
int Add(uint32_t source, int level, uint32_t facility, const std::string &module, const char *text) {
  if (level > ModuleLevel(module) || level > pstglob.global_level) return 0;
  if (!pstHeadNode) return 0;
  try {
    LogRecord_s rec{time(nullptr), text ? text : "", facility, level, source,
                    module.empty() ? "UNKNOWN" : module};
    auto &store = *pstHeadNode;
    // A capacity lowered by "apply" does not shrink the store; a capacity
    // below 1 still keeps the newest record.
    size_t cap = pstglob.count < 1 ? 1 : (size_t)pstglob.count;
    // At most one record is dropped per message, so the store holds its size once the capacity is
    // reached.
    if (store.size() >= cap && !store.empty()) store.pop_front();
    store.push_back(std::move(rec));
    // Formatted from the stored record, since rec has been moved from and its strings can no
    // longer be relied on.
    std::string line = LogLine(store.back());
    if (pstglob.remote_enable == 1) WriteRemote(line);
    if (pstglob.file_enable == 1) WriteFile(line);
    if (pstglob.console_enable == 1) WriteConsole(line);
  } catch (const std::bad_alloc &) {
    // Printed rather than logged: logging would come back here and need memory again.
    printf("Logger: no memory for a log message!");
    return -1;
  }
  return 0;
}

// ---- settings ------------------------------------------------------------

struct Setting {
  // Each entry sets exactly one of the two member pointers, text or number, and ReadSettings picks
  // the conversion from whichever is not null.
  const char *path;  // below the instance node
  std::string LoggerSettings_s::*text;
  int LoggerSettings_s::*number;
};

// The klogd path has no entry here, so it keeps its default from LoggerSettings_s.
const Setting kSettings[] = {
    {"settings/count", nullptr, &LoggerSettings_s::count},
    {"settings/output/fileSystem/enable", nullptr, &LoggerSettings_s::file_enable},
    {"settings/output/fileSystem/path", &LoggerSettings_s::file_path, nullptr},
    {"settings/output/fileSystem/sizeinbytes", nullptr, &LoggerSettings_s::file_size},
    {"settings/output/syslog/enable", nullptr, &LoggerSettings_s::remote_enable},
    {"settings/output/syslog/serverIP", &LoggerSettings_s::server_ip, nullptr},
    {"settings/output/syslog/serverPort", nullptr, &LoggerSettings_s::server_port},
    {"settings/output/console/enable", nullptr, &LoggerSettings_s::console_enable},
    {"settings/output/console/device", &LoggerSettings_s::console_device, nullptr},
    {"settings/input/syslogServer/enable", nullptr, &LoggerSettings_s::syslog_enable},
    {"settings/input/syslogServer/level", &LoggerSettings_s::syslog_level, nullptr},
    {"settings/input/kernelLog/level", &LoggerSettings_s::klog_level, nullptr},
    {"settings/input/kernelLog/enable", nullptr, &LoggerSettings_s::klog_enable},
};

// Loads the logger's own settings, then collects module levels from the whole configuration. It
// appends to pstlogmodule without clearing it. If the instance has no settings it returns -1
// before changing anything.
int ReadSettings(const char *instance) {
  TreeNode_s *settings = ConfigReadInstance(instance, "settings");
  if (!settings) {
    OrchLog(2, "Couldn't find instance's config:%s\n", instance);
    return -1;
  }
  for (auto &s : kSettings) {
    const char *v = TreeGetKeyContent(settings, s.path);
    // A key missing from the configuration keeps its present value; on an apply that is the value
    // from before, not the default.
    if (!v) continue;
    if (s.text) pstglob.*s.text = v;
    else pstglob.*s.number = atoi(v);
  }
  // The tree can go now: texts were copied into the std::string fields and numbers converted, so
  // nothing points into it any more.
  ConfigFree(settings);
  if (pstglob.file_enable == 1 && !SafeLogPath(pstglob.file_path))
    OrchLog(3, "%s: log file %s refused: not under /var/log\n", instance, pstglob.file_path.c_str());
  if (pstglob.console_enable == 1 && !SafeConsole(pstglob.console_device))
    OrchLog(3, "%s: console %s refused\n", instance, pstglob.console_device.c_str());

  // The level of each manager's first instance.
  TreeNode_s *root = ConfigGetRoot();
  TreeNode_s *config = TreeFindNode(root, "config");
  if (!config && root) config = TreeFindNode(root->child, "config");
  for (TreeNode_s *mgr = config ? config->child : nullptr; mgr; mgr = mgr->next) {
    TreeNode_s *inst = mgr->child;
    if (!inst || !inst->name) continue;
    const char *level = TreeGetKeyContent(inst->child, "log/level");
    // A level text that is no known name becomes -1 and silences the module, while an empty one
    // becomes 0 and lets only emerg through.
    if (level) pstlogmodule.push_back({inst->name, ConvertLogParameter2Level(level)});
  }
  // These two names are not instances; ServeSyslogDatagram uses them as modules for messages from
  // programs and from the kernel, so both places must spell them alike.
  pstlogmodule.push_back({"ISYSLOG", ConvertLogParameter2Level(pstglob.syslog_level.c_str())});
  pstlogmodule.push_back({"IKERNEL", ConvertLogParameter2Level(pstglob.klog_level.c_str())});
  // The logger's own level doubles as the global limit, so this must come after the loop that
  // added its entry. Until this line runs, messages are judged by the previous global level.
  pstglob.global_level = ModuleLevel(LOGGER_INSTANCE);
  return 0;
}

// ---- inputs and outputs --------------------------------------------------

void OpenSyslogInput() {
  std::string path = gw::path(LOGGER_SYSLOG_INPUT);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  int fd = -1;
  // The path must fit together with its terminating zero. If it does not, fd stays -1 and the
  // input is switched off below.
  if (path.size() < sizeof sa.sun_path) {
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail with "address in use". CloseSock
    // does not remove the file, so reopening depends on this too.
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      OrchLog(3, "socket failed for %s\n", "syslog");
    } else if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
      OrchLog(3, "bind failed for %s\n", "syslog");
      close(fd);
      fd = -1;
    }
  }
  SyslogServerSock = fd;
  // Descriptor 0 is given up as well as a failure. Clearing syslog_enable also makes KlogWanted
  // false, so klogd is not started without a reader; the next ReadSettings takes the configured
  // value again.
  if (fd < 1) {
    if (fd >= 0) close(fd);
    SyslogServerSock = -1;
    pstglob.syslog_enable = 0;
  }
}

// Resetting the descriptor to -1 makes a second call harmless and lets Apply see that the socket
// has to be opened again.
void CloseSock(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// klogd must stay in the foreground (-n), or the controller sees it end at
// once; it is only useful while the syslog input takes its lines.
void StartKlogd(const char *instance) {
  const char *const args[] = {"-n"};
  // If the start fails, klog_enable is cleared, and no new attempt is made until an apply has read
  // the configuration again.
  if (PCStart(instance, 4, LOGGER_KLOG_PROCESS, pstglob.klogd_path.c_str(), 1, args, 0, nullptr) != 0)
    pstglob.klog_enable = 0;
  else
    KlogStartedFlag = 1;
}

// Ask this only after OpenSyslogInput has run, because a failed open clears syslog_enable.
bool KlogWanted() { return pstglob.syslog_enable == 1 && pstglob.klog_enable == 1; }

// ---- requests ------------------------------------------------------------

uint32_t Apply(Instance_s *inst) {
  // ReadSettings appends and lookups stop at the first match, so entries left here would hide the
  // new levels.
  pstlogmodule.clear();
  if (ReadSettings(inst->name) != 0) {
    OrchLog(3, "Couldn't read %s's config\n", inst->name);
    return 1;
  }
  // Compares what is wanted with what is open, so an apply without changes leaves the socket and
  // its queued datagrams alone. This has to precede the klogd step, which depends on whether the
  // input could be opened.
  if (pstglob.syslog_enable == 1 && SyslogServerSock < 0) OpenSyslogInput();
  else if (pstglob.syslog_enable != 1 && SyslogServerSock >= 0) CloseSock(&SyslogServerSock);
  if (KlogWanted() && KlogStartedFlag != 1) {
    StartKlogd(inst->name);
  } else if (!KlogWanted() && KlogStartedFlag == 1) {
    PCStop(inst->name, LOGGER_KLOG_PROCESS);
    KlogStartedFlag = -1;
  }
  if (pstglob.remote_enable == 1 && RemoteSyslogSock < 0)
    RemoteSyslogSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  else if (pstglob.remote_enable != 1 && RemoteSyslogSock >= 0)
    CloseSock(&RemoteSyslogSock);
  // Sent last, so that receivers find the new settings already in force. A failed read returns
  // earlier and sends nothing.
  EMgrSendEvent(EVT_LOGGER_UPDATED, EVT_PRIORITY_NORMAL, inst->name, nullptr, nullptr, 0);
  return 0;
}

// Bytes an answer item takes in the datagram: three lengths, the type name
// "response", the key and the value (an empty value travels as one byte).
size_t ItemWireSize(size_t key_len, size_t value_len) {
  // A key of 13 characters with an 80-character value takes 12 + 8 + 13 + 80 = 113 bytes.
  return 12 + strlen("response") + key_len + (value_len ? value_len : 1);
}

// The newest records that fit in the answer datagram, oldest first. Lines
// are taken from the newest back, so a full answer loses the oldest ones.
uint32_t GetLog(Instance_s *inst, UIKeyList_s *response, const char *value) {
  // Relies on QueryHnd having checked that the store exists.
  auto &store = *pstHeadNode;
  if (store.empty()) return QueryAddToResponse(inst->name, response, "Log", "");
  long n = value ? strtol(value, nullptr, 10) : 0;
  // The upper bound is applied before the lower one, so a configured count of 0 still gives one
  // line. A missing, negative or non-numeric request also ends up as 1.
  if (n > pstglob.count) n = pstglob.count;
  if (n < 1) n = 1;
  size_t room = COMM_MAX_DATAGRAM - COMM_HEADER_SIZE;
  for (UIKey_s *k = response ? response->head : nullptr; k; k = k->next) {
    size_t used = ItemWireSize(strlen(k->key), strlen(k->value));
    // Sizes are unsigned, so the room is set to 0 instead of being allowed to wrap to a huge
    // number when earlier items already fill the datagram.
    room = used < room ? room - used : 0;
  }
  // The k items answered carry the keys Log0 .. Log<k-1> whichever line
  // gets which, so the k-th line taken adds the key of number k - 1.
  size_t key_base = strlen(inst->name) + 1 + strlen("Log");
  std::vector<std::string> lines;
  for (auto it = store.rbegin(); it != store.rend() && (long)lines.size() < n; ++it) {
    std::string line = LogLine(*it);
    size_t need = ItemWireSize(key_base + std::to_string(lines.size()).size(), line.size());
    // Stops at the first line that does not fit instead of trying shorter, older ones, so the
    // answer is an unbroken run of the newest records.
    if (need > room) break;
    room -= need;
    lines.push_back(std::move(line));
  }
  for (size_t i = 0; i < lines.size(); i++) {
    std::string key = "Log" + std::to_string(i);
    // The lines were gathered newest first and are read back in reverse: of three lines, Log0 gets
    // lines[2], the oldest, and Log2 gets lines[0], the newest.
    QueryAddToResponse(inst->name, response, key.c_str(), lines[lines.size() - 1 - i].c_str());
  }
  return 0;
}

// Get and set keys on the transaction copy, below the instance node.
struct KeyPath {
  const char *key;
  const char *path;
};

// One request key answers a whole group of settings; the key in each item is the name used in the
// answer, not one that can be asked for by itself.
const struct {
  const char *key;
  std::vector<KeyPath> items;
} kGetKeys[] = {
    {"filesystem",
     {{"fileSystem.enable", "settings/output/fileSystem/enable"},
      {"fileSystem.path", "settings/output/fileSystem/path"},
      {"fileSystem.sizeinbytes", "settings/output/fileSystem/sizeinbytes"}}},
    {"syslog",
     {{"syslog.enable", "settings/output/syslog/enable"},
      {"syslog.serverIP", "settings/output/syslog/serverIP"},
      {"syslog.serverport", "settings/output/syslog/serverPort"}}},
    {"console",
     {{"console.enable", "settings/output/console/enable"},
      {"console.device", "settings/output/console/device"}}},
    {"count", {{"settings.count", "settings/count"}}},
    {"syslogServer",
     {{"syslogServer.enable", "settings/input/syslogServer/enable"},
      {"syslogServer.level", "settings/input/syslogServer/level"}}},
    {"kernelLog",
     {{"kernelLog.enable", "settings/input/kernelLog/enable"},
      {"kernelLog.level", "settings/input/kernelLog/level"}}},
};

// What a set key takes: a level name (any other text reads as level -1 and
// drops every message); a decimal number within bounds (the settings are
// read as decimal: other text reads as 0, and a count below 1 keeps one
// record); a log file below /var/log; a console device; any text.
enum class Takes { Level, Number, LogPath, Console, Text };

struct SetKey {
  const char *key;
  const char *path;
  Takes takes;
  long min, max;  // for Number
};

// A set writes only to the transaction copy; the running logger changes when ReadSettings next
// runs. The upper bounds stay within an int because ReadSettings converts with atoi.
const SetKey kSetKeys[] = {
    {"global.level", "log/level", Takes::Level, 0, 0},
    {"fileSystem.enable", "settings/output/fileSystem/enable", Takes::Number, 0, INT32_MAX},
    {"fileSystem.path", "settings/output/fileSystem/path", Takes::LogPath, 0, 0},
    {"fileSystem.sizeinbytes", "settings/output/fileSystem/sizeinbytes", Takes::Number, 0, INT32_MAX},
    {"console.enable", "settings/output/console/enable", Takes::Number, 0, INT32_MAX},
    {"console.device", "settings/output/console/device", Takes::Console, 0, 0},
    {"syslog.enable", "settings/output/syslog/enable", Takes::Number, 0, INT32_MAX},
    {"syslog.serverIP", "settings/output/syslog/serverIP", Takes::Text, 0, 0},
    {"syslog.serverPort", "settings/output/syslog/serverPort", Takes::Number, 0, 65535},
    {"settings.count", "settings/count", Takes::Number, 1, INT32_MAX},
    {"syslogServer.enable", "settings/input/syslogServer/enable", Takes::Number, 0, INT32_MAX},
    {"syslogServer.level", "settings/input/syslogServer/level", Takes::Level, 0, 0},
    {"kernelLog.enable", "settings/input/kernelLog/enable", Takes::Number, 0, INT32_MAX},
    {"kernelLog.level", "settings/input/kernelLog/level", Takes::Level, 0, 0},
};

// One of the eight level names, in any case.
bool IsLevelName(const char *v) { return v && *v && ConvertLogParameter2Level(v) >= 0; }

bool IsNumber(const char *v, long min, long max) {
  // Ten digits are enough for INT32_MAX, 2147483647, the largest bound in the table. Leading zeros
  // count towards the length, and signs and blanks are refused.
  if (!v || !*v || strlen(v) > 10) return false;
  long n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  return n >= min && n <= max;
}

// Shown to the requester only; keep it in step with kLevelNames, which does the actual matching.
const char kLevelList[] = "emerg, alert, crit, err, warning, notice, info or debug";

// A value the key does not take is refused with what it takes.
bool Allowed(const SetKey &k, const char *v) {
  // The value must not be null, since the path and console checks build a std::string from it;
  // SetHandler replaces null by an empty text first.
  switch (k.takes) {
    case Takes::Level:
      if (IsLevelName(v)) return true;
      RequestRefusal("not a level name (%s)", kLevelList);
      return false;
    case Takes::Number:
      if (IsNumber(v, k.min, k.max)) return true;
      RequestRefusal("not a whole number from %ld to %ld", k.min, k.max);
      return false;
    case Takes::LogPath:
      if (SafeLogPath(v)) return true;
      RequestRefusal("not a file path below /var/log/");
      return false;
    case Takes::Console:
      if (SafeConsole(v)) return true;
      RequestRefusal("not a console device (/dev/console or /dev/ttyS<n>)");
      return false;
    case Takes::Text: return true;
  }
  return false;
}

// A path below an instance node, read from its copy (the first name is
// sought among the copy's children).
const char *ReadBelow(TreeNode_s *copy, const char *path) {
  return copy ? TreeGetKeyContent(copy->child, path) : nullptr;
}

// The transaction copy of another instance named in a moduleLog value.
uint32_t OtherCopy(const std::string &name, TreeNode_s **copy) {
  // The codes 1 (no such instance) and 2 (no open transaction) are returned unchanged by the get
  // and set handlers. On either, *copy is left as it was.
  Instance_s *other = nullptr;
  if (FindInstanceById(name.c_str(), &other) != 0 || !other) {
    OrchLog(3, "Instance(%s) not found\n", name.c_str());
    RequestRefusal("no instance %s", name.c_str());
    return 1;
  }
  if (!other->transaction) {
    OrchLog(3, "Temp. configuration for instance(%s) not found. Check if transaction is started.\n",
            name.c_str());
    RequestRefusal("no transaction open on %s", name.c_str());
    return 2;
  }
  *copy = other->transaction;
  return 0;
}

// The order matters: settings first, then the syslog input, then klogd, which needs that input.
// Failure is any nonzero result, here -1 as unsigned.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  if (ReadSettings(inst->name) != 0) return (uint32_t)-1;
  inst->private_data = &pstglob;
  if (pstglob.syslog_enable == 1) OpenSyslogInput();
  if (KlogWanted()) StartKlogd(inst->name);
  if (pstglob.remote_enable == 1 && RemoteSyslogSock < 0)
    RemoteSyslogSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An existing store is kept, so starting the instance again does not lose the records.
  if (!pstHeadNode) pstHeadNode.reset(new (std::nothrow) std::deque<LogRecord_s>());
  if (!pstHeadNode) return (uint32_t)-1;
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key,
                  const char *value) {
  // GetLog uses the store without checking it, so this test has to stay ahead of the call.
  if (!pstHeadNode) return 1;
  if (pstHeadNode->empty()) return QueryAddToResponse(inst->name, response, "Log", "");
  if (strcmp(key, "getlog") == 0) return GetLog(inst, response, value);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (strcmp(key, "apply") == 0) return Apply(inst);
  return RequestUnknownCommand(inst->name, key);
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key,
                    const char *value) {
  // The value names another instance, and the answer's key is built from it: "logger-0" is
  // answered as "logger-0.loglevel".
  if (strcmp(key, "moduleLog") == 0) {
    std::string name = value ? value : "";
    TreeNode_s *copy = nullptr;
    if (uint32_t rc = OtherCopy(name, &copy)) return rc;
    const char *level = ReadBelow(copy, "log/level");
    return QueryAddToResponse(inst->name, response, (name + ".loglevel").c_str(), level ? level : "");
  }
  for (auto &g : kGetKeys) {
    if (strcmp(key, g.key) != 0) continue;
    for (auto &item : g.items) {
      // Values come from the transaction copy, so a client sees its own uncommitted changes. A
      // missing setting, or a missing copy, is answered as an empty text.
      const char *v = ReadBelow(inst->transaction, item.path);
      QueryAddToResponse(inst->name, response, item.key, v ? v : "");
    }
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  // Logs the refused pair and gives the common code 2. The reason for the requester is set
  // separately, before this is called.
  auto refuse = [&]() {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2u;
  };
  if (strcmp(key, "moduleLog.level") == 0) {
    // Split at the first colon: "logger-0:debug" gives the instance "logger-0" and the level
    // "debug".
    const char *colon = strchr(value, ':');
    if (!colon) {
      RequestRefusal("not INSTANCE:LEVEL");
      return refuse();
    }
    TreeNode_s *copy = nullptr;
    if (uint32_t rc = OtherCopy(std::string(value, colon - value), &copy)) return rc;
    if (!IsLevelName(colon + 1)) {
      RequestRefusal("not a level name (%s)", kLevelList);
      return refuse();
    }
    return TreeSetKeyContent(copy->child, "log/level", colon + 1) == 0 ? 0 : refuse();
  }
  for (auto &s : kSetKeys) {
    if (strcmp(key, s.key) != 0) continue;
    if (!Allowed(s, value)) return refuse();
    return TreeSetKeyContent(inst->transaction->child, s.path, value) == 0 ? 0 : refuse();
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

int32_t PreSelectHandler(Manager_s *, Instance_s *, fd_set *read, fd_set *, fd_set *, int *highest,
                         int *wait_ms) {
  if (pstglob.syslog_enable != 1 || SyslogServerSock < 0) return 0;
  // FD_SET with a descriptor of FD_SETSIZE or more writes outside the set.
  if (SyslogServerSock >= FD_SETSIZE) {
    // select cannot watch it: said once, the input stays unread.
    static int reported = -1;
    // The static remembers which descriptor was reported, so the message does not repeat on every
    // turn of the loop but appears again if the socket is reopened under another such number.
    if (reported != SyslogServerSock)
      OrchLog(3, "syslog input descriptor %d is beyond the select set\n", SyslogServerSock);
    reported = SyslogServerSock;
    return 0;
  }
  FD_SET(SyslogServerSock, read);
  // Both shared values are only tightened, the highest descriptor upwards and the wait downwards,
  // so what other managers asked for still holds.
  if (*highest < SyslogServerSock) *highest = SyslogServerSock;
  if (*wait_ms > 2000) *wait_ms = 2000;
  return 0;
}

void ServeSyslogDatagram(const char *buf, size_t len) {
  SyslogLine_s line;
  if (SyslogParseLine(buf, len, &line) != 0) return;
  std::string text(line.message, line.message_len);
  // Splits the priority in two: 30 has level 30 & 7 = 6, info, and facility 30 >> 3 = 3, daemon.
  uint32_t source = line.kernel ? LOG_SOURCE_KERNEL : LOG_SOURCE_SYSLOG;
  Add(source, line.priority & 7, (uint32_t)line.priority >> 3, line.kernel ? "IKERNEL" : "ISYSLOG",
      text.c_str());
}

int32_t PostSelectHandler(Manager_s *, Instance_s *, fd_set *read, fd_set *, fd_set *) {
  // The settings may have changed since PreSelectHandler ran, for instance by an apply that closed
  // the socket, so its conditions are tested again before the set is consulted.
  if (pstglob.syslog_enable != 1 || SyslogServerSock < 0 || SyslogServerSock >= FD_SETSIZE ||
      !FD_ISSET(SyslogServerSock, read))
    return -1;
  std::vector<char> buf(LOGGER_LINE_MAX + 1, 0);
  // Takes one datagram per turn; a longer one is cut at LOGGER_LINE_MAX and its rest is lost.
  // MSG_DONTWAIT keeps the loop from hanging if nothing is there after all.
  ssize_t n = recv(SyslogServerSock, buf.data(), LOGGER_LINE_MAX, MSG_DONTWAIT);
  if (n > 0) ServeSyslogDatagram(buf.data(), (size_t)n);
  return 0;
}

}  // namespace

extern "C" int LogAdd(uint32_t source, int level, uint32_t facility, const char *module, char *text) {
  bool generic = module && strcmp(module, LOG_MODULE_GENERIC) == 0;
  int rc;
  // Building the name can itself run out of memory. It is caught here so that no exception reaches
  // C callers and the text below is still freed.
  try {
    std::string name = generic ? Orch_GetInst() : (module ? module : "");
    rc = Add(source, level, facility, name, text);
  } catch (const std::bad_alloc &) {
    printf("Logger: no memory for a log message!");
    rc = -1;
  }
  // Add has copied the text by now. It is released on every path, including filtered and failed
  // messages, so the caller must not touch it afterwards.
  if (generic) free(text);
  return rc;
}

// Gives the same verdict as the tests at the top of Add, but without building a std::string,
// because callers ask before each message. A change to one must be made in the other.
extern "C" int LogLevelPasses(int level, const char *module) {
  if (!pstHeadNode || level > pstglob.global_level) return 0;
  bool generic = module && strcmp(module, LOG_MODULE_GENERIC) == 0;
  const char *name = generic ? Orch_GetInst() : (module ? module : "");
  for (auto &m : pstlogmodule)
    if (m.name == name) return level <= m.level;
  return level <= 7;
}

extern "C" const char *ComponentNameToName(uint32_t source) {
  switch (source) {
    case LOG_SOURCE_KERNEL: return "KTP_KERNEL";
    case LOG_SOURCE_SYSLOG: return "KTP_THIRDPARTY";
    case LOG_SOURCE_MANAGER: return "KTP_MANAGER";
    // Empty rather than null, because LogLine prints the result with %s.
    default: return "";
  }
}

extern "C" int ConvertLogParameter2Level(const char *name) {
  // An empty name gives 0 while an unknown one gives -1, so IsLevelName has to rule out the empty
  // text itself.
  if (!name || !*name) return 0;
  for (int i = 0; i < 8; i++)
    if (strcasecmp(name, kLevelNames[i]) == 0) return i;
  return -1;
}

// Parses "<priority>[timestamp ]tag: message". From "<30>Jan  5 10:11:12 app: up" come priority 30
// and the message "up". The result points into buf and is not terminated at message_len, so it is
// valid only as long as buf is.
extern "C" int SyslogParseLine(const char *buf, size_t len, SyslogLine_s *out) {
  if (!buf || !out) return -1;
  size_t n = 0;
  while (n < len && buf[n]) n++;
  if (n < 3 || buf[0] != '<') return -1;
  size_t i = 1;
  int p = 0;
  while (i < n && buf[i] >= '0' && buf[i] <= '9') {
    // Testing before the multiplication keeps p at 10239 or less, so a long run of digits cannot
    // overflow it.
    if (p > 1023) return -1;  // far beyond any facility
    p = p * 10 + (buf[i] - '0');
    i++;
  }
  if (i == 1 || i >= n || buf[i] != '>' || p == 0 || p > 1023) return -1;
  const char *rest = buf + i + 1;
  size_t rlen = n - i - 1;
  // Recognises a timestamp by its blanks and colons alone: 15 characters and a blank, with at
  // least one more character behind. It must be removed before the search for a colon, or the one
  // after the hour would end the tag.
  if (rlen >= 17 && rest[3] == ' ' && rest[6] == ' ' && rest[15] == ' ' && rest[9] == ':' &&
      rest[12] == ':') {
    rest += 16;
    rlen -= 16;
  }
  const char *colon = static_cast<const char *>(memchr(rest, ':', rlen));
  out->priority = p;
  out->kernel = 0;
  if (colon) {
    size_t tag_len = colon - rest;
    out->kernel = tag_len == 6 && memcmp(rest, "kernel", 6) == 0;
    // Skips the tag, the colon and the one character after it, normally a blank. For "app:" that
    // would be 5 of 4 characters, so it is limited to the length and the message is empty.
    size_t skip = tag_len + 2 < rlen ? tag_len + 2 : rlen;
    out->message = rest + skip;
    out->message_len = rlen - skip;
  } else {
    out->message = rest;
    out->message_len = rlen;
  }
  return 0;
}

// Only the handlers assigned here are the logger's own; the other members stay as OrchAllocate
// left them. Null means the allocation failed.
extern "C" Manager_s *CreateLoggerOrch(void) {
  Manager_s *mgr = OrchAllocate("logger");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->PreSelectHandler = PreSelectHandler;
  mgr->PostSelectHandler = PostSelectHandler;
  return mgr;
}

// Returns the file-level state to its initial values. A running klogd is not stopped, only
// forgotten, and messages are dropped until StartInst creates a store again.
extern "C" void LoggerResetForTests(void) {
  CloseSock(&SyslogServerSock);
  CloseSock(&RemoteSyslogSock);
  KlogStartedFlag = -1;
  current_file = 1;
  pstglob = LoggerSettings_s();
  pstlogmodule.clear();
  pstHeadNode.reset();
}
