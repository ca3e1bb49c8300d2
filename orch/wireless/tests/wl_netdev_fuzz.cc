// The /proc/net/dev reader over any file: every counter of a few names.
#include <stdint.h>
#include <stdio.h>

#include <initializer_list>

#include "wl_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  for (const char *name : {"eth0", "wl0", "", "0123456789abcdef"}) {
    for (int which = 0; which <= 7; which++) {
      FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
      if (!f) return 0;
      uint64_t v = 0;
      interface_get_counter_from(f, name, which, &v);
      fclose(f);
    }
  }
  return 0;
}
