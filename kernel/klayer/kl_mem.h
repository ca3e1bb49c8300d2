/* Allocation: kmalloc-style blocks, named slab caches and large buffers.
 * kl_kmalloc, kl_kzalloc and kl_cache_zalloc never sleep, so cores may
 * allocate with them from hooks and timers; process-context code (ioctls,
 * /proc writes) takes kl_kmalloc_sleeping for small blocks and kl_vmalloc for
 * large buffers, which wait for memory instead of failing on a fragmented
 * system. The user-space build counts live objects (leak check at unload)
 * and can be told to fail chosen allocations (see kl_fault.h, sites
 * "kmalloc", "vmalloc", "cache_create" and "cache_alloc"). */
#ifndef KL_MEM_H
#define KL_MEM_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void *kl_kmalloc(size_t size);
void *kl_kzalloc(size_t size);
void kl_kfree(const void *p); /* NULL is fine */

/* Process context only (may sleep). A block freed with kl_kfree. */
void *kl_kmalloc_sleeping(size_t size);
/* Process context only (may sleep): a large buffer freed with kl_vfree. */
void *kl_vmalloc(size_t size);
void kl_vfree(const void *p); /* NULL is fine */

struct kl_cache;

/* A cache of zero-filled, cache-line aligned objects of one size; NULL on failure. */
struct kl_cache *kl_cache_create(const char *name, size_t size);
void *kl_cache_zalloc(struct kl_cache *c);
void kl_cache_free(struct kl_cache *c, void *obj);
/* Destroying a cache that still holds objects is a leak the layer reports. */
void kl_cache_destroy(struct kl_cache *c);

/* ---- user-space model ---- */
/* Live blocks, large buffers, cache objects and caches; a buffer freed with
 * the wrong call shows as a count on each side. */
long kl_mem_live(void);

#ifdef __cplusplus
}
#endif

#endif
