// The manager "sntp": msntp runs from a periodic timer while a default
// gateway exists; its report sets the synchronised flag, and a set clock is
// announced to the firewall and to every subscriber.
#include "sntp_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "gw/shellarg.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Instance name and this number together name the poll timer, so creating and deleting it must use
// the same pair.
constexpr uint32_t kPollTimer = 17;
constexpr uint32_t kProcFlags = 5;
constexpr const char *kProcess = "msntp";
constexpr const char *kProgram = "/usr/bin/msntp";
constexpr const char *kTzFile = "/var/tmp/TZ";
constexpr const char *kOffsetFile = "/proc/iTimezoneForProc";
// The longest poll whose period in milliseconds fits a signed 32-bit timer.
constexpr long kPollMaxMinutes = 35791;
constexpr uint32_t kBadValue = COMM_STATUS_BAD_VALUE;

// One per instance, zeroed by StartInst: no timer and no report yet. The flag armed must follow
// each TimerCreate and TimerDelete, or StartStep would make a second timer or none.
struct SntpPrivate_s {
  uint32_t armed;  // timer 17 exists
  uint8_t synced;  // msntp reported since its last start
};

// The settings a client may touch: a get of "settings" answers all of them, and SetHandler takes
// no other key.
const char *const kKeys[] = {"status",        "prim_server",   "secn_server", "tert_server", "timeout",
                             "retry_count",   "poll_interval", "timezone",    "daylight"};

// The rules are POSIX TZ strings, which count hours west of Greenwich as positive, so the sign is
// the reverse of the display name: "GMT+01:00" has "CET-01:00". In the daylight rules Jn is a day
// of the year that never counts 29 February: J86 is 27 March and J304 is 31 October.
struct Zone_s {
  const char *display, *standard, *daylight;
};
// Rows "GMT+10:00" and "GMT+12:00" carry the rules glibc reads as the
// zone's own offsets in both seasons.
const Zone_s paacTimezones[] = {
    {"GMT-12:00", "IDLW+12:00", "IDLW+12:00"},
    {"GMT-11:00", "SST+11:00", "SST+11:00"},
    {"GMT-10:00", "HST+10:00", "HST+10:00HDT"},
    {"GMT-09:00", "YST+09:00", "YST+09:00YDT"},
    {"GMT-08:00", "PST+08:00", "PST+08:00PDT"},
    {"GMT-07:00", "MST+07:00", "MST+07:00MDT"},
    {"GMT-06:00", "CST+06:00", "CST+06:00CDT"},
    {"GMT-05:00", "EST+05:00", "EST+05:00EDT"},
    {"GMT-04:00", "AST+04:00", "AST+04:00ADT"},
    {"GMT-03:00", "BST+03:00", "BST+03:00BDT,J306,J50"},
    {"GMT-02:00", "FST+02:00", "FST+02:00"},
    {"GMT-01:00", "EGT+01:00", "EGT+01:00"},
    {"GMT+01:00", "CET-01:00", "CET-01:00CEST,J86,J304"},
    {"GMT+02:00", "EET-02:00", "EET-02:00EEST,J86,J304"},
    {"GMT+03:00", "BST-03:00", "BST-03:00BDT"},
    {"GMT+04:00", "GST-04:00", "GST-04:00"},
    {"GMT+05:00", "PKT-05:00", "PKT-05:00"},
    {"GMT+05:30", "IST-05:30", "IST-05:30"},
    {"GMT+06:00", "BDT-06:00", "BDT-06:00"},
    {"GMT+07:00", "THA-07:00", "THA-07:00"},
    {"GMT+08:00", "CCT-08:00", "CCT-08:00"},
    {"GMT+09:00", "JST-09:00", "JST-09:00"},
    {"GMT+09:30", "SAST-09:30", "SAST-09:30SADT,J304,J86"},
    {"GMT+10:00", "AEST-10:00", "AEST-10:00AEDT,J304,J86"},
    {"GMT+11:00", "SBT-11:00", "SBT-11:00"},
    {"GMT+12:00", "NZT-12:00", "NZT-12:00NZDT,M10.1.0,M3.3.0"},
    {"GMT+00:00", "GMT+00:00", "GMT0:00BST,J86,J304"},
};

SntpPrivate_s *Priv(const Instance_s *inst) { return static_cast<SntpPrivate_s *>(inst->private_data); }

// A missing tree and a missing setting both read as "". Callers that compare with "0" therefore
// treat an unset status or daylight as switched on.
std::string Setting(TreeNode_s *settings, const char *key) {
  const char *v = settings ? TreeGetKeyContent(settings, (std::string("settings/") + key).c_str()) : nullptr;
  return v ? v : "";
}

// The poll period in minutes: "0", a non-number or a huge value would make
// the timer fire every second or overflow, so it is kept to 1..35791.
long PollMinutes(const std::string &text) {
  // strtol stops at the first character that is no digit: "15" gives 15, "abc" gives 0 and so 1,
  // and "99999" is cut to 35791.
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < 1) return 1;
  return v > kPollMaxMinutes ? kPollMaxMinutes : v;
}

// The zone's rule into /var/tmp/TZ, and into orch's own TZ: glibc does not
// read that file as the device's C library does.
void WriteTimezone(TreeNode_s *settings) {
  std::string zone = Setting(settings, "timezone"), daylight = Setting(settings, "daylight");
  const char *rule = SntpZoneRule(zone.c_str(), daylight != "0");
  // An unknown zone leaves both the file and orch's TZ on the previous rule.
  if (!rule) return;
  std::string line = std::string(rule) + "\n";
  // The file comes first: when it can't be written, orch keeps its old zone too and the two do not
  // drift apart.
  if (gw::write_file(gw::path(kTzFile), line.data(), line.size(), 0644) != 0) return;
  setenv("TZ", rule, 1);
  // Makes the C library take up the new TZ now; localtime_r, which WriteOffset uses, need not look
  // at the variable by itself.
  tzset();
}

// A server name reaches msntp only as a host name or dotted address; any
// other text (one that would read as an option included) goes as "".
std::string Server(TreeNode_s *settings, const char *key) {
  std::string v = Setting(settings, key);
  // An empty name is let through without a log line, as it just means that this server is not set.
  if (v.empty() || gw_valid_hostname(v.c_str())) return v;
  OrchLog(4, "SNTP server %s is no host name or address: passed as empty\n", key);
  return "";
}

// Starts one run of msntp from the current configuration, reading every setting anew, so changed
// settings take effect here. It is reached from a timer expiry, a restart and the exit report of
// the previous run. Without a readable configuration nothing changes.
void StartStep(Instance_s *inst, SntpPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return;
  // Switched off: the timer has to go as well, or its next expiry would come back here for
  // nothing.
  if (Setting(cfg, "status") == "0") {
    if (p->armed) {
      TimerDelete(inst->name, kPollTimer);
      p->armed = 0;
    }
    inst->daemon_state = DAEMON_STOPPED;
    ConfigFree(cfg);
    return;
  }
  WriteTimezone(cfg);
  // The strings are copies, so the configuration can be freed before the start; argv only points
  // into them, which is why args must outlive the PCStart call. A refused or unset server still
  // takes its place as "", so the three servers keep their positions after "-s".
  const std::string args[] = {"-r", Setting(cfg, "retry_count"), "-t", Setting(cfg, "timeout"),
                              "-p", Setting(cfg, "poll_interval"), "-s", Server(cfg, "prim_server"),
                              Server(cfg, "secn_server"), Server(cfg, "tert_server")};
  const long poll = PollMinutes(Setting(cfg, "poll_interval"));
  ConfigFree(cfg);
  const uint32_t argc = sizeof args / sizeof *args;
  const char *argv[argc];
  for (uint32_t i = 0; i < argc; i++) argv[i] = args[i].c_str();
  // The first text of each pair is the key that ReportHnd compares, the second the expression for
  // msntp's output; the two must be changed together with ReportHnd.
  static const ReportPattern_s kPatterns[] = {{"MSNTPUpdate", "MSNTPUpdating (.*)"},
                                              {"MSNTPNoUpdate", "MSNTPNoUpdate (.*)"}};
  inst->daemon_state = DAEMON_RUNNING;
  inst->state = INST_RUNNING;
  // Each new run starts as not synchronised until its own report arrives.
  p->synced = 0;
  // The timer repeats, so a start that comes from its expiry finds it armed and must not add
  // another. The largest period is 35791 * 60000 = 2147460000 ms, just under the signed 32-bit
  // limit of 2147483647.
  if (!p->armed) {
    TimerCreate(inst->name, kPollTimer, static_cast<int32_t>(poll * 60000), 1);
    p->armed = 1;
  }
  PCStart(inst->name, kProcFlags, kProcess, kProgram, argc, argv, 2, kPatterns);
}

// Asks a running msntp to stop; the end itself arrives later as a report in ReportHnd. In
// DAEMON_RESTARTING the stop has already been sent, so only the state changes, which withdraws the
// pending restart. The poll timer is left alone, so a later expiry can start the next run.
void StopStep(Instance_s *inst) {
  if (inst->daemon_state == DAEMON_STOPPED) return;
  if (inst->daemon_state == DAEMON_RUNNING) PCStop(inst->name, kProcess);
  inst->daemon_state = DAEMON_STOPPING;
}

void RestartStep(Instance_s *inst, SntpPrivate_s *p) {
  // Dropping the timer lets the next StartStep create it anew with the poll interval configured by
  // then, counted from that start.
  if (p->armed) {
    TimerDelete(inst->name, kPollTimer);
    p->armed = 0;
  }
  switch (inst->daemon_state) {
    // A new msntp must wait for the old one to end, so only the wish is recorded here; ReportHnd
    // does the start when the exit is reported.
    case DAEMON_RUNNING:
      PCStop(inst->name, kProcess);
      inst->daemon_state = DAEMON_RESTARTING;
      break;
    case DAEMON_STOPPED:
      if (inst->state == INST_RUNNING) StartStep(inst, p);
      break;
    case DAEMON_RESTARTING:
      OrchLog(4, "SNTP is being restarted. do nothing\n");
      break;
    // A stop is under way; changing the state turns it into a restart without a second PCStop.
    default:
      OrchLog(4, "SNTP is already stopping\n\n");
      if (inst->state == INST_RUNNING) inst->daemon_state = DAEMON_RESTARTING;
      break;
  }
}

// The distance of local time from UTC in whole minutes, as the kernel's
// offset file expects it (never negative).
void WriteOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  // The sign is dropped: two hours east gives 7200 and so 120, five hours west gives -18000 and so
  // 300.
  long off = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  ExecTimedCommand(__FILE__, __LINE__, "echo %ld > \"%s\"", off / 60, gw::path(kOffsetFile).c_str());
}

// msntp is not started here. The instance waits in DAEMON_STOPPED until one of the subscribed
// events leads to RestartStep, which also brings the first poll timer.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<SntpPrivate_s *>(std::calloc(1, sizeof(SntpPrivate_s)));
  if (!p) {
    OrchLog(3, "Cannot allocate memory\n");
    return 1;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  EMgrSubcribeToEvent(EVT_DEMAND_STOPPED, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_DEMAND_STARTED, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  SntpPrivate_s *p = Priv(inst);
  // private_data stays unset when StartInst had no memory, hence the test here and in the other
  // handlers.
  if (!p) return 1;
  switch (e->type) {
    // One poll is due. From DAEMON_STOPPED a run starts; while msntp is still running none of the
    // branches applies and that run goes on. If it is still stopping, RestartStep turns the stop
    // into a restart, so this poll is made up for as soon as the exit is reported.
    case EVT_TIMER_EXPIRED:
      if (inst->daemon_state == DAEMON_STOPPED) {
        if (inst->state == INST_RUNNING) StartStep(inst, p);
      } else if (inst->daemon_state == DAEMON_RESTARTING) {
        OrchLog(4, "SNTP is being restarted. do nothing\n");
      } else if (inst->daemon_state == DAEMON_STOPPING) {
        if (inst->state == INST_RUNNING) RestartStep(inst, p);
      }
      return 0;
    case EVT_DEFAULT_GW_ASSIGNED:
    // The demand events work the other way round from their words: EVT_DEMAND_STOPPED starts msntp
    // over and EVT_DEMAND_STARTED stops it.
    case EVT_DEMAND_STOPPED:
      RestartStep(inst, p);
      return 0;
    case EVT_DEFAULT_GW_RELEASED:
      // Without a gateway the last synchronisation no longer speaks for a connection, so
      // "internet_connection" falls back to "0".
      p->synced = 0;
      StopStep(inst);
      return 0;
    case EVT_DEMAND_STARTED:
      StopStep(inst);
      return 0;
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event(%s)\n", ev ? ev : "?");
      return 1;
    }
  }
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  OrchLog(7, "SNTP report %s:%s:%s\n", r->key, r->key, r->value);
  if (std::strcmp(r->process, kProcess) != 0) return 2;
  SntpPrivate_s *p = Priv(inst);
  if (!p) return 0;
  auto is = [&](const char *k) { return std::strcmp(r->key, k) == 0; };
  // msntp has ended, for whatever reason. DecideDaemonRestart judges from the instance whether it
  // is to run again, which completes a restart begun in RestartStep.
  if (is(PC_REPORT_EXIT) || is(PC_REPORT_SIGNAL) || is(PC_REPORT_STOP)) {
    OrchLog(6, "SNTP exited with code=%s\n", r->value);
    if (DecideDaemonRestart(inst)) StartStep(inst, p);
    return 0;
  }
  const bool updated = is("MSNTPUpdate");
  if (updated) {
    OrchLog(6, "SNTP caught MSNTPUpdate\n");
    // The kernel gets its offset before the clock is announced, so the command for it has been
    // issued when subscribers react.
    WriteOffset();
    // Sent twice: first addressed to security-0, then without a receiver for the subscribers.
    EMgrSendEvent(EVT_SNTP_UPDATE, EVT_PRIORITY_NORMAL, inst->name, "security-0", nullptr, 0);
    OrchLog(6, "Generic Event is sent for MSNTPUpdate\n");
    EMgrSendEvent(EVT_SNTP_UPDATE, EVT_PRIORITY_NORMAL, inst->name, nullptr, nullptr, 0);
  } else if (!is("MSNTPNoUpdate")) {
    return 1;
  }
  // A restart asked for before this report came keeps its state: the stop
  // is already under way and its end must start msntp again.
  if (inst->daemon_state != DAEMON_RESTARTING) StopStep(inst);
  // Signal 1 is SIGHUP; it goes out after both kinds of report, not only after a set clock.
  PCSignal("dnsmasq_dhcps-0", "dnsmasq_dhcps", 1);
  // "MSNTPNoUpdate" says no server answered: no connection to report.
  p->synced = updated ? 1 : 0;
  return 0;
}

// "internet_connection" is answered from the last msntp report: "N/A" when the configuration can't
// be read or SNTP is switched off, "1" after a successful update, else "0". As StartStep clears
// the flag, the answer is also "0" while a poll is still running.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "internet_connection") == 0) {
    TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
    const SntpPrivate_s *p = Priv(inst);
    const char *answer = "N/A";
    if (cfg && Setting(cfg, "status") != "0") answer = p && p->synced ? "1" : "0";
    if (cfg) ConfigFree(cfg);
    QueryAddToResponse(inst->name, response, key, answer);
    return 0;
  }
  if (std::strcmp(key, "number_of_servers") == 0) {
    // Matches the prim_server, secn_server and tert_server settings.
    QueryAddToResponse(inst->name, response, key, "3");
    return 0;
  }
  OrchLog(7, "Query-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  SntpPrivate_s *p = Priv(inst);
  // Both commands do the same, since a restart rereads the configuration anyway.
  if (p && (std::strcmp(key, "restart") == 0 || std::strcmp(key, "apply") == 0)) {
    RestartStep(inst, p);
    return 0;
  }
  if (p && std::strcmp(key, "stop") == 0) {
    StopStep(inst);
    return 0;
  }
  OrchLog(4, "Invalid command\n");
  return 1;
}

TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "settings") != 0) return 1;
  TreeNode_s *settings = Settings(inst);
  // A setting that is not there is answered as "", so the client gets the full set of keys each
  // time.
  for (const char *k : kKeys) QueryAddToResponse(inst->name, response, k, Setting(settings, k).c_str());
  return 0;
}

// Changes only the transaction copy and does not touch msntp, which gets new values when StartStep
// next reads the configuration. The checks stand before the write, so a refused value leaves the
// old one.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  for (const char *k : kKeys) {
    if (std::strcmp(key, k) != 0) continue;
    TreeNode_s *settings = Settings(inst);
    if (!settings) return 1;
    // A name outside the table would leave the device on its old rule while
    // the configuration names another.
    if (std::strcmp(key, "timezone") == 0 && !SntpZoneRule(value, 0)) {
      OrchLog(3, "Set-%s: time zone %s is not in the zone table\n", inst->name, value ? value : "");
      RequestRefusal("not a time zone of the table (GMT-12:00 to GMT+12:00 as listed, or GMT+00:00)");
      return kBadValue;
    }
    // Any text but "0" would select the daylight rule.
    if (std::strcmp(key, "daylight") == 0 && RequestCheckBoolean(value) != 0) {
      OrchLog(3, "Set-%s: daylight %s is neither 0 nor 1\n", inst->name, value ? value : "");
      return kBadValue;
    }
    // key equals one of the fixed names here, so the path can't lead outside the settings.
    return TreeSetKeyContent(settings, (std::string("settings/") + key).c_str(), value ? value : "") == 0 ? 0 : 1;
  }
  return 1;
}

}  // namespace

// Any daylight value other than 0 picks the daylight rule. The result points into the static
// table: it stays valid and must not be freed.
extern "C" const char *SntpZoneRule(const char *display, int daylight) {
  if (!display) return nullptr;
  for (const Zone_s &z : paacTimezones)
    if (std::strcmp(z.display, display) == 0) return daylight ? z.daylight : z.standard;
  return nullptr;
}

extern "C" Manager_s *CreateSNTPOrch(void) {
  Manager_s *mgr = OrchAllocate("sntp");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreateSNTPOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
