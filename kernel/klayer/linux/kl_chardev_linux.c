/* Kernel side of the layer's devices (kl_chardev.h): misc devices, numbered
 * character devices, their class and node. Every device of ours changes the
 * board (LEDs, boot variables), so it is root-only: the node is made 0600
 * where the kernel lets a driver say so, and opening needs CAP_SYS_ADMIN
 * whatever the node's mode. */
#include <linux/capability.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

#include "kl_chardev.h"
#include "kl_compat.h"

/* Routes opens and ioctls on the module's device nodes to the cores' own kl_fops tables.
   Registration stores the core's table in a fixed slot and gives the kernel one shared dev_fops;
   dev_open then finds the table from the inode's numbers and leaves it in private_data for later
   ioctls. Classes are kept by name in a third table, because callers pass names where the kernel
   wants pointers. The tables are searched and filled without a lock, so registration calls must
   come one at a time. */
#define KL_DEV_SLOTS 2

static struct {
  struct kl_miscdev *owner;
  struct miscdevice misc;
} miscs[KL_DEV_SLOTS];

static struct {
  unsigned int major;
  const struct kl_fops *fops;
} chrs[KL_DEV_SLOTS];

static struct {
  const char *name;
  struct class *cls;
} classes[KL_DEV_SLOTS];

static const struct kl_fops *fops_of(const struct inode *inode)
{
  unsigned int major = imajor(inode), minor = iminor(inode);
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++) {
    /* Misc devices share one major and differ by minor; a numbered device owns its whole major, so
       its minor is not looked at. */
    if (major == MISC_MAJOR && miscs[i].owner && miscs[i].owner->minor == (int)minor)
      return miscs[i].owner->fops;
    if (chrs[i].fops && chrs[i].major == major)
      return chrs[i].fops;
  }
  return NULL;
}

static int dev_open(struct inode *inode, struct file *file)
{
  const struct kl_fops *f = fops_of(inode);

  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (!f)
    return -ENODEV;
  /* An open that finds no table has already failed, so dev_ioctl can use this pointer without a
     check. */
  file->private_data = (void *)f;
  return f->open ? f->open() : 0;
}

static long dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
  const struct kl_fops *f = file->private_data;

  return f->ioctl ? f->ioctl(cmd, arg) : -ENOTTY;
}

static const struct file_operations dev_fops = {
  .owner = THIS_MODULE,
  .open = dev_open,
  .unlocked_ioctl = dev_ioctl,
};

int kl_misc_register(struct kl_miscdev *dev)
{
  int i, r;

  for (i = 0; i < KL_DEV_SLOTS && miscs[i].owner; i++)
    ;
  if (i == KL_DEV_SLOTS)
    return -EBUSY;
  memset(&miscs[i].misc, 0, sizeof(miscs[i].misc));
  miscs[i].misc.minor = dev->minor;
  miscs[i].misc.name = dev->name;
  miscs[i].misc.fops = &dev_fops;
#if KL_NODE_MODE
  miscs[i].misc.mode = dev->mode;
#endif
  /* Set before misc_register(), because the node can be opened as soon as that call succeeds, and
     fops_of skips slots with no owner. */
  miscs[i].owner = dev;
  r = misc_register(&miscs[i].misc);
  if (r)
    miscs[i].owner = NULL;
  return r;
}

int kl_misc_deregister(struct kl_miscdev *dev)
{
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (miscs[i].owner == dev) {
#if KL_SINCE(4, 3, 0)
      misc_deregister(&miscs[i].misc); /* cannot fail on this kernel */
#else
      int r = misc_deregister(&miscs[i].misc);

      if (r)
        return r;
#endif
      /* The slot is freed only after the kernel has let go; on the older interface a failed
         deregistration keeps it. */
      miscs[i].owner = NULL;
      return 0;
    }
  return -EINVAL;
}

int kl_register_chrdev(unsigned int major, const char *name, const struct kl_fops *fops)
{
  int i, r;

  for (i = 0; i < KL_DEV_SLOTS && chrs[i].fops; i++)
    ;
  if (i == KL_DEV_SLOTS)
    return -EBUSY;
  chrs[i].major = major;
  chrs[i].fops = fops;
  r = register_chrdev(major, name, &dev_fops);
  if (r < 0)
    chrs[i].fops = NULL;
  return r;
}

void kl_unregister_chrdev(unsigned int major, const char *name)
{
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (chrs[i].fops && chrs[i].major == major) {
      unregister_chrdev(major, name);
      chrs[i].fops = NULL;
    }
}

#if KL_NODE_MODE
static char *root_only(struct device *dev, umode_t *mode)
{
  /* The kernel may ask for the name alone and pass a NULL mode; returning NULL keeps the default
     node name. */
  if (mode)
    *mode = 0600;
  return NULL;
}
#endif

static struct class *class_named(const char *name)
{
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (classes[i].cls && strcmp(classes[i].name, name) == 0)
      return classes[i].cls;
  return NULL;
}

int kl_class_create(const char *name)
{
  struct class *c;
  int i;

  for (i = 0; i < KL_DEV_SLOTS && classes[i].cls; i++)
    ;
  if (i == KL_DEV_SLOTS)
    return -ENOMEM;
  c = class_create(THIS_MODULE, name);
  if (IS_ERR(c))
    return (int)PTR_ERR(c);
#if KL_NODE_MODE
  c->devnode = root_only;
#endif
  /* Only the pointer is kept, so the string must outlive the class: later lookups compare against
     it. */
  classes[i].name = name;
  classes[i].cls = c;
  return 0;
}

void kl_class_destroy(const char *name)
{
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (classes[i].cls && strcmp(classes[i].name, name) == 0) {
      class_destroy(classes[i].cls);
      classes[i].cls = NULL;
    }
}

int kl_device_create(const char *cls, unsigned int major, unsigned int minor, const char *name)
{
  struct class *c = class_named(cls);
  struct device *d;

  if (!c)
    return -ENODEV;
  /* The name goes through "%s" because this parameter is a format string; a % in the name would
     otherwise be interpreted. */
  d = device_create(c, NULL, MKDEV(major, minor), NULL, "%s", name);
  return IS_ERR(d) ? (int)PTR_ERR(d) : 0;
}

void kl_device_destroy(const char *cls, unsigned int major, unsigned int minor)
{
  struct class *c = class_named(cls);

  if (c)
    device_destroy(c, MKDEV(major, minor));
}
