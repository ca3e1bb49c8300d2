// An "add_entry" value as a request carries it: the split gives five fields
// without '_', and the texts it accepts for the route command are plain
// dotted quads and a decimal metric, nothing a command line could take apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "route_orch.h"

namespace {
bool Plain(const std::string &s, bool dots) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (dots && c == '.'))) return false;
  return !s.empty();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.c_str();  // a request value ends at its first NUL
  RouteEntryText t = RouteSplitEntry(value.c_str());
  size_t total = 0;
  for (auto &f : t.field) {
    if (f.find('_') != std::string::npos) std::abort();
    total += f.size();
  }
  if (total > value.size()) std::abort();
  if (RouteEntryUsable(t.field[1].c_str(), t.field[2].c_str(), t.field[3].c_str(), t.field[4].c_str()) &&
      !(Plain(t.field[1], true) && Plain(t.field[2], true) && Plain(t.field[3], true) && Plain(t.field[4], false)))
    std::abort();
  return 0;
}
