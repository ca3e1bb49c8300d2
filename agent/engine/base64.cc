// Base64 encoding and decoding, standard alphabet.
#include "auth.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int Base64Enc(char *out, const unsigned char *in, int len) {
  int o = 0;
  for (int i = 0; i < len; i += 3) {
    unsigned v = unsigned(in[i]) << 16;
    if (i + 1 < len) v |= unsigned(in[i + 1]) << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

void Base64Encode(char *out, const unsigned char *in, int len) { Base64Enc(out, in, len); }

int Base64Decode(char *text) {
  unsigned char *w = reinterpret_cast<unsigned char *>(text);
  const unsigned char *r = w;
  int produced = 0;
  int fills = 0;
  unsigned group = 0;
  int in_group = 0;
  int group_fills = 0;
  for (; *r; r++) {
    int v;
    if (*r == '=') {
      v = 0;
      group_fills++;
    } else {
      v = value_of(*r);
      if (v < 0) continue;
    }
    group = group << 6 | unsigned(v);
    if (++in_group < 4) continue;
    w[produced++] = (unsigned char)(group >> 16);
    w[produced++] = (unsigned char)(group >> 8);
    w[produced++] = (unsigned char)group;
    // A group stands for at least one byte: "====" must not make the
    // length negative.
    fills += group_fills < 3 ? group_fills : 3;
    group = 0;
    in_group = 0;
    group_fills = 0;
  }
  // The write position never passes the read position: three bytes are
  // written only after four characters were read.
  w[produced] = '\0';
  return produced - fills;
}
