// A set judges its value the way its manager reads it back, so that a
// value the manager would misread is refused rather than stored: a whole
// decimal number within a range, or one word of a list (exact, case as
// listed). A check that fails says why with RequestRefusal and answers
// false; the set then answers its refusal status (kSetRefused).
#ifndef ORCH_CORE_SETVALUE_H
#define ORCH_CORE_SETVALUE_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "gw/shellarg.h"
#include "msgclient.h"
#include "request.h"

namespace orch {

const uint32_t kSetRefused = COMM_STATUS_BAD_VALUE;

inline bool SetNumber(const char *value, unsigned long min, unsigned long max) {
  if (gw_valid_uint(value, min, max, nullptr)) return true;
  RequestRefusal("not a whole number from %lu to %lu", min, max);
  return false;
}

// words: a list or an array of C strings.
template <typename Words>
bool SetWordOf(const char *value, const Words &words) {
  std::string listed;
  for (const char *w : words) {
    if (value && !std::strcmp(value, w)) return true;
    listed += (listed.empty() ? "" : ", ") + std::string(w);
  }
  RequestRefusal("not one of %s", listed.c_str());
  return false;
}

inline bool SetWord(const char *value, std::initializer_list<const char *> words) { return SetWordOf(value, words); }

}  // namespace orch

#endif
