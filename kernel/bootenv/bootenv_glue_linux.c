/* Target glue for Linux 2.6.30 (MIPS): not built on this machine (no target
 * kernel tree here) and so kept small; review it by hand with every change.
 * It gives the device layer its kernel side: the character device, class and
 * node, user copies, MTD access with the erase wait, the mutex, the two
 * read-only parameters and the exports. */
#include <linux/module.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "bootenv_dev.h"
#include "kl_chardev.h"
#include "kl_mtd.h"
#include "kl_mutex.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Direct character-device access to ENV");
/* Read-only: the environment buffer is sized from them at load. */
module_param(env_size, long, 0444);
MODULE_PARM_DESC(env_size, "Environment size in target mtd device");
module_param(env_offset, long, 0444);
MODULE_PARM_DESC(env_offset, "Environment offset in target mtd device");
EXPORT_SYMBOL(env_var_getenv);
EXPORT_SYMBOL(env_var_setenv);

static const struct kl_fops *core_fops;
static struct class *env_class;

static int env_ioctl(struct inode *i, struct file *f, unsigned int cmd, unsigned long arg)
{
  return (int)core_fops->ioctl(cmd, arg);
}

static const struct file_operations env_fops = { .owner = THIS_MODULE, .ioctl = env_ioctl };

int kl_register_chrdev(unsigned int major, const char *name, const struct kl_fops *fops)
{
  core_fops = fops;
  return register_chrdev(major, name, &env_fops);
}

void kl_unregister_chrdev(unsigned int major, const char *name) { unregister_chrdev(major, name); }

int kl_class_create(const char *name)
{
  env_class = class_create(THIS_MODULE, name);
  return IS_ERR(env_class) ? (int)PTR_ERR(env_class) : 0;
}

void kl_class_destroy(const char *name) { class_destroy(env_class); }

int kl_device_create(const char *cls, unsigned int major, unsigned int minor, const char *name)
{
  struct device *d = device_create(env_class, NULL, MKDEV(major, minor), NULL, "%s", name);
  return IS_ERR(d) ? (int)PTR_ERR(d) : 0;
}

void kl_device_destroy(const char *cls, unsigned int major, unsigned int minor)
{
  device_destroy(env_class, MKDEV(major, minor));
}

int kl_access_ok(const void *u, size_t n) { return access_ok(VERIFY_WRITE, (void __user *)u, n); }
size_t kl_copy_from_user(void *to, const void *u, size_t n) { return copy_from_user(to, (const void __user *)u, n); }
size_t kl_copy_to_user(void *u, const void *from, size_t n) { return copy_to_user((void __user *)u, from, n); }

struct kl_mutex { struct mutex m; };

struct kl_mutex *kl_mutex_create(void)
{
  struct kl_mutex *m = kzalloc(sizeof(*m), GFP_KERNEL);
  if (m)
    mutex_init(&m->m);
  return m;
}
void kl_mutex_destroy(struct kl_mutex *m) { kfree(m); }
void kl_mutex_lock(struct kl_mutex *m) { mutex_lock(&m->m); }
void kl_mutex_unlock(struct kl_mutex *m) { mutex_unlock(&m->m); }

/* MTD: kl_mtd_info wraps the kernel's mtd_info (kl_priv). */
static struct kl_mtd_info mtd_slots[KL_MTD_MAX];

struct kl_mtd_info *kl_get_mtd_device(int index)
{
  struct mtd_info *mtd = get_mtd_device(NULL, index);
  struct kl_mtd_info *m = &mtd_slots[index];

  if (IS_ERR(mtd) || !mtd)
    return NULL;
  m->index = index;
  m->name = mtd->name;
  m->size = mtd->size;
  m->erasesize = mtd->erasesize;
  m->kl_priv = mtd;
  return m;
}

void kl_put_mtd_device(struct kl_mtd_info *m)
{
  if (m)
    put_mtd_device((struct mtd_info *)m->kl_priv);
}

int kl_mtd_read(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, void *buf)
{
  struct mtd_info *mtd = m->kl_priv;
  return mtd->read(mtd, off, len, retlen, buf);
}

int kl_mtd_write(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, const void *buf)
{
  struct mtd_info *mtd = m->kl_priv;
  return mtd->write(mtd, off, len, retlen, buf);
}

static void erase_done(struct erase_info *ei) { wake_up((wait_queue_head_t *)ei->priv); }

int kl_mtd_erase(struct kl_mtd_info *m, uint64_t off, uint64_t len)
{
  struct mtd_info *mtd = m->kl_priv;
  DECLARE_WAIT_QUEUE_HEAD(wq);
  DECLARE_WAITQUEUE(wait, current);
  struct erase_info ei = { .mtd = mtd, .addr = off, .len = len, .callback = erase_done,
                           .priv = (u_long)&wq };
  int r;

  set_current_state(TASK_UNINTERRUPTIBLE);
  add_wait_queue(&wq, &wait);
  r = mtd->erase(mtd, &ei);
  if (r == 0)
    schedule();
  set_current_state(TASK_RUNNING);
  remove_wait_queue(&wq, &wait);
  if (r == 0 && ei.state == MTD_ERASE_FAILED)
    r = -EIO;
  return r;
}

int kl_mtd_block_isbad(struct kl_mtd_info *m, uint64_t off)
{
  struct mtd_info *mtd = m->kl_priv;
  return mtd->block_isbad ? mtd->block_isbad(mtd, off) : 0;
}

void kl_mtd_sync(struct kl_mtd_info *m)
{
  struct mtd_info *mtd = m->kl_priv;
  if (mtd->sync)
    mtd->sync(mtd);
}

module_init(init_env_char);
module_exit(cleanup_env_char);
