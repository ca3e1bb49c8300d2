// Test-only manager "wpsprobe" (instance "wpsprobe-0"), linked into
// orch-wps: drives the WPS toolbox of the driver layer inside a running orch
// until the wireless core manager calls it, with the instance's record as
// the core's. Commands (cli command wpsprobe-0:KEY VALUE):
//   set     words NAME=VALUE: wps (enabled flag), sta (station mode flag),
//           role, busy, bridge (radio bridge name)
//   arm     words id=N ms=M: a one-shot timer N of the instance (the
//           core's timers that the toolbox deletes)
//   init    WlInitWPS
//   button  WlHandleWPSButton
//   pin     words client=N [pin=TEXT] [peer=TEXT]: WlHandleWPSPIN, whose
//           result is the answer's status
//   error   WlWPS_InformError
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orch.h"
#include "timer.h"
#include "wl_wps.h"
#include "wireless_records.h"

namespace {

// The value of NAME in blank-separated words NAME=VALUE; found tells
// whether it was given.
std::string Word(const char *value, const char *name, bool *found = nullptr) {
  std::string text = value ? value : "", want = std::string(name) + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, want.size(), want) == 0) {
      if (found) *found = true;
      return text.substr(at + want.size(), end - at - want.size());
    }
    at = end + 1;
  }
  if (found) *found = false;
  return "";
}

uint32_t Start(Manager_s *, Instance_s *inst) {
  inst->private_data = calloc(1, sizeof(WirelessCorePrivate_s));
  if (!inst->private_data) return 1;
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t Command(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  auto *p = static_cast<WirelessCorePrivate_s *>(inst->private_data);
  if (strcmp(key, "set") == 0) {
    bool found = false;
    std::string v = Word(value, "wps", &found);
    if (found) p->wps_enabled = uint8_t(atoi(v.c_str()));
    if (found = false, v = Word(value, "sta", &found), found) p->sta.enabled = uint8_t(atoi(v.c_str()));
    if (found = false, v = Word(value, "role", &found), found) p->wps_role = uint32_t(atoi(v.c_str()));
    if (found = false, v = Word(value, "busy", &found), found) p->wps_busy = uint8_t(atoi(v.c_str()));
    if (found = false, v = Word(value, "bridge", &found), found)
      snprintf(p->radio_bridge, sizeof p->radio_bridge, "%s", v.c_str());
    return 0;
  }
  if (strcmp(key, "arm") == 0) {
    return TimerCreate(inst->name, atoi(Word(value, "id").c_str()), atoi(Word(value, "ms").c_str()), 0) == 0 ? 0 : 1;
  }
  if (strcmp(key, "init") == 0) {
    WlInitWPS(inst);
    return 0;
  }
  if (strcmp(key, "button") == 0) {
    WlHandleWPSButton(inst);
    return 0;
  }
  if (strcmp(key, "pin") == 0) {
    bool has_pin = false, has_peer = false;
    std::string pin = Word(value, "pin", &has_pin), peer = Word(value, "peer", &has_peer);
    uint32_t client = uint32_t(atoi(Word(value, "client").c_str()));
    return uint32_t(WlHandleWPSPIN(inst, has_peer ? peer.c_str() : nullptr, has_pin ? pin.c_str() : nullptr, client));
  }
  if (strcmp(key, "error") == 0) {
    WlWPS_InformError(inst);
    return 0;
  }
  return 5;
}

}  // namespace

extern "C" void RegisterProbeManager(void) {
  Manager_s *mgr = OrchAllocate("wpsprobe");
  if (!mgr) return;
  mgr->StartInst = Start;
  mgr->CommandHnd = Command;
  if (OrchAddToList(mgr) == 0) CreateInstance("wpsprobe-0");
}
