// The snooping manager's parser of the brsnoop read-out over any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "igmpproxy_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  igmpsnoop::ParseReadout(std::string(reinterpret_cast<const char *>(data), size));
  return 0;
}
