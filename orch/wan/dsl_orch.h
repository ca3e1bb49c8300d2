/* The manager "dsl": the ADSL line of the gateway (one instance, "dsl-0").
 * It starts the line with the configured standards and annex, polls it
 * every 5 seconds, broadcasts its transitions (EVT_DSL_UP, EVT_DSL_DOWN,
 * EVT_DSL_TRAINING) and changes of its figures (EVT_DSLSTATS_CHANGE) with a
 * DslStatus_s, answers EVT_QUERY_DSL_LINK and EVT_QUERY_DSL_STATS, and
 * serves the line status, the statistics by TR-098 name and the standards
 * configuration ("modulation", "annex", "xdsl_config"). */
#ifndef ORCH_DSL_ORCH_H
#define ORCH_DSL_ORCH_H

#include <stddef.h>
#include <stdint.h>

#include "bcm6318_dsl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

struct Manager_s *CreateDSLOrch(void);

/* A stored modulation text as a mask: hexadecimal with an optional "0x"
 * prefix, the low 8 bits kept. 0 when it holds no hexadecimal digit. */
int DslParseMask(const char *text, uint8_t *mask);

/* The "xdsl_config" JSON text of a standards record into buffer (cut to
 * size - 1 characters): 0, or -1 when it cannot be made. */
int CreateJSONStringFromXDSLConfig(const XdslConfig_s *config, char *buffer, size_t size);
/* The standards record of base_mask changed by the JSON text: 0; -1 no
 * record; -2 the record cannot be built; -3 the text does not parse. */
int CreateXDSLConfigFromJSONString(const char *json, uint8_t base_mask, XdslConfig_s *config);

#ifdef __cplusplus
}
#endif

#endif
