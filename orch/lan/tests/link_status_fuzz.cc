// The /proc/linkstatus line parser of the "eth" manager over any text.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "eth_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  EthLinkLine_s line;
  for (const char *name : {"eth0", "eth1", "eth10", "e"}) EthParseLinkStatus(text, size, name, &line);
  return 0;
}
