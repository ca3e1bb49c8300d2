#include "qel_math.h"

#include <cstring>

#include "bootenv_core.h"
#include "gw/be.h"
#include "qel_trace.h"

qel_u32 Math::crc32(qel_u32 crc, const qel_ubyte* data, qel_u32 length) {
  QEL_TRACE(QEL_MOD_UTILITY, "static qel_u32 Math::crc32(qel_u32, qel_ubyte*, qel_u32)");
  // The gateway's one CRC-32 of IEEE 802.3 (boot environment, firmware images).
  return bootenv_crc32(crc, data, length);
}

qel_ret_t Math::checksum_compute(const qel_u32* buffer, qel_u32 size_in_bytes,
                                 qel_u32* checksum) {
  qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ENTRY_EXIT, "qlog: <utility> ENTRY: Math::checksum_compute\n");
  if (!buffer) {
    qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ERR,
            "qlog: <utility> ERROR: Math::checksum_compute ERROR_UTILITY_NULL_BUFFER_POINTER\n\n");
    return ERROR_UTILITY_NULL_BUFFER_POINTER;
  }
  if (!checksum) {
    qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ERR,
            "qlog: <utility> ERROR: Math::checksum_compute ERROR_UTILITY_NULL_CHECKSUM_POINTER\n\n");
    return ERROR_UTILITY_NULL_CHECKSUM_POINTER;
  }
  if (size_in_bytes == 0) {
    *checksum = 0;
    qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ERR,
            "qlog: <utility> ERROR: Math::checksum_compute ERROR_UTILITY_ZERO_BUFFER_SIZE\n\n");
    return ERROR_UTILITY_ZERO_BUFFER_SIZE;
  }
  // The words are big-endian whatever the host: read them byte by byte.
  const qel_ubyte* bytes = reinterpret_cast<const qel_ubyte*>(buffer);
  qel_u32 sum = 0;
  qel_u32 words = size_in_bytes / 4;
  for (qel_u32 i = 0; i < words; i++) sum += gw_get_be32(bytes + 4 * i);
  qel_u32 rest = size_in_bytes % 4;
  if (rest) {
    qel_ubyte last[4] = {0, 0, 0, 0};
    std::memcpy(last, bytes + 4 * words, rest);
    sum += gw_get_be32(last);
  }
  *checksum = 0u - sum;
  qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ENTRY_EXIT, "qlog: <utility> EXIT: Math::checksum_compute\n");
  return 0;
}

qel_ret_t Math::checksum_verify(const qel_u32* buffer, qel_u32 size_in_bytes) {
  qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ENTRY_EXIT, "qlog: <utility> ENTRY: Math::checksum_verify\n");
  if (size_in_bytes == 0) return 0;
  qel_u32 sum = 0;
  qel_ret_t r = checksum_compute(buffer, size_in_bytes, &sum);
  if (r) return r;
  if (sum != 0) {
    qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ERR,
            "qlog: <utility> WARNING: Math::checksum_verify WARNING_UTILITY_CHECKSUM_FAIL\n\n");
    return ERROR_UTILITY_CHECKSUM_FAIL;
  }
  qel_raw(QEL_MOD_UTILITY, QEL_TRACE_ENTRY_EXIT, "qlog: <utility> EXIT: Math::checksum_verify\n");
  return 0;
}
