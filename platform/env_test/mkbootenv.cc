// mkbootenv ENVFILE: writes a fresh boot environment (both slots) into the
// "BootloaderConfig" partition of the emulated device root $GW_ROOT, from
// NAME=VALUE lines ('#' starts a comment line). Runs the same core as the
// emulated /dev/bootenv. Exit 0 done, 1 failed.
#include <stdio.h>
#include <string.h>

#include <string>

#include "bootenv_core.h"
#include "flash_dev.h"
#include "flash_dev_emu.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("mkbootenv");
  if (argc != 2 || !flash_dev_emulated()) {
    fprintf(stderr, "usage: GW_ROOT=DIR mkbootenv ENVFILE\n");
    return 1;
  }
  FILE *f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  bootenv_core c;
  if (bootenv_core_load(&c, flash_dev_bootenv_host(), BOOTENV_SIZE_DEFAULT, 0) != 0 ||
      bootenv_core_format(&c) != 0) {
    fprintf(stderr, "mkbootenv: no BootloaderConfig partition\n");
    fclose(f);
    return 1;
  }
  int rc = 0;
  char line[1100];
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    n++;
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0] || line[0] == '#') continue;
    char *eq = strchr(line, '=');
    if (!eq || eq == line) {
      fprintf(stderr, "mkbootenv: %s:%d: not NAME=VALUE\n", argv[1], n);
      rc = 1;
      continue;
    }
    *eq = 0;
    if (strlen(line) >= ENV_NAME_LEN || strlen(eq + 1) >= ENV_VALUE_LEN ||
        bootenv_core_setenv(&c, line, eq + 1) != 0) {
      fprintf(stderr, "mkbootenv: %s:%d: %s not set\n", argv[1], n, line);
      rc = 1;
    }
  }
  fclose(f);
  // Two saves: both slots hold the environment, as after ENV_SAVEENV.
  if (bootenv_core_saveenv(&c) != 0 || bootenv_core_saveenv(&c) != 0) {
    fprintf(stderr, "mkbootenv: writing the slots failed\n");
    rc = 1;
  }
  bootenv_core_unload(&c);
  return rc;
}
