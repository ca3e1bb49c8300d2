// Peer address text of wdskey's -m option.
#include "wds_mac.h"

#include <cstring>

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a digit: counts as 0
}

}  // namespace

extern "C" void wds_parse_mac(const char *s, unsigned char mac[6]) {
  memset(mac, 0, 6);
  for (int i = 0; i < 6 && s[0] && s[1]; i++) {
    mac[i] = (unsigned char)(HexNibble(s[0]) << 4 | HexNibble(s[1]));
    s += 2;
    if (*s == ':') s++;
  }
}
