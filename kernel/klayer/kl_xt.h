/* xtables matches. A match sees a packet as a kl_pkt: its length from the
 * network header, the fragment offset and transport-header offset netfilter
 * computed, and a copy routine (skb_copy_bits on the target). In the
 * user-space build registered matches are kept by name and tests hand
 * packets to them as the filter table would. */
#ifndef KL_XT_H
#define KL_XT_H

#ifdef __cplusplus
extern "C" {
#endif

struct kl_pkt {
  unsigned int len;   /* bytes from the network header to the end */
  int fragoff;        /* fragment offset (0 for a first or whole packet) */
  unsigned int thoff; /* offset of the transport header */
  /* Copies n bytes at off into to; 0 on success, negative past the end. */
  int (*copy)(const struct kl_pkt *pkt, unsigned int off, void *to, unsigned int n);
  const void *src; /* the sk_buff, or the flat bytes */
};

struct kl_xt_match {
  const char *name;
  unsigned int revision;
  unsigned int family; /* 2 = IPv4 */
  int (*match)(const struct kl_pkt *pkt);
  struct kl_xt_match *next; /* owned by the layer */
};

/* 0, or -17 when a match of that name and revision is registered; fault
 * site "xt_register_match" (kl_fault.h) fails it with -12. */
int kl_xt_register_match(struct kl_xt_match *m);
void kl_xt_unregister_match(struct kl_xt_match *m);

/* ---- user-space model ---- */
/* A packet laid out flat in memory (network header at data[0]). */
struct kl_pkt kl_pkt_flat(const void *data, unsigned int len, int fragoff, unsigned int thoff);
/* Hands a packet to the registered match: 1, 0, or -2 when none is there. */
int kl_xt_run(const char *name, const struct kl_pkt *pkt);
int kl_xt_live(void);

#ifdef __cplusplus
}
#endif

#endif
