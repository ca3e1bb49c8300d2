/* User-space bridge hook lists, ordered by priority (stable among equals). */
#include "kl_nf.h"

#include "kl_fault.h"

/* Keeps one priority-sorted list of hooks per bridge hook number and runs a frame through it. The
   caller's ops records are themselves the list nodes, so they must stay in memory until
   unregistered. */
static struct kl_nf_hook_ops *hooks[KL_NF_BR_NUMHOOKS];

int kl_nf_register_hook(struct kl_nf_hook_ops *ops)
{
  struct kl_nf_hook_ops **pp;

  if (ops->pf != KL_PF_BRIDGE || ops->hooknum >= KL_NF_BR_NUMHOOKS)
    return -22;
  if (kl_fault_hit("nf_register_hook"))
    return -12;
  /* Passing equal priorities too puts the new hook behind them: adding 0 to a list of -5, 0, 10
     places it between 0 and 10. */
  for (pp = &hooks[ops->hooknum]; *pp && (*pp)->priority <= ops->priority; pp = &(*pp)->kl_next)
    ;
  ops->kl_next = *pp;
  *pp = ops;
  return 0;
}

void kl_nf_unregister_hook(struct kl_nf_hook_ops *ops)
{
  struct kl_nf_hook_ops **pp;

  if (ops->pf != KL_PF_BRIDGE || ops->hooknum >= KL_NF_BR_NUMHOOKS)
    return;
  for (pp = &hooks[ops->hooknum]; *pp; pp = &(*pp)->kl_next)
    if (*pp == ops) {
      *pp = ops->kl_next;
      ops->kl_next = NULL;
      return;
    }
}

int kl_nf_hooks_empty(int pf, unsigned int hooknum)
{
  return pf != KL_PF_BRIDGE || hooknum >= KL_NF_BR_NUMHOOKS || !hooks[hooknum];
}

int kl_nf_hook_thresh(int pf, unsigned int hooknum, struct kl_sk_buff *skb,
                      const struct kl_net_device *in, const struct kl_net_device *out,
                      kl_okfn_t okfn, int thresh)
{
  struct kl_nf_hook_ops *h;

  /* This also turns away a foreign pf or a hooknum outside the table before hooks is indexed. */
  if (kl_nf_hooks_empty(pf, hooknum))
    return 1;
  for (h = hooks[hooknum]; h; h = h->kl_next) {
    unsigned int v;

    if (h->priority < thresh)
      continue;
    v = h->hook(hooknum, skb, in, out, okfn);
    /* The frame is freed here, so after -1 the caller must not touch it. */
    if (v == KL_NF_DROP) {
      kl_kfree_skb(skb);
      return -1;
    }
    /* The hook now owns the frame and later hooks do not see it. Any verdict other than drop or
       stolen moves on to the next hook. */
    if (v == KL_NF_STOLEN)
      return 0;
  }
  return 1;
}

int kl_nf_hooks_live(void)
{
  struct kl_nf_hook_ops *h;
  int i, n = 0;

  for (i = 0; i < KL_NF_BR_NUMHOOKS; i++)
    for (h = hooks[i]; h; h = h->kl_next)
      n++;
  return n;
}
