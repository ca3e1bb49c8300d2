/* The logger manager ("logger", instance "logger-0"): LogAdd (log.h) keeps
 * messages that pass the module and global levels in a bounded store read
 * with the query "getlog", and copies each as a text line to the remote
 * syslog server, the alternating files and the console. It also takes the
 * syslog datagrams of other programs on /var/log/log, and the kernel log
 * through klogd, which the process controller runs as "ktp_klog". */
#ifndef ORCH_LOGGER_H
#define ORCH_LOGGER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOGGER_INSTANCE "logger-0"
#define LOGGER_SYSLOG_INPUT "/var/log/log"
#define LOGGER_KLOG_PROCESS "ktp_klog"
#define LOGGER_LINE_MAX 5119

/* "KTP_KERNEL", "KTP_THIRDPARTY", "KTP_MANAGER" for sources 0-2, else "". */
const char *ComponentNameToName(uint32_t source);
/* Level of a name (case ignored): emerg 0 ... debug 7; -1 unknown; 0 null. */
int ConvertLogParameter2Level(const char *name);

struct Manager_s *CreateLoggerOrch(void);

/* One datagram of the local syslog input, read as "<p>[timestamp ]tag: text". */
typedef struct SyslogLine_s {
  int priority;        /* p: facility << 3 | level, never 0 */
  int kernel;          /* tag "kernel" */
  const char *message; /* into the parsed buffer */
  size_t message_len;
} SyslogLine_s;

/* 0 with *out filled; -1 when the datagram is dropped. Reads at most len
 * bytes and stops at a zero byte. */
int SyslogParseLine(const char *buf, size_t len, SyslogLine_s *out);

/* Test builds only: closes the logger's sockets and forgets its settings,
 * store and levels, as before "logger-0" started. */
void LoggerResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif
