// Both sides of the driver seam: real SIOCDEVPRIVATE requests, or a
// recording emulation under the device root.
#include "wl_seam.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/root.h"

namespace {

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
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  ifr.ifr_data = reinterpret_cast<char *>(&ioc);
  return ioctl(sock, SIOCDEVPRIVATE, &ifr);
}

void DevClose(int sock) {
  if (sock >= 0) close(sock);
}

bool EmuFails(unsigned cmd) {
  FILE *f = fopen(gw::path("/var/run/wl_fail").c_str(), "r");
  if (!f) return false;
  bool hit = false;
  unsigned n;
  while (!hit && fscanf(f, "%u", &n) == 1) hit = n == cmd;
  fclose(f);
  return hit;
}

int EmuOpen() { return 0; }

// One line per call: interface, command, get/set, length and the bytes
// handed over (for a set). The log may hold key material: owner only.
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
  }
  line += '\n';
  int fd = open(gw::path("/var/log/wl_ioctl.log").c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
  }
  if (EmuFails(cmd)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!set && buf) memset(buf, 0, len);
  return 0;
}

void EmuClose(int) {}

const WlOps_s kDevice = {DevOpen, DevCall, DevClose};
const WlOps_s kEmulated = {EmuOpen, EmuCall, EmuClose};

}  // namespace

extern "C" const WlOps_s *wl_ops(void) { return gw_root()[0] ? &kEmulated : &kDevice; }
