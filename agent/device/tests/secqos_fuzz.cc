// MAC filter lists from the ACS and port texts from security-0 through
// their parsers.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

#include "lan_security.h"
#include "port_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  int n = dev_mac_list_check(text.c_str());
  // Each accepted address holds 17 characters and a comma at most follows
  // it; only the empty list holds none.
  if ((n == 0 && !text.empty()) || (n > 0 && static_cast<size_t>(n) * 17 > text.size())) __builtin_trap();
  uint32_t start = 1, end = 1;
  if (pfw_parse_ports(text.c_str(), &start, &end) == 0 && text.find(':') == std::string::npos && end != 0)
    __builtin_trap();
  return 0;
}
