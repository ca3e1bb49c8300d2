// Request parsing from the wire: reassembly across arbitrary read splits,
// the object-id check, unwrapping and every test-id lookup.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bit_objects.h"
#include "request_assembler.h"

namespace {

struct Seen {
  qel_u32 frames = 0;
};

bool on_request(void* ctx, qel_u32, qel_byte* frame) {
  static_cast<Seen*>(ctx)->frames++;
  Bit_Request req;
  if (req.check_obj_id(frame)) return true;
  req.obj_unwrap(frame);
  enum_qel_bit id;
  qel_u32 n = req.get_numof_tests();
  for (qel_u32 i = 0; i < n && i < 40; i++) {
    qel_ret_t r = req.test_get_id(i, &id);
    if (i >= Bit_Request::kMaxTests && r == 0) __builtin_trap();
  }
  qel_byte again[Bit_Request::kSize];
  req.obj_wrap(again);
  // Everything but the reserved word survives the round trip.
  if (std::memcmp(again + 4, frame + 4, Bit_Request::kSize - 4) != 0) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read sizes; the rest is the stream of two
  // connections interleaved.
  unsigned step = data[0] % 160 + 1;
  Request_Assembler as;
  Seen seen;
  size_t total[2] = {0, 0};
  const qel_byte* p = reinterpret_cast<const qel_byte*>(data + 1);
  size_t left = size - 1;
  qel_u32 conn = 0;
  while (left > 0) {
    size_t n = left < step ? left : step;
    as.feed(conn, p, static_cast<qel_u32>(n), on_request, &seen);
    total[conn] += n;
    if (as.pending(conn) != total[conn] % Bit_Request::kSize) __builtin_trap();
    p += n;
    left -= n;
    conn ^= 1;
  }
  if (seen.frames != total[0] / Bit_Request::kSize + total[1] / Bit_Request::kSize)
    __builtin_trap();
  as.forget(0);
  if (as.pending(0) != 0) __builtin_trap();
  return 0;
}
