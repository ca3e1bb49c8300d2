// The firmware writer: checks an image whole, then puts each section into
// its flash area of the whole-flash device (bounds from the boot
// environment), alternating the kernel between two areas, and switches the
// boot variables only once every section is in place.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "fwimage.h"
#include "gw/root.h"
#include "mtdapi.h"
#include "nvs_internal.h"

namespace {

// Keeps the low 27 bits of a boot environment address, which turns a mapped address into an offset
// on the whole-flash device: 0x90020000 becomes 0x20000.
const uint32_t kAreaMask = 0x7FFFFFF;

// ---- the boot environment on an open descriptor ----

bool env_get(int fd, const std::string &name, std::string *value) {
  // The string is this caller's to free, so it is copied out first. On failure *value keeps what
  // it held.
  char *v = nvs_env_get(fd, name.c_str());
  if (!v) return false;
  *value = v;
  free(v);
  return true;
}

// Sets one variable through the driver. Saving is a separate step: fwupgrade_switch_boot issues
// ENV_SAVEENV after its last env_set.
bool env_set(int fd, const std::string &name, const std::string &value) {
  EnvIoctl_s rec;
  memset(&rec, 0, sizeof rec);
  snprintf(rec.name, sizeof rec.name, "%.511s", name.c_str());
  snprintf(rec.value, sizeof rec.value, "%.511s", value.c_str());
  return flash_dev_ioctl(fd, ENV_SETENV, &rec) == 0;
}

// f_image_num as a number; missing or unreadable counts as 0.
unsigned long image_num(int fd) {
  std::string v;
  unsigned long n = 0;
  // A failed env_get skips the sscanf and leaves n at 0. As 0 is even, a board without the
  // variable gets its first kernel in kernel2.
  if (env_get(fd, "f_image_num", &v) && sscanf(v.c_str(), "%lu", &n) != 1) n = 0;
  return n;
}

// The whole-flash partition's device copy in /var/dev: 0, or -4 .. -6.
int flashall_device(int nand, char *dev, size_t n) {
  // Returns -4 when the table cannot be opened, -5 when it has no header line and -6 when no entry
  // matches.
  char p[PATH_MAX];
  FILE *f = gw_path(p, sizeof p, "/proc/mtd") ? fopen(p, "r") : nullptr;
  if (!f) {
    fprintf(stderr, "fopen(/proc/mtd, r); failed\n");
    return -4;
  }
  char line[512];
  if (!fgets(line, sizeof line, f)) {
    fprintf(stderr, "can not skip first line\n");
    fclose(f);
    return -5;
  }
  int r = -6;
  while (fgets(line, sizeof line, f)) {
    unsigned idx, size, es;
    char name[256];
    // The name is read with its quotes, hence the quoted text in the comparison below. A line that
    // does not parse ends the search with -6.
    if (sscanf(line, "mtd%u:%x%x%255s", &idx, &size, &es, name) != 4) break;
    if (strcmp(name, "\"FlashAll\"") == 0) {
      fprintf(stderr, "got %s mtd(%d)\n", name, (int)idx);
      // NAND needs the character device for its erase and bad-block ioctls; NOR goes through the
      // block device. Index 3 gives /var/dev/mtd3 or /var/dev/mtdblock3.
      snprintf(dev, n, nand ? "/var/dev/mtd%u" : "/var/dev/mtdblock%u", idx);
      r = 0;
      break;
    }
  }
  if (r != 0) fprintf(stderr, "could not find flash mtd device\n");
  fclose(f);
  return r;
}

// Good bytes of the area [start, limit), or -1 when the bad-block query fails.
long long nand_room(int fd, const mtd_info_user &mi, uint64_t start, uint64_t limit) {
  long long room = 0;
  // Only blocks that fit whole below limit count. With 0x20000-byte blocks, the area 0x20000 to
  // 0x80000 has three; if one is bad, the room is 0x40000.
  for (uint64_t b = start; b + mi.erasesize <= limit; b += mi.erasesize) {
    long long o = (long long)b;
    int bad = flash_dev_ioctl(fd, MEMGETBADBLOCK, &o);
    if (bad < 0) return -1;
    if (bad == 0) room += mi.erasesize;
  }
  return room;
}

// Checks all it can before the first erase, so that data too long for the area leaves the old
// contents in place. limit is exclusive; a failure gives a negative code and the descriptor is
// closed on the way out.
int write_nand(const char *dev, uint64_t start, uint64_t limit, const uint8_t *data,
               uint32_t length) {
  int fd = flash_dev_open(dev, O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "%s-%d: %s\n", "fwupgrade_write_mtd", __LINE__, dev);
    return -11;
  }
  mtd_info_user mi;
  int r = 0;
  if (flash_dev_ioctl(fd, MEMGETINFO, &mi) != 0) {
    fprintf(stderr, "%s-%d: ioctl(%s) failed\n", "fwupgrade_write_mtd", __LINE__, dev);
    r = -12;
  } else if (!nvs_nand_geometry_ok(&mi)) {
    fprintf(stderr, "%s-%d: Unknown flash (not normal NAND)\n", "fwupgrade_write_mtd", __LINE__);
    r = -1;
  } else if (start % mi.erasesize != 0) {
    fprintf(stderr, "%s-%d: area start 0x%x not on an erase block\n", "fwupgrade_write_mtd",
            __LINE__, (unsigned)start);
    r = -10;
  } else {
    // An area may be given as reaching past the device; the block queries must stay inside it.
    if (limit > mi.size) limit = mi.size;
    long long room = nand_room(fd, mi, start, limit);
    // A room of -1 is not refused here: nvs_nand_write asks about the blocks again and stops by
    // itself if the query still fails. Blocks that go bad during the write also use up room, which
    // ends in -19.
    if (room >= 0 && room < (long long)length) {
      fprintf(stderr, "%s-%d: len(%u) > good bytes of the area(%lld)\n", "fwupgrade_write_mtd",
              __LINE__, length, room);
      r = -10;
    } else if (nvs_nand_write(fd, &mi, start, limit, 0, data, length, "fwupgrade_write_mtd") !=
               0) {
      fprintf(stderr, "%s-%d: Data was only partially written due to error\n",
              "fwupgrade_write_mtd", __LINE__);
      r = -19;
    }
  }
  flash_dev_close(fd);
  return r;
}

// Written through to the flash (O_SYNC), so that a failing write is seen
// here, before the boot variables name the new kernel.
int write_nor(const char *dev, uint64_t start, const uint8_t *data, uint32_t length) {
  int fd = flash_dev_open(dev, O_RDWR | O_SYNC);
  if (fd < 0) {
    fprintf(stderr, "%s-%d: open(%s); failed\n", "fwupgrade_write_mtd", __LINE__, dev);
    return -11;
  }
  int r = 0;
  if (flash_dev_lseek(fd, (off_t)start, SEEK_SET) != (off_t)start) {
    fprintf(stderr, "%s-%d: lseek(0x%08x); failed\n", "fwupgrade_write_mtd", __LINE__,
            (unsigned)start);
    r = -12;
  } else {
    fprintf(stderr, "writing.....................................\n");
    // A short write counts as a failure just like an error return.
    if (flash_dev_write(fd, data, length) != (ssize_t)length) {
      fprintf(stderr, "%s-%d: write(%u); failed\n", "fwupgrade_write_mtd", __LINE__, length);
      r = -13;
    }
  }
  // A failing close is reported too, but it does not replace the code of an earlier error.
  if (flash_dev_close(fd) != 0 && r == 0) {
    fprintf(stderr, "%s-%d: close(%s); failed\n", "fwupgrade_write_mtd", __LINE__, dev);
    r = -13;
  }
  return r;
}

// A second upgrade in the same boot finds the copies of the first: they are
// made again rather than refused.
int refresh_device_nodes() {
  char vdev[PATH_MAX];
  if (!gw_path(vdev, sizeof vdev, "/var/dev")) return -1;
  if (DIR *d = opendir(vdev)) {
    std::vector<std::string> old;
    // The names are gathered first and removed after closedir, because deleting entries while
    // readdir walks the directory can disturb the walk.
    while (struct dirent *e = readdir(d))
      if (strncmp(e->d_name, "mtd", 3) == 0 || strcmp(e->d_name, "bootenv") == 0)
        old.push_back(std::string(vdev) + "/" + e->d_name);
    closedir(d);
    for (const auto &p : old) unlink(p.c_str());
    // rmdir works only on an empty directory, so a file of any other name in it ends the upgrade
    // here, before any section is written.
    if (rmdir(vdev) != 0) return -1;
  }
  return MtdCopyDeviceNodes();
}

// The result points into the image's list and is not the caller's to free; it must not be used
// after fw_image_uninit.
const FwImageBuffer_s *first_of(const FwImage_s *img, uint32_t type) {
  for (int i = 0; !fw_list_eol(img->list, i); i++) {
    auto *s = static_cast<const FwImageBuffer_s *>(fw_list_get(img->list, i));
    if (s->type == type) return s;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Finds the area's bounds in f_<area>_addr and f_<area>_end, checks the length and hands over to
// the NAND or NOR writer. written, if given, receives the area really used, and only on success;
// fwupgrade_write passes it on to fwupgrade_switch_boot.
int fwupgrade_write_mtd(const char *name, const uint8_t *data, uint32_t length, int *status,
                        int nand, char *written, size_t written_len) {
  if (length == 0 || !data) {
    fprintf(stderr, "%s():%d failed\n", "fwupgrade_write_mtd", __LINE__);
    return -20;
  }
  char dev[MTD_PATH_LEN + 8];
  int r = flashall_device(nand, dev, sizeof dev);
  if (r != 0) return r;
  int env = flash_dev_open("/var/dev/bootenv", O_RDWR);
  if (env < 0) {
    fprintf(stderr, "%s():%d failed\n", "fwupgrade_write_mtd", __LINE__);
    if (status) *status = 0;
    return -7;
  }
  std::string area = name;
  // An even f_image_num sends the kernel to kernel2, an odd one to kernel. From 0 the upgrade
  // writes kernel2 and the switch stores 1; the next one writes kernel and stores 0, so the kernel
  // last switched to is not overwritten.
  if (area == "kernel" && (image_num(env) & 1) == 0) area = "kernel2";
  std::string a, e;
  if (!env_get(env, "f_" + area + "_addr", &a)) {
    fprintf(stderr, "%s-%d: getenv(%s) failed\n", "fwupgrade_write_mtd", __LINE__,
            ("f_" + area + "_addr").c_str());
    flash_dev_close(env);
    return -8;
  }
  if (!env_get(env, "f_" + area + "_end", &e)) {
    fprintf(stderr, "%s-%d: getenv(%s) failed\n", "fwupgrade_write_mtd", __LINE__,
            ("f_" + area + "_end").c_str());
    flash_dev_close(env);
    return -9;
  }
  flash_dev_close(env);
  uint64_t start = strtoul(a.c_str(), nullptr, 0) & kAreaMask;
  uint64_t end = strtoul(e.c_str(), nullptr, 0) & kAreaMask;
  // The end address is inclusive, hence the + 1: 0x20000 to 0x3FFFF holds 0x20000 bytes, and one
  // byte more gives -10. Testing end < start first keeps the unsigned subtraction from wrapping.
  if (end < start || end - start + 1 < length) {
    fprintf(stderr, "%s-%d: len(%d) > (mtd_end(%d) - mtd_start(%d))(%d)\n", "fwupgrade_write_mtd",
            __LINE__, (int)length, (int)end, (int)start, (int)(end - start));
    return -10;
  }
  // The NAND writer needs the limit because skipped bad blocks push data further along. On NOR the
  // data is contiguous, so the length check above is enough.
  r = nand ? write_nand(dev, start, end + 1, data, length) : write_nor(dev, start, data, length);
  if (r != 0) return r;
  if (written && written_len) snprintf(written, written_len, "%s", area.c_str());
  printf("section: %s written successfully\n", area.c_str());
  return 0;
}

// Records the new kernel's size and makes it the one to boot. For area kernel2 and length 0x1A0000
// it sets f_kernel2_size to 0x001A0000, f_image_num to 1 and boot_flag to success.
int fwupgrade_switch_boot(const char *area, uint32_t length) {
  int env = flash_dev_open("/var/dev/bootenv", O_RDWR);
  if (env < 0) {
    fprintf(stderr, "%s():%d envopen() failed\n", "fwupgrade_switch_boot", __LINE__);
    return -1;
  }
  char size[16];
  snprintf(size, sizeof size, "0x%08X", length);
  // "kernel" was chosen by an odd f_image_num, "kernel2" by an even one.
  const char *next = strcmp(area, "kernel") == 0 ? "0" : "1";
  // The chain stops at the first variable that cannot be set, and then ENV_SAVEENV is not issued,
  // so this function does not save a partial change.
  bool ok = env_set(env, std::string("f_") + area + "_size", size) &&
            env_set(env, "f_image_num", next) && env_set(env, "boot_flag", "success");
  if (!ok) {
    fprintf(stderr, "%s():%d envsetenv() failed\n", "fwupgrade_switch_boot", __LINE__);
  } else if (flash_dev_ioctl(env, ENV_SAVEENV, nullptr) != 0) {
    fprintf(stderr, "%s():%d envsaveenv() failed\n", "fwupgrade_switch_boot", __LINE__);
    ok = false;
  }
  flash_dev_close(env);
  return ok ? 0 : -1;
}

// Runs in a fixed order: pre-install script, config, the sections of the table in list order, root
// file system, boot switch, post-install script. A failed write returns -1 at once, leaving
// earlier sections written but the boot variables unswitched.
int fwupgrade_write(FwImage_s *img, int *status, int nand) {
  if (!img) return -1;
  if (const FwImageBuffer_s *pre = first_of(img, FW_TYPE_PREINSTALL)) {
    fprintf(stderr, "executing bootloader pre install\n");
    RunInstallScript(pre->buffer->data, pre->buffer->size);
  }
  if (const FwImageBuffer_s *cfg = first_of(img, FW_TYPE_CONFIG)) {
    fprintf(stderr, "writing config\n");
    if (fwupgrade_write_mtd("ubootconfig", cfg->buffer->data, cfg->buffer->size, status, nand,
                            nullptr, 0) != 0) {
      fprintf(stderr, "%s():%d failed\n", "fwupgrade_write", __LINE__);
      return -1;
    }
  }
  const FwImageBuffer_s *rootfs = nullptr;
  // Filled in by fwupgrade_write_mtd once a kernel is written. An image without a kernel section
  // thus leaves the boot variables alone.
  char kernel_area[16] = "";
  uint32_t kernel_len = 0;
  for (int i = 0; !fw_list_eol(img->list, i); i++) {
    auto *s = static_cast<const FwImageBuffer_s *>(fw_list_get(img->list, i));
    fprintf(stderr, "image type (0x%08x)\n", s->type);
    // Sections written in list order, and their areas.
    static const struct {
      uint32_t type;
      const char *say, *area;
    } kAreas[] = {{FW_TYPE_BOOTLOADER, "writing bootloader\n", "uboot"},
                  {FW_TYPE_KERNEL, "writing kernel\n", "kernel"},
                  {FW_TYPE_ASD, "writing asd\n", "asd"},
                  {FW_TYPE_BSD, "writing bsd\n", "bsd"}};
    const char *area = nullptr;
    for (const auto &a : kAreas)
      if (a.type == s->type) {
        fputs(a.say, stderr);
        area = a.area;
      }
    // Only remembered here; it is written after the loop, wherever it stands in the list.
    if (s->type == FW_TYPE_ROOTFS) rootfs = s;  // the last one wins
    if (s->type > FW_TYPE_RESERVE2) fprintf(stderr, "unknown image type (0x%08x)\n", s->type);
    // Config, root file system and script sections have no entry in the table, as they are handled
    // outside the loop; unknown types are reported and passed over.
    if (!area) continue;
    bool kernel = s->type == FW_TYPE_KERNEL;
    if (fwupgrade_write_mtd(area, s->buffer->data, s->buffer->size, status, nand,
                            kernel ? kernel_area : nullptr, sizeof kernel_area) != 0) {
      fprintf(stderr, "%s():%d failed\n", "fwupgrade_write", __LINE__);
      return -1;
    }
    // Goes with kernel_area. f_image_num does not change during the loop, so a second kernel
    // section would go to the same area, and the length kept is that of the last one written.
    if (kernel) kernel_len = s->buffer->size;
  }
  if (rootfs) {
    // The root file system's first 64 bytes are its own header, not flashed.
    uint32_t n = rootfs->buffer->size > 64 ? rootfs->buffer->size - 64 : 0;
    fprintf(stderr, "writing rootfs\n");
    // A section of 1,000,064 bytes is written as 1,000,000 bytes from offset 64. One of 64 bytes
    // or less gives length 0, which fwupgrade_write_mtd refuses with -20, so the upgrade fails
    // before the boot switch.
    if (fwupgrade_write_mtd("rootfs", rootfs->buffer->data + 64 * (n > 0), n, status, nand,
                            nullptr, 0) != 0) {
      fprintf(stderr, "%s():%d failed\n", "fwupgrade_write", __LINE__);
      return -1;
    }
  }
  // Only now that every section is in place may the boot loader be sent to
  // the new kernel.
  if (kernel_area[0] && fwupgrade_switch_boot(kernel_area, kernel_len) != 0) {
    fprintf(stderr, "%s():%d failed\n", "fwupgrade_write", __LINE__);
    return -1;
  }
  // Reached only when every write and any boot switch succeeded.
  if (const FwImageBuffer_s *post = first_of(img, FW_TYPE_POSTINSTALL)) {
    fprintf(stderr, "executing bootloader post install\n");
    RunInstallScript(post->buffer->data, post->buffer->size);
  }
  return 0;
}

// Returns 0 on success, -1 when the image is refused or preparation fails, -18 when the boot
// environment cannot be opened and -2 when writing fails.
int NVSFWUpgrade(const void *image, size_t size) {
  // Nothing is touched before the whole image has proved sound.
  int v = fw_image_verify(image, size);
  if (v != 0) {
    fprintf(stderr, "%s():%d firmware image refused (%d)\n", "NVSFWUpgrade", __LINE__, v);
    return -1;
  }
  if (refresh_device_nodes() != 0) {
    fprintf(stderr, "cannot copy device files\n");
    return -1;
  }
  FwImage_s *img;
  if (fw_image_init_from_data(&img, image, size) != 0) {
    fprintf(stderr, "%s():%d fw_image_init() failed\n", "NVSFWUpgrade", __LINE__);
    return -1;
  }
  int env = flash_dev_open("/dev/bootenv", O_RDONLY);
  if (env < 0) {
    fprintf(stderr, "open() env failed\n");
    fw_image_uninit(img);
    return -18;
  }
  std::string fb;
  // A missing flashboot variable, or one without "nand" in it, counts as NOR.
  int nand = env_get(env, "flashboot", &fb) && fb.find("nand") != std::string::npos;
  flash_dev_close(env);
  int status = 1;
  int r = 0;
  if (fwupgrade_write(img, &status, nand) != 0) {
    fprintf(stderr, "%s-%d: firmware write failed\n", "NVSFWUpgrade", __LINE__);
    r = -2;
  }
  // Releases the parsed image after success and failure alike; fwupgrade_write leaves that to its
  // caller.
  fw_image_uninit(img);
  return r;
}

}  // extern "C"
