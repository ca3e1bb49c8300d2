// The connection-table reader with arbitrary lines: the input is cut into
// lines of at most 1023 characters, as the reader takes them; every field
// of an entry is "unknown" or a word inside the entry's own copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security.h"
#include "security_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at < in.size();) {
    size_t end = in.find('\n', at);
    size_t n = (end == std::string::npos ? in.size() : end + 1) - at;
    if (n > 1023) n = 1023;
    std::string line = in.substr(at, n);
    at += n;
    line.resize(std::strlen(line.c_str()));  // the reader's text ends at a NUL
    ConnEntry_s *e = security::NATParseConnLine(line.c_str());
    if (!e) continue;
    const char *copy = reinterpret_cast<const char *>(e + 1);
    for (const char *f : e->field)
      if (std::strcmp(f, "unknown") != 0 && (f < copy || f > copy + line.size())) std::abort();
    std::free(e);
  }
  return 0;
}
