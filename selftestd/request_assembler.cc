/*
 * Rebuilds fixed-size requests from a byte stream, with one slot per connection holding the
 * incomplete tail. feed() first cuts the input into whole frames, then hands them to emit, during
 * which forget() may be called for the same connection.
 */
#include "request_assembler.h"

#include <array>
#include <cstring>

qel_u32 Request_Assembler::feed(qel_u32 connection, const qel_byte* data, qel_u32 n, Emit emit,
                                void* ctx) {
  if (!data) return 0;
  // Cut everything first and keep the remainder, so that a connection
  // released while a request is served leaves nothing behind.
  std::vector<std::array<qel_byte, Bit_Request::kSize>> frames;
  while (n > 0) {
    // Looked up anew each round, because adding or erasing a slot can move the others.
    Slot* slot = nullptr;
    for (auto& s : m_slots)
      if (s.connection == connection) slot = &s;
    if (!slot) {
      m_slots.push_back(Slot{connection, 0, {}});
      slot = &m_slots.back();
    }
    // With 10 bytes held, a read of kSize bytes first gives kSize - 10 to complete the frame; the
    // last 10 start a new slot.
    qel_u32 take = Bit_Request::kSize - slot->have;
    if (take > n) take = n;
    std::memcpy(slot->bytes + slot->have, data, take);
    slot->have += take;
    data += take;
    n -= take;
    if (slot->have < Bit_Request::kSize) break;
    frames.emplace_back();
    std::memcpy(frames.back().data(), slot->bytes, Bit_Request::kSize);
    forget(connection);
  }
  qel_u32 emitted = 0;
  for (auto& f : frames) {
    // Counted before the call, so a request whose connection vanished is included.
    emitted++;
    if (emit && !emit(ctx, connection, f.data())) {
      forget(connection);
      break;
    }
  }
  return emitted;
}

void Request_Assembler::forget(qel_u32 connection) {
  for (size_t i = 0; i < m_slots.size(); i++) {
    if (m_slots[i].connection == connection) {
      m_slots.erase(m_slots.begin() + static_cast<long>(i));
      return;
    }
  }
}

qel_u32 Request_Assembler::pending(qel_u32 connection) const {
  for (const auto& s : m_slots)
    if (s.connection == connection) return s.have;
  return 0;
}
