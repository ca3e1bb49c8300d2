// Boot confirmation and kernel-area copy. Boot variables go through the boot
// environment device, the copy through the whole-flash device (on NAND with
// the flash library's bad-block mapping); both are reached through the
// flash library's device seam.
#include "imagesync.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "mtdapi.h"
#include "nvs.h"
#include "nvs_internal.h"

namespace {

const char kEnvDevice[] = "/dev/bootenv";

// Each access opens the device afresh with a zeroed record for the name.
int env_open(EnvIoctl_s *rec, const char *name, const char *value) {
  int fd = flash_dev_open(kEnvDevice, O_RDWR);
  if (fd < 0) {
    puts("imagesync : cannot open env device");
    return -1;
  }
  memset(rec, 0, sizeof *rec);
  snprintf(rec->name, sizeof rec->name, "%s", name);
  if (value) snprintf(rec->value, sizeof rec->value, "%s", value);
  return fd;
}

// get(name): false when the device or the variable cannot be read (said
// unless quiet).
bool env_get(const char *name, std::string *value, bool quiet = false) {
  EnvIoctl_s rec;
  int fd = env_open(&rec, name, nullptr);
  if (fd < 0) return false;
  int r = flash_dev_ioctl(fd, ENV_GETENV, &rec);
  flash_dev_close(fd);
  if (r != 0) {
    if (!quiet) puts("imagesync: ioctl(ENV_GETENV) failed");
    return false;
  }
  rec.value[sizeof rec.value - 1] = '\0';
  *value = rec.value;
  return true;
}

// Hexadecimal text, "0x" allowed, as scanf's %lX reads it.
bool parse_hex(const std::string &text, unsigned long *out) {
  const char *s = text.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\n') s++;
  if (*s == '-' || *s == '+') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 16);
  if (end == s || errno != 0) return false;
  *out = v;
  return true;
}

bool env_get_number(const char *name, unsigned long *out) {
  std::string text;
  return env_get(name, &text) && parse_hex(text, out);
}

bool env_set_save(const char *name, const std::string &value) {
  EnvIoctl_s rec;
  int fd = env_open(&rec, name, value.c_str());
  if (fd < 0) return false;
  bool ok = false;
  if (flash_dev_ioctl(fd, ENV_SETENV, &rec) != 0)
    puts("imagesync: ioctl(ENV_SETENV) failed");
  else if (flash_dev_ioctl(fd, ENV_SAVEENV, nullptr) != 0)
    puts("imagesync: ioctl(ENV_SAVEENV) failed");
  else
    ok = true;
  flash_dev_close(fd);
  return ok;
}

// The whole-flash partition's device path (the character device on NAND,
// the block device otherwise), or "" (reported by the flash library's
// look-up).
std::string whole_flash_device(bool nand) {
  char path[MTD_PATH_LEN];
  if (MtdName2DevicePath("FlashAll", path) != 0) return "";
  const char *digits = path + strlen(path);
  while (digits > path && digits[-1] >= '0' && digits[-1] <= '9') digits--;
  return std::string(nand ? "/dev/mtd" : "/dev/mtdblock") + digits;
}

// One kernel area of the whole flash: plain offsets on the block device, or
// on NAND the flash library's bad-block mapping over the character device,
// which is how the firmware writer laid the area out.
struct Area {
  int fd;
  const mtd_info_user *nand;  // null on NOR
  unsigned long start, size;

  bool read(unsigned long off, unsigned char *buf, size_t n) const {
    long r = nand ? nvs_nand_read(fd, nand, start, (unsigned long long)start + size, off, buf, n)
                  : (long)flash_dev_pread(fd, buf, n, (off_t)(start + off));
    if (r != (long)n) {
      fprintf(stderr, "pread() failed\n");
      return false;
    }
    return true;
  }
  bool write(unsigned long off, const unsigned char *buf, size_t n) const {
    bool ok = nand ? nvs_nand_write(fd, nand, start, (unsigned long long)start + size, off, buf, n,
                                    "imagesync") == 0
                   : flash_dev_pwrite(fd, buf, n, (off_t)(start + off)) == (ssize_t)n &&
                         flash_dev_fsync(fd) == 0;
    if (!ok) fprintf(stderr, "pwrite() failed\n");
    return ok;
  }
};

// Size of the area from start to its end variable (inclusive); without one,
// to the end of the flash.
unsigned long area_size(unsigned long start, const char *end_var, unsigned long flash_size) {
  unsigned long size = flash_size > start ? flash_size - start : 0;
  unsigned long end = 0;
  std::string text;
  if (env_get(end_var, &text, true) && parse_hex(text, &end)) {
    end &= IMAGESYNC_ADDR_MASK;
    if (end >= start && end - start + 1 < size) size = end - start + 1;
  }
  return size;
}

}  // namespace

extern "C" int do_copy_firmware(int fd, int nand, unsigned long src, unsigned long src_area,
                                unsigned long length, unsigned long dst, unsigned long dst_area) {
  if (src % IMAGESYNC_SECTOR) {
    fprintf(stderr, "src_addr is not at sector boundary\n");
    return -1;
  }
  if (dst % IMAGESYNC_SECTOR) {
    fprintf(stderr, "dst_addr is not at sector boundary\n");
    return -1;
  }
  unsigned long blocks = length / IMAGESYNC_SECTOR + (length % IMAGESYNC_SECTOR ? 1 : 0);
  // The last sector goes whole, so both areas must hold every sector.
  if (blocks > dst_area / IMAGESYNC_SECTOR) {
    fprintf(stderr, "len(0x%08lX) is beyond the destination area (0x%08lX bytes)\n", length,
            dst_area);
    return -1;
  }
  if (blocks > src_area / IMAGESYNC_SECTOR) {
    fprintf(stderr, "len(0x%08lX) is beyond the source area (0x%08lX bytes)\n", length, src_area);
    return -1;
  }
  // What each side can touch: whole sectors on NOR; on NAND the bad-block
  // mapping may reach up to the area's end. A write over what is still to be
  // read would destroy the only good image.
  const unsigned long src_span = nand ? src_area : blocks * IMAGESYNC_SECTOR;
  const unsigned long dst_span = nand ? dst_area : blocks * IMAGESYNC_SECTOR;
  if (src < dst + dst_span && dst < src + src_span) {
    fprintf(stderr, "src(0x%08lX-0x%08lX) and dst(0x%08lX-0x%08lX) overlap\n", src,
            src + src_span - 1, dst, dst + dst_span - 1);
    return -1;
  }
  mtd_info_user mi;
  if (nand && (flash_dev_ioctl(fd, MEMGETINFO, &mi) != 0 || !nvs_nand_geometry_ok(&mi))) {
    fprintf(stderr, "Unknown flash (not normal NAND)\n");
    return -1;
  }
  const Area from{fd, nand ? &mi : nullptr, src, src_area}, to{fd, nand ? &mi : nullptr, dst, dst_area};
  // NAND is written an erase block at a time, so no block is erased twice.
  size_t chunk = nand && mi.erasesize > IMAGESYNC_SECTOR ? mi.erasesize : IMAGESYNC_SECTOR;
  unsigned char *rbuf = static_cast<unsigned char *>(malloc(chunk));
  unsigned char *cbuf = static_cast<unsigned char *>(malloc(IMAGESYNC_SECTOR));
  if (!rbuf || !cbuf) {
    fprintf(stderr, "read_buf alloc failed\n");
    free(rbuf);
    free(cbuf);
    return -1;
  }
  fprintf(stderr, "%lu blocks\n", blocks);
  fprintf(stderr, "comparing.\n");
  int result = 1;
  unsigned long left = length;
  for (unsigned long b = 0; b < blocks && result == 1; b++) {
    unsigned long off = b * IMAGESYNC_SECTOR;
    if (!from.read(off, rbuf, IMAGESYNC_SECTOR) || !to.read(off, cbuf, IMAGESYNC_SECTOR)) {
      result = -1;
      break;
    }
    unsigned long n = left < IMAGESYNC_SECTOR ? left : IMAGESYNC_SECTOR;
    if (memcmp(rbuf, cbuf, n) != 0) {
      fprintf(stderr, "compare failed, copy the firmware..\n");
      result = 0;
    }
    left -= n;
  }
  if (result == 1) fprintf(stderr, "firmware's are identical, no need to copy.\n");
  if (result == 0) {
    const unsigned long total = blocks * IMAGESYNC_SECTOR;
    for (unsigned long off = 0; off < total; off += chunk) {
      size_t n = total - off < chunk ? total - off : chunk;
      if (!from.read(off, rbuf, n) || !to.write(off, rbuf, n)) {
        result = -1;
        break;
      }
      fprintf(stderr, ".");
    }
    if (result == 0) fprintf(stderr, "\n");
  }
  free(rbuf);
  free(cbuf);
  return result;
}

extern "C" int copy_firmware(void) {
  unsigned long image = 0;
  if (!env_get_number("f_image_num", &image)) image = 0;
  const bool second = image & 1;
  const char *src_addr_var = second ? "f_kernel2_addr" : "f_kernel_addr";
  const char *src_end_var = second ? "f_kernel2_end" : "f_kernel_end";
  const char *src_size_var = second ? "f_kernel2_size" : "f_kernel_size";
  const char *dst_addr_var = second ? "f_kernel_addr" : "f_kernel2_addr";
  const char *dst_end_var = second ? "f_kernel_end" : "f_kernel2_end";
  const char *dst_size_var = second ? "f_kernel_size" : "f_kernel2_size";

  unsigned long src = 0, dst = 0, len = 0;
  std::string len_text;
  if (!env_get_number(src_addr_var, &src) || !env_get_number(dst_addr_var, &dst) ||
      !env_get(src_size_var, &len_text))
    return -1;
  if (!parse_hex(len_text, &len)) return -1;
  fprintf(stderr, "copy operation started: from: 0x%08X, to: 0x%08X, len: 0x%08X\n", (unsigned)src,
          (unsigned)dst, (unsigned)len);
  src &= IMAGESYNC_ADDR_MASK;
  dst &= IMAGESYNC_ADDR_MASK;
  len &= IMAGESYNC_ADDR_MASK;

  // NAND is reached through its character device, whose reads and writes
  // the flash library maps around bad blocks; NOR through the block device.
  const int nand = GetBootFlashType() == 1;
  std::string dev = whole_flash_device(nand);
  if (dev.empty()) return -1;
  int fd = flash_dev_open(dev.c_str(), O_RDWR);
  if (fd < 0) {
    perror(dev.c_str());
    return -1;
  }
  off_t flash = flash_dev_lseek(fd, 0, SEEK_END);
  unsigned long flash_size = flash > 0 ? (unsigned long)flash : 0;
  const unsigned long src_area = area_size(src, src_end_var, flash_size);
  const unsigned long dst_area = area_size(dst, dst_end_var, flash_size);
  fprintf(stderr, "copy operation started: from: 0x%08X, to: 0x%08X, len: 0x%08X\n", (unsigned)src,
          (unsigned)dst, (unsigned)len);
  int r = do_copy_firmware(fd, nand, src, src_area, len, dst, dst_area);
  int result = 0;
  if (r < 0) {
    fprintf(stderr, "%s-%d: do_copy_firmware() failed\n", "copy_firmware", 384);
    result = -1;
  } else if (r == 0 && !env_set_save(dst_size_var, len_text)) {
    fprintf(stderr, "%s-%d: setsaveenv(%s=%s) failed\n", "copy_firmware", 393, dst_size_var,
            len_text.c_str());
    result = -1;
  }
  if (flash_dev_close(fd) != 0 && result == 0) {
    fprintf(stderr, "%s: close failed\n", dev.c_str());
    result = -1;
  }
  return result;
}

extern "C" int imagesync_run(const ImagesyncOps_s *ops) {
  ops->detach();
  ops->wait_uptime(10);
  puts("imagesync : boot success confirmed");
  if (!env_set_save("boot_flag", "success")) {
    puts("imagesync : setsaveenv(boot_flag) failed");
    fflush(stdout);
    return -1;
  }
  ops->wait_uptime(10);
  puts("imagesync : fw copy start");
  int r = copy_firmware();
  if (r != 0) puts("copy_firmware() failed");
  fflush(stdout);
  return r == 0 ? 0 : -1;
}
