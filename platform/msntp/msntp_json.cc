#include "msntp_json.h"

#include <cmath>
#include <cstdlib>

std::string MsntpOffsetFromJson(const std::string &json) {
  size_t at = json.find("\"offset\":");
  if (at == std::string::npos) return "";
  at += 9;
  while (at < json.size() && json[at] == ' ') at++;
  size_t end = json.find_first_not_of("+-0123456789.eE", at);
  std::string text = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The text goes out on msntp's report line: only a whole, finite number.
  if (text.empty() || text.size() > 32) return "";
  char *stop = nullptr;
  double v = std::strtod(text.c_str(), &stop);
  if (*stop || !std::isfinite(v)) return "";
  return text;
}
