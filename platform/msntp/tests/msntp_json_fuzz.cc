// ntpdig's JSON answer from any bytes: the offset is a whole finite number
// or nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msntp_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string off = MsntpOffsetFromJson(std::string(reinterpret_cast<const char *>(data), size));
  if (!off.empty()) {
    char *end = nullptr;
    double v = std::strtod(off.c_str(), &end);
    if (*end || !std::isfinite(v) || off.size() > 32) std::abort();
  }
  return 0;
}
