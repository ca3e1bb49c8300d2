// The two small helpers most managers use on their records: a fixed-width
// text field set from a C string (cut and terminated), and a comparison of
// two texts either of which may be missing.
#ifndef ORCH_CORE_FIELDTEXT_H
#define ORCH_CORE_FIELDTEXT_H

#include <cstddef>
#include <cstring>

#include "netpayload.h"

namespace orch {

template <size_t N>
void SetText(char (&field)[N], const char *text) {
  PayloadSetText(field, N, text);
}

inline bool Is(const char *a, const char *b) { return a && b && !std::strcmp(a, b); }

}  // namespace orch

#endif
