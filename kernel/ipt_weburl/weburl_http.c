/* HTTP request judging for the weburl match: finds the end of the header
 * block, the Host value and the request target, joins them into the URL and
 * asks the URL list. Everything is bounded by the block's length. */
#include "weburl_http.h"

#include "kl_string.h"

/* The kernel's character table also classes Latin-1 capitals as upper
 * case; fold exactly those so the module and the tests agree. */
static unsigned char fold(unsigned char c)
{
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
    return (unsigned char)(c + 0x20);
  return c;
}

/* needle (NUL-terminated) within the first n bytes of hay, ignoring case. */
static const char *strncasestr_n(const char *hay, size_t n, const char *needle)
{
  size_t nl = strlen(needle), i, j;

  if (nl == 0)
    return hay;
  for (i = 0; i + nl <= n; i++) {
    for (j = 0; j < nl; j++)
      if (fold((unsigned char)hay[i + j]) != fold((unsigned char)needle[j]))
        break;
    if (j == nl)
      return hay + i;
  }
  return NULL;
}

const char *weburl_strcasestr(const char *hay, const char *needle)
{
  return strncasestr_n(hay, strlen(hay), needle);
}

int weburl_occurs_joined(const char *a, size_t an, const char *b, size_t bn,
                         const char *needle, size_t nn)
{
  size_t total = an + bn, i, j;

  if (nn == 0 || nn > total)
    return nn == 0;
  for (i = 0; i + nn <= total; i++) {
    for (j = 0; j < nn; j++) {
      size_t k = i + j;
      char c = k < an ? a[k] : b[k - an];
      if (c != needle[j])
        break;
    }
    if (j == nn)
      return 1;
  }
  return 0;
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }
static int is_delim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* Position of the first delimiter in [p, end), or end. */
static size_t span_word(const char *s, size_t p, size_t end)
{
  while (p < end && !is_delim(s[p]))
    p++;
  return p;
}

enum weburl_verdict weburl_judge(const char *buf, size_t buflen,
                                 weburl_listed_fn listed, void *ctx,
                                 uint32_t *reqlen)
{
  const char *crlf, *lf, *h, *cl;
  size_t hdr, term, p, meth_end, tgt, tgt_end;
  const char *host = NULL, *url_a, *url_b;
  size_t host_len = 0, an, bn;
  uint32_t q;

  if (buflen == 0 || buf[buflen - 1] != '\0')
    return WEBURL_MATCH;
  crlf = strstr(buf, "\r\n\r\n");
  lf = strstr(buf, "\n\n");
  if (!crlf && !lf)
    return WEBURL_WAIT;
  if (crlf && (!lf || crlf < lf)) {
    hdr = (size_t)(crlf - buf);
    term = 4;
  } else {
    hdr = (size_t)(lf - buf);
    term = 2;
  }

  h = strncasestr_n(buf, hdr, "\nHost:");
  if (h) {
    p = (size_t)(h - buf) + 6;
    while (p < hdr && is_blank(buf[p]))
      p++;
    if (p >= hdr)
      return WEBURL_MATCH;
    host = buf + p;
    host_len = span_word(buf, p, hdr) - p;
  }

  meth_end = span_word(buf, 0, hdr);
  if (meth_end >= hdr || buf[meth_end] == '\r' || buf[meth_end] == '\n')
    return WEBURL_MATCH;
  tgt = meth_end;
  while (tgt < hdr && is_blank(buf[tgt]))
    tgt++;
  if (tgt >= hdr)
    return WEBURL_MATCH;
  tgt_end = span_word(buf, tgt, hdr);
  if (tgt_end >= hdr || buf[tgt_end] == '\r' || buf[tgt_end] == '\n')
    return WEBURL_MATCH;

  if (tgt_end - tgt >= 8 && memcmp(buf + tgt, "http://", 7) == 0) {
    url_a = buf + tgt + 7;
    an = tgt_end - tgt - 7;
    url_b = "";
    bn = 0;
  } else {
    url_a = host ? host : "";
    an = host ? host_len : 0;
    url_b = buf + tgt;
    bn = tgt_end - tgt;
  }
  if (listed && listed(ctx, url_a, an, url_b, bn))
    return WEBURL_MATCH;

  q = (uint32_t)(hdr + term);
  cl = strncasestr_n(buf, hdr, "\nContent-length:");
  if (cl) {
    uint32_t body = 0;
    size_t digits = 0;

    p = (size_t)(cl - buf) + 16;
    while (p < hdr && is_blank(buf[p]))
      p++;
    if (p < hdr && buf[p] == '-')
      return WEBURL_MATCH;
    for (; p < hdr && buf[p] >= '0' && buf[p] <= '9'; p++, digits++) {
      /* A body we could not skip in sequence space cannot be followed. */
      if (body > (0x7fffffffu - 9u) / 10u)
        return WEBURL_MATCH;
      body = body * 10u + (uint32_t)(buf[p] - '0');
    }
    if (digits == 0 || body > 0x7fffffffu - q)
      return WEBURL_MATCH;
    q += body;
  }
  *reqlen = q;
  return WEBURL_PASS;
}
