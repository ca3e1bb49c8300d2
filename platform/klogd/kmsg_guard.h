// The stand-in klogd reads a file under the device root in place of the
// kernel log; these checks keep it off this machine's own kernel log, which
// reading would drain.
#ifndef KLOGD_KMSG_GUARD_H
#define KLOGD_KMSG_GUARD_H

#include <linux/magic.h>
#include <sys/vfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// True when src, the device path of /proc/kmsg, names the real one: no
// device root, a root spelt "/", "//" or "/./", or a link to "/".
inline bool KmsgPathIsHosts(const std::string &src) {
  if (src == "/proc/kmsg") return true;
  char real[PATH_MAX];
  return realpath(src.c_str(), real) && std::strcmp(real, "/proc/kmsg") == 0;
}

// True when an opened source lies on procfs (or cannot be told): catches the
// kernel log under any other name, such as a link or mount made after start.
inline bool KmsgFdIsProc(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

#endif
