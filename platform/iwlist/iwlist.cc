// Stand-in iwlist: answers "iwlist IFACE scanning [passive]" with the scan
// fixture named by $IWLIST_FIXTURE (default: scan.default beside this file),
// and appends its arguments to $IWLIST_LOG when that is set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("iwlist");
  if (const char *log = getenv("IWLIST_LOG")) {
    if (FILE *l = fopen(log, "a")) {
      for (int i = 1; i < argc; i++) fprintf(l, "%s%s", i > 1 ? " " : "", argv[i]);
      fputc('\n', l);
      fclose(l);
    }
  }
  if (argc < 3 || strcmp(argv[2], "scanning") != 0) {
    fprintf(stderr, "Usage: iwlist [interface] scanning [essid NNN] [last]\n");
    return 255;
  }
  const char *name = getenv("IWLIST_FIXTURE");
  if (!name || !*name) name = IWLIST_DEFAULT_FIXTURE;
  FILE *f = fopen(name, "rb");
  if (!f) {
    fprintf(stderr, "%s    Interface doesn't support scanning.\n\n", argv[1]);
    return 255;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
  fclose(f);
  return 0;
}
