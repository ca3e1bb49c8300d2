/* The one logging call of orch, and a printf-style helper for the core and
 * the managers. */
#ifndef ORCH_LOG_H
#define ORCH_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_SOURCE_KERNEL 0
#define LOG_SOURCE_SYSLOG 1
#define LOG_SOURCE_MANAGER 2
#define LOG_FACILITY_ORCH 17
#define LOG_MODULE_GENERIC "GENERIC" /* the current instance */

/* Logs text at a syslog level (0-7). For module "GENERIC" LogAdd owns the
 * text (made with asprintf) and frees it; otherwise the caller keeps it.
 * 0, or -1 when the record cannot be allocated. */
int LogAdd(uint32_t source, int level, uint32_t facility, const char *module, char *text);

/* Whether LogAdd would keep a message of this level and module: callers
 * check it before they format. */
int LogLevelPasses(int level, const char *module);

/* LogAdd(2, level, 17, "GENERIC", formatted text); formatted only when it
 * would be kept (or a tap listens). */
int OrchLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Tests: a tap that sees every OrchLog text (before the logger filters it). */
typedef void (*OrchLogTap_f)(int level, const char *text);
void OrchLogSetTap(OrchLogTap_f tap);

#ifdef __cplusplus
}
#endif

#endif
