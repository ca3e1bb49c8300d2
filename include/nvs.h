/* Flash storage library: the configuration area (partition "Config"), the
 * ASD archive of the small files of /var/asd (partition "ASD"), board data
 * from the boot environment and whole-flash dumps. Every integer stored in
 * flash is big-endian. */
#ifndef NVS_H
#define NVS_H

#include <stddef.h>
#include <stdint.h>

#include "mtdapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CFG_MAGIC 0xBADC0DE0u
#define CFG_HEADER_LEN 16
#define ASD_HEADER_LEN 20
#define ASD_ENTRY_HEAD_LEN 40
#define ASD_NAME_LEN 36
#define ASD_MAX_ARCHIVE 65535 /* header and entries together */
#define ASD_DIR "/var/asd/"
#define CFG_BACKUP_NAME "config.bkp" /* its name inside the archive */
#define CFG_BACKUP_FILE ASD_DIR CFG_BACKUP_NAME

/* Configuration area image: header (big-endian on flash) then the data. */
typedef struct ConfigHeader_s {
  uint32_t magic;
  uint32_t length;    /* data bytes */
  uint32_t dataCksum; /* CalcCksum of the data */
  uint32_t hdrCksum;  /* CalcCksum of header bytes 0..11 */
} ConfigHeader_s;

/* ASD archive header (big-endian on flash); entries follow at byte 20. */
typedef struct AsdHeader_s {
  uint32_t magic;
  uint32_t length; /* entry data bytes */
  uint16_t reserved;
  uint16_t count;
  uint32_t dataCksum;
  uint32_t hdrCksum; /* CalcCksum of header bytes 0..15 */
} AsdHeader_s;

/* One archive entry head: name (NUL-padded, not terminated at 36 chars),
 * then the size of the file bytes that follow. */
typedef struct AsdEntry_s {
  char name[ASD_NAME_LEN];
  uint32_t size;
} AsdEntry_s;

/* Result codes of the configuration functions. */
enum {
  NVS_HDR_INVALID = 1,
  NVS_NO_MEMORY = 3,
  NVS_CKSUM_DIFFERS = 13,
  NVS_OPEN_FAILED = 14,
  NVS_WRITE_INCOMPLETE = 16,
  NVS_STAT_FAILED = 17,
  NVS_MAP_FAILED = 18
};

/* POSIX cksum of the bytes. */
uint32_t CalcCksum(const void *data, size_t length);

/* Writes the stored configuration to path: 0, or a code / negative. */
int ConfigLoad(const char *path);
/* Stores the file at path; tag and line name the caller. */
int __ConfigStore(const char *path, const char *tag, int line);
#define ConfigStore(path) __ConfigStore((path), __func__, __LINE__)
/* Image bytes written (>= 0), 3 out of memory, or negative. */
int ConfigStoreBuffer(const void *data, unsigned int length);
int ConfigErase(void);
/* The largest configuration file a store could keep now: its backup copy
 * (image header and entry head included) must fit the ASD archive beside
 * the other files of /var/asd. 0 when none would fit. */
long ConfigStoreRoom(void);

/* Restores /var/asd from flash: 0 or -1. */
int ASDLoad(void);
/* Packs /var/asd into flash: entry bytes written (>= 0), or negative. */
int ASDStore(void);
int ASDErase(void);

/* Partition access by name: -1 when the partition is not found, else the
 * result of MtdRead / MtdWrite. */
int NVSConfigRead(void *buf, unsigned int offset, unsigned int size);
int NVSASDRead(void *buf, unsigned int offset, unsigned int size);
int NVSFlashAllRead(void *buf, unsigned int offset, unsigned int size);
int NVSConfigWrite(const void *data, unsigned int offset, unsigned int length);
int NVSASDWrite(const void *data, unsigned int offset, unsigned int length);
int NVSFlashAllWrite(const void *data, unsigned int offset, unsigned int length);

/* Board data: a boot variable as a new copy, "" when missing; free it. */
char *BSDGet(const char *name);
char *NVSBSDGet(const char *name);

/* Whole flash to a file and back, 64 KiB at a time: 0 or -1. */
int NVSFlashDump(const char *file, unsigned long flash_size);
int NVSFlashUnDump(const char *file, unsigned long flash_size);

/* The access code that the boot-environment tool env_test demands as its
 * first argument (a build setting, 14 printable characters). */
const char *NVSEnvAccessCode(void);

#ifdef __cplusplus
}
#endif

#endif
