/* Judging one HTTP request header block gathered from a TCP stream.
 * Pure logic over a buffer: no allocation, no kernel services, so the same
 * code runs in the module and under the user-space tests and fuzzers. */
#ifndef WEBURL_HTTP_H
#define WEBURL_HTTP_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum weburl_verdict {
  WEBURL_WAIT = 0,  /* header block not complete yet */
  WEBURL_MATCH = 1, /* a listed URL, or a request we cannot follow */
  WEBURL_PASS = 2,  /* judged, no listed URL: *reqlen holds its length */
};

/* Answers nonzero when some listed entry occurs in the text made of a (an
 * bytes) directly followed by b (bn bytes). */
typedef int (*weburl_listed_fn)(void *ctx, const char *a, size_t an,
                                const char *b, size_t bn);

/* First place in hay where needle occurs ignoring case (upper-case
 * characters of the kernel's table fold by +0x20), or NULL. */
const char *weburl_strcasestr(const char *hay, const char *needle);

/* Whether needle (nn bytes, nn > 0) occurs as exact bytes in a followed by b. */
int weburl_occurs_joined(const char *a, size_t an, const char *b, size_t bn,
                         const char *needle, size_t nn);

/* Judges the request at the start of buf. buf holds buflen bytes and its last
 * byte is zero, so its text ends at the first zero (a gap in the stream).
 * On WEBURL_PASS, *reqlen is the length of the header block with its
 * terminating blank line plus any Content-length body. */
enum weburl_verdict weburl_judge(const char *buf, size_t buflen,
                                 weburl_listed_fn listed, void *ctx,
                                 uint32_t *reqlen);

#ifdef __cplusplus
}
#endif

#endif
