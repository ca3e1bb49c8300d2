/* Library-internal helpers shared between the files of nvs/. */
#ifndef NVS_INTERNAL_H
#define NVS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "nvs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Index N of the /proc/mtd line naming the partition, or the negative codes
 * of MtdName2DevicePath. */
int nvs_mtd_index(const char *name);

/* The one flash-type detection every reader and writer uses: 1 NAND, 0 NOR,
 * -1 unknown (the boot environment could not be read; writes are refused). */
int nvs_flash_type(void);

/* Whole-buffer read and write on a descriptor (EINTR retried): 1 or 0. */
int nvs_read_all(int fd, void *buf, size_t n);
int nvs_write_all(int fd, const void *buf, size_t n);

/* 1 for the NAND layouts the writers accept: (oobsize, writesize) of (16,
 * 512), (8, 256) or (64, 2048), with whole pages per erase block. */
struct mtd_info_user;
int nvs_nand_geometry_ok(const struct mtd_info_user *mi);

/* Programs one erased page at off and reads it back, writing it again (a
 * few times) while the read-back differs: 1 when it holds, 0 when the write
 * fails or it never reads back equal. back holds writesize bytes; the
 * messages carry who. */
int nvs_nand_page_write(int fd, const struct mtd_info_user *mi, unsigned long long off,
                        const unsigned char *page, unsigned char *back, const char *who);

/* The one NAND bad-block mapping of every reader and writer: logical erase
 * block lb of the range [base, limit) is its lb-th good block. Answers that
 * block's start, or -1 (no such block, or the bad-block query failed). who
 * names the caller in the skip messages (NULL: quiet). */
long long nvs_nand_block(int fd, const struct mtd_info_user *mi, unsigned long long base,
                         unsigned long long limit, unsigned long long lb, const char *who);
/* Reads n bytes at logical offset off of the range: the bytes read (fewer
 * at the range's end), or -1. */
long nvs_nand_read(int fd, const struct mtd_info_user *mi, unsigned long long base,
                   unsigned long long limit, unsigned long long off, void *buf, size_t n);
/* Writes len bytes at logical offset off of the range, erase block by erase
 * block (erase, then the pages with read-back; an unaligned start keeps the
 * rest of its block). A block that fails is marked bad and its data goes to
 * the next good block. Answers the bytes left unwritten (0: all written). */
size_t nvs_nand_write(int fd, const struct mtd_info_user *mi, unsigned long long base,
                      unsigned long long limit, unsigned long long off, const unsigned char *data,
                      size_t len, const char *who);

/* ENV_GETENV of name on an open boot-environment descriptor (left open): a
 * new copy of the value, or NULL (also for a name too long for the record). */
char *nvs_env_get(int fd, const char *name);

/* Forgets the cached flash type (the device root changed under a test). */
void nvs_flash_type_forget(void);

/* Reads the 16 header bytes of a configuration image into *out: 1 when the
 * magic and the header checksum hold, else 0. */
int nvs_config_header_ok(const uint8_t *hdr, ConfigHeader_s *out);
/* A whole configuration image of n bytes (area or backup file): 1 when its
 * header holds, its length is exactly n - 16 and the data checksum is right. */
int nvs_config_image_ok(const uint8_t *img, size_t n, ConfigHeader_s *h);

/* One archive entry as the reader sees it. */
typedef struct NvsAsdEntry_s {
  char name[ASD_NAME_LEN + 1]; /* at most 36 characters, terminated */
  int name_ok;                 /* usable as a file name inside /var/asd */
  const uint8_t *data;
  uint32_t size;
} NvsAsdEntry_s;

/* Walks count entries of archive entry data (len bytes), calling fn for each.
 * Returns 0, -1 on a length error (message printed), or fn's non-zero. */
int nvs_asd_walk(const uint8_t *data, size_t len, unsigned count,
                 int (*fn)(void *ctx, const NvsAsdEntry_s *e), void *ctx);
/* Checks a 20-byte archive header: 0 with the fields filled, -1 (printed). */
int nvs_asd_verify_header(const uint8_t *hdr, AsdHeader_s *out);
/* Rewrites the archive without its entries named name, so that no load
 * brings that file back: 0 when the archive (if it loads at all) holds none,
 * 1 when rewritten, -1 when the rewrite failed. */
int nvs_asd_drop(const char *name);

/* 1 when an archive name can be used as a file name in /var/asd. */
int nvs_asd_name_ok(const char *name);

#ifdef __cplusplus
}
#endif

#endif
