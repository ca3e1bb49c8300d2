/* The ADSL driver device /dev/bcmadsl0: its three requests, their records
 * and the fields of the statistics block the gateway reads, behind one
 * seam. On the gateway the calls reach the device; under a device root
 * ($GW_ROOT set) an emulation answers them from the state file
 * $GW_ROOT/dev/bcmadsl0 (no file: no device), which dslsim and the tests
 * write. Records keep the host's native layout (on the 32-bit target the
 * object read is 20 bytes and the version request 8). */
#ifndef BCMADSL_H
#define BCMADSL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BCMADSL_DEVICE "/dev/bcmadsl0"

/* Request numbers: the platform's literal encodings. */
#define BCMADSL_IOC_LINE_STATE 0x401CD008u
#define BCMADSL_IOC_OBJECT_READ 0x4014D00Au
#define BCMADSL_IOC_PHY_VERSION 0x4008D010u

/* Line state: the first word is the link state code. */
typedef struct AdslLineState_s {
  int32_t link_state;
  uint8_t reserved[24];
} AdslLineState_s;

/* Object read: no object id and length 0 read the whole statistics block. */
typedef struct AdslObjectRead_s {
  char *object_id;
  uint32_t object_id_len;
  void *buffer;
  uint32_t buffer_len; /* in: room; out: bytes filled */
  uint32_t status;     /* 1: failure */
} AdslObjectRead_s;

#define ADSL_VERSION_SIZE 80
#define ADSL_VERSION_TEXT_OFFSET 6 /* the version text inside the record */

/* PHY version: the caller sets status 1; a driver that answers changes it. */
typedef struct AdslPhyVersion_s {
  void *version; /* ADSL_VERSION_SIZE bytes */
  uint32_t status;
} AdslPhyVersion_s;

/* The statistics block and the offsets of its fields the gateway reads. */
#define ADSL_STATS_SIZE 4544
#define ADSL_OFF_DS_SNR 4            /* s32, tenths of dB */
#define ADSL_OFF_DS_ATTN 8           /* s32, tenths of dB */
#define ADSL_OFF_DEFECT 12           /* s32 */
#define ADSL_OFF_US_PWR 16           /* s32, tenths of dBm (own transmit power) */
#define ADSL_OFF_DS_ATTAINABLE 20    /* s32, bit/s */
#define ADSL_OFF_LATENCY 1248        /* u8: 0 interleaved */
#define ADSL_OFF_MODULATION 1249     /* u8 */
#define ADSL_OFF_TRELLIS 1250        /* u8, modulation types 0 to 3 */
#define ADSL_OFF_DS_BPF 1252         /* u16, downstream bytes per frame */
#define ADSL_OFF_US_BPF 1258         /* u16, upstream bytes per frame */
#define ADSL_OFF_TRELLIS2 1264       /* u8, types 4 and up: bit 1 up, bit 0 down */
#define ADSL_OFF_TRAINING 1988       /* u8 */
#define ADSL_OFF_US_SNR 2704         /* s32, tenths of dB */
#define ADSL_OFF_US_ATTN 2708        /* s32, tenths of dB */
#define ADSL_OFF_DS_PWR 2716         /* s32, tenths of dBm (far-end power) */
#define ADSL_OFF_US_ATTAINABLE 2720  /* s32, bit/s */
#define ADSL_OFF_RATE_FLAG 2793      /* u8, bit 7: fallback rate x 53/49 */
#define ADSL_OFF_ANNEXM 2940         /* u32, low 4 bits: annex M mask */
#define ADSL_OFF_DS_RATE 2944        /* s32, kbit/s, 0: none */
#define ADSL_OFF_US_RATE 2948        /* s32, kbit/s, 0: none */
#define ADSL_OFF_TRANSPORT 3015      /* u8: 1 or 4 ATM */

/* A named field of the statistics block: width 1, 2 or 4 bytes. */
typedef struct AdslField_s {
  const char *name;
  uint32_t offset;
  uint32_t width;
  int is_signed;
} AdslField_s;
/* The fields above by name, ended by a NULL name. */
extern const AdslField_s kAdslFields[];

typedef struct BcmAdslOps_s {
  /* A descriptor of the device (read and write), or -1 with errno set. */
  int (*open)(void);
  /* One request; the driver's result (-1 with errno set on failure). */
  int (*ioctl)(int fd, unsigned long request, void *arg);
} BcmAdslOps_s;

/* The operations in force: the emulation when GW_ROOT is set and not empty. */
const BcmAdslOps_s *bcmadsl_ops(void);

/* The emulation's state file (device path; put under the root). Layout,
 * integers big-endian: "BCMADSL1", u32 link state code, u32 object-read
 * status (1: the driver fails the read), u32 version flag (1: the driver
 * answers the version request), the 80-byte version record, then the
 * statistics block with its named fields big-endian. */
#define DSLEMU_MAGIC "BCMADSL1"
#define DSLEMU_OFF_LINK 8
#define DSLEMU_OFF_READ_STATUS 12
#define DSLEMU_OFF_VERSION_FLAG 16
#define DSLEMU_OFF_VERSION 20
#define DSLEMU_OFF_BLOCK (DSLEMU_OFF_VERSION + ADSL_VERSION_SIZE)
#define DSLEMU_FILE_SIZE (DSLEMU_OFF_BLOCK + ADSL_STATS_SIZE)

/* Writes the state of a line in showtime (ADSL2+, interleaved, SNR margin
 * 6.2/11.0 dB): 0, or -1 when the file cannot be written. */
int DslEmuCreate(void);
/* Removes the state file: the device is gone. 0, or -1. */
int DslEmuRemove(void);
/* Sets one named value: "link", "read_status", "version" (text; empty: the
 * driver does not answer) or a field of kAdslFields (decimal, may be
 * negative). 0; -1 no state file or write failed; -2 unknown name; -3 bad
 * value. */
int DslEmuSet(const char *name, const char *value);
/* Replaces the statistics block by n bytes (at most ADSL_STATS_SIZE, the
 * rest cleared), its named fields big-endian. 0 or -1. */
int DslEmuSetBlock(const void *block, size_t n);

#ifdef __cplusplus
}
#endif

#endif
