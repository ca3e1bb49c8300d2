/* Device root: every absolute device path (/var, /etc, /tmp, /dev, /proc,
 * /sys, flash) is reached through gw_path(), which puts $GW_ROOT in front of
 * it. With GW_ROOT unset or empty the path is used as it is (the device). */
#ifndef GW_ROOT_H
#define GW_ROOT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root prefix in force: "" on the device. Trailing slashes are ignored. */
static inline const char *gw_root(void) {
  const char *r = getenv("GW_ROOT");
  return r ? r : "";
}

/* Writes $GW_ROOT + abs into out (size n). Returns out, or NULL when abs is
 * not absolute or the result does not fit. */
static inline char *gw_path(char *out, size_t n, const char *abs) {
  const char *r = gw_root();
  size_t rl = strlen(r);
  int w;
  if (!out || n == 0 || !abs || abs[0] != '/') return NULL;
  while (rl > 0 && r[rl - 1] == '/') rl--;
  w = snprintf(out, n, "%.*s%s", (int)rl, r, abs);
  if (w < 0 || (size_t)w >= n) return NULL;
  return out;
}

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace gw {
/* C++ form: path("/var/config.xml") -> "$GW_ROOT/var/config.xml". */
inline std::string path(std::string_view abs) {
  std::string r = gw_root();
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(abs);
}
}  // namespace gw
#endif

#endif
