// The manager "diagnostic": one IP ping run at a time through the process
// controller, its report lines turned into the result record.
#include "diagnostic_orch.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/be.h"
#include "gw/shellarg.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "xmltree.h"

namespace {

constexpr uint32_t kProcFlags = 5;
constexpr const char *kProcess = "ping";
constexpr const char *kInstance = "diagnostic-0";
// The longest argument the process controller's record carries whole.
constexpr size_t kMaxArg = 127;

const ReportPattern_s kPatterns[] = {
    {"badadress", "bad address(.*)"},
    {"packetloss", "(.*)packet loss"},
    {"packettransmitted", "round-trip(.*)"},
};

// The settings keys a Set writes, in the order Get "settings" answers them.
const char *const kKeys[] = {"iface", "host", "count", "blocksize", "firstpingrespTO", "totalpingrespTO", "DSCP"};

PingResponse_s stPingResponse;
// 1 once the event went out for the current run: its end report sends no other.
uint8_t g_sent = 0;
// A ping process was started and its end is not reported yet.
bool g_live = false;
// A "ping" came while one ran: the old one is being stopped, and the new run
// starts once its end is reported; the old one's reports count for nothing.
bool g_next = false;

int32_t Word(const uint8_t *field) { return static_cast<int32_t>(gw_get_be32(field)); }
void SetWord(uint8_t *field, int32_t v) { gw_put_be32(field, static_cast<uint32_t>(v)); }

// atoi without its undefined overflow: saturates at the 32-bit bounds.
int32_t Atoi32(const char *s) {
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A time in ms cut toward zero; what no int holds (or no number) is 0.
int32_t Millis(const char *token) {
  double d = std::strtod(token, nullptr);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;
  return static_cast<int32_t>(std::trunc(d));
}

void SendResult() {
  EMgrSendEvent(EVT_IPDIAGNOSTIC_COMPLETE, EVT_PRIORITY_NORMAL, kInstance, nullptr, &stPingResponse,
                sizeof stPingResponse);
}

// A run that cannot start ends at once with its one event.
void EndUnstarted(int32_t success) {
  SetWord(stPingResponse.iSuccess, success);
  std::fprintf(stderr, "%s:%d iSuccess %d\n", __FILE__, __LINE__, success);
  SendResult();
}

std::string Setting(TreeNode_s *settings, const char *key) {
  const std::string path = std::string("settings/") + key;
  const char *v = TreeGetKeyContent(settings, path.c_str());
  return v ? v : "";
}

void StartRun(Instance_s *inst) {
  if (inst->state == INST_STOPPING) {
    OrchLog(4, "Instance(%s) is being stopped\n", inst->name);
    return;
  }
  if (g_live) {
    // Two processes must not fill one record: stop this one first.
    if (!g_next && PCStop(inst->name, kProcess) == 0) g_next = true;
    return;
  }
  TreeNode_s *settings = ConfigReadInstance(inst->name, "settings");
  if (!settings) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    return;
  }
  // Every run starts from a clear record: a result of an earlier run is
  // never sent as this one's.
  std::memset(&stPingResponse, 0, sizeof stPingResponse);
  g_sent = 0;
  const std::string host = Setting(settings, "host"), iface = Setting(settings, "iface"),
                    count = Setting(settings, "count"), size = Setting(settings, "blocksize"),
                    first = Setting(settings, "firstpingrespTO"), total = Setting(settings, "totalpingrespTO"),
                    dscp = Setting(settings, "DSCP");
  ConfigFree(settings);
  std::vector<std::string> args;
  if (!host.empty()) args.push_back(host);
  const std::string source = iface.substr(0, iface.find('#'));
  if (!source.empty()) {
    args.push_back("-I");
    args.push_back(source);
  }
  args.insert(args.end(), {"-c", count.empty() ? "2" : count, "-s", size.empty() ? "56" : size});
  if (!first.empty()) args.insert(args.end(), {"-W", first});
  args.insert(args.end(), {"-w", total.empty() ? "100" : total, "-d", dscp.empty() ? "0" : dscp});
  // The host is ping's first argument: one that is no host name (a leading
  // "-" makes it an option) is treated as one that does not resolve.
  if (!host.empty() && (host.size() > kMaxArg || !gw_valid_hostname(host.c_str()))) {
    OrchLog(4, "%s: invalid host %s\n", inst->name, host.c_str());
    EndUnstarted(0);
    return;
  }
  for (const std::string &a : args)
    if (a.size() > kMaxArg) {  // the controller's record would cut it
      OrchLog(4, "%s: argument too long\n", inst->name);
      EndUnstarted(-1);
      return;
    }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  if (PCStart(inst->name, kProcFlags, kProcess, kProcess, static_cast<uint32_t>(argv.size()), argv.data(),
              sizeof kPatterns / sizeof kPatterns[0], kPatterns) != 0) {
    EndUnstarted(-1);
    return;
  }
  g_live = true;
}

// The run bookkeeping of "stop", "restart" and "apply" (a ping run itself
// leaves it alone); the manager arms no timer.
DaemonSup_s g_sup = {kProcess, "diagnostic", 1, 0, 0, 0};

void StopStep(Instance_s *inst) { DaemonStop(inst, &g_sup); }

void RestartStep(Instance_s *inst) {
  // Only "ping" starts a run: a stopped daemon of a running instance is
  // just marked running.
  if (DaemonRestart(inst, &g_sup, 0) == 1) inst->daemon_state = DAEMON_RUNNING;
}

TreeNode_s *Append(TreeNode_s *parent, const char *name, const char *text = nullptr) {
  return ConfigAppendNode(parent, name, text);
}

// The default subtree config/diagnostic/diagnostic-0 in the running
// configuration.
void CreateDiagnosticConfig() {
  TreeNode_s *mgr = ConfigNewNode("diagnostic", nullptr);
  TreeNode_s *inst = Append(mgr, kInstance);
  TreeNode_s *log = Append(inst, "log");
  TreeNode_s *settings = log ? Append(inst, "settings") : nullptr;
  bool ok = settings && Append(log, "level", "crit") && Append(settings, "enabled", "1");
  for (const char *k : {"host", "iface", "count", "blocksize", "firstpingrespTO", "totalpingrespTO", "DSCP"})
    ok = ok && Append(settings, k, "");
  TreeNode_s *root = ConfigGetRoot();
  // A "diagnostic" element without the instance's settings takes the new
  // instance; none gets the whole subtree.
  TreeNode_s *have = root ? TreeFindNode(root, "config/diagnostic") : nullptr;
  if (ok && have) {
    if (TreeNode_s *old = TreeFindNode(root, "config/diagnostic/diagnostic-0")) {
      TreeRemoveChild(have, old);
      TreeDeleteNode(old);
    }
    TreeRemoveChild(mgr, inst);
    if (TreeAddChild(have, inst) == 0) {
      TreeDeleteNode(mgr);
      return;
    }
    TreeDeleteNode(inst);
  } else if (ok && root && TreeAddChild(root, mgr) == 0) {
    return;
  }
  if (mgr) TreeDeleteNode(mgr);
  OrchLog(2, "Memory allocation failed %s:%d\n", "CreateDiagnosticConfig", __LINE__);
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  TreeNode_s *settings = ConfigReadInstance(inst->name, "settings");
  if (settings) {
    ConfigFree(settings);
  } else {
    CreateDiagnosticConfig();
  }
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  StopStep(inst);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *, Event_s *e) {
  if (e->type == EVT_DEFAULT_GW_ASSIGNED || e->type == EVT_DEFAULT_GW_RELEASED) return 0;
  OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
  return 1;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (!std::strcmp(key, "ping")) {
    StartRun(inst);
  } else if (!std::strcmp(key, "restart")) {
    RestartStep(inst);
  } else if (!std::strcmp(key, "apply")) {
    OrchLog(5, "Restarting diagnostic \n");
    RestartStep(inst);
  } else if (!std::strcmp(key, "stop")) {
    StopStep(inst);
  } else {
    return 1;
  }
  return 0;
}

TreeNode_s *Transaction(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "settings") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *top = Transaction(inst);
  for (const char *k : kKeys) {
    const std::string leaf = std::string("settings/") + k, item = std::string("settings.") + k;
    const char *v = top ? TreeGetKeyContent(top, leaf.c_str()) : nullptr;
    QueryAddToResponse(inst->name, response, item.c_str(), v ? v : "");
  }
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!std::strcmp(key, "ping")) {
    StartRun(inst);
    return 0;
  }
  bool known = false;
  for (const char *k : kKeys) known = known || !std::strcmp(key, k);
  if (!known) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // The text is stored as given; it is checked when a run starts.
  TreeNode_s *top = Transaction(inst);
  const std::string path = std::string("settings/") + key;
  TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
  if (settings && !TreeFindNode(top, path.c_str())) Append(settings, key);
  if (!top || TreeSetKeyContent(top, path.c_str(), value ? value : "") != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value ? value : "");
    return 2;
  }
  return 0;
}

bool Is(const char *a, const char *b) { return !std::strcmp(a, b); }

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  OrchLog(7, "Diagnostic report %s:%s:%s\n", r->key, r->key, r->value);
  if (!Is(r->process, kProcess)) return 2;
  const bool end = Is(r->key, "exit") || Is(r->key, "signal") || Is(r->key, "stop");
  if (g_next) {
    // The reports of a run stopped for a newer one count for nothing.
    if (end) {
      g_live = false;
      g_next = false;
      StartRun(inst);
    }
    return 0;
  }
  if (end) {
    g_live = false;
    OrchLog(7, "Diagnostic exited with code:%s\n", r->value);
    std::printf("Diagnostic exited with code:%s\n", r->value);
    if (g_sent == 1) {
      g_sent = 0;
      return 0;
    }
    if (Atoi32(r->value) != 0 && Word(stPingResponse.iSuccessCount) == 0) SetWord(stPingResponse.iSuccess, -1);
    std::fprintf(stderr, "%s:%d iSuccess %d exit %s\n", __FILE__, __LINE__, Word(stPingResponse.iSuccess),
                 r->value);
    SendResult();
    return 0;
  }
  if (Is(r->key, "unknownhost") || Is(r->key, "badadress")) {
    std::printf("badadress unknownhost%s\n", r->value);
    SetWord(stPingResponse.iSuccess, 0);
    SendResult();
    g_sent = 1;
    return 0;
  }
  if (Is(r->key, "packettransmitted")) {
    std::printf("packettransmitted%s\n", r->value);
    SetWord(stPingResponse.iSuccess, 1);
    FillResultDiagnostic(r->value, &stPingResponse);
    SendResult();
    g_sent = 1;
    return 0;
  }
  if (Is(r->key, "packetloss")) {
    std::printf("Packet loss : %s\n", r->value);
    FillResultDiagnosticSuccessRate(r->value, &stPingResponse);
    return 0;
  }
  OrchLog(3, "Report-%s: Invalid key %s\n", inst->name, r->key);
  return 1;
}

}  // namespace

extern "C" void FillResultDiagnosticSuccessRate(const char *value, PingResponse_s *rec) {
  static const char kSent[] = " packets transmitted, ", kGot[] = " packets received";
  const char *sent = std::strstr(value, kSent);
  if (!sent) return;
  const char *from = sent + sizeof kSent - 1;
  const char *got = std::strstr(from, kGot);
  if (!got) return;
  auto number = [](const char *b, const char *e) {
    std::string n(b, static_cast<size_t>(e - b) < 31 ? static_cast<size_t>(e - b) : 31);
    return Atoi32(n.c_str());
  };
  const int32_t tx = number(value, sent), rx = number(from, got);
  SetWord(rec->iSuccessCount, rx);
  SetWord(rec->iFailureCount, static_cast<int32_t>(static_cast<uint32_t>(tx) - static_cast<uint32_t>(rx)));
}

extern "C" void FillResultDiagnostic(const char *value, PingResponse_s *rec) {
  const char *eq = std::strstr(value, "= ");
  if (!eq) return;
  std::string rest(eq + 2);
  uint8_t *fields[] = {rec->iMinRespTime, rec->iAvgRespTime, rec->iMaxRespTime};
  size_t pos = 0;
  for (int left = 3; left > 0; left--) {
    pos = rest.find_first_not_of(" /", pos);
    if (pos == std::string::npos) break;
    size_t end = rest.find_first_of(" /", pos);
    const std::string token = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    SetWord(fields[3 - left], Millis(token.c_str()));
    if (end == std::string::npos) break;
    pos = end;
  }
}

extern "C" Manager_s *CreateDiagnosticOrch(void) {
  Manager_s *mgr = OrchAllocate("diagnostic");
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
