// The status file is get_config's output: a first line that is not
// interpreted and a second whose last character is the value.
#include "wlstatus.h"

#include <string.h>

extern "C" int getWlStatusFrom(FILE *f, const char *path, int *value) {
  char buf[80];
  if (!fgets(buf, sizeof buf, f) || !fgets(buf, sizeof buf, f)) {
    perror("fgets");
    return -2;
  }
  buf[strcspn(buf, "\r\n")] = '\0';
  size_t n = strlen(buf);
  char last = n ? buf[n - 1] : '\0';
  if (last != '0' && last != '1') {
    fprintf(stderr, "Invalid data read from %s. Buf=%s Read=%c\n", path, buf, last);
    return -3;
  }
  *value = last - '0';
  return 0;
}

extern "C" int getWlStatus(int *value, const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror("fopen");
    return -1;
  }
  int r = getWlStatusFrom(f, path, value);
  fclose(f);
  return r;
}
