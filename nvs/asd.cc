// ASD archive: every regular file directly in /var/asd packed behind a
// checksummed header at offset 0 of the "ASD" partition.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "gw/be.h"
#include "gw/root.h"
#include "nvs.h"
#include "nvs_internal.h"

namespace {

// Extraction writes each file under a temporary name first (extract_one).
const char kTempPrefix[] = ".asd.";
const size_t kTempLen = sizeof kTempPrefix - 1 + 6;  // mkstemp's XXXXXX

// A temporary file of an extraction, left behind by a crash: never packed,
// removed at the next load.
bool extract_temp(const char *name) {
  if (strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0 || strlen(name) != kTempLen)
    return false;
  for (const char *p = name + sizeof kTempPrefix - 1; *p; p++)
    if (!isalnum((unsigned char)*p)) return false;
  return true;
}

// Removes every such file from the directory.
void remove_extract_temps(int dfd) {
  int dup_fd = dup(dfd);
  DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (!d) {
    if (dup_fd >= 0) close(dup_fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(d))
    if (extract_temp(e->d_name)) stale.push_back(e->d_name);
  closedir(d);
  for (const auto &n : stale) unlinkat(dfd, n.c_str(), 0);
}

// Appends one file's entry at buf[pos]; false leaves the buffer as it was.
// A file that cannot be read is left out rather than packed as junk.
bool AddFile(int dfd, const char *name, uint32_t size, std::vector<uint8_t> &buf, size_t pos) {
  int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("open()");
    return false;
  }
  uint8_t *head = &buf[pos];
  memset(head, 0, ASD_ENTRY_HEAD_LEN);
  size_t nl = strlen(name);
  memcpy(head, name, nl < ASD_NAME_LEN ? nl : ASD_NAME_LEN);  // cut, NUL-padded
  gw_put_be32(head + ASD_NAME_LEN, size);
  bool ok = nvs_read_all(fd, head + ASD_ENTRY_HEAD_LEN, size);
  if (!ok) perror("read in AddFile unsuccessful");
  close(fd);
  return ok;
}

// The archive bytes (entry heads and file bytes) of the regular files of
// the directory but the one named skip (NULL: none); false when a file
// cannot be examined (errno tells why).
bool entry_bytes(DIR *d, int dfd, const char *skip, size_t *total) {
  struct stat st;
  *total = 0;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || extract_temp(e->d_name)) continue;
    if (skip && !strcmp(e->d_name, skip)) continue;
    if (fstatat(dfd, e->d_name, &st, 0) != 0) return false;
    if (S_ISREG(st.st_mode)) *total += ASD_ENTRY_HEAD_LEN + (size_t)st.st_size;
  }
  return true;
}

DIR *open_listing(int dfd) {
  int dup_fd = dup(dfd);
  DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (!d && dup_fd >= 0) close(dup_fd);
  return d;
}

// Packs the directory into buf after the header; false on failure.
bool ConcatenateFiles(int dfd, std::vector<uint8_t> &buf, uint32_t *length, uint16_t *count) {
  DIR *d = open_listing(dfd);
  if (!d) {
    printf("Couldn't open directory: %s\n", ASD_DIR);
    return false;
  }
  size_t total = 0;
  struct stat st;
  bool ok = entry_bytes(d, dfd, nullptr, &total);
  if (!ok) {
    perror("stat");
    printf("Cannot calculate dir size!\n");
  }
  if (ok) {
    try {
      buf.assign(ASD_HEADER_LEN + total, 0);
    } catch (const std::bad_alloc &) {
      printf("%s-%d: malloc() failed: %s\n", __FILE__, __LINE__, ASD_DIR);
      ok = false;
    }
  }
  if (ok) {
    rewinddir(d);
    size_t pos = ASD_HEADER_LEN;
    while (struct dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || extract_temp(e->d_name)) continue;
      if (fstatat(dfd, e->d_name, &st, 0) != 0) {
        printf("%s-%d: stat() error!\n", __FILE__, __LINE__);
        ok = false;
        break;
      }
      if (!S_ISREG(st.st_mode)) continue;
      size_t need = ASD_ENTRY_HEAD_LEN + (size_t)st.st_size;
      if (pos + need > buf.size()) continue;  // grew since the first pass
      if (!AddFile(dfd, e->d_name, (uint32_t)st.st_size, buf, pos)) continue;
      pos += need;
      (*count)++;
    }
    buf.resize(pos);
    *length = (uint32_t)(pos - ASD_HEADER_LEN);
  }
  closedir(d);
  return ok;
}

int open_asd_dir(char *path, size_t n) {
  if (!gw_path(path, n, "/var/asd")) return -1;
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Fills in the header of an archive built in buf (header room, then the
// entries) and writes header and entries in one write: 0, or negative.
int write_archive(std::vector<uint8_t> &buf, uint16_t count) {
  uint8_t *h = buf.data();
  uint32_t length = (uint32_t)(buf.size() - ASD_HEADER_LEN);
  gw_put_be32(h, CFG_MAGIC);
  gw_put_be32(h + 4, length);
  gw_put_be16(h + 8, 0);
  gw_put_be16(h + 10, count);
  gw_put_be32(h + 12, CalcCksum(h + ASD_HEADER_LEN, length));
  gw_put_be32(h + 16, CalcCksum(h, 16));
  int r = NVSASDWrite(buf.data(), 0, (unsigned)buf.size());
  if (r != (int)buf.size()) return r < 0 ? r : -1;
  return 0;
}

// Reads the archive whole and checks it: 0 with its header and entry data,
// or -1 (said).
int read_archive(AsdHeader_s *hdr, std::vector<uint8_t> *data) {
  uint8_t h[ASD_HEADER_LEN];
  if (NVSASDRead(h, 0, sizeof h) != (int)sizeof h) {
    printf("NVSASDRead() error!\n");
    return -1;
  }
  if (nvs_asd_verify_header(h, hdr) != 0) return -1;
  data->resize(hdr->length);
  if (hdr->length && NVSASDRead(data->data(), ASD_HEADER_LEN, hdr->length) != (int)hdr->length) {
    printf("%s-%d: NVSASDRead() failed!\n", __FILE__, __LINE__);
    return -1;
  }
  if (CalcCksum(data->data(), hdr->length) != hdr->dataCksum) {
    printf("ASD CSum Mismatch\n");
    return -1;
  }
  return 0;
}

struct Extract {
  std::string dir;
};

// Copies every entry but those named drop into an archive being built.
struct Filter {
  const char *drop;
  std::vector<uint8_t> *out;
  uint16_t kept = 0, dropped = 0;
};

int filter_one(void *ctx, const NvsAsdEntry_s *e) {
  Filter *f = static_cast<Filter *>(ctx);
  if (strcmp(e->name, f->drop) == 0) {
    f->dropped++;
    return 0;
  }
  const uint8_t *head = e->data - ASD_ENTRY_HEAD_LEN;
  f->out->insert(f->out->end(), head, e->data + e->size);
  f->kept++;
  return 0;
}

// Each file is written under a temporary name and renamed, so a failed
// write never leaves a truncated file in place of a good one.
int extract_one(void *ctx, const NvsAsdEntry_s *e) {
  const Extract *x = static_cast<const Extract *>(ctx);
  if (!e->name_ok) {
    printf("ExtractFiles: entry with unsafe name skipped\n");
    return 0;
  }
  std::string tmp = x->dir + "/" + kTempPrefix + "XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    perror("open()");
    return 0;
  }
  bool ok = fchmod(fd, 0600) == 0 && nvs_write_all(fd, e->data, e->size);  // secrets: owner only
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), (x->dir + "/" + e->name).c_str()) != 0) ok = false;
  if (!ok) {
    perror("write()");
    unlink(tmp.c_str());
  }
  return 0;
}

}  // namespace

extern "C" {

int nvs_read_all(int fd, void *buf, size_t n) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

int nvs_write_all(int fd, const void *buf, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

// Only a name that would leave /var/asd is refused; "a..b" is a plain name.
int nvs_asd_name_ok(const char *name) {
  return name[0] && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int nvs_asd_verify_header(const uint8_t *h, AsdHeader_s *out) {
  out->magic = gw_get_be32(h);
  out->length = gw_get_be32(h + 4);
  out->reserved = gw_get_be16(h + 8);
  out->count = gw_get_be16(h + 10);
  out->dataCksum = gw_get_be32(h + 12);
  out->hdrCksum = gw_get_be32(h + 16);
  bool ok = true;
  if (out->magic != CFG_MAGIC) {
    printf("ASD Header Magic is invalid: %08X\n", out->magic);
    ok = false;
  } else if (out->hdrCksum != CalcCksum(h, 16)) {
    printf("ASD Header CSum is invalid: %08X != %08X\n", out->hdrCksum, CalcCksum(h, 16));
    ok = false;
  } else if (out->length > ASD_MAX_ARCHIVE - ASD_HEADER_LEN) {
    printf("ASD Header length is invalid: %u\n", out->length);  // never written that large
    ok = false;
  }
  if (!ok) printf("VerifyHeader error!\n");
  return ok ? 0 : -1;
}

int nvs_asd_walk(const uint8_t *data, size_t len, unsigned count,
                 int (*fn)(void *ctx, const NvsAsdEntry_s *e), void *ctx) {
  size_t pos = 0;
  for (unsigned i = 0; i < count; i++) {
    uint32_t size = 0;
    bool head_fits = len >= ASD_ENTRY_HEAD_LEN && pos <= len - ASD_ENTRY_HEAD_LEN;
    if (head_fits) size = gw_get_be32(data + pos + ASD_NAME_LEN);
    if (!head_fits || size > len - pos - ASD_ENTRY_HEAD_LEN) {
      printf("Length error -%d- -%d- -%d- \n", (int)size, (int)(pos + ASD_ENTRY_HEAD_LEN),
             (int)len);
      return -1;
    }
    NvsAsdEntry_s e;
    memcpy(e.name, data + pos, ASD_NAME_LEN);
    e.name[ASD_NAME_LEN] = 0;  // readers take at most 36 characters
    e.name_ok = nvs_asd_name_ok(e.name);
    e.data = data + pos + ASD_ENTRY_HEAD_LEN;
    e.size = size;
    int r = fn(ctx, &e);
    if (r != 0) return r;
    pos += ASD_ENTRY_HEAD_LEN + size;
  }
  return 0;
}

int ASDStore(void) {
  char dir[PATH_MAX];
  int dfd = open_asd_dir(dir, sizeof dir);
  if (dfd < 0) {
    printf("Couldn't change dir to: %s\n", ASD_DIR);
    return -1;
  }
  std::vector<uint8_t> buf;
  uint32_t length = 0;
  uint16_t count = 0;
  bool ok = ConcatenateFiles(dfd, buf, &length, &count);
  close(dfd);
  if (!ok) {
    printf("ConcatenateFiles() failed!\n");
    return -1;
  }
  if ((size_t)length + ASD_HEADER_LEN > ASD_MAX_ARCHIVE) {
    printf("ASD data still too big, not saved.\n");
    return -1;
  }
  int r = write_archive(buf, count);
  return r < 0 ? r : (int)length;
}

int ASDLoad(void) {
  char dir[PATH_MAX];
  int dfd = open_asd_dir(dir, sizeof dir);
  if (dfd >= 0) {
    remove_extract_temps(dfd);
    close(dfd);
  }
  AsdHeader_s hdr;
  std::vector<uint8_t> data;
  if (read_archive(&hdr, &data) != 0) return -1;
  dfd = open_asd_dir(dir, sizeof dir);
  if (dfd < 0) {
    printf("Couldn't change dir to:%s\n", ASD_DIR);
    return -1;
  }
  close(dfd);
  Extract x{dir};
  if (nvs_asd_walk(data.data(), data.size(), hdr.count, extract_one, &x) != 0) {
    printf("ExtractFiles() failed!\n");
    return -1;
  }
  return 0;
}

int nvs_asd_drop(const char *name) {
  AsdHeader_s hdr;
  std::vector<uint8_t> data;
  if (read_archive(&hdr, &data) != 0) return 0;  // nothing a load would restore
  std::vector<uint8_t> out(ASD_HEADER_LEN, 0);
  Filter f{name, &out};
  if (nvs_asd_walk(data.data(), data.size(), hdr.count, filter_one, &f) != 0) return 0;
  if (f.dropped == 0) return 0;
  return write_archive(out, f.kept) == 0 ? 1 : -1;
}

long ConfigStoreRoom(void) {
  char dir[PATH_MAX];
  size_t others = 0;
  int dfd = open_asd_dir(dir, sizeof dir);
  if (dfd >= 0) {
    // A backup left by an interrupted store is replaced by the next one.
    if (DIR *d = open_listing(dfd)) {
      entry_bytes(d, dfd, CFG_BACKUP_NAME, &others);
      closedir(d);
    }
    close(dfd);
  }
  const size_t fixed = ASD_HEADER_LEN + ASD_ENTRY_HEAD_LEN + CFG_HEADER_LEN;
  return others + fixed < ASD_MAX_ARCHIVE ? (long)(ASD_MAX_ARCHIVE - fixed - others) : 0;
}

int ASDErase(void) {
  static const uint8_t zero[ASD_HEADER_LEN] = {0};
  return NVSASDWrite(zero, 0, sizeof zero);
}

}  // extern "C"
