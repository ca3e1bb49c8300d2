// A route option's value as the DHCP server hands it over, split at commas
// and each token parsed: an accepted token has two whole dotted quads and a
// prefix of 0 to 32, never a character a command line could take apart.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dhcpc_orch.h"
#include "security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.c_str();  // a report value ends at its first NUL
  uint32_t n = 0;
  char **tokens = nullptr;
  Tokenize(&value[0], ',', &n, &tokens);
  for (uint32_t i = 0; i < n; i++) {
    char dest[32], gw[32];
    uint32_t prefix = 99;
    if (DhcpcParseRoute(tokens[i], dest, gw, &prefix) != 0) continue;
    struct in_addr a;
    if (prefix > 32 || inet_pton(AF_INET, dest, &a) != 1 || inet_pton(AF_INET, gw, &a) != 1) std::abort();
  }
  std::free(tokens);
  return 0;
}
