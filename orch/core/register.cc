// The one place that names every manager's create function, in the order
// the managers are registered, started and listed. Add one line per manager.
#include "config.h"
#include "devmgr.h"
#include "event.h"
#include "logger.h"
#include "orch.h"
#include "request.h"
#include "timer.h"

extern "C" uint32_t RegisterAllManagers(void) {
  OrchAddToList(CreateDeviceOrch());
  OrchAddToList(CreateConfigOrch());
  OrchAddToList(CreateTimerOrch());
  OrchAddToList(CreateLoggerOrch());
  OrchAddToList(CreateMessageOrch());
  OrchAddToList(CreateEventOrch());
  OrchAddToList(CreateCoreOrch());
  return 0;
}
