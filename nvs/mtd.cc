// MTD access: partition look-up, partition reads and writes, the flash
// lock, the flash type and board data from the boot environment.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>


#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "gw/root.h"
#include "mtdapi.h"
#include "nvs.h"
#include "nvs_internal.h"

namespace {

// Holds -1 for unknown, 0 for NOR and 1 for NAND.
int g_flash_type = -1;  // cached once known; never cached while unknown

// Next good block at or after phys below limit: its start, -2 when there
// is none, -1 when the bad-block query fails. who names the caller in the
// messages (none: quiet).
long long next_good(int fd, const mtd_info_user &mi, unsigned long long phys,
                    unsigned long long limit, const char *who) {
  // phys has to start on an erase block, since the loop moves in whole blocks and asks about each
  // start. A block that would cross limit is not used.
  for (; phys + mi.erasesize <= limit; phys += mi.erasesize) {
    long long o = (long long)phys;
    int r = flash_dev_ioctl(fd, MEMGETBADBLOCK, &o);
    if (r < 0) {
      fprintf(stderr, "%s-%d: ioctl(MEMGETBADBLOCK) failed\n", who ? who : "nvs", __LINE__);
      return -1;
    }
    if (r == 0) return (long long)phys;
    if (who)
      fprintf(stderr, "%s-%d: Bad block at %x from %x will be skipped\n", who, __LINE__,
              (unsigned)phys, (unsigned)phys);
  }
  return -2;
}

// Retires a block that failed; unmarked it would be read as if it held data.
bool retire(int fd, unsigned long long phys) {
  long long o = (long long)phys;
  return flash_dev_ioctl(fd, MEMSETBADBLOCK, &o) == 0;
}

// Programs one erased block from blk, page by page with read-back; pages
// that are all 0xFF stay erased.
bool program_block(int fd, const mtd_info_user &mi, unsigned long long phys,
                   const unsigned char *blk, unsigned char *page, const char *who) {
  // Expects the block to be freshly erased, which is why a blank page can be left out: it already
  // reads as 0xFF. With 2048-byte pages and a 0x20000-byte block, 5000 bytes of data touch pages 0
  // to 2 and the other 61 are skipped.
  for (unsigned pg = 0; pg < mi.erasesize; pg += mi.writesize) {
    const unsigned char *src = blk + pg;
    bool blank = true;
    for (unsigned i = 0; i < mi.writesize && blank; i++) blank = src[i] == 0xFF;
    if (blank) continue;
    // page is scratch space for the read-back. The first page that fails ends the block, and
    // nvs_nand_write then retires it and puts its data elsewhere.
    if (!nvs_nand_page_write(fd, &mi, phys + pg, src, page, who)) {
      fprintf(stderr, "%s-%d: mtdoffset: 0x%x, blockstart: 0x%x, rewind_bytes: 0x%x\n", who,
              __LINE__, (unsigned)(phys + pg), (unsigned)phys, pg);
      return false;
    }
  }
  return true;
}

// Reading needs only a non-zero erase size, by which nvs_nand_read divides; the stricter geometry
// test is for writing, which goes page by page.
int nand_read(int fd, void *buf, unsigned off, unsigned size) {
  mtd_info_user mi;
  if (flash_dev_ioctl(fd, MEMGETINFO, &mi) != 0 || mi.erasesize == 0) return -1;
  return (int)nvs_nand_read(fd, &mi, 0, mi.size, off, buf, size);
}

// All or nothing for the caller: len when everything was written, otherwise -1, even if some
// blocks were already changed.
int nand_write(int fd, const unsigned char *data, unsigned off, unsigned len) {
  mtd_info_user mi;
  if (flash_dev_ioctl(fd, MEMGETINFO, &mi) != 0) {
    fprintf(stderr, "%s-%d: ioctl(MEMGETINFO) failed\n", "__mtd_write", __LINE__);
    return -1;
  }
  if (!nvs_nand_geometry_ok(&mi)) {
    fprintf(stderr, "%s-%d: Unknown flash (not normal NAND)\n", "__mtd_write", __LINE__);
    return -1;
  }
  size_t left = nvs_nand_write(fd, &mi, 0, mi.size, off, data, len, "__mtd_write");
  if (left > 0) {
    fprintf(stderr, "%s-%d: Data was only partially written due to error\n", "__mtd_write",
            __LINE__);
    return -1;
  }
  return (int)len;
}

// The name is looked up again on each call. A failed look-up gives -1 whatever its own code was,
// while MtdRead's results, including its -2, pass through.
int part_read(const char *name, void *buf, unsigned off, unsigned size) {
  char path[MTD_PATH_LEN];
  if (MtdName2DevicePath(name, path) != 0) return -1;
  return MtdRead(path, buf, off, size);
}

int part_write(const char *name, const void *data, unsigned off, unsigned len) {
  char path[MTD_PATH_LEN];
  if (MtdName2DevicePath(name, path) != 0) return -1;
  return MtdWrite(path, data, off, len);
}

// One ENV_GETENV on an open environment device, which it closes.
char *env_fetch(int fd, const char *name) {
  // The descriptor is closed whether or not the variable was found, so the caller must not use it
  // again. The string is the caller's to free.
  char *v = nvs_env_get(fd, name);
  flash_dev_close(fd);
  return v;
}

}  // namespace

extern "C" {

// Accepts three pairs of page and spare size: 256 with 8, 512 with 16 and 2048 with 64. The pair
// is tested first, so the modulo cannot divide by zero, and the erase size has its own test
// because 0 would pass the modulo.
int nvs_nand_geometry_ok(const struct mtd_info_user *mi) {
  bool known = (mi->oobsize == 16 && mi->writesize == 512) ||
               (mi->oobsize == 8 && mi->writesize == 256) ||
               (mi->oobsize == 64 && mi->writesize == 2048);
  return known && mi->erasesize > 0 && mi->erasesize % mi->writesize == 0;
}

// Returns 1 only when the page reads back as written. back must hold writesize bytes and is
// overwritten.
int nvs_nand_page_write(int fd, const struct mtd_info_user *mi, unsigned long long off,
                        const unsigned char *page, unsigned char *back, const char *who) {
  const int kTries = 3;  // read-back failures before the page counts as failed
  for (int t = 0; t < kTries; t++) {
    // A failed write gives up at once; the tries are for pages that were written but could not be
    // read back or did not match.
    if (flash_dev_pwrite(fd, page, mi->writesize, (off_t)off) != (ssize_t)mi->writesize) {
      fprintf(stderr, "%s-%d: pwrite failed\n", who, __LINE__);
      return 0;
    }
    if (flash_dev_pread(fd, back, mi->writesize, (off_t)off) != (ssize_t)mi->writesize)
      fprintf(stderr, "%s-%d: pread failed\n", who, __LINE__);
    else if (memcmp(back, page, mi->writesize) != 0)
      fprintf(stderr, "%s-%d: Compare failed at 0x%x!\n", who, __LINE__, (unsigned)off);
    else
      return 1;
  }
  return 0;
}

// Turns a logical block number into a flash position by counting good blocks from base. With
// 0x20000-byte blocks, base 0 and a bad block at 0x20000, logical block 0 is at 0, block 1 at
// 0x40000 and block 2 at 0x60000. No block left and a failed query both give -1.
long long nvs_nand_block(int fd, const struct mtd_info_user *mi, unsigned long long base,
                         unsigned long long limit, unsigned long long lb, const char *who) {
  long long phys = (long long)base;
  for (unsigned long long i = 0;; i++) {
    // who is passed on only for the wanted block, so bad blocks further down are not reported on
    // each call.
    phys = next_good(fd, *mi, (unsigned long long)phys, limit, i == lb ? who : nullptr);
    if (phys < 0 || i == lb) return phys < 0 ? -1 : phys;
    phys += mi->erasesize;
  }
}

// Returns the bytes read, which may be fewer than n when the good blocks run out or a read falls
// short. The result is 0 if no first block is found, and -1 if the very first read fails.
long nvs_nand_read(int fd, const struct mtd_info_user *mi, unsigned long long base,
                   unsigned long long limit, unsigned long long off, void *buf, size_t n) {
  unsigned char *b = static_cast<unsigned char *>(buf);
  long total = 0;
  long long phys = n ? nvs_nand_block(fd, mi, base, limit, off / mi->erasesize, nullptr) : 0;
  // Only the first block is entered part way. For offset 0x21000 and 0x20000-byte blocks, reading
  // starts 0x1000 into logical block 1 and takes at most 0x1F000 bytes there.
  size_t in = (size_t)(off % mi->erasesize);
  while (n > 0 && phys >= 0) {
    size_t chunk = mi->erasesize - in < n ? mi->erasesize - in : n;
    ssize_t r = flash_dev_pread(fd, b, chunk, (off_t)((unsigned long long)phys + in));
    if (r < 0) return total > 0 ? total : -1;
    total += r;
    if ((size_t)r < chunk) break;
    b += r;
    n -= chunk;
    in = 0;
    // The next block is looked up only while bytes are still wanted, so a read that ends exactly
    // at the last block needs no block after it.
    if (n > 0) phys = next_good(fd, *mi, (unsigned long long)phys + mi->erasesize, limit, nullptr);
  }
  return total;
}

// Returns the number of bytes not written, so 0 means success and len means nothing was stored.
// Offsets are counted in good blocks just as in nvs_nand_read, so data is found again at the
// offset it was written to.
size_t nvs_nand_write(int fd, const struct mtd_info_user *mi, unsigned long long base,
                      unsigned long long limit, unsigned long long off, const unsigned char *data,
                      size_t len, const char *who) {
  unsigned char *blk = static_cast<unsigned char *>(malloc(mi->erasesize));
  if (!blk) {
    fprintf(stderr, "%s-%d: writebuf alloc() failed\n", who, __LINE__);
    return len;
  }
  unsigned char *page = static_cast<unsigned char *>(calloc(1, mi->writesize));
  if (!page) {
    fprintf(stderr, "%s-%d: readbuf calloc() failed\n", who, __LINE__);
    free(blk);
    return len;
  }
  size_t left = len;
  size_t in = (size_t)(off % mi->erasesize);
  long long phys = len ? nvs_nand_block(fd, mi, base, limit, off / mi->erasesize, who) : 0;
  while (left > 0 && phys >= 0) {
    // With 0x20000-byte blocks, offset 0x1F000 and length 0x3000, the first pass stores 0x1000
    // bytes at the end of one block and the second stores 0x2000 at the start of the next good
    // one.
    size_t n = mi->erasesize - in < left ? mi->erasesize - in : left;
    // An unaligned start keeps the rest of its block; otherwise the bytes
    // after the data stay erased (0xFF), as page padding.
    if (in != 0) {
      if (flash_dev_pread(fd, blk, mi->erasesize, (off_t)phys) != (ssize_t)mi->erasesize) {
        fprintf(stderr, "%s-%d: pread failed\n", who, __LINE__);
        break;
      }
    } else {
      memset(blk, 0xFF, mi->erasesize);
    }
    // The block's full new contents must be ready in memory before the erase below, which wipes
    // the block as a whole.
    memcpy(blk + in, data, n);
    erase_info_user ei{(uint32_t)phys, mi->erasesize};
    bool ok = flash_dev_ioctl(fd, MEMERASE, &ei) == 0;
    if (!ok)
      fprintf(stderr, "%s-%d: Erase failed @ 0x%x by 0x%x/%d\n", who, __LINE__, (unsigned)phys,
              mi->erasesize, mi->erasesize);
    else
      ok = program_block(fd, *mi, (unsigned long long)phys, blk, page, who);
    if (!ok) {
      // Marked bad, the block is skipped by every reader and writer, and
      // this block's data goes to the next good one.
      fprintf(stderr, "%s-%d: Erasing failed write from %08lx-%08lx\n", who, __LINE__,
              (unsigned long)phys, (unsigned long)(phys + mi->erasesize - 1));
      // A bad block that cannot be marked must stop the write: readers would still count it as
      // good, and all data after it would appear one block off.
      if (!retire(fd, (unsigned long long)phys)) {
        fprintf(stderr, "%s-%d: MEMERASE failed\n", who, __LINE__);
        break;
      }
    } else {
      // data and left move on only after a block has succeeded, so a failed block's bytes are
      // taken again for the next one.
      data += n;
      left -= n;
      in = 0;
    }
    if (left > 0) phys = next_good(fd, *mi, (unsigned long long)phys + mi->erasesize, limit, who);
  }
  free(page);
  free(blk);
  return left;
}

// Returns a copy that the caller frees, or null when the name is null or too long or the driver
// refuses the request.
char *nvs_env_get(int fd, const char *name) {
  EnvIoctl_s rec;
  memset(&rec, 0, sizeof rec);
  // A cut name would read another variable.
  if (!name || strlen(name) >= sizeof rec.name) return nullptr;
  // No terminator is copied; the cleared record supplies it, as the name is shorter than its
  // field.
  memcpy(rec.name, name, strlen(name));
  if (flash_dev_ioctl(fd, ENV_GETENV, &rec) != 0) return nullptr;
  // Ends the value by force, so that strdup cannot run past the record.
  rec.value[sizeof rec.value - 1] = 0;
  return strdup(rec.value);
}

// Waits until any other holder lets go, then returns the descriptor that FlashUnlock needs. The
// lock belongs to this one open of the file, so a caller already holding it would wait for itself;
// MtdRead and MtdWrite take it and must not be called with it held.
int FlashLock(void) {
  char p[PATH_MAX];
  int fd = gw_path(p, sizeof p, FLASH_LOCK_FILE) ? open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0755) : -1;
  if (fd < 0) {
    fprintf(stderr, "\n\n!!!!!!! [%s:%d] cannot open flash locking file !!!!!!\n\n", __FILE__,
            __LINE__);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which is then simply taken up again.
    if (errno == EINTR) continue;
    printf("\n\n!!!!!!! [%s:%d] cannot lock flash !!!!!!\n\n", __FILE__, __LINE__);
    close(fd);
    return -1;
  }
  return fd;
}

void FlashUnlock(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

// Gives 1 when flashboot contains "nand", 0 for any other value and -1 when it cannot be read. A
// failure is not remembered, so the next call tries again.
int nvs_flash_type(void) {
  if (g_flash_type >= 0) return g_flash_type;
  char *v = envgetenv("flashboot");
  if (!v) return -1;
  g_flash_type = strstr(v, "nand") ? 1 : 0;
  free(v);
  return g_flash_type;
}

// Makes the next nvs_flash_type call read the boot environment again.
void nvs_flash_type_forget(void) { g_flash_type = -1; }

// Unlike nvs_flash_type this never reports "unknown", so code that must tell NOR from a failed
// look-up, as __mtd_write does, calls the other one.
int GetBootFlashType(void) {
  int t = nvs_flash_type();
  if (t < 0) {
    fprintf(stderr, "%s-%d: envgetenv(flashboot) failed! Using default flash type (NOR)\n",
            "GetBootFlashType", __LINE__);
    return 0;
  }
  return t;
}

// Prefers the device copy in /var/dev and falls back to /dev. The caller frees the result; null
// means failure.
char *envgetenv(const char *name) {
  int fd = flash_dev_open("/var/dev/bootenv", O_RDWR);
  if (fd < 0) fd = flash_dev_open("/dev/bootenv", O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "%s():%d cannot open env device\n", "envgetenv", __LINE__);
    return nullptr;
  }
  char *v = env_fetch(fd, name);
  if (!v) fprintf(stderr, "%s():%d ioctl(ENV_GETENV) failed\n", "envgetenv", __LINE__);
  return v;
}

// A failure still yields an allocated string where envgetenv would return null, so callers free
// the result the same way in both cases.
char *NVSBSDGet(const char *name) {
  int fd = flash_dev_open("/dev/bootenv", O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "env_fs open failed\n");
    return strdup("");
  }
  char *v = env_fetch(fd, name);
  if (!v) {
    fprintf(stderr, "getenv(%s); failed\n", name ? name : "");
    return strdup("");
  }
  return v;
}

char *BSDGet(const char *name) { return NVSBSDGet(name); }

// Returns the partition's number, or -1 when the table cannot be opened, -2 when no line matches,
// -3 to -5 when the matching line has no readable number and -6 when the number is above 10.
int nvs_mtd_index(const char *name) {
  char p[PATH_MAX];
  FILE *f = gw_path(p, sizeof p, "/proc/mtd") ? fopen(p, "r") : nullptr;
  if (!f) {
    perror("open()");
    return -1;
  }
  size_t nl = strlen(name);
  char line[512];
  int result = -2;
  while (fgets(line, sizeof line, f)) {
    // strstr finds an empty name in every line, so it is turned away here and gives -2.
    if (nl == 0) break;
    const char *hit = strstr(line, name);
    if (!hit || hit == line) continue;
    char before = hit[-1], after = hit[nl];
    // The name must stand alone between blanks or quotes, so looking for Config does not hit an
    // entry called "Config2". Only the first occurrence in a line is tried.
    if (before != ' ' && before != '"') continue;
    if (after && after != ' ' && after != '"' && after != '\r' && after != '\n') continue;
    const char *m = strstr(line, "mtd");
    if (!m) {
      result = -3;
      break;
    }
    const char *colon = strchr(m + 3, ':');
    if (!colon) {
      result = -4;
      break;
    }
    if (colon == m + 3) {
      result = -5;
      break;
    }
    long v = 0;
    for (const char *d = m + 3; d < colon; d++) {
      if (*d < '0' || *d > '9') {
        v = -1;
        break;
      }
      // Growth stops once v has reached 1000, so it stays at 9999 or less and a long row of digits
      // cannot overflow it.
      if (v < 1000) v = v * 10 + (*d - '0');
    }
    if (v == -1)
      result = -5;
    else
      result = v > 10 ? -6 : (int)v;
    break;
  }
  fclose(f);
  return result;
}

// out must hold MTD_PATH_LEN bytes and is left alone on failure, when the look-up's negative code
// is returned. Index 2 gives /dev/mtd2 on NAND and /dev/mtdblock2 otherwise, including when the
// flash type is unknown.
int MtdName2DevicePath(const char *name, char *out) {
  int n = nvs_mtd_index(name);
  if (n < 0) return n;
  snprintf(out, MTD_PATH_LEN, GetBootFlashType() == 1 ? "/dev/mtd%d" : "/dev/mtdblock%d", n);
  return 0;
}

// Holds the flash lock from before the open until the read is done, and each way out gives it
// back. Returns the bytes read, -1 on most failures and -2 when the seek fails.
int MtdRead(const char *path, void *buf, unsigned int offset, unsigned int size) {
  int lock = FlashLock();
  if (lock < 0) return -1;
  int fd = flash_dev_open(path, O_RDONLY | O_SYNC);
  if (fd < 0) {
    FlashUnlock(lock);
    fprintf(stderr, "%s():%d open(%s) failed: %s\n", "MtdRead", __LINE__, path, strerror(errno));
    return -1;
  }
  int r;
  // An unknown type (-1) takes the plain seek and read below; only writing refuses it.
  if (nvs_flash_type() == 1) {
    r = nand_read(fd, buf, offset, size);
  } else if (flash_dev_lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
    FlashUnlock(lock);
    fprintf(stderr, "%s():%d lseek(%d) failed: %s\n", "MtdRead", __LINE__, (int)offset,
            strerror(errno));
    flash_dev_close(fd);
    return -2;
  } else {
    r = (int)flash_dev_read(fd, buf, size);
  }
  flash_dev_close(fd);
  FlashUnlock(lock);
  return r;
}

int MtdWrite(const char *path, const void *data, unsigned int offset, unsigned int length) {
  int lock = FlashLock();
  if (lock < 0) return -1;
  int fd = flash_dev_open(path, O_RDWR | O_SYNC);
  if (fd < 0) {
    fprintf(stderr, "%s():%d open(%s) failed: %s\n", "MtdWrite", __LINE__, path, strerror(errno));
    FlashUnlock(lock);
    return -1;
  }
  // The lock is taken here because __mtd_write itself takes none.
  int r = __mtd_write(fd, data, offset, length);
  FlashUnlock(lock);
  flash_dev_close(fd);
  return r;
}

// Works on a descriptor that the caller opened and closes. On NAND it returns the full length or
// -1; on NOR it hands back what the write returned, so callers should compare that with the
// length.
int __mtd_write(int fd, const void *data, unsigned int offset, unsigned int length) {
  // Writing NOR-style to NAND would skip the erase: refuse when unknown.
  int type = nvs_flash_type();
  if (type < 0) {
    fprintf(stderr, "%s-%d: flash type unknown, write refused\n", "__mtd_write", __LINE__);
    return -1;
  }
  if (type == 1) return nand_write(fd, static_cast<const unsigned char *>(data), offset, length);
  if (flash_dev_lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
    fprintf(stderr, "%s():%d lseek(%d) failed: %s\n", "__mtd_write", __LINE__, (int)offset,
            strerror(errno));
    return -1;
  }
  return (int)flash_dev_write(fd, data, length);
}

int NVSConfigRead(void *buf, unsigned int offset, unsigned int size) {
  return part_read("Config", buf, offset, size);
}
int NVSASDRead(void *buf, unsigned int offset, unsigned int size) {
  return part_read("ASD", buf, offset, size);
}
// On NAND the offset counts good blocks from the start of the device. With one bad block lower
// down and 0x20000-byte blocks, offset 0x40000 is physically at 0x60000, whereas the firmware
// writer starts each area at its physical address.
int NVSFlashAllRead(void *buf, unsigned int offset, unsigned int size) {
  return part_read("FlashAll", buf, offset, size);
}
int NVSConfigWrite(const void *data, unsigned int offset, unsigned int length) {
  return part_write("Config", data, offset, length);
}
int NVSASDWrite(const void *data, unsigned int offset, unsigned int length) {
  return part_write("ASD", data, offset, length);
}
int NVSFlashAllWrite(const void *data, unsigned int offset, unsigned int length) {
  return part_write("FlashAll", data, offset, length);
}

}  // extern "C"
