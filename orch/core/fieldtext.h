// The small helpers most managers use on their records: a fixed-width
// text field set from a C string (cut and terminated), a comparison of two
// texts either of which may be missing, and an IPv4 address as text.
#ifndef ORCH_CORE_FIELDTEXT_H
#define ORCH_CORE_FIELDTEXT_H

#include <cstddef>
#include <cstring>
#include <string>

#include "netpayload.h"

namespace orch {

template <size_t N>
void SetText(char (&field)[N], const char *text) {
  PayloadSetText(field, N, text);
}

inline bool Is(const char *a, const char *b) { return a && b && !std::strcmp(a, b); }

// A host-order address (as gw_valid_ipv4 gives it) in dotted form.
inline std::string Dotted(unsigned long a) {
  return std::to_string(a >> 24 & 255) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
         "." + std::to_string(a & 255);
}

}  // namespace orch

#endif
