// Configuration area: one file behind a checksummed header at offset 0 of
// the "Config" partition; stores go through a backup inside the ASD archive
// so that an interrupted write is repaired at the next load. File paths
// given by callers are used as they are; device paths go through gw_path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "gw/be.h"
#include "gw/root.h"
#include "nvs.h"
#include "nvs_internal.h"

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

bool backup_path(char *p, size_t n) { return gw_path(p, n, CFG_BACKUP_FILE) != nullptr; }

// A complete, sound backup image is written back to the area.
void restore_backup() {
  char p[PATH_MAX];
  if (!backup_path(p, sizeof p)) return;
  FILE *f = fopen(p, "rb");
  if (!f) return;
  std::vector<uint8_t> img;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) img.insert(img.end(), chunk, chunk + n);
  bool complete = !ferror(f);
  fclose(f);
  ConfigHeader_s h;
  if (!complete || !nvs_config_image_ok(img.data(), img.size(), &h)) return;
  fprintf(stderr, "\nRestoring Config from ASD\n");
  if (NVSConfigWrite(img.data(), 0, (unsigned)img.size()) == (int)img.size()) {
    unlink(p);
    ASDStore();
  }
}

void stamp(char *out, size_t n, long *ms) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char t[32];
  strftime(t, sizeof t, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(out, n, "%s.%03ld", t, (long)(tv.tv_usec / 1000));
  *ms = (long)tv.tv_sec * 1000 + (long)(tv.tv_usec / 1000);
}

}  // namespace

extern "C" {

int nvs_config_header_ok(const uint8_t *h, ConfigHeader_s *out) {
  out->magic = gw_get_be32(h);
  out->length = gw_get_be32(h + 4);
  out->dataCksum = gw_get_be32(h + 8);
  out->hdrCksum = gw_get_be32(h + 12);
  return out->magic == CFG_MAGIC && CalcCksum(h, 12) == out->hdrCksum;
}

int nvs_config_image_ok(const uint8_t *img, size_t n, ConfigHeader_s *h) {
  return n >= CFG_HEADER_LEN && nvs_config_header_ok(img, h) &&
         n - CFG_HEADER_LEN == (size_t)h->length &&
         CalcCksum(img + CFG_HEADER_LEN, h->length) == h->dataCksum;
}

uint32_t CalcCksum(const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0;
  for (size_t i = 0; i < length; i++) crc = (crc << 8) ^ kTable[(crc >> 24) ^ p[i]];
  for (size_t n = length; n > 0; n >>= 8) crc = (crc << 8) ^ kTable[(crc >> 24) ^ (n & 0xFF)];
  return ~crc;
}

int ConfigLoad(const char *path) {
  char p[PATH_MAX];
  if (backup_path(p, sizeof p)) unlink(p);
  if (ASDLoad() == 0) restore_backup();

  uint8_t raw[CFG_HEADER_LEN];
  int r = NVSConfigRead(raw, 0, sizeof raw);
  // A short read fails too: its byte count would pass for success (0) or
  // for one of the codes below.
  if (r != (int)sizeof raw) {
    printf("Couldn't read config header\n");
    return r < 0 ? r : -1;
  }
  ConfigHeader_s h;
  if (!nvs_config_header_ok(raw, &h)) {
    if (h.magic != CFG_MAGIC) printf("Header Mismatch! Couldnt find CFG in Flash %x\n", h.magic);
    return NVS_HDR_INVALID;
  }
  uint8_t *data = static_cast<uint8_t *>(calloc(1, h.length ? h.length : 1));
  if (!data) {
    printf("Couldn't allocate memory\n");
    return NVS_NO_MEMORY;
  }
  if (h.length) NVSConfigRead(data, CFG_HEADER_LEN, h.length);
  if (CalcCksum(data, h.length) != h.dataCksum) {
    printf("CFG CRC Mismatch\n");
    free(data);
    return NVS_CKSUM_DIFFERS;
  }
  // The configuration holds passwords and keys: owner only, also when an
  // older file stood there.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) fchmod(fd, 0600);
  if (fd < 0) {
    perror("open()");
    free(data);
    return NVS_OPEN_FAILED;
  }
  bool ok = nvs_write_all(fd, data, h.length);
  if (!ok) perror("write()");
  if (close(fd) != 0 && ok) {
    perror("write()");
    ok = false;
  }
  free(data);
  return ok ? 0 : NVS_WRITE_INCOMPLETE;
}

int ConfigStoreBuffer(const void *data, unsigned int length) {
  size_t total = (size_t)length + CFG_HEADER_LEN;
  uint8_t *img = static_cast<uint8_t *>(malloc(total));
  if (!img) return NVS_NO_MEMORY;
  if (length) memcpy(img + CFG_HEADER_LEN, data, length);
  gw_put_be32(img, CFG_MAGIC);
  gw_put_be32(img + 4, length);
  gw_put_be32(img + 8, CalcCksum(img + CFG_HEADER_LEN, length));
  gw_put_be32(img + 12, CalcCksum(img, 12));

  char p[PATH_MAX];
  int fd = backup_path(p, sizeof p) ? open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && nvs_write_all(fd, img, total);
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok || ASDStore() < 0) {
    // A backup the archive could not take must not stay in /var/asd, or
    // every later ASDStore would carry it (and fail when it is too big).
    if (fd >= 0) unlink(p);
    free(img);
    return -1;
  }
  int r = NVSConfigWrite(img, 0, (unsigned)total);
  free(img);
  // A short write is a failure too; the archived backup repairs the area.
  if (r < 0) return r;
  if (r != (int)total) return -1;
  unlink(p);
  return ASDStore() < 0 ? -1 : r;
}

int __ConfigStore(const char *path, const char *tag, int line) {
  char ts[80];
  long t0, t1;
  stamp(ts, sizeof ts, &t0);
  printf("[%s] %s@%i-ConfigStore() called\n", ts, tag, line);
  int r;
  struct stat st;
  int fd = -1;
  if (stat(path, &st) != 0) {
    r = NVS_STAT_FAILED;
  } else if ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
    r = NVS_OPEN_FAILED;
  } else {
    void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      r = NVS_MAP_FAILED;
    } else {
      r = ConfigStoreBuffer(m, (unsigned)st.st_size);
      munmap(m, (size_t)st.st_size);
    }
    close(fd);
  }
  stamp(ts, sizeof ts, &t1);
  printf("[%s] %s@%i-ConfigStore() finished in %ims\n", ts, tag, line, (int)(t1 - t0));
  return r;
}

int ConfigErase(void) {
  static const uint8_t zero[CFG_HEADER_LEN] = {0};
  return NVSConfigWrite(zero, 0, sizeof zero);
}

}  // extern "C"
