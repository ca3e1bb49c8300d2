/* User-space model of MTD partitions backed by memory. */
#include "kl_mtd.h"

#include <stdlib.h>
#include <string.h>

#include "kl_fault.h"

/* Simulates flash partitions in memory, each with its bytes, a bad flag per block and a read
   status per block. kl_mtd_sim_add fills a free slot of parts, and kl_get_mtd_device hands out the
   embedded info, whose kl_priv leads back to the whole record. Reads, writes and erases check the
   range first, then the fault site, and only then touch the bytes. The bad flags are only reported
   by kl_mtd_block_isbad; the transfers do not consult them. */
struct sim {
  struct kl_mtd_info info;
  char name[32];
  unsigned char *mem;
  unsigned char *bad;    /* one flag per block */
  int *read_status;      /* one per block */
  int refs;
};

static struct sim *parts[KL_MTD_MAX];

static struct sim *sim_of(struct kl_mtd_info *m) { return (struct sim *)m->kl_priv; }

static int in_range(struct kl_mtd_info *m, uint64_t off, uint64_t len)
{
  /* Compares by subtraction because off + len could wrap around. An empty range at the very end is
     accepted. */
  return off <= m->size && len <= m->size - off;
}

struct kl_mtd_info *kl_get_mtd_device(int index)
{
  if (index < 0 || index >= KL_MTD_MAX || !parts[index])
    return NULL;
  parts[index]->refs++;
  return &parts[index]->info;
}

void kl_put_mtd_device(struct kl_mtd_info *m)
{
  if (m)
    sim_of(m)->refs--;
}

int kl_mtd_read(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, void *buf)
{
  struct sim *s = sim_of(m);
  uint64_t b;
  int status = 0;

  *retlen = 0;
  if (!in_range(m, off, len))
    return -KL_EINVAL;
  if (kl_fault_hit("mtd_read"))
    return -KL_EIO;
  /* Looks at every block the read touches; the last one with a status set wins. With 0x20000-byte
     blocks, 0x1000 bytes at 0x1F800 end at 0x207FF and so touch blocks 0 and 1. The len test keeps
     off + len - 1 from wrapping on an empty read. */
  for (b = off / m->erasesize; len && b <= (off + len - 1) / m->erasesize; b++)
    if (s->read_status[b])
      status = s->read_status[b];
  /* The data is copied and counted even when a status is answered, so callers must look at both
     the answer and *retlen. */
  memcpy(buf, s->mem + off, len);
  *retlen = len;
  return status;
}

int kl_mtd_write(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, const void *buf)
{
  struct sim *s = sim_of(m);
  const unsigned char *p = (const unsigned char *)buf;
  size_t i;

  *retlen = 0;
  if (!in_range(m, off, len))
    return -KL_EINVAL;
  if (kl_fault_hit("mtd_write"))
    return -KL_EIO;
  /* Programming only clears bits: 0xF0 already stored and 0x3C written leave 0x30. Getting a bit
     back to 1 takes an erase. */
  for (i = 0; i < len; i++)
    s->mem[off + i] &= p[i];
  *retlen = len;
  return 0;
}

int kl_mtd_erase(struct kl_mtd_info *m, uint64_t off, uint64_t len)
{
  struct sim *s = sim_of(m);

  /* Both ends must fall on block boundaries, since a part of a block cannot be erased. */
  if (!in_range(m, off, len) || off % m->erasesize || len % m->erasesize)
    return -KL_EINVAL;
  if (kl_fault_hit("mtd_erase"))
    return -KL_EIO;
  memset(s->mem + off, 0xFF, (size_t)len);
  return 0;
}

int kl_mtd_block_isbad(struct kl_mtd_info *m, uint64_t off)
{
  if (off >= m->size)
    return -KL_EINVAL;
  return sim_of(m)->bad[off / m->erasesize];
}

void kl_mtd_sync(struct kl_mtd_info *m) { (void)m; }

struct kl_mtd_info *kl_mtd_sim_add(const char *name, uint64_t size, uint32_t erasesize)
{
  int i;
  struct sim *s;
  size_t blocks;

  if (!erasesize || size % erasesize)
    return NULL;
  for (i = 0; i < KL_MTD_MAX && parts[i]; i++)
    ;
  /* The scan ran off the table, so no slot is free. */
  if (i == KL_MTD_MAX)
    return NULL;
  blocks = (size_t)(size / erasesize);
  s = (struct sim *)calloc(1, sizeof(*s));
  if (!s)
    return NULL;
  s->mem = (unsigned char *)malloc((size_t)size);
  s->bad = (unsigned char *)calloc(blocks, 1);
  s->read_status = (int *)calloc(blocks, sizeof(int));
  /* One check covers the three allocations; free accepts NULL, so those that failed need no
     special case. */
  if (!s->mem || !s->bad || !s->read_status) {
    free(s->mem);
    free(s->bad);
    free(s->read_status);
    free(s);
    return NULL;
  }
  memset(s->mem, 0xFF, (size_t)size);
  strncpy(s->name, name, sizeof(s->name) - 1);
  s->info.index = i;
  s->info.name = s->name;
  s->info.size = size;
  s->info.erasesize = erasesize;
  s->info.kl_priv = s;
  parts[i] = s;
  return &s->info;
}

unsigned char *kl_mtd_sim_data(struct kl_mtd_info *m) { return sim_of(m)->mem; }

void kl_mtd_sim_mark_bad(struct kl_mtd_info *m, uint64_t off)
{
  if (off < m->size)
    sim_of(m)->bad[off / m->erasesize] = 1;
}

void kl_mtd_sim_read_status(struct kl_mtd_info *m, uint64_t off, int err)
{
  if (off < m->size)
    sim_of(m)->read_status[off / m->erasesize] = err;
}

/* Frees partitions whatever their reference counts, so info pointers taken earlier are dead
   afterwards and kl_mtd_refs starts again from 0. */
void kl_mtd_sim_clear(void)
{
  int i;

  for (i = 0; i < KL_MTD_MAX; i++)
    if (parts[i]) {
      free(parts[i]->mem);
      free(parts[i]->bad);
      free(parts[i]->read_status);
      free(parts[i]);
      parts[i] = NULL;
    }
}

int kl_mtd_refs(void)
{
  int i, n = 0;

  for (i = 0; i < KL_MTD_MAX; i++)
    if (parts[i])
      n += parts[i]->refs;
  return n;
}
