/* The one place where outside values are made safe for a command line:
 * a quoting helper for values that must reach a shell, and strict
 * whole-string validators for values of a known form. A value that fails its
 * validator never reaches a command; prefer an argument vector (exec) where
 * no shell is needed at all. */
#ifndef GW_SHELLARG_H
#define GW_SHELLARG_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Quotes in as one shell word: 'text', with each ' written as '\''.
 * Returns out, or NULL when it does not fit in n bytes. */
static inline char *gw_shell_quote(const char *in, char *out, size_t n) {
  size_t o = 0;
  if (!in || !out || n < 3) return NULL;
  out[o++] = '\'';
  for (; *in; in++) {
    if (*in == '\'') {
      if (o + 4 > n) return NULL;
      memcpy(out + o, "'\\''", 4);
      o += 4;
    } else {
      if (o + 1 > n) return NULL;
      out[o++] = *in;
    }
  }
  if (o + 2 > n) return NULL;
  out[o++] = '\'';
  out[o] = '\0';
  return out;
}

/* Decimal without sign, spaces or leading text, within [min, max].
 * Stores the value in *out when out is not NULL. Returns 1 when valid. */
static inline int gw_valid_uint(const char *s, unsigned long min, unsigned long max,
                                unsigned long *out) {
  unsigned long v = 0;
  if (!s || !*s) return 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    unsigned d = (unsigned)(*p - '0');
    if (v > (~0UL - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (v < min || v > max) return 0;
  if (out) *out = v;
  return 1;
}

/* Dotted-quad IPv4 address: four decimals 0-255 without leading zeros
 * (so no octal reading), nothing before or after. Stores the address in
 * host order in *out when out is not NULL. */
static inline int gw_valid_ipv4(const char *s, unsigned long *out) {
  unsigned long addr = 0;
  if (!s) return 0;
  for (int part = 0; part < 4; part++) {
    unsigned v = 0;
    int digits = 0;
    if (part > 0) {
      if (*s != '.') return 0;
      s++;
    }
    if (s[0] == '0' && s[1] >= '0' && s[1] <= '9') return 0;
    while (*s >= '0' && *s <= '9') {
      if (++digits > 3) return 0;
      v = v * 10 + (unsigned)(*s - '0');
      s++;
    }
    if (digits == 0 || v > 255) return 0;
    addr = (addr << 8) | v;
  }
  if (*s) return 0;
  if (out) *out = addr;
  return 1;
}

/* IPv4 netmask: a valid address whose one bits are contiguous from the top.
 * Stores the prefix length in *bits when bits is not NULL. */
static inline int gw_valid_netmask(const char *s, int *bits) {
  unsigned long m;
  int n = 0;
  if (!gw_valid_ipv4(s, &m)) return 0;
  while (n < 32 && (m & (0x80000000UL >> n))) n++;
  if (n < 32 && (m & (0xFFFFFFFFUL >> n))) return 0;
  if (bits) *bits = n;
  return 1;
}

/* MAC address: six pairs of hex digits separated by colons. */
static inline int gw_valid_mac(const char *s) {
  if (!s || strlen(s) != 17) return 0;
  for (int i = 0; i < 17; i++) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return 0;
    }
  }
  return 1;
}

/* Network interface name: 1 to 15 of letters, digits, '_', '.', '-',
 * not beginning with '-' and not "." or "..". */
static inline int gw_valid_ifname(const char *s) {
  size_t n;
  if (!s) return 0;
  n = strlen(s);
  if (n == 0 || n > 15 || s[0] == '-' || !strcmp(s, ".") || !strcmp(s, "..")) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '.' || c == '-'))
      return 0;
  }
  return 1;
}

/* Instance name <manager>-<n>: a manager name of lower-case letters, digits
 * and '_' beginning with a letter, a dash, a decimal without leading zeros;
 * at most 31 characters. */
static inline int gw_valid_instance(const char *s) {
  const char *dash;
  if (!s || strlen(s) > 31) return 0;
  dash = strchr(s, '-');
  if (!dash || dash == s || !(s[0] >= 'a' && s[0] <= 'z')) return 0;
  for (const char *p = s; p < dash; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) return 0;
  if (dash[1] == '0' && dash[2]) return 0;
  return gw_valid_uint(dash + 1, 0, 0x7fffffffUL, NULL);
}

/* TCP/UDP port: decimal 1 to 65535 without leading zeros (0 is no port,
 * and tools that read 0-prefixed numbers as octal never see one). */
static inline int gw_valid_port(const char *s, unsigned long *out) {
  if (!s || s[0] == '0') return 0;
  return gw_valid_uint(s, 1, 65535, out);
}

/* Port range "low:high" or "low-high": two ports, low <= high. */
static inline int gw_valid_port_range(const char *s, unsigned long *low, unsigned long *high) {
  char a[6], b[6];
  size_t n;
  const char *sep;
  unsigned long lo, hi;
  if (!s) return 0;
  sep = strpbrk(s, ":-");
  if (!sep || sep == s) return 0;
  n = (size_t)(sep - s);
  if (n >= sizeof a || strlen(sep + 1) >= sizeof b) return 0;
  memcpy(a, s, n);
  a[n] = '\0';
  strcpy(b, sep + 1);
  if (!gw_valid_port(a, &lo) || !gw_valid_port(b, &hi) || lo > hi) return 0;
  if (low) *low = lo;
  if (high) *high = hi;
  return 1;
}

/* IPv4 address range "first-last", first <= last (host order in *first,
 * *last when not NULL). */
static inline int gw_valid_addr_range(const char *s, unsigned long *first, unsigned long *last) {
  char a[16];
  const char *dash;
  unsigned long lo, hi;
  if (!s) return 0;
  dash = strchr(s, '-');
  if (!dash || (size_t)(dash - s) >= sizeof a) return 0;
  memcpy(a, s, (size_t)(dash - s));
  a[dash - s] = '\0';
  if (!gw_valid_ipv4(a, &lo) || !gw_valid_ipv4(dash + 1, &hi) || lo > hi) return 0;
  if (first) *first = lo;
  if (last) *last = hi;
  return 1;
}

/* Host name: dot-separated labels of 1 to 63 letters, digits and '-', no
 * label beginning or ending with '-', at most 253 characters in all, no
 * trailing dot. A dotted IPv4 address passes too. */
static inline int gw_valid_hostname(const char *s) {
  size_t label = 0, total = 0;
  char prev = '.';
  if (!s || !*s) return 0;
  for (const char *p = s; *p; p++, total++) {
    char c = *p;
    if (total >= 253) return 0;
    if (c == '.') {
      if (label == 0 || prev == '-') return 0;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      if (c == '-' && label == 0) return 0;
      if (++label > 63) return 0;
    } else {
      return 0;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

/* True when the last label of s is all digits: no top-level domain is, so
 * such a text is an address or nothing (never a domain of names). */
static inline int gw_numeric_tail(const char *s) {
  const char *tail;
  if (!s || !*s) return 0;
  tail = strrchr(s, '.');
  tail = tail ? tail + 1 : s;
  if (!*tail) return 0;
  for (; *tail; tail++)
    if (*tail < '0' || *tail > '9') return 0;
  return 1;
}

/* A host name or a valid dotted IPv4 address; a name that only looks like
 * an address ("999.1.1.1", "010.0.0.1") is neither. */
static inline int gw_valid_host(const char *s) {
  return gw_numeric_tail(s) ? gw_valid_ipv4(s, NULL) : gw_valid_hostname(s);
}

/* Printable text in a field of size bytes: its terminating zero lies
 * within the field (so at most size - 1 characters), and no byte before it
 * is below 0x20 or 0x7F (bytes from 0x80 on, as in UTF-8, pass). No byte
 * at or past s[size] is read, so a full field without its zero is refused.
 * The empty text passes. Blanks and shell characters pass too: a text
 * reaches a shell line only quoted (gw_shell_quote), or goes as one
 * argument of an argument vector. */
static inline int gw_valid_text(const char *s, size_t size) {
  size_t n;
  if (!s) return 0;
  for (n = 0; n < size; n++) {
    unsigned char c = (unsigned char)s[n];
    if (c == '\0') return 1;
    if (c < 0x20 || c == 0x7F) return 0;
  }
  return 0;
}

/* Day list of a time match: comma-separated Mon Tue Wed Thu Fri Sat Sun,
 * each at most once, no blanks. Stores the days as bits (Mon = 1 ... Sun =
 * 64) in *mask when mask is not NULL. */
static inline int gw_valid_day_list(const char *s, unsigned *mask) {
  static const char days[] = "MonTueWedThuFriSatSun";
  unsigned seen = 0;
  if (!s || !*s) return 0;
  for (;;) {
    int d;
    for (d = 0; d < 7; d++)
      if (strncmp(s, days + 3 * d, 3) == 0) break;
    if (d == 7 || (seen & (1u << d))) return 0;
    seen |= 1u << d;
    s += 3;
    if (*s == '\0') break;
    if (*s != ',') return 0;
    s++;
  }
  if (mask) *mask = seen;
  return 1;
}

/* Clock time "HH:MM", 00:00 to 23:59, exactly five characters. Stores the
 * minutes since midnight in *minutes when not NULL. */
static inline int gw_valid_hhmm(const char *s, unsigned *minutes) {
  unsigned h, m;
  if (!s || strlen(s) != 5 || s[2] != ':') return 0;
  for (int i = 0; i < 5; i++)
    if (i != 2 && (s[i] < '0' || s[i] > '9')) return 0;
  h = (unsigned)((s[0] - '0') * 10 + (s[1] - '0'));
  m = (unsigned)((s[3] - '0') * 10 + (s[4] - '0'));
  if (h > 23 || m > 59) return 0;
  if (minutes) *minutes = h * 60 + m;
  return 1;
}

/* URL scheme://host[:port][/path]: a scheme of letters, digits, '+', '-',
 * '.' beginning with a letter; a host name or IPv4 address (no user part);
 * a port 1 to 65535; a path of the characters a URL may hold unescaped
 * (letters, digits, -._~:/?#[]@!$&'()*+,;=) and %XX escapes. No blank, no
 * control byte, nothing above 0x7E. A valid URL may still hold ; & $ ( ):
 * it reaches a shell line only quoted (gw_shell_quote), or goes as one
 * argument of an argument vector. */
static inline int gw_valid_url(const char *s) {
  char host[254], port[6];
  const char *p, *h, *end;
  size_t n;
  if (!s || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return 0;
  for (p = s; *p && *p != ':'; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
          *p == '+' || *p == '-' || *p == '.'))
      return 0;
  if (strncmp(p, "://", 3) != 0) return 0;
  h = p + 3;
  end = h + strcspn(h, ":/");
  n = (size_t)(end - h);
  if (n == 0 || n >= sizeof host) return 0;
  memcpy(host, h, n);
  host[n] = '\0';
  if (!gw_valid_hostname(host)) return 0;
  p = end;
  if (*p == ':') {
    n = strcspn(p + 1, "/");
    if (n == 0 || n >= sizeof port) return 0;
    memcpy(port, p + 1, n);
    port[n] = '\0';
    if (!gw_valid_port(port, NULL)) return 0;
    p += 1 + n;
  }
  if (*p && *p != '/') return 0;
  for (; *p; p++) {
    char c = *p;
    if (c == '%') {
      for (int i = 1; i <= 2; i++) {
        char x = p[i];
        if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'))) return 0;
      }
      p += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 strchr("-._~:/?#[]@!$&'()*+,;=", c))) {
      return 0;
    }
  }
  return 1;
}

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace gw {
/* Quotes a value as one shell word. */
inline std::string shell_quote(std::string_view in) {
  std::string out = "'";
  for (char c : in) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}
}  // namespace gw
#endif

#endif
