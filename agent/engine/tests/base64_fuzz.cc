// Base64Decode in place: the length is never negative and never more than
// three bytes per four characters; encoding the bytes again decodes alike.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  size_t chars = std::strlen(text.data());
  int n = Base64Decode(text.data());
  if (n < 0 || size_t(n) > chars / 4 * 3) __builtin_trap();
  std::vector<char> enc(4 * (size_t(n) + 2) / 3 + 1);
  int len = Base64Enc(enc.data(), reinterpret_cast<const unsigned char *>(text.data()), n);
  if (len != int(4 * ((size_t(n) + 2) / 3))) __builtin_trap();
  std::vector<char> again(enc.begin(), enc.end());
  if (Base64Decode(again.data()) != n || std::memcmp(again.data(), text.data(), size_t(n)) != 0) __builtin_trap();
  return 0;
}
