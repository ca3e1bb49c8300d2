// Button files are rewritten in place by the driver, so a reader keeps its
// descriptor and reads offset 0 again rather than reopening.
#include "button.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "gw/root.h"

extern "C" int button_open_wait(const char *devpath, const char *open_failed_fmt) {
  std::string path = gw::path(devpath);
  int fd;
  while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    printf(open_failed_fmt, devpath);
    sleep(3);
  }
  return fd;
}

extern "C" int button_state(int fd, const char *devpath) {
  char c;
  if (pread(fd, &c, 1, 0) != 1) {
    printf("error in reading %s\n", devpath);
    return 0;
  }
  return c - '0';
}
