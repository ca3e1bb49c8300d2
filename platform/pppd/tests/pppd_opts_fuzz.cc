// Option files and scenarios of the pppd stand-in from any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pppd_opts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  PppdOptions o;
  std::string bad;
  std::vector<std::string> words = PppdSplitOptionFile(text);
  PppdParseWords(words, false, &o, &bad);
  PppdParseWords(words, true, &o, &bad);
  PppdParseScenario(text);
  return 0;
}
