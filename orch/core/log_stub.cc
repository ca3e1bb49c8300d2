// Minimal LogAdd until the logger lands: the line goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "orch.h"

extern "C" int LogAdd(uint32_t source, int level, uint32_t facility, const char *module, char *text) {
  (void)source;
  (void)facility;
  bool generic = module && std::strcmp(module, LOG_MODULE_GENERIC) == 0;
  std::fprintf(stderr, "%s\t<%d>\t:%s", generic ? Orch_GetInst() : (module ? module : ""), level,
               text ? text : "");
  if (generic) std::free(text);
  return 0;
}
