/* Host safety of development builds: a program built for this machine (not
 * GW_DEVICE) never acts on the real root or on the host's network.
 *
 * - gw_require_root(): called first thing by every product program and
 *   stand-in whose device paths would otherwise reach the real root.
 * - gw_netns_allowed(): asked by every runner of a command that changes a
 *   network (ip, iptables, tc, brctl, udhcpc, dnsmasq, pppd, hostapd ...).
 *   The namespace helper that makes the device root's network namespace
 *   records that namespace's identity (the inode of /proc/self/ns/net, in
 *   decimal) in $GW_ROOT/etc/netns.inode; the command may run only when the
 *   calling process is inside that very namespace.
 * On the device (GW_DEVICE) both are no-ops. */
#ifndef GW_HOSTSAFE_H
#define GW_HOSTSAFE_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "gw/root.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GW_NETNS_FILE "/etc/netns.inode"
/* The UTS namespace the box made for the device root (when it made one),
 * recorded the same way: the only place where the gateway sets the
 * kernel's host name. */
#define GW_UTSNS_FILE "/etc/utsns.inode"

/* 1 when GW_ROOT names a device root (set, not empty, not only slashes). */
static inline int gw_root_is_set(void) {
  const char *r = getenv("GW_ROOT");
  if (!r) return 0;
  for (; *r; r++)
    if (*r != '/') return 1;
  return 0;
}

/* Development builds: ends the program with status 2 and one line on
 * stderr when GW_ROOT is unset, empty or "/", before any file is opened. */
static inline void gw_require_root(const char *prog) {
#ifndef GW_DEVICE
  if (!gw_root_is_set()) {
    fprintf(stderr,
            "%s: GW_ROOT is not set to a device root; a development build never runs on the real root\n",
            prog ? prog : "gateway");
    exit(2);
  }
#else
  (void)prog;
#endif
}

/* The inode of the calling process's network namespace, 0 when unknown. */
static inline unsigned long long gw_netns_self(void) {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) != 0) return 0;
  return (unsigned long long)st.st_ino;
}

/* The inode recorded in the root's file (GW_NETNS_FILE, GW_UTSNS_FILE), 0
 * when none is. */
static inline unsigned long long gw_ns_recorded(const char *file) {
  char p[4096];
  char buf[32];
  size_t n;
  FILE *f;
  char *end;
  unsigned long long v;
  if (!gw_path(p, sizeof p, file)) return 0;
  f = fopen(p, "re");
  if (!f) return 0;
  n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  if (n == 0 || buf[0] < '0' || buf[0] > '9') return 0;
  errno = 0;
  v = strtoull(buf, &end, 10);
  if (errno != 0 || (*end != '\0' && *end != '\n')) return 0;
  return v;
}

/* The network namespace inode recorded for the device root, 0 when none is. */
static inline unsigned long long gw_netns_recorded(void) { return gw_ns_recorded(GW_NETNS_FILE); }

/* 1 when the calling process runs in the UTS namespace recorded for the
 * device root, so that sethostname renames only the box. */
static inline int gw_utsns_allowed(void) {
#ifdef GW_DEVICE
  return 1;
#else
  struct stat st;
  unsigned long long want;
  if (!gw_root_is_set()) return 0;
  want = gw_ns_recorded(GW_UTSNS_FILE);
  if (want == 0 || stat("/proc/self/ns/uts", &st) != 0) return 0;
  return (unsigned long long)st.st_ino == want;
#endif
}

/* 1 when a command that changes a network may run here. */
static inline int gw_netns_allowed(void) {
#ifdef GW_DEVICE
  return 1;
#else
  unsigned long long want, have;
  if (!gw_root_is_set()) return 0;
  want = gw_netns_recorded();
  have = gw_netns_self();
  return want != 0 && have != 0 && want == have;
#endif
}

#ifdef __cplusplus
}
#endif

#endif
