// The three sides of the driver seam: the device's requests, the emulated
// radio under a device root, and a missing driver.
#include "wl_seam.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/hostsafe.h"
#include "gw/root.h"
#include "wlradio.h"

namespace {

#ifdef GW_DEVICE
// The driver's request header, pointed to by the interface request.
struct WlIoctl_s {
  uint32_t cmd;
  void *buf;
  uint32_t len;
  uint8_t set;
  uint32_t used;
  uint32_t needed;
};

int DevOpen() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int DevCall(int sock, const char *ifname, unsigned cmd, void *buf, unsigned len, int set) {
  WlIoctl_s ioc;
  memset(&ioc, 0, sizeof ioc);
  ioc.cmd = cmd;
  ioc.buf = buf;
  ioc.len = len;
  ioc.set = set ? 1 : 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name - 1);
  ifr.ifr_data = reinterpret_cast<char *>(&ioc);
  return ioctl(sock, SIOCDEVPRIVATE, &ifr);
}

void DevClose(int sock) {
  if (sock >= 0) close(sock);
}

int DevPriv(int sock, const char *ifname, void *request) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);  // 16 characters, no terminator needed
  ifr.ifr_data = static_cast<char *>(request);
  return ioctl(sock, WL_PRIV_IOCTL, &ifr);
}

int DevRemove(const char *name) { return static_cast<int>(syscall(SYS_delete_module, name, O_NONBLOCK)); }

const WlOps_s kOps = {DevOpen, DevCall, DevClose, DevPriv, DevRemove};
#else

// A development build without a device root: no driver is there.
int MissOpen() { return 0; }
int MissCall(int, const char *, unsigned, void *, unsigned, int) {
  errno = ENODEV;
  return -1;
}
void MissClose(int) {}
int MissPriv(int, const char *, void *) {
  errno = ENODEV;
  return -1;
}
int MissRemove(const char *) {
  errno = ENOENT;
  return -1;
}
const WlOps_s kMissing = {MissOpen, MissCall, MissClose, MissPriv, MissRemove};

// One line per call: interface, command, get/set, length and the bytes
// handed over (for a set). The log may hold key material: owner only.
void EmuLog(const std::string &line) {
  int fd = open(gw::path("/var/log/wl_ioctl.log").c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + '\n';
  if (write(fd, l.data(), l.size()) < 0) {
  }
  close(fd);
}

int EmuOpen() { return 0; }

int EmuCall(int, const char *ifname, unsigned cmd, void *buf, unsigned len, int set) {
  std::string line = std::string(ifname) + " " + std::to_string(cmd) + (set ? " set " : " get ") +
                     std::to_string(len);
  if (set && buf) {
    line += ' ';
    static const char hex[] = "0123456789abcdef";
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    for (unsigned i = 0; i < len; i++) {
      line += hex[b[i] >> 4];
      line += hex[b[i] & 15];
    }
  } else if (cmd == WLC_GET_VAR && buf && len) {
    // The variable asked for, so the log tells the questions apart.
    const char *b = static_cast<const char *>(buf);
    line += ' ' + std::string(b, strnlen(b, len));
  }
  EmuLog(line);
  if (wlradio::Fails(std::to_string(cmd))) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return wlradio::Answer(ifname, cmd, buf, len, set);
}

void EmuClose(int) {}

int EmuPriv(int, const char *ifname, void *request) {
  const PrivIoctlReq_s *r = static_cast<const PrivIoctlReq_s *>(request);
  EmuLog(std::string(ifname) + " priv " + std::to_string(r ? r->cmd : 0));
  if (wlradio::Fails("priv")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return wlradio::AnswerPriv(ifname, request);
}

int EmuRemove(const char *name) {
  EmuLog(std::string("- remove_module ") + name);
  if (strcmp(name, "wl") != 0) {
    errno = ENOENT;
    return -1;
  }
  return wlradio::UnloadDriver();
}

const WlOps_s kEmulated = {EmuOpen, EmuCall, EmuClose, EmuPriv, EmuRemove};
#endif

}  // namespace

extern "C" const WlOps_s *wl_ops(void) {
#ifdef GW_DEVICE
  return &kOps;
#else
  return gw_root_is_set() ? &kEmulated : &kMissing;
#endif
}

extern "C" int wl_ioctl(char *name, int cmd, void *buf, int len) {
  if (!name || len < 0) return -1;
  const WlOps_s *ops = wl_ops();
  int h = ops->open();
  if (h < 0) return -1;
  int set = cmd == WLC_SCAN;
  int r = ops->call(h, name, static_cast<unsigned>(cmd), buf, static_cast<unsigned>(len), set);
  int keep = errno;
  ops->close(h);
  errno = keep;
  return r < 0 ? -1 : 0;
}
