/* Frames. A frame is an sk_buff-like record: mac points at the Ethernet
 * header, data at the network header (as a bridge hook sees it), len counts
 * the bytes from data to the end, data_len of them outside the linear area. */
#ifndef KL_SKB_H
#define KL_SKB_H

#include "kl_netdev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_ETH_HLEN 14

struct kl_sk_buff {
  unsigned char *head; /* the allocation */
  unsigned char *mac;  /* Ethernet header */
  unsigned char *data; /* network header */
  unsigned int len;    /* bytes from data on */
  unsigned int data_len; /* bytes of len that are not linear */
  struct kl_net_device *dev;
  /* target build: the kernel's sk_buff and continuation behind this view */
  void *kl_native[2];
  int kl_heap;
};

/* Full private copy (atomic); NULL on failure. */
struct kl_sk_buff *kl_skb_copy(const struct kl_sk_buff *skb);
void kl_kfree_skb(struct kl_sk_buff *skb); /* NULL is fine */
static inline int kl_skb_is_nonlinear(const struct kl_sk_buff *skb) { return skb->data_len != 0; }

/* ---- user-space model ---- */
/* A frame holding a copy of the n bytes of an Ethernet frame at eth, with
 * data at its network header (after the 14-byte Ethernet header). NULL when
 * n < 14 or allocation fails. */
struct kl_sk_buff *kl_sim_skb_from_frame(const void *eth, size_t n, struct kl_net_device *dev);
long kl_skb_live(void);

#ifdef __cplusplus
}
#endif

#endif
