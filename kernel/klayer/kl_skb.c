/* User-space frames: one allocation for the record, one for the bytes. */
#include "kl_skb.h"

#include "kl_fault.h"

#include <stdlib.h>
#include <string.h>

/* Builds, copies and frees frames, counting the live ones. Both ways to get a frame go through
   make, which copies the bytes, so a frame never shares memory with its source. The device pointer
   is stored without taking a reference. */
static long skbs_live;

static struct kl_sk_buff *make(const unsigned char *mac, size_t n, size_t data_off,
                               struct kl_net_device *dev)
{
  struct kl_sk_buff *skb = calloc(1, sizeof(*skb));

  if (!skb)
    return NULL;
  skb->head = malloc(n ? n : 1);
  if (!skb->head) {
    free(skb);
    return NULL;
  }
  memcpy(skb->head, mac, n);
  skb->mac = skb->head;
  skb->data = skb->head + data_off;
  /* A 60-byte frame with data_off 14 gets len 46. Callers must keep data_off within n or the
     subtraction wraps. */
  skb->len = (unsigned int)(n - data_off);
  skb->dev = dev;
  skbs_live++;
  return skb;
}

struct kl_sk_buff *kl_skb_copy(const struct kl_sk_buff *skb)
{
  /* Distance from the Ethernet header to data, so the copy includes the header and keeps data at
     the same place. */
  size_t off = (size_t)(skb->data - skb->mac);

  if (kl_fault_hit("skb_copy"))
    return NULL;
  return make(skb->mac, off + skb->len, off, skb->dev);
}

void kl_kfree_skb(struct kl_sk_buff *skb)
{
  if (!skb)
    return;
  skbs_live--;
  free(skb->head);
  free(skb);
}

struct kl_sk_buff *kl_sim_skb_from_frame(const void *eth, size_t n, struct kl_net_device *dev)
{
  if (n < KL_ETH_HLEN)
    return NULL;
  return make((const unsigned char *)eth, n, KL_ETH_HLEN, dev);
}

long kl_skb_live(void) { return skbs_live; }
