/* The DSL chip access layer: starts and reconfigures the line with xdslctl,
 * reads the line state, the statistics block and the PHY version from the
 * ADSL driver (platform/bcmadsl, the device seam), turns driver codes into
 * texts and converts between a modulation mask and the standards record.
 * Its only lasting state is the open device handle. */
#ifndef ORCH_BCM6318_DSL_H
#define ORCH_BCM6318_DSL_H

#include <stddef.h>
#include <stdint.h>

#include "netpayload.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XDSL_STANDARDS 7

/* One row of the standards table: bit n of a modulation mask is row n. */
typedef struct XdslStandard_s {
  const char *json_key;
  const char *text;
  const char *letter;
  const char *supported; /* the "StandardsSupported" text */
} XdslStandard_s;
extern const XdslStandard_s kXdslStandards[XDSL_STANDARDS];

typedef struct XdslConfigEntry_s {
  uint32_t id;        /* standard id: the row */
  char json_key[16];
  char text[16];
  uint8_t enabled;    /* 1 or 0 */
} XdslConfigEntry_s;

typedef struct XdslConfig_s {
  uint32_t count;     /* always XDSL_STANDARDS */
  XdslConfigEntry_s entries[XDSL_STANDARDS];
} XdslConfig_s;

/* The manager-wide line record (kept in the dsl manager's private data).
 * The signed tenths beside the status keep the sign of figures between
 * -0.9 and -0.1, which the split whole and tenths parts lose. */
typedef struct DslLineRecord_s {
  uint8_t started;      /* the line was started once */
  DslStatus_s status;
  int32_t up_time;      /* uptime at the last transition to up; -1 not up */
  int32_t up_count;
  int32_t ds_snr_signed, ds_attn_signed, ds_pwr_signed; /* tenths */
  int32_t us_snr_signed, us_attn_signed, us_pwr_signed;
} DslLineRecord_s;

int OpenDevice(void);
int InitializeDevice(uint8_t mask, uint32_t annex);
int ConfigureDevice(uint8_t mask, uint32_t annex);
/* Fills buffer (at least 48 bytes) with the xdslctl options of the mask. */
void CreateModulationString(char *buffer, size_t size, uint8_t mask);
/* 0 down, 1 up, 2 training. */
int GetDSLState(uint32_t annex);
int GetObjectValue(int line, char *object_id, uint32_t object_len, void *buffer, uint32_t *length);
int GetUsedStandard(char *text, size_t size);
int GetDSLStatus(DslLineRecord_s *line, uint32_t annex);
void GetHALVersion(char *text, size_t size);
void GetDataPumpVersion(char *text, size_t size, uint32_t annex);
void SetDebugLevel(int level);
int GetXDSLConfiguration(uint8_t mask, XdslConfig_s *config);
int CalculateHexValues(const XdslConfig_s *config, uint8_t *mask);

/* The code tables. */
const char *DslModeText(unsigned modulation);
const char *DslStandardUsedText(unsigned modulation, uint32_t annexm);
const char *DslTrainingText(unsigned code);
const char *DslDefectText(int32_t code);
/* " AnnexM EU-nn" for the low 4 bits of the annex M mask, "" for 0. */
const char *DslAnnexText(uint32_t annexm);
/* Current rate in kbit/s from the driver's rate or the bytes per frame. */
int32_t DslCurrentRate(int32_t rate, uint16_t bytes_per_frame, uint8_t flag);

#ifdef __cplusplus
}
#endif

#endif
