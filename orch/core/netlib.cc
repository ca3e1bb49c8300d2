// Network routines of orch: interface ioctls, the default route, address
// helpers, the interface-owner list and the host look-up.
#include "netlib.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gw/be.h"
#include "gw/hostsafe.h"
#include "gw/shellarg.h"
#include "log.h"

// Changes and reads interface settings and the default route through ioctls on short-lived
// sockets, remembers which manager instance owns which device, and resolves host names with its
// own small DNS client. Changing calls first ask refused_here, then check their text value, and
// only then reach the kernel. A look-up builds one query, sends it to each configured server in
// turn and blocks the caller while it waits. The owner list starting here is the only state kept
// between calls; it has no lock.
IfaceNode_s *pstIfaceListHead = nullptr;

namespace {

constexpr int kDnsPort = 53;
constexpr int kDnsWaitMs = 2000; // per server
constexpr size_t kDnsMax = 512;  // plain UDP answer

// A datagram socket closed on every path.
struct Sock {
  int fd;
  // SOCK_CLOEXEC keeps the descriptor out of programs orch starts. A failed open leaves fd at -1,
  // which each user checks before its first call.
  Sock() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Sock() {
    if (fd >= 0) close(fd);
  }
};

// The cleared structure hands no stray stack bytes to the kernel. A name longer than the field is
// cut, and a null one becomes empty.
void name_request(struct ifreq &ifr, const char *ifname) {
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname ? ifname : "");
}

// Takes the address in network byte order and clears the port, so a caller that needs a port sets
// it afterwards, as ask_server does.
void set_inet(struct sockaddr *sa, in_addr_t addr) {
  auto *in = reinterpret_cast<struct sockaddr_in *>(sa);
  std::memset(in, 0, sizeof *in);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = addr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six bytes of one or two hex digits each, a ':' between bytes optional; a
// one-digit byte must end at ':' or the end of the text. Nothing may follow.
bool parse_mac(const char *text, unsigned char mac[6]) {
  const char *p = text;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && *p == ':') p++;
    int hi = hex_digit(*p);
    if (hi < 0) return false;
    p++;
    // At the end of the text this reads the terminating zero, which is no digit, so the scan never
    // runs past it. "0:1a:2:3:4:5" gives 00 1A 02 03 04 05, and "001a02030405" gives the same
    // bytes.
    int lo = hex_digit(*p);
    if (lo >= 0) {
      mac[i] = static_cast<unsigned char>(hi << 4 | lo);
      p++;
    } else {
      if (*p != ':' && *p != '\0') return false;
      mac[i] = static_cast<unsigned char>(hi);
    }
  }
  return *p == '\0';
}

// Address value of the address-setting operations; refuses anything but a
// dotted address, so a typo never becomes 255.255.255.255.
bool inet_value(const char *value, in_addr_t &addr) {
  unsigned long host = 0;
  if (!gw_valid_ipv4(value, &host)) return false;
  addr = htonl(static_cast<uint32_t>(host));
  return true;
}

// Skips a DNS name in place (compression pointers are not followed).
bool skip_name(const uint8_t *msg, size_t len, size_t &at) {
  for (;;) {
    if (at >= len) return false;
    uint8_t n = msg[at];
    // Both top bits set mark a compression pointer: two bytes that always end a name, so the walk
    // stops behind them.
    if ((n & 0xC0) == 0xC0) {
      if (at + 2 > len) return false;
      at += 2;
      return true;
    }
    // The other two top-bit patterns are not plain labels and are refused; from here n is at most
    // 63.
    if (n & 0xC0) return false;
    at += 1;
    if (n == 0) return true;
    if (at + n > len) return false;
    at += n;
  }
}

// Returns true only after NetlibDnsAnswer has copied an address to out. Every other end returns
// false, which lets the caller go on to the next server.
bool ask_server(const char *server, const uint8_t *query, size_t qlen, uint16_t id, uint8_t *out) {
  unsigned long host = 0;
  if (!gw_valid_ipv4(server, &host)) return false;
  Sock s;
  if (s.fd < 0) {
    OrchLog(2, "cannot open socket for %s()!\n", "NetlibGetHostByNameByDNSServer");
    return false;
  }
  struct sockaddr_in to;
  set_inet(reinterpret_cast<struct sockaddr *>(&to), htonl(static_cast<uint32_t>(host)));
  to.sin_port = htons(kDnsPort);
  // Connected: only datagrams from that server come back.
  if (connect(s.fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) return false;
  if (send(s.fd, query, qlen, 0) != static_cast<ssize_t>(qlen)) return false;
  struct timeval start, now;
  gettimeofday(&start, nullptr);
  for (;;) {
    gettimeofday(&now, nullptr);
    // The budget is counted from the send, not from the last datagram, so stray packets cannot
    // stretch the wait: after 300 ms the next poll gets 1700.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
    if (spent >= kDnsWaitMs) return false;
    struct pollfd p = {s.fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(kDnsWaitMs - spent));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t answer[kDnsMax];
    ssize_t n = recv(s.fd, answer, sizeof answer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false; // refused: nothing listens there
    }
    // A stray datagram with another id is dropped; keep waiting.
    if (NetlibDnsAnswer(answer, static_cast<size_t>(n), id, out) == 0) return true;
    // Our id without a usable address, such as an error reply or one with no A record, is this
    // server's final word; waiting longer would bring nothing.
    if (n >= 2 && gw_get_be16(answer) == id) return false;
  }
}

// Interfaces and routes change, as commands that change a network run
// (orch/core/exec.cc), only inside the namespace made for the device root
// in a development build: never on the host's.
bool refused_here(const char *what, const char *name) {
  if (gw_netns_allowed()) return false;
  OrchLog(3, "Refused outside the network namespace of the device root: %s %s\n", what, name ? name : "");
  return true;
}

} // namespace

extern "C" {

// out must hold 18 bytes: 17 characters and the terminator. Without a socket it stays empty and 1
// is returned; when the ioctl fails it reads 00-00-00-00-00-00 and 2 is returned.
int NetlibGetIFaceMac(const char *ifname, char *out) {
  std::memset(out, 0, 18);
  Sock s;
  if (s.fd < 0) {
    OrchLog(2, "cannot open socket for %s()!\n", "NetlibGetIFaceMac");
    return 1;
  }
  struct ifreq ifr;
  name_request(ifr, ifname);
  int rc = ioctl(s.fd, SIOCGIFHWADDR, &ifr);
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  if (rc == 0) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  std::snprintf(out, 18, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return rc == 0 ? 0 : 2;
}

// Operations below NETLIB_SET_MAC are accepted as nothing to do, before any check. value serves
// the MAC, address and MTU cases, flags only the flag cases.
int NetlibConfigureIface(const char *ifname, const char *value, uint16_t flags, int operation) {
  if (operation < NETLIB_SET_MAC) return 0;
  if (refused_here("NetlibConfigureIface", ifname)) return -1;
  Sock s;
  if (s.fd < 0) {
    OrchLog(2, "cannot open socket for %s()!\n", "NetlibConfigureIface");
    return -1;
  }
  struct ifreq ifr;
  name_request(ifr, ifname);
  const char *name = ifr.ifr_name;
  const char *text = value ? value : "";
  in_addr_t addr = 0;
  unsigned long mtu = 0;
  // Stays -1 when the text is refused before any ioctl, so a bad value and a kernel error share
  // one message and one result.
  int rc = -1;
  switch (operation) {
  case NETLIB_SET_MAC: {
    unsigned char mac[6];
    if (parse_mac(text, mac)) {
      ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
      std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
      rc = ioctl(s.fd, SIOCSIFHWADDR, &ifr);
    }
    if (rc != 0) OrchLog(2, "cannot set iface %s MAC to %s!\n", name, text);
    break;
  }
  case NETLIB_SET_ADDR:
  case NETLIB_SET_NETMASK:
  case NETLIB_SET_BROADCAST: {
    // Both tables are indexed by the operation itself, so the address, netmask and broadcast
    // constants must stay 0, 1 and 2 in that order.
    static const unsigned long kReq[] = {SIOCSIFADDR, SIOCSIFNETMASK, SIOCSIFBRDADDR};
    static const char *const kFail[] = {"cannot set ip address of %s!\n", "cannot set netmask of %s!\n",
                                        "cannot set broadcast of %s!\n"};
    if (inet_value(text, addr)) {
      set_inet(&ifr.ifr_addr, addr);
      rc = ioctl(s.fd, kReq[operation], &ifr);
    }
    if (rc != 0) OrchLog(2, kFail[operation], name);
    break;
  }
  case NETLIB_SET_MTU:
    if (gw_valid_uint(text, 1, 65535, &mtu)) {
      ifr.ifr_mtu = static_cast<int>(mtu);
      rc = ioctl(s.fd, SIOCSIFMTU, &ifr);
    }
    if (rc != 0) OrchLog(2, "cannot set mtu of %s!\n", name);
    break;
  default:
    // SIOCSIFFLAGS replaces the whole flag word, so the current one is read first and only the
    // given bits change: clearing 0x1 in 0x1003 writes 0x1002. Any operation without its own case
    // also lands here and clears bits.
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
      OrchLog(2, "cannot get ifflags of %s!\n", name);
      return -1;
    }
    if (operation == NETLIB_SET_FLAGS) ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | flags);
    else ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~flags);
    rc = ioctl(s.fd, SIOCSIFFLAGS, &ifr);
    if (rc != 0) OrchLog(2, "cannot set ifflags of %s!\n", name);
    break;
  }
  return rc == 0 ? 0 : -1;
}

int NetlibAddDelRoute(const char *gateway, int add) {
  if (refused_here("NetlibAddDelRoute", add ? gateway : "default")) return -1;
  Sock s;
  if (s.fd < 0) {
    OrchLog(2, "cannot open socket for %s()!\n", "NetlibAddDelRoute");
    return -1;
  }
  struct rtentry rt;
  std::memset(&rt, 0, sizeof rt);
  // A zero destination with a zero mask matches every address, which is what makes this the
  // default route.
  set_inet(&rt.rt_dst, 0);
  set_inet(&rt.rt_genmask, 0);
  int rc = -1;
  if (add) {
    in_addr_t gw = 0;
    if (inet_value(gateway, gw)) {
      set_inet(&rt.rt_gateway, gw);
      rt.rt_flags = RTF_GATEWAY;
      rc = ioctl(s.fd, SIOCADDRT, &rt);
    }
    if (rc != 0) OrchLog(2, "cannot add default route: %s!\n", gateway ? gateway : "");
  } else {
    // Deletion names no particular gateway; the gateway argument is not used on this path.
    set_inet(&rt.rt_gateway, 0);
    rt.rt_flags = RTF_UP;
    rc = ioctl(s.fd, SIOCDELRT, &rt);
    if (rc != 0) OrchLog(2, "cannot del default route!\n");
  }
  return rc == 0 ? 0 : -1;
}

int NetlibGetNetbitFromNetmask(const char *netmask) {
  if (!netmask) {
    OrchLog(3, "Netlib: NULL netmask string!\n");
    return -1;
  }
  int bits = 0;
  // Only a contiguous mask has a prefix length; 255.0.255.0 is no netmask.
  if (!gw_valid_netmask(netmask, &bits)) {
    OrchLog(3, "Netlib: Invalid netmask string: %s!\n", netmask);
    return -1;
  }
  return bits;
}

int NetlibConvertIP2Network(const char *address, const char *netmask, char *out) {
  if (!address || !netmask || !out) {
    OrchLog(3, "Netlib: NULL ip/netmask/network string!\n");
    return -1;
  }
  unsigned long ip = 0, mask = 0;
  if (!gw_valid_ipv4(address, &ip)) {
    OrchLog(3, "Netlib: Invalid IP string: %s!\n", address);
    return -1;
  }
  if (!gw_valid_ipv4(netmask, &mask)) {
    OrchLog(3, "Netlib: Invalid netmask string: %s!\n", netmask);
    return -1;
  }
  unsigned long net = ip & mask;
  // The bound is the buffer size expected of the caller: out needs room for 31 bytes.
  std::snprintf(out, 31, "%lu.%lu.%lu.%lu", net >> 24 & 255, net >> 16 & 255, net >> 8 & 255, net & 255);
  return 0;
}

int NetlibValidateIP(const char *text) {
  if (gw_valid_ipv4(text, nullptr)) return 0;
  OrchLog(2, "Invalid IP string!\n");
  return NETLIB_EINVAL;
}

// Keeps one node per device in order of first insertion. Both texts are copied into the node, so
// the caller keeps its own strings; for a known device, an instance that does not start with
// "wan-" changes nothing.
void NetlibInsertIfaceNode(const char *ifname, const char *instance) {
  if (!ifname || !instance) return;
  IfaceNode_s **tail = &pstIfaceListHead;
  for (IfaceNode_s *n = pstIfaceListHead; n; n = n->next) {
    // Stored names are cut to the field, so only that many characters are compared; otherwise an
    // overlong name would be added again on each call.
    if (std::strncmp(n->ifname, ifname, sizeof n->ifname - 1) == 0) {
      // A WAN connection takes over the device of the link below it.
      if (std::strncmp(instance, "wan-", 4) == 0)
        std::snprintf(n->instance, sizeof n->instance, "%s", instance);
      return;
    }
    // tail follows the link to fill: the head pointer for an empty list, else the last node's
    // next. calloc leaves the new node's own next null.
    tail = &n->next;
  }
  auto *node = static_cast<IfaceNode_s *>(std::calloc(1, sizeof(IfaceNode_s)));
  if (!node) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "NetlibInsertIfaceNode", __LINE__);
    return;
  }
  std::snprintf(node->ifname, sizeof node->ifname, "%s", ifname);
  std::snprintf(node->instance, sizeof node->instance, "%s", instance);
  *tail = node;
}

IfaceNode_s *NetlibGetIfaceListHead(void) { return pstIfaceListHead; }

// Returns the first match in insertion order. The node still belongs to the list and must not be
// freed by the caller.
IfaceNode_s *NetlibGetIfaceOfInst(const char *instance) {
  if (!instance) return nullptr;
  for (IfaceNode_s *n = pstIfaceListHead; n; n = n->next)
    if (std::strcmp(n->instance, instance) == 0) return n;
  return nullptr;
}

size_t NetlibDnsQuery(const char *host, uint16_t id, uint8_t *buf, size_t size) {
  if (!host || !buf) return 0;
  size_t hlen = std::strlen(host);
  if (hlen > 0 && host[hlen - 1] == '.') hlen--;
  // Beyond the 12-byte header, a name takes its length plus 2: each dot turns into a length byte,
  // and one leading length byte and the closing zero are added. "a.bc" becomes 1 a 2 b c 0, six
  // bytes, for a query of 22 with type and class.
  if (hlen == 0 || hlen > 253 || size < 12 + hlen + 2 + 4) return 0;
  std::memset(buf, 0, 12);
  gw_put_be16(buf, id);
  gw_put_be16(buf + 2, 0x0100); // standard query, recursion desired
  gw_put_be16(buf + 4, 1);
  size_t at = 12;
  size_t label = 0;
  // i runs up to hlen itself so that the last label, which no dot ends, is written too.
  for (size_t i = 0; i <= hlen; i++) {
    if (i == hlen || host[i] == '.') {
      size_t n = i - label;
      // Refuses empty labels, as in "a..b", and those too long for the six length bits of the
      // format.
      if (n == 0 || n > 63) return 0;
      buf[at++] = static_cast<uint8_t>(n);
      std::memcpy(buf + at, host + label, n);
      at += n;
      label = i + 1;
      continue;
    }
    char c = host[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return 0;
  }
  buf[at++] = 0;
  gw_put_be16(buf + at, 1); // A
  gw_put_be16(buf + at + 2, 1); // IN
  return at + 4;
}

// Checks the header, steps over the echoed questions, then takes the first IPv4 address record.
// Other records, such as a CNAME ahead of the address, are skipped by their length. addr is
// written only when 0 is returned.
int NetlibDnsAnswer(const uint8_t *msg, size_t len, uint16_t id, uint8_t *addr) {
  if (!msg || !addr || len < 12) return -1;
  uint16_t flags = gw_get_be16(msg + 2);
  // An answer (QR), a standard query's, no error.
  if (gw_get_be16(msg) != id || !(flags & 0x8000) || (flags & 0x7800) || (flags & 0x000F)) return -1;
  unsigned qd = gw_get_be16(msg + 4), an = gw_get_be16(msg + 6);
  size_t at = 12;
  for (unsigned i = 0; i < qd; i++) {
    if (!skip_name(msg, len, at) || at + 4 > len) return -1;
    at += 4;
  }
  for (unsigned i = 0; i < an; i++) {
    // The ten fixed bytes after the name are type, class, a four-byte lifetime and the data
    // length, which sits at offset 8.
    if (!skip_name(msg, len, at) || at + 10 > len) return -1;
    uint16_t type = gw_get_be16(msg + at), cls = gw_get_be16(msg + at + 2);
    size_t rdlen = gw_get_be16(msg + at + 8);
    at += 10;
    if (at + rdlen > len) return -1;
    if (type == 1 && cls == 1 && rdlen == 4) {
      std::memcpy(addr, msg + at, 4);
      return 0;
    }
    at += rdlen;
  }
  return -1;
}

// out gets four bytes in network order; all zero means that no address was found. With two silent
// servers the call blocks for about 4 seconds.
void NetlibGetHostByNameByDNSServer(const char *host, const IpInfo_s *info, uint8_t *out) {
  std::memset(out, 0, 4);
  if (!host || !info) return;
  unsigned long literal = 0;
  // A host that is already a dotted address is answered without any network traffic.
  if (gw_valid_ipv4(host, &literal)) {
    gw_put_be32(out, static_cast<uint32_t>(literal));
    return;
  }
  uint8_t query[kDnsMax];
  uint16_t id = 0;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  id = static_cast<uint16_t>(tv.tv_usec ^ getpid() ^ (tv.tv_sec << 4));
  size_t qlen = NetlibDnsQuery(host, id, query, sizeof query);
  if (qlen == 0) return;
  // The servers are asked in order; a server of the info is a text that
  // may be anything, so only a dotted address is used.
  char server[32];
  for (const char *field : {info->dns1, info->dns2}) {
    // The precision stops the copy inside the field even if it holds no terminating zero.
    std::snprintf(server, sizeof server, "%.*s", static_cast<int>(sizeof info->dns1 - 1), field);
    if (server[0] && ask_server(server, query, qlen, id, out)) return;
  }
  std::memset(out, 0, 4);
}

// Finds the first occurrence of key anywhere in text, so key must include its own separator:
// "mtu=" in "a=1;mtu=1400;b=2" gives "1400". An empty value gives an empty string, not null. The
// result is allocated and the caller frees it.
char *GetParameterValue(const char *text, const char *key) {
  if (!text || !key) return nullptr;
  const char *at = std::strstr(text, key);
  if (!at) return nullptr;
  at += std::strlen(key);
  return strndup(at, std::strcspn(at, ";"));
}

// Frees every node, so pointers obtained earlier from the list must not be used afterwards.
void NetlibResetForTests(void) {
  while (pstIfaceListHead) {
    IfaceNode_s *next = pstIfaceListHead->next;
    std::free(pstIfaceListHead);
    pstIfaceListHead = next;
  }
}

} // extern "C"
