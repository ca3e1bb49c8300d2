// Whole-flash dumps, the device-node copy for the firmware writer and the
// boot-environment tool's access code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "gw/root.h"
#include "nvs.h"

#ifndef NVS_ENV_ACCESS_CODE
// Copies the whole flash to a file and back in 64 KiB steps, recreates the flash device nodes
// under /var/dev, and hands out an access code that the build may define beforehand. Both dump
// loops run an offset up to the caller's flash_size, advance it by the bytes actually moved and
// stop with -1 at the first step that fails, leaving what was already written in place. The node
// copy is independent of them and takes both its directories from gw_path.
#define NVS_ENV_ACCESS_CODE "gwEnv-7Kq2Tz4M"
#endif

namespace {

const size_t kChunk = 65536;

// Copies one node as cp -a would: links stay links (an emulated node is a
// link to its flash image), device nodes are made again, files copied.
bool copy_node(const std::string &from, const std::string &to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    // readlink does not terminate the string; the size passed above keeps one byte free for this.
    target[n] = 0;
    return symlink(target, to.c_str()) == 0;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) return false;
    // mknod gives the node to the calling user, so the original owner and group are set
    // afterwards.
    if (chown(to.c_str(), st.st_uid, st.st_gid) != 0) return false;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // With O_EXCL an existing target makes the copy fail instead of being overwritten.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  bool ok = out >= 0;
  char buf[8192];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, (size_t)n) == n;
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

}  // namespace

extern "C" {

const char *NVSEnvAccessCode(void) { return NVS_ENV_ACCESS_CODE; }

// Without memory both dumps fail with -1 rather than ending the caller's
// process.
int NVSFlashDump(const char *file, unsigned long flash_size) {
  char *buf = static_cast<char *>(malloc(kChunk));
  if (!buf) {
    fprintf(stderr, "NVSFlashDump: malloc failed!!! \n");
    return -1;
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "%s():%d open() failed\n", "NVSFlashDump", __LINE__);
    free(buf);
    return -1;
  }
  int result = 0;
  unsigned long off = 0, total = 0;
  while (off < flash_size) {
    int r = NVSFlashAllRead(buf, (unsigned)off, (unsigned)kChunk);
    // Zero counts as a failure too: the offset would not advance and the loop would never end.
    if (r <= 0) {
      fprintf(stderr, "%s():%d NVSFlashAllRead() failed\n", "NVSFlashDump", __LINE__);
      result = -1;
      break;
    }
    printf("read %d of FlashSize: %lu\n", r, flash_size);
    if (write(fd, buf, (size_t)r) != r) {
      fprintf(stderr, "%s():%d write() failed\n", "NVSFlashDump", __LINE__);
      result = -1;
      break;
    }
    total += (unsigned long)r;
    printf("written %d \n", (int)total);
    off += (unsigned long)r;
  }
  if (close(fd) != 0) result = -1;
  free(buf);
  return result;
}

int NVSFlashUnDump(const char *file, unsigned long flash_size) {
  char *buf = static_cast<char *>(malloc(kChunk));
  if (!buf) {
    fprintf(stderr, "NVSFlashUnDump: malloc failed!!! \n");
    return -1;
  }
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s():%d open() failed\n", "NVSFlashUnDump", __LINE__);
    free(buf);
    return -1;
  }
  int result = 0;
  unsigned long off = 0;
  while (off < flash_size) {
    // The last request is cut to what remains: a flash_size of 100000 gives 65536, then 34464.
    // Bytes of the file beyond flash_size are ignored, while a file that is too short fails only
    // after its earlier chunks are on the flash.
    size_t want = flash_size - off < kChunk ? flash_size - off : kChunk;
    ssize_t r = read(fd, buf, want);
    if (r <= 0) {
      fprintf(stderr, "%s():%d read() failed\n", "NVSFlashUnDump", __LINE__);
      result = -1;
      break;
    }
    printf("read %d of FlashSize: %lu\n", (int)r, flash_size);
    int w = NVSFlashAllWrite(buf, (unsigned)off, (unsigned)r);
    if (w != r) {
      fprintf(stderr, "%s():%d NVSFlashAllWrite() failed\n", "NVSFlashUnDump", __LINE__);
      result = -1;
      break;
    }
    off += (unsigned long)r;
    printf("written %d Offset %d \n", w, (int)off);
  }
  close(fd);
  free(buf);
  return result;
}

int MtdCopyDeviceNodes(void) {
  char dev[PATH_MAX], vdev[PATH_MAX];
  if (!gw_path(dev, sizeof dev, "/dev") || !gw_path(vdev, sizeof vdev, "/var/dev")) return -1;
  // An existing directory fails here as well, so a second call returns -1 and copies nothing.
  if (mkdir(vdev, 0755) != 0) return -1;
  DIR *d = opendir(dev);
  if (d) {
    while (struct dirent *e = readdir(d)) {
      // The prefix takes in character and block nodes alike, such as mtd0 and mtdblock0.
      if (strncmp(e->d_name, "mtd", 3) != 0) continue;
      // The result is ignored, so one node that cannot be copied does not stop the others.
      copy_node(std::string(dev) + "/" + e->d_name, std::string(vdev) + "/" + e->d_name);
    }
    closedir(d);
  }
  // The prefix test above does not match this name, hence a copy of its own.
  copy_node(std::string(dev) + "/bootenv", std::string(vdev) + "/bootenv");
  return 0;
}

}  // extern "C"
