// Any datagram must parse or be refused without leaking; what parses must
// survive writing it out and reading it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msgclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keeps the size within what the cast to int and the output buffer can hold.
  if (size > COMM_MAX_DATAGRAM) return 0;
  CommPacket_s packet;
  int rc = PacketDeserialize(data, static_cast<int>(size), &packet);
  // A refused datagram must leave nothing allocated in the packet.
  if (rc != 0 && (packet.keys || packet.pcmsg)) abort();
  if (rc == 0 && packet.kind <= COMM_KIND_PCMSG) {
    std::vector<unsigned char> out(COMM_MAX_DATAGRAM);
    int n = PacketSerialize(out.data(), static_cast<int>(out.size()), &packet);
    // 0 is no failure here: an empty value is written back as one zero byte, so a nearly full
    // datagram may no longer fit.
    if (n > 0) {
      CommPacket_s again;
      if (PacketDeserialize(out.data(), n, &again) != 0) abort();
      if (packet.keys) {
        const UIKey_s *a = packet.keys->head, *b = again.keys->head;
        for (; a && b; a = a->next, b = b->next)
          if (a->type != b->type || strcmp(a->key, b->key) || strcmp(a->value, b->value)) abort();
        // Both lists must end together, or an item was lost or added.
        if (a || b) abort();
      }
      if (packet.pcmsg && memcmp(packet.pcmsg, again.pcmsg, PCMSG_SIZE)) abort();
      CommFreePacket(&again);
    }
  }
  // Also runs after a refusal, where both pointers are null.
  CommFreePacket(&packet);
  return 0;
}
