// Fuzz target: a /proc/net/dev line of arbitrary bytes, matched against a
// fixed interface name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xferdiag_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  unsigned long f[16];
  netdev_line(line.c_str(), "eth0", f);
  return 0;
}
