// Whole-file reads and link-keeping replacing writes of device paths.
#include "fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings.h"

namespace {

// The final target of a host path that may be a chain of symbolic links
// (relative links count from the link's folder).
std::string final_target(std::string p) {
  // The limit ends a circle of links; after 16 hops the path reached so far is used.
  for (int hops = 0; hops < 16; hops++) {
    struct stat st;
    // A path that does not exist is returned as it is, which lets replace_file create a new file
    // or the missing target of a link.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    buf[n] = '\0';
    if (buf[0] == '/') {
      p = buf;
    } else {
      size_t slash = p.rfind('/');
      // Keeps the link's folder with its slash: a link /a/b/x to ../c/y gives /a/b/../c/y.
      p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + buf;
    }
  }
  return p;
}

}  // namespace

bool write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes is a failure too, and buf may then be partly filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool read_whole_file(const char *device_path, std::string &out) {
  // out is emptied even when the open fails; after a read error it holds what had been read.
  out.clear();
  int fd = open(dev_path(device_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return ok;
}

bool replace_file(const char *device_path, const void *data, size_t n) {
  std::string target = final_target(dev_path(device_path));
  // The temporary file lies in the target's folder because rename works only within one file
  // system. The rename swaps the file in one step, so a reader sees the old content or the new,
  // never a mixture.
  std::string tmp = target + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, so the mode is widened before the file takes the
  // target's name.
  bool ok = write_all(fd, data, n) && fchmod(fd, 0644) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool file_exists(const char *device_path) {
  struct stat st;
  // stat follows links, so a link whose target is missing counts as no file.
  return stat(dev_path(device_path).c_str(), &st) == 0;
}
