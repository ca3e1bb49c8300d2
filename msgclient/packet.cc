// Packets: the 76-byte header and the payload codec chosen by its kind.
#include <cstdlib>
#include <cstring>

#include "gw/be.h"
#include "comm_internal.h"
#include "msgclient.h"

namespace {

// The only place that ties a kind to its payload code. A writer returns the bytes it wrote, or a
// negative number when it refuses; a reader returns 0 on success.
const PacketCodec_s kCodecs[] = {
    {COMM_KIND_KEYLIST, KeyListSerialize, KeyListDeserialize},
    {COMM_KIND_PCMSG, PCMsgSerialize, PCMsgDeserialize},
};

const PacketCodec_s *codec_of(uint32_t kind) {
  // A linear scan; a kind missing from the table gives nullptr, which sending treats as an error
  // and receiving does not.
  for (const PacketCodec_s &c : kCodecs)
    if (c.kind == kind) return &c;
  return nullptr;
}

// Header offsets on the wire.
constexpr int kSeqAt = 0, kSourceAt = 4, kDestAt = 36, kKindAt = 68, kStatusAt = 72;

}  // namespace

long msgclient::PacketWireSize(const CommPacket_s *packet) {
  if (!packet) return -1;
  if (packet->kind == COMM_KIND_KEYLIST) return COMM_HEADER_SIZE + static_cast<long>(KeyListWireSize(packet->keys));
  // A record packet without its record has no size, so -1 comes back rather than 76.
  if (packet->kind == COMM_KIND_PCMSG) return packet->pcmsg ? COMM_HEADER_SIZE + PCMSG_SIZE : -1;
  return -1;
}

int PacketSerialize(unsigned char *buffer, int size, CommPacket_s *packet) {
  // 0 can stand for failure because a success is at least the 76 header bytes.
  if (!buffer || !packet || size < COMM_HEADER_SIZE) return 0;
  const PacketCodec_s *codec = codec_of(packet->kind);
  if (!codec) return 0;
  gw_put_be32(buffer + kSeqAt, packet->sequence);
  memcpy(buffer + kSourceAt, packet->source, COMM_NAME_SIZE);
  memcpy(buffer + kDestAt, packet->destination, COMM_NAME_SIZE);
  gw_put_be32(buffer + kKindAt, packet->kind);
  gw_put_be32(buffer + kStatusAt, packet->status);
  int n = codec->writer(buffer + COMM_HEADER_SIZE, size - COMM_HEADER_SIZE, packet);
  // The header is already in the buffer here, so after a 0 its contents must not be sent.
  if (n < 0) return 0;
  return COMM_HEADER_SIZE + n;
}

int PacketDeserialize(const unsigned char *buffer, int length, CommPacket_s *packet) {
  if (!packet) return 1;
  // Cleared before the first check that can refuse the buffer, so keys and pcmsg are null, not
  // garbage, when the caller cleans up after a failure.
  memset(packet, 0, sizeof *packet);
  if (!buffer || length < COMM_HEADER_SIZE) return 1;
  packet->sequence = gw_get_be32(buffer + kSeqAt);
  memcpy(packet->source, buffer + kSourceAt, COMM_NAME_SIZE);
  memcpy(packet->destination, buffer + kDestAt, COMM_NAME_SIZE);
  // A sender may fill a name field to the end: cut it rather than read on.
  packet->source[COMM_NAME_SIZE - 1] = '\0';
  packet->destination[COMM_NAME_SIZE - 1] = '\0';
  packet->kind = gw_get_be32(buffer + kKindAt);
  packet->status = gw_get_be32(buffer + kStatusAt);
  const PacketCodec_s *codec = codec_of(packet->kind);
  // An unknown kind is still a success: the header is filled in and the payload is ignored.
  if (!codec) return 0;
  return codec->reader(buffer + COMM_HEADER_SIZE, length - COMM_HEADER_SIZE, packet);
}

int PCMsgSerialize(unsigned char *room, int size, CommPacket_s *packet) {
  if (!packet || !packet->pcmsg || size < PCMSG_SIZE) return -1;
  memcpy(room, packet->pcmsg, PCMSG_SIZE);
  return PCMSG_SIZE;
}

int PCMsgDeserialize(const unsigned char *payload, int length, CommPacket_s *packet) {
  // The length must match exactly; one byte more or less than PCMSG_SIZE is refused.
  if (!packet || length != PCMSG_SIZE) return 1;
  void *record = malloc(PCMSG_SIZE);
  if (!record) return 1;
  memcpy(record, payload, PCMSG_SIZE);
  // From here the packet owns the malloc'd copy, so the receive buffer may be reused.
  packet->pcmsg = static_cast<struct PCMsg_s *>(record);
  return 0;
}
