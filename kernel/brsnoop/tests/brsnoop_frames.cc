/*
 * Builds test frames as byte vectors from the inside out and runs them through the simulated
 * bridge hooks. The IGMP builders fill in a message and seal it with its checksum last, then
 * ip_frame() puts the IPv4 and Ethernet headers in front. pass() turns the result into an skb, and
 * deliver() records what gets through in the one list behind delivered(). That list lives as long
 * as the process, so callers clear it between runs.
 */
#include "brsnoop_frames.h"

#include <cstdio>
#include <cstring>

namespace bs {

Mac mac(const std::string &text) {
  Mac m{};
  unsigned v[6] = {};
  std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  for (int i = 0; i < 6; i++) m.b[i] = static_cast<uint8_t>(v[i]);
  return m;
}

uint32_t ip4(const std::string &text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

uint16_t inet_csum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402,
  // answer 0xFBFD.
  for (size_t i = 0; i < n; i += 2) sum += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

static void put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}
static void put32(Bytes &b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
// The field must be zero while summing. Whoever changes the message afterwards has to redo the
// checksum.
static void seal(Bytes &igmp) {
  put16(igmp, 2, 0);
  put16(igmp, 2, inet_csum(igmp.data(), igmp.size()));
}

Bytes igmp_v2(uint8_t type, uint32_t group) {
  Bytes b(8, 0);
  b[0] = type;
  b[1] = type == 0x11 ? 100 : 0;
  put32(b, 4, group);
  seal(b);
  return b;
}

Bytes igmp_v3_query(uint32_t group, uint16_t nsrc) {
  Bytes b(12 + 4 * nsrc, 0);
  b[0] = 0x11;
  b[1] = 100;
  put32(b, 4, group);
  put16(b, 10, nsrc);
  for (uint16_t i = 0; i < nsrc; i++) put32(b, 12 + 4 * i, 0x0A000001 + i);
  seal(b);
  return b;
}

Bytes igmp_v3_report(const std::vector<Record> &recs, int count_override) {
  Bytes b(8, 0);
  b[0] = 0x22;
  // A negative override writes the true count; any other value lets the header disagree with the
  // records that follow.
  put16(b, 6, count_override >= 0 ? count_override : static_cast<uint16_t>(recs.size()));
  for (const Record &r : recs) {
    size_t at = b.size();
    // A record takes 8 bytes plus 4 per source and per auxiliary word. Growing may move the
    // buffer, so the record is addressed by index.
    b.resize(at + 8 + 4 * (r.nsrc + r.aux), 0);
    b[at] = r.type;
    b[at + 1] = r.aux;
    put16(b, at + 2, r.nsrc);
    put32(b, at + 4, r.group);
    for (uint16_t i = 0; i < r.nsrc; i++) put32(b, at + 8 + 4 * i, 0x0A000001 + i);
  }
  seal(b);
  return b;
}

Bytes ip_frame(const Mac &src, uint32_t src_ip, uint32_t dst_ip, uint8_t proto,
               const Bytes &payload, int vlan_tags) {
  Bytes f{0x01, 0x00, 0x5e, static_cast<uint8_t>((dst_ip >> 16) & 0x7F),
          static_cast<uint8_t>(dst_ip >> 8), static_cast<uint8_t>(dst_ip)};
  f.insert(f.end(), src.b, src.b + 6);
  for (int i = 0; i < vlan_tags; i++) {
    f.insert(f.end(), {0x81, 0x00, 0x00, static_cast<uint8_t>(10 + i)});
  }
  f.insert(f.end(), {0x08, 0x00});
  size_t ip = f.size();
  f.resize(ip + 20, 0);
  f[ip] = 0x45;
  put16(f, ip + 2, static_cast<uint16_t>(20 + payload.size()));
  f[ip + 8] = 1;
  f[ip + 9] = proto;
  put32(f, ip + 12, src_ip);
  put32(f, ip + 16, dst_ip);
  // Comes after all other header fields are set; the checksum bytes are still zero from the
  // resize.
  put16(f, ip + 10, inet_csum(&f[ip], 20));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes udp_frame(const Mac &src, uint32_t src_ip, uint32_t group) {
  Bytes udp{0x13, 0x88, 0x13, 0x88, 0x00, 0x0c, 0x00, 0x00, 'd', 'a', 't', 'a'};
  return ip_frame(src, src_ip, group, 17, udp);
}

std::vector<Delivered> &delivered() {
  static std::vector<Delivered> d;
  return d;
}

int deliver(struct kl_sk_buff *skb) {
  Delivered d;
  std::memcpy(d.dst.b, skb->mac, 6);
  d.port = skb->dev ? skb->dev->name : "";
  // Copying from the MAC header keeps the Ethernet header in the record. It must happen before the
  // skb is freed.
  d.bytes.assign(skb->mac, skb->data + skb->len);
  delivered().push_back(d);
  kl_kfree_skb(skb);
  return 0;
}

unsigned int pass(unsigned int hooknum, const Bytes &frame, kl_net_device *in,
                  kl_net_device *out, unsigned int data_len) {
  kl_net_device *dev = hooknum == KL_NF_BR_PRE_ROUTING ? in : out;
  kl_sk_buff *skb = kl_sim_skb_from_frame(frame.data(), frame.size(), dev ? dev : in);
  if (!skb) return KL_NF_ACCEPT;
  skb->data_len = data_len;
  int r = kl_nf_hook_thresh(KL_PF_BRIDGE, hooknum, skb, in, out, deliver, KL_NF_PRI_FIRST);
  // 1 means that the hooks let the frame through and the caller still owns it, so the continuation
  // is run here. 0 means a hook kept it, and a negative value that it was dropped.
  if (r == 1) {
    deliver(skb);
    return KL_NF_ACCEPT;
  }
  return r == 0 ? KL_NF_STOLEN : KL_NF_DROP;
}

}  // namespace bs
