// printf-style front of LogAdd for the core and the managers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log.h"

extern "C" int OrchLog(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  return LogAdd(LOG_SOURCE_MANAGER, level, LOG_FACILITY_ORCH, LOG_MODULE_GENERIC, text);
}
