// The entity value of the wan manager's set keys ("kind:instance"), as a
// request carries it: whatever it holds, the split never overruns its two
// 32-byte outputs, and an accepted value splits into a plain element name
// and a non-empty instance that join back into the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wanwe_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.c_str();  // a request value ends at its first NUL
  char kind[32], instance[32];
  if (!WanParseEntity(value.c_str(), kind, instance)) return 0;
  size_t k = std::strlen(kind), i = std::strlen(instance);
  if (k == 0 || k > 31 || i == 0 || i > 31) std::abort();
  if (std::strchr(kind, ':') || std::strchr(kind, '/')) std::abort();
  if (std::string(kind) + ":" + instance != value) std::abort();
  return 0;
}
