/* The process-controller client: orch never forks the daemons it manages;
 * it sends start, stop, signal and service records to the outside
 * controller "pc" (kind-1 datagrams from "devmgr") and hands the reports
 * that come back to the owning instance's report handler. Every request
 * answers 0 when the record left, 1 otherwise; the controller never answers. */
#ifndef ORCH_PCCLIENT_H
#define ORCH_PCCLIENT_H

#include <stdint.h>

#include "msgclient.h"
#include "pcmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* argv holds argc arguments without the program name (at most 32); patterns
 * holds pattern_count report patterns (at most 16, may be NULL when 0). */
uint32_t PCStart(const char *instance, uint32_t flags, const char *process, const char *path,
                 uint32_t argc, const char *const argv[], uint32_t pattern_count,
                 const ReportPattern_s *patterns);
uint32_t PCStop(const char *instance, const char *process);
uint32_t PCSignal(const char *instance, const char *process, uint32_t signo);
uint32_t SCEnable(const char *instance, const char *service, const char *path, uint32_t argc,
                  const char *const argv[], uint32_t maxconn, uint32_t proto, uint32_t port);
uint32_t SCDisable(const char *instance, const char *service);

/* Records that met a full queue at the controller are held and sent in
 * order as room comes: PCFlushRecords sends what it can and answers how
 * many are still held (the main loop calls it every turn). */
uint32_t PCFlushRecords(void);
/* Tests: forgets the held records. */
void PCDropHeldRecords(void);

/* ProcessPCMessage (request.h) serves a kind-1 datagram: a report goes to
 * ExecuteReportHandler of the record's instance; nothing is answered. */

#ifdef __cplusplus
}
#endif

#endif
