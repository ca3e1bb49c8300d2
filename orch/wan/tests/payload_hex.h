// Event payloads as the probe shows them (hexadecimal bytes), for the
// black-box tests of the WAN managers.
#ifndef ORCH_WAN_TESTS_PAYLOAD_HEX_H
#define ORCH_WAN_TESTS_PAYLOAD_HEX_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "netpayload.h"

inline std::string Hex(const void *data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char *>(data)[i]);
    out += two;
  }
  return out;
}
template <class T> std::string Hex(const T &rec) { return Hex(&rec, sizeof rec); }

inline IfaceInfo_s Iface(const char *name, uint32_t wan) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, name);
  f.wan = wan;
  return f;
}

#endif
