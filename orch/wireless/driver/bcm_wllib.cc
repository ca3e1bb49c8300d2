// Module loading and the private driver request.
#include "bcm_wllib.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "netlib.h"

// Loads and removes the wl module and carries private requests to the driver through the wl_ops
// table. LoadModules quotes path and name for the shell, then sets the address once the interface
// can exist. get_chip_id builds its request on quel_ioctl, which shares one handle among its
// callers.
int LoadModules(const char *mac, const char *ifname) {
  char module[1024], name[64];
  if (gw_shell_quote(gw::path("/lib/modules/wireless/wl.ko").c_str(), module, sizeof module) &&
      gw_shell_quote(ifname, name, sizeof name))
    ExecTimedCommand(__FILE__, __LINE__, "insmod %s name=%s", module, name);
  if (mac && mac[0]) NetlibConfigureIface(ifname, mac, 0, NETLIB_SET_MAC);
  return 0;
}

int UnloadModules(void) {
  if (wl_ops()->remove_module("wl") != 0) fprintf(stderr, "rmmod \"wl\": %s\n", strerror(errno));
  return 0;
}

int quel_ioctl(const char *ifname, PrivIoctlReq_s *request) {
  // One handle for the life of the process; a failed open is tried again
  // at the next call.
  static int handle = -1;
  const WlOps_s *ops = wl_ops();
  if (handle < 0) {
    handle = ops->open();
    if (handle < 0) {
      perror("socket():");
      return -1;
    }
  }
  // A refused request leaves the handle open for the next call; answers come back in the caller's
  // own request record.
  if (ops->priv(handle, ifname, request) != 0) {
    perror("ioctl(SIOCATHQUELMAR):");
    return -1;
  }
  return 0;
}

uint32_t get_chip_id(const char *ifname) {
  PrivIoctlReq_s req;
  memset(&req, 0, sizeof req);
  req.cmd = WL_PRIV_CHIP_ID;
  if (quel_ioctl(ifname, &req) != 0) return 0;
  // The id arrives in data itself, the field in which other requests pass a buffer's address.
  return static_cast<uint32_t>(req.data);
}
