/* Kernel side of the layer's MTD calls (kl_mtd.h): a kl_mtd_info is a view
 * of the kernel's mtd_info (kl_priv), one per device index. Process context
 * only: reads, writes and erases sleep. */
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "kl_compat.h"
#include "kl_mtd.h"

/* Maps the layer's MTD calls onto the kernel's mtd_info. A caller gets a view by device index,
   hands it to the read, write, erase, bad-block and sync calls, which take the kernel device back
   out of kl_priv, and finally puts it to drop the device reference. The views sit in one static
   array, so a second get of the same index refills and returns the same slot. KL_MTD_CALLS selects
   the mtd_* functions or the function pointers inside mtd_info, and KL_MTD_ERASE_SYNC an erase
   without or with a completion call-back. */
static struct kl_mtd_info views[KL_MTD_MAX];

struct kl_mtd_info *kl_get_mtd_device(int index)
{
  struct mtd_info *mtd;
  struct kl_mtd_info *m;

  if (index < 0 || index >= KL_MTD_MAX)
    return NULL;
  /* Takes a reference on the device, which kl_put_mtd_device gives back; failure comes as an error
     pointer, not only as NULL. */
  mtd = get_mtd_device(NULL, index);
  if (IS_ERR_OR_NULL(mtd))
    return NULL;
  m = &views[index];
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

#if KL_MTD_CALLS
  return mtd_read(mtd, off, len, retlen, buf);
#else
  return mtd->read(mtd, off, len, retlen, buf);
#endif
}

int kl_mtd_write(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, const void *buf)
{
  struct mtd_info *mtd = m->kl_priv;

#if KL_MTD_CALLS
  return mtd_write(mtd, off, len, retlen, buf);
#else
  return mtd->write(mtd, off, len, retlen, buf);
#endif
}

#if KL_MTD_ERASE_SYNC
int kl_mtd_erase(struct kl_mtd_info *m, uint64_t off, uint64_t len)
{
  struct erase_info ei = { .addr = off, .len = len };

  return mtd_erase((struct mtd_info *)m->kl_priv, &ei);
}
#else
static void erase_done(struct erase_info *ei) { wake_up((wait_queue_head_t *)ei->priv); }

int kl_mtd_erase(struct kl_mtd_info *m, uint64_t off, uint64_t len)
{
  struct mtd_info *mtd = m->kl_priv;
  /* The queue and the erase_info live in this stack frame and the call-back uses them, so once the
     erase has started the function must not return before a final state is seen. */
  DECLARE_WAIT_QUEUE_HEAD_ONSTACK(wq);
  struct erase_info ei = { .mtd = mtd, .addr = off, .len = len, .callback = erase_done,
                           .priv = (u_long)&wq };
  int r;

#if KL_MTD_CALLS
  r = mtd_erase(mtd, &ei);
#else
  r = mtd->erase(mtd, &ei);
#endif
  if (r)
    return r;
  /* the call-back runs when the erase has ended, well or not */
  wait_event(wq, ei.state == MTD_ERASE_DONE || ei.state == MTD_ERASE_FAILED);
  return ei.state == MTD_ERASE_FAILED ? -EIO : 0;
}
#endif

int kl_mtd_block_isbad(struct kl_mtd_info *m, uint64_t off)
{
  struct mtd_info *mtd = m->kl_priv;

#if KL_MTD_CALLS
  return mtd_block_isbad(mtd, off);
#else
  /* A driver may leave this pointer unset; its blocks then all count as good. */
  return mtd->block_isbad ? mtd->block_isbad(mtd, off) : 0;
#endif
}

void kl_mtd_sync(struct kl_mtd_info *m)
{
  struct mtd_info *mtd = m->kl_priv;

#if KL_MTD_CALLS
  mtd_sync(mtd);
#else
  if (mtd->sync)
    mtd->sync(mtd);
#endif
}
