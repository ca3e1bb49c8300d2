// The manager "sysmgr": questions about the device, the root password and
// its password file, the reboot, the product class and the button tools.
#include "system_orch.h"

#include <signal.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "boardinfo.h"
#include "event.h"
#include "exec.h"
#include "fwversion.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "gw/shellarg.h"
#include "ledlib.h"
#include "log.h"
#include "netlib.h"
#include "nvs.h"
#include "orch.h"
#include "passwd_hash.h"
#include "pcclient.h"
#include "config.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// EventHnd knows the reboot timer by this number, so CommandHnd must create it with the same one.
constexpr uint32_t kRebootTimer = 77;
// The reboot command returns at once and the device goes down five seconds later, which leaves
// time for the answer to reach the client.
constexpr int32_t kRebootDelayMs = 5000;
constexpr uint32_t kProcFlags = 5;
constexpr const char *kPasswdFile = "/var/passwd";
constexpr const char *kAdmin = "root";
constexpr size_t kProductClassMax = 63;  // the boot variable's room

// Set by EVT_REBOOT_REQUIRED, kept until the process ends.
uint8_t gbRebootReq = 0;

struct Feature_s {
  const char *name;
  const char *value;
};
// This build offers no feature: the one entry is empty.
const Feature_s astFeature[] = {{"", ""}};

std::string Cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// settings/users of the instance's transaction copy (its element's child).
TreeNode_s *TransactionUsers(const Instance_s *inst) {
  TreeNode_s *settings = inst->transaction ? inst->transaction->child : nullptr;
  return settings ? TreeFindNode(settings, "settings/users") : nullptr;
}

// "%02d" of a number into the answer.
void AddTwo(const Instance_s *inst, UIKeyList_s *response, const char *key, long v, const char *fmt = "%02ld") {
  // Room for the longest 64-bit number, 20 characters with its sign. Two digits are the least, not
  // the most: 5 gives "05" and 123 days give "123".
  char text[24];
  std::snprintf(text, sizeof text, fmt, v);
  QueryAddToResponse(inst->name, response, key, text);
}

std::string FirstWord(const std::string &s, size_t n) {
  // Without white space find_first_of gives npos and substr takes the whole text. "1.2.3\n"
  // becomes "1.2.3", while a text that begins with a blank gives "".
  size_t end = s.find_first_of(" \t\r\n\v\f");
  return Cut(s.substr(0, end), n);
}

std::string FirmwareVersion() {
  std::string text;
  // The order matters: the first file that can be read decides, so /etc/updatedversion goes before
  // /etc/buildversion. A file that is missing or fails while being read passes the turn on, but an
  // empty one ends the search and leads to BACKUP_FIRMWARE.
  for (const char *f : {"/etc/updatedversion", "/etc/buildversion"}) {
    std::FILE *fp = std::fopen(gw::path(f).c_str(), "r");
    if (!fp) continue;
    char buf[34] = {0};
    size_t n = std::fread(buf, 1, 33, fp);
    bool failed = std::ferror(fp);
    std::fclose(fp);
    if (failed) continue;
    text.assign(buf, n);
    break;
  }
  std::string v = FirstWord(text, 32);
  return v.empty() ? BACKUP_FIRMWARE : v;
}

std::string BuildServer() {
  std::ifstream in(gw::path("/etc/buildserver"));
  // A missing file answers "N/A", one without a word in it "".
  if (!in) return "N/A";
  std::string word;
  in >> word;
  return Cut(word, 127);
}

// A product identity: the settings override when the node exists, else the
// board's product id.
std::string Identity(const Instance_s *inst, const char *key) {
  std::string out;
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
  const char *v = cfg ? TreeGetKeyContent(cfg, (std::string("settings/") + key).c_str()) : nullptr;
  if (v) {
    // The text is copied because the configuration is freed before the return.
    out = v;
  } else {
    char id[BSD_PRODUCT_ID_LEN] = {0};
    BSDProductIdGet(id);
    // Keeps the text terminated even if the id fills the whole buffer.
    id[sizeof id - 1] = '\0';
    out = id;
  }
  if (cfg) ConfigFree(cfg);
  return Cut(out, 127);
}

// Rewrites /var/passwd from the running configuration. The root entry gets
// a sha512crypt hash (a legacy plain password is hashed with a fresh salt);
// no password locks the login ("!") rather than opening it.
uint32_t WritePasswd(const Instance_s *inst) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  TreeNode_s *users = cfg ? TreeFindNode(cfg, "settings/users") : nullptr;
  // Each failure up to the write returns before /var/passwd is touched, so the previous password
  // file stays in force.
  if (!users) {
    OrchLog(3, "%s: Failed to read config.xml!\n", inst->name);
    if (cfg) ConfigFree(cfg);
    return 1;
  }
  TreeNode_s *root = PasswordFindUser(users, kAdmin);
  if (!root) {
    OrchLog(3, "%s: Failed to find user %s\n", inst->name, kAdmin);
    ConfigFree(cfg);
    return 1;
  }
  const char *stored = TreeGetKeyContent(root->child, "password");
  if (!stored) {
    OrchLog(3, "%s: Failed to read password field from configuration.\n", inst->name);
    ConfigFree(cfg);
    return 1;
  }
  // A plain text is hashed for the file only; the configuration keeps it as it was, so each
  // rewrite gives such a password a new salt and another hash.
  std::string hash = PasswordForStore(stored);
  // An empty hash has two meanings: no password is set, or hashing failed. Only the second must
  // stop the write, or a failure would lock the login. The test reads stored, so it has to come
  // before ConfigFree.
  bool failed = *stored && hash.empty();
  ConfigFree(cfg);
  if (failed) {
    OrchLog(3, "%s: Couldn't hash the password of %s\n", inst->name, kAdmin);
    return 1;
  }
  // No crypt result equals "!", so with it no password can match.
  std::string text = std::string(kAdmin) + ":" + (hash.empty() ? "!" : hash) + ":0:0:Admin:/tmp:/bin/sh\n" +
                     "nobody::99:99:nobody:/tmp:/bin/false";
  // Mode 0600 lets only the owner read the hash.
  if (gw::write_file(gw::path(kPasswdFile), text.data(), text.size(), 0600) != 0) {
    OrchLog(3, "%s: Couldn't: open file:%s\n", inst->name, kPasswdFile);
    return 1;
  }
  return 0;
}

// The product class into the boot environment: the value is one argument
// of printable text, so a requester sets this variable and no other.
void SetProductClass(const char *value) {
  if (!gw_valid_text(value, kProductClassMax + 1)) {
    OrchLog(3, "setenv productclass refused: not printable text of at most %zu characters\n", kProductClassMax);
    return;
  }
  // Both argument lists point into this string, so it must live until the second command is done.
  const std::string code = ExecSecret(NVSEnvAccessCode());
  const char *set[] = {"env_test", code.c_str(), "setenv", "PRODUCT_CLASS", value, nullptr};
  ExecTimedArgv(__FILE__, __LINE__, set);
  // saveenv has to follow setenv, as it stores what was set; the rc in the log is the one of this
  // second command.
  const char *save[] = {"env_test", code.c_str(), "saveenv", nullptr};
  int rc = ExecTimedArgv(__FILE__, __LINE__, save);
  OrchLog(6, "setenv productclass env:%s rc:%d\n", value, rc);
}

// pppd's pid file may be stale: the pid is signalled only while it still
// names a pppd (the kernel's own /proc of orch's namespace).
void StopPppd() {
  std::FILE *fp = std::fopen(gw::path("/var/run/pppd.pid").c_str(), "r");
  if (!fp) return;
  long pid = 0;
  int got = std::fscanf(fp, "%ld", &pid);
  std::fclose(fp);
  // kill treats 0 and negative numbers as process groups or as all processes, so they must never
  // get that far. 4194304 is 2^22, the highest pid limit of 64-bit Linux.
  if (got != 1 || pid <= 0 || pid > 4194304) return;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The name must match in full: a process that has since taken over the pid, or one that is gone,
  // is left alone.
  if (!std::getline(comm, name) || name != "pppd") {
    OrchLog(4, "pppd.pid names %ld, which is no pppd: not signalled\n", pid);
    return;
  }
  // SIGTERM lets pppd close its link in order before the system goes down.
  kill(static_cast<pid_t>(pid), SIGTERM);
}

// Runs when the reboot timer expires. pppd is told first, so it can begin to hang up while the
// LEDs are set and /sbin/reboot starts.
void Reboot(const Instance_s *inst) {
  StopPppd();
  LEDTurnOff(0);
  LEDTurnOff(7);
  LEDTurnOn(0, 6);
  OrchLog(6, "%s-%s rebooting device.\n", inst->name, "fReset");
  const char *argv[] = {"/sbin/reboot", nullptr};
  ExecTimedArgv(__FILE__, __LINE__, argv);
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  PCStart(inst->name, kProcFlags, "resetwatch", "/usr/bin/resetwatch", 0, nullptr, 0, nullptr);
  PCStart(inst->name, kProcFlags, "radioswitch", "/usr/bin/radioswitch", 0, nullptr, 0, nullptr);
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
  else ConfigFree(cfg);
  // Brings /var/passwd in line with the configuration at each start. A failure is logged there and
  // does not keep the instance from running.
  WritePasswd(inst);
  inst->state = INST_RUNNING;
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  switch (e->type) {
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // The event carries the number of the expired timer as raw bytes; memcpy needs no alignment.
      // Missing or short data leaves id at 0, which is not the reboot timer, so nothing happens.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRebootTimer) {
        TimerDelete(inst->name, kRebootTimer);
        Reboot(inst);
      }
      return 0;
    }
    case EVT_REBOOT_REQUIRED:
      // Only noted here and shown by the "reboot_req" query; the reboot itself needs the "reboot"
      // command.
      gbRebootReq = 1;
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", ev ? ev : "?", inst->name);
      return 1;
    }
  }
}

// The answers differ in their key: "getenv" and "feature" answer under the name given in value,
// "uptime" and "currtime" give several dotted keys, and the others use the asked key itself.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  auto is = [&](const char *k) { return std::strcmp(key, k) == 0; };
  if (is("getenv")) {
    if (!value || !*value) return 1;
    char *v = BSDGet(value);
    QueryAddToResponse(inst->name, response, value, v ? v : "");
    // The text from BSDGet is owned here and is freed once the answer is added; free accepts NULL.
    std::free(v);
    return 0;
  }
  if (is("productid") || is("productname") || is("productboardtype")) {
    QueryAddToResponse(inst->name, response, key, Identity(inst, key).c_str());
    return 0;
  }
  if (is("fwversion")) {
    QueryAddToResponse(inst->name, response, key, FirmwareVersion().c_str());
    return 0;
  }
  if (is("buildserver")) {
    QueryAddToResponse(inst->name, response, key, BuildServer().c_str());
    return 0;
  }
  if (is("uptime")) {
    struct sysinfo si;
    // If sysinfo fails, the uptime reads as zero and not as whatever was on the stack.
    std::memset(&si, 0, sizeof si);
    sysinfo(&si);
    // Worked through for 93784 seconds: 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4
    // seconds, answered as "01", "02", "03" and "04".
    long s = si.uptime;
    AddTwo(inst, response, "uptime.days", s / 86400);
    AddTwo(inst, response, "uptime.hours", (s / 3600) % 24);
    AddTwo(inst, response, "uptime.minutes", (s / 60) % 60);
    AddTwo(inst, response, "uptime.seconds", s % 60);
    return 0;
  }
  if (is("currtime")) {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    // Local time follows the TZ of the orch process.
    localtime_r(&now, &tm);
    AddTwo(inst, response, "currtime.hour", tm.tm_hour);
    AddTwo(inst, response, "currtime.min", tm.tm_min);
    AddTwo(inst, response, "currtime.sec", tm.tm_sec);
    AddTwo(inst, response, "currtime.day", tm.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900.
    AddTwo(inst, response, "currtime.month", tm.tm_mon + 1);
    AddTwo(inst, response, "currtime.year", tm.tm_year + 1900L, "%04ld");
    return 0;
  }
  if (is("feature")) {
    if (!value || !*value) return 1;
    // An unknown feature is no error: it is answered with "", and only a missing name returns 1.
    const char *found = "";
    for (const Feature_s &f : astFeature)
      if (std::strcmp(f.name, value) == 0) {
        found = f.value;
        break;
      }
    QueryAddToResponse(inst->name, response, value, found);
    return 0;
  }
  if (is("reboot_req")) {
    QueryAddToResponse(inst->name, response, key, gbRebootReq == 1 ? "1" : "0");
    return 0;
  }
  OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
  return 1;
}

void SetDebugLevel(const char *value) {
  const char *v = value ? value : "";
  char *name = GetParameterValue(v, "name:");
  char *level = GetParameterValue(v, "level:");
  char *color = GetParameterValue(v, "color:");
  const char *n = name ? name : "";
  int lv = level ? std::atoi(level) : 0, co = color ? std::atoi(color) : 0;
  // A '-' marks the name of an instance such as "sysmgr-0"; without one the name is that of a
  // manager.
  if (std::strchr(v, '-')) InstSetDebugLevel(n, lv, co);
  else OrchSetDebugLevel(n, lv, co);
  // The three texts belong to this function, and n may point into name, so they are freed only
  // after the level is set.
  std::free(name);
  std::free(level);
  std::free(color);
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (std::strcmp(key, "reboot") == 0) {
    // The last argument 0 asks for a single expiry; EventHnd then deletes the timer and reboots.
    TimerCreate(inst->name, kRebootTimer, kRebootDelayMs, 0);
    return 0;
  }
  if (std::strcmp(key, "apply_user_info") == 0) {
    WritePasswd(inst);
    return 0;
  }
  if (std::strcmp(key, "set_debug_level") == 0) {
    SetDebugLevel(value);
    return 0;
  }
  if (std::strcmp(key, "unmount_all") == 0) return 0;
  OrchLog(3, "Command-%s: Invalid command %s\n", inst->name, key);
  return 1;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "password") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (!PasswordFindUser(TransactionUsers(inst), kAdmin)) {
    OrchLog(3, "Get-%s: Couldn't find user %s.\n", inst->name, kAdmin);
    return 2;
  }
  // The password is answered as "" whatever is stored, so the hash does not leave through this
  // handler; the answer only shows that the user exists.
  QueryAddToResponse(inst->name, response, key, "");
  return 0;
}

// The password is kept as a sha512crypt hash; the empty text stays empty
// (no password set).
uint32_t SetPassword(Instance_s *inst, const char *value) {
  // The change goes into the transaction copy. /var/passwd follows only when WritePasswd next
  // runs, at "apply_user_info" or at the start of the instance, and it reads the configuration.
  TreeNode_s *root = PasswordFindUser(TransactionUsers(inst), kAdmin);
  if (!root) {
    OrchLog(3, "Set-%s: Couldn't find user %s.\n", inst->name, kAdmin);
    return 2;
  }
  int rc = PasswordSetUser(root, value);
  if (rc == 1) OrchLog(3, "Set-%s: Couldn't hash the password of %s\n", inst->name, kAdmin);
  // Callers see one code for both failures; only the log tells a failed hash from a refusal by the
  // tree.
  return rc == 0 ? 0 : 2;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (std::strcmp(key, "password") == 0) return SetPassword(inst, value);
  if (std::strcmp(key, "PRODUCT_CLASS") == 0) {
    // Unlike the password this bypasses the transaction: it goes to the boot environment at once.
    SetProductClass(value);
    return 0;
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

}  // namespace

extern "C" Manager_s *CreateSystemOrch(void) {
  Manager_s *mgr = OrchAllocate("sysmgr");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateSystemOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
