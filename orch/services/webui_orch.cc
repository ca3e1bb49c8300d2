// The manager "webui": httpd under the process controller, the web login
// session, the admin password and the user-interface language.
#include "webui_orch.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "event.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "passwd_hash.h"
#include "pcclient.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Runs httpd for one instance and keeps its login session, admin password and language. Commands,
// events, timer expiries and process reports all end in RestartStep, StopStep or StartHttpd, which
// act on the instance's daemon_state through the shared daemon helpers. Logins are checked against
// the committed settings, while reading or setting the password works on the open transaction. A
// login yields a cookie that names its slot in the session table, and later checks find the
// session by that slot and compare the whole cookie. The language lives in a file outside the
// settings and changes at once.
constexpr uint32_t kProcFlags = 5;
constexpr const char *kProcess = "httpd";
constexpr const char *kProgram = "/sbin/httpd";
// The same id is given to the supervisor, matched in EventHnd and deleted in StopStep; the three
// must agree.
constexpr uint32_t kRetryTimer = 1;  // DaemonSup_s's start again after a failed start or an end
// With one entry, a new login replaces the session before it. The cookie gives the slot two
// hexadecimal digits, so the table cannot grow past 256 entries.
constexpr unsigned kSessions = 1;
// Seconds without a successful check after which a session counts as idle: half an hour.
constexpr int32_t kIdleS = 1800;
constexpr const char *kCookieName = "ZIDARIDAZIVEVE=";
constexpr size_t kRandomBytes = 16;
// The room the random field leaves a user name: 42 bytes, as with the
// 16-bit field of a 128-character cookie.
constexpr size_t kMaxUser = 42;
// In the order MakeSessionCookie writes them: name 15, slot 2, address 8, port 4, random part 32,
// time 8, user name up to 84, tail 2, which makes 155 characters. A change to the cookie's layout
// must be carried over here.
constexpr size_t kCookieMax = 15 + 2 + 8 + 4 + 2 * kRandomBytes + 8 + 2 * kMaxUser + 2;
constexpr const char *kAdmin = "admin";
constexpr const char *kCurLang = "/var/asd/current_lang";
constexpr const char *kDefaultLang = "/etc/default_lang";
constexpr const char *kLangLink = "/var/lang.js";
// Codes become part of a file name and must fit the three characters ReadWord takes and the
// four-byte event of SendCurLang.
const char *const kLangs[] = {"tr", "en", "gr", "ru"};

// An entry owns its two heap strings. Both are present whenever in_use is 1, and the times are
// seconds of uptime, not wall-clock time.
struct WebSession {
  uint32_t in_use;
  char *user;
  char *cookie;
  int32_t login;
  int32_t last_access;
};

struct WebUIPrivate_s {
  DaemonSup_s sup;
  WebSession sessions[kSessions];
};

// 1 while httpd runs in the error-page mode (EVT_RESTART_WEBUI).
uint8_t gbIsEcoHttpd = 0;
// The LAN address lan-0 announced; httpd listens on it in the error-page mode.
char gacLAN_IP[32] = "";

WebUIPrivate_s *Priv(Instance_s *inst) { return static_cast<WebUIPrivate_s *>(inst->private_data); }

// Zeroing the entry marks it free and drops the old pointers, so clearing it a second time does no
// harm.
void ClearSession(WebSession *s) {
  std::free(s->user);
  std::free(s->cookie);
  std::memset(s, 0, sizeof *s);
}

// Serves both as the manager's release handler and as the last step of StopStep; the sessions'
// strings must go before the block that points to them.
void Release(Manager_s *, void *data) {
  auto *p = static_cast<WebUIPrivate_s *>(data);
  if (!p) return;
  for (WebSession &s : p->sessions) ClearSession(&s);
  std::free(p);
}

int32_t Uptime() {
  struct timespec ts;
  // The boot clock is untouched by changes of the date, so setting the time neither ends a session
  // early nor prolongs it.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int32_t>(ts.tv_sec);
}

bool KnownLang(const std::string &code) {
  for (const char *l : kLangs)
    if (code == l) return true;
  return false;
}

// The first word of a file, at most 3 characters; false when it cannot be
// read.
bool ReadWord(const char *device_path, std::string *word) {
  std::FILE *fp = std::fopen(gw::path(device_path).c_str(), "r");
  if (!fp) return false;
  // Three characters and the terminator, matching the width in the scan format. A longer word is
  // cut; an empty file gives an empty word and still counts as read.
  char buf[4] = {0};
  int got = std::fscanf(fp, "%3s", buf);
  std::fclose(fp);
  *word = got == 1 ? buf : "";
  return true;
}

// WebUILangGetStr: the current code, "tr" when the file is missing or holds
// another code.
std::string CurrentLang() {
  std::string code;
  if (!ReadWord(kCurLang, &code) || !KnownLang(code)) code = "tr";
  return code;
}

void SendCurLang(const Instance_s *inst, const std::string &code) {
  // The event has a fixed size of four bytes padded with zeros: "tr" travels as t, r, 0, 0.
  char data[4] = {0};
  std::memcpy(data, code.data(), code.size() < sizeof data ? code.size() : sizeof data);
  EMgrSendEvent(EVT_CUR_LANG, EVT_PRIORITY_NORMAL, inst->name, "security-0", data, sizeof data);
}

// WebUILangSet: the security manager hears of it, /var/lang.js points at the
// language's file and, unless the code came from there, /var/asd/current_lang
// keeps it in flash.
bool LangSet(const Instance_s *inst, const std::string &code, bool from_asd) {
  if (code.empty()) return false;
  SendCurLang(inst, code);
  const std::string link = gw::path(kLangLink);
  // symlink fails when the name already exists, so the old link has to go first; a link that is
  // not there yet is no error.
  unlink(link.c_str());
  char target[64];
  // The code "en" gives /webs/lang/lang_en.js.
  std::snprintf(target, sizeof target, "%s_%s.js", "/webs/lang/lang", code.c_str());
  if (symlink(gw::path(target).c_str(), link.c_str()) != 0)
    OrchLog(4, "%s: Couldn't link %s\n", inst->name, kLangLink);
  // The file already holds this code, so a start with a stored language costs no flash write.
  if (from_asd) return true;
  if (gw::write_file(gw::path(kCurLang), code.data(), code.size(), 0644) != 0) return false;
  ASDStore();
  return true;
}

void StartLang(const Instance_s *inst) {
  // The stored choice comes first, unless the configuration is the default one; then the word in
  // /etc/default_lang is taken, and LangSet writes it to the current file. With neither, no event
  // is sent and the link stays as it is.
  std::string code;
  bool from_asd = false;
  // A code other than the four would link a missing file: it counts as no
  // file.
  if (!IsDefaultConfig() && ReadWord(kCurLang, &code) && KnownLang(code)) {
    from_asd = true;
  } else if (!ReadWord(kDefaultLang, &code) || !KnownLang(code)) {
    return;
  }
  if (!LangSet(inst, code, from_asd)) OrchLog(3, "StartInst-%s: Failed to set language, continueworking.\n", inst->name);
}

// These are the uncommitted users, for the get and set handlers. CheckUserAuth reads the committed
// ones, so a password just set does not yet open a login.
TreeNode_s *TransactionUsers(const Instance_s *inst) {
  TreeNode_s *settings = inst->transaction ? inst->transaction->child : nullptr;
  return settings ? TreeFindNode(settings, "settings/users") : nullptr;
}

// CheckUserAuth against the committed configuration: 0 the password is the
// user's; 1 no such user or another password; 2 no password field.
int CheckUserAuth(const Instance_s *inst, const char *user, const char *password) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  TreeNode_s *u = PasswordFindUser(cfg ? TreeFindNode(cfg, "settings/users") : nullptr, user);
  int code = 0;
  if (!u) {
    OrchLog(3, "%s: Failed to find user %s\n", inst->name, user);
    code = 1;
  } else if (const char *stored = TreeGetKeyContent(u->child, "password")) {
    code = PasswordMatches(password, stored) ? 0 : 1;
  } else {
    OrchLog(3, "%s: Failed to find password field.\n", "CheckUserAuth");
    code = 2;
  }
  // Freed last, because the user node and the stored password were found inside this tree.
  if (cfg) ConfigFree(cfg);
  return code;
}

bool RandomHex(std::string *out) {
  unsigned char rnd[kRandomBytes];
  size_t got = 0;
  while (got < sizeof rnd) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. An
    // error or an interrupted call gives up, with nothing added to the text.
    ssize_t n = getrandom(rnd + got, sizeof rnd - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  char two[3];
  for (unsigned char c : rnd) {
    std::snprintf(two, sizeof two, "%02X", c);
    *out += two;
  }
  return true;
}

// MakeSessionCookie: the cookie name, then slot, address (host order), port,
// 128 random bits, wall-clock time, the user's bytes and the tail, in
// upper-case hexadecimal; "" when no random bits could be had.
std::string MakeSessionCookie(unsigned slot, const WebLogin_s &l) {
  char head[64];
  uint32_t addr = ntohl(inet_addr(l.address.c_str()));
  // The masks keep each number within its fixed width: port 80 becomes 0050, and text that is no
  // number becomes 0000.
  std::snprintf(head, sizeof head, "%s%02X%08X%04X", kCookieName, slot & 0xffu, static_cast<unsigned>(addr),
                static_cast<unsigned>(std::atoi(l.port.c_str())) & 0xffffu);
  std::string cookie = head;
  if (!RandomHex(&cookie)) return "";
  char field[16];
  std::snprintf(field, sizeof field, "%08X", static_cast<unsigned>(std::time(nullptr)));
  cookie += field;
  // Taken as unsigned, so a byte above 7F still gives two digits instead of a sign-extended eight.
  // "admin" becomes 61646D696E.
  for (unsigned char c : l.user) {
    std::snprintf(field, sizeof field, "%02X", c);
    cookie += field;
  }
  // Only the low byte of the number is kept: 300 gives 2C.
  std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(std::atoi(l.tail.c_str())) & 0xffu);
  return cookie + field;
}

// Each failed login gets this same answer, so the client cannot tell an unknown user from a wrong
// password.
void LoginError(const Instance_s *inst, UIKeyList_s *response) {
  QueryAddToResponse(inst->name, response, "session_err", "");
  OrchLog(4, "WEB Login Error\n");
}

void CreateSession(Instance_s *inst, UIKeyList_s *response, const char *value) {
  // The login is checked before the table is touched, so a wrong password does not end the session
  // already open.
  WebLogin_s l;
  // A user name the cookie cannot hold fails like a wrong password.
  if (!WebUISplitLogin(value, &l) || CheckUserAuth(inst, l.user.c_str(), l.password.c_str()) != 0 ||
      l.user.size() > kMaxUser) {
    LoginError(inst, response);
    return;
  }
  WebUIPrivate_s *p = Priv(inst);
  // The first free entry, else the one left idle longest.
  unsigned slot = kSessions;
  for (unsigned i = 0; i < kSessions && slot == kSessions; i++)
    if (!p->sessions[i].in_use) slot = i;
  // All entries are taken. With a table of one the search below has nothing to compare, and slot 0
  // is used again.
  if (slot == kSessions) {
    slot = 0;
    for (unsigned i = 1; i < kSessions; i++)
      if (p->sessions[i].last_access < p->sessions[slot].last_access) slot = i;
  }
  WebSession &s = p->sessions[slot];
  // From here the old session is gone, even if the steps below fail.
  ClearSession(&s);
  std::string cookie = MakeSessionCookie(slot, l);
  if (cookie.empty() || cookie.size() > kCookieMax) {
    LoginError(inst, response);
    return;
  }
  s.user = strdup(l.user.c_str());
  s.cookie = strdup(cookie.c_str());
  // Either copy may have failed alone; ClearSession frees the one that succeeded.
  if (!s.user || !s.cookie) {
    ClearSession(&s);
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateSession", __LINE__);
    LoginError(inst, response);
    return;
  }
  // Set after both strings exist, because CheckSession compares the cookie of an entry in use
  // without testing it for null.
  s.in_use = 1;
  s.login = s.last_access = Uptime();
  QueryAddToResponse(inst->name, response, "session_ok", s.cookie);
  OrchLog(5, "WEB Login OK\n");
}

// Returns 0 for a valid session, else the number that is logged: 1 no cookie name, 2 slot not
// hexadecimal, 3 slot outside the table, 4 entry free, 5 another cookie, 6 idle too long.
int CheckSession(Instance_s *inst, const char *value) {
  int index = WebUICookieIndex(value, kSessions);
  if (index < 0) return -index;
  WebSession &s = Priv(inst)->sessions[index];
  if (!s.in_use) return 4;
  // The whole value is compared, not just the part from the cookie's name on, so the caller has to
  // pass the bare cookie.
  if (!SecretEqual(value, s.cookie)) return 5;
  int32_t now = Uptime();
  if (WebUISessionIdle(s.last_access, now)) return 6;
  // Only a successful check renews the time. An idle session stays in its entry and goes on being
  // refused until it is deleted or replaced.
  s.last_access = now;
  return 0;
}

// WebUIStartHttpd: in the error-page mode httpd serves the captive portal's
// pages on the LAN address.
void StartHttpd(Instance_s *inst) {
  WebUIPrivate_s *p = Priv(inst);
  if (!DaemonMayStart(inst, &p->sup)) return;
  const char *argv[] = {"-f", "-h", "/webs", "-c", "/var/httpd.conf", "-a", gacLAN_IP};
  // Normally only the first three arguments are passed, up to /webs; the error-page mode adds the
  // configuration file and the LAN address. The counts must follow the array.
  uint32_t argc = gbIsEcoHttpd == 1 ? 7 : 3;
  DaemonStarted(inst, &p->sup, PCStart(inst->name, kProcFlags, kProcess, kProgram, argc, argv, 0, nullptr));
}

// The restart and stop steps say httpd's own texts for the states they
// leave alone; the shared helper does the rest.
void RestartStep(Instance_s *inst) {
  WebUIPrivate_s *p = Priv(inst);
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
    case DAEMON_STOPPED:
      if (DaemonRestart(inst, &p->sup, 0)) StartHttpd(inst);
      return;
    case DAEMON_RESTARTING:
      OrchLog(4, "HTTPD is being restarted, do nothing\n");
      return;
    case DAEMON_STOPPING:
      OrchLog(4, "HTTPD is already stopping");
      // Turns the stop under way into a restart, but only while the instance itself runs; an
      // instance that is being stopped must not get its daemon back.
      if (inst->state == INST_RUNNING) {
        inst->daemon_state = DAEMON_RESTARTING;
        p->sup.asked = 1;
      }
      return;
    default:
      OrchLog(4, "Unknown HTTPD state: %d\n", static_cast<int>(inst->daemon_state));
      return;
  }
}

void StopStep(Instance_s *inst) {
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
    case DAEMON_RESTARTING:
      DaemonStop(inst, &Priv(inst)->sup);
      return;
    case DAEMON_STOPPED:
      // A start still due after an end is dropped too.
      TimerDelete(inst->name, kRetryTimer);
      // A "stop" command to a running instance ends here, with its sessions kept. Only an instance
      // that is stopping itself goes on to free its data.
      if (inst->state != INST_STOPPING) return;
      Release(inst->manager, inst->private_data);
      OrchInstStopped(inst);
      return;
    case DAEMON_STOPPING:
      OrchLog(4, "HTTPD is already being stopped.\n");
      return;
    default:
      OrchLog(4, "Unknown HTTPD state: %d\n", static_cast<int>(inst->daemon_state));
      return;
  }
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<WebUIPrivate_s *>(std::calloc(1, sizeof(WebUIPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  p->sup.process = kProcess;
  p->sup.program = kProcess;
  p->sup.timer = kRetryTimer;
  // The data and both states are set before the calls below, since StartHttpd works on them.
  inst->private_data = p;
  inst->daemon_state = DAEMON_STOPPED;
  inst->state = INST_RUNNING;
  StartLang(inst);
  StartHttpd(inst);
  // httpd is already started by now; each address announced later leads to a restart through
  // EventHnd.
  EMgrSubcribeToEvent(EVT_IP_ASSIGNED, "lan-0", inst->name);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  switch (e->type) {
    case EVT_IP_ASSIGNED: {
      IpInfo_s ip;
      std::memset(&ip, 0, sizeof ip);
      // Copies no more than either side holds; a shorter payload leaves the rest of the structure
      // zero.
      if (e->data) std::memcpy(&ip, e->data, e->size < sizeof ip ? e->size : sizeof ip);
      // The address may fill its field without a terminator, so its length is bounded before it is
      // made into a string.
      PayloadSetText(gacLAN_IP, sizeof gacLAN_IP, std::string(ip.ip, strnlen(ip.ip, sizeof ip.ip)).c_str());
      RestartStep(inst);
      return 0;
    }
    case EVT_RESTART_WEBUI:
      // Only the value 1 selects the error-page mode. The mode lasts over later restarts until
      // another event changes it; an event without data restarts httpd in the mode it has.
      if (e->data && e->size >= 1) gbIsEcoHttpd = static_cast<const uint8_t *>(e->data)[0];
      RestartStep(inst);
      return 0;
    case EVT_TIMER_EXPIRED: {
      // A payload that is missing or too short leaves 0, which does not match the retry timer.
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kRetryTimer) RestartStep(inst);
      return 0;
    }
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", ev ? ev : "?");
      return 1;
    }
  }
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  auto is = [&](const char *k) { return std::strcmp(key, k) == 0; };
  if (!value) value = "";
  if (is("create_session")) {
    // A refused login or check still returns 0 from this handler: the outcome is in the response,
    // and only an unknown command returns 1.
    CreateSession(inst, response, value);
  } else if (is("check_session")) {
    int code = CheckSession(inst, value);
    if (code == 0) {
      QueryAddToResponse(inst->name, response, "session_ok", "");
    } else {
      QueryAddToResponse(inst->name, response, "session_err", "");
      OrchLog(4, "WEB Session Error:%d\n", code);
    }
  } else if (is("delete_session")) {
    // The value is ignored: every open session is closed, whoever asks.
    for (WebSession &s : Priv(inst)->sessions)
      if (s.in_use) ClearSession(&s);
  } else if (is("check_admin_password")) {
    int code = CheckUserAuth(inst, kAdmin, value);
    QueryAddToResponse(inst->name, response, "admin_password", code == 0 ? "ok" : "err");
    if (code != 0) OrchLog(4, "WEB Password Error:%d\n", code);
  } else if (is("apply_lang")) {
    std::string code = CurrentLang();
    // The size includes the terminator, so "tr" is sent as 3 bytes.
    EMgrSendEvent(EVT_UI_LANG_CHANGED, EVT_PRIORITY_NORMAL, inst->name, nullptr, code.c_str(),
                  static_cast<uint32_t>(code.size() + 1));
  } else if (is("restart")) {
    RestartStep(inst);
  } else if (is("stop")) {
    StopStep(inst);
  } else {
    OrchLog(4, "Cmd-%s: Unsupported command %s\n", inst->name, key);
    return 1;
  }
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  auto is = [&](const char *k) { return std::strcmp(key, k) == 0; };
  const char *answer = nullptr;
  if (is("fwupgrade_duration")) {
    answer = "180000";
  } else if (is("reboot_duration")) {
    answer = "70000";
  } else if (is("username_extension")) {
    answer = "";
  } else if (is("is_default_pwd")) {
    TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
    TreeNode_s *u = PasswordFindUser(cfg ? TreeFindNode(cfg, "settings/users") : nullptr, kAdmin);
    const char *pw = u ? TreeGetKeyContent(u->child, "password") : nullptr;
    if (!u) OrchLog(3, "%s: Failed to find user %s\n", inst->name, kAdmin);
    // A missing user, a missing field and an empty password all count as the default. The answer
    // is a literal, not text from the tree, so it outlives the free below.
    answer = !pw || !*pw ? "true" : "false";
    if (cfg) ConfigFree(cfg);
  } else {
    return 1;
  }
  QueryAddToResponse(inst->name, response, key, answer);
  return 0;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "language") == 0) {
    std::string code;
    // Gives the file's word as it is, or empty text when it cannot be read, whereas CurrentLang
    // falls back to "tr".
    ReadWord(kCurLang, &code);
    QueryAddToResponse(inst->name, response, key, code.c_str());
    return 0;
  }
  if (std::strcmp(key, "password") == 0) {
    if (!PasswordFindUser(TransactionUsers(inst), kAdmin)) {
      OrchLog(7, "Get-%s: Couldn't find admin user.\n", inst->name);
      return 2;
    }
    // The password itself is not given out, not even as a hash; the empty text says only that the
    // admin user exists.
    QueryAddToResponse(inst->name, response, key, "");
    return 0;
  }
  OrchLog(7, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

// The whole value is the new password, kept as a sha512crypt hash; the empty
// text stays empty (no password).
uint32_t SetPassword(Instance_s *inst, const char *value) {
  TreeNode_s *admin = PasswordFindUser(TransactionUsers(inst), kAdmin);
  if (!admin) {
    OrchLog(3, "Set-%s: Couldn't find admin user.\n", inst->name);
    return 2;
  }
  int rc = PasswordSetUser(admin, value);
  // Only result 1 is logged as a hashing failure; the caller gets 2 for any result other than 0.
  if (rc == 1) OrchLog(3, "Set-%s: Couldn't hash the password of %s\n", inst->name, kAdmin);
  return rc == 0 ? 0 : 2;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  // The code is tested before LangSet because it goes into a file name there. An unknown code and
  // a failed write both give 3.
  if (std::strcmp(key, "language") == 0) return KnownLang(value) && LangSet(inst, value, false) ? 0 : 3;
  if (std::strcmp(key, "password") == 0) return SetPassword(inst, value);
  OrchLog(7, "Set-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  if (std::strcmp(r->process, kProcess) != 0) return 2;
  // Only reports that httpd has ended, by exit, signal or stop, may move the daemon's state;
  // others are turned away with 1.
  if (std::strcmp(r->key, PC_REPORT_EXIT) != 0 && std::strcmp(r->key, PC_REPORT_SIGNAL) != 0 &&
      std::strcmp(r->key, PC_REPORT_STOP) != 0)
    return 1;
  // The supervisor decides whether this end is followed by a new start at once.
  if (DaemonEnded(inst, &Priv(inst)->sup)) StartHttpd(inst);
  return 0;
}

}  // namespace

bool WebUISplitLogin(const char *value, WebLogin_s *out) {
  std::string v = value ? value : "";
  // The text is user:password:address:port:tail, cut at the first four colons. None of the first
  // four fields can therefore hold a colon, while the tail may. On false, the fields before the
  // missing colon have already been filled.
  std::string *fields[] = {&out->user, &out->password, &out->address, &out->port};
  size_t at = 0;
  for (std::string *f : fields) {
    size_t colon = v.find(':', at);
    if (colon == std::string::npos) return false;
    f->assign(v, at, colon - at);
    at = colon + 1;
  }
  out->tail.assign(v, at, std::string::npos);
  return true;
}

int WebUICookieIndex(const char *value, unsigned table_size) {
  const char *at = value ? std::strstr(value, kCookieName) : nullptr;
  if (!at) return -1;
  at += std::strlen(kCookieName);
  // Both digits are tested because strtoul would also accept a single one. The order matters: when
  // the text ends after the name, the first test fails and the byte past the terminator is not
  // read.
  if (!std::isxdigit(static_cast<unsigned char>(at[0])) || !std::isxdigit(static_cast<unsigned char>(at[1])))
    return -2;
  char two[3] = {at[0], at[1], 0};
  unsigned long index = std::strtoul(two, nullptr, 16);
  // With a table of one, "00" gives 0 and "01" gives -3. CheckSession turns the negative results
  // into its own codes.
  if (index >= table_size) return -3;
  return static_cast<int>(index);
}

bool WebUISessionIdle(int32_t last_access, int32_t now) {
  // Added in 64 bits so that a large uptime cannot overflow. With a last access at 1000, a check
  // at 2799 still passes and one at 2800 is idle.
  return static_cast<int64_t>(now) >= static_cast<int64_t>(last_access) + kIdleS;
}

extern "C" Manager_s *CreateWebUIOrch(void) {
  Manager_s *mgr = OrchAllocate("webui");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  mgr->ReleaseHnd = Release;
  return mgr;
}
