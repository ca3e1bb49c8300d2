// In-memory flash for the boot-environment tests and fuzzer: raw-flash
// behaviour (programming only clears bits, an erase sets them), optional
// bad, failing and unmarkable blocks, a log of the core's messages, and
// slot images built from entries.
#ifndef BOOTENV_TESTS_RAMFLASH_H
#define BOOTENV_TESTS_RAMFLASH_H

#include <stdarg.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bootenv_core.h"

// Backs the core's flash callbacks with a byte vector that starts out erased. Host() passes this
// object as the context pointer, Select() fills in the flash description from it, and the static
// callbacks turn the context back into the object with Of(). A test steers failures through the
// block sets and can_mark, then inspects mem and log. The object has to stay in place while a host
// made from it is in use.
struct RamFlash {
  std::vector<uint8_t> mem;
  uint32_t es;
  int index = 0;
  std::set<uint64_t> bad, fail_erase, fail_write, fail_read;
  bool can_mark = true;
  std::string log;
  RamFlash(size_t size, uint32_t erase) : mem(size, 0xFF), es(erase) {}

  bootenv_host Host() { return {this, Select, Release, malloc, free, Log}; }

  static RamFlash *Of(void *ctx) { return static_cast<RamFlash *>(ctx); }
  static long Read(void *ctx, uint64_t off, void *buf, size_t len) {
    RamFlash *f = Of(ctx);
    // The failure sets hold the first offset of an erase block, so the offset is rounded down:
    // with 4096-byte blocks a read at 5000 looks up 4096.
    if (off + len > f->mem.size() || f->fail_read.count(off - off % f->es)) return -5;
    memcpy(buf, &f->mem[off], len);
    return (long)len;
  }
  static long Write(void *ctx, uint64_t off, const void *buf, size_t len) {
    RamFlash *f = Of(ctx);
    if (off + len > f->mem.size() || f->fail_write.count(off - off % f->es)) return -5;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    // ANDing can only clear bits: writing 0x3C over 0xF0 leaves 0x30.
    for (size_t i = 0; i < len; i++) f->mem[off + i] &= b[i];
    return (long)len;
  }
  static int Erase(void *ctx, uint64_t off, uint32_t len) {
    RamFlash *f = Of(ctx);
    if (f->fail_erase.count(off) || off + len > f->mem.size()) return -5;
    memset(&f->mem[off], 0xFF, len);
    return 0;
  }
  static int IsBad(void *ctx, uint64_t off) { return Of(ctx)->bad.count(off) ? 1 : 0; }
  static int MarkBad(void *ctx, uint64_t off) {
    RamFlash *f = Of(ctx);
    if (!f->can_mark) return -1;
    f->bad.insert(off);
    return 0;
  }
  static int Select(void *ctx, bootenv_flash *out) {
    RamFlash *f = Of(ctx);
    out->name = BOOTENV_PARTITION;
    out->index = f->index;
    out->size = f->mem.size();
    out->erase_size = f->es;
    out->ctx = f;
    out->read = Read;
    out->write = Write;
    out->erase = Erase;
    out->block_isbad = IsBad;
    out->block_markbad = MarkBad;
    return 0;
  }
  static void Release(void *, bootenv_flash *) {}
  static void Log(void *ctx, const char *fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    Of(ctx)->log += b;
  }
};

// A slot image of size bytes holding the entries, with a right or wrong CRC.
inline std::vector<uint8_t> SlotImage(const std::vector<std::string> &entries, long size,
                                      bool good_crc = true) {
  // The zero fill ends the list after the last entry. The caller picks a size that holds the CRC
  // and every entry with its NUL.
  std::vector<uint8_t> s((size_t)size, 0);
  size_t p = 4;
  for (const auto &e : entries) {
    memcpy(&s[p], e.c_str(), e.size() + 1);
    p += e.size() + 1;
  }
  uint32_t crc = bootenv_crc32(0, &s[4], s.size() - 4) ^ (good_crc ? 0 : 1);
  s[0] = (uint8_t)(crc >> 24);
  s[1] = (uint8_t)(crc >> 16);
  s[2] = (uint8_t)(crc >> 8);
  s[3] = (uint8_t)crc;
  return s;
}

#endif
