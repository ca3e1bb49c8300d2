/* Character device, exports, /proc/env and MTD host of the boot-environment
 * module, over the klayer. */
#include "bootenv_dev.h"

#ifndef __KERNEL__
#include <stdarg.h> /* the kernel has va_list through kl_string.h */
#endif

#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_mtd.h"
#include "kl_mutex.h"
#include "kl_proc.h"
#include "kl_string.h"

/* Connects the boot-environment core to the kernel. The host table lends the core its MTD
   partition, memory and log, while the ioctl entry and the two exports pass requests to the single
   env_core under env_mutex. User records are copied in before the lock is taken and copied out
   after it is dropped, so the core works on kernel memory only. init_env_char must succeed before
   any request, and cleanup_env_char gives everything back. */
long env_size = BOOTENV_SIZE_DEFAULT;
long env_offset = 0;

static struct bootenv_core env_core;
static struct kl_mutex *env_mutex;
static struct kl_proc_entry *env_proc_dir, *env_proc;
/* Holds the device reference taken in host_select until host_release puts it back. */
static struct kl_mtd_info *env_mtd;

/* ---- host operations: the partition "BootloaderConfig" over MTD ---- */

static long host_read(void *ctx, uint64_t off, void *buf, size_t len)
{
  size_t got = 0;
  int r = kl_mtd_read((struct kl_mtd_info *)ctx, off, len, &got, buf);

  /* Corrected bit flips and ECC errors still hand back what was read. */
  if (r == 0 || r == -KL_EUCLEAN || r == -KL_EBADMSG)
    return (long)got;
  return r;
}

static long host_write(void *ctx, uint64_t off, const void *buf, size_t len)
{
  size_t done = 0;
  int r = kl_mtd_write((struct kl_mtd_info *)ctx, off, len, &done, buf);

  /* An error wins over a partial count, so bytes written before a failure are not reported. */
  return r ? r : (long)done;
}

static int host_erase(void *ctx, uint64_t off, uint32_t len)
{
  return kl_mtd_erase((struct kl_mtd_info *)ctx, off, len);
}

static int host_isbad(void *ctx, uint64_t off)
{
  return kl_mtd_block_isbad((struct kl_mtd_info *)ctx, off);
}

static void host_sync(void *ctx) { kl_mtd_sync((struct kl_mtd_info *)ctx); }

static int host_select(void *ctx, struct bootenv_flash *out)
{
  int i;

  (void)ctx;
  for (i = 0; i < KL_MTD_MAX; i++) {
    /* Each lookup that finds a device takes a reference. Non-matching devices are put back at the
       end of the pass, the match stays held, and gaps in the numbering are skipped. */
    struct kl_mtd_info *m = kl_get_mtd_device(i);
    if (!m)
      continue;
    if (strcmp(m->name, BOOTENV_PARTITION) == 0) {
      env_mtd = m;
      /* Zeroing first leaves block_markbad null, which the flash table permits because the block
         calls are optional. */
      memset(out, 0, sizeof(*out));
      out->name = m->name;
      out->index = m->index;
      out->size = m->size;
      out->erase_size = m->erasesize;
      out->ctx = m;
      out->read = host_read;
      out->write = host_write;
      out->erase = host_erase;
      out->block_isbad = host_isbad;
      out->sync = host_sync;
      return 0;
    }
    kl_put_mtd_device(m);
  }
  return -1;
}

static void host_release(void *ctx, struct bootenv_flash *f)
{
  (void)ctx;
  (void)f;
  kl_put_mtd_device(env_mtd);
  env_mtd = NULL;
}

/* The core's buffers (env_size, and one erase block per write) are large and
 * every request runs in process context: virtual memory that may wait. */
static void *host_alloc(size_t n) { return kl_vmalloc(n); }
static void host_free(void *p) { kl_vfree(p); }

static void host_log(void *ctx, const char *fmt, ...)
{
  /* Longer messages are cut to 255 characters and the terminator. */
  char line[256];
  va_list ap;

  (void)ctx;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  kl_printk("%s", line);
}

static const struct bootenv_host env_host = {
  NULL, host_select, host_release, host_alloc, host_free, host_log,
};

/* ---- device ---- */

static int carries_record(unsigned int cmd)
{
  return cmd == ENV_GETENV || cmd == ENV_SETENV || cmd == ENV_SETSAVEENV;
}

long env_char_ioctl(unsigned int cmd, unsigned long arg)
{
  void *uarg = (void *)arg;
  /* The top three bits give the direction and the 13 bits from bit 16 the size: 0xC4004501 yields
     6 and 1024, so 1024 bytes are checked. 0x20004504 yields direction 1, which skips the check
     because no record is passed. */
  uint32_t dir = cmd >> 29, size = (cmd >> 16) & 0x1fffu;
  EnvIoctl_s *rec = NULL;
  long r;

  if ((dir & 6u) && !kl_access_ok(uarg, size))
    return -KL_EFAULT;
  if (carries_record(cmd)) {
    /* 1 KiB is too much for a kernel stack. */
    rec = (EnvIoctl_s *)kl_kmalloc_sleeping(sizeof(*rec));
    if (!rec)
      return -KL_EFAULT;
    if (kl_copy_from_user(rec, uarg, sizeof(*rec))) {
      kl_kfree(rec);
      return -KL_EFAULT;
    }
  }
  kl_mutex_lock(env_mutex);
  r = bootenv_core_ioctl(&env_core, cmd, rec);
  kl_mutex_unlock(env_mutex);
  /* Only a successful get writes back, so a failed request leaves the caller's record as sent. */
  if (r == 0 && cmd == ENV_GETENV && kl_copy_to_user(uarg, rec, sizeof(*rec)))
    r = -KL_EFAULT;
  kl_kfree(rec);
  return r;
}

static const struct kl_fops env_fops = { NULL, env_char_ioctl };

/* The copy is the caller's to kfree: a kmalloc block, not a core buffer. */
char *env_var_getenv(const char *name)
{
  const char *v;
  size_t n;
  char *copy = NULL;

  kl_mutex_lock(env_mutex);
  /* v points into the core's own buffer, which another request could change, so the copy is made
     before unlocking. */
  if (bootenv_core_getenv(&env_core, name, &v, &n) == 0) {
    /* The extra byte takes the NUL that ends the entry. */
    copy = (char *)kl_kmalloc_sleeping(n + 1);
    if (copy)
      memcpy(copy, v, n + 1);
  }
  kl_mutex_unlock(env_mutex);
  return copy;
}

int env_var_setenv(const char *name, const char *value)
{
  int r;

  kl_mutex_lock(env_mutex);
  r = bootenv_core_setenv(&env_core, name, value);
  kl_mutex_unlock(env_mutex);
  /* Folds the core's -1 and -2 into -1; 1 still means the value did not fit. */
  return r < 0 ? -1 : r;
}

static void env_proc_show(struct kl_seq *s, void *data)
{
  (void)s;
  (void)data;
}

/* A failing step up to the class undoes the earlier ones in reverse order. The /proc entries are
   optional and do not fail the load. */
int init_env_char(void)
{
  int r;

  /* The buffer is sized from these once: out-of-range values refuse the load. */
  if (bootenv_core_load(&env_core, &env_host, env_size, env_offset) != 0) {
    kl_printk(KL_ERR "bootenv: env_size %ld or env_offset %ld out of range\n", env_size, env_offset);
    return -KL_EINVAL;
  }
  env_mutex = kl_mutex_create();
  if (!env_mutex)
    return -KL_ENOMEM;
  /* Requests can arrive once this succeeds, so the mutex must already exist. */
  if (kl_register_chrdev(BOOTENV_MAJOR, BOOTENV_NAME, &env_fops) < 0) {
    kl_printk(KL_NOTICE "Can't allocate major number %d for Environment Device.\n", BOOTENV_MAJOR);
    kl_mutex_destroy(env_mutex);
    env_mutex = NULL;
    return -11;
  }
  r = kl_class_create(BOOTENV_NAME);
  if (r < 0) {
    kl_printk(KL_ERR "Error creating env class.\n");
    kl_unregister_chrdev(BOOTENV_MAJOR, BOOTENV_NAME);
    kl_mutex_destroy(env_mutex);
    env_mutex = NULL;
    return r;
  }
  kl_device_create(BOOTENV_NAME, BOOTENV_MAJOR, 0, BOOTENV_NAME);
  kl_mutex_lock(env_mutex);
  bootenv_core_init(&env_core); /* the load succeeds without an environment */
  kl_mutex_unlock(env_mutex);
  env_proc_dir = kl_proc_mkdir("/proc/env");
  if (env_proc_dir) {
    env_proc = kl_proc_create("/proc/env/env", 0444, env_proc_show, NULL, NULL);
    if (!env_proc) {
      kl_proc_remove(env_proc_dir);
      env_proc_dir = NULL;
    }
  }
  return 0;
}

void cleanup_env_char(void)
{
  /* The file goes before the directory that contains it. */
  kl_proc_remove(env_proc);
  kl_proc_remove(env_proc_dir);
  env_proc = NULL;
  env_proc_dir = NULL;
  kl_mutex_lock(env_mutex);
  bootenv_core_unload(&env_core);
  kl_mutex_unlock(env_mutex);
  kl_device_destroy(BOOTENV_NAME, BOOTENV_MAJOR, 0);
  kl_class_destroy(BOOTENV_NAME);
  kl_unregister_chrdev(BOOTENV_MAJOR, BOOTENV_NAME);
  kl_mutex_destroy(env_mutex);
  env_mutex = NULL;
}
