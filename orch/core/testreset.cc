// Lets in-process tests start from an empty core.
#include "core_internal.h"
#include "event.h"
#include "orch.h"
#include "pcclient.h"
#include "timer.h"

extern "C" void OrchResetForTests(void) {
  RegistryResetForTests();
  RequestResetForTests();
  PCDropHeldRecords();
  TimerFreeAll();
  EMgrInitLib();
}
