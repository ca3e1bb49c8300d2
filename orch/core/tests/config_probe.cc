// Test-only managers linked into orch-cfgprobe:
//  - "cfgwatch" (fixed instance cfgwatch-0) records every EVT_SETTINGS_CHANGED
//    and EVT_INSTANCE_OP with its payload; query "seen" lists them, command
//    "finish" reports the end of a stopping instance's daemon;
//  - "cfgtest" and "long_probe_manager": instances with get and set handlers
//    on the open transaction copy, started and stopped on request ("cfgtest"
//    stops by way of stopping, as a manager that supervises a daemon does).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "devmgr.h"
#include "event.h"
#include "orch.h"
#include "request.h"

namespace {

std::vector<std::string> g_seen;

uint32_t WatchStart(Manager_s *, Instance_s *inst) {
  EMgrSubcribeToEvent(EVT_SETTINGS_CHANGED, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_INSTANCE_OP, nullptr, inst->name);
  inst->state = INST_RUNNING;
  return 0;
}

int32_t WatchEvent(Manager_s *, Instance_s *, Event_s *e) {
  char line[400];
  if (e->type == EVT_SETTINGS_CHANGED && e->size == sizeof(SettingsChange_s)) {
    SettingsChange_s rec;
    std::memcpy(&rec, e->data, sizeof rec);
    std::snprintf(line, sizeof line, "settings %.32s %.256s from %s", rec.instance, rec.path, e->generator);
  } else if (e->type == EVT_INSTANCE_OP && e->size == sizeof(InstanceOp_s)) {
    InstanceOp_s rec;
    std::memcpy(&rec, e->data, sizeof rec);
    std::snprintf(line, sizeof line, "op %u %.32s", rec.op, rec.instance);
  } else {
    std::snprintf(line, sizeof line, "event %u size %u", e->type, e->size);
  }
  g_seen.push_back(line);
  return 0;
}

uint32_t WatchQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "seen") != 0) return 1;
  for (size_t i = 0; i < g_seen.size(); i++)
    QueryAddToResponse(inst->name, response, ("seen" + std::to_string(i)).c_str(), g_seen[i].c_str());
  g_seen.clear();
  return 0;
}

uint32_t WatchCommand(Manager_s *, Instance_s *, UIKeyList_s *, const char *key, const char *value) {
  Instance_s *target = nullptr;
  if (std::strcmp(key, "finish") == 0 && FindInstanceById(value, &target) == 0) {
    DecideDaemonRestart(target);
    return 0;
  }
  return 1;
}

uint32_t TestStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t TestStop(Manager_s *mgr, Instance_s *inst) {
  inst->state = std::strcmp(mgr->name, "cfgtest") == 0 ? INST_STOPPING : INST_STOPPED;
  return 0;
}

uint32_t TestGet(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  const char *v = TreeGetKeyContent(inst->transaction->child, key);
  if (!v) return 2;
  QueryAddToResponse(inst->name, response, key, v);
  return 0;
}

uint32_t TestSet(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  return TreeSetKeyContent(inst->transaction->child, key, value) == 0 ? 0 : 2;
}

void add_test_manager(const char *name) {
  Manager_s *mgr = OrchAllocate(name);
  if (!mgr) return;
  mgr->StartInst = TestStart;
  mgr->StopInst = TestStop;
  mgr->GetHandler = TestGet;
  mgr->SetHandler = TestSet;
  OrchAddToList(mgr);
}

} // namespace

extern "C" void RegisterProbeManager(void) {
  Manager_s *mgr = OrchAllocate("cfgwatch");
  if (!mgr) return;
  mgr->StartInst = WatchStart;
  mgr->EventHnd = WatchEvent;
  mgr->QueryHnd = WatchQuery;
  mgr->CommandHnd = WatchCommand;
  if (OrchAddToList(mgr) == 0) CreateInstance("cfgwatch-0");
  add_test_manager("cfgtest");
  add_test_manager("long_probe_manager");
}
