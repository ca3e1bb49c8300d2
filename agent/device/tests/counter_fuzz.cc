// Counter texts from orch through the parser: a number is kept modulo 2^32,
// anything else is refused.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "wan_if.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(std::strlen(text.c_str()));  // the parser reads a C string
  uint32_t v = 0;
  if (dev_counter_parse(text.c_str(), &v) != 0) return 0;
  // Accepted: digits only, and the low 32 bits of their value.
  uint64_t low = 0;
  for (char c : text) {
    if (c < '0' || c > '9') __builtin_trap();
    low = (low * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFULL;
  }
  if (low != v) __builtin_trap();
  return 0;
}
