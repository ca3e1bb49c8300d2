/* Big-endian access: every integer written raw to a file, datagram or flash
 * record is big-endian (the device's order), on any host. */
#ifndef GW_BE_H
#define GW_BE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void gw_put_be16(void *p, uint16_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}
static inline void gw_put_be32(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}
static inline void gw_put_be64(void *p, uint64_t v) {
  gw_put_be32(p, (uint32_t)(v >> 32));
  gw_put_be32((uint8_t *)p + 4, (uint32_t)v);
}
static inline uint16_t gw_get_be16(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t gw_get_be32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t gw_get_be64(const void *p) {
  return ((uint64_t)gw_get_be32(p) << 32) | gw_get_be32((const uint8_t *)p + 4);
}

#ifdef __cplusplus
}
#endif

#endif
