// Inside the message library: the send and receive steps with the socket
// flags chosen by the caller (servers never block, the client call waits).
#ifndef MSGCLIENT_COMM_INTERNAL_H
#define MSGCLIENT_COMM_INTERNAL_H

#include <stddef.h>

#include "msgclient.h"

namespace msgclient {

// Bytes of the whole datagram of packet; -1 when its kind cannot be sent.
long PacketWireSize(const CommPacket_s *packet);

int SendPacket(int descriptor, CommPacket_s *packet, int flags);
int RecvPacket(int descriptor, CommPacket_s *packet, char *sender, size_t sender_size, int flags);

}  // namespace msgclient

#endif
