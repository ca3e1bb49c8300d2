/* Allocation: kmalloc-style blocks and named slab caches. Every allocation is
 * atomic-safe (never sleeps), so cores may allocate from hooks and timers.
 * The user-space build counts live objects (leak check at unload) and can be
 * told to fail chosen allocations (see kl_fault.h, sites "kmalloc",
 * "cache_create" and "cache_alloc"). */
#ifndef KL_MEM_H
#define KL_MEM_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void *kl_kmalloc(size_t size);
void *kl_kzalloc(size_t size);
void kl_kfree(const void *p); /* NULL is fine */

struct kl_cache;

/* A cache of zero-filled, cache-line aligned objects of one size; NULL on failure. */
struct kl_cache *kl_cache_create(const char *name, size_t size);
void *kl_cache_zalloc(struct kl_cache *c);
void kl_cache_free(struct kl_cache *c, void *obj);
/* Destroying a cache that still holds objects is a leak the layer reports. */
void kl_cache_destroy(struct kl_cache *c);

/* ---- user-space model ---- */
/* Live blocks plus live cache objects plus live caches. */
long kl_mem_live(void);

#ifdef __cplusplus
}
#endif

#endif
