// Fuzz target: one scan line of arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "chanpick_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int ch = 0;
  chanpick_scan_line(reinterpret_cast<const char *>(data), size, &ch);
  return 0;
}
