// One round of ICMP echo requests through one socket.
#include "echo_round.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gw/shellarg.h"

namespace devitems {

namespace {

constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr size_t kHeader = 8;  // type, code, checksum, identifier, sequence
constexpr size_t kTag = 8;     // the round's mark, the payload

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

uint16_t Checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A raw socket where the process may open one (it then sees every ICMP
// packet of the host, IP header first), else the kernel's ping socket
// (which sets the identifier itself and hands over the ICMP message
// alone). *raw tells which; -1 when neither opens.
int OpenSocket(bool *raw) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  *raw = fd >= 0;
  if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  return fd;
}

}  // namespace

bool EchoRound(const std::vector<std::string> &addresses, int timeout_ms, std::vector<bool> *answered) {
  const size_t n = addresses.size();
  answered->assign(n, false);
  bool raw = false;
  int fd = OpenSocket(&raw);
  if (fd < 0) return false;
  static unsigned rounds = 0;
  const uint16_t id = static_cast<uint16_t>(getpid() ^ ++rounds);
  // The round's mark in every request: an answer to an earlier round (or
  // to another program) is no answer to this one.
  uint8_t tag[kTag];
  const uint64_t mark = (static_cast<uint64_t>(NowMs()) << 16) ^ rounds ^ (static_cast<uint64_t>(getpid()) << 40);
  for (size_t i = 0; i < kTag; ++i) tag[i] = static_cast<uint8_t>(mark >> (8 * i));

  std::vector<in_addr> target(n);
  size_t waiting = 0, next = 0;
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    // Every request that the socket takes now; the rest once it can.
    for (; next < n; ++next) {
      unsigned long host = 0;
      if (!gw_valid_ipv4(addresses[next].c_str(), &host)) continue;
      target[next].s_addr = htonl(static_cast<uint32_t>(host));
      uint8_t packet[kHeader + kTag] = {kEchoRequest, 0};
      Put16(packet + 4, id);
      Put16(packet + 6, static_cast<uint16_t>(next + 1));  // the address's place, from 1
      memcpy(packet + kHeader, tag, kTag);
      Put16(packet + 2, Checksum(packet, sizeof packet));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = target[next];
      if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0)
        ++waiting;
      else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        break;
      // Any other failure (no route, a broadcast address): not answered.
    }
    if (waiting == 0 && next == n) break;
    const long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p = {fd, static_cast<short>(POLLIN | (next < n ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (!(p.revents & POLLIN)) continue;
    for (;;) {
      uint8_t in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (got < 0) break;
      const uint8_t *icmp = in;
      size_t size = static_cast<size_t>(got);
      if (raw) {
        const size_t ip = size > 0 ? static_cast<size_t>(in[0] & 0x0f) * 4 : 0;
        if (ip < 20 || size < ip) continue;
        icmp += ip;
        size -= ip;
      }
      if (size < kHeader + kTag || icmp[0] != kEchoReply || icmp[1] != 0 || (raw && Get16(icmp + 4) != id) ||
          memcmp(icmp + kHeader, tag, kTag) != 0)
        continue;
      const size_t at = Get16(icmp + 6);
      if (at < 1 || at > next || (*answered)[at - 1] || target[at - 1].s_addr != from.sin_addr.s_addr) continue;
      (*answered)[at - 1] = true;
      --waiting;
    }
  }
  close(fd);
  return true;
}

}  // namespace devitems
