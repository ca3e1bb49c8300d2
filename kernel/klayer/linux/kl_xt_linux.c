/* Kernel side of the layer's xtables matches (kl_xt.h): each kl_xt_match is
 * registered as an option-less xt_match whose call hands the packet to the
 * core as a kl_pkt. The xt_match is allocated: its name is a const array on
 * newer kernels, meant to be filled once before registration. */
#include <linux/module.h>
#include <linux/netfilter/x_tables.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kl_compat.h"
#include "kl_xt.h"

#define KL_XT_SLOTS 2

struct kl_xt_native {
  struct kl_xt_match *owner;
  struct xt_match xt;
};

static struct kl_xt_native *slots[KL_XT_SLOTS];

static int copy_from_skb(const struct kl_pkt *pkt, unsigned int off, void *to, unsigned int n)
{
  /* skb->data is the network header where an IPv4 match runs */
  return skb_copy_bits((const struct sk_buff *)pkt->src, off, to, n);
}

#if KL_XT_ACTION_PARAM
static bool match_fire(const struct sk_buff *skb, struct xt_action_param *par)
#else
static bool match_fire(const struct sk_buff *skb, const struct xt_match_param *par)
#endif
{
  const struct kl_xt_native *s = container_of(par->match, struct kl_xt_native, xt);
  struct kl_pkt pkt = { skb->len, par->fragoff, par->thoff, copy_from_skb, skb };

  return s->owner->match(&pkt) != 0;
}

int kl_xt_register_match(struct kl_xt_match *m)
{
  struct kl_xt_native *s;
  int i, r;

  for (i = 0; i < KL_XT_SLOTS && slots[i]; i++)
    ;
  if (i == KL_XT_SLOTS || strlen(m->name) >= sizeof(s->xt.name))
    return -EINVAL;
  s = kzalloc(sizeof(*s), GFP_KERNEL);
  if (!s)
    return -ENOMEM;
  memcpy((char *)s->xt.name, m->name, strlen(m->name) + 1);
  s->xt.revision = m->revision;
  s->xt.family = m->family;
  s->xt.match = match_fire;
  s->xt.matchsize = 0; /* "-m name" carries no options */
  s->xt.me = THIS_MODULE;
  s->owner = m;
  r = xt_register_match(&s->xt);
  if (r) {
    kfree(s);
    return r;
  }
  slots[i] = s;
  return 0;
}

void kl_xt_unregister_match(struct kl_xt_match *m)
{
  int i;

  for (i = 0; i < KL_XT_SLOTS; i++)
    if (slots[i] && slots[i]->owner == m) {
      xt_unregister_match(&slots[i]->xt);
      kfree(slots[i]);
      slots[i] = NULL;
    }
}
