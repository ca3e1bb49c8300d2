/* TARGET ONLY, not in the CMake build: the target kernel (Linux 2.6.30, MIPS)
 * is not on this machine, so this file is checked by review, not compiler.
 *
 * Kernel side of the layer facilities mem, log, bh, timer, proc, netdev,
 * skb, nf, restart and umh: each kl_* call maps onto the kernel's own.
 * Linked into every module that uses them. The kernel's callbacks carry no
 * pointer back to our records, so hooks, notifiers and timers use small
 * per-module slot tables. */
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/kmod.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/proc_fs.h>
#include <linux/reboot.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <net/net_namespace.h>

#include "kl_bh.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_netdev.h"
#include "kl_nf.h"
#include "kl_proc.h"
#include "kl_restart.h"
#include "kl_skb.h"
#include "kl_timer.h"
#include "kl_umh.h"

/* ---- memory: every allocation is atomic so cores may allocate anywhere ---- */

void *kl_kmalloc(size_t size) { return kmalloc(size, GFP_ATOMIC); }
void *kl_kzalloc(size_t size) { return kzalloc(size, GFP_ATOMIC); }
void kl_kfree(const void *p) { kfree(p); }

struct kl_cache *kl_cache_create(const char *name, size_t size)
{
  return (struct kl_cache *)kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
}

void *kl_cache_zalloc(struct kl_cache *c)
{
  return kmem_cache_zalloc((struct kmem_cache *)c, GFP_ATOMIC);
}

void kl_cache_free(struct kl_cache *c, void *obj)
{
  if (obj)
    kmem_cache_free((struct kmem_cache *)c, obj);
}

void kl_cache_destroy(struct kl_cache *c)
{
  if (c)
    kmem_cache_destroy((struct kmem_cache *)c);
}

/* ---- log, bottom halves, restart ---- */

int kl_printk(const char *fmt, ...)
{
  va_list ap;
  int n;

  va_start(ap, fmt);
  n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void kl_local_bh_disable(void) { local_bh_disable(); }
void kl_local_bh_enable(void) { local_bh_enable(); }

/* Called from a timer: the orderly kernel_restart() runs reboot notifiers and
 * device shutdown, which may sleep, so the path that is safe in atomic
 * context is taken. */
void kl_machine_restart(void) { emergency_restart(); }

/* ---- timers ---- */

#define KL_TIMER_SLOTS 4

static struct {
  struct kl_timer *owner;
  struct timer_list t;
} timers[KL_TIMER_SLOTS];

static void timer_fire(unsigned long slot)
{
  struct kl_timer *t = timers[slot].owner;

  t->function(t->data);
}

static struct timer_list *native_timer(struct kl_timer *t)
{
  int i;

  for (i = 0; i < KL_TIMER_SLOTS; i++)
    if (timers[i].owner == t)
      return &timers[i].t;
  BUG();
  return NULL;
}

unsigned long kl_jiffies(void) { return jiffies; }

void kl_init_timer(struct kl_timer *t, void (*fn)(unsigned long), unsigned long data)
{
  int i;

  t->function = fn;
  t->data = data;
  t->expires = 0;
  for (i = 0; i < KL_TIMER_SLOTS; i++)
    if (timers[i].owner == t || !timers[i].owner) {
      timers[i].owner = t;
      setup_timer(&timers[i].t, timer_fire, i);
      return;
    }
  BUG(); /* more timers in one module than slots */
}

int kl_mod_timer(struct kl_timer *t, unsigned long expires)
{
  t->expires = expires;
  return mod_timer(native_timer(t), expires);
}

int kl_del_timer_sync(struct kl_timer *t) { return del_timer_sync(native_timer(t)); }
int kl_timer_pending(const struct kl_timer *t) { return timer_pending(native_timer((struct kl_timer *)t)); }
void kl_sleep_jiffies(unsigned long n) { schedule_timeout_uninterruptible(n); }

/* ---- /proc: a single-record sequence file around the core's show ---- */

struct kl_proc_entry {
  struct proc_dir_entry *pde;
  struct proc_dir_entry *parent;
  char name[64];
  kl_proc_show_fn show;
  kl_proc_write_fn write;
  void *data;
  struct file_operations fops;
};

int kl_seq_printf(struct kl_seq *s, const char *fmt, ...)
{
  char line[160];
  va_list ap;
  int n;

  va_start(ap, fmt);
  n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n < (int)sizeof(line))
    return seq_puts((struct seq_file *)s, line);
  va_start(ap, fmt);
  {
    /* show functions print with bottom halves disabled: no sleeping */
    char *big = kvasprintf(GFP_ATOMIC, fmt, ap);
    va_end(ap);
    if (!big)
      return -1;
    n = seq_puts((struct seq_file *)s, big);
    kfree(big);
  }
  return n;
}

static int proc_show(struct seq_file *m, void *v)
{
  struct kl_proc_entry *e = m->private;

  e->show((struct kl_seq *)m, e->data);
  return 0;
}

static int proc_open(struct inode *inode, struct file *file)
{
  struct kl_proc_entry *e = PDE(inode)->data;

  if (!e->show)
    return nonseekable_open(inode, file);
  return single_open(file, proc_show, e);
}

static int proc_release(struct inode *inode, struct file *file)
{
  struct kl_proc_entry *e = PDE(inode)->data;

  return e->show ? single_release(inode, file) : 0;
}

static ssize_t proc_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
  struct kl_proc_entry *e = PDE(file->f_path.dentry->d_inode)->data;

  return e->write((const char *)buf, count, e->data);
}

struct kl_proc_entry *kl_proc_create(const char *path, unsigned int mode,
                                     kl_proc_show_fn show, kl_proc_write_fn write,
                                     void *data)
{
  struct kl_proc_entry *e;

  if (strncmp(path, "/proc/", 6) != 0)
    return NULL;
  e = kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e)
    return NULL;
  /* /proc/net is a link to the reader's namespace, which a name lookup from
   * the /proc root does not follow: its entries go under init_net's. */
  if (strncmp(path, "/proc/net/", 10) == 0) {
    e->parent = init_net.proc_net;
    strlcpy(e->name, path + 10, sizeof(e->name));
  } else {
    strlcpy(e->name, path + 6, sizeof(e->name));
  }
  e->show = show;
  e->write = write;
  e->data = data;
  e->fops.owner = THIS_MODULE;
  e->fops.open = proc_open;
  e->fops.release = proc_release;
  if (show) {
    e->fops.read = seq_read;
    e->fops.llseek = seq_lseek;
  }
  if (write)
    e->fops.write = proc_write;
  e->pde = proc_create_data(e->name, mode, e->parent, &e->fops, e);
  if (!e->pde) {
    kfree(e);
    return NULL;
  }
  return e;
}

void kl_proc_remove(struct kl_proc_entry *e)
{
  if (!e)
    return;
  remove_proc_entry(e->name, e->parent);
  kfree(e);
}

/* ---- network devices: one view per referenced device ---- */

#define KL_DEV_SLOTS 32

static struct kl_net_device *views[KL_DEV_SLOTS];

static struct kl_net_device *view_of(const struct net_device *nd)
{
  int i;

  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (views[i] && views[i]->kl_native == nd)
      return views[i];
  return NULL;
}

/* Fills a short-lived view of a device that holds no reference. */
static struct kl_net_device *temp_view(const struct net_device *nd, struct kl_net_device *tmp)
{
  struct kl_net_device *v;

  if (!nd)
    return NULL;
  v = view_of(nd);
  if (v)
    return v;
  memset(tmp, 0, sizeof(*tmp));
  strlcpy(tmp->name, nd->name, sizeof(tmp->name));
  tmp->type = nd->type;
  tmp->ifindex = nd->ifindex;
  tmp->kl_native = (void *)nd;
  return tmp;
}

struct kl_net_device *kl_dev_get_by_name(const char *name)
{
  struct net_device *nd = dev_get_by_name(&init_net, name);
  struct kl_net_device *v;
  int i;

  if (!nd)
    return NULL;
  v = view_of(nd);
  if (!v) {
    for (i = 0; i < KL_DEV_SLOTS && views[i]; i++)
      ;
    v = i < KL_DEV_SLOTS ? kzalloc(sizeof(*v), GFP_ATOMIC) : NULL;
    if (!v) {
      dev_put(nd);
      return NULL;
    }
    strlcpy(v->name, nd->name, sizeof(v->name));
    v->type = nd->type;
    v->ifindex = nd->ifindex;
    v->kl_native = nd;
    views[i] = v;
  }
  v->kl_refs++;
  return v;
}

void kl_dev_put(struct kl_net_device *v)
{
  int i;

  dev_put((struct net_device *)v->kl_native);
  if (--v->kl_refs > 0)
    return;
  for (i = 0; i < KL_DEV_SLOTS; i++)
    if (views[i] == v)
      views[i] = NULL;
  kfree(v);
}

int kl_netif_carrier_ok(const struct kl_net_device *v)
{
  return netif_carrier_ok((struct net_device *)v->kl_native);
}

#define KL_NOTIFIER_SLOTS 2

static struct kl_notifier_block *notifier_owner[KL_NOTIFIER_SLOTS];
static struct notifier_block notifiers[KL_NOTIFIER_SLOTS];

static int notifier_fire(struct notifier_block *nb, unsigned long event, void *ptr)
{
  struct kl_notifier_block *k = notifier_owner[nb - notifiers];
  struct kl_net_device tmp, *v = temp_view(ptr, &tmp);

  return k->notifier_call(k, event, v);
}

int kl_register_netdevice_notifier(struct kl_notifier_block *nb)
{
  int i;

  for (i = 0; i < KL_NOTIFIER_SLOTS; i++)
    if (!notifier_owner[i]) {
      int err;
      notifier_owner[i] = nb;
      notifiers[i].notifier_call = notifier_fire;
      err = register_netdevice_notifier(&notifiers[i]);
      if (err)
        notifier_owner[i] = NULL;
      return err;
    }
  return -ENOSPC;
}

void kl_unregister_netdevice_notifier(struct kl_notifier_block *nb)
{
  int i;

  for (i = 0; i < KL_NOTIFIER_SLOTS; i++)
    if (notifier_owner[i] == nb) {
      unregister_netdevice_notifier(&notifiers[i]);
      notifier_owner[i] = NULL;
    }
}

/* ---- frames: views of the kernel's sk_buffs ---- */

static void fill_view(struct kl_sk_buff *v, struct sk_buff *skb, struct kl_net_device *dev,
                      int (*okfn)(struct sk_buff *), int heap)
{
  v->head = skb->head;
  v->mac = skb_mac_header(skb);
  v->data = skb->data;
  v->len = skb->len;
  v->data_len = skb->data_len;
  v->dev = dev;
  v->kl_native[0] = skb;
  v->kl_native[1] = okfn;
  v->kl_heap = heap;
}

struct kl_sk_buff *kl_skb_copy(const struct kl_sk_buff *v)
{
  struct sk_buff *n = skb_copy(v->kl_native[0], GFP_ATOMIC);
  struct kl_sk_buff *c;

  if (!n)
    return NULL;
  c = kmalloc(sizeof(*c), GFP_ATOMIC);
  if (!c) {
    kfree_skb(n);
    return NULL;
  }
  fill_view(c, n, v->dev, v->kl_native[1], 1);
  return c;
}

void kl_kfree_skb(struct kl_sk_buff *v)
{
  if (!v)
    return;
  kfree_skb(v->kl_native[0]);
  if (v->kl_heap)
    kfree(v);
}

/* The continuation the cores get: hands the kernel's frame on. */
static int okfn_native(struct kl_sk_buff *v)
{
  int (*okfn)(struct sk_buff *) = v->kl_native[1];
  struct sk_buff *skb = v->kl_native[0];

  if (v->kl_heap)
    kfree(v);
  return okfn(skb);
}

/* ---- bridge hooks ---- */

#define KL_HOOK_SLOTS 4

static struct kl_nf_hook_ops *hook_owner[KL_HOOK_SLOTS];
static struct nf_hook_ops hooks[KL_HOOK_SLOTS];

static unsigned int hook_fire(int slot, unsigned int hooknum, struct sk_buff *skb,
                              const struct net_device *in, const struct net_device *out,
                              int (*okfn)(struct sk_buff *))
{
  struct kl_net_device tin, tout, tdev;
  struct kl_sk_buff v;

  fill_view(&v, skb, temp_view(skb->dev, &tdev), okfn, 0);
  return hook_owner[slot]->hook(hooknum, &v, temp_view(in, &tin), temp_view(out, &tout),
                                okfn_native);
}

#define KL_HOOK_TRAMPOLINE(n)                                                              \
  static unsigned int hook_fire##n(unsigned int hooknum, struct sk_buff *skb,               \
                                   const struct net_device *in, const struct net_device *out, \
                                   int (*okfn)(struct sk_buff *))                            \
  {                                                                                         \
    return hook_fire(n, hooknum, skb, in, out, okfn);                                       \
  }
KL_HOOK_TRAMPOLINE(0)
KL_HOOK_TRAMPOLINE(1)
KL_HOOK_TRAMPOLINE(2)
KL_HOOK_TRAMPOLINE(3)
static nf_hookfn *const hook_fns[KL_HOOK_SLOTS] = {hook_fire0, hook_fire1, hook_fire2, hook_fire3};

int kl_nf_register_hook(struct kl_nf_hook_ops *ops)
{
  int i;

  for (i = 0; i < KL_HOOK_SLOTS; i++)
    if (!hook_owner[i]) {
      int err;
      hook_owner[i] = ops;
      hooks[i].hook = hook_fns[i];
      hooks[i].owner = THIS_MODULE;
      hooks[i].pf = ops->pf;
      hooks[i].hooknum = ops->hooknum;
      hooks[i].priority = ops->priority;
      err = nf_register_hook(&hooks[i]);
      if (err)
        hook_owner[i] = NULL;
      return err;
    }
  return -ENOSPC;
}

void kl_nf_unregister_hook(struct kl_nf_hook_ops *ops)
{
  int i;

  for (i = 0; i < KL_HOOK_SLOTS; i++)
    if (hook_owner[i] == ops) {
      nf_unregister_hook(&hooks[i]);
      hook_owner[i] = NULL;
    }
}

int kl_nf_hooks_empty(int pf, unsigned int hooknum) { return list_empty(&nf_hooks[pf][hooknum]); }

int kl_nf_hook_thresh(int pf, unsigned int hooknum, struct kl_sk_buff *v,
                      const struct kl_net_device *in, const struct kl_net_device *out,
                      kl_okfn_t okfn, int thresh)
{
  int r = nf_hook_thresh(pf, hooknum, v->kl_native[0],
                         in ? in->kl_native : NULL, out ? out->kl_native : NULL,
                         v->kl_native[1], thresh, 1);

  (void)okfn; /* the kernel's continuation travels in the view */
  if (r != 1 && v->kl_heap)
    kfree(v); /* the kernel consumed the frame */
  return r;
}

/* ---- user-mode helpers ---- */

struct kl_umh *kl_umh_setup(const char *path, char *const argv[], char *const envp[])
{
  return (struct kl_umh *)call_usermodehelper_setup((char *)path, (char **)argv,
                                                     (char **)envp, GFP_ATOMIC);
}

int kl_umh_exec_wait(struct kl_umh *h)
{
  return call_usermodehelper_exec((struct subprocess_info *)h, UMH_WAIT_PROC);
}
