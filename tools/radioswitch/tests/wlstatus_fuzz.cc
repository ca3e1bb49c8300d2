// Fuzz target: get_config output as the status reader sees it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "wlstatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!f) return 0;
  int value = -1;
  int r = getWlStatusFrom(f, "fuzz", &value);
  fclose(f);
  if (r == 0 && value != 0 && value != 1) __builtin_trap();
  return 0;
}
