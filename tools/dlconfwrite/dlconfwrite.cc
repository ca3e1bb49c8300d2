// dlconfwrite FILE NUMBER: overwrites the 4-byte state word at the head of a
// pending-download file (big-endian) and leaves the record after it alone.
// The file is never created: a missing file is an error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gw/be.h"
#include "gw/root.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("dlconfwrite");
  if (argc < 3) {
    printf("program usage\n dlconfwrite  filename parameter\n");
    return -1;
  }
  // Device paths live under the device root; a relative path is taken as is.
  std::string path = argv[1][0] == '/' ? gw::path(argv[1]) : std::string(argv[1]);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("Can't open or create dl configure file\n");
    return -1;
  }
  // Decimal with optional sign, like atoi, but without its overflow: out of
  // range values are held at the nearest 32-bit limit.
  long v = strtol(argv[2], nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  unsigned char word[4];
  gw_put_be32(word, (uint32_t)(int32_t)v);
  ssize_t w;
  do {
    w = pwrite(fd, word, sizeof word, 0);
  } while (w < 0 && errno == EINTR);
  if (w != (ssize_t)sizeof word) {
    printf("Can't write flag 0 into dl configure file\n");
    close(fd);
    return -1;
  }
  close(fd);
  printf("Write Download parameters into dl configure file\n");
  return 0;
}
