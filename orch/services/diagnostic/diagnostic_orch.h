/* The IP ping diagnostic manager of orch (manager "diagnostic", instance
 * "diagnostic-0"): runs the outside ping through the process controller
 * and broadcasts its result record with EVT_IPDIAGNOSTIC_COMPLETE. */
#ifndef DIAGNOSTIC_ORCH_H
#define DIAGNOSTIC_ORCH_H

#include "netpayload.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateDiagnosticOrch(void);

/* The parsers of ping's report values, kept apart for their fuzzer; both
 * write the record's big-endian fields and change nothing when the value
 * does not hold what they look for. */
/* "N packets transmitted, M packets received, ...": the success and
 * failure counts. */
void FillResultDiagnosticSuccessRate(const char *value, PingResponse_s *rec);
/* "... = min/avg/max ms": the times in whole milliseconds. */
void FillResultDiagnostic(const char *value, PingResponse_s *rec);

#ifdef __cplusplus
}
#endif

#endif
