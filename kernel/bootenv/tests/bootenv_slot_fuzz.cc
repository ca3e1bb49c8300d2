// Fuzzes the slot parser and the variable list: the input is a slot image
// (its CRC fixed up so the core accepts it), then looked up, changed and
// saved in memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootenv_core.h"

namespace {

std::vector<uint8_t> g_mem;

long f_read(void *, uint64_t off, void *buf, size_t len) {
  if (off + len > g_mem.size()) return -5;
  memcpy(buf, &g_mem[off], len);
  return (long)len;
}
long f_write(void *, uint64_t off, const void *buf, size_t len) {
  if (off + len > g_mem.size()) return -5;
  memcpy(&g_mem[off], buf, len);
  return (long)len;
}
int f_erase(void *, uint64_t off, uint32_t len) {
  memset(&g_mem[off], 0xFF, len);
  return 0;
}
int f_select(void *, bootenv_flash *out) {
  out->name = BOOTENV_PARTITION;
  out->size = g_mem.size();
  out->erase_size = 4096;
  out->read = f_read;
  out->write = f_write;
  out->erase = f_erase;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  long rev;
  bootenv_slot_check(data, size, &rev);
  const long env_size = 1024;
  g_mem.assign(2 * BOOTENV_SLOT_SPAN, 0xFF);
  memcpy(&g_mem[0], data, size < (size_t)env_size ? size : (size_t)env_size);
  uint32_t crc = bootenv_crc32(0, &g_mem[4], env_size - 4);
  g_mem[0] = crc >> 24;
  g_mem[1] = crc >> 16;
  g_mem[2] = crc >> 8;
  g_mem[3] = crc;
  bootenv_host h{nullptr, f_select, nullptr, malloc, free, nullptr};
  bootenv_core c;
  if (bootenv_core_load(&c, &h, env_size, 0) != 0) return 0;
  EnvIoctl_s rec;
  memset(&rec, 0, sizeof rec);
  strcpy(rec.name, "env_revision");
  bootenv_core_ioctl(&c, ENV_GETENV, &rec);
  strcpy(rec.name, "A");
  strcpy(rec.value, "value");
  bootenv_core_ioctl(&c, ENV_SETENV, &rec);
  bootenv_core_ioctl(&c, ENV_SAVEENV, nullptr);
  char *v = bootenv_var_getenv(&c, "A");
  free(v);
  bootenv_core_unload(&c);
  return 0;
}
