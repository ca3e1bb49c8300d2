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
