// The DSL line manager "dsl" (instance "dsl-0").
#include "dsl_orch.h"

#include <sys/sysinfo.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "dsl_stats.h"
#include "event.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Follows the state of one DSL line and applies its settings. InitHook allocates the line record
// the manager keeps, StartInst applies the configuration and creates a timer, and its expiry runs
// Poll, which compares the line's state with the last one seen and broadcasts the changes. Queries
// read the same line record, refreshed first where they need current figures. Set requests change
// only the open transaction; the line follows when DslApplySettings reads the stored
// configuration, at a start or on the apply command. The init hook has to run before the first
// start, which fails without the record.
enum { kDown = 0, kUp = 1, kTraining = 2 };
const uint32_t kPollTimer = 2;
const int32_t kPollMs = 5000;
const uint32_t kPrio = EVT_PRIORITY_NORMAL;

// The instance's private data.
struct DslPrivate_s {
  // The state at the last poll, not a live value. A new record starts at 0, which is kDown, so a
  // line that is down at the first poll causes no event.
  uint32_t state;  // kDown, kUp, kTraining
  uint8_t mask;    // modulation mask last applied
  uint32_t annex;  // 0 A, 1 B, as last applied
};

// The record belongs to the manager rather than to the instance; null when its allocation failed.
DslLineRecord_s *Line(Manager_s *mgr) { return mgr ? static_cast<DslLineRecord_s *>(mgr->private_data) : nullptr; }
DslPrivate_s *Priv(Instance_s *inst) { return static_cast<DslPrivate_s *>(inst->private_data); }

// Seconds since boot, so the times kept from it don't jump when the clock is set; 0 if the call
// fails.
long Uptime() {
  struct sysinfo si;
  return sysinfo(&si) == 0 ? si.uptime : 0;
}

int DSLInitDevice(Manager_s *mgr) {
  auto *line = static_cast<DslLineRecord_s *>(std::calloc(1, sizeof(DslLineRecord_s)));
  if (!line) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "DSLInitDevice", 961);
    return -1;
  }
  // -1 marks a line that is down, since 0 would be a valid time.
  line->up_time = -1;
  line->up_count = 0;
  mgr->private_data = line;
  return 0;
}

// The result is dropped here: after a failure the manager has no line record, and StartInst
// reports the error.
void InitHook(Manager_s *mgr) { DSLInitDevice(mgr); }

// The settings node of the instance's open transaction copy.
TreeNode_s *TransactionSettings(Instance_s *inst) {
  // The first child named "settings" is taken; without an open transaction the result is null.
  for (TreeNode_s *n = inst->transaction ? inst->transaction->child : nullptr; n; n = n->next)
    if (n->name && !std::strcmp(n->name, "settings")) return n;
  return nullptr;
}

const char *TransactionKey(Instance_s *inst, const char *path) {
  TreeNode_s *s = TransactionSettings(inst);
  // The path still begins with "settings/", although the search starts at that very node.
  return s ? TreeGetKeyContent(s, path) : nullptr;
}

// Reads the stored settings, remembers them in priv and hands them to the device. Returns 1 with
// nothing changed when the instance has no configuration.
uint32_t DslApplySettings(const char *name, DslPrivate_s *priv, DslLineRecord_s *line) {
  TreeNode_s *cfg = ConfigReadInstance(name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", name);
    return 1;
  }
  const char *modulation = TreeGetKeyContent(cfg, "settings/modulation");
  // A missing modulation key means 0x7F, while a text that can't be parsed means 0: "0x1F" gives
  // 31, "auto" gives 0.
  uint8_t mask = 0x7F;
  if (modulation && !DslParseMask(modulation, &mask)) mask = 0;
  priv->mask = mask;
  const char *annex = TreeGetKeyContent(cfg, "settings/annex");
  // Only the exact text "b" selects annex B; a missing key or anything else is annex A.
  priv->annex = annex && !std::strcmp(annex, "b") ? 1 : 0;
  // The flag lives in the manager's record, so the device is initialised once and a later start or
  // apply only reconfigures it.
  if (!line->started) {
    InitializeDevice(priv->mask, priv->annex);
    line->started = 1;
  } else {
    ConfigureDevice(priv->mask, priv->annex);
  }
  // The modulation and annex texts come from this tree and must not be used after this.
  ConfigFree(cfg);
  return 0;
}

uint32_t StartInst(Manager_s *mgr, Instance_s *inst) {
  DslLineRecord_s *line = Line(mgr);
  if (!line) return static_cast<uint32_t>(-1);  // the init hook ran out of memory
  auto *priv = static_cast<DslPrivate_s *>(std::calloc(1, sizeof(DslPrivate_s)));
  if (!priv) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", 909);
    return static_cast<uint32_t>(-1);
  }
  if (DslApplySettings(inst->name, priv, line) != 0) {
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    // The record was not attached yet, so it has to be freed here.
    std::free(priv);
    return 4;
  }
  inst->private_data = priv;
  // Created once and never again by this code; Poll depends on its expiry.
  TimerCreate(inst->name, kPollTimer, kPollMs, 1);
  inst->state = INST_RUNNING;
  return 0;
}

void Broadcast(Instance_s *inst, uint32_t type, const DslStatus_s *status) {
  // An event without a status has size 0 to match its null payload.
  EMgrSendEvent(type, kPrio, inst->name, nullptr, status, status ? sizeof *status : 0);
}

// Compares the ten line figures and sets one bit for each that differs: if only the downstream
// rate and SNR moved, the result is DSL_CHANGE_DS_RATE | DSL_CHANGE_DS_SNR. Texts such as the
// training state are not compared.
uint32_t ChangeMask(const DslStatus_s &a, const DslStatus_s &b) {
  uint32_t m = 0;
  if (a.us_attn != b.us_attn) m |= DSL_CHANGE_US_ATTN;
  if (a.us_attainable != b.us_attainable) m |= DSL_CHANGE_US_ATTAINABLE;
  if (a.us_pwr != b.us_pwr) m |= DSL_CHANGE_US_PWR;
  if (a.us_rate != b.us_rate) m |= DSL_CHANGE_US_RATE;
  if (a.us_snr != b.us_snr) m |= DSL_CHANGE_US_SNR;
  if (a.ds_attn != b.ds_attn) m |= DSL_CHANGE_DS_ATTN;
  if (a.ds_attainable != b.ds_attainable) m |= DSL_CHANGE_DS_ATTAINABLE;
  if (a.ds_pwr != b.ds_pwr) m |= DSL_CHANGE_DS_PWR;
  if (a.ds_rate != b.ds_rate) m |= DSL_CHANGE_DS_RATE;
  if (a.ds_snr != b.ds_snr) m |= DSL_CHANGE_DS_SNR;
  return m;
}

// Turns state changes into events. A line going down, training, up, training, down sends TRAINING,
// then UP, then DOWN and TRAINING together, then DOWN; staying in training or down sends nothing.
void Poll(Instance_s *inst, DslPrivate_s *priv, DslLineRecord_s *line) {
  int now = GetDSLState(priv->annex);
  // A copy, because the next call overwrites line->status and the old figures are needed for the
  // comparison.
  DslStatus_s before = line->status;
  GetDSLStatus(line, priv->annex);
  if (now == kUp) {
    if (priv->state == kUp) {
      uint32_t mask = ChangeMask(before, line->status);
      if (mask == 0) return;
      // Stored in the status itself, so the event carries the figures along with the bits that say
      // which of them changed.
      line->status.change_mask = mask;
      Broadcast(inst, EVT_DSLSTATS_CHANGE, &line->status);
      return;
    }
    OrchLog(5, "DSL up.\n");
    priv->state = kUp;
    Broadcast(inst, EVT_DSL_UP, &line->status);
    line->up_time = static_cast<int32_t>(Uptime());
    // Counts the changes to up, not the polls that find the line up.
    line->up_count++;
  } else if (now == kTraining) {
    if (priv->state == kTraining) return;
    // Listeners that saw the line up are told it is gone before they hear of the training; coming
    // from down they get only the training event.
    if (priv->state == kUp) Broadcast(inst, EVT_DSL_DOWN, nullptr);
    OrchLog(5, "DSL is training.\n");
    priv->state = kTraining;
    Broadcast(inst, EVT_DSL_TRAINING, nullptr);
    line->up_time = -1;
  } else {
    if (priv->state == kDown) return;
    OrchLog(5, "DSL down.\n");
    priv->state = kDown;
    Broadcast(inst, EVT_DSL_DOWN, nullptr);
    // Ends the running time, so that upTime and upDuration answer "DSL is Down".
    line->up_time = -1;
  }
}

int32_t EventHnd(Manager_s *mgr, Instance_s *inst, Event_s *e) {
  DslLineRecord_s *line = Line(mgr);
  DslPrivate_s *priv = Priv(inst);
  if (!line || !priv) return 1;
  switch (e->type) {
    case EVT_TIMER_EXPIRED:
      // The timer's id is not looked at, since this manager creates only one.
      Poll(inst, priv, line);
      return 0;
    case EVT_QUERY_DSL_LINK:
      // The answer goes to the asking instance alone and carries no status. A line that isn't up
      // gives no answer at all, unlike the statistics request below.
      if (priv->state == kUp) EMgrSendEvent(EVT_DSL_UP, kPrio, inst->name, e->generator, nullptr, 0);
      return 0;
    case EVT_QUERY_DSL_STATS:
      if (priv->state == kUp) {
        // Refreshed first, because the stored figures can be up to one poll interval old.
        GetDSLStatus(line, priv->annex);
        DslStatus_s copy = line->status;
        EMgrSendEvent(EVT_DSL_UP, kPrio, inst->name, e->generator, &copy, sizeof copy);
      } else {
        EMgrSendEvent(EVT_DSL_DOWN, kPrio, inst->name, e->generator, nullptr, 0);
      }
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

// A figure in signed tenths as "%d.%d", its sign kept between -0.9 and -0.1.
std::string Decimal(int32_t tenths) {
  // Widened before the sign is turned, since the smallest 32-bit value has no positive
  // counterpart. An input of -123 gives "-12.3", and -5 gives "-0.5".
  long long v = tenths;
  const char *sign = v < 0 ? "-" : "";
  if (v < 0) v = -v;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%lld", sign, v / 10, v % 10);
  return buf;
}

uint32_t QueryHnd(Manager_s *mgr, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  // The statistics module is asked first, and its result stands unless it says the key is not its
  // own; a key it handles never reaches the code below.
  uint32_t r = DslStatQueryAsk(inst, response, key, value);
  if (r != DSL_STAT_NOT_MINE) return r;
  DslLineRecord_s *line = Line(mgr);
  DslPrivate_s *priv = Priv(inst);
  if (!line || !priv) return 1;
  const char *n = inst->name;
  auto add = [&](const char *k, const std::string &v) { QueryAddToResponse(n, response, k, v.c_str()); };
  auto is = [&](const char *k) { return !std::strcmp(key, k); };
  // A reference, so it shows the new values after the refresh below.
  const DslStatus_s &s = line->status;
  // Only the keys that report the line's status cause a refresh; the others answer from the record
  // or ask for a version. A new key that uses s has to be added here or it gets old values.
  bool reads_status = is("status") || is("LinkEncapsulationUsed") || is("LinkEncapsulationRequested") ||
                      is("downlink") || is("uplink") || is("physLinkStatus") || is("dslLinkStatus");
  if (reads_status) GetDSLStatus(line, priv->annex);
  // Has to be worked out after the refresh. Outside this state most figures have no meaning and
  // are answered "N/A".
  bool showtime = !std::strcmp(s.training, "Showtime");
  if (is("status")) {
    add("status.training_stat", s.training);
    add("status.mode", showtime ? std::string(s.mode) + s.annex : "N/A");
    add("status.channel", showtime ? s.channel : "N/A");
    add("status.trellis", showtime ? s.trellis : "N/A");
    add("status.line_stat", showtime ? s.line_status : "Unknown");
  } else if (is("LinkEncapsulationUsed") || is("LinkEncapsulationRequested")) {
    std::string mode = "N/A";
    if (showtime) {
      // Compares only the start of the mode, so "ADSL2+" is treated like "ADSL2". With atm at 1 it
      // gives "G.992.3_Annex_K_ATM"; a mode matching neither prefix gives just "ATM" or "PTM".
      const char *prefix = !std::strncmp(s.mode, "ADSL2", 5)   ? "G.992.3_Annex_K_"
                           : !std::strncmp(s.mode, "VDSL", 4) ? "G.993.2_Annex_K_"
                                                              : "";
      mode = std::string(prefix) + (s.atm == 1 ? "ATM" : "PTM");
    }
    add("Mode", mode);
  } else if (is("downlink") || is("uplink")) {
    bool down = is("downlink");
    std::string p = down ? "downlink." : "uplink.";
    // The signed values come from the line record, not from the status, and are in tenths: 95 is
    // answered as "9.5". The rates below are plain whole numbers.
    int32_t snr = down ? line->ds_snr_signed : line->us_snr_signed;
    int32_t attn = down ? line->ds_attn_signed : line->us_attn_signed;
    int32_t pwr = down ? line->ds_pwr_signed : line->us_pwr_signed;
    int32_t max = down ? s.ds_attainable : s.us_attainable;
    int32_t rate = down ? s.ds_rate : s.us_rate;
    add((p + "snr").c_str(), showtime ? Decimal(snr) : "N/A");
    add((p + "attn").c_str(), showtime ? Decimal(attn) : "N/A");
    add((p + "pwr").c_str(), showtime ? Decimal(pwr) : "N/A");
    add((p + "maxrate").c_str(), showtime ? std::to_string(max) : "N/A");
    add((p + "rate").c_str(), showtime ? std::to_string(rate) : "N/A");
  } else if (is("physLinkStatus")) {
    // "Idle", "Showtime" and "Unknown" have answers of their own; any other training text counts
    // as "Initializing".
    const char *t = s.training;
    add("physLinkStatus", !std::strcmp(t, "Idle") ? "Down"
                          : showtime               ? "Up"
                          : !std::strcmp(t, "Unknown") ? "Unavailable"
                                                       : "Initializing");
  } else if (is("dslLinkStatus")) {
    // The training text decides first. Only when it matches none of the known phases does the line
    // status choose between "Disabled" and "Error".
    const char *t = s.training;
    std::string v;
    if (!std::strcmp(t, "Idle")) v = "NoSignal";
    else if (showtime) v = "Up";
    else if (!std::strcmp(t, "G.994 Training") || !std::strcmp(t, "G.992 Started")) v = "Initializing";
    else if (!std::strcmp(t, "G.922 Channel Analysis") || !std::strcmp(t, "G.992 Message Exchange"))
      v = "EstablishingLink";
    else v = !std::strcmp(s.line_status, "No Defect") ? "Disabled" : "Error";
    add("dslLinkStatus", v);
  } else if (is("upTime")) {
    // The moment the line came up, in seconds since boot; the time it has been up is upDuration.
    add("upTime", line->up_time < 0 ? "DSL is Down" : std::to_string(static_cast<long>(line->up_time)));
  } else if (is("upDuration")) {
    // Up since second 1200 and asked at second 5000, the answer is 3800.
    add("upDuration", line->up_time < 0 ? "DSL is Down" : std::to_string(Uptime() - line->up_time));
  } else if (is("upNumber")) {
    add("upNumber", std::to_string(line->up_count));
  } else if (is("LinkEncapsulationSupported")) {
    add("SupportedModes", "G.992.3_Annex_K_ATM, G.992.3_Annex_K_PTM");
  } else if (is("halVersion")) {
    char text[64];
    GetHALVersion(text, sizeof text);
    add("halVersion", text);
  } else if (is("datapumpVersion")) {
    char text[64] = "";
    GetDataPumpVersion(text, sizeof text, 0);
    add("datapumpVersion.AnnexA", text);
  } else if (is("annexes")) {
    add("annexes", "A");
  } else {
    OrchLog(3, "Query-%s: Invalid key %s\n", n, key);
    return 1;
  }
  return 0;
}

// Joins the names of the listed standards with commas. A null config gives an empty text, and a
// result longer than the buffer is cut.
int SupportedStandards(const XdslConfig_s *config, char *buffer, size_t size) {
  if (!buffer || !size) return -1;
  std::string out;
  // Bounded by the array's size as well as by count, so a wrong count can't read past the entries.
  for (uint32_t i = 0; config && i < config->count && i < XDSL_STANDARDS; i++) {
    uint32_t id = config->entries[i].id;
    // The id indexes kXdslStandards, so one out of range is reported and skipped.
    if (id >= XDSL_STANDARDS) {
      std::fprintf(stderr, "%s::%s::%d ===> BUG!!!\n", "dsl_orch", "__get_supported_standards", 1249);
      continue;
    }
    if (i) out += ',';
    out += kXdslStandards[id].supported;
  }
  std::snprintf(buffer, size, "%s", out.c_str());
  return 0;
}

// Modulation and annex are read from the open transaction, so they show values not yet applied;
// the lists of standards come from the mask last applied to the line.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  DslPrivate_s *priv = Priv(inst);
  const char *n = inst->name;
  if (!std::strcmp(key, "modulation") || !std::strcmp(key, "annex")) {
    const char *v = TransactionKey(inst, !std::strcmp(key, "modulation") ? "settings/modulation" : "settings/annex");
    QueryAddToResponse(n, response, key, v ? v : "");
    return 0;
  }
  if (!std::strcmp(key, "xdsl_config") || !std::strcmp(key, "StandardsSupported")) {
    XdslConfig_s config;
    if (!priv || GetXDSLConfiguration(priv->mask, &config) != 0) {
      // A missing configuration is an empty answer for this key but an error for xdsl_config.
      if (!std::strcmp(key, "StandardsSupported")) {
        QueryAddToResponse(n, response, key, "");
        return 0;
      }
      OrchLog(3, "Can not get configuration\n");
      return 1;
    }
    char text[1024] = "";
    if (!std::strcmp(key, "StandardsSupported")) {
      SupportedStandards(&config, text, sizeof text);
    } else if (CreateJSONStringFromXDSLConfig(&config, text, sizeof text) != 0) {
      OrchLog(3, "Can not create JSON\n");
      return 1;
    }
    QueryAddToResponse(n, response, key, text);
    return 0;
  }
  if (!std::strcmp(key, "StandardUsed")) {
    char text[64] = "";
    GetUsedStandard(text, sizeof text);
    QueryAddToResponse(n, response, key, text);
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", n, key);
  return 1;
}

// Turns a JSON selection into a new modulation mask and writes it to the transaction. Returns 1
// when the input or the stored mask can't be used, 2 when the result can't be stored.
uint32_t SetXdslConfig(Instance_s *inst, const char *value) {
  const char *stored = TransactionKey(inst, "settings/modulation");
  if (!stored) return 1;
  // The mask in the transaction is the starting point, so standards the JSON doesn't mention keep
  // their setting.
  uint8_t base = 0;
  if (!DslParseMask(stored, &base)) {
    OrchLog(3, "Can not read settings/modulation\n");
    return 1;
  }
  XdslConfig_s config;
  if (CreateXDSLConfigFromJSONString(value, base, &config) != 0) {
    OrchLog(3, "Can not get configuration\n");
    return 1;
  }
  uint8_t mask = 0;
  if (CalculateHexValues(&config, &mask) != 0) {
    OrchLog(3, "Can not calculate Hex values\n");
    return 1;
  }
  // The longest text is "0xFF", four characters and the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "0x%X", mask);
  TreeNode_s *settings = TransactionSettings(inst);
  if (!settings || TreeSetKeyContent(settings, "settings/modulation", text) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, "xdsl_config", value);
    return 2;
  }
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!std::strcmp(key, "modulation") || !std::strcmp(key, "annex")) {
    // Any other annex would be read as annex A.
    if (!std::strcmp(key, "annex") && !orch::SetWord(value, {"a", "b"})) return orch::kSetRefused;
    // Null without an open transaction, which ends in the error below: settings can't be changed
    // outside one.
    TreeNode_s *settings = TransactionSettings(inst);
    std::string path = std::string("settings/") + key;
    if (!settings || TreeSetKeyContent(settings, path.c_str(), value) != 0) {
      OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
      return 2;
    }
    return 0;
  }
  if (!std::strcmp(key, "xdsl_config")) return SetXdslConfig(inst, value);
  if (!std::strcmp(key, "LinkEncapsulationRequested")) {
    std::printf("LinkEncapsulationUsed set to %s\n", value);
    std::fflush(stdout);
    return 0;
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t CommandHnd(Manager_s *mgr, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (!std::strcmp(key, "apply")) {
    DslLineRecord_s *line = Line(mgr);
    DslPrivate_s *priv = Priv(inst);
    // Reads the stored configuration again and passes it to the device. The command answers 0 even
    // if that read fails.
    if (line && priv) DslApplySettings(inst->name, priv, line);
    return 0;
  }
  if (!std::strcmp(key, "set_debug") || !std::strcmp(key, "unset_debug")) {
    SetDebugLevel(!std::strcmp(key, "set_debug") ? 1 : 0);
    return 0;
  }
  OrchLog(3, "Command-%s: Invalid command %s\n", inst->name, key);
  return 1;
}

}  // namespace

// Reads a hexadecimal mask, with or without "0x", and returns 1 on success. Reading stops at the
// first other character, so "1F,x" gives 0x1F; on failure the caller's mask is left as it was.
extern "C" int DslParseMask(const char *text, uint8_t *mask) {
  if (!text) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  unsigned v = 0;
  int digits = 0;
  for (;; p++, digits++) {
    int d = (*p >= '0' && *p <= '9') ? *p - '0'
            : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
            : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                       : -1;
    if (d < 0) break;
    // Only the last two digits count: "0x17F" runs through 0x01 and 0x17 to 0x7F.
    v = ((v << 4) | static_cast<unsigned>(d)) & 0xFFu;
  }
  // No digit at all is a failure, as for an empty text or "0x" alone.
  if (!digits) return 0;
  if (mask) *mask = static_cast<uint8_t>(v);
  return 1;
}

// Writes one object with a member per standard, each holding its text and an enabled flag, in the
// shape CreateXDSLConfigFromJSONString reads back.
extern "C" int CreateJSONStringFromXDSLConfig(const XdslConfig_s *config, char *buffer, size_t size) {
  if (!config || !buffer || !size) return -1;
  cJSON *root = cJSON_CreateObject();
  if (!root) return -1;
  bool ok = true;
  for (uint32_t i = 0; i < config->count && i < XDSL_STANDARDS && ok; i++) {
    const XdslConfigEntry_s &e = config->entries[i];
    cJSON *row = cJSON_CreateObject();
    cJSON *text = cJSON_CreateString(e.text);
    cJSON *enabled = cJSON_CreateBool(e.enabled ? 1 : 0);
    if (!row || !text || !enabled) {
      // None of the three has been joined to another yet, so each is freed by itself; cJSON_Delete
      // accepts null.
      cJSON_Delete(row);
      cJSON_Delete(text);
      cJSON_Delete(enabled);
      ok = false;
      break;
    }
    // Adding hands over ownership: the row owns its two values and the root owns the row, so
    // deleting the root frees everything.
    cJSON_AddItemToObject(row, "text", text);
    cJSON_AddItemToObject(row, "enabled", enabled);
    cJSON_AddItemToObject(root, e.json_key, row);
  }
  char *printed = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  if (!printed) return -1;
  std::snprintf(buffer, size, "%s", printed);
  // The printed text is not part of the tree and has to be released separately.
  cJSON_free(printed);
  return 0;
}

// Fills config from base_mask and then overlays the JSON. Returns -1 without a config, -2 when the
// base can't be expanded and -3 for JSON that is null or doesn't parse; at -3 config already holds
// the base values.
extern "C" int CreateXDSLConfigFromJSONString(const char *json, uint8_t base_mask, XdslConfig_s *config) {
  if (!config) {
    OrchLog(3, "XDSL Config is NULL\n");
    return -1;
  }
  if (GetXDSLConfiguration(base_mask, config) != 0) {
    OrchLog(3, "Can not get XDSL Configuration\n");
    return -2;
  }
  cJSON *root = json ? cJSON_Parse(json) : nullptr;
  if (!root) {
    OrchLog(3, "JSON Parse failed\n");
    return -3;
  }
  for (uint32_t i = 0; i < XDSL_STANDARDS; i++) {
    // Relies on entries[i] and kXdslStandards[i] describing the same standard.
    XdslConfigEntry_s &e = config->entries[i];
    cJSON *row = cJSON_GetObjectItemCaseSensitive(root, kXdslStandards[i].json_key);
    cJSON *enabled = row ? cJSON_GetObjectItemCaseSensitive(row, "enabled") : nullptr;
    // A standard that is missing, or has no "enabled" member, keeps the value from the base mask.
    if (!enabled) continue;
    // True gives 1 and a number its own value cut to 8 bits, so 256 becomes 0; false, null or a
    // string switches the standard off.
    if (cJSON_IsTrue(enabled)) e.enabled = 1;
    else if (cJSON_IsNumber(enabled)) e.enabled = static_cast<uint8_t>(enabled->valueint);
    else e.enabled = 0;
  }
  cJSON_Delete(root);
  return 0;
}

// Binds the handlers to a new manager and returns null when none can be allocated. The line record
// is not made here but in InitHook.
extern "C" Manager_s *CreateDSLOrch(void) {
  Manager_s *mgr = OrchAllocate("dsl");
  if (!mgr) return nullptr;
  mgr->InitHnd = InitHook;
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
