/* Bridge netfilter hooks. A hook sees a frame with its input and output
 * ports and the continuation that delivers it; it answers a verdict. The
 * user-space build keeps the hook lists and runs them for tests, handing
 * accepted frames to the continuation the test gives. */
#ifndef KL_NF_H
#define KL_NF_H

#include "kl_skb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_NF_DROP 0
#define KL_NF_ACCEPT 1
#define KL_NF_STOLEN 2

#define KL_PF_BRIDGE 7
#define KL_NF_BR_PRE_ROUTING 0
#define KL_NF_BR_POST_ROUTING 4
#define KL_NF_BR_NUMHOOKS 6
#define KL_NF_PRI_FIRST (-2147483647 - 1)

typedef int (*kl_okfn_t)(struct kl_sk_buff *skb);
typedef unsigned int (*kl_nf_hookfn)(unsigned int hooknum, struct kl_sk_buff *skb,
                                     const struct kl_net_device *in,
                                     const struct kl_net_device *out, kl_okfn_t okfn);

struct kl_nf_hook_ops {
  kl_nf_hookfn hook;
  int pf;
  unsigned int hooknum;
  int priority;
  struct kl_nf_hook_ops *kl_next; /* owned by the layer */
};

int kl_nf_register_hook(struct kl_nf_hook_ops *ops); /* 0 or -errno */
void kl_nf_unregister_hook(struct kl_nf_hook_ops *ops);
int kl_nf_hooks_empty(int pf, unsigned int hooknum);
/* Runs the hooks of (pf, hooknum) with priority >= thresh on skb in order
 * (kernels from 4.13 on run a chain from its first hook only: thresh must be
 * KL_NF_PRI_FIRST there).
 * Answers 1 when all accepted (the caller then hands skb on itself);
 * otherwise the frame was consumed (dropped frames are freed) and the
 * answer is 0 for stolen, -KL_EPERM for dropped. */
int kl_nf_hook_thresh(int pf, unsigned int hooknum, struct kl_sk_buff *skb,
                      const struct kl_net_device *in, const struct kl_net_device *out,
                      kl_okfn_t okfn, int thresh);

/* ---- user-space model ---- */
int kl_nf_hooks_live(void);

#ifdef __cplusplus
}
#endif

#endif
