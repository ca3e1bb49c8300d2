// The same rule twice: user-space test and kernel filter. Both look past
// one 802.1Q tag on Ethernet and take the IP header length from the packet.
#include "pcap_own.h"

#include "gw/be.h"

extern "C" int pcap_is_own_traffic(const uint8_t *pkt, size_t len, int linktype, uint16_t port) {
  size_t ip;
  if (linktype == PCAP_LINK_ETHERNET) {
    if (len < 34) return 0;
    uint16_t type = gw_get_be16(pkt + 12);
    ip = 14;
    if (type == 0x8100) {
      if (len < 38) return 0;
      type = gw_get_be16(pkt + 16);
      ip = 18;
    }
    if (type != 0x0800) return 0;
  } else {
    if (len < 20) return 0;
    ip = 0;
  }
  if (pkt[ip + 9] != 6) return 0;
  size_t tcp = ip + 4 * (size_t)(pkt[ip] & 0x0f);
  if (len < tcp + 20) return 0;
  return gw_get_be16(pkt + tcp) == port || gw_get_be16(pkt + tcp + 2) == port;
}

namespace {

sock_filter Stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

extern "C" size_t pcap_build_filter(struct sock_filter *prog, int linktype, uint16_t port) {
  const uint32_t kAccept = 0xFFFFFF, kDrop = 0;
  size_t n = 0;
  if (linktype == PCAP_LINK_ETHERNET) {
    prog[n++] = Stmt(BPF_LDX | BPF_W | BPF_IMM, 14);
    prog[n++] = Stmt(BPF_LD | BPF_H | BPF_ABS, 12);
    prog[n++] = Jump(BPF_JMP | BPF_JEQ | BPF_K, 0x8100, 0, 2);
    prog[n++] = Stmt(BPF_LDX | BPF_W | BPF_IMM, 18);
    prog[n++] = Stmt(BPF_LD | BPF_H | BPF_ABS, 16);
    prog[n++] = Jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 12);  // to accept
  } else {
    prog[n++] = Stmt(BPF_LDX | BPF_W | BPF_IMM, 0);
  }
  // From here on the offsets to the two returns at the end are fixed.
  prog[n++] = Stmt(BPF_LD | BPF_B | BPF_IND, 9);
  prog[n++] = Jump(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 10);  // not TCP: accept
  prog[n++] = Stmt(BPF_LD | BPF_B | BPF_IND, 0);
  prog[n++] = Stmt(BPF_ALU | BPF_AND | BPF_K, 0x0f);
  prog[n++] = Stmt(BPF_ALU | BPF_LSH | BPF_K, 2);
  prog[n++] = Stmt(BPF_ALU | BPF_ADD | BPF_X, 0);
  prog[n++] = Stmt(BPF_ST, 0);
  prog[n++] = Stmt(BPF_LDX | BPF_W | BPF_MEM, 0);
  prog[n++] = Stmt(BPF_LD | BPF_H | BPF_IND, 0);
  prog[n++] = Jump(BPF_JMP | BPF_JEQ | BPF_K, port, 3, 0);  // source port: drop
  prog[n++] = Stmt(BPF_LD | BPF_H | BPF_IND, 2);
  prog[n++] = Jump(BPF_JMP | BPF_JEQ | BPF_K, port, 1, 0);  // destination port: drop
  prog[n++] = Stmt(BPF_RET | BPF_K, kAccept);
  prog[n++] = Stmt(BPF_RET | BPF_K, kDrop);
  return n;
}
