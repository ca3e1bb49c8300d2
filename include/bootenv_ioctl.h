/* Requests of the boot-environment character device /dev/bootenv.
 * Numbers use the device's ioctl encoding (direction in bits 29-31, size in
 * bits 16-28, type 'E', number in bits 0-7); the record stays in native
 * order since it is kernel ABI, not a stored format. */
#ifndef BOOTENV_IOCTL_H
#define BOOTENV_IOCTL_H

#ifdef __cplusplus
extern "C" {
#endif

#define ENV_NAME_LEN 512
#define ENV_VALUE_LEN 512

/* The caller zero-fills the whole record before use. */
typedef struct EnvIoctl_s {
  char name[ENV_NAME_LEN];   /* variable name, NUL-terminated */
  char value[ENV_VALUE_LEN]; /* value, NUL-terminated */
} EnvIoctl_s;

#define ENV_GETENV 0xC4004501u     /* EnvIoctl_s in and out */
#define ENV_SETENV 0x44004502u     /* EnvIoctl_s in; memory only */
#define ENV_SETSAVEENV 0x44004503u /* set, then save both slots */
#define ENV_SAVEENV 0x20004504u    /* write both slots */
#define ENV_REINIT 0x20004505u     /* initialise when not initialised */
#define ENV_UNINIT 0x20004506u     /* release the environment */

#ifdef __cplusplus
}
#endif

#endif
