// Tables and small readers of xferdiag.
#include "xferdiag_util.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "gw/root.h"

// The result is a number for diagnostics_to_string. Codes not listed, among them time-outs, aborts
// by callback and too many redirects, give 0, "None".
extern "C" int curl_error_to_diag(int code) {
  switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED: return 3;
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT: return 8;
    case CURLE_LOGIN_DENIED: return 6;
    default: return 0;
  }
}

extern "C" void time_str_of(const struct timeval *tv, char *out, size_t n) {
  struct tm tm;
  time_t s = tv->tv_sec;
  localtime_r(&s, &tm);
  size_t w = strftime(out, n, "%Y-%m-%dT%H:%M:%S.", &tm);
  // strftime leaves the buffer undefined when the text does not fit, so it is emptied first.
  if (w == 0 && n > 0) out[0] = 0;
  // Continues right after the dot. With a four-digit year w is 20, and 42 microseconds are written
  // as "000042", 26 characters in all.
  snprintf(out + w, n - w, "%06ld", (long)tv->tv_usec);
}

extern "C" void time_str(char *out, size_t n) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_str_of(&tv, out, n);
}

extern "C" int netdev_line(const char *line, const char *ifname, unsigned long f[16]) {
  while (*line == ' ' || *line == '\t') line++;
  size_t n = strlen(ifname);
  // Requiring the colon right after the name keeps "eth1" from matching the line of "eth10".
  if (n == 0 || strncmp(line, ifname, n) != 0 || line[n] != ':') return 0;
  // Starting past the colon works with or without blanks before the first number; fewer than
  // sixteen numbers count as no match.
  return sscanf(line + n + 1, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu",
                &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10],
                &f[11], &f[12], &f[13], &f[14], &f[15]) == 16;
}

extern "C" unsigned long get_iface_stats(int which, const char *ifname) {
  char p[4096];
  FILE *f = gw_path(p, sizeof p, "/proc/net/dev") ? fopen(p, "r") : nullptr;
  if (!f) return 0;
  char line[1024];
  unsigned long v = 0, fields[16];
  for (int i = 0; fgets(line, sizeof line, f); i++) {
    if (i < 2) continue;  // two header lines
    if (netdev_line(line, ifname, fields)) {
      // Eight receive columns come first, so field 8 is the transmitted byte count.
      v = which == 0 ? fields[0] : fields[8];
      break;
    }
  }
  fclose(f);
  return v;
}
