// pcapdump: captures the packets of one interface (or all) with a packet
// socket and writes them as a classic pcap stream to a file or to the first
// TCP client of port 54321, keeping its own stream out of the capture.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <linux/if_ether.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gw/be.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "pcap_own.h"
#include "gw/hostsafe.h"

namespace {

// Copies link-layer frames from a packet socket into a stdio stream, adding pcap headers. main
// runs in a fixed order: capture socket, link type, output, file header, then a loop of poll,
// receive, select and write. The link type from GetArptype feeds the kernel filter, the user-space
// test and the file header, which must agree on where a packet's IP header starts. g_sigint is the
// one variable shared with the signal handler, and both the accept loop and the capture loop read
// it.
constexpr uint16_t kPort = 54321;
constexpr size_t kBufLen = 65536;

// The handler does nothing but set this flag, the kind of write that is allowed in a signal
// handler. Messages and clean-up happen in the loops that read it.
volatile sig_atomic_t g_sigint = 0;

void OnSigint(int) { g_sigint = 1; }

void Usage() {
  printf("usage: pcapdump [-f filename] [-i interface]\n"
         "\t-i: specify a specific interface to listen. if not specified capture all ethernet "
         "traffic.\n"
         "\t-f: specify a file to dump the traffic. if not specified, listen for a tcp connection "
         "from\n"
         "\t    port %d and dump the traffic to that connection\n"
         "\t-b: local address the tcp port %d listens on (default 127.0.0.1)\n",
         kPort, kPort);
}

void CloseRetry(int fd) {
  while (close(fd) != 0 && errno == EINTR) {
  }
}

int CreateCaptureSocket(const char *ifname) {
  int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (s < 0) {
    perror("create_capture_socket: socket : ");
    return -1;
  }
  // Unbound, the socket receives from every interface. It also stays blocking, so the poll before
  // each recvfrom is what keeps the capture loop from hanging.
  if (!ifname) return s;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
    perror("create_capture_socket: ioctl(SIOCGIFINDEX) :");
    CloseRetry(s);
    return -1;
  }
  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifr.ifr_ifindex;
  if (bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0) {
    perror("create_capture_socket: bind()");
    CloseRetry(s);
    return -1;
  }
  int fl = fcntl(s, F_GETFL);
  if (fl < 0) {
    perror("create_capture_socket: fcntl(F_GETFL):");
    CloseRetry(s);
    return -1;
  }
  if (fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) perror("create_capture_socket: fcntl(F_SETFL)");
  return s;
}

// The pcap link type of the interface, or -1 after the message.
int GetArptype(int s, const char *ifname) {
  // With no interface there is no single type to ask for, so Ethernet is assumed. The capture loop
  // makes that hold by skipping frames of other hardware types.
  if (!ifname) {
    puts("linktype: ARPHRD_ETHER");
    return PCAP_LINK_ETHERNET;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
    perror("get_arptype: ioctl (SIOCGIFHWADDR):");
    puts("cannot get interface arp type");
    return -1;
  }
  switch (ifr.ifr_hwaddr.sa_family) {
    case ARPHRD_ETHER: puts("linktype: ARPHRD_ETHER"); return PCAP_LINK_ETHERNET;
    case ARPHRD_PPP: puts("linktype: ARPHRD_PPP"); return PCAP_LINK_RAW_IP;
    default: printf("unsupported linktype %d\n", ifr.ifr_hwaddr.sa_family); return -1;
  }
}

// Accepts the one client that receives the stream. The port listens on one
// local address only, so the capture does not go to whoever asks first.
int GetTcpSock(uint32_t addr) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return -1;
  int one = 1;
  // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kPort);
  // addr is in host byte order: the default 0x7F000001 becomes the bytes 127, 0, 0, 1.
  sin.sin_addr.s_addr = htonl(addr);
  int c = -1;
  if (bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 && listen(l, 3) == 0) {
    do {
      c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR && !g_sigint);
  }
  // The listener goes once accept has returned, so no second client can connect. c is still -1 if
  // bind, listen or accept failed, or if SIGINT broke the wait.
  close(l);
  return c;
}

// prog must hold the longest program: 6 Ethernet instructions plus 14 common ones fill
// PCAP_FILTER_MAX exactly, while raw IP needs 1 + 14 = 15. An instruction added to the filter
// needs a larger maximum. The array may live on the stack because the kernel copies the program.
bool AttachFilter(int s, int linktype) {
  struct sock_filter prog[PCAP_FILTER_MAX];
  struct sock_fprog fp;
  fp.len = (unsigned short)pcap_build_filter(prog, linktype, kPort);
  fp.filter = prog;
  return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("pcapdump");
  char ifname[16] = "";
  const char *file = nullptr;
  unsigned long listen_addr = 0x7F000001;  // 127.0.0.1
  int opt;
  while ((opt = getopt(argc, argv, "i:f:b:h")) != -1) {
    switch (opt) {
      case 'i': snprintf(ifname, sizeof ifname, "%s", optarg); break;
      case 'f': file = optarg; break;
      case 'b':
        if (!gw_valid_ipv4(optarg, &listen_addr)) {
          Usage();
          return 1;
        }
        break;
      default: Usage(); return 0;
    }
  }
  const char *iface = ifname[0] ? ifname : nullptr;
  int cap = CreateCaptureSocket(iface);
  if (cap < 0) {
    puts("cannot open specified interface");
    return 1;
  }
  int linktype = GetArptype(cap, iface);
  if (linktype < 0) {
    CloseRetry(cap);
    return 1;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSigint;  // no SA_RESTART: poll and accept return EINTR
  sigaction(SIGINT, &sa, nullptr);

  FILE *out;
  if (file) {
    // An absolute path is a device path, under the device root.
    out = fopen(file[0] == '/' ? gw::path(file).c_str() : file, "wb");
  } else {
    // Attached before the wait for a client, so that the handshake is already kept out. A failure
    // is only reported, since the capture loop applies the same rule again.
    if (!AttachFilter(cap, linktype)) perror("setsockopt(SO_ATTACH_FILTER)");
    int c = GetTcpSock((uint32_t)listen_addr);
    if (c < 0) {
      puts("get_tcp_sock() failed");
      CloseRetry(cap);
      return 1;
    }
    out = fdopen(c, "wb");
    if (!out) close(c);
  }
  if (!out) {
    puts("Cannot open specified file");
    CloseRetry(cap);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);  // a client that leaves ends the capture by a failed write

  // Readers learn the byte order from the magic number, so the record headers below have to be
  // big-endian too.
  uint8_t hdr[24];
  gw_put_be32(hdr, 0xa1b2c3d4);
  gw_put_be16(hdr + 4, 2);
  gw_put_be16(hdr + 6, 4);
  gw_put_be32(hdr + 8, 0);
  gw_put_be32(hdr + 12, 0);
  gw_put_be32(hdr + 16, 65535);
  gw_put_be32(hdr + 20, (uint32_t)linktype);
  if (fwrite(hdr, 1, sizeof hdr, out) != sizeof hdr || fflush(out) != 0) {
    puts("error on writing PCAP file header");
    fclose(out);
    CloseRetry(cap);
    return 1;
  }

  std::vector<uint8_t> buf(kBufLen);
  // Stays 1 for SIGINT as well as for errors; only a zero-length receive ends with 0.
  int rc = 1;
  for (;;) {
    if (g_sigint) {
      fprintf(stderr, "SIGINT received\n");
      break;
    }
    struct pollfd p = {cap, POLLIN, 0};
    // The one-second limit covers a SIGINT that lands between the flag test and poll: it
    // interrupts nothing, but is seen on the next pass.
    int pr = poll(&p, 1, 1000);
    if (pr == 0) continue;
    if (pr < 0) {
      if (errno == EINTR) continue;
      perror("main: poll():");
      break;
    }
    if (!(p.revents & POLLIN)) {
      fprintf(stderr, "Unexpected behaviour\n");
      break;
    }
    struct sockaddr_ll from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(cap, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n == 0) {
      puts("raw socket closed");
      rc = 0;
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      perror("read():");
      break;
    }
    // Without -i every interface is captured, but the file says Ethernet:
    // frames without an Ethernet header (PPP, tunnels) would be misread, so
    // they are left out. Loopback frames carry one and are kept.
    if (!iface && from.sll_hatype != ARPHRD_ETHER && from.sll_hatype != ARPHRD_LOOPBACK) continue;
    // With -f there is no stream of our own, so traffic on port 54321 is recorded like any other.
    if (!file && pcap_is_own_traffic(buf.data(), (size_t)n, linktype, kPort)) continue;
    // The stamp is the time of reading, so a packet that waited in the socket queue is dated later
    // than its arrival.
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
      perror("main: gettimeofday():");
      break;
    }
    uint8_t rec[16];
    gw_put_be32(rec, (uint32_t)tv.tv_sec);
    gw_put_be32(rec + 4, (uint32_t)tv.tv_usec);
    // Captured and original length are both n, the bytes received into buf. A 98-byte frame adds
    // 16 + 98 = 114 bytes to the stream.
    gw_put_be32(rec + 8, (uint32_t)n);
    gw_put_be32(rec + 12, (uint32_t)n);
    if (fwrite(rec, 1, sizeof rec, out) != sizeof rec) {
      puts("error on writing packet header");
      break;
    }
    // Flushing after each packet lets a client follow live, and brings a lost connection to light
    // at a write instead of when the stdio buffer fills.
    if (fwrite(buf.data(), 1, (size_t)n, out) != (size_t)n || fflush(out) != 0) {
      puts("error on writing to capture file");
      break;
    }
  }
  // Also closes the client's socket, which fdopen handed over to the stream.
  fclose(out);
  CloseRetry(cap);
  return rc;
}
