// CRC-32 (IEEE 802.3) and the negated word-sum checksum.
#ifndef SELFTESTD_QEL_MATH_H
#define SELFTESTD_QEL_MATH_H

#include "qel_types.h"

class Math {
 public:
  // crc is the running value, 0 to start, so that blocks can be chained.
  static qel_u32 crc32(qel_u32 crc, const qel_ubyte* data, qel_u32 length);
  static qel_ret_t checksum_compute(const qel_u32* buffer, qel_u32 size_in_bytes,
                                    qel_u32* checksum);
  static qel_ret_t checksum_verify(const qel_u32* buffer, qel_u32 size_in_bytes);
};

#endif
