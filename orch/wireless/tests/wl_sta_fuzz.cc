// The station records over any bytes: the association list's count and
// addresses, and the fields of a station record.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "wl_ap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  WirelessApSettings_s s;
  memset(&s, 0, sizeof s);
  // No driver here: each station comes with empty fields.
  AddStationsFromList("wl0", buf.data(), static_cast<uint32_t>(buf.size()), &s);
  WlCleanupSTAList(&s);
  WlSortSTAListByAssoctime(&s);
  WlCleanSTAList(&s);
  WlStationInfo_s node;
  memset(&node, 0, sizeof node);
  static const uint8_t mac[6] = {0, 1, 2, 3, 4, 5};
  WlFillStationInfo(&node, mac, buf.data(), static_cast<uint32_t>(buf.size()));
  return 0;
}
