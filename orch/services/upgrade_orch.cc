// The manager "http_upgrade": polls the update server (after the clock was
// set, on "updatefw" or "checkforupdate"), keeps the server's next update
// time, and runs the upgrade tool when another firmware is offered.
#include "upgrade_orch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "fwversion.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "gw/urlpass.h"
#include "log.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "request.h"
#include "timer.h"
#include "update_client.h"
#include "xmltree.h"

namespace {

// Two timers and one reply event drive the work. A clock event or a request arms timer 54; its
// expiry asks warranty-0 for a token; the reply, EVT_WARRANTY_RESP, runs the blocking poll; an
// accepted offer becomes a ready command that timer 75 runs six seconds later. The steps hand over
// through the record in private_data, where iUpdateFw and iQuery tell a later step why the earlier
// one ran. The Get and Set handlers work on the open transaction's tree instead, not on that
// record.
constexpr uint32_t kPollTimer = 54;
constexpr uint32_t kUpgradeTimer = 75;
constexpr int32_t kUpdateFwMs = 5000;
constexpr int32_t kCheckMs = 20000;
constexpr int32_t kUpgradeMs = 6000;
constexpr const char *kProtocol = "4";
// The maker's server: a name under the reserved ".invalid" domain until the
// configuration names the real one, so a device never reaches a stranger.
constexpr const char *kDefaultServer = "http://update.quelmar.invalid/";
constexpr const char *kConfigFile = "/var/config.xml";

// One instance's state, zeroed and filled by StartInst. iUpdateFw lets the next poll pass the time
// check and is cleared when Poll begins; iQuery makes Poll report a version instead of upgrading.
// acStatus goes from "checking" to "ok", "no fw available" or "fail". acUpgradeCmd stays empty
// until Poll accepts an offer, and it may hold a password, so Poll logs a starred rebuild of it.
struct HttpUpgradePrivate_s {
  int32_t iBackoffInMin;
  char acNextUpdateTime[64];
  int32_t iEnable;
  int32_t iDeferCount;
  char acUpdateServer[256];
  int32_t iUpdateFw;
  char acAvailFwVersion[32];
  int32_t iQuery;
  char acStatus[32];
  char acUpgradeCmd[512];
};

struct Key {
  const char *key, *path;
};
// Keys that Get and Set requests may name, with their paths in the transaction. ReadConfig reads
// the same paths, so a path changed here has to change there too.
const Key kKeys[] = {{"isEnabled", "settings/enable"},
                     {"updateserver", "settings/updateserver"},
                     {"backOffTimeInMin", "settings/backoffinmin"},
                     {"nextUpdateTime", "settings/nextupdatetime"},
                     {"defercount", "settings/defercount"}};

const char *PathOf(const char *key) {
  for (const Key &k : kKeys)
    if (std::strcmp(k.key, key) == 0) return k.path;
  return nullptr;
}

HttpUpgradePrivate_s *Priv(Instance_s *inst) { return static_cast<HttpUpgradePrivate_s *>(inst->private_data); }

TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// minutes x ms_per_minute for the timer: 64-bit, within what TimerCreate
// takes, so a long back-off cannot wrap and stop polling for good.
int32_t BackoffMs(int32_t minutes, int64_t ms_per_minute) {
  // The default 50 minutes at 60000 ms give 3,000,000. 40,000 minutes would give 2,400,000,000,
  // above INT32_MAX, so the timer gets 2,147,483,647. A negative setting becomes 0.
  int64_t ms = static_cast<int64_t>(minutes) * ms_per_minute;
  if (ms < 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// The fallback stands in for a missing setting only; text that is no number, such as "no", becomes
// 0 through atoi.
int Number(const char *v, int fallback) { return v ? std::atoi(v) : fallback; }

bool ReadConfig(const Instance_s *inst, HttpUpgradePrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  p->iEnable = Number(TreeGetKeyContent(cfg, "settings/enable"), 1);
  const char *server = TreeGetKeyContent(cfg, "settings/updateserver");
  std::string url = server ? server : kDefaultServer;
  // Keeps the first line of the address only. Without a line break find_first_of gives npos, and
  // substr then keeps the whole text.
  url = url.substr(0, url.find_first_of("\r\n"));
  PayloadSetText(p->acUpdateServer, sizeof p->acUpdateServer, url.c_str());
  p->iBackoffInMin = Number(TreeGetKeyContent(cfg, "settings/backoffinmin"), 50);
  const char *next = TreeGetKeyContent(cfg, "settings/nextupdatetime");
  PayloadSetText(p->acNextUpdateTime, sizeof p->acNextUpdateTime, next ? next : "");
  p->iDeferCount = Number(TreeGetKeyContent(cfg, "settings/defercount"), 10);
  ConfigFree(cfg);
  return true;
}

// The record is attached only after its configuration was read, so the other handlers never meet a
// half-filled one. From then on StopInst frees it; the error path frees it here.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<HttpUpgradePrivate_s *>(std::calloc(1, sizeof(HttpUpgradePrivate_s)));
  if (!p) return 1;
  if (!ReadConfig(inst, p)) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(7, "\n ReadConfig returned error %s\n", inst->name);
    std::free(p);
    return 1;
  }
  p->iUpdateFw = 0;
  p->iQuery = 0;
  p->acAvailFwVersion[0] = '\0';
  inst->private_data = p;
  inst->state = INST_RUNNING;
  EMgrSubcribeToEvent(EVT_SNTP_UPDATE, nullptr, inst->name);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  std::free(inst->private_data);
  OrchInstStopped(inst);
  return 0;
}

std::string Stars(const std::string &secret) { return std::string(secret.size(), '*'); }

// Decides whether this expiry may poll. Both times are ISO 8601 text with fixed-width fields from
// the year down, so strcmp orders them as times; an empty stored time sorts first and lets the
// poll go ahead. If the clock gives no text, a stored time counts as still ahead and the timer is
// armed again, unless a request asked for the poll.
void PollTimerExpired(Instance_s *inst, HttpUpgradePrivate_s *p) {
  TimerDelete(inst->name, kPollTimer);
  char now[64] = "";
  time_strtoISO8601(now, sizeof now);
  OrchLog(7, "timer expired event %s \n", inst->name);
  OrchLog(7, "pstPriv->acNextUpdateTime:%s", p->acNextUpdateTime);
  OrchLog(7, "acTimeStr:%s", now);
  OrchLog(7, "pstPriv->iQuery:%d", p->iQuery);
  OrchLog(7, "pstPriv->iUpdateFw:%d", p->iUpdateFw);
  if (std::strcmp(p->acNextUpdateTime, now) > 0 && p->iUpdateFw != 1 && p->iQuery != 1) {
    TimerCreate(inst->name, kPollTimer, BackoffMs(p->iBackoffInMin, 600000), 0);
    return;
  }
  // The poll needs the token, so it does not run here but in Poll, when EVT_WARRANTY_RESP comes
  // back. iUpdateFw and iQuery must keep their values until then.
  EMgrSendEvent(EVT_QUERY_CPE_TOKEN, EVT_PRIORITY_NORMAL, inst->name, "warranty-0", nullptr, 0);
}

// A boot variable cut to 31 characters; false when missing or empty.
bool BootVar(const char *name, char *out, size_t size) {
  char *v = BSDGet(name);
  PayloadSetText(out, size, v ? v : "");
  std::free(v);
  return out[0] != '\0';
}

const char *Child(TreeNode_s *root, const char *path) { return root ? TreeGetKeyContent(root->child, path) : nullptr; }

// Step 9 of the decision: the server's next update time goes into the
// configuration, /var/config.xml and flash. False when it could not be set.
bool StoreNextUpdate(Instance_s *inst, const char *next) {
  TreeNode_s *copy = ConfigReadInstance(inst->name, nullptr);
  const char *key = "settings/nextupdatetime";
  if (!copy || TreeSetKeyContent(copy->child, key, next) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, next ? next : "");
    if (copy) ConfigFree(copy);
    return false;
  }
  // The live configuration takes the changed copy first, then the file is written, then the file
  // goes to flash; in another order flash would receive a file without the new time.
  ConfigUpdateInstance(inst->name, copy);
  ConfigFree(copy);
  ConfigSaveToFile(kConfigFile);
  __ConfigStore(gw::path(kConfigFile).c_str(), __func__, __LINE__);
  OrchLog(7, "done with config save");
  return true;
}

// The upgrade command for timer 75: src quoted as one shell word, its
// password marked so that printed and recorded copies hide it. False when
// it does not fit or src holds control characters (no URL does, and the
// runner's markers are such characters).
bool BuildUpgradeCmd(HttpUpgradePrivate_s *p, const std::string &src) {
  for (unsigned char c : src)
    if (c < 0x20 || c == 0x7f) return false;
  std::string before, pw, after;
  std::string marked = gw::SplitPassword(src, &before, &pw, &after) ? before + ExecSecret(pw) + after : src;
  std::string cmd = "http_upgrade /var/tmp/fw.bin " + gw::shell_quote(marked);
  // 511 characters and the NUL just fit. A longer command is refused, not cut, since a cut would
  // lose the closing quote; acUpgradeCmd then keeps its former content.
  if (cmd.size() >= sizeof p->acUpgradeCmd) return false;
  std::memcpy(p->acUpgradeCmd, cmd.c_str(), cmd.size() + 1);
  return true;
}

std::string Shown(const std::string &src) {
  std::string before, pw, after;
  return gw::SplitPassword(src, &before, &pw, &after) ? before + Stars(pw) + after : src;
}

// Runs one poll from the token to the decision. A failure before the reply is parsed sets acStatus
// to "fail" and ends it. Timer 54 is not armed here, so the next poll comes from a clock event or
// a request.
void Poll(Instance_s *inst, HttpUpgradePrivate_s *p, const Event_s *e) {
  p->iUpdateFw = 0;
  char token[128] = "";
  if (e->data && e->size) {
    // One byte is kept for the NUL: a 200-byte payload gives n = 127. Without a payload the token
    // stays empty and the poll goes on.
    size_t n = e->size < sizeof token ? e->size : sizeof token - 1;
    std::memcpy(token, e->data, n);
    token[n < sizeof token ? n : sizeof token - 1] = '\0';
  }
  const std::string stars = Stars(token);
  OrchLog(7, "token received :%s:\n", stars.c_str());
  OrchLog(7, "fw:%s:\n", BACKUP_FIRMWARE);
  // The buffers start uninitialised. Each is filled by its own BootVar call, and the first missing
  // variable skips the rest, so only filled ones are printed or sent.
  char serial[32], mac[32], product[32];
  bool ok = BootVar("SERIAL_NUMBER", serial, sizeof serial);
  OrchLog(7, "Serial:%s:\n", serial);
  if (ok) {
    ok = BootVar("MAC_ETH_0", mac, sizeof mac);
    OrchLog(7, "MacAddress:%s\n", mac);
  }
  if (ok) {
    ok = BootVar("PRODUCT_ID", product, sizeof product);
    OrchLog(7, "Product Id:%s:\n", product);
  }
  if (!ok) {
    PayloadSetText(p->acStatus, sizeof p->acStatus, "fail");
    return;
  }
  OrchLog(7, "\n\n%s:%s:%s:%s:%s:%s\n\n", p->acUpdateServer, product, BACKUP_FIRMWARE, serial, mac, stars.c_str());
  char *body = pollServer(p->acUpdateServer, kProtocol, product, BACKUP_FIRMWARE, serial, mac, token);
  if (!body) {
    PayloadSetText(p->acStatus, sizeof p->acStatus, "fail");
    return;
  }
  OrchLog(7, "Response to http upgrade%s\n", gw::HideUrlPasswords(body).c_str());
  TreeNode_s *root = ParseBuffer(body);
  std::free(body);
  if (!root) {
    OrchLog(7, "parse empty\n");
    PayloadSetText(p->acStatus, sizeof p->acStatus, "fail");
    return;
  }
  const char *ver = TreeGetAttrValue(root, "version");
  OrchLog(7, "quelmar ver.%s\n", ver ? ver : "");
  TreeNode_s *prod = TreeFindNode(root->child, "product");
  const char *model = prod ? TreeGetAttrValue(prod, "model") : nullptr;
  OrchLog(7, "Model:%s\n", model ? model : "");
  const char *version = Child(root, "product/version");
  OrchLog(7, "Version:%s\n", version ? version : "");
  const char *src = Child(root, "product/src");
  OrchLog(7, "Src:%s\n", src ? Shown(src).c_str() : "");
  const char *next = Child(root, "product/nextupdate");
  OrchLog(7, "NextUpdate:%s\n", next ? next : "");
  const char *lang = TreeGetAttrValue(root, "lang");
  OrchLog(7, "MsgLan:%s\n", lang ? lang : "");
  (void)Child(root, "product/message");

  // A query ends with the version: it compares no models, stores no time and arms no upgrade. It
  // also wins over an updatefw request made before it.
  if (p->iQuery == 1) {
    if (version) {
      PayloadSetText(p->acAvailFwVersion, sizeof p->acAvailFwVersion, version);
      PayloadSetText(p->acStatus, sizeof p->acStatus, "ok");
    } else {
      PayloadSetText(p->acStatus, sizeof p->acStatus, "no fw available");
    }
  } else if (!model || std::strcmp(model, product) != 0) {
    OrchLog(6, "Models are not same...acModel:%s pcModel%s\n", product, model ? model : "");
  } else if (StoreNextUpdate(inst, next) && version) {
    // The condition above stores the server's next time even when the reply names no version, and
    // a failed store rules out the upgrade. Any version text that differs is taken, older or
    // newer.
    if (std::strcmp(version, BACKUP_FIRMWARE) == 0) {
      OrchLog(6, "versions are same. pcVersion:%s acfwVersion%s\n", version, BACKUP_FIRMWARE);
    } else if (!BuildUpgradeCmd(p, src ? src : "")) {
      OrchLog(3, "Upgrade refused: image url does not fit the upgrade command\n");
    } else {
      // The captive portal is told before the timer is armed, so the warning has six seconds' lead
      // on the upgrade tool.
      EMgrSendEvent(EVT_FWUPGRADE_WARNING, EVT_PRIORITY_HIGH, inst->name, "captive_portal-0", nullptr, 0);
      TimerCreate(inst->name, kUpgradeTimer, kUpgradeMs, 0);
      OrchLog(7, "\ncommand %s\n", ("http_upgrade /var/tmp/fw.bin " + gw::shell_quote(Shown(src ? src : ""))).c_str());
    }
  }
  TreeDeleteNode(root);
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  HttpUpgradePrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_SNTP_UPDATE:
      if (p->iEnable) {
        OrchLog(7, "EVT_SNTP_UPDATE event reached \n");
        TimerCreate(inst->name, kPollTimer, BackoffMs(p->iBackoffInMin, 60000), 0);
      }
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // A payload too short for an id leaves 0, which matches neither timer.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kPollTimer) {
        PollTimerExpired(inst, p);
      } else if (id == kUpgradeTimer) {
        // The command is passed as an argument of "%s", so a percent sign in the URL, as in "%20",
        // is not taken for a format.
        TimerDelete(inst->name, kUpgradeTimer);
        // A restarted instance has no command for a timer armed before.
        if (p->acUpgradeCmd[0]) ExecTimedCommand(__FILE__, __LINE__, "%s", p->acUpgradeCmd);
      }
      return 0;
    }
    case EVT_WARRANTY_RESP:
      Poll(inst, p, e);
      return 0;
    default:
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", EMgrReturnEventString(e->type), inst->name);
      return 1;
  }
}

// Answers from the open transaction, not from the running record. 1 means an unknown key, 2 no
// transaction or no value.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  const char *path = PathOf(key);
  if (!path) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  const char *v = settings ? TreeGetKeyContent(settings, path) : nullptr;
  if (!v) {
    OrchLog(3, "Get-%s: Couldn't get value for key: %s\n", inst->name, key);
    return 2;
  }
  QueryAddToResponse(inst->name, response, key, v);
  return 0;
}

// Changes the transaction's tree only; the running record keeps its values. A null value is stored
// as empty text.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  const char *path = PathOf(key);
  if (!path) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  if (!settings || TreeSetKeyContent(settings, path, value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2;
  }
  return 0;
}

// updatefw clears iQuery, or an earlier query would turn the requested upgrade into a mere report.
// It works with iEnable 0 too, since only the clock event looks at that setting.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  HttpUpgradePrivate_s *p = Priv(inst);
  if (std::strcmp(key, "apply") == 0) return 0;
  if (std::strcmp(key, "updatefw") == 0 && p) {
    OrchLog(7, "updatefw command  reached \n");
    p->iUpdateFw = 1;
    p->iQuery = 0;
    TimerCreate(inst->name, kPollTimer, kUpdateFwMs, 0);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// A caller starts with checkforupdate, repeats checkstatus until "checking" is gone, then fetches
// checkfwversion, which clears the status. The version text stays until a later query replaces it.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  HttpUpgradePrivate_s *p = Priv(inst);
  if (p && std::strcmp(key, "checkforupdate") == 0) {
    p->iQuery = 1;
    PayloadSetText(p->acStatus, sizeof p->acStatus, "checking");
    TimerCreate(inst->name, kPollTimer, kCheckMs, 0);
    return 0;
  }
  if (p && std::strcmp(key, "checkstatus") == 0) {
    QueryAddToResponse(inst->name, response, "Status", p->acStatus);
    return 0;
  }
  if (p && std::strcmp(key, "checkfwversion") == 0) {
    QueryAddToResponse(inst->name, response, "fwversion", p->acAvailFwVersion);
    p->acStatus[0] = '\0';
    return 0;
  }
  OrchLog(7, "Query-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

}  // namespace

extern "C" Manager_s *CreateHttpUpgradeOrch(void) {
  Manager_s *mgr = OrchAllocate("http_upgrade");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->CommandHnd = CommandHnd;
  mgr->QueryHnd = QueryHnd;
  return mgr;
}
