// Default-connection lists from orch and TR-098 paths from the ACS through
// their parsers.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "net_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int numbers[16];
  int count = parseDefaultConnections(text.c_str(), 128, numbers, 16);
  if (count < 0 || count > 16) __builtin_trap();
  for (int i = 0; i < count; ++i)
    if (numbers[i] < 0 || numbers[i] > 1000001) __builtin_trap();
  get_deviceNumber(text.c_str(), "WANConnectionDevice");
  get_deviceNumber(text.c_str(), "LANDevice");
  return 0;
}
