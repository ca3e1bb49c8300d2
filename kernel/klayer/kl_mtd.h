/* MTD partitions. A partition is taken by index with a reference and read,
 * written and erased by byte offset. In the user-space build partitions are
 * memory-backed (erased bytes are 0xFF, writes only clear bits, as on NAND),
 * blocks can be marked bad, and fault sites "mtd_read", "mtd_write" and
 * "mtd_erase" (kl_fault.h) make chosen calls fail. */
#ifndef KL_MTD_H
#define KL_MTD_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_MTD_MAX 32
#define KL_EUCLEAN 117 /* corrected bit flips: the data is good */
#define KL_EBADMSG 74  /* uncorrectable ECC error: the data is as read */

struct kl_mtd_info {
  int index;
  const char *name;
  uint64_t size;
  uint32_t erasesize;
  /* owned by the layer */
  void *kl_priv;
};

/* Takes a reference on partition index; NULL when there is none. */
struct kl_mtd_info *kl_get_mtd_device(int index);
void kl_put_mtd_device(struct kl_mtd_info *m);

/* 0 or a negative error; *retlen bytes were transferred. */
int kl_mtd_read(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, void *buf);
int kl_mtd_write(struct kl_mtd_info *m, uint64_t off, size_t len, size_t *retlen, const void *buf);
/* Erases whole blocks and waits for completion: 0 or a negative error. */
int kl_mtd_erase(struct kl_mtd_info *m, uint64_t off, uint64_t len);
/* 1 bad, 0 good, negative error. */
int kl_mtd_block_isbad(struct kl_mtd_info *m, uint64_t off);
void kl_mtd_sync(struct kl_mtd_info *m);

/* ---- user-space model ---- */
/* Adds an erased partition at the lowest free index; NULL when full. */
struct kl_mtd_info *kl_mtd_sim_add(const char *name, uint64_t size, uint32_t erasesize);
unsigned char *kl_mtd_sim_data(struct kl_mtd_info *m);
void kl_mtd_sim_mark_bad(struct kl_mtd_info *m, uint64_t off);
/* Makes reads of the block at off answer err (e.g. -KL_EUCLEAN) with the data. */
void kl_mtd_sim_read_status(struct kl_mtd_info *m, uint64_t off, int err);
/* Removes every partition. */
void kl_mtd_sim_clear(void);
/* References held on partitions (0 after a clean unload). */
int kl_mtd_refs(void);

#ifdef __cplusplus
}
#endif

#endif
