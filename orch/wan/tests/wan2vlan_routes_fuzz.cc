// A route list of EVT_STATIC_ROUTES or EVT_DHCP_ENVIRONMENT_CHANGED as the
// DHCP server's options fill it: every record, terminated or not, is read
// within its fields, and an accepted one gives two plain dotted quads and a
// prefix of 0 to 32.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wan2vlan_orch.h"

namespace {
bool Dotted(const char *s) {
  if (!*s || std::strlen(s) > 15) return false;
  for (; *s; s++)
    if (!((*s >= '0' && *s <= '9') || *s == '.')) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<StaticRoute_s> routes(size / sizeof(StaticRoute_s));
  if (!routes.empty()) std::memcpy(routes.data(), data, routes.size() * sizeof(StaticRoute_s));
  for (auto &r : routes) {
    char dest[33], gw[33];
    uint32_t prefix = 99;
    if (!Wan2VlanRouteUsable(&r, dest, gw, &prefix)) continue;
    if (prefix > 32 || !Dotted(dest) || !Dotted(gw)) std::abort();
  }
  return 0;
}
