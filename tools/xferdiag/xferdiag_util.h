/* Helpers of xferdiag: state and transport names, the libcurl error to
 * TR-143 state table, the time text, and the interface byte counters read
 * from /proc/net/dev. */
#ifndef XFERDIAG_UTIL_H
#define XFERDIAG_UTIL_H

#include <stddef.h>
#include <sys/time.h>

#include "tr143_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TR-143 state number of a libcurl result code. */
int curl_error_to_diag(int curl_code);

/* "%Y-%m-%dT%H:%M:%S." in local time and the microseconds as six digits;
 * out needs at least 32 bytes. */
void time_str_of(const struct timeval *tv, char *out, size_t n);
void time_str(char *out, size_t n);

/* One line of /proc/net/dev: 1 and the sixteen counters when the line
 * (after leading blanks and tabs) is the interface's, else 0. */
int netdev_line(const char *line, const char *ifname, unsigned long fields[16]);
/* The interface's received (which == 0) or transmitted byte counter; 0 when
 * the file or the interface is missing. */
unsigned long get_iface_stats(int which, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
