// The manager "product": stores the operating mode and shows the DSL line
// and the Internet connection on LEDs 1 and 2.
#include "product_orch.h"

#include <cstring>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "ledlib.h"
#include "log.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "xmltree.h"

namespace {

constexpr int kDslLed = 1, kInternetLed = 2, kBlue = 3;

// 1 while the DSL line is up.
uint8_t gDslUp = 0;

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_RELEASED, "route-0", inst->name);
  EMgrSubcribeToEvent(EVT_DSL_DOWN, "dsl-0", inst->name);
  EMgrSubcribeToEvent(EVT_DSL_UP, "dsl-0", inst->name);
  EMgrSubcribeToEvent(EVT_DSL_TRAINING, "dsl-0", inst->name);
  inst->state = INST_RUNNING;
  // The settings are read only to see that they exist; without them boxtrack is not started.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    return 1;
  }
  ConfigFree(cfg);
  gDslUp = 0;
  // The trailing & leaves boxtrack in the background, so the shell does not wait for it.
  ExecTimedCommand(__FILE__, __LINE__,
                   "boxtrack allow-stb-wless-passw allow-stb-wless-passw allow-stb-wless-passw-po &");
  return 0;
}

// Only one of the two LEDs is lit at a time, the Internet LED taking over from the DSL LED. For
// example, EVT_DSL_UP lights LED 1, EVT_DEFAULT_GW_ASSIGNED puts it out and lights LED 2, and
// EVT_DEFAULT_GW_RELEASED goes back to LED 1 because gDslUp is still 1.
int32_t EventHnd(Manager_s *, Instance_s *, Event_s *e) {
  switch (e->type) {
    case EVT_DSL_UP:
      LEDTurnOff(kInternetLed);
      // Ends the blinking that training may have begun before the steady light is set.
      LEDBlinkOff(kDslLed);
      LEDTurnOn(kDslLed, kBlue);
      gDslUp = 1;
      break;
    case EVT_DSL_DOWN:
      LEDTurnOff(kInternetLed);
      LEDBlinkOff(kDslLed);
      LEDTurnOff(kDslLed);
      gDslUp = 0;
      break;
    case EVT_DSL_TRAINING:
      LEDTurnOff(kInternetLed);
      LEDBlinkOn(kDslLed);
      // A line in training does not count as up, so losing the gateway meanwhile does not put a
      // steady light over the blinking.
      gDslUp = 0;
      break;
    case EVT_DEFAULT_GW_ASSIGNED:
      // gDslUp is left as it is although LED 1 goes dark, because the release of the gateway needs
      // it to restore that LED.
      LEDBlinkOff(kDslLed);
      LEDTurnOff(kDslLed);
      LEDTurnOff(kInternetLed);
      LEDTurnOn(kInternetLed, kBlue);
      break;
    case EVT_DEFAULT_GW_RELEASED:
      LEDTurnOff(kInternetLed);
      if (gDslUp == 1) LEDTurnOn(kDslLed, kBlue);
      break;
    default:
      break;
  }
  return 0;
}

// Reads and writes of the mode work on the transaction copy; an instance without one gives NULL,
// which a get answers with "" and a set with 2.
TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "router_mode") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  const char *v = settings ? TreeGetKeyContent(settings, "settings/router_mode") : nullptr;
  QueryAddToResponse(inst->name, response, key, v ? v : "");
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (std::strcmp(key, "router_mode") != 0) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // The word is checked before the tree is touched, so a refused value leaves the stored mode
  // unchanged.
  if (!orch::SetWord(value, {"router", "ap"})) return orch::kSetRefused;
  TreeNode_s *settings = Settings(inst);
  if (!settings || TreeSetKeyContent(settings, "settings/router_mode", value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2;
  }
  return 0;
}

}  // namespace

extern "C" Manager_s *CreateProductOrch(void) {
  Manager_s *mgr = OrchAllocate("product");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}
