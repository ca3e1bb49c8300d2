// wipegate: run once by the device's start-up. When the boot variable
// factory_defaults reads as 1 the stored configuration is erased and the
// request cleared; exit 0 when nothing was needed or the reset went through,
// 255 on any failure.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "nvs.h"
#include "nvs_internal.h"
#include "gw/hostsafe.h"

namespace {

int fail(int fd, const char *msg) {
  printf("%s\n", msg);
  if (fd >= 0) flash_dev_close(fd);
  return 255;
}

}  // namespace

int main() {
  gw_require_root("wipegate");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = flash_dev_open("/dev/bootenv", O_RDONLY);
  if (fd < 0) return fail(-1, "wipegate: cannot open env device");
  char *value = nvs_env_get(fd, "factory_defaults");
  if (!value) return fail(fd, "wipegate: ioctl(ENV_GETENV) failed");
  long wanted = strtol(value, nullptr, 10);
  free(value);
  if (wanted != 1) {
    printf("wipegate: config reset is not necessary\n");
    flash_dev_close(fd);
    return 0;
  }
  printf("wipegate: config needs to be reset\n");
  // A backup left in the archive by an interrupted save would be written
  // back by the next start: it goes first. The request is cleared only once
  // both went through, so a failure is tried again at the next boot.
  if (nvs_asd_drop(CFG_BACKUP_NAME) < 0) return fail(fd, "wipegate: config backup not removed");
  if (ConfigErase() != CFG_HEADER_LEN) return fail(fd, "wipegate: config erase failed");
  EnvIoctl_s rec;
  memset(&rec, 0, sizeof rec);
  strcpy(rec.name, "factory_defaults");
  strcpy(rec.value, "0");
  if (flash_dev_ioctl(fd, ENV_SETENV, &rec) != 0)
    return fail(fd, "wipegate: ioctl(ENV_SETENV) failed");
  if (flash_dev_ioctl(fd, ENV_SAVEENV, nullptr) != 0)
    return fail(fd, "wipegate: ioctl(ENV_SAVEENV) failed");
  flash_dev_close(fd);
  return 0;
}
