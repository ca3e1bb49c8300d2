/* Boot-environment core: two redundant copies ("slots") of the boot loader's
 * name=value environment in one flash partition, each with a CRC-32 and an
 * env_revision variable. The kernel module and the user-space emulation both
 * drive this code; it reaches flash and memory only through the host and
 * flash operation tables below and does no I/O of its own. The caller
 * serialises all calls on one core. */
#ifndef BOOTENV_CORE_H
#define BOOTENV_CORE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#include "bootenv_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTENV_PARTITION "BootloaderConfig"
#define BOOTENV_SIZE_DEFAULT 65536L
#define BOOTENV_SIZE_MIN 16L
#define BOOTENV_SIZE_MAX 65536L
#define BOOTENV_SLOT_SPAN 65536L /* least distance between the two slots */
#define BOOTENV_EFAULT 14

/* One selected partition. read/write answer the byte count or a negative
 * error (the kernel side maps corrected and ECC errors to the bytes read);
 * erase answers 0 once the block is erased. The block calls are optional. */
struct bootenv_flash {
  const char *name;
  int index; /* MTD device number, for the log */
  uint64_t size;
  uint32_t erase_size;
  void *ctx;
  long (*read)(void *ctx, uint64_t off, void *buf, size_t len);
  long (*write)(void *ctx, uint64_t off, const void *buf, size_t len);
  int (*erase)(void *ctx, uint64_t off, uint32_t len);
  int (*block_isbad)(void *ctx, uint64_t off);   /* 1 bad, 0 good, <0 error */
  int (*block_markbad)(void *ctx, uint64_t off); /* 0 marked */
  void (*sync)(void *ctx);
};

/* What the core needs of its host: the partition and memory. */
struct bootenv_host {
  void *ctx;
  /* Fills *out with the partition named BOOTENV_PARTITION; 0 or -1. */
  int (*select)(void *ctx, struct bootenv_flash *out);
  void (*release)(void *ctx, struct bootenv_flash *f);
  void *(*alloc)(size_t n);
  void (*free)(void *p);
  void (*log)(void *ctx, const char *fmt, ...); /* optional */
};

struct bootenv_core {
  const struct bootenv_host *host;
  long env_size;   /* fixed at load */
  long env_offset; /* fixed at load */
  long slot_span;  /* distance of the slots, set when a partition is selected */
  int have_flash;
  struct bootenv_flash flash;
  int inited;        /* partition selected and buf holds a valid slot image */
  long env_idx;      /* current slot, -1 at load */
  long env_revision; /* highest revision accepted since load, -1 at load */
  unsigned char *buf; /* env_size bytes: checksum word and variable area */
};

/* Load: checks the size parameters (BOOTENV_SIZE_MIN..MAX, offset >= 0)
 * once; they cannot change afterwards. Does not touch flash. 0 or -1. */
int bootenv_core_load(struct bootenv_core *c, const struct bootenv_host *h, long env_size,
                      long env_offset);
/* Unload: releases the environment and the partition. */
void bootenv_core_unload(struct bootenv_core *c);

/* Initialises from flash when not initialised; 0 when initialised after. */
int bootenv_core_init(struct bootenv_core *c);
void bootenv_core_uninit(struct bootenv_core *c);
/* Starts an empty environment on a partition whose slots hold nothing valid
 * (first installation); the next save writes slot 0. 0 or -1. */
int bootenv_core_format(struct bootenv_core *c);

/* Takes over an in-memory image saved by a host that keeps the driver's
 * state between calls (the user-space emulation): selects the partition and
 * copies env_size bytes. 0 or -1. */
int bootenv_core_adopt(struct bootenv_core *c, const unsigned char *image);

/* Value of name inside the environment (not terminated copy): 0 with *val
 * and *len set, -1 missing or not initialised. */
int bootenv_core_getenv(struct bootenv_core *c, const char *name, const char **val, size_t *len);
/* Sets (a null or empty value deletes). 0 done; 1 no room, nothing changed;
 * -1 not initialised; -2 the name is empty or holds '='. */
int bootenv_core_setenv(struct bootenv_core *c, const char *name, const char *value);
/* One save into the other slot followed by a re-read of both slots. 0/-1. */
int bootenv_core_saveenv(struct bootenv_core *c);

/* The device requests of bootenv_ioctl.h: 0 or -BOOTENV_EFAULT. */
int bootenv_core_ioctl(struct bootenv_core *c, unsigned int cmd, EnvIoctl_s *rec);
/* Newly allocated (host alloc) copy of a value, or NULL. */
char *bootenv_var_getenv(struct bootenv_core *c, const char *name);

/* Checks one slot image of size bytes: 1 when its checksum word matches the
 * CRC-32 of the variable area (then *rev is its revision, 0 when absent or
 * unreadable), else 0. */
int bootenv_slot_check(const unsigned char *slot, size_t size, long *rev);

/* zlib-compatible CRC-32, chainable from 0. */
uint32_t bootenv_crc32(uint32_t crc, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
