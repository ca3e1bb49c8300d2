// Firmware packets: a buffer cut into numbered datagrams with a 40-byte
// header, their checked intake from the network, reassembly, and the UDP
// multicast endpoints that carry them.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fwimage.h"
#include "gw/be.h"

namespace {

// The field order here is the wire format and must stay the same as in fw_packet_header_parse.
void put_header(uint8_t *p, const FwPacketHeader_s &h) {
  const uint32_t f[10] = {h.word_a,        h.word_b, h.packet_size,    h.last_index,
                          h.total_length,  h.total_crc, h.index,       h.payload_length,
                          h.payload_offset, h.payload_crc};
  for (int i = 0; i < 10; i++) gw_put_be32(p + 4 * i, f[i]);
}

// The packets are freed through the list before the list itself. A null list is harmless, as the
// list calls accept it.
void free_packets(FwList_s *l) {
  for (int i = 0; !fw_list_eol(l, i); i++)
    fw_packet_data_uninit(static_cast<FwPacket_s *>(fw_list_get(l, i)));
  fw_list_uninit(l);
}

}  // namespace

extern "C" {

// size is the whole datagram, header included. The zeroed memory matters: it pads the tail of a
// packet whose payload is short.
int fw_packet_data_init(FwPacket_s **out, uint32_t size) {
  *out = nullptr;
  if (size < FW_PACKET_HEADER_LEN) return -1;
  FwPacket_s *p = static_cast<FwPacket_s *>(calloc(1, sizeof(FwPacket_s)));
  if (!p) return -1;
  p->data = static_cast<uint8_t *>(calloc(1, size));
  if (!p->data) {
    free(p);
    return -1;
  }
  p->size = size;
  *out = p;
  return 0;
}

int fw_packet_data_uninit(FwPacket_s *p) {
  if (!p) return -1;
  free(p->data);
  free(p);
  return 0;
}

int fw_packet_header_dump(const FwPacket_s *) { return 0; }

// Checks only the header's numbers; the payload CRC is left to fw_packet_init_from_data. out is
// written only when every check has passed.
int fw_packet_header_parse(const void *data, size_t len, FwPacketHeader_s *out) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (!p || !out || len < FW_PACKET_HEADER_LEN) return -1;
  FwPacketHeader_s h;
  uint32_t *f[10] = {&h.word_a,       &h.word_b, &h.packet_size,    &h.last_index,
                     &h.total_length, &h.total_crc, &h.index,       &h.payload_length,
                     &h.payload_offset, &h.payload_crc};
  for (int i = 0; i < 10; i++) *f[i] = gw_get_be32(p + 4 * i);
  // Every number from the wire is checked against the datagram and the
  // others before anyone uses it to index or copy.
  if (h.packet_size <= FW_PACKET_HEADER_LEN || h.packet_size != len) return -1;
  // per is the payload room and cannot be zero after the check above, so the division is defined.
  // With a 1040-byte packet it is 1000; a total of 2500 then needs last_index 2, and index 2 must
  // have offset 2000 and length 500.
  uint64_t per = h.packet_size - FW_PACKET_HEADER_LEN;
  if (h.last_index != h.total_length / per || h.index > h.last_index) return -1;
  if (h.payload_length > per || h.payload_offset != (uint64_t)h.index * per) return -1;
  if ((uint64_t)h.payload_offset + h.payload_length > h.total_length) return -1;
  // The offset is at most the total here, so this cannot go below zero. Every packet but the last
  // must be full, which leaves no gaps between payloads.
  uint64_t expect = h.total_length - (uint64_t)h.payload_offset;
  if (h.payload_length != (expect < per ? expect : per)) return -1;
  *out = h;
  return 0;
}

int fw_packet_init_from_buffer(FwPacketSet_s **out, const FwBuffer_s *buf, uint32_t packet_size,
                               uint32_t word_a, uint32_t word_b) {
  *out = nullptr;
  if (!buf || packet_size <= FW_PACKET_HEADER_LEN) return -1;
  uint32_t per = packet_size - FW_PACKET_HEADER_LEN;
  // A size that is an exact multiple ends in an empty packet: 2000 bytes at 1000 each give last 2
  // and three packets, the third without payload. An empty buffer gives one such packet. The
  // parser expects the same count, so both must change together.
  uint32_t last = buf->size / per;
  FwPacketSet_s *set = static_cast<FwPacketSet_s *>(calloc(1, sizeof(FwPacketSet_s)));
  if (!set) return -1;
  if (fw_list_init(&set->list) != 0) {
    free(set);
    return -1;
  }
  set->packet_size = packet_size;
  set->word_a = word_a;
  set->word_b = word_b;
  set->total_length = buf->size;
  // The counter is 64 bits wide because last can be UINT32_MAX when per is 1, and a 32-bit counter
  // would then never pass it.
  for (uint64_t k = 0; k <= last; k++) {
    FwPacket_s *p;
    if (fw_packet_data_init(&p, packet_size) != 0) {
      fw_packet_uninit(set);
      return -1;
    }
    uint64_t off = k * per;
    uint32_t n = (uint32_t)(buf->size - off < per ? buf->size - off : per);
    // Each header repeats the total length and CRC of the whole buffer beside the CRC of its own
    // payload.
    FwPacketHeader_s h = {word_a,   word_b, packet_size, last, buf->size, buf->crc,
                          (uint32_t)k, n,   (uint32_t)off, fw_crc32(0, buf->data + off, n)};
    put_header(p->data, h);
    if (n) memcpy(p->data + FW_PACKET_HEADER_LEN, buf->data + off, n);
    if (fw_list_add(set->list, p, -1) < 0) {
      // This packet never reached the list, so freeing the set would miss it.
      fw_packet_data_uninit(p);
      fw_packet_uninit(set);
      return -1;
    }
    fw_packet_header_dump(p);
  }
  *out = set;
  return 0;
}

int fw_packet_init_from_file(FwPacketSet_s **out, const char *path, uint32_t packet_size,
                             uint32_t word_a, uint32_t word_b) {
  FwBuffer_s *b;
  *out = nullptr;
  if (fw_buffer_init_from_file(&b, path) != 0) return -1;
  int r = fw_packet_init_from_buffer(out, b, packet_size, word_a, word_b);
  // The packets hold copies of the payload, so the file's buffer can go whether or not the split
  // succeeded.
  fw_buffer_uninit(b);
  return r;
}

// Makes an owned copy of one received datagram, so the receive buffer can be reused at once. A
// word_a other than FW_IMAGE_MAGIC is refused, although fw_packet_init_from_buffer takes any
// value.
int fw_packet_init_from_data(FwPacket_s **out, const void *data, size_t len) {
  *out = nullptr;
  FwPacketHeader_s h;
  if (fw_packet_header_parse(data, len, &h) != 0 || h.word_a != FW_IMAGE_MAGIC) return -1;
  const uint8_t *payload = static_cast<const uint8_t *>(data) + FW_PACKET_HEADER_LEN;
  // The parser has bounded payload_length by the datagram, so the CRC stays within data.
  if (fw_crc32(0, payload, h.payload_length) != h.payload_crc) return -1;
  if (fw_packet_data_init(out, (uint32_t)len) != 0) return -1;
  memcpy((*out)->data, data, len);
  return 0;
}

int fw_packet_uninit(FwPacketSet_s *set) {
  if (!set) return -1;
  free_packets(set->list);
  free(set);
  return 0;
}

// Writes payloads in list order, which must already be index order, as fw_packet_init_from_buffer
// leaves it. Parsing each header again gives the real payload length, so padding is not written.
int fw_packet_write_file(const FwPacketSet_s *set, const char *path) {
  if (!set || !path) return -1;
  FILE *f = fopen(path, "w+");
  if (!f) return -1;
  bool ok = true;
  for (int i = 0; ok && !fw_list_eol(set->list, i); i++) {
    auto *p = static_cast<const FwPacket_s *>(fw_list_get(set->list, i));
    FwPacketHeader_s h;
    ok = fw_packet_header_parse(p->data, p->size, &h) == 0 &&
         fwrite(p->data + FW_PACKET_HEADER_LEN, 1, h.payload_length, f) == h.payload_length;
  }
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

// ---- UDP multicast endpoints ----

namespace {

// group must be a dotted IPv4 address, as names are not resolved. out is set only on success, and
// the socket is then closed with fw_socket_close.
int socket_new(FwSocket_s **out, const char *group, uint16_t port, uint8_t ttl) {
  *out = nullptr;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!group || inet_pton(AF_INET, group, &a.sin_addr) != 1) return -1;
  FwSocket_s *s = static_cast<FwSocket_s *>(calloc(1, sizeof(FwSocket_s)));
  if (!s) return -1;
  s->group = strdup(group);
  s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!s->group || s->fd < 0) {
    fw_socket_close(s);
    return -1;
  }
  s->port = port;
  s->ttl = ttl;
  s->addr = a;
  s->addrlen = sizeof a;
  *out = s;
  return 0;
}

}  // namespace

int fw_socket_open_receiver(FwSocket_s **out, const char *group, uint16_t port) {
  if (socket_new(out, group, port, 0) != 0) return -1;
  FwSocket_s *s = *out;
  int one = 1;
  // Must precede bind to have effect; it lets several receivers on one host share the port.
  setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding to the group address rather than to any address keeps out datagrams sent to other
  // addresses on this port.
  if (bind(s->fd, reinterpret_cast<struct sockaddr *>(&s->addr), s->addrlen) != 0) {
    fw_socket_close(s);
    *out = nullptr;
    return -1;
  }
  // Joining is best effort: the receiver stays open even when the membership is refused.
  struct ip_mreq m;
  m.imr_multiaddr = s->addr.sin_addr;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  (void)setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return 0;
}

int fw_socket_open_sender(FwSocket_s **out, const char *group, uint16_t port, uint8_t ttl) {
  if (socket_new(out, group, port, ttl) != 0) return -1;
  FwSocket_s *s = *out;
  // The option is given as a single byte, matching the type of ttl.
  if (setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &s->ttl, sizeof s->ttl) != 0) {
    fw_socket_close(s);
    *out = nullptr;
    return -1;
  }
  return 0;
}

// Returns the datagram's length, 0 on timeout, -1 when s is null or poll fails, -3 when poll
// reports a condition without data and -2 when recv fails. A negative timeout waits without limit.
// A datagram longer than size is cut to size.
int fw_socket_recv(FwSocket_s *s, void *buf, size_t size, int timeout_ms) {
  if (!s) return -1;
  struct pollfd p = {s->fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (!(p.revents & POLLIN)) return -3;
  ssize_t n = recv(s->fd, buf, size, 0);
  return n < 0 ? -2 : (int)n;
}

int fw_socket_send(FwSocket_s *s, const void *buf, size_t len) {
  if (!s) return -1;
  ssize_t n = sendto(s->fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(&s->addr),
                     s->addrlen);
  // A datagram goes out whole or not at all, so any other count is a failure.
  return n == (ssize_t)len ? 0 : -1;
}

// Also used on a half-built socket from socket_new, where group may be null or fd negative.
int fw_socket_close(FwSocket_s *s) {
  if (!s) return -1;
  if (s->fd > 0) close(s->fd);
  free(s->group);
  free(s);
  return 0;
}

}  // extern "C"
