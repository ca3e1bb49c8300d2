// Builds the Ethernet/IPv4/IGMP frames the snooping tests and fuzzers feed
// through the bridge hooks, with real Internet checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kl_nf.h"

namespace bs {

using Bytes = std::vector<uint8_t>;

struct Mac { uint8_t b[6]; };
Mac mac(const std::string &text);  // "00:11:22:33:44:55"
uint32_t ip4(const std::string &text);  // "239.1.1.1" -> 0xEF010101

uint16_t inet_csum(const uint8_t *p, size_t n);

// IGMPv1/v2 message: type, max response, checksum, group.
Bytes igmp_v2(uint8_t type, uint32_t group);
// IGMPv3 query of the given group with nsrc sources.
Bytes igmp_v3_query(uint32_t group, uint16_t nsrc);
struct Record { uint8_t type; uint32_t group; uint16_t nsrc; uint8_t aux = 0; };
Bytes igmp_v3_report(const std::vector<Record> &recs, int count_override = -1);

// Ethernet + IPv4 (protocol proto) around payload; dst MAC follows the group.
Bytes ip_frame(const Mac &src, uint32_t src_ip, uint32_t dst_ip, uint8_t proto,
               const Bytes &payload, int vlan_tags = 0);
inline Bytes igmp_frame(const Mac &src, uint32_t src_ip, uint32_t dst_ip, const Bytes &igmp,
                        int vlan_tags = 0) {
  return ip_frame(src, src_ip, dst_ip, 2, igmp, vlan_tags);
}
Bytes udp_frame(const Mac &src, uint32_t src_ip, uint32_t group);

// Frames handed on by the bridge after the hooks (destination MAC and port).
struct Delivered { Mac dst; std::string port; Bytes bytes; };
std::vector<Delivered> &delivered();
int deliver(struct kl_sk_buff *skb);  // the continuation: records and frees

// Runs the bridge hook chain of hooknum on a copy of frame arriving on in
// and leaving through out (either may be null); an accepted frame is handed
// to deliver(). Answers KL_NF_ACCEPT, KL_NF_DROP or KL_NF_STOLEN.
unsigned int pass(unsigned int hooknum, const Bytes &frame, kl_net_device *in,
                  kl_net_device *out, unsigned int data_len = 0);

}  // namespace bs
