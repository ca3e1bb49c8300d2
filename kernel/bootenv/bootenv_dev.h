/* The boot-environment module around its core: the character device
 * /dev/bootenv and its ioctls, the kernel exports, /proc/env, and the host
 * operations that give the core its MTD partition. One lock serialises every
 * request of the device and of the exports. */
#ifndef BOOTENV_DEV_H
#define BOOTENV_DEV_H

#include "bootenv_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTENV_MAJOR 247
#define BOOTENV_NAME "bootenv"

/* Module parameters, read at load only (read-only once loaded). */
extern long env_size;
extern long env_offset;

int init_env_char(void);
void cleanup_env_char(void);

/* The device's ioctl entry: arg is the caller's (user) pointer. */
long env_char_ioctl(unsigned int cmd, unsigned long arg);

/* Kernel exports. The copy is freed with kfree. */
char *env_var_getenv(const char *name);
/* 0 set, 1 the value did not fit, -1 the environment cannot be initialised. */
int env_var_setenv(const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
