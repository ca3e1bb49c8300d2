/* Basic types and constants shared by every module core and the kernel
 * layer. Cores include only kl_*.h headers, never the kernel's own. */
#ifndef KL_TYPES_H
#define KL_TYPES_H

#ifdef __KERNEL__
/* target build: the kernel has no C library headers but the same names */
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef __KERNEL__
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
#endif

/* Error numbers, returned negated as in the kernel. */
#define KL_EPERM 1
#define KL_ENOENT 2
#define KL_EIO 5
#define KL_ENOMEM 12
#define KL_EFAULT 14
#define KL_EBUSY 16
#define KL_EEXIST 17
#define KL_ENODEV 19
#define KL_EINVAL 22
#define KL_ENOTTY 25
#define KL_ENOSPC 28

#define KL_INT_MAX 2147483647
#define KL_INT_MIN (-KL_INT_MAX - 1)

#define KL_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define KL_CONTAINER_OF(ptr, type, member) \
  ((type *)(void *)((char *)(ptr) - offsetof(type, member)))

/* Big-endian (network order) fields read and written byte by byte, so the
 * same core code is right on the big-endian target and a little-endian host. */
static inline uint16_t kl_get_be16(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return (uint16_t)((b[0] << 8) | b[1]);
}

static inline uint32_t kl_get_be32(const void *p)
{
  const uint8_t *b = (const uint8_t *)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void kl_put_be16(void *p, uint16_t v)
{
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}

static inline void kl_put_be32(void *p, uint32_t v)
{
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}

#ifdef __cplusplus
}
#endif

#endif
