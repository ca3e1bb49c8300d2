// orch: the configuration and management daemon of the gateway.
#include "mainloop.h"
#include "gw/hostsafe.h"

#ifdef ORCH_PROBE
#include <stdlib.h>

#include "timer.h"
#endif

#ifdef ORCH_PROBE
extern "C" void RegisterProbeManager(void);
#endif

int main(int argc, char **argv) {
  gw_require_root("orch");
#ifdef ORCH_PROBE
  // Long timers of a test run pass at the speed its environment asks.
  if (const char *scale = getenv(ORCH_TIMER_SCALE_ENV)) TimerSetScale(strtol(scale, nullptr, 10));
  int rc = OrchStartup(argc, argv, RegisterProbeManager);
#else
  int rc = OrchStartup(argc, argv, nullptr);
#endif
  if (rc != 0) return rc;
  MainLoop();
  return 0;
}
