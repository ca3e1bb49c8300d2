// The lease-line and ARP-row parsers of the LAN client lists over any text.
#include <cstddef>
#include <cstdint>

#include "client_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  LeaseLine_s lease;
  ArpRow_s row;
  LeaseLineParse(text, size, &lease);
  ArpRowParse(text, size, &row);
  return 0;
}
