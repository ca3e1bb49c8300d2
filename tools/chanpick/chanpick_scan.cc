// Scan-line reading for chanpick: trim, split into key and value at the
// first ':' (or '=' when there is none), and take the channel out of a
// Frequency value.
#include "chanpick_scan.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string_view Trim(std::string_view s, std::string_view lead, std::string_view trail) {
  while (!s.empty() && lead.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && trail.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kLead(" \t\"", 3);
constexpr std::string_view kTrail(" \t\n\r\"", 5);

}  // namespace

extern "C" int chanpick_scan_line(const char *line, size_t len, int *channel) {
  if (!line || !channel) return 0;
  std::string_view s = Trim(std::string_view(line, len), kLead, kTrail);
  size_t cut = s.find(':');
  if (cut == std::string_view::npos) cut = s.find('=');
  if (cut == std::string_view::npos) return 0;
  std::string_view key = Trim(s.substr(0, cut), kLead, kTrail);
  std::string_view value = Trim(s.substr(cut + 1), kLead, kTrail);
  if (key.size() > CHANPICK_FIELD_MAX) key = key.substr(0, CHANPICK_FIELD_MAX);
  if (value.size() > CHANPICK_FIELD_MAX) value = value.substr(0, CHANPICK_FIELD_MAX);
  if (key != "Frequency") return 0;
  // A NUL inside the line would end the C string early; keep what precedes it.
  std::string v(value);
  const char *at = strstr(v.c_str(), "(Channel ");
  if (!at) return 0;
  int ch;
  if (sscanf(at, "(Channel %d", &ch) != 1) return 0;
  *channel = ch;
  return 1;
}
