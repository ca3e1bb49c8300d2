// The ADSL driver seam: the device's own open and ioctl, or the emulation
// over the state file under the device root.
#include "bcmadsl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/be.h"
#include "gw/root.h"

// The width tells block_to_host and DslEmuSet how to convert a field, and is_signed selects the
// range DslEmuSet accepts. Loops stop at the null name, so that entry must stay last.
extern "C" const AdslField_s kAdslFields[] = {
    {"ds_snr", ADSL_OFF_DS_SNR, 4, 1},
    {"ds_attn", ADSL_OFF_DS_ATTN, 4, 1},
    {"defect", ADSL_OFF_DEFECT, 4, 1},
    {"us_pwr", ADSL_OFF_US_PWR, 4, 1},
    {"ds_attainable", ADSL_OFF_DS_ATTAINABLE, 4, 1},
    {"latency", ADSL_OFF_LATENCY, 1, 0},
    {"modulation", ADSL_OFF_MODULATION, 1, 0},
    {"trellis", ADSL_OFF_TRELLIS, 1, 0},
    {"ds_bpf", ADSL_OFF_DS_BPF, 2, 0},
    {"us_bpf", ADSL_OFF_US_BPF, 2, 0},
    {"trellis2", ADSL_OFF_TRELLIS2, 1, 0},
    {"training", ADSL_OFF_TRAINING, 1, 0},
    {"us_snr", ADSL_OFF_US_SNR, 4, 1},
    {"us_attn", ADSL_OFF_US_ATTN, 4, 1},
    {"ds_pwr", ADSL_OFF_DS_PWR, 4, 1},
    {"us_attainable", ADSL_OFF_US_ATTAINABLE, 4, 1},
    {"rate_flag", ADSL_OFF_RATE_FLAG, 1, 0},
    {"annexm", ADSL_OFF_ANNEXM, 4, 0},
    {"ds_rate", ADSL_OFF_DS_RATE, 4, 1},
    {"us_rate", ADSL_OFF_US_RATE, 4, 1},
    {"transport", ADSL_OFF_TRANSPORT, 1, 0},
    {nullptr, 0, 0, 0},
};

namespace {

// --- the device ---

int device_open(void) { return open(BCMADSL_DEVICE, O_RDWR | O_CLOEXEC); }
int device_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
const BcmAdslOps_s kDevice = {device_open, device_ioctl};

// --- the emulation ---

std::string state_path() { return gw::path(BCMADSL_DEVICE); }

// The buffer must hold DSLEMU_FILE_SIZE bytes: 20 of header, 80 of version record and 4544 of
// statistics, 4644 in all. A missing file, a short one and a wrong magic all give false, and the
// buffer may then be partly overwritten.
bool read_state(unsigned char *st) {
  FILE *f = fopen(state_path().c_str(), "rb");
  if (!f) return false;
  size_t n = fread(st, 1, DSLEMU_FILE_SIZE, f);
  fclose(f);
  return n == DSLEMU_FILE_SIZE && memcmp(st, DSLEMU_MAGIC, 8) == 0;
}

// Replaced whole (a new file renamed over it), so a reader never sees half.
bool write_state(const unsigned char *st) {
  // The temporary file sits beside the target, since rename replaces a file in one step only
  // within the same file system.
  std::string path = state_path(), tmp = path + ".new";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(st, 1, DSLEMU_FILE_SIZE, f) == DSLEMU_FILE_SIZE;
  // fclose stands first so that it runs even after a failed fwrite. It also flushes, so a full
  // disk may show up only here.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The block's named fields between the file's order and the host's.
void block_to_host(unsigned char *block) {
  // Converts in place and must run once per fresh read, as a second pass on a little-endian host
  // would swap the bytes back. There 62, stored as 00 00 00 3E, becomes 3E 00 00 00. One-byte
  // fields need no change, and memcpy avoids unaligned access.
  for (const AdslField_s *f = kAdslFields; f->name; f++) {
    unsigned char *p = block + f->offset;
    if (f->width == 4) {
      uint32_t v = gw_get_be32(p);
      memcpy(p, &v, 4);
    } else if (f->width == 2) {
      uint16_t v = gw_get_be16(p);
      memcpy(p, &v, 2);
    }
  }
}

// The descriptor only shows that the device exists, since emu_ioctl ignores it and opens the file
// by path. A missing file is reported as ENODEV, the same error emu_ioctl gives once the file has
// gone.
int emu_open(void) {
  int fd = open(state_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) errno = ENODEV;
  return fd;
}

// Every request reads the state afresh: a removed file is a device gone.
int emu_ioctl(int, unsigned long request, void *arg) {
  // Shared by successive calls, but read_state refills it before any request uses it.
  static unsigned char st[DSLEMU_FILE_SIZE];
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (!read_state(st)) {
    errno = ENODEV;
    return -1;
  }
  switch (request) {
    case BCMADSL_IOC_LINE_STATE: {
      auto *rec = static_cast<AdslLineState_s *>(arg);
      memset(rec, 0, sizeof *rec);
      rec->link_state = static_cast<int32_t>(gw_get_be32(st + DSLEMU_OFF_LINK));
      return 0;
    }
    case BCMADSL_IOC_OBJECT_READ: {
      auto *rec = static_cast<AdslObjectRead_s *>(arg);
      // Only the whole-block read is emulated, so an object id length other than 0 fails too. The
      // failure is in rec->status while the call itself returns 0, so a caller has to check both.
      if (gw_get_be32(st + DSLEMU_OFF_READ_STATUS) == 1 || rec->object_id_len != 0 || !rec->buffer) {
        rec->status = 1;
        return 0;
      }
      unsigned char *block = st + DSLEMU_OFF_BLOCK;
      // Only the copy in memory is converted; the state file stays big-endian.
      block_to_host(block);
      // A smaller buffer gets the start of the block: with room for 100 bytes, 100 are copied and
      // buffer_len stays 100. A larger one has buffer_len cut to 4544.
      uint32_t n = rec->buffer_len < ADSL_STATS_SIZE ? rec->buffer_len : ADSL_STATS_SIZE;
      memcpy(rec->buffer, block, n);
      rec->buffer_len = n;
      rec->status = 0;
      return 0;
    }
    case BCMADSL_IOC_PHY_VERSION: {
      auto *rec = static_cast<AdslPhyVersion_s *>(arg);
      // Returns 0 without touching the record, so the status 1 set by the caller remains and marks
      // the request as unanswered.
      if (gw_get_be32(st + DSLEMU_OFF_VERSION_FLAG) != 1 || !rec->version) return 0;
      memcpy(rec->version, st + DSLEMU_OFF_VERSION, ADSL_VERSION_SIZE);
      rec->status = 0;
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

const BcmAdslOps_s kEmulation = {emu_open, emu_ioctl};

// The whole text must be a number: "12x" stops at the x and is refused. errno is cleared first
// because strtol reports overflow only through it. On failure *out keeps its old value.
bool parse_long(const char *text, long *out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" const BcmAdslOps_s *bcmadsl_ops(void) { return gw_root()[0] ? &kEmulation : &kDevice; }

// Starts from zeros, so whatever is not set below reads as 0. That includes the object-read
// status, which lets block reads succeed.
extern "C" int DslEmuCreate(void) {
  static unsigned char st[DSLEMU_FILE_SIZE];
  memset(st, 0, sizeof st);
  memcpy(st, DSLEMU_MAGIC, 8);
  gw_put_be32(st + DSLEMU_OFF_LINK, 0);
  gw_put_be32(st + DSLEMU_OFF_VERSION_FLAG, 1);
  snprintf(reinterpret_cast<char *>(st + DSLEMU_OFF_VERSION + ADSL_VERSION_TEXT_OFFSET),
           ADSL_VERSION_SIZE - ADSL_VERSION_TEXT_OFFSET, "%s", "A2pD035j.d24k");
  unsigned char *b = st + DSLEMU_OFF_BLOCK;
  gw_put_be32(b + ADSL_OFF_DS_SNR, 62);
  gw_put_be32(b + ADSL_OFF_DS_ATTN, 125);
  gw_put_be32(b + ADSL_OFF_DEFECT, 1);
  gw_put_be32(b + ADSL_OFF_US_PWR, 124);
  gw_put_be32(b + ADSL_OFF_DS_ATTAINABLE, 21000000);
  b[ADSL_OFF_LATENCY] = 0;
  b[ADSL_OFF_MODULATION] = 5;
  b[ADSL_OFF_TRELLIS2] = 3;
  b[ADSL_OFF_TRAINING] = 5;
  gw_put_be32(b + ADSL_OFF_US_SNR, 110);
  gw_put_be32(b + ADSL_OFF_US_ATTN, 301);
  gw_put_be32(b + ADSL_OFF_DS_PWR, 190);
  gw_put_be32(b + ADSL_OFF_US_ATTAINABLE, 1200000);
  gw_put_be32(b + ADSL_OFF_DS_RATE, 17000);
  gw_put_be32(b + ADSL_OFF_US_RATE, 1100);
  b[ADSL_OFF_TRANSPORT] = 1;
  return write_state(st) ? 0 : -1;
}

// A file that is already missing counts as removed, so the call can be repeated.
extern "C" int DslEmuRemove(void) {
  return unlink(state_path().c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// Name and value are checked before the state is read, so a wrong name gives -2 even when there is
// no state file. The change is then made on a full copy that write_state puts in place whole.
extern "C" int DslEmuSet(const char *name, const char *value) {
  static unsigned char st[DSLEMU_FILE_SIZE];
  if (!name || !value) return -3;
  const AdslField_s *field = nullptr;
  for (const AdslField_s *f = kAdslFields; f->name; f++)
    if (!strcmp(f->name, name)) field = f;
  bool header = !strcmp(name, "link") || !strcmp(name, "read_status") || !strcmp(name, "version");
  if (!field && !header) return -2;
  long v = 0;
  if (strcmp(name, "version") != 0) {
    if (!parse_long(value, &v)) return -3;
    // Header values and signed fields take the 32-bit signed range; unsigned fields start at 0 and
    // end by width. So us_pwr accepts -5, while latency refuses both -1 and 256.
    long lo = field && !field->is_signed ? 0 : INT32_MIN;
    long hi = field && field->width == 1 ? 255 : field && field->width == 2 ? 65535
              : field && !field->is_signed ? long(UINT32_MAX) : INT32_MAX;
    if (v < lo || v > hi) return -3;
  } else if (strlen(value) >= ADSL_VERSION_SIZE - ADSL_VERSION_TEXT_OFFSET) {
    // The record leaves 80 - 6 = 74 bytes for the text, so 73 characters fit with their
    // terminating zero.
    return -3;
  }
  if (!read_state(st)) return -1;
  if (!strcmp(name, "link")) {
    gw_put_be32(st + DSLEMU_OFF_LINK, static_cast<uint32_t>(v));
  } else if (!strcmp(name, "read_status")) {
    gw_put_be32(st + DSLEMU_OFF_READ_STATUS, static_cast<uint32_t>(v));
  } else if (!strcmp(name, "version")) {
    // Clearing the record first removes the tail of a longer old text and supplies the terminating
    // zero that the memcpy leaves out.
    memset(st + DSLEMU_OFF_VERSION, 0, ADSL_VERSION_SIZE);
    memcpy(st + DSLEMU_OFF_VERSION + ADSL_VERSION_TEXT_OFFSET, value, strlen(value));
    gw_put_be32(st + DSLEMU_OFF_VERSION_FLAG, *value ? 1 : 0);
  } else {
    unsigned char *p = st + DSLEMU_OFF_BLOCK + field->offset;
    // Negative values are stored in two's complement: -5 becomes FF FF FF FB.
    if (field->width == 4) gw_put_be32(p, static_cast<uint32_t>(v));
    else if (field->width == 2) gw_put_be16(p, static_cast<uint16_t>(v));
    else *p = static_cast<unsigned char>(v);
  }
  return write_state(st) ? 0 : -1;
}

// The bytes are stored as given, so the caller supplies the named fields already big-endian. A
// null block is refused even when n is 0.
extern "C" int DslEmuSetBlock(const void *block, size_t n) {
  static unsigned char st[DSLEMU_FILE_SIZE];
  if (!block || n > ADSL_STATS_SIZE) return -1;
  if (!read_state(st)) return -1;
  memset(st + DSLEMU_OFF_BLOCK, 0, ADSL_STATS_SIZE);
  memcpy(st + DSLEMU_OFF_BLOCK, block, n);
  return write_state(st) ? 0 : -1;
}
