/* HTTP credentials: the Basic and Digest Authorization lines, the Digest
 * arithmetic (MD5 based), and Base64. */
#ifndef AGENT_ENGINE_AUTH_H
#define AGENT_ENGINE_AUTH_H

#include <stddef.h>

#include "gw/md5.h"

#define HASHLEN 16
#define HASHHEXLEN 32
typedef char HASHHEX[HASHHEXLEN + 1];


/* Digest state: the last challenge and what answering it needs. Every
 * field is a NUL-terminated text of the width given. */
struct digest_au {
  char nonce[200];
  char cnonce[200];
  char username[257]; /* TR-098's 256 characters and the NUL */
  char realm[100];
  char password[257];
  char algorithm[40]; /* as the challenge named it; empty when it named none */
  char nc[9];
  char method[20];
  char qop[12];       /* "auth", "auth-int", or empty when none was offered */
  char uri[200];
  char opaque[200];   /* sent back as given; empty when the challenge had none */
};

/* Room for any Authorization line built from a digest_au. */
#define AUTH_LINE_MAX 2600

/* "Authorization: Digest ..." for the record, without a line end; 0, or -1
 * when it does not fit size bytes. entity_hex: the hex MD5 of the body for
 * qop "auth-int" (none: the empty body). */
int get_digest_auth_info(const digest_au *d, char *out, size_t size, const char *entity_hex = nullptr);

/* "Authorization: Basic ..." for user and password, without a line end; 0,
 * or -1 when "user:password" exceeds 513 characters (two of 256 and the
 * colon) or the line size bytes. */
int get_basic_auth_info(char *out, size_t size, const char *user, const char *password);

/* H(A1) in hex; the algorithm "MD5-sess" (any case) gives the session form. */
void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX out);

/* The request-digest in hex; an empty qop gives the form without nc and
 * cnonce, qop "auth-int" covers the entity's hex digest. */
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX out);

/* Base64 (standard alphabet, "=" fill, no line breaks) of len bytes into
 * out, NUL-terminated; out holds 4 * ((len + 2) / 3) + 1 bytes. Returns the
 * number of characters written. */
int Base64Enc(char *out, const unsigned char *in, int len);
void Base64Encode(char *out, const unsigned char *in, int len);

/* Decodes text in place (bytes at its start, then a NUL); characters
 * outside the alphabet are skipped, "=" counts as fill. Returns the decoded
 * length, never negative. */
int Base64Decode(char *text);

#endif
