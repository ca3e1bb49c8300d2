// ddnsd's outside texts: the "response" report value and the cache file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ddns_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (const std::string &host : DdnsCacheHosts(text))
    if (host.empty() || host.find('\n') != std::string::npos || host.size() > 126) __builtin_trap();
  std::string code, host;
  if (DdnsSplitReport(text.c_str(), &code, &host) && code.find(',') != std::string::npos) __builtin_trap();
  return 0;
}
