/* HTTP pieces shared by the ACS session and the file transfers: the
 * challenge reader, the chunked-body decoder and the client nonce. None of
 * them touches the session's stored state. */
#ifndef AGENT_ENGINE_HTTPCODEC_H
#define AGENT_ENGINE_HTTPCODEC_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpcodec {

/* One challenge of a WWW-Authenticate value: its scheme and parameters. */
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  bool has_scheme(const char *name) const;          /* any case */
  const std::string *get(const char *name) const;   /* parameter by name, any case */
};

/* One header value may hold several challenges: a scheme, then its
 * name=value parameters (quoted or bare); a token not followed by "=" opens
 * the next challenge. False when a quoted string never closes. */
bool parse_challenges(std::string_view s, std::vector<Challenge> *out);

enum class Chunks { Complete, Incomplete, Bad };

/* Checks the chunked body at text[body..len) and, when complete, decodes it
 * in place (the data joined, the size lines and trailers dropped, a NUL
 * after it: text holds len + 1 bytes); *decoded is its length. A chunk
 * above max_chunk bytes is Bad. */
Chunks dechunk(char *text, size_t len, size_t body, size_t *decoded, size_t max_chunk);

/* A new client nonce of 32 hex digits from getrandom into out (33 bytes or
 * more); false when no random bytes could be had. */
bool fresh_cnonce(char *out, size_t size);

}  // namespace httpcodec

#endif
