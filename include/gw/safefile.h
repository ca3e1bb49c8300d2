/* Writing a whole file where others may have planted a name: the bytes go to
 * a new file made beside the target (O_EXCL|O_NOFOLLOW, so no link standing
 * in the folder is ever followed) with the mode given, are flushed to
 * storage, and only then take the target's name. A failure leaves the old
 * file as it was and no temporary behind. C++ only. */
#ifndef GW_SAFEFILE_H
#define GW_SAFEFILE_H

#ifdef __cplusplus
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace gw {

/* 0, or -1 with errno set. path is a real path (already under the root). */
inline int write_file(const std::string &path, const void *data, size_t n, mode_t mode) {
  std::string tmp;
  try {
    tmp = path + ".XXXXXX";
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  int fd = mkostemp(&tmp[0], O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  const char *p = static_cast<const char *>(data);
  bool ok = fchmod(fd, mode) == 0;
  while (ok && n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      ok = false;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    saved = errno;
    ok = false;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace gw
#endif

#endif
