/* User-space allocation with live counts for the leak check at unload. */
#include "kl_mem.h"

#include "kl_fault.h"
#include "kl_log.h"

#include <stdlib.h>
#include <string.h>

/* Wraps the C allocator with a live count for each kind of allocation, which kl_mem_live adds up.
   An allocator first asks kl_fault_hit whether to fail and counts only what it really got; the
   matching free takes one off. Memory must go back through its own free call or the counts drift. */
#define KL_CACHE_ALIGN 64

struct kl_cache {
  char name[48];
  size_t size;
  long live;
};

static long blocks_live, vblocks_live, objects_live, caches_live;

void *kl_kmalloc(size_t size)
{
  void *p;

  if (kl_fault_hit("kmalloc"))
    return NULL;
  /* A zero size still asks for one byte, so NULL means failure and not an empty block. */
  p = malloc(size ? size : 1);
  if (p)
    blocks_live++;
  return p;
}

void *kl_kzalloc(size_t size)
{
  void *p = kl_kmalloc(size);

  if (p)
    memset(p, 0, size);
  return p;
}

void kl_kfree(const void *p)
{
  if (!p)
    return;
  blocks_live--;
  free((void *)p);
}

void *kl_kmalloc_sleeping(size_t size) { return kl_kmalloc(size); }

void *kl_vmalloc(size_t size)
{
  void *p;

  if (kl_fault_hit("vmalloc"))
    return NULL;
  p = malloc(size ? size : 1);
  if (p)
    vblocks_live++;
  return p;
}

void kl_vfree(const void *p)
{
  if (!p)
    return;
  vblocks_live--;
  free((void *)p);
}

struct kl_cache *kl_cache_create(const char *name, size_t size)
{
  struct kl_cache *c;

  if (kl_fault_hit("cache_create"))
    return NULL;
  c = calloc(1, sizeof(*c));
  if (!c)
    return NULL;
  strncpy(c->name, name, sizeof(c->name) - 1);
  /* Rounds up to a multiple of 64, which aligned_alloc wants of its size: 100 becomes 163 / 64 *
     64 = 128. */
  c->size = (size + KL_CACHE_ALIGN - 1) / KL_CACHE_ALIGN * KL_CACHE_ALIGN;
  caches_live++;
  return c;
}

void *kl_cache_zalloc(struct kl_cache *c)
{
  void *p;

  if (kl_fault_hit("cache_alloc"))
    return NULL;
  p = aligned_alloc(KL_CACHE_ALIGN, c->size);
  if (!p)
    return NULL;
  memset(p, 0, c->size);
  c->live++;
  objects_live++;
  return p;
}

void kl_cache_free(struct kl_cache *c, void *obj)
{
  if (!obj)
    return;
  c->live--;
  objects_live--;
  free(obj);
}

void kl_cache_destroy(struct kl_cache *c)
{
  if (!c)
    return;
  if (c->live)
    kl_printk("<3>kl: cache %s destroyed with %ld objects\n", c->name, c->live);
  caches_live--;
  free(c);
}

long kl_mem_live(void)
{
  /* Absolute values keep mismatches from cancelling: one kl_kmalloc block given to kl_vfree leaves
     1 and -1, which answers 2. */
  return labs(blocks_live) + labs(vblocks_live) + labs(objects_live) + labs(caches_live);
}
