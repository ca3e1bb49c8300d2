// The flash device seam: real system calls on the device, an emulation
// under $GW_ROOT otherwise (see flash_dev.h). The emulated /dev/bootenv runs
// the same boot-environment core as the kernel module.
#include "flash_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bootenv_core.h"
#include "bootenv_ioctl.h"
#include "flash_dev_emu.h"
#include "gw/be.h"
#include "gw/root.h"
#include "nvs_internal.h"

namespace {

// Passes flash calls to the system for ordinary descriptors and imitates flash on plain files for
// those opened while GW_ROOT is set. Opening records an emulated descriptor in g_fds; writes and
// ioctls look it up there, and a miss means the real call. Emulated changes consult side files
// next to the image for geometry, bad blocks, failures and power cuts. A boot-environment request
// loads a core, restores its state from the node's file, and lets it call back into these same
// functions through g_env_host. Descriptors must be closed with flash_dev_close, which drops their
// entry.
enum class Kind { Char, Block, Env };

// What is remembered for one emulated descriptor. lookup hands out a copy, so a change to the
// deferred flag has to be made in g_fds itself, as defer_error does.
struct Emu {
  Kind kind;
  std::string image;  // resolved path of the backing file
  bool sync = false;      // opened with O_SYNC
  bool deferred = false;  // a cached write failed (block device without O_SYNC)
};

// Guards g_fds and is held for map access only, not during I/O. It is not recursive, and a
// boot-environment ioctl re-enters the flash_dev functions on the same thread, so holding it
// across a request would deadlock.
std::mutex g_mu;
std::map<int, Emu> g_fds;

void defer_error(int fd) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_fds.find(fd);
  if (it != g_fds.end()) it->second.deferred = true;
}

// Takes a failed cached write off the descriptor: true when there was one.
bool take_deferred(int fd) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_fds.find(fd);
  if (it == g_fds.end() || !it->second.deferred) return false;
  // Clearing the flag makes one failed write show up once, at the next fsync or close, whichever
  // comes first.
  it->second.deferred = false;
  return true;
}

bool lookup(int fd, Emu *out) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_fds.find(fd);
  if (it == g_fds.end()) return false;
  *out = it->second;
  return true;
}

// The defaults apply without a usable geometry file: NOR type, 64 KiB erase blocks, single-byte
// writes and no spare area.
struct Geometry {
  bool nand = false;
  uint32_t es = 65536, ws = 1, oob = 0;
};

// Keeps the trailing slash, so "/a/mtd0" gives "/a/". Without any slash, rfind's npos plus 1 wraps
// to 0 and the result is empty, meaning the current directory.
std::string dir_of(const std::string &image) { return image.substr(0, image.rfind('/') + 1); }

Geometry geometry_of(const std::string &image) {
  Geometry g;
  FILE *f = fopen((dir_of(image) + "geometry").c_str(), "r");
  if (!f) return g;
  char type[8] = "";
  unsigned long es = 0, ws = 0, oob = 0;
  // The line is taken whole or not at all. "nand 131072 2048 64" passes; an erase size of 65536
  // with a write size of 3 leaves a remainder of 1 and keeps all the defaults. Nonzero sizes also
  // protect the modulo operations on g.es elsewhere.
  if (fscanf(f, "%7s %lu %lu %lu", type, &es, &ws, &oob) == 4 && es > 0 && ws > 0 &&
      es <= (1ul << 24) && ws <= es && es % ws == 0) {
    g.nand = strcmp(type, "nand") == 0;
    g.es = (uint32_t)es;
    g.ws = (uint32_t)ws;
    g.oob = (uint32_t)oob;
  }
  fclose(f);
  return g;
}

// Erase-block starts listed in a side file, one offset a line.
std::vector<uint64_t> block_list(const std::string &file, uint32_t es) {
  std::vector<uint64_t> v;
  FILE *f = fopen(file.c_str(), "r");
  if (!f) return v;
  char line[64];
  while (fgets(line, sizeof line, f)) {
    char *end;
    errno = 0;
    unsigned long long o = strtoull(line, &end, 0);
    // Offsets are rounded down to their block: with 65536-byte blocks 0x12345 becomes 0x10000.
    // Base 0 accepts decimal and hexadecimal, and lines that do not start with a number are
    // skipped.
    if (end != line && errno == 0) v.push_back(o - o % es);
  }
  fclose(f);
  return v;
}

bool listed(const std::string &file, uint64_t off, uint64_t len, uint32_t es) {
  if (len == 0) return false;
  // Both ranges exclude their end. A listed block at 0x10000 of 64 KiB is hit by one byte at
  // 0x1FFFF but not by one at 0x20000.
  for (uint64_t b : block_list(file, es))
    if (b + es > off && b < off + len) return true;
  return false;
}

off_t file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// How many of the n bytes a change of the flash may take before the power
// fails (see "Power cuts" in flash_dev.h). All of them without a cut file.
size_t power_for(const std::string &image, const char *what, uint64_t off, size_t n) {
  // An empty change neither uses up the budget nor appears in the log.
  if (n == 0) return 0;
  std::string dir = dir_of(image);
  int fd = open((dir + "cut").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return n;
  // Several processes may change the flash of one root.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  char text[32] = "";
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  // An empty or unreadable cut file counts as no power left.
  unsigned long long left = got > 0 ? strtoull(text, nullptr, 10) : 0;
  // With 100 left and a change of 4096 bytes, 100 are taken and 0 is stored, so each later change
  // gets nothing until the file is rewritten.
  size_t take = left < n ? (size_t)left : n;
  int len = snprintf(text, sizeof text, "%llu\n", left - take);
  // If the new budget cannot be stored, the change gets no power at all rather than spending bytes
  // that were not counted.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len) take = 0;
  if (FILE *log = fopen((dir + "cut.log").c_str(), "a")) {
    // The last number logged is the budget before this change, not after it.
    fprintf(log, "%s %s %llu %zu %llu\n", what, image.substr(dir.size()).c_str(),
            (unsigned long long)off, n, left);
    fclose(log);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return take;
}

// Writes to an emulated node in a fixed order: bounds, listed failures, power budget, then the
// bytes. A write refused by the first two therefore costs no power.
ssize_t emu_pwrite(int fd, const Emu &e, const void *buf, size_t n, off_t off) {
  Geometry g = geometry_of(e.image);
  off_t size = file_size(fd);
  if (off < 0 || size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (off >= size) {
    errno = ENOSPC;  // a device never grows
    return -1;
  }
  // A write across the end is shortened, as the caller sees from the count: 200 bytes at 900 of a
  // 1000-byte image become 100.
  if ((off_t)n > size - off) n = (size_t)(size - off);
  if (listed(e.image + ".fail", (uint64_t)off, n, g.es)) {
    if (e.kind == Kind::Block && !e.sync) {
      defer_error(fd);  // taken into the cache; the flush fails later
      return (ssize_t)n;
    }
    errno = EIO;
    return -1;
  }
  size_t take = power_for(e.image, "write", (uint64_t)off, n);
  ssize_t done;
  if (e.kind == Kind::Block) {
    done = pwrite(fd, buf, take, off);
    // With take at 0 the power was gone before the block was touched, so its old content stays.
    if (take > 0 && take < n && done == (ssize_t)take) {
      // The cut byte's erase block was being rewritten: the rest of it
      // never came back.
      off_t cut = off + (off_t)take;
      // With 65536-byte blocks, a write at 0 cut after 70000 bytes fills 70000 to 131071 with
      // 0xFF. The end is limited to the image size so that the file does not grow.
      off_t end = std::min<off_t>(cut - cut % g.es + g.es, size);
      std::vector<uint8_t> ff((size_t)(end - cut), 0xFF);
      if (pwrite(fd, ff.data(), ff.size(), cut) != (ssize_t)ff.size()) done = -1;
    }
  } else {
    // Raw flash: programming only clears bits; only an erase sets them.
    std::vector<uint8_t> cur(take);
    // The old bytes are needed for the AND below, so a character node must be open for reading as
    // well as writing.
    if (pread(fd, cur.data(), take, off) != (ssize_t)take) return -1;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    // Old 0xF0 and new 0x3C leave 0x30 in the image.
    for (size_t i = 0; i < take; i++) cur[i] &= src[i];
    done = pwrite(fd, cur.data(), take, off);
  }
  if (done < 0) return -1;
  // A cut write reports an error even though its first bytes have reached the image.
  if (take < n) {
    errno = EIO;
    return -1;
  }
  return done;
}

int emu_mtd_ioctl(int fd, const Emu &e, unsigned long req, void *arg) {
  Geometry g = geometry_of(e.image);
  off_t size = file_size(fd);
  if (!arg || size < 0) {
    errno = EFAULT;
    return -1;
  }
  switch (req) {
    case MEMGETINFO: {
      auto *mi = static_cast<mtd_info_user *>(arg);
      memset(mi, 0, sizeof *mi);
      mi->type = g.nand ? MTD_NANDFLASH : MTD_NORFLASH;
      mi->flags = g.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
      mi->size = (uint32_t)size;
      mi->erasesize = g.es;
      mi->writesize = g.ws;
      mi->oobsize = g.oob;
      return 0;
    }
    case MEMGETBADBLOCK: {
      long long o = *static_cast<long long *>(arg);
      if (o < 0 || o >= size) {
        errno = EINVAL;
        return -1;
      }
      // NOR has no bad blocks here; the range check above still applies to it.
      if (!g.nand) return 0;
      return listed(e.image + ".bad", (uint64_t)o, 1, g.es) ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
      long long o = *static_cast<long long *>(arg);
      if (!g.nand) {
        errno = EOPNOTSUPP;
        return -1;
      }
      if (o < 0 || o >= size) {
        errno = EINVAL;
        return -1;
      }
      // Marking a block costs one unit of the power budget.
      if (power_for(e.image, "mark", (uint64_t)o, 1) < 1) {
        errno = EIO;
        return -1;
      }
      FILE *f = fopen((e.image + ".bad").c_str(), "a");
      if (!f) return -1;
      // The block's start is appended. Marking the same block twice only repeats a line, which
      // does not change what listed returns.
      fprintf(f, "0x%llx\n", (unsigned long long)(o - o % g.es));
      return fclose(f) == 0 ? 0 : -1;
    }
    case MEMERASE: {
      auto *ei = static_cast<erase_info_user *>(arg);
      // Start and length must both be multiples of the erase size: with 64 KiB blocks a start of
      // 0x8000 is refused.
      if (ei->start % g.es || ei->length % g.es || ei->length == 0 ||
          (off_t)ei->start + ei->length > size) {
        errno = EINVAL;
        return -1;
      }
      if (listed(e.image + ".fail", ei->start, ei->length, g.es)) {
        errno = EIO;
        return -1;
      }
      // A cut erase has cleared only its first bytes.
      size_t take = power_for(e.image, "erase", ei->start, ei->length);
      std::vector<uint8_t> ff(take, 0xFF);
      if (pwrite(fd, ff.data(), ff.size(), ei->start) != (ssize_t)ff.size()) return -1;
      if (take < ei->length) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

// ---- the emulated boot-environment device ----

long env_read(void *ctx, uint64_t off, void *buf, size_t len) {
  // The context pointer holds the descriptor number itself, so there is nothing to allocate or
  // free for it.
  return flash_dev_pread((int)(intptr_t)ctx, buf, len, (off_t)off);
}
long env_write(void *ctx, uint64_t off, const void *buf, size_t len) {
  return flash_dev_pwrite((int)(intptr_t)ctx, buf, len, (off_t)off);
}
int env_erase(void *ctx, uint64_t off, uint32_t len) {
  erase_info_user ei{(uint32_t)off, len};
  return flash_dev_ioctl((int)(intptr_t)ctx, MEMERASE, &ei);
}
int env_isbad(void *ctx, uint64_t off) {
  long long o = (long long)off;
  return flash_dev_ioctl((int)(intptr_t)ctx, MEMGETBADBLOCK, &o);
}
int env_markbad(void *ctx, uint64_t off) {
  long long o = (long long)off;
  return flash_dev_ioctl((int)(intptr_t)ctx, MEMSETBADBLOCK, &o);
}

// Finds the partition by name and fills in its size and callbacks. On success the descriptor stays
// open inside out->ctx until env_release closes it; the failure paths leave nothing open.
int env_select(void *, bootenv_flash *out) {
  int idx = nvs_mtd_index(BOOTENV_PARTITION);
  if (idx < 0) return -1;
  char dev[MTD_PATH_LEN];
  snprintf(dev, sizeof dev, "/dev/mtd%d", idx);
  int fd = flash_dev_open(dev, O_RDWR);
  if (fd < 0) return -1;
  mtd_info_user mi;
  if (flash_dev_ioctl(fd, MEMGETINFO, &mi) != 0) {
    flash_dev_close(fd);
    return -1;
  }
  out->name = BOOTENV_PARTITION;
  out->index = idx;
  out->size = mi.size;
  out->erase_size = mi.erasesize;
  out->ctx = (void *)(intptr_t)fd;
  out->read = env_read;
  out->write = env_write;
  out->erase = env_erase;
  out->block_isbad = env_isbad;
  out->block_markbad = env_markbad;
  // The descriptor is a character node, and the emulation defers write errors only for block
  // nodes, so a failed write is reported at once.
  out->sync = nullptr;
  return 0;
}

void env_release(void *, bootenv_flash *f) { flash_dev_close((int)(intptr_t)f->ctx); }
void *env_alloc(size_t n) { return malloc(n); }
void env_free(void *p) { free(p); }

const bootenv_host g_env_host = {nullptr, env_select, env_release, env_alloc, env_free, nullptr};

// The driver's memory between two requests lives in the node's file:
// magic, inited, index, revision, size (big-endian), then the image.
const char kStateMagic[8] = {'G', 'W', 'E', 'N', 'V', '1', '\n', 0};
// Eight bytes of magic and four 32-bit fields.
const size_t kStateHead = 24;

// Restores the core from the node's file. A short, foreign or mismatched file is ignored and
// leaves the core as bootenv_core_load set it up, which is also the case for a new, empty node.
void state_load(int fd, bootenv_core *c) {
  off_t size = file_size(fd);
  if (size < (off_t)kStateHead) return;
  std::vector<uint8_t> s((size_t)size);
  if (pread(fd, s.data(), s.size(), 0) != (ssize_t)s.size()) return;
  if (memcmp(s.data(), kStateMagic, 8) != 0) return;
  uint32_t inited = gw_get_be32(&s[8]);
  int32_t idx = (int32_t)gw_get_be32(&s[12]);
  int32_t rev = (int32_t)gw_get_be32(&s[16]);
  uint32_t esz = gw_get_be32(&s[20]);
  if (esz != (uint32_t)c->env_size || idx < -1 || idx > 1) return;
  c->env_idx = idx;
  c->env_revision = rev;
  // The image is adopted only when the file has exactly the expected length; otherwise just the
  // index and revision are restored.
  if (inited == 1 && s.size() == kStateHead + esz) bootenv_core_adopt(c, &s[kStateHead]);
}

void state_save(int fd, const bootenv_core *c) {
  std::vector<uint8_t> s(kStateHead);
  memcpy(s.data(), kStateMagic, 8);
  gw_put_be32(&s[8], c->inited ? 1 : 0);
  gw_put_be32(&s[12], (uint32_t)(int32_t)c->env_idx);
  gw_put_be32(&s[16], (uint32_t)(int32_t)c->env_revision);
  gw_put_be32(&s[20], (uint32_t)c->env_size);
  if (c->inited) s.insert(s.end(), c->buf, c->buf + c->env_size);
  if (pwrite(fd, s.data(), s.size(), 0) == (ssize_t)s.size()) {
    // Drops what a longer earlier state left behind, since state_load compares the exact length.
    // It runs only after a complete write.
    if (ftruncate(fd, (off_t)s.size()) != 0) perror("ftruncate");
  }
}

int emu_env_ioctl(const Emu &e, unsigned long req, void *arg) {
  // These requests carry a record through arg; the others may come with a null pointer.
  bool with_record = req == ENV_GETENV || req == ENV_SETENV || req == ENV_SETSAVEENV;
  if (with_record && !arg) {
    errno = EFAULT;
    return -1;
  }
  // The driver's memory is written back whatever mode the node was opened
  // in; the module's one lock serves the requests of all processes in turn.
  int fd = open(e.image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return -1;
  }
  bootenv_core c;
  // Stands as the result when the core cannot be loaded.
  int r = -BOOTENV_EFAULT;
  if (bootenv_core_load(&c, &g_env_host, BOOTENV_SIZE_DEFAULT, 0) == 0) {
    state_load(fd, &c);
    r = bootenv_core_ioctl(&c, (unsigned)req, static_cast<EnvIoctl_s *>(arg));
    // Saved even when the request failed, so that whatever it changed in the core carries over to
    // the next one. The lock is still held, which keeps load, request and save together.
    state_save(fd, &c);
    bootenv_core_unload(&c);
  }
  flock(fd, LOCK_UN);
  close(fd);
  // Every failure of the core reaches the caller as EFAULT, whatever its own code was.
  if (r != 0) {
    errno = EFAULT;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" const struct bootenv_host *flash_dev_bootenv_host(void) { return &g_env_host; }

// An empty GW_ROOT counts as unset. The variable is read at each call, but a descriptor keeps the
// behaviour it got when opened, because later calls go by g_fds.
extern "C" int flash_dev_emulated(void) {
  const char *r = getenv("GW_ROOT");
  return r && *r;
}

extern "C" int flash_dev_open(const char *devpath, int flags) {
  char p[PATH_MAX];
  if (!gw_path(p, sizeof p, devpath)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(p, flags | O_CLOEXEC);
  if (fd < 0 || !flash_dev_emulated()) return fd;
  const char *base = strrchr(devpath, '/');
  base = base ? base + 1 : devpath;
  Emu e;
  // The order matters: "mtdblock3" also begins with "mtd" and would be taken for a character node
  // if that test came first. Other names are treated as block devices.
  if (strcmp(base, "bootenv") == 0)
    e.kind = Kind::Env;
  else if (strncmp(base, "mtdblock", 8) == 0)
    e.kind = Kind::Block;
  else if (strncmp(base, "mtd", 3) == 0)
    e.kind = Kind::Char;
  else
    e.kind = Kind::Block;
  char real[PATH_MAX];
  // Links are resolved so that the side files are looked for next to the image itself, not next to
  // the node.
  e.image = realpath(p, real) ? real : p;
  // O_SYNC has several bits on Linux, one of them shared with O_DSYNC, so all of them must be set.
  e.sync = (flags & O_SYNC) == O_SYNC;
  std::lock_guard<std::mutex> l(g_mu);
  g_fds[fd] = e;
  return fd;
}

extern "C" int flash_dev_close(int fd) {
  bool failed = take_deferred(fd);
  {
    std::lock_guard<std::mutex> l(g_mu);
    // Erased before the close: once closed, the number may be reused by another thread, whose new
    // entry would then be lost.
    g_fds.erase(fd);
  }
  int r = close(fd);
  // The descriptor is closed by now; the error only tells of an earlier cached write that failed.
  if (failed && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}

extern "C" int flash_dev_fsync(int fd) {
  // A pending failure is reported in place of the real fsync, and a second call goes through to
  // it.
  if (take_deferred(fd)) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}

extern "C" ssize_t flash_dev_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }

extern "C" off_t flash_dev_lseek(int fd, off_t off, int whence) {
  return lseek(fd, off, whence);
}

extern "C" ssize_t flash_dev_pread(int fd, void *buf, size_t n, off_t off) {
  return pread(fd, buf, n, off);
}

extern "C" ssize_t flash_dev_pwrite(int fd, const void *buf, size_t n, off_t off) {
  Emu e;
  if (!lookup(fd, &e)) return pwrite(fd, buf, n, off);
  return emu_pwrite(fd, e, buf, n, off);
}

extern "C" ssize_t flash_dev_write(int fd, const void *buf, size_t n) {
  Emu e;
  if (!lookup(fd, &e)) return write(fd, buf, n);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  ssize_t w = emu_pwrite(fd, e, buf, n, pos);
  // pwrite leaves the file position alone, so it is moved here by the bytes written. After a
  // failure it stays where it was, even if a cut write changed part of the image.
  if (w > 0) lseek(fd, pos + w, SEEK_SET);
  return w;
}

extern "C" int flash_dev_ioctl(int fd, unsigned long req, void *arg) {
  Emu e;
  if (!lookup(fd, &e)) return ioctl(fd, req, arg);
  if (e.kind == Kind::Env) return emu_env_ioctl(e, req, arg);
  return emu_mtd_ioctl(fd, e, req, arg);
}
