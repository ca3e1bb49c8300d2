/* Fault injection for the user-space build: a named site (an allocation kind
 * or a registration call) can be told to fail on chosen calls. Sites used by
 * the layer: "kmalloc", "cache_create", "cache_alloc", "skb_copy",
 * "proc_create", "nf_register_hook", "netdev_notifier". */
#ifndef KL_FAULT_H
#define KL_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

/* From the nth next call at site on (1 = the very next), count calls fail;
 * count < 0 fails every call from then on. Re-arming a site replaces it. */
void kl_fault_arm(const char *site, int nth, int count);
void kl_fault_clear(void);
/* Called by the layer at each site: nonzero when this call must fail. */
int kl_fault_hit(const char *site);

#ifdef __cplusplus
}
#endif

#endif
