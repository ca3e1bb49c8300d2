// reboot: the restart command of the start-up scripts and daemons, over the
// restart seam: under a device root the request is recorded in
// /var/run/reboot.requests, never sent to this machine. Each call is logged
// to /var/log/reboot.calls. Options (-d DELAY, -n, -f) are accepted and
// logged.
#include <sys/reboot.h>

#include <cstdio>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "reboot_seam.h"

int main(int argc, char **argv) {
  gw_require_root("reboot");
  gw_call_log("reboot", argc, argv);
  if (gw_reboot(RB_AUTOBOOT) != 0) {
    perror("reboot");
    return 1;
  }
  return 0;
}
