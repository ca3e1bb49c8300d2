// The scan-results walk over any buffer: records, their element blocks,
// the list's de-duplication, hidden-network removal and sort.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "wl_ap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The buffer as the driver hands it over: exactly the bytes given.
  std::vector<uint8_t> buf(data, data + size);
  WirelessCorePrivate_s core;
  memset(&core, 0, sizeof core);
  WriteScanList(buf.data(), static_cast<uint32_t>(buf.size()), &core);
  WlCleanHiddenScanResults(&core.radio);
  WlSortScanRes(&core);
  WlCleanScanResults(&core.radio);
  // The element walk alone over the same bytes.
  char sec[16];
  FindSecurity(sec, 0x10, buf.data(), static_cast<int>(buf.size()));
  return 0;
}
