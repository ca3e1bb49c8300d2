#include "lease_file.h"

#include <sstream>

std::string LeaseField(const std::string &value, size_t max) {
  if (value.empty()) return "*";
  std::string out = value.substr(0, max);
  for (char &c : out)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return out;
}

std::string LeaseLine(const LeaseEvent &e) {
  std::string expires = e.expires.find_first_not_of("0123456789") == std::string::npos && !e.expires.empty() &&
                                e.expires.size() <= 15
                            ? e.expires
                            : "0";
  return expires + " " + LeaseField(e.mac, 31) + " " + LeaseField(e.ip, 15) + " " + LeaseField(e.host, 127) + " " +
         LeaseField(e.client_id, 127) + " vendor 1:" + LeaseField(e.oui, 63) + " 2:" + LeaseField(e.serial, 63) +
         " 3:" + LeaseField(e.product_class, 63) + " " + std::to_string(e.ifindex) + "\n";
}

std::string LeaseFileApply(const std::string &old, const LeaseEvent &e) {
  const bool put = e.action == "add" || e.action == "old";
  const bool drop = put || e.action == "del";
  const std::string ip = LeaseField(e.ip, 15);
  std::string out;
  std::istringstream in(old);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string expiry, mac, addr;
    if (!(words >> expiry >> mac >> addr)) continue;
    if (drop && addr == ip) continue;
    out += line + "\n";
  }
  if (put) out += LeaseLine(e);
  return out;
}
