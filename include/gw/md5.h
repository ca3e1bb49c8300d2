/* MD5 (RFC 1321) with its classic three-call interface, and HMAC-MD5
 * (RFC 2104): the one digest code of agent's HTTP authentication and of
 * orch's WPS UUID, so neither program needs a crypto library. The message
 * words and the digest are little-endian whatever the machine's order. */
#ifndef GW_MD5_H
#define GW_MD5_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Computes MD5 digests over data fed in pieces, and builds a hex form and a keyed form on top. A
   context goes through MD5Init, then MD5Update as often as needed, then MD5Final. MD5Update
   gathers bytes into 64-byte blocks and gw_md5_transform folds each full block into the four state
   words. MD5Final zeroes the context, so it needs MD5Init before it is used again. All changing
   data lives in the caller's context, so separate contexts don't affect each other. */
typedef struct MD5_CTX {
  uint32_t state[4];     /* A, B, C, D */
  uint32_t count[2];     /* message length in bits, low word first */
  unsigned char buffer[64];
} MD5_CTX;

/* n must stay within 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23. */
static inline uint32_t gw_md5_rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static inline void gw_md5_transform(uint32_t state[4], const unsigned char block[64]) {
  static const uint32_t kT[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t x[16];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  int i;
  /* Building words by shifts accepts unaligned input, and the casts keep a high byte from
     overflowing a signed int. */
  for (i = 0; i < 16; i++)
    x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
           (uint32_t)block[4 * i + 3] << 24;
  for (i = 0; i < 64; i++) {
    int round = i / 16, k;
    uint32_t f, next;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      /* k picks the message word: i = 16 gives 81 % 16 = 1, i = 17 gives 86 % 16 = 6. */
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    next = b + gw_md5_rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  /* The block's result is added to the old state, which chains the blocks together. */
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

static inline void MD5Init(MD5_CTX *ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

static inline void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len) {
  /* The bit count doubles as the buffer's fill level: 480 bits means 60 bytes are waiting. */
  unsigned int index = (ctx->count[0] >> 3) & 0x3f;
  uint32_t bits = (uint32_t)len << 3;
  unsigned int room = 64 - index, i = 0;
  ctx->count[0] += bits;
  /* A sum smaller than what was added has wrapped, so carry into the high word. */
  if (ctx->count[0] < bits) ctx->count[1]++;
  /* These are the top three bits that len << 3 dropped. */
  ctx->count[1] += (uint32_t)len >> 29;
  if (len >= room) {
    memcpy(ctx->buffer + index, input, room);
    gw_md5_transform(ctx->state, ctx->buffer);
    /* With 60 bytes waiting and len 100, room is 4; one block is then read from input + 4, and the
       last 32 bytes are buffered. */
    for (i = room; i + 63 < len; i += 64) gw_md5_transform(ctx->state, input + i);
    index = 0;
  }
  /* A zero len copies nothing, so input isn't read. */
  if (len > i) memcpy(ctx->buffer + index, input + i, len - i);
}

/* Writes the 16-byte digest and clears the context. */
static inline void MD5Final(unsigned char digest[16], MD5_CTX *ctx) {
  static const unsigned char kPad[64] = {0x80};
  unsigned char bits[8];
  unsigned int index;
  int i;
  /* Taken before padding, because MD5Update counts the padding too. */
  for (i = 0; i < 8; i++) bits[i] = (unsigned char)(ctx->count[i / 4] >> (8 * (i % 4)));
  index = (ctx->count[0] >> 3) & 0x3f;
  /* Pads to 56 bytes modulo 64, leaving room for the length: index 3 adds 53, index 56 adds 64,
     the most kPad holds. */
  MD5Update(ctx, kPad, index < 56 ? 56 - index : 120 - index);
  MD5Update(ctx, bits, 8);
  for (i = 0; i < 16; i++) digest[i] = (unsigned char)(ctx->state[i / 4] >> (8 * (i % 4)));
  memset(ctx, 0, sizeof *ctx);
}

/* The 32 lower-case hex digits of the MD5 of len bytes, NUL-terminated. */
static inline void md5_hex(const void *data, unsigned int len, char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  MD5_CTX ctx;
  unsigned char digest[16];
  int i;
  MD5Init(&ctx);
  MD5Update(&ctx, (const unsigned char *)data, len);
  MD5Final(digest, &ctx);
  for (i = 0; i < 16; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
}

/* HMAC-MD5 of text_len bytes under a key of key_len bytes (RFC 2104; a key
 * longer than a block is hashed first); 16 bytes into digest. */
static inline void hmac_md5(const unsigned char *text, unsigned int text_len, const unsigned char *key,
                            unsigned int key_len, unsigned char digest[16]) {
  unsigned char k[64], pad[64], inner[16];
  MD5_CTX ctx;
  int i;
  memset(k, 0, sizeof k);
  if (key_len > 64) {
    MD5Init(&ctx);
    MD5Update(&ctx, key, key_len);
    /* Fills 16 bytes of k; the other 48 stay zero. */
    MD5Final(k, &ctx);
  } else if (key_len > 0) {
    memcpy(k, key, key_len);
  }
  for (i = 0; i < 64; i++) pad[i] = (unsigned char)(k[i] ^ 0x36);
  MD5Init(&ctx);
  MD5Update(&ctx, pad, 64);
  MD5Update(&ctx, text, text_len);
  MD5Final(inner, &ctx);
  /* Rebuilt from k, which must stay unchanged until here. */
  for (i = 0; i < 64; i++) pad[i] = (unsigned char)(k[i] ^ 0x5c);
  MD5Init(&ctx);
  MD5Update(&ctx, pad, 64);
  MD5Update(&ctx, inner, 16);
  /* digest is written only after text and key were read, so it may overlap them. */
  MD5Final(digest, &ctx);
  memset(k, 0, sizeof k);
  memset(pad, 0, sizeof pad);
}

#ifdef __cplusplus
}
#endif

#endif
