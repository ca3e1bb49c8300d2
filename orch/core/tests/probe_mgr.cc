// Test-only manager "probe" (instance "probe-0"), linked into orch-probe:
// lets black-box tests make orch fork children and run timed commands, and
// records the events it receives.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event.h"
#include "exec.h"
#include "orch.h"
#include "pcmsg.h"
#include "request.h"

namespace {

std::vector<std::string> g_seen;
const uint32_t kChain = 101;

uint32_t ProbeStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

int count(const char *value) {
  int n = value ? std::atoi(value) : 0;
  return n < 0 ? 0 : (n > 1000 ? 1000 : n);
}

uint32_t ProbeCommand(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (std::strcmp(key, "exec") == 0) {
    // Each timed command runs while children that nobody waits for end, so
    // several ends meet in one SIGCHLD; each command still gets its own
    // status.
    int wrong = 0;
    for (int i = 0, n = count(value); i < n; i++) {
      for (int k = 0; k < 3; k++)
        if (fork() == 0) _exit(0);
      int st = ExecTimedCommand(__FILE__, __LINE__, "exit %d", i % 3);
      wrong += !(WIFEXITED(st) && WEXITSTATUS(st) == i % 3);
    }
    return wrong ? 9 : 0;
  }
  if (std::strcmp(key, "status") == 0) {
    // The shell's status reaches the caller.
    int st = ExecTimedCommand(__FILE__, __LINE__, "exit %d", count(value));
    return WIFEXITED(st) && WEXITSTATUS(st) == count(value) ? 0 : 9;
  }
  if (std::strcmp(key, "subscribe") == 0) {
    return EMgrSubcribeToEvent(static_cast<uint32_t>(count(value)), nullptr, inst->name) == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "broadcast") == 0) {
    return EMgrSendEvent(static_cast<uint32_t>(count(value)), 1, inst->name, nullptr, "x", 1) == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "chain") == 0) {
    // That many events to itself, each sent by the handler of the one before.
    int n = count(value);
    return EMgrSendEvent(kChain, 1, inst->name, inst->name, &n, sizeof n) == 0 ? 0 : 1;
  }
  return 1;
}

int32_t ProbeEvent(Manager_s *, Instance_s *inst, Event_s *e) {
  g_seen.push_back(std::to_string(e->type) + " " + e->generator);
  int left = 0;
  if (e->type == kChain && e->size == sizeof left) std::memcpy(&left, e->data, sizeof left);
  if (--left > 0) EMgrSendEvent(kChain, 1, inst->name, inst->name, &left, sizeof left);
  return 0;
}

uint32_t ProbeReport(Manager_s *, Instance_s *, PCReport_s *r) {
  g_seen.push_back(std::string("report ") + r->process + " " + r->key);
  return 0;
}

uint32_t ProbeQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "fill") == 0) {
    // That many answer items of 1000 bytes each.
    const std::string big(1000, 'x');
    for (int i = 0, n = count(value); i < n; i++)
      QueryAddToResponse(inst->name, response, ("fill" + std::to_string(i)).c_str(), big.c_str());
    return 0;
  }
  if (std::strcmp(key, "seen") != 0) return 1;
  for (size_t i = 0; i < g_seen.size(); i++)
    QueryAddToResponse(inst->name, response, ("seen" + std::to_string(i)).c_str(), g_seen[i].c_str());
  return 0;
}

} // namespace

extern "C" void RegisterProbeManager(void) {
  Manager_s *mgr = OrchAllocate("probe");
  if (!mgr) return;
  mgr->StartInst = ProbeStart;
  mgr->CommandHnd = ProbeCommand;
  mgr->EventHnd = ProbeEvent;
  mgr->QueryHnd = ProbeQuery;
  mgr->ReportHnd = ProbeReport;
  if (OrchAddToList(mgr) == 0) CreateInstance("probe-0");
}
