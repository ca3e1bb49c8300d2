// Authorization lines for the ACS and the file servers: Basic and Digest.
#include "auth.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "logger.h"

namespace {

// Builds Authorization header lines for Digest and Basic, without a line end. The Digest path
// hashes the credentials into H(A1), feeds that hex text into the request digest, then writes the
// same digest_au fields into the line, so hash and header must agree on which fields take part.
// Both builders return -1 when the finished line and its NUL do not fit.
constexpr char kLogSource[] = "auth";

// High nibble first, so byte 0xA7 gives "a7". The letters must stay lower case because this text
// is itself hashed again, where case changes the result.
void to_hex(const unsigned char digest[HASHLEN], HASHHEX out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < HASHLEN; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[HASHHEXLEN] = '\0';
}

void update(MD5_CTX *ctx, const char *text) {
  MD5Update(ctx, reinterpret_cast<const unsigned char *>(text), unsigned(std::strlen(text)));
}

void update_colon(MD5_CTX *ctx) { update(ctx, ":"); }

// A quoted-string value: the text with '"' and '\' escaped.
std::string quoted(const char *text) {
  // The value a"b becomes "a\"b" with its quotes. Escaping is for the header alone: the hash
  // functions take the raw text.
  std::string q = "\"";
  for (const char *p = text; *p; p++) {
    if (*p == '"' || *p == '\\') q += '\\';
    q += *p;
  }
  q += '"';
  return q;
}

}  // namespace

void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX out) {
  MD5_CTX ctx;
  unsigned char digest[HASHLEN];
  MD5Init(&ctx);
  update(&ctx, user);
  update_colon(&ctx);
  update(&ctx, realm);
  update_colon(&ctx);
  update(&ctx, password);
  MD5Final(digest, &ctx);
  to_hex(digest, out);
  if (alg && strcasecmp(alg, "md5-sess") == 0) {
    // The session key hashes the hex form of the first digest, as servers
    // and the protocol's own definition of H() compute it.
    MD5Init(&ctx);
    // out still holds the first digest here; it is overwritten after MD5Final has consumed it.
    update(&ctx, out);
    update_colon(&ctx);
    update(&ctx, nonce);
    update_colon(&ctx);
    update(&ctx, cnonce);
    MD5Final(digest, &ctx);
    to_hex(digest, out);
  }
}

void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX out) {
  MD5_CTX ctx;
  unsigned char digest[HASHLEN];
  HASHHEX ha2;
  MD5Init(&ctx);
  update(&ctx, method);
  update_colon(&ctx);
  update(&ctx, uri);
  // The comparison is case-sensitive. A null entity is hashed as empty text, which differs from
  // the hash of an empty body that get_digest_auth_info supplies.
  if (qop && std::strcmp(qop, "auth-int") == 0) {
    update_colon(&ctx);
    update(&ctx, entity ? entity : "");
  }
  MD5Final(digest, &ctx);
  to_hex(digest, ha2);

  MD5Init(&ctx);
  update(&ctx, ha1);
  update_colon(&ctx);
  update(&ctx, nonce);
  update_colon(&ctx);
  // With a qop the input is ha1:nonce:nc:cnonce:qop:ha2, without one it is ha1:nonce:ha2.
  if (qop && *qop) {
    update(&ctx, nc);
    update_colon(&ctx);
    update(&ctx, cnonce);
    update_colon(&ctx);
    update(&ctx, qop);
    update_colon(&ctx);
  }
  update(&ctx, ha2);
  MD5Final(digest, &ctx);
  to_hex(digest, out);
}

int get_digest_auth_info(const digest_au *d, char *out, size_t size, const char *entity_hex) {
  HASHHEX ha1, response, entity;
  if (entity_hex)
    std::snprintf(entity, sizeof entity, "%s", entity_hex);
  else
    md5_hex("", 0, entity);
  DigestCalcHA1(d->algorithm, d->username, d->realm, d->password, d->nonce, d->cnonce, ha1);
  DigestCalcResponse(ha1, d->nonce, d->nc, d->cnonce, d->qop, d->method, d->uri, entity, response);
  AGENT_LOG(KIND_DEBUG, MOD_AUTH, "The digest response string is %s\n", "(not shown)");

  std::string line = "Authorization: Digest username=" + quoted(d->username) + ", realm=" + quoted(d->realm);
  if (d->qop[0]) line += std::string(", qop=") + d->qop;
  if (d->algorithm[0]) line += std::string(", algorithm=") + d->algorithm;
  line += ", uri=" + quoted(d->uri) + ", nonce=" + quoted(d->nonce);
  // Uses the same condition as DigestCalcResponse: nc and cnonce are sent exactly when they were
  // hashed.
  if (d->qop[0]) line += std::string(", nc=") + d->nc + ", cnonce=" + quoted(d->cnonce);
  line += std::string(", response=\"") + response + "\"";
  if (d->opaque[0]) line += ", opaque=" + quoted(d->opaque);
  if (line.size() + 1 > size) return -1;
  std::memcpy(out, line.c_str(), line.size() + 1);
  return 0;
}

int get_basic_auth_info(char *out, size_t size, const char *user, const char *password) {
  char plain[514];
  // The longest accepted text is 513 bytes, which needs 4 * 171 + 1 = 685 characters; this array
  // has 689.
  char encoded[4 * (sizeof plain + 2) / 3 + 1];
  int n = std::snprintf(plain, sizeof plain, "%s:%s", user, password);
  if (n < 0 || size_t(n) >= sizeof plain) {
    AGENT_LOG(KIND_ERR, MOD_AUTH, "Basic credentials are longer than %d characters\n", int(sizeof plain - 1));
    return -1;
  }
  Base64Enc(encoded, reinterpret_cast<const unsigned char *>(plain), n);
  // explicit_bzero is used because a plain memset before the array goes out of scope may be
  // optimized away.
  explicit_bzero(plain, sizeof plain);
  n = std::snprintf(out, size, "Authorization: Basic %s", encoded);
  explicit_bzero(encoded, sizeof encoded);
  return n < 0 || size_t(n) >= size ? -1 : 0;
}
