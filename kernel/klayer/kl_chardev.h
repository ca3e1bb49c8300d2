/* Character and misc devices and user-memory copies. On a kernel every device
 * is root-only: its node is made 0600 and opening it needs CAP_SYS_ADMIN. In
 * the user-space build a registered device is reached by name (as opening
 * /dev/<name> would), a "user pointer" is a plain process address, and tests
 * may mark address ranges as faulting to exercise the -EFAULT paths. */
#ifndef KL_CHARDEV_H
#define KL_CHARDEV_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kl_fops {
  int (*open)(void);
  long (*ioctl)(unsigned int cmd, unsigned long arg);
};

struct kl_miscdev {
  int minor;
  const char *name;
  unsigned int mode; /* permission bits of the device node */
  const struct kl_fops *fops;
  struct kl_miscdev *next; /* owned by the layer */
};

/* 0, or -16 (busy) when the minor or the name is taken. */
int kl_misc_register(struct kl_miscdev *dev);
/* 0, or -22 when the device was not registered. */
int kl_misc_deregister(struct kl_miscdev *dev);

/* Numbered character devices: 0, or -16 when the major is taken. */
int kl_register_chrdev(unsigned int major, const char *name, const struct kl_fops *fops);
void kl_unregister_chrdev(unsigned int major, const char *name);
/* Device class and node (the device manager makes /dev/<name> from them). */
/* 0 or negative error; fault site "class_create" fails it with -12. */
int kl_class_create(const char *name);
void kl_class_destroy(const char *name);
int kl_device_create(const char *cls, unsigned int major, unsigned int minor, const char *name);
void kl_device_destroy(const char *cls, unsigned int major, unsigned int minor);

/* User copies: the number of bytes NOT copied, as in the kernel. */
int kl_access_ok(const void *uptr, size_t n);
size_t kl_copy_from_user(void *to, const void *ufrom, size_t n);
size_t kl_copy_to_user(void *uto, const void *from, size_t n);

/* ---- user-space model ---- */
/* Opens and calls the device node /dev/<name>: -19 when none is there. */
long kl_dev_ioctl(const char *name, unsigned int cmd, unsigned long arg);
int kl_dev_open(const char *name);
/* Mode of the node /dev/<name>, or -1. */
int kl_dev_mode(const char *name);
/* Marks [p, p + n) as faulting for user copies until cleared. */
void kl_user_fault(const void *p, size_t n);
void kl_user_fault_clear(void);
/* Number of registered devices, classes and nodes (0 after a clean unload). */
int kl_chardev_live(void);

#ifdef __cplusplus
}
#endif

#endif
