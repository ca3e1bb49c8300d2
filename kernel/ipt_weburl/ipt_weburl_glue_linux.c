/* Target glue for Linux 2.6.30 (MIPS): not built on this machine (no target
 * kernel tree here) and so kept small; review it by hand with every change.
 * It registers the module, its parameter, and the kernel side of the
 * klayer's xtables calls, which hand each packet to the core as a kl_pkt. */
#include <linux/module.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/netfilter/x_tables.h>

#include "weburl_core.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Netfilter, HTTP url matching module");
module_param_named(max_conns, weburl_max_conns, int, 0644);
MODULE_PARM_DESC(max_conns, "Most connection records kept (oldest dropped beyond)");

static struct kl_xt_match *core_match;

static int copy_from_skb(const struct kl_pkt *pkt, unsigned int off, void *to, unsigned int n)
{
  /* skb->data is the network header where an IPv4 match runs. */
  return skb_copy_bits((const struct sk_buff *)pkt->src, off, to, n);
}

static bool weburl_mt(const struct sk_buff *skb, const struct xt_match_param *par)
{
  struct kl_pkt pkt = { skb->len, par->fragoff, par->thoff, copy_from_skb, skb };

  return core_match && core_match->match(&pkt);
}

/* The name is an array in this kernel's xt_match, so it is spelt here; the
 * core's registration must carry the same name and revision. */
static struct xt_match weburl_xt = {
  .name = "weburl",
  .revision = 0,
  .family = NFPROTO_IPV4,
  .match = weburl_mt,
  .matchsize = 0,
  .me = THIS_MODULE,
};

int kl_xt_register_match(struct kl_xt_match *m)
{
  if (strcmp(m->name, weburl_xt.name) != 0 || m->revision != weburl_xt.revision)
    return -EINVAL;
  core_match = m;
  return xt_register_match(&weburl_xt);
}

void kl_xt_unregister_match(struct kl_xt_match *m)
{
  (void)m;
  xt_unregister_match(&weburl_xt);
  core_match = NULL;
}

module_init(init_ipt_weburl);
module_exit(exit_ipt_weburl);
