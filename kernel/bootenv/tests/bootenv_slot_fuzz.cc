// Fuzzes the slot parser and the variable list: the input is a slot image
// (its CRC fixed up so the core accepts it), then looked up, changed and
// saved in memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bootenv_core.h"
#include "ramflash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  long rev;
  bootenv_slot_check(data, size, &rev);
  const long env_size = 1024;
  static RamFlash flash(2 * BOOTENV_SLOT_SPAN, 4096);
  std::fill(flash.mem.begin(), flash.mem.end(), 0xFF);
  flash.log.clear();
  uint8_t *mem = flash.mem.data();
  memcpy(mem, data, size < (size_t)env_size ? size : (size_t)env_size);
  uint32_t crc = bootenv_crc32(0, &mem[4], env_size - 4);
  mem[0] = crc >> 24;
  mem[1] = crc >> 16;
  mem[2] = crc >> 8;
  mem[3] = crc;
  bootenv_host h = flash.Host();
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
