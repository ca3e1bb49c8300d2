// The traffic descriptor lines of the xtm control tool, as the xtm layer
// reads them: any text, for each class name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bcm6318_rfc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  uint32_t pcr = data[0], scr = data[1], mbs = data[2];
  std::string line(reinterpret_cast<const char *>(data + 3), size - 3);
  line = line.substr(0, 263);
  for (const char *cls : {"ubr", "cbr", "nrtvbr", "rtvbr"}) {
    int index = XtmTdteMatch(line.c_str(), cls, pcr, scr, mbs);
    if (index < -1) __builtin_trap();
  }
  return 0;
}
