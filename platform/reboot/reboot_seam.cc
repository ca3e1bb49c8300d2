// The restart seam: the choice between the real call and the recorded
// request is made here only.
#include "reboot_seam.h"

#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gw/root.h"

extern "C" int gw_reboot(int cmd) {
  if (gw_root()[0] == '\0') {
#ifdef GW_DEVICE
    sync();
    return reboot(cmd);
#else
    // A development build never restarts the machine it runs on, even when
    // a program is started without a device root by mistake.
    std::fprintf(stderr, "reboot refused: not a device build and no GW_ROOT\n");
    errno = EPERM;
    return -1;
#endif
  }
  std::string path = gw::path(REBOOT_REQUESTS_FILE);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char line[32];
  int n = snprintf(line, sizeof line, "reboot 0x%08X\n", (unsigned)cmd);
  bool ok = write(fd, line, (size_t)n) == n;
  close(fd);
  // The sandbox gives its orch GW_REBOOT_HALTS=1: as on the gateway, where
  // reboot(2) does not return, nothing the caller would do next runs (it
  // would race the restart, a restarted agent saving the configuration a
  // factory reset had just erased, say). The sandbox ends the process.
  const char *halt = std::getenv("GW_REBOOT_HALTS");
  if (ok && halt && std::string(halt) == "1")
    for (;;) pause();
  return ok ? 0 : -1;
}
