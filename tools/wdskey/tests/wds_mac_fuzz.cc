// Fuzz target: peer address texts of arbitrary bytes. Twelve characters
// give the same address written adjacent and as pairs joined by ':'.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wds_mac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  unsigned char mac[6];
  wds_parse_mac(text.c_str(), mac);

  std::string bare;
  for (char c : text)
    if (c != '\0' && c != ':' && bare.size() < 12) bare += c;
  if (bare.size() == 12) {
    std::string joined;
    for (size_t i = 0; i < 12; i += 2) joined += (i ? ":" : "") + bare.substr(i, 2);
    unsigned char a[6], b[6];
    wds_parse_mac(bare.c_str(), a);
    wds_parse_mac(joined.c_str(), b);
    if (memcmp(a, b, 6) != 0) __builtin_trap();
  }
  return 0;
}
