// Connection paths from the ACS through the parser.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "wan_map.h"

// Feeds arbitrary bytes to wan_parse_path, which sees them only up to the first NUL, and traps
// when an accepted path holds a number outside its range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path(reinterpret_cast<const char *>(data), size);
  WanPath_s p = {0, 0, 0, 0};
  if (wan_parse_path(path.c_str(), &p) != 0) return 0;
  bool sane = p.dev >= 1 && p.dev <= 99999 && p.conndev >= 1 && p.conndev <= 99999 &&
              (p.kind == WAN_CONN_NONE ? p.conn == 0 : p.conn >= 1 && p.conn <= 99999);
  if (!sane) __builtin_trap();
  return 0;
}
