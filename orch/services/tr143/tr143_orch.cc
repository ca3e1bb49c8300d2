// The manager "tr143": the download and upload test records, xferdiag
// through the process controller, and the results xferdiag sets back.
#include "tr143_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/shellarg.h"
#include "gw/tr143limits.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "tr143_names.h"
#include "xmltree.h"

namespace {

constexpr uint32_t kProcFlags = 5;
constexpr const char *kProcess = "xferdiag";
constexpr uint32_t kNoMemory = 127;
constexpr uint32_t kNoConfig = 133;
// A value wider than its field, or a URL longer than the process
// controller's record carries whole (gw::kTr143UrlMax).
constexpr uint32_t kTooLong = 390;
// The state of a test that could not start: no connection was opened.
constexpr uint32_t kNoStart = 3;  // Error_InitConnectionFailed

// The block that holds this comes zeroed from calloc with no constructor run, so the members must
// stay plain data; zeros read as empty texts and state 0.
struct TR143Test_s {
  uint32_t transport;
  char operation[64];
  char interface[16];
  char interface_path[256];
  char url[1024];
  uint32_t dscp;
  uint32_t ethernet_priority;
  uint32_t test_file_length;
  char rom_time[64];
  char bom_time[64];
  char eom_time[64];
  uint32_t test_bytes_received;
  uint32_t total_bytes_received;
  uint32_t total_bytes_sent;
  char tcp_open_request_time[64];
  char tcp_open_response_time[64];
  uint32_t diagnostics_state;
};

struct TR143Private_s {
  uint8_t enabled;
  TR143Test_s download;
  TR143Test_s upload;
  // Points into this same block, at download or upload, or is null when no test is chosen. A Set
  // of "Operation" sets it; "transfer_complete", tr143_EndUnstarted and an unknown operation name
  // clear it, so it must be checked before use.
  TR143Test_s *current;
};

// xferdiag's start and stop by daemon state; the manager arms no timer.
DaemonSup_s g_sup = {kProcess, kProcess, 1, 0, 0, 0};

TR143Private_s *Priv(const Instance_s *inst) { return static_cast<TR143Private_s *>(inst->private_data); }

TR143Test_s *TestNamed(TR143Private_s *p, const std::string &name) {
  if (name == "Download") return &p->download;
  if (name == "Upload") return &p->upload;
  return nullptr;
}

// The stored text (with its field's size) or number a field name names;
// neither for the state and transport fields and unknown names.
struct FieldRef {
  char *text = nullptr;
  size_t size = 0;
  uint32_t *num = nullptr;
};

// Builds both tables from t at each call, so the pointers returned lead into that test and live as
// long as it does. The sizes are taken here, where the members are still arrays; through a char
// pointer sizeof would give the pointer's size.
FieldRef FieldOf(TR143Test_s *t, const std::string &f) {
  FieldRef r;
  struct Text {
    const char *name;
    char *field;
    size_t size;
  } texts[] = {{"Interface", t->interface, sizeof t->interface},
               {"InterfaceParamPath", t->interface_path, sizeof t->interface_path},
               {"URL", t->url, sizeof t->url},
               {"ROMTime", t->rom_time, sizeof t->rom_time},
               {"BOMTime", t->bom_time, sizeof t->bom_time},
               {"EOMTime", t->eom_time, sizeof t->eom_time},
               {"TCPOpenRequestTime", t->tcp_open_request_time, sizeof t->tcp_open_request_time},
               {"TCPOpenResponseTime", t->tcp_open_response_time, sizeof t->tcp_open_response_time}};
  const std::pair<const char *, uint32_t *> nums[] = {{"DSCP", &t->dscp},
                                                      {"EthernetPriority", &t->ethernet_priority},
                                                      {"TestFileLength", &t->test_file_length},
                                                      {"TestBytesReceived", &t->test_bytes_received},
                                                      {"TotalBytesReceived", &t->total_bytes_received},
                                                      {"TotalBytesSent", &t->total_bytes_sent}};
  for (const Text &x : texts)
    if (f == x.name) {
      r.text = x.field;
      r.size = x.size;
    }
  for (auto &x : nums)
    if (f == x.first) r.num = x.second;
  return r;
}

void tr143_SendEventSettingsChanged(const Instance_s *inst, const std::string &key) {
  SettingsChange_s change;
  // The event carries the whole struct by size, so the bytes behind the short texts are zeroed
  // rather than left as stack contents.
  std::memset(&change, 0, sizeof change);
  std::snprintf(change.instance, sizeof change.instance, "%s", inst->name);
  std::snprintf(change.path, sizeof change.path, "settings/%s", key.c_str());
  EMgrSendEvent(EVT_SETTINGS_CHANGED, EVT_PRIORITY_NORMAL, inst->name, nullptr, &change, sizeof change);
}

// agent's own Sets report nothing back: it made the change.
void tr143_SendEventSettingsChangedWrapper(const Instance_s *inst, const std::string &key) {
  const char *who = OrchGetRequester();
  if (who && !std::strcmp(who, CONFIG_REQUESTER_TR069)) return;
  tr143_SendEventSettingsChanged(inst, key);
}

// 0, or kTooLong when the text does not fit the field.
uint32_t tr143_SetFieldValStr(const Instance_s *inst, const std::string &key, char *field, size_t size,
                              const char *value) {
  // The terminator needs a byte too: the 16-byte interface takes 15 characters, and 16 give
  // kTooLong with the old text kept.
  if (std::strlen(value) >= size) return kTooLong;
  // An equal value counts as success but sends no event, so repeated Sets do not announce changes
  // that did not happen.
  if (!std::strcmp(field, value)) return 0;
  std::snprintf(field, size, "%s", value);
  tr143_SendEventSettingsChangedWrapper(inst, key);
  return 0;
}

void tr143_SetFieldValInt(const Instance_s *inst, const std::string &key, uint32_t *field, uint32_t value) {
  if (*field == value) return;
  *field = value;
  tr143_SendEventSettingsChangedWrapper(inst, key);
}

// Base 0 lets the prefix choose the notation: "46", "0x2e" and "056" give 46. Text that starts
// with no number gives 0, and characters after the number are ignored.
uint32_t Number(const char *value) { return static_cast<uint32_t>(std::strtoul(value, nullptr, 0)); }

// Runs at start and again at each "apply". A missing value or one other than "0" or "1" leaves
// p->enabled as it was and still counts as success.
uint32_t tr143_ReadConfig(Instance_s *inst, TR143Private_s *p) {
  TreeNode_s *settings = ConfigReadInstance(inst->name, "settings");
  if (!settings) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    return 1;
  }
  const char *v = TreeGetKeyContent(settings, "settings/Enabled");
  if (v && (!std::strcmp(v, "0") || !std::strcmp(v, "1"))) p->enabled = static_cast<uint8_t>(std::atoi(v));
  ConfigFree(settings);
  return 0;
}

// A new run's results start empty: none of an earlier run is read as its.
void tr143_ClearResults(TR143Test_s *t) {
  for (char *f : {t->rom_time, t->bom_time, t->eom_time, t->tcp_open_request_time, t->tcp_open_response_time})
    f[0] = '\0';
  t->test_bytes_received = t->total_bytes_received = t->total_bytes_sent = 0;
}

// A test that cannot start ends at once, as a failed one does: its
// Error_ state, no results and the end that reaches agent; no test stays
// current.
void tr143_EndUnstarted(Instance_s *inst, TR143Private_s *p) {
  // Needs a current test whose operation is filled in, because the key of the change event is
  // built from it, as in "Upload.DiagnosticsState".
  TR143Test_s *t = p->current;
  tr143_ClearResults(t);
  // The state goes in before the completion event, so that a receiver that then asks finds the
  // failure and not the pending request.
  tr143_SetFieldValInt(inst, std::string(t->operation) + ".DiagnosticsState", &t->diagnostics_state, kNoStart);
  EMgrSendEvent(EVT_TR143_DIAG_COMPLETED, EVT_PRIORITY_NORMAL, inst->name, "tr069-0", nullptr, 0);
  p->current = nullptr;
}

// Checks the current test, builds xferdiag's command line from it and hands it to the process
// controller. Reached from "apply" and, for a restart, from ReportHnd once the old process has
// ended. It returns nothing: a refused PCStart shows in the test's state and the completion event.
void tr143_StartTest(Instance_s *inst, TR143Private_s *p) {
  TR143Test_s *t = p->current;
  if (!t) {
    OrchLog(4, "%s has no test input\n", inst->name);
    return;
  }
  if (!DaemonMayStart(inst, &g_sup)) return;
  const bool download = !std::strcmp(t->operation, "Download"), upload = !std::strcmp(t->operation, "Upload");
  int bad = 0;
  if (!t->url[0]) {
    bad = 689;
  } else if (!gw_valid_ifname(t->interface)) {  // an empty one included
    bad = 695;
  } else if (t->transport > 1) {
    // transport is unsigned, so a negative conversion result stored by SetHandler has become a
    // huge number and is caught here too: -1 is 4294967295.
    bad = 702;
  } else if (!download && !upload) {
    bad = 716;
  }
  if (bad) {
    OrchLog(4, "%s has invalid test input: %d\n", inst->name, bad);
    if (download || upload) tr143_EndUnstarted(inst, p);
    return;
  }
  char length[16], dscp[16];
  std::snprintf(length, sizeof length, "%u", t->test_file_length);
  // Hexadecimal without a prefix: a stored 46 is passed as "2e".
  std::snprintf(dscp, sizeof dscp, "%x", t->dscp);
  // argv holds borrowed pointers into the test and into length and dscp, which must outlive the
  // PCStart call. A download ends up with 9 entries, an upload with 11.
  std::vector<const char *> argv = {"-a", t->url, "-i", t->interface, "-t", transport_to_string(static_cast<int>(t->transport))};
  if (download) {
    argv.push_back("-d");
  } else {
    argv.insert(argv.end(), {"-u", "-l", length});
  }
  argv.insert(argv.end(), {"-q", dscp});
  // Cleared before the start, because xferdiag sets results back into these same fields and a
  // later clearing could wipe them.
  tr143_ClearResults(t);
  if (PCStart(inst->name, kProcFlags, kProcess, kProcess, static_cast<uint32_t>(argv.size()), argv.data(), 0,
              nullptr) != 0) {
    tr143_EndUnstarted(inst, p);
    return;
  }
  inst->daemon_state = DAEMON_RUNNING;
}

void tr143_StopTest(Instance_s *inst) { DaemonStop(inst, &g_sup); }

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<TR143Private_s *>(std::calloc(1, sizeof(TR143Private_s)));
  if (!p) return kNoMemory;
  inst->private_data = p;
  if (tr143_ReadConfig(inst, p) != 0) return kNoConfig;
  p->download.diagnostics_state = 0;
  p->upload.diagnostics_state = 0;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  std::free(inst->private_data);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *, Event_s *) { return 0; }

// Answers "transport_types" with the two names and "status" with the state of the test named in
// value. A null value is taken as an empty name and ends in 577; an unknown key returns -1, which
// as uint32_t is 4294967295.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  TR143Private_s *p = Priv(inst);
  if (!std::strcmp(key, "transport_types")) {
    char name[32];
    // The same range that tr143_StartTest accepts; the two bounds have to change together.
    for (int i = 0; i < 2; i++) {
      std::snprintf(name, sizeof name, "transport_type%d", i);
      QueryAddToResponse(inst->name, response, name, transport_to_string(i));
    }
    return 0;
  }
  if (!std::strcmp(key, "status")) {
    TR143Test_s *t = p ? TestNamed(p, value ? value : "") : nullptr;
    if (!t) return 577;
    QueryAddToResponse(inst->name, response, "status", diagnostics_to_string(static_cast<int>(t->diagnostics_state)));
    return 0;
  }
  return static_cast<uint32_t>(-1);
}

// "apply" starts or restarts the current test, "transfer_complete" ends it. A restart takes two
// steps: the command stops the old process, and ReportHnd starts the new one when the end is
// reported.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  TR143Private_s *p = Priv(inst);
  if (!std::strcmp(key, "apply")) {
    if (!p || tr143_ReadConfig(inst, p) != 0) return 1;
    if (!p->current) return 538;
    const bool was_running = inst->daemon_state == DAEMON_RUNNING;
    // The old process is stopped before the state is checked, so an "apply" without a pending
    // request acts as a stop: it ends the run, resets the state to 0 and returns 545.
    if (was_running) tr143_StopTest(inst);
    if (p->current->diagnostics_state != 1) {
      p->current->diagnostics_state = 0;
      return 545;
    }
    // A test still ending starts the new one from its end report, so that
    // one xferdiag runs and the state follows the new one.
    if (inst->daemon_state == DAEMON_STOPPING || inst->daemon_state == DAEMON_RESTARTING) {
      inst->daemon_state = DAEMON_RESTARTING;
      return 0;
    }
    tr143_StartTest(inst, p);
    return 0;
  }
  if (!std::strcmp(key, "transfer_complete")) {
    EMgrSendEvent(EVT_TR143_DIAG_COMPLETED, EVT_PRIORITY_NORMAL, inst->name, "tr069-0", nullptr, 0);
    if (p) p->current = nullptr;
    return 0;
  }
  return RequestUnknownCommand(inst->name, key);
}

// Splits "Download.URL" into the test and the field: 0, 199/349 without a
// dot, 207/357 for another test name.
uint32_t Split(TR143Private_s *p, const char *key, bool get, TR143Test_s **test, std::string *field) {
  const char *dot = std::strchr(key, '.');
  if (!dot) return get ? 199 : 349;
  *test = TestNamed(p, std::string(key, static_cast<size_t>(dot - key)));
  if (!*test) return get ? 207 : 357;
  *field = dot + 1;
  return 0;
}

// "Enabled" and "Operation" have no dot and must be handled before Split, which would refuse them
// with 199. Other keys are answered under the field name alone: "Download.URL" comes back as
// "URL".
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  TR143Private_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "Enabled")) {
    QueryAddToResponse(inst->name, response, "Enabled", p->enabled ? "1" : "0");
    return 0;
  }
  if (!std::strcmp(key, "Operation")) {
    if (!p->current) return 189;
    QueryAddToResponse(inst->name, response, "Operation", p->current->operation);
    return 0;
  }
  TR143Test_s *t = nullptr;
  std::string f;
  if (uint32_t rc = Split(p, key, true, &t, &f)) return rc;
  const char *text = nullptr;
  const uint32_t *num = nullptr;
  FieldRef ref = FieldOf(t, f);
  if (f == "DiagnosticsState") {
    text = diagnostics_to_string(static_cast<int>(t->diagnostics_state));
  } else if (f == "TransportType") {
    text = transport_to_string(static_cast<int>(t->transport));
  } else if (ref.text) {
    text = ref.text;
  } else if (ref.num) {
    num = ref.num;
  } else {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Declared outside the block because text may point into it until the response is filled; the
  // longest uint32_t has 10 digits.
  char buf[16];
  if (num) {
    std::snprintf(buf, sizeof buf, "%u", *num);
    text = buf;
  }
  QueryAddToResponse(inst->name, response, f.c_str(), text);
  return 0;
}

// Parameters from the requester and results from xferdiag both come through here. "Enabled" goes
// to the open transaction's tree, while the test fields live in memory alone.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TR143Private_s *p = Priv(inst);
  if (!p) return 1;
  if (!value) return 320;
  if (!std::strcmp(key, "Enabled")) {
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return 325;
    TreeNode_s *top = inst->transaction ? inst->transaction->child : nullptr;
    // The tree is written first: without a transaction, or when the write fails, p->enabled keeps
    // its value.
    if (!top || TreeSetKeyContent(top, "settings/Enabled", value) != 0) return 330;
    p->enabled = static_cast<uint8_t>(value[0] - '0');
    return 0;
  }
  if (!std::strcmp(key, "Operation")) {
    p->current = TestNamed(p, value);
    if (!p->current) return 338;
    std::snprintf(p->current->operation, sizeof p->current->operation, "%s", value);
    return 0;
  }
  TR143Test_s *t = nullptr;
  std::string f;
  if (uint32_t rc = Split(p, key, false, &t, &f)) return rc;
  if (f == "DiagnosticsState") {
    // A requester can ask for a run but not claim an outcome through this key; outcomes arrive as
    // "DiagnosticsStateResult". The run itself waits for "apply".
    if (std::strcmp(value, "Requested") != 0) return 377;
    tr143_SetFieldValInt(inst, key, &t->diagnostics_state, 1);
    return 0;
  }
  // An empty URL is what a test never set reads, and is set back as such;
  // no test starts without one.
  if (f != "InterfaceParamPath" && f != "URL" && !*value) return 400;
  if (f == "DiagnosticsStateResult") {
    // The suffix is swapped so that the change event names the key that can be read:
    // "Download.DiagnosticsStateResult" has 31 characters, less 22 leaves "Download.", and
    // "DiagnosticsState" is added.
    const std::string reported = std::string(key, std::strlen(key) - f.size()) + "DiagnosticsState";
    tr143_SetFieldValInt(inst, reported, &t->diagnostics_state, static_cast<uint32_t>(string_to_diagnostics(value)));
    return 0;
  }
  FieldRef ref = FieldOf(t, f);
  // A number or a text the result keys may set, or one of the parameters;
  // the TCP open times are never set.
  if (f == "TCPOpenRequestTime" || f == "TCPOpenResponseTime" || (!ref.text && !ref.num && f != "TransportType")) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (f == "URL" && std::strlen(value) > gw::kTr143UrlMax) return kTooLong;
  if (ref.text) return tr143_SetFieldValStr(inst, key, ref.text, ref.size, value);
  if (f == "TransportType") {
    tr143_SetFieldValInt(inst, key, &t->transport, static_cast<uint32_t>(string_to_transport(value)));
    return 0;
  }
  // Compared as the whole unsigned long, before Number cuts it to 32 bits: where long has 64 bits,
  // 4294967296 is tested as itself and not as the 0 it would become. The bound itself is refused.
  if (f == "DSCP" && std::strtoul(value, nullptr, 0) >= gw::kTr143DscpEnd) return 419;
  if (f == "EthernetPriority" && std::strtoul(value, nullptr, 0) >= gw::kTr143PriorityEnd) return 430;
  // ref.num is set here: text fields and the transport have returned, and names without either
  // were refused above.
  tr143_SetFieldValInt(inst, key, ref.num, Number(value));
  return 0;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  OrchLog(7, "TR143 report %s:%s\n", r->key, r->value);
  if (std::strcmp(r->process, kProcess) != 0) return 609;
  if (!std::strcmp(r->key, "exit") || !std::strcmp(r->key, "signal") || !std::strcmp(r->key, "stop")) {
    // Read before daemon_state is overwritten. The state must be stopped before tr143_StartTest,
    // which sets it to running again on success.
    const bool again = inst->daemon_state == DAEMON_RESTARTING;
    inst->daemon_state = DAEMON_STOPPED;
    // An "apply" while a test ran starts the new one now that the old ended.
    TR143Private_s *p = Priv(inst);
    // Looked at afresh, since commands and Sets may have cleared the test or moved its state while
    // the old process was ending.
    if (again && p && p->current && p->current->diagnostics_state == 1) tr143_StartTest(inst, p);
    return 0;
  }
  OrchLog(3, "Report-%s: Invalid key %s\n", inst->name, r->key);
  return 1;
}

}  // namespace

extern "C" Manager_s *CreateTR143Orch(void) {
  Manager_s *mgr = OrchAllocate("tr143");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
