/* Boot-environment core: slot selection, variable list, save. See the
 * header for the contract; the kernel glue and the user-space emulation
 * supply flash and memory. */
#include "bootenv_core.h"

#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

#define LOG(c, ...)                                               \
  do {                                                            \
    if ((c)->host->log) (c)->host->log((c)->host->ctx, __VA_ARGS__); \
  } while (0)

#define REV_NAME "env_revision"
/* Room a save needs for "env_revision=<number>" and its NUL. */
#define REV_ENTRY_MAX (sizeof(REV_NAME) + 20 + 1)

static const uint32_t crc_nibble[16] = {
    0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4,
    0x4db26158, 0x5005713c, 0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
    0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};

uint32_t bootenv_crc32(uint32_t crc, const void *data, size_t len) {
  const unsigned char *p = (const unsigned char *)data;
  crc = ~crc;
  while (len--) {
    crc ^= *p++;
    crc = (crc >> 4) ^ crc_nibble[crc & 15];
    crc = (crc >> 4) ^ crc_nibble[crc & 15];
  }
  return ~crc;
}

static uint32_t get_be32(const unsigned char *b) {
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static void put_be32(unsigned char *b, uint32_t v) {
  b[0] = (unsigned char)(v >> 24);
  b[1] = (unsigned char)(v >> 16);
  b[2] = (unsigned char)(v >> 8);
  b[3] = (unsigned char)v;
}

/* Decimal text as a long; 0 when it is not wholly a decimal integer. */
static long parse_rev(const char *s, size_t n) {
  size_t i = 0;
  int neg = 0;
  unsigned long v = 0;
  if (n > 0 && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == n) return 0;
  for (; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v > (0x7fffffffUL - 9) / 10) return 0; /* keeps within a 32-bit long */
    v = v * 10 + (unsigned long)(s[i] - '0');
  }
  return neg ? -(long)v : (long)v;
}

/* Walks the entries of a variable area [4, size): visits each entry that
 * ends with a NUL before the area's last byte; returns the offset of the
 * end marker (the first position that does not start a full entry). */
static size_t area_end(const unsigned char *b, size_t size) {
  size_t p = 4;
  while (p < size && b[p]) {
    const unsigned char *z = (const unsigned char *)memchr(b + p, 0, size - p);
    size_t len;
    if (!z) break;
    len = (size_t)(z - (b + p));
    if (p + len + 1 >= size) break; /* no room left for an end marker */
    p += len + 1;
  }
  return p;
}

/* Finds the first entry named name (n bytes) from position *pos onwards.
 * Entries without '=' are ignored. Returns the entry's offset, or 0. */
static size_t find_entry(const unsigned char *b, size_t end, const char *name, size_t n,
                         size_t from) {
  size_t p = from;
  while (p < end) {
    size_t len = strlen((const char *)b + p);
    const unsigned char *eq = (const unsigned char *)memchr(b + p, '=', len);
    if (eq && (size_t)(eq - (b + p)) == n && memcmp(b + p, name, n) == 0) return p;
    p += len + 1;
  }
  return 0;
}

int bootenv_slot_check(const unsigned char *slot, size_t size, long *rev) {
  size_t end, p;
  if (!slot || size < (size_t)BOOTENV_SIZE_MIN) return 0;
  if (get_be32(slot) != bootenv_crc32(0, slot + 4, size - 4)) return 0;
  *rev = 0;
  end = area_end(slot, size);
  p = find_entry(slot, end, REV_NAME, sizeof(REV_NAME) - 1, 4);
  if (p) {
    size_t len = strlen((const char *)slot + p);
    *rev = parse_rev((const char *)slot + p + sizeof(REV_NAME), len - sizeof(REV_NAME));
  }
  return 1;
}

/* ---- partition range access with bad-block skipping ---- */

/* Offsets of the slots count good erase blocks only: logical block lb of
 * the partition is its lb-th good block, for reader and writer alike. So a
 * bad block moves everything after it one block on, and the two slots
 * never share a block (the flash library maps its partitions the same way).
 * Answers the block's start, or -1 when the partition has no such block. */
static int64_t map_block(struct bootenv_core *c, uint32_t lb) {
  struct bootenv_flash *f = &c->flash;
  uint64_t b;
  uint32_t good = 0;
  if (!f->block_isbad)
    return (uint64_t)lb * f->erase_size < f->size ? (int64_t)((uint64_t)lb * f->erase_size) : -1;
  for (b = 0; b + f->erase_size <= f->size; b += f->erase_size) {
    if (f->block_isbad(f->ctx, b) != 0) continue;
    if (good++ == lb) return (int64_t)b;
  }
  return -1;
}

/* Block of a partition offset and the offset within it. Partitions are far
 * below 4 GiB, so a native division does (no 64-bit division in a 32-bit
 * kernel). */
static uint32_t block_of(const struct bootenv_core *c, uint64_t p) {
  return (uint32_t)((unsigned long)p / c->flash.erase_size);
}
static uint32_t within(const struct bootenv_core *c, uint64_t p) {
  return (uint32_t)((unsigned long)p % c->flash.erase_size);
}

static void log_failed(struct bootenv_core *c, const char *what, size_t len) {
  LOG(c, "<5>[bootenv]: %s mtd(%s), size:0x%08x(0x%08x) failed.\n", what, c->flash.name,
      (unsigned)len, (unsigned)c->flash.size);
}

/* Reads r bytes at logical offset p. A block that cannot be read fails the
 * read: taking the next block instead would read the other slot's bytes as
 * this one's. */
static int range_read(struct bootenv_core *c, uint64_t p, unsigned char *b, size_t r) {
  struct bootenv_flash *f = &c->flash;
  size_t len = r;
  if (!c->have_flash) return -1;
  while (r > 0) {
    size_t want = f->erase_size - within(c, p);
    int64_t phys = map_block(c, block_of(c, p));
    long n;
    if (want > r) want = r;
    n = phys < 0 ? -1 : f->read(f->ctx, (uint64_t)phys + within(c, p), b, want);
    if (n <= 0) {
      log_failed(c, "read", len);
      return -1;
    }
    if (n > (long)want) n = (long)want;
    p += (uint64_t)n;
    b += n;
    r -= (size_t)n;
  }
  LOG(c, "<5>ENV: read mtd(%s), size:0x%08x(0x%08x).\n", f->name, (unsigned)len,
      (unsigned)f->size);
  return 0;
}

#define RANGE_SHIFTED (-2)

/* Read-modify-write of whole erase blocks at logical offset p. A block that
 * fails now is marked bad, so that the reader skips it too, and its bytes go
 * to the next good block; when it cannot be marked the write fails (an
 * unmarked skip would make reader and writer disagree). keep is the start
 * of the first block of the copy that must survive (~0: none). A failing
 * block before it moves that copy one block down once marked: with slots of
 * one block each the copy then sits in the slot being written, and the
 * write answers RANGE_SHIFTED at once, before touching it; with larger
 * slots the copy would straddle two slots, so the block is left unmarked and
 * the write fails. */
static int range_write(struct bootenv_core *c, uint64_t p, const unsigned char *d, size_t r,
                       uint64_t keep) {
  struct bootenv_flash *f = &c->flash;
  size_t len = r, es;
  unsigned char *blk;
  int result = 0;
  int one_block = c->slot_span == (long)f->erase_size &&
                  within(c, (uint64_t)c->env_offset) + (uint64_t)c->env_size <= f->erase_size;
  if (!c->have_flash) return -1;
  es = f->erase_size;
  blk = (unsigned char *)c->host->alloc(es);
  if (!blk) return -12;
  while (r > 0) {
    size_t o = within(c, p), n = es - o;
    int64_t phys = map_block(c, block_of(c, p));
    int broken = 0;
    if (n > r) n = r;
    if (phys < 0) {
      result = -1;
      break;
    }
    if (f->read(f->ctx, (uint64_t)phys, blk, es) != (long)es) {
      broken = 1;
    } else {
      memcpy(blk + o, d, n);
      if (f->erase(f->ctx, (uint64_t)phys, (uint32_t)es) != 0) {
        LOG(c, "<4>env_mtd: erase of region [0x%llx, 0x%x] on \"%s\" failed\n",
            (unsigned long long)phys, (unsigned)es, f->name);
        broken = 1;
      } else if (f->write(f->ctx, (uint64_t)phys, blk, es) != (long)es) {
        broken = 1;
      }
    }
    if (broken) {
      int before = (uint64_t)phys < keep;
      if ((before && !one_block) || !f->block_markbad ||
          f->block_markbad(f->ctx, (uint64_t)phys) != 0) {
        result = -1;
        break;
      }
      LOG(c, "[bootenv]: bad block at 0x%08llX, skipping\n", (unsigned long long)phys);
      if (before) {
        result = RANGE_SHIFTED;
        break;
      }
      continue;
    }
    if (f->sync) f->sync(f->ctx);
    p += n;
    d += n;
    r -= n;
  }
  c->host->free(blk);
  if (result == -1) log_failed(c, "write", len);
  return result;
}

/* ---- back-end: the slot format ---- */

static uint64_t slot_offset(const struct bootenv_core *c, long i) {
  return (uint64_t)c->env_offset + (uint64_t)i * (uint64_t)c->slot_span;
}

/* Cuts an unterminated tail so the list always ends with a marker. */
static void normalise(struct bootenv_core *c) {
  size_t end = area_end(c->buf, (size_t)c->env_size);
  c->buf[end] = 0;
}

static void backend_free(struct bootenv_core *c) {
  if (c->buf) c->host->free(c->buf);
  c->buf = 0;
  c->inited = 0;
}

static int backend_init(struct bootenv_core *c) {
  long i, rev;
  size_t size = (size_t)c->env_size;
  c->buf = (unsigned char *)c->host->alloc(size);
  if (!c->buf) return -1;
  memset(c->buf, 0, size);
  for (i = 0; i < 2; i++) {
    /* A copy that cannot be read counts as invalid; the other may hold. */
    if (range_read(c, slot_offset(c, i), c->buf, size) != 0) {
      LOG(c, "env_mtd_read() failed at: 0x%08lX\n", (unsigned long)slot_offset(c, i));
      continue;
    }
    if (bootenv_slot_check(c->buf, size, &rev) && rev > c->env_revision) {
      c->env_revision = rev;
      c->env_idx = i;
    }
  }
  LOG(c, "ENV idx: %ld, rev: %ld\n", c->env_idx, c->env_revision);
  i = c->env_idx < 0 ? 0 : c->env_idx;
  if (range_read(c, slot_offset(c, i), c->buf, size) != 0) {
    LOG(c, "env_mtd_read() failed at: 0x%08lX\n", (unsigned long)slot_offset(c, i));
    backend_free(c);
    return -1;
  }
  if (!bootenv_slot_check(c->buf, size, &rev)) {
    backend_free(c);
    return -1;
  }
  normalise(c);
  c->inited = 1;
  return 0;
}

static int select_flash(struct bootenv_core *c) {
  long es;
  if (c->have_flash) return 0;
  memset(&c->flash, 0, sizeof(c->flash));
  if (!c->host->select || c->host->select(c->host->ctx, &c->flash) != 0) return -1;
  es = (long)c->flash.erase_size;
  if (es <= 0 || !c->flash.read || !c->flash.write || !c->flash.erase) {
    if (c->host->release) c->host->release(c->host->ctx, &c->flash);
    return -1;
  }
  /* Slots never share an erase block, so erasing one keeps the other. */
  c->slot_span = (BOOTENV_SLOT_SPAN + es - 1) / es * es;
  c->have_flash = 1;
  LOG(c, "<5>ENV: MTD device (dev:mtd%d, name:%s, size:0x%08x) selected.\n", c->flash.index,
      c->flash.name, (unsigned)c->flash.size);
  return 0;
}

static void release_flash(struct bootenv_core *c) {
  if (c->have_flash && c->host->release) c->host->release(c->host->ctx, &c->flash);
  c->have_flash = 0;
}

int bootenv_core_load(struct bootenv_core *c, const struct bootenv_host *h, long env_size,
                      long env_offset) {
  if (!c || !h || !h->alloc || !h->free) return -1;
  memset(c, 0, sizeof(*c));
  if (env_size < BOOTENV_SIZE_MIN || env_size > BOOTENV_SIZE_MAX || env_offset < 0) return -1;
  c->host = h;
  c->env_size = env_size;
  c->env_offset = env_offset;
  c->env_idx = -1;
  c->env_revision = -1;
  return 0;
}

void bootenv_core_uninit(struct bootenv_core *c) {
  backend_free(c);
  release_flash(c);
}

void bootenv_core_unload(struct bootenv_core *c) { bootenv_core_uninit(c); }

int bootenv_core_init(struct bootenv_core *c) {
  if (c->inited) return 0;
  if (select_flash(c) != 0) return -1;
  if (backend_init(c) != 0) {
    release_flash(c);
    return -1;
  }
  LOG(c, "<5>ENV: environment device (%s) inited.\n", "uboot");
  return 0;
}

/* Initialised from an image in memory (NULL: an empty environment). */
static int take_image(struct bootenv_core *c, const unsigned char *image) {
  bootenv_core_uninit(c);
  if (select_flash(c) != 0) return -1;
  c->buf = (unsigned char *)c->host->alloc((size_t)c->env_size);
  if (!c->buf) {
    release_flash(c);
    return -1;
  }
  if (image)
    memcpy(c->buf, image, (size_t)c->env_size);
  else
    memset(c->buf, 0, (size_t)c->env_size);
  normalise(c);
  c->inited = 1;
  return 0;
}

int bootenv_core_format(struct bootenv_core *c) {
  if (take_image(c, 0) != 0) return -1;
  c->env_idx = -1;
  return 0;
}

int bootenv_core_adopt(struct bootenv_core *c, const unsigned char *image) {
  return image ? take_image(c, image) : -1;
}

int bootenv_core_getenv(struct bootenv_core *c, const char *name, const char **val,
                        size_t *len) {
  size_t end, p, n;
  if (!name || bootenv_core_init(c) != 0) return -1;
  n = strlen(name);
  end = area_end(c->buf, (size_t)c->env_size);
  p = find_entry(c->buf, end, name, n, 4);
  if (!p) return -1;
  *val = (const char *)c->buf + p + n + 1;
  *len = strlen(*val);
  return 0;
}

/* Bytes of all entries named name (n bytes) between 4 and end. */
static size_t entries_size(const unsigned char *b, size_t end, const char *name, size_t n) {
  size_t total = 0, p = 4;
  while ((p = find_entry(b, end, name, n, p)) != 0) {
    size_t len = strlen((const char *)b + p) + 1;
    total += len;
    p += len;
  }
  return total;
}

int bootenv_core_setenv(struct bootenv_core *c, const char *name, const char *value) {
  size_t size = (size_t)c->env_size, end, nl, vl, freed, reserve = 0, p;
  if (!name || !*name || strchr(name, '=')) return -2;
  if (bootenv_core_init(c) != 0) return -1;
  nl = strlen(name);
  vl = value ? strlen(value) : 0;
  end = area_end(c->buf, size);
  freed = entries_size(c->buf, end, name, nl);
  if (vl > 0) {
    /* Check the room first so a refused set changes nothing, and keep room
     * for the revision entry that every save writes. */
    if (strcmp(name, REV_NAME) != 0) {
      size_t have = entries_size(c->buf, end, REV_NAME, sizeof(REV_NAME) - 1);
      reserve = have < REV_ENTRY_MAX ? REV_ENTRY_MAX - have : 0;
    }
    if (size - (end - freed) < nl + vl + 3 + reserve) {
      LOG(c, "<4>env_uboot: Error: environment overflow, \"%s\" not set\n", name);
      return 1;
    }
  }
  p = 4;
  while ((p = find_entry(c->buf, end, name, nl, p)) != 0) {
    size_t len = strlen((const char *)c->buf + p) + 1;
    memmove(c->buf + p, c->buf + p + len, end + 1 - (p + len));
    memset(c->buf + end + 1 - len, 0, len);
    end -= len;
  }
  if (vl > 0) {
    memcpy(c->buf + end, name, nl);
    c->buf[end + nl] = '=';
    memcpy(c->buf + end + nl + 1, value, vl);
    c->buf[end + nl + 1 + vl] = 0;
    c->buf[end + nl + 2 + vl] = 0;
  }
  return 0;
}

static int backend_save(struct bootenv_core *c) {
  const char *v;
  size_t vl;
  long rev = 0, target;
  char text[24];
  int i = (int)sizeof(text) - 1;
  unsigned long u;
  if (bootenv_core_getenv(c, REV_NAME, &v, &vl) == 0) rev = parse_rev(v, vl);
  if (rev < 0) rev = 0;
  u = (unsigned long)rev + 1;
  text[i] = 0;
  do {
    text[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u && i > 0);
  if (bootenv_core_setenv(c, REV_NAME, text + i) != 0) return -1;
  target = c->env_idx == -1 ? 0 : (c->env_idx + 1) % 2;
  LOG(c, "Saving ENV to %ld. slot\n", target);
  /* The checksum covers exactly the bytes written now. */
  put_be32(c->buf, bootenv_crc32(0, c->buf + 4, (size_t)c->env_size - 4));
  for (;;) {
    /* The current copy is never erased while the other is written. */
    int64_t keep = c->env_idx < 0 ? -1 : map_block(c, block_of(c, slot_offset(c, c->env_idx)));
    int r = range_write(c, slot_offset(c, target), c->buf, (size_t)c->env_size,
                        keep < 0 ? ~(uint64_t)0 : (uint64_t)keep);
    if (r == 0) break;
    if (r != RANGE_SHIFTED) {
      LOG(c, "env_mtd_write() failed at: 0x%08lX\n", (unsigned long)slot_offset(c, target));
      return -1;
    }
    /* The target's block went bad and the current copy moved into its
     * slot: the save goes to the other slot instead. */
    c->env_idx = target;
    target = (target + 1) % 2;
    LOG(c, "Saving ENV to %ld. slot\n", target);
  }
  c->env_idx = target;
  return 0;
}

int bootenv_core_saveenv(struct bootenv_core *c) {
  int r;
  if (bootenv_core_init(c) != 0) return -1;
  r = backend_save(c);
  bootenv_core_uninit(c);
  bootenv_core_init(c);
  return r;
}

char *bootenv_var_getenv(struct bootenv_core *c, const char *name) {
  const char *v;
  size_t n;
  char *copy;
  if (bootenv_core_getenv(c, name, &v, &n) != 0) return 0;
  copy = (char *)c->host->alloc(n + 1);
  if (!copy) return 0;
  memcpy(copy, v, n + 1);
  return copy;
}

static int terminated(const char *s, size_t n) { return memchr(s, 0, n) != 0; }

int bootenv_core_ioctl(struct bootenv_core *c, unsigned int cmd, EnvIoctl_s *rec) {
  const char *v;
  size_t n;
  int r1, r2;
  switch (cmd) {
    case ENV_GETENV:
      if (!rec || !terminated(rec->name, sizeof(rec->name))) return -BOOTENV_EFAULT;
      if (bootenv_core_getenv(c, rec->name, &v, &n) != 0) return -BOOTENV_EFAULT;
      if (n >= sizeof(rec->value)) return -BOOTENV_EFAULT; /* never hand out a cut value */
      memcpy(rec->value, v, n + 1);
      return 0;
    case ENV_SETENV:
    case ENV_SETSAVEENV:
      if (!rec || !terminated(rec->name, sizeof(rec->name)) ||
          !terminated(rec->value, sizeof(rec->value)))
        return -BOOTENV_EFAULT;
      if (bootenv_core_setenv(c, rec->name, rec->value) != 0) return -BOOTENV_EFAULT;
      if (cmd == ENV_SETENV) return 0;
      /* fall through */
    case ENV_SAVEENV:
      r1 = bootenv_core_saveenv(c);
      r2 = bootenv_core_saveenv(c);
      return r1 == 0 && r2 == 0 ? 0 : -BOOTENV_EFAULT;
    case ENV_REINIT:
      bootenv_core_init(c);
      return 0;
    case ENV_UNINIT:
      bootenv_core_uninit(c);
      return 0;
    default:
      return -BOOTENV_EFAULT;
  }
}
