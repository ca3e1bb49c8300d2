/* The kernel's host name as the gateway sets and reads it. On the device
 * the real calls. In a development build the real call is made only inside
 * the UTS namespace the box made for the device root (gw_utsns_allowed);
 * elsewhere the name lives in the root's file GW_HOSTNAME_FILE, so no run
 * ever renames this machine. */
#ifndef GW_HOSTNAME_H
#define GW_HOSTNAME_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "gw/hostsafe.h"
#include "gw/root.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GW_HOSTNAME_FILE "/var/hostname"

/* sethostname's result: 0, or -1. */
static inline int gw_sethostname(const char *name, size_t len) {
#ifdef GW_DEVICE
  return sethostname(name, len);
#else
  char p[4096];
  FILE *f;
  int ok;
  if (gw_utsns_allowed()) return sethostname(name, len);
  if (!gw_path(p, sizeof p, GW_HOSTNAME_FILE)) return -1;
  f = fopen(p, "we");
  if (!f) return -1;
  ok = fwrite(name, 1, strnlen(name, len), f) == strnlen(name, len);
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : -1;
#endif
}

/* gethostname's result: 0 with the name in out (always terminated), or -1
 * (no name set under the root yet). */
static inline int gw_gethostname(char *out, size_t size) {
#ifdef GW_DEVICE
  if (size == 0 || gethostname(out, size - 1) != 0) return -1;
  out[size - 1] = '\0';
  return 0;
#else
  char p[4096];
  FILE *f;
  size_t n;
  if (size == 0) return -1;
  if (gw_utsns_allowed()) {
    if (gethostname(out, size - 1) != 0) return -1;
    out[size - 1] = '\0';
    return 0;
  }
  if (!gw_path(p, sizeof p, GW_HOSTNAME_FILE)) return -1;
  f = fopen(p, "re");
  if (!f) return -1;
  n = fread(out, 1, size - 1, f);
  fclose(f);
  out[n] = '\0';
  return 0;
#endif
}

#ifdef __cplusplus
}
#endif

#endif
