// orch's lease and bridge reply items through the LAN functions' parsers:
// lease time texts, lease item keys, bridge instance names.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "lan.h"
#include "dev_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  long long seconds = 0;
  if (devitems::HoursToSeconds(text, &seconds) && (seconds > (1LL << 31) * 3661 || seconds < -(1LL << 31) * 3661))
    __builtin_trap();
  long long days = devitems::DecimalPart(text);
  if (days > (1LL << 31) || days < -(1LL << 31)) __builtin_trap();
  int lease = devitems::LeaseOf(text);
  if (lease < -1 || lease > 999999999) __builtin_trap();
  int bridge = get_vlanIndex(text.c_str());
  if (bridge != -1 && bridge < 1) __builtin_trap();
  int n = devitems::NumberAfter(text, "lan-");
  if (n < -1) __builtin_trap();
  return 0;
}
