// Event payloads of the black-box tests of the WAN managers: the interface
// record and the probe's hexadecimal form (orch_trace.h).
#ifndef ORCH_WAN_TESTS_PAYLOAD_HEX_H
#define ORCH_WAN_TESTS_PAYLOAD_HEX_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "netpayload.h"
#include "orch_trace.h"

using orchtest::Hex;

inline IfaceInfo_s Iface(const char *name, uint32_t wan) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, name);
  f.wan = wan;
  return f;
}

#endif
