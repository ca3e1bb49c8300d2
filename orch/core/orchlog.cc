// printf-style front of LogAdd for the core and the managers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log.h"

// Formats a printf-style message into a heap string, shows it to the tap if one is set, then
// passes it to LogAdd.
static OrchLogTap_f g_tap = nullptr;

extern "C" void OrchLogSetTap(OrchLogTap_f tap) { g_tap = tap; }

extern "C" int OrchLog(int level, const char *format, ...) {
  // A set tap bypasses this level check, so it also sees messages the log would filter out.
  if (!g_tap && !LogLevelPasses(level, LOG_MODULE_GENERIC)) return 0;
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (g_tap) g_tap(level, text);
  return LogAdd(LOG_SOURCE_MANAGER, level, LOG_FACILITY_ORCH, LOG_MODULE_GENERIC, text);
}
