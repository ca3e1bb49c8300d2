// An "add_map" value as a request carries it: an accepted value has a name
// under 32 characters, type "0" or "1", a WAN instance under 16 characters
// and at most 20 LAN instances, none holding the ':' it was split at.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wan2vlan_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.c_str();  // a request value ends at its first NUL
  Wan2VlanMapText t;
  int rc = Wan2VlanParseMap(value.c_str(), &t);
  if (rc < WAN2VLAN_MAP_OK || rc > WAN2VLAN_MAP_BAD_TYPE) std::abort();
  if (rc != WAN2VLAN_MAP_OK) return 0;
  if (t.name.empty() || t.name.size() > 31 || t.wan.empty() || t.wan.size() > 15) std::abort();
  if (t.type != "0" && t.type != "1") std::abort();
  if (t.lans.size() > 20) std::abort();
  for (auto *s : {&t.name, &t.wan})
    if (s->find(':') != std::string::npos) std::abort();
  for (auto &l : t.lans)
    if (l.find(':') != std::string::npos) std::abort();
  return 0;
}
