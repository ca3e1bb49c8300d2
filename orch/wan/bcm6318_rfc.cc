// The xtm device layer: connection set-up and teardown through xtmctl, the
// network device through the control device.
#include "bcm6318_rfc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "exec.h"
#include "orch.h"
#include "rfc2684_orch.h"

int g_nXtmFd = -1;

namespace {

const Rfc2684Private_s *Priv(const Instance_s *inst) {
  return static_cast<const Rfc2684Private_s *>(inst->private_data);
}

}  // namespace

extern "C" {

void XtmConnText(uint32_t vpi, uint32_t vci, char *out, unsigned long size) {
  if (size) std::snprintf(out, size, "1.%u.%u", vpi & 0xFFFFu, vci & 0xFFFFu);
}

int PreIfaceConfig(Instance_s *inst) {
  // A descriptor closed by the manager after nasd took it is forgotten, so
  // this interface opens the device anew.
  g_nXtmFd = -1;
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl start");
  return xtmVccAdd(inst);
}

int xtmOpenBcmXtmCfg(void) {
  int fd = XtmCfgOpen();
  if (fd >= 0) std::printf("%sopened:%d\n", XTMCFG_DEVICE, fd);
  else std::printf("Open device %s failed", XTMCFG_DEVICE);
  std::fflush(stdout);
  return fd;
}

int xtmCreateNetworkDevice(const XtmConnAddr_s *addr, const char *name) {
  XtmCreateNetdev_s req;
  std::memset(&req, 0, sizeof req);
  req.addr = *addr;
  std::snprintf(req.name, sizeof req.name, "%s", name);
  req.status = 1;
  if (g_nXtmFd == -1) g_nXtmFd = xtmOpenBcmXtmCfg();
  if (g_nXtmFd == -1) return 2;
  XtmCfgIoctl(g_nXtmFd, XTMCFG_CREATE_NETDEV, &req);
  return static_cast<int>(req.status);
}

int CreateBr(Instance_s *inst) {
  const Rfc2684Private_s *p = Priv(inst);
  XtmConnAddr_s addr;
  std::memset(&addr, 0, sizeof addr);
  addr.type = 1;
  addr.port_mask = 1;
  addr.vpi = static_cast<uint16_t>(p ? p->circuit.vpi : 0);
  addr.vci = static_cast<uint16_t>(p ? p->circuit.vci : 0);
  char name[16];
  std::snprintf(name, sizeof name, "nas%u", GetInstanceId(inst->name));
  int rc = xtmCreateNetworkDevice(&addr, name);
  if (rc != 0) {
    std::printf("%s-:%d: xtmCreateNetworkDevice() failed!\n", "CreateBr", __LINE__);
    std::fflush(stdout);
    // Nothing will take this descriptor: close it rather than let the next
    // PreIfaceConfig forget it open.
    if (g_nXtmFd >= 0) close(g_nXtmFd);
    g_nXtmFd = -1;
  }
  return rc;
}

int AssignVCC(void) { return g_nXtmFd; }

int PostIfaceConfig(Instance_s *inst) {
  const Rfc2684Private_s *p = Priv(inst);
  char conn[24];
  // The same 16-bit values as the add commands and the create request, so
  // the deletion names the connection that was made.
  XtmConnText(p ? p->circuit.vpi : 0, p ? p->circuit.vci : 0, conn, sizeof conn);
  ExecTimedCommand(__FILE__, __LINE__, "xtmctl operate conn --deletenetdev %s", conn);
  return 0;
}

}  // extern "C"
