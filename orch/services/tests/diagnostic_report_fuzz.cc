// The two parsers of ping's report values: the first byte picks the
// statistics line or the round-trip line; the record's reserved bytes
// must stay zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "diagnostic/diagnostic_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string value(reinterpret_cast<const char *>(data) + 1, size - 1);
  PingResponse_s rec;
  std::memset(&rec, 0, sizeof rec);
  if (data[0] & 1) {
    FillResultDiagnostic(value.c_str(), &rec);
  } else {
    FillResultDiagnosticSuccessRate(value.c_str(), &rec);
  }
  for (uint8_t b : rec.reserved)
    if (b) __builtin_trap();
  return 0;
}
