// The xtm control device seam: the driver on the gateway, an emulation
// under a device root. The choice is made here only.
#include "xtmcfg.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "gw/shellarg.h"

namespace {

// Fixed when the program is built, so one binary cannot switch between the driver and the
// emulation; XtmCfgIoctl branches on it.
bool Emulated() {
#ifdef GW_DEVICE
  return false;
#else
  return true;
#endif
}

// ---- rtnetlink ----

struct Request {
  // hdr.nlmsg_len doubles as the write position: AddAttr appends there and moves it on. It has to
  // cover the ifinfomsg before the first attribute goes in, and everything together must fit in
  // buf.
  nlmsghdr hdr;
  char buf[512];
};

// rta_len keeps the unpadded size while nlmsg_len moves on by the padded one: "nas0" with its NUL
// is 5 bytes, so rta_len is 9 and a message of 32 bytes grows to 44. With len 0 only the 4-byte
// header is added, which opens a nest for EndNest to close.
rtattr *AddAttr(Request &r, unsigned short type, const void *data, size_t len) {
  size_t at = NLMSG_ALIGN(r.hdr.nlmsg_len);
  auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&r) + at);
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  if (len) std::memcpy(RTA_DATA(a), data, len);
  r.hdr.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(a->rta_len));
  return a;
}

// Stretches the nest over all that was appended since it was opened, so call it before adding an
// attribute that belongs outside.
void EndNest(Request &r, rtattr *nest) {
  nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char *>(&r) + r.hdr.nlmsg_len -
                                              reinterpret_cast<char *>(nest));
}

// Sends one request and reads its acknowledgement: 0 or a negative errno.
int Talk(Request &r) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  r.hdr.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  r.hdr.nlmsg_seq = 1;
  // Stays the result when the answer is too short or of another type. A netlink acknowledgement is
  // itself an NLMSG_ERROR message, with error 0.
  int rc = -EIO;
  if (send(fd, &r, r.hdr.nlmsg_len, 0) == static_cast<ssize_t>(r.hdr.nlmsg_len)) {
    char answer[1024];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    auto *h = reinterpret_cast<nlmsghdr *>(answer);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      rc = static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
  } else {
    rc = -errno;
  }
  close(fd);
  return rc;
}

// The network namespace that holds the far end of the line
// (XTMCFG_LINE_FILE), open; -1 when the far end stays beside the device.
int LineNamespace() { return open(gw::path(XTMCFG_LINE_FILE).c_str(), O_RDONLY | O_CLOEXEC); }

bool ValidName(const char *name) { return name && gw_valid_ifname(name); }

std::string ConnName(const XtmConnAddr_s &a) {
  return "1." + std::to_string(a.vpi) + "." + std::to_string(a.vci);
}

// The status a test asked the emulated driver to answer, 0 when none.
uint32_t AskedFailure() {
  std::ifstream in(gw::path(XTMCFG_FAIL_FILE));
  unsigned long v = 0;
  std::string word;
  // A missing file, a word that is no valid number and a plain 0 all end as 0, which lets the
  // create go ahead.
  if (in >> word && gw_valid_uint(word.c_str(), 0, 0xFFFFFFFFUL, &v)) return static_cast<uint32_t>(v);
  return 0;
}

// Best effort: a failed open or write does not change the answer to the request. O_APPEND keeps
// earlier requests in place.
void Record(const XtmCreateNetdev_s &req) {
  mkdir(gw::path(XTMCFG_STATE_DIR).c_str(), 0755);
  int fd = open(gw::path(XTMCFG_REQUESTS_FILE).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, &req, sizeof req);
  (void)w;
  close(fd);
}

// The emulated driver's answer to a create request.
int EmulatedCreate(XtmCreateNetdev_s *req) {
  XtmCreateNetdev_s got = *req;
  // Recorded before the outcome is known, so refused requests are kept as well. The copy preserves
  // the status as sent, which the log line needs after req->status is overwritten.
  Record(got);
  // One byte longer than the field, so a name filling all 16 bytes still ends in a NUL.
  char name[sizeof req->name + 1] = {0};
  std::memcpy(name, req->name, sizeof req->name);
  std::string conn = ConnName(req->addr);
  uint32_t status = AskedFailure();
  if (!status && !ValidName(name)) status = EINVAL;
  if (!status) {
    char far[IFNAMSIZ];
    XtmFarEnd(name, far, sizeof far);
    // A device that already has this name counts as created: a repeated request makes no new pair
    // and just rewrites the conn file.
    int rc = if_nametoindex(name) ? 0 : XtmLinkAddVeth(name, far);
    if (rc != 0) status = static_cast<uint32_t>(-rc);
  }
  if (!status) {
    std::ofstream(gw::path(std::string(XTMCFG_STATE_DIR) + "/conn." + conn)) << name << "\n";
  }
  req->status = status;
  gw::AppendLogLine("/var/log/bcmxtmcfg0.calls",
                    {"create_netdev", conn, name, std::to_string(got.status), std::to_string(status)});
  // The ioctl itself succeeds even when the create was refused; the outcome is in req->status, as
  // a positive errno such as 1 for -EPERM.
  return 0;
}

}  // namespace

extern "C" {

// Cut to fit: "nas0" gives "far-nas0", but in 16 bytes a name of more than 11 characters loses its
// end.
void XtmFarEnd(const char *name, char *out, unsigned long size) {
  if (size) std::snprintf(out, size, "far-%s", name ? name : "");
}

int XtmLinkAddVeth(const char *name, const char *peer) {
  if (!ValidName(name) || !ValidName(peer)) return -EINVAL;
  if (!gw_netns_allowed()) return -EPERM;
  Request r;
  std::memset(&r, 0, sizeof r);
  r.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  r.hdr.nlmsg_type = RTM_NEWLINK;
  // NLM_F_EXCL makes a name already in use fail with -EEXIST instead of altering that device.
  r.hdr.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  AddAttr(r, IFLA_IFNAME, name, std::strlen(name) + 1);
  rtattr *info = AddAttr(r, IFLA_LINKINFO, nullptr, 0);
  AddAttr(r, IFLA_INFO_KIND, "veth", 4);
  rtattr *data = AddAttr(r, IFLA_INFO_DATA, nullptr, 0);
  rtattr *peer_attr = AddAttr(r, VETH_INFO_PEER, nullptr, 0);
  // The peer's ifinfomsg sits at the start of the attribute's data (no
  // flags: a peer brought up before its pair exists is refused).
  ifinfomsg far;
  std::memset(&far, 0, sizeof far);
  // Reserves the header's 16 bytes, so the next AddAttr lands behind them and not on top of them.
  r.hdr.nlmsg_len += NLMSG_ALIGN(sizeof far);
  std::memcpy(RTA_DATA(peer_attr), &far, sizeof far);
  AddAttr(r, IFLA_IFNAME, peer, std::strlen(peer) + 1);
  int line = LineNamespace();
  if (line >= 0) {
    uint32_t fd = static_cast<uint32_t>(line);
    // Placed inside the peer's nest, so it moves the far end alone. The kernel looks the number up
    // while handling the request, hence line is closed after Talk.
    AddAttr(r, IFLA_NET_NS_FD, &fd, sizeof fd);
  }
  EndNest(r, peer_attr);
  EndNest(r, data);
  EndNest(r, info);
  int rc = Talk(r);
  if (line >= 0) close(line);
  return rc;
}

int XtmLinkDelete(const char *name) {
  if (!ValidName(name)) return -EINVAL;
  if (!gw_netns_allowed()) return -EPERM;
  Request r;
  std::memset(&r, 0, sizeof r);
  r.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  r.hdr.nlmsg_type = RTM_DELLINK;
  // The device is found by name, as the ifinfomsg index stays 0. Deleting one end of a veth pair
  // removes the other too.
  AddAttr(r, IFLA_IFNAME, name, std::strlen(name) + 1);
  return Talk(r);
}

int XtmCfgOpen(void) {
  return open(gw::path(XTMCFG_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
}

int XtmCfgIoctl(int fd, unsigned long request, void *arg) {
  if (!Emulated()) return ioctl(fd, request, arg);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    errno = EBADF;
    return -1;
  }
  // Any other request, or a null argument, is answered like a request the device does not know: -1
  // with ENOTTY.
  if (request == XTMCFG_CREATE_NETDEV && arg) return EmulatedCreate(static_cast<XtmCreateNetdev_s *>(arg));
  errno = ENOTTY;
  return -1;
}

}  // extern "C"
