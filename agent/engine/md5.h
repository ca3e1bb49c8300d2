/* MD5 with the classic three-call interface (init, update, final). */
#ifndef AGENT_ENGINE_MD5_H
#define AGENT_ENGINE_MD5_H

#include <stdint.h>

struct MD5_CTX {
  uint32_t state[4];     /* A, B, C, D */
  uint32_t count[2];     /* message length in bits, low word first */
  unsigned char buffer[64];
};

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len);
/* Writes the 16-byte digest and clears the context. */
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);

/* The 32 lower-case hex digits of the MD5 of len bytes, NUL-terminated. */
void md5_hex(const void *data, unsigned int len, char out[33]);

#endif
