// env_test CODE get NAME | setenv NAME [VALUE...] | saveenv
// Boot-environment access through /dev/bootenv for scripts. CODE must be
// the library's access code. A setenv without value deletes the variable;
// value words are joined by blanks. Exit 0 done, 1 failed, 2 refused.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "fwimage.h"
#include "gw/hostsafe.h"

namespace {

int usage() {
  fprintf(stderr, "usage: env_test CODE get NAME | setenv NAME [VALUE...] | saveenv\n");
  return 2;
}

int request(unsigned long req, EnvIoctl_s *rec) {
  int fd = flash_dev_open("/dev/bootenv", O_RDWR);
  if (fd < 0) {
    perror("env_test: /dev/bootenv");
    return -1;
  }
  int r = flash_dev_ioctl(fd, req, rec);
  flash_dev_close(fd);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("env_test");
  if (argc < 3) return usage();
  char code[16];
  if (fw_env_access_code(code, sizeof code) != 0 || strcmp(argv[1], code) != 0) {
    fprintf(stderr, "env_test: access denied\n");
    return 2;
  }
  std::string cmd = argv[2];
  EnvIoctl_s rec;
  memset(&rec, 0, sizeof rec);
  if ((cmd == "get" || cmd == "printenv") && argc == 4) {
    if (strlen(argv[3]) >= sizeof rec.name) return 1;
    strcpy(rec.name, argv[3]);
    if (request(ENV_GETENV, &rec) != 0) {
      fprintf(stderr, "env_test: %s not found\n", rec.name);
      return 1;
    }
    rec.value[sizeof rec.value - 1] = 0;
    printf("%s\n", rec.value);
    return 0;
  }
  if (cmd == "setenv" && argc >= 4) {
    // Names the boot loader could take for something else ("a;b", "$(x)",
    // blanks, control bytes) are never stored.
    if (!fw_env_name_ok(argv[3])) {
      fprintf(stderr, "env_test: refused variable name\n");
      return 2;
    }
    std::string value;
    for (int i = 4; i < argc; i++) {
      if (i > 4) value += ' ';
      value += argv[i];
    }
    if (strlen(argv[3]) >= sizeof rec.name || value.size() >= sizeof rec.value) {
      fprintf(stderr, "env_test: name or value too long\n");
      return 1;
    }
    strcpy(rec.name, argv[3]);
    strcpy(rec.value, value.c_str());
    return request(ENV_SETENV, &rec) == 0 ? 0 : 1;
  }
  if (cmd == "saveenv" && argc == 3) return request(ENV_SAVEENV, nullptr) == 0 ? 0 : 1;
  return usage();
}
