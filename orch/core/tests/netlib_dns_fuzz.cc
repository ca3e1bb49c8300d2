// Answers from a DNS server are outside input: the answer parser of the
// host look-up must stay inside the datagram whatever arrives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly size bytes, so reads past the end are caught.
  std::vector<uint8_t> msg(data, data + size);
  uint8_t addr[4];
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  NetlibDnsAnswer(msg.data(), msg.size(), id, addr);
  return 0;
}
