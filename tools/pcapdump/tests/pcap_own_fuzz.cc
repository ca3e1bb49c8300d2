// Fuzz target: captured packets of arbitrary bytes under both link types.
#include <cstddef>
#include <cstdint>

#include "pcap_own.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pcap_is_own_traffic(data, size, PCAP_LINK_ETHERNET, 54321);
  pcap_is_own_traffic(data, size, PCAP_LINK_RAW_IP, 54321);
  return 0;
}
