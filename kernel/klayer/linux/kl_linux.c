/* Kernel side of the layer facilities mem, log, bh, timer, proc, netdev,
 * skb, nf, restart and umh: each kl_* call maps onto the kernel's own. Built
 * into every module that uses them, for the device's 2.6.30 kernel and for
 * the 6.1 kernel that scripts/kguest boots (kl_compat.h says where the two
 * differ). The kernel's call-backs of the old interfaces carry no pointer
 * back to our records, so timers, notifiers and hooks use small per-module
 * slot tables. */
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/kmod.h>
#include <linux/module.h>
#include <linux/mutex.h>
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
#include <linux/vmalloc.h>
#include <net/net_namespace.h>

#include "kl_bh.h"
#include "kl_compat.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_mutex.h"
#include "kl_netdev.h"
#include "kl_nf.h"
#include "kl_proc.h"
#include "kl_restart.h"
#include "kl_skb.h"
#include "kl_timer.h"
#include "kl_umh.h"

/* ---- memory ---- */

void *kl_kmalloc(size_t size) { return kmalloc(size, GFP_ATOMIC); }
/* GFP_ATOMIC never sleeps, so this can be called from timers and hooks; the price is that it fails
   sooner when memory is short, and NULL must be handled. */
void *kl_kzalloc(size_t size) { return kzalloc(size, GFP_ATOMIC); }
void kl_kfree(const void *p) { kfree(p); }
/* May sleep to reclaim memory: process context only, with no spinlock held. */
void *kl_kmalloc_sleeping(size_t size) { return kmalloc(size, GFP_KERNEL); }
void *kl_vmalloc(size_t size) { return vmalloc(size); }
void kl_vfree(const void *p) { vfree(p); }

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
  /* NULL is ignored, as with kl_kfree, so a cleanup path can pass an object it never got. */
  if (obj)
    kmem_cache_free((struct kmem_cache *)c, obj);
}

void kl_cache_destroy(struct kl_cache *c)
{
  if (c)
    kmem_cache_destroy((struct kmem_cache *)c);
}

/* ---- sleeping mutexes ---- */

struct kl_mutex {
  struct mutex m;
};

struct kl_mutex *kl_mutex_create(void)
{
  struct kl_mutex *m = kzalloc(sizeof(*m), GFP_KERNEL);

  if (m)
    mutex_init(&m->m);
  return m;
}

/* The mutex must be unlocked and out of use by now; kfree accepts the NULL of a failed create. */
void kl_mutex_destroy(struct kl_mutex *m) { kfree(m); }
void kl_mutex_lock(struct kl_mutex *m) { mutex_lock(&m->m); }
void kl_mutex_unlock(struct kl_mutex *m) { mutex_unlock(&m->m); }

/* ---- log, bottom halves, restart ---- */

int kl_printk(const char *fmt, ...)
{
  va_list ap;
  int n;

  va_start(ap, fmt);
#if KL_PRINTK_SOH
  /* The cores write the old "<3>" prefix; this kernel wants it as a level. */
  if (fmt[0] == '<' && fmt[1] >= '0' && fmt[1] <= '7' && fmt[2] == '>') {
    /* %pV prints a nested format with its arguments, which lets the remaining text, from fmt + 3,
       go out in the same printk call as the new level. */
    struct va_format vaf = { fmt + 3, &ap };

    /* The KERN_ levels are string literals joined to the format at compile time, so each digit
       needs its own call: "<3>text" goes out as KERN_ERR. The test above leaves just '7' for the
       default. */
    switch (fmt[1]) {
    case '0': n = printk(KERN_EMERG "%pV", &vaf); break;
    case '1': n = printk(KERN_ALERT "%pV", &vaf); break;
    case '2': n = printk(KERN_CRIT "%pV", &vaf); break;
    case '3': n = printk(KERN_ERR "%pV", &vaf); break;
    case '4': n = printk(KERN_WARNING "%pV", &vaf); break;
    case '5': n = printk(KERN_NOTICE "%pV", &vaf); break;
    case '6': n = printk(KERN_INFO "%pV", &vaf); break;
    default: n = printk(KERN_DEBUG "%pV", &vaf); break;
    }
    va_end(ap);
    return n;
  }
#endif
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

/* Ties each layer timer to the kernel timer that drives it; owner is NULL while the slot is free. */
static struct kl_timer_slot {
  struct kl_timer *owner;
  struct timer_list t;
} timers[KL_TIMER_SLOTS];

#if KL_TIMER_SETUP
static void timer_fire(struct timer_list *tl)
{
  /* The kernel passes a pointer to the timer_list inside the slot; container_of steps back to the
     slot and so to its owner. */
  struct kl_timer *t = container_of(tl, struct kl_timer_slot, t)->owner;

  t->function(t->data);
}
#else
/* This interface passes one number to the callback; kl_init_timer makes it the slot index, and the
   core's own data is taken from the owner. */
static void timer_fire(unsigned long slot)
{
  struct kl_timer *t = timers[slot].owner;

  t->function(t->data);
}
#endif

/* Finds the kernel timer by the owner's address, so the same struct kl_timer must be used from
   kl_init_timer onwards, not a copy of it. */
static struct timer_list *native_timer(const struct kl_timer *t)
{
  int i;

  for (i = 0; i < KL_TIMER_SLOTS; i++)
    if (timers[i].owner == t)
      return &timers[i].t;
  BUG(); /* a timer used before kl_init_timer */
  return NULL;
}

unsigned long kl_jiffies(void) { return jiffies; }

void kl_init_timer(struct kl_timer *t, void (*fn)(unsigned long), unsigned long data)
{
  int i;

  t->function = fn;
  t->data = data;
  t->expires = 0;
  /* Slots fill from the front and are never released, so a timer set up a second time meets its
     own slot before an empty one; it must not be pending then. Four different timers fit, and a
     fifth reaches BUG(). */
  for (i = 0; i < KL_TIMER_SLOTS; i++)
    if (timers[i].owner == t || !timers[i].owner) {
      timers[i].owner = t;
#if KL_TIMER_SETUP
      timer_setup(&timers[i].t, timer_fire, 0);
#else
      setup_timer(&timers[i].t, timer_fire, i);
#endif
      return;
    }
  BUG(); /* more timers in one module than slots */
}

int kl_mod_timer(struct kl_timer *t, unsigned long expires)
{
  t->expires = expires;
  return mod_timer(native_timer(t), expires);
}

/* Waits for a running callback, so calling it from that callback, or with a lock held that the
   callback takes, would deadlock. */
int kl_del_timer_sync(struct kl_timer *t) { return del_timer_sync(native_timer(t)); }
int kl_timer_pending(const struct kl_timer *t) { return timer_pending(native_timer(t)); }
void kl_sleep_jiffies(unsigned long n) { schedule_timeout_uninterruptible(n); }

/* ---- /proc: a single-record sequence file around the core's show ---- */

struct kl_proc_entry {
  struct proc_dir_entry *pde;
  struct proc_dir_entry *parent;
  /* Path below parent, kept because removal looks the entry up by name again; longer names are cut
     to 63 characters. */
  char name[64];
  kl_proc_show_fn show;
  kl_proc_write_fn write;
  void *data;
#if KL_PROC_OPS
  /* Lives inside the entry, so the entry must not be freed while the kernel still has the file
     registered. */
  struct proc_ops ops;
#else
  struct file_operations ops;
#endif
};

#if KL_SINCE(5, 17, 0)
#define KL_PDE_DATA(inode) pde_data(inode)
#elif KL_SINCE(3, 10, 0)
#define KL_PDE_DATA(inode) PDE_DATA(inode)
#else
#define KL_PDE_DATA(inode) (PDE(inode)->data)
#endif

int kl_seq_printf(struct kl_seq *s, const char *fmt, ...)
{
  char line[160];
  va_list ap;
  int n;

  va_start(ap, fmt);
  n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  /* n is the full length without the terminator: 159 characters fit the 160-byte buffer, while 160
     or more were cut and are formatted again on the heap. */
  if (n < (int)sizeof(line)) {
    seq_puts((struct seq_file *)s, line);
    return 0;
  }
  /* The first pass used up the argument list, so it is started again. */
  va_start(ap, fmt);
  {
    /* show functions print with bottom halves disabled: no sleeping */
    char *big = kvasprintf(GFP_ATOMIC, fmt, ap);

    va_end(ap);
    if (!big)
      return -1;
    seq_puts((struct seq_file *)s, big);
    kfree(big);
  }
  return 0;
}

static int proc_show(struct seq_file *m, void *v)
{
  struct kl_proc_entry *e = m->private;

  e->show((struct kl_seq *)m, e->data);
  return 0;
}

static int proc_open(struct inode *inode, struct file *file)
{
  struct kl_proc_entry *e = KL_PDE_DATA(inode);

  /* An entry without show gets no read or seek operation, so no sequence file is set up;
     proc_release must make the same choice, since single_release() expects one. */
  if (!e->show)
    return nonseekable_open(inode, file);
  /* single_open() stores e in the sequence file's private field, where proc_show picks it up when
     seq_read asks for the text. */
  return single_open(file, proc_show, e);
}

static int proc_release(struct inode *inode, struct file *file)
{
  struct kl_proc_entry *e = KL_PDE_DATA(inode);

  return e->show ? single_release(inode, file) : 0;
}

static ssize_t proc_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
  struct kl_proc_entry *e = KL_PDE_DATA(file_inode(file));

  /* the core copies from the user pointer itself (kl_copy_from_user) */
  return e->write((const char __force *)buf, count, e->data);
}

static struct kl_proc_entry *new_entry(const char *path)
{
  struct kl_proc_entry *e;

  /* Only paths under /proc are taken, and the prefix is cut off: "/proc/driver/shutdown" leaves
     "driver/shutdown" with a NULL parent, which means the /proc root. */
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
  return e;
}

struct kl_proc_entry *kl_proc_create(const char *path, unsigned int mode,
                                     kl_proc_show_fn show, kl_proc_write_fn write,
                                     void *data)
{
  struct kl_proc_entry *e = new_entry(path);

  if (!e)
    return NULL;
  /* These fields are filled before the file is created, since it can be opened the moment it
     exists. */
  e->show = show;
  e->write = write;
  e->data = data;
#if KL_PROC_OPS
/* struct proc_ops prefixes its members with proc_; this picks the right spelling so one set of
   assignments serves both kernels. */
#define KL_OP(new_name, old_name) new_name
#else
#define KL_OP(new_name, old_name) old_name
  e->ops.owner = THIS_MODULE;
#endif
  e->ops.KL_OP(proc_open, open) = proc_open;
  e->ops.KL_OP(proc_release, release) = proc_release;
  if (show) {
    e->ops.KL_OP(proc_read, read) = seq_read;
    e->ops.KL_OP(proc_lseek, llseek) = seq_lseek;
  }
  if (write)
    e->ops.KL_OP(proc_write, write) = proc_write;
#undef KL_OP
  /* the name may hold a directory part ("driver/shutdown"): the kernel
   * resolves it below the parent */
  e->pde = proc_create_data(e->name, mode, e->parent, &e->ops, e);
  if (!e->pde) {
    kfree(e);
    return NULL;
  }
  return e;
}

struct kl_proc_entry *kl_proc_mkdir(const char *path)
{
  struct kl_proc_entry *e = new_entry(path);

  if (!e)
    return NULL;
  /* A directory uses the entry for its name and parent alone. Files in it should be removed before
     it, as remove_proc_entry() warns about a directory that is not empty. */
  e->pde = proc_mkdir(e->name, e->parent);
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
  /* Unregister first, then free: the file's operations and data are part of e. */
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
  /* A device already held gets its lasting view, so a core can compare the pointer with the one
     kl_dev_get_by_name gave it. Otherwise the result is good only as long as tmp, that is until
     the calling hook or notifier returns. */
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
  /* Two gets of one device share a view with kl_refs 2 but take two kernel references; each
     kl_dev_put gives back one of both. */
  v = view_of(nd);
  if (!v) {
    for (i = 0; i < KL_DEV_SLOTS && views[i]; i++)
      ;
    v = i < KL_DEV_SLOTS ? kzalloc(sizeof(*v), GFP_ATOMIC) : NULL;
    if (!v) {
      /* With no free slot or no memory, the reference just taken must go back, or the device could
         not be unregistered. */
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
  /* nb points into the notifiers array, so its distance from the start is the slot number of the
     owner. */
  struct kl_notifier_block *k = notifier_owner[nb - notifiers];
#if KL_NOTIFIER_INFO
  struct net_device *nd = netdev_notifier_info_to_dev(ptr);
#else
  struct net_device *nd = ptr;
#endif
  struct kl_net_device tmp, *v = temp_view(nd, &tmp);

  return k->notifier_call(k, event, v);
}

int kl_register_netdevice_notifier(struct kl_notifier_block *nb)
{
  int i;

  for (i = 0; i < KL_NOTIFIER_SLOTS; i++)
    if (!notifier_owner[i]) {
      int err;

      /* Set before registering: during that call the kernel replays events for devices that
         already exist, and notifier_fire needs the owner for them. */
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
      /* Cleared last, since notifier_fire may still run until the unregister call returns. */
      notifier_owner[i] = NULL;
    }
}

/* ---- frames: views of the kernel's sk_buffs ----
 * kl_native[0] is the sk_buff, kl_native[1] how to hand it on: the hook
 * state (new interface) or the continuation (old one). */

static void fill_view(struct kl_sk_buff *v, struct sk_buff *skb, struct kl_net_device *dev,
                      void *onward, int heap)
{
  /* The fields are copies taken now; a later change to the sk_buff does not show in the view. */
  v->head = skb->head;
  v->mac = skb_mac_header(skb);
  v->data = skb->data;
  v->len = skb->len;
  v->data_len = skb->data_len;
  v->dev = dev;
  v->kl_native[0] = skb;
  v->kl_native[1] = onward;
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
  /* The copy keeps the original's onward value. With the new interface that is the hook state,
     which lives only during the hook call, so the copy must be sent on before the hook returns. */
  fill_view(c, n, v->dev, v->kl_native[1], 1);
  return c;
}

void kl_kfree_skb(struct kl_sk_buff *v)
{
  if (!v)
    return;
  /* A heap view, made by kl_skb_copy, goes with its frame; a view on hook_fire's stack must not
     reach kfree. */
  kfree_skb(v->kl_native[0]);
  if (v->kl_heap)
    kfree(v);
}

/* The continuation the cores get: hands the kernel's frame on. */
static int okfn_native(struct kl_sk_buff *v)
{
  struct sk_buff *skb = v->kl_native[0];
#if KL_NF_NET_HOOKS
  /* Read out of the view before the view is freed; the frame itself now belongs to the
     continuation. */
  const struct nf_hook_state *st = v->kl_native[1];

  if (v->kl_heap)
    kfree(v);
  return st->okfn(st->net, st->sk, skb);
#else
  int (*okfn)(struct sk_buff *) = v->kl_native[1];

  if (v->kl_heap)
    kfree(v);
  return okfn(skb);
#endif
}

/* ---- bridge hooks ---- */

#define KL_HOOK_SLOTS 4

static struct kl_nf_hook_ops *hook_owner[KL_HOOK_SLOTS];
static struct nf_hook_ops hooks[KL_HOOK_SLOTS];

static unsigned int hook_fire(struct kl_nf_hook_ops *k, unsigned int hooknum,
                              struct sk_buff *skb, const struct net_device *in,
                              const struct net_device *out, void *onward)
{
  struct kl_net_device tin, tout, tdev;
  struct kl_sk_buff v;

  /* These views sit on this stack and are marked as not from the heap, so a hook may not keep any
     of them after it returns. */
  fill_view(&v, skb, temp_view(skb->dev, &tdev), onward, 0);
  return k->hook(hooknum, &v, temp_view(in, &tin), temp_view(out, &tout), okfn_native);
}

#if KL_NF_NET_HOOKS
static unsigned int hook_entry(void *priv, struct sk_buff *skb, const struct nf_hook_state *st)
{
  return hook_fire(priv, st->hook, skb, st->in, st->out, (void *)st);
}
#else
/* The old call carries no private pointer, so each slot gets its own function with the slot number
   built in: a frame entering hook_fire2 belongs to hook_owner[2]. */
#define KL_HOOK_TRAMPOLINE(n)                                                              \
  static unsigned int hook_fire##n(unsigned int hooknum, struct sk_buff *skb,               \
                                   const struct net_device *in, const struct net_device *out, \
                                   int (*okfn)(struct sk_buff *))                            \
  {                                                                                         \
    return hook_fire(hook_owner[n], hooknum, skb, in, out, okfn);                          \
  }
KL_HOOK_TRAMPOLINE(0)
KL_HOOK_TRAMPOLINE(1)
KL_HOOK_TRAMPOLINE(2)
KL_HOOK_TRAMPOLINE(3)
static nf_hookfn *const hook_fns[KL_HOOK_SLOTS] = {hook_fire0, hook_fire1, hook_fire2, hook_fire3};
#endif

int kl_nf_register_hook(struct kl_nf_hook_ops *ops)
{
  int i, err;

  for (i = 0; i < KL_HOOK_SLOTS; i++)
    if (!hook_owner[i])
      break;
  if (i == KL_HOOK_SLOTS)
    return -ENOSPC;
  /* Frames can arrive before the register call returns, and the old trampolines read the owner at
     once, so it is set first and taken back on failure. */
  hook_owner[i] = ops;
  hooks[i].pf = ops->pf;
  hooks[i].hooknum = ops->hooknum;
  hooks[i].priority = ops->priority;
#if KL_NF_NET_HOOKS
  /* bridges of the initial namespace, where the module's ports live */
  hooks[i].hook = hook_entry;
  hooks[i].priv = ops;
  err = nf_register_net_hook(&init_net, &hooks[i]);
#else
  hooks[i].hook = hook_fns[i];
  hooks[i].owner = THIS_MODULE;
  err = nf_register_hook(&hooks[i]);
#endif
  if (err)
    hook_owner[i] = NULL;
  return err;
}

void kl_nf_unregister_hook(struct kl_nf_hook_ops *ops)
{
  int i;

  for (i = 0; i < KL_HOOK_SLOTS; i++)
    if (hook_owner[i] == ops) {
#if KL_NF_NET_HOOKS
      nf_unregister_net_hook(&init_net, &hooks[i]);
#else
      nf_unregister_hook(&hooks[i]);
#endif
      hook_owner[i] = NULL;
    }
}

int kl_nf_hooks_empty(int pf, unsigned int hooknum)
{
#if KL_NF_NET_HOOKS
  /* Only bridge hooks are looked up; another family or a hook number out of range is reported as
     empty. */
  if (pf != NFPROTO_BRIDGE || hooknum >= NF_BR_NUMHOOKS)
    return 1;
  /* The pointer is compared and not followed, so no RCU read lock is needed. */
  return rcu_access_pointer(init_net.nf.hooks_bridge[hooknum]) == NULL;
#else
  return list_empty(&nf_hooks[pf][hooknum]);
#endif
}

int kl_nf_hook_thresh(int pf, unsigned int hooknum, struct kl_sk_buff *v,
                      const struct kl_net_device *in, const struct kl_net_device *out,
                      kl_okfn_t okfn, int thresh)
{
  struct net_device *nin = in ? in->kl_native : NULL, *nout = out ? out->kl_native : NULL;
  int r;

  (void)okfn; /* the kernel's continuation travels in the view */
#if KL_NF_NET_HOOKS
  {
    /* this kernel runs a chain from its first hook only: thresh is always
     * KL_NF_PRI_FIRST here */
    const struct nf_hook_state *st = v->kl_native[1];

    (void)thresh;
    r = nf_hook(pf, hooknum, st->net, st->sk, v->kl_native[0], nin, nout, st->okfn);
  }
#else
  r = nf_hook_thresh(pf, hooknum, v->kl_native[0], nin, nout, v->kl_native[1], thresh, 1);
#endif
  /* 1 means the chain let the frame pass, and the caller still owns it with its view. After
     another result a heap view would leak if it were not freed here; a stack view is left alone. */
  if (r != 1 && v->kl_heap)
    kfree(v); /* the kernel consumed the frame */
  return r;
}

/* ---- user-mode helpers (process context: the caller waits for them) ---- */

struct kl_umh *kl_umh_setup(const char *path, char *const argv[], char *const envp[])
{
#if KL_UMH_INIT
  /* The kernel keeps these pointers and does not copy the strings, so path, argv and envp must
     stay valid until kl_umh_exec_wait returns. */
  return (struct kl_umh *)call_usermodehelper_setup(path, (char **)argv, (char **)envp,
                                                     GFP_KERNEL, NULL, NULL, NULL);
#else
  return (struct kl_umh *)call_usermodehelper_setup((char *)path, (char **)argv,
                                                     (char **)envp, GFP_KERNEL);
#endif
}

int kl_umh_exec_wait(struct kl_umh *h)
{
  /* Frees the record whether or not the program started. A negative value means it could not be
     run; otherwise this is a wait status, so a program exiting with 1 gives 256. */
  return call_usermodehelper_exec((struct subprocess_info *)h, UMH_WAIT_PROC);
}
