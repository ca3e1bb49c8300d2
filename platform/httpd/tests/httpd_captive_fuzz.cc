// A browser's request head and the redirect page from any bytes: the host
// is lower case without a port, and the answer's head never gains a line
// from either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "captive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  CaptiveHeadComplete(in);
  CaptiveIsHead(in);
  const std::string host = CaptiveHost(in);
  for (char c : host)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (!host.empty() && host[0] != '[' && host.find(':') != std::string::npos) std::abort();
  const std::string answer = CaptiveAnswer(in, false);
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
  size_t lines = 0;
  for (char c : head) lines += c == '\n';
  if (lines != (CaptiveTarget(in).empty() ? 6u : 7u)) std::abort();
  if (answer.size() != head.size() + in.size()) std::abort();
  return 0;
}
