// Collects the bytes of each connection until a whole request is there, so a
// request split over several reads is served and pipelined requests stay
// aligned.
#ifndef SELFTESTD_REQUEST_ASSEMBLER_H
#define SELFTESTD_REQUEST_ASSEMBLER_H

#include <vector>

#include "bit_objects.h"

class Request_Assembler {
 public:
  // Answers false when the connection went away while the request was served.
  typedef bool (*Emit)(void* ctx, qel_u32 connection, qel_byte* request);

  // Takes n bytes read from a connection and calls emit once per complete
  // request, in order, until emit answers false. Answers the number of
  // requests emitted.
  qel_u32 feed(qel_u32 connection, const qel_byte* data, qel_u32 n, Emit emit, void* ctx);
  // Drops what was kept for a connection that went away.
  void forget(qel_u32 connection);
  // Bytes waiting for the rest of their request.
  qel_u32 pending(qel_u32 connection) const;

 private:
  struct Slot {
    qel_u32 connection;
    qel_u32 have;
    qel_byte bytes[Bit_Request::kSize];
  };
  std::vector<Slot> m_slots;
};

#endif
