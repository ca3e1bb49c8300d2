/* Guest driver of the brsnoop test: IGMP messages and multicast data sent as
 * raw Ethernet frames from a host-side veth end (packet sockets), and the
 * frames that reach other ends.
 *
 *   brsnoop_drv send IF SRCMAC SRCIP MSG [listen MS IF...]
 *     MSG: v2report:GROUP   v2leave:GROUP   query[:GROUP]   data:GROUP
 *          v3report:TYPE/GROUP[/NSRC],TYPE/GROUP...
 *     With "listen", packet sockets on the listed interfaces are opened
 *     before the frame goes out and every IPv4 frame they receive within MS
 *     ms is printed as "<if> <dst mac> <protocol> <ip dst>", in arrival
 *     order; "<if> none" when an interface got nothing. */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_IF 8

static void die(const char *what)
{
  perror(what);
  exit(2);
}

static void parse_mac(const char *s, unsigned char mac[6])
{
  unsigned int b[6];

  if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    die("mac");
  for (int i = 0; i < 6; i++)
    mac[i] = (unsigned char)b[i];
}

static uint32_t parse_ip(const char *s)
{
  struct in_addr a;

  if (inet_pton(AF_INET, s, &a) != 1)
    die("address");
  return ntohl(a.s_addr);
}

static void put32(unsigned char *p, uint32_t v)
{
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static uint16_t csum(const unsigned char *p, size_t n)
{
  uint32_t s = 0;

  for (size_t i = 0; i + 1 < n; i += 2)
    s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1)
    s += (uint32_t)p[n - 1] << 8;
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}

/* Builds the frame for MSG; answers its length. */
static size_t build(unsigned char *f, const unsigned char src_mac[6], uint32_t src, const char *msg)
{
  unsigned char *ip = f + 14, *l4 = ip + 20;
  char kind[32], arg[256] = "";
  uint32_t dst;
  size_t l4len;
  int proto = 2;

  if (sscanf(msg, "%31[^:]:%255s", kind, arg) < 1)
    die("message");
  memset(f, 0, 1514);
  if (!strcmp(kind, "v2report") || !strcmp(kind, "v2leave")) {
    uint32_t g = parse_ip(arg);
    dst = kind[2] == 'r' ? g : 0xE0000002u;
    l4[0] = kind[2] == 'r' ? 0x16 : 0x17;
    put32(l4 + 4, g);
    l4len = 8;
  } else if (!strcmp(kind, "query")) {
    uint32_t g = arg[0] ? parse_ip(arg) : 0;
    dst = g ? g : 0xE0000001u;
    l4[0] = 0x11;
    l4[1] = 100;
    put32(l4 + 4, g);
    l4len = 8;
  } else if (!strcmp(kind, "v3report")) {
    unsigned char *r = l4 + 8;
    int n = 0;
    dst = 0xE0000016u;
    l4[0] = 0x22;
    for (char *rec = strtok(arg, ","); rec; rec = strtok(NULL, ",")) {
      unsigned int type, nsrc = 0;
      char g[32];
      if (sscanf(rec, "%u/%31[^/]/%u", &type, g, &nsrc) < 2)
        die("record");
      r[0] = (unsigned char)type;
      r[3] = (unsigned char)nsrc;
      put32(r + 4, parse_ip(g));
      for (unsigned int k = 0; k < nsrc; k++)
        put32(r + 8 + 4 * k, src + k + 1);
      r += 8 + 4 * nsrc;
      n++;
    }
    l4[7] = (unsigned char)n;
    l4len = (size_t)(r - l4);
  } else if (!strcmp(kind, "data")) {
    dst = parse_ip(arg);
    proto = 17;
    l4[0] = 0x13; /* UDP 5000 -> 5001, no checksum */
    l4[1] = 0x88;
    l4[2] = 0x13;
    l4[3] = 0x89;
    l4len = 8 + 16;
    l4[5] = (unsigned char)l4len;
    memcpy(l4 + 8, "brsnoop-test-dat", 16);
  } else {
    die("message kind");
    return 0;
  }
  /* Ethernet: the group's multicast MAC address */
  f[0] = 0x01;
  f[1] = 0x00;
  f[2] = 0x5e;
  f[3] = (unsigned char)((dst >> 16) & 0x7f);
  f[4] = (unsigned char)(dst >> 8);
  f[5] = (unsigned char)dst;
  memcpy(f + 6, src_mac, 6);
  f[12] = 0x08;
  ip[0] = 0x45;
  ip[2] = (unsigned char)((20 + l4len) >> 8);
  ip[3] = (unsigned char)(20 + l4len);
  ip[8] = 1;
  ip[9] = (unsigned char)proto;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  uint16_t c = csum(ip, 20);
  ip[10] = (unsigned char)(c >> 8);
  ip[11] = (unsigned char)c;
  if (proto == 2) {
    c = csum(l4, l4len);
    l4[2] = (unsigned char)(c >> 8);
    l4[3] = (unsigned char)c;
  }
  return 14 + 20 + l4len;
}

static int packet_socket(const char *ifname)
{
  struct sockaddr_ll a;
  int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));

  if (s < 0)
    die("socket");
  memset(&a, 0, sizeof(a));
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = (int)if_nametoindex(ifname);
  if (!a.sll_ifindex || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0)
    die(ifname);
  return s;
}

static double now_ms(void)
{
  struct timespec t;

  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
  unsigned char frame[1514], mac[6];
  struct pollfd pf[MAX_IF];
  int seen[MAX_IF] = {0}, nl = 0, out;
  double end;
  size_t n;

  if (argc < 6 || strcmp(argv[1], "send") != 0) {
    fprintf(stderr, "brsnoop_drv: bad arguments\n");
    return 2;
  }
  if (argc > 8 && !strcmp(argv[6], "listen")) {
    for (int i = 8; i < argc && nl < MAX_IF; i++, nl++) {
      pf[nl].fd = packet_socket(argv[i]);
      pf[nl].events = POLLIN;
    }
  }
  parse_mac(argv[3], mac);
  n = build(frame, mac, parse_ip(argv[4]), argv[5]);
  out = packet_socket(argv[2]);
  if (send(out, frame, n, 0) != (ssize_t)n)
    die("send");
  if (!nl)
    return 0;
  end = now_ms() + atof(argv[7]);
  for (double left; (left = end - now_ms()) > 0;) {
    if (poll(pf, (nfds_t)nl, (int)left + 1) <= 0)
      continue;
    for (int i = 0; i < nl; i++) {
      struct sockaddr_ll from;
      socklen_t fl = sizeof(from);
      unsigned char r[1514];
      ssize_t got;
      if (!(pf[i].revents & POLLIN))
        continue;
      got = recvfrom(pf[i].fd, r, sizeof(r), 0, (struct sockaddr *)&from, &fl);
      /* frames this end sends, and anything but IPv4, are not of interest */
      if (got < 34 || from.sll_pkttype == PACKET_OUTGOING || r[12] != 0x08 || r[13] != 0)
        continue;
      printf("%s %02x:%02x:%02x:%02x:%02x:%02x %d %u.%u.%u.%u\n", argv[8 + i], r[0], r[1],
             r[2], r[3], r[4], r[5], r[23], r[30], r[31], r[32], r[33]);
      seen[i]++;
    }
  }
  for (int i = 0; i < nl; i++)
    if (!seen[i])
      printf("%s none\n", argv[8 + i]);
  return 0;
}
