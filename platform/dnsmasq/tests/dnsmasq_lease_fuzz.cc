// The lease helper's update of the lease file from any file and values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lease_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t cut = text.find('\0');
  std::string file = text.substr(0, cut);
  std::string value = cut == std::string::npos ? "" : text.substr(cut + 1);
  for (const char *action : {"add", "old", "del", "init"}) {
    for (bool vendor : {true, false}) {  // without: the file's items for the MAC are read
      LeaseEvent e;
      e.action = action;
      e.mac = e.ip = e.host = e.expires = e.client_id = value;
      if (vendor) e.oui = e.serial = e.product_class = value;
      std::string out = LeaseFileApply(file, e);
      if (!out.empty() && out.back() != '\n') __builtin_trap();
    }
  }
  return 0;
}
