/* The process-controller record: what orch ("devmgr") and the process
 * controller ("pc") exchange as the kind-1 payload of a datagram. The record
 * is copied to and from the wire whole, so every integer in it is kept as a
 * big-endian byte array (read and write them with gw_get_be32/gw_put_be32)
 * and every text is zero-terminated within its field, rest zero. */
#ifndef PCMSG_H
#define PCMSG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gw/be.h"
#include "msgclient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PC_ENDPOINT "pc"
#define PC_INSTANCE_SIZE 32
#define PC_PROCESS_SIZE 16
#define PC_PATH_SIZE 32
#define PC_MAX_ARGS 32
#define PC_ARG_SIZE 128
#define PC_MAX_PATTERNS 16
#define PC_PATTERN_KEY_SIZE 32
#define PC_PATTERN_EXPR_SIZE 80
#define PC_REPORT_TEXT_SIZE 512

/* Commands. */
enum {
  PC_CMD_START = 0,
  PC_CMD_STOP = 1,
  PC_CMD_SIGNAL = 2,
  PC_CMD_ENABLE = 3,   /* open a listening service */
  PC_CMD_DISABLE = 4,  /* withdraw it */
  PC_CMD_REPORT = 5    /* controller -> orch */
};

/* Report keys for the end of a process (pattern reports use their own key). */
#define PC_REPORT_EXIT "exit"
#define PC_REPORT_SIGNAL "signal"
#define PC_REPORT_STOP "stop"

typedef struct PCMsg_s {
  char instance[PC_INSTANCE_SIZE]; /* owner; reports go back to it */
  char process[PC_PROCESS_SIZE];   /* process or service name */
  uint8_t command[4];              /* PC_CMD_* */
  union {
    struct {
      uint8_t flags[4];
      uint8_t argc[4];
      char path[PC_PATH_SIZE];
      char argv[PC_MAX_ARGS][PC_ARG_SIZE]; /* without the program name */
      uint8_t pattern_count[4];
      char pattern_key[PC_MAX_PATTERNS][PC_PATTERN_KEY_SIZE];
      char pattern_expr[PC_MAX_PATTERNS][PC_PATTERN_EXPR_SIZE];
    } start;
    struct {
      uint8_t signo[4];
    } signal;
    struct {
      uint8_t proto[4];
      uint8_t port[4];
      uint8_t maxconn[4];
      uint8_t argc[4];
      char path[PC_PATH_SIZE];
      char argv[PC_MAX_ARGS][PC_ARG_SIZE];
    } service;
    struct {
      char key[PC_REPORT_TEXT_SIZE];
      char value[PC_REPORT_TEXT_SIZE];
    } report;
  } u;
} PCMsg_s;

/* What a manager hands to PCStart: a report key and a POSIX extended regular
 * expression whose first group becomes the report's value. */
typedef struct ReportPattern_s {
  char key[PC_PATTERN_KEY_SIZE];
  char expression[PC_PATTERN_EXPR_SIZE];
} ReportPattern_s;

/* What a report handler receives. */
typedef struct PCReport_s {
  char process[PC_REPORT_TEXT_SIZE];
  char key[PC_REPORT_TEXT_SIZE];
  char value[PC_REPORT_TEXT_SIZE];
} PCReport_s;

#ifdef __cplusplus
#define PCMSG_ASSERT(c, m) static_assert(c, m)
#else
#define PCMSG_ASSERT(c, m) _Static_assert(c, m)
#endif
PCMSG_ASSERT(sizeof(PCMsg_s) == PCMSG_SIZE, "PCMsg_s must be exactly the kind-1 payload");
PCMSG_ASSERT(offsetof(PCMsg_s, process) == 32, "process");
PCMSG_ASSERT(offsetof(PCMsg_s, command) == 48, "command");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.flags) == 52, "flags");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.argc) == 56, "argc");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.path) == 60, "path");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.argv) == 92, "argv");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.pattern_count) == 4188, "pattern count");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.pattern_key) == 4192, "pattern keys");
PCMSG_ASSERT(offsetof(PCMsg_s, u.start.pattern_expr) == 4704, "pattern expressions");
PCMSG_ASSERT(offsetof(PCMsg_s, u.signal.signo) == 52, "signal");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.proto) == 52, "proto");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.port) == 56, "port");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.maxconn) == 60, "maxconn");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.argc) == 64, "service argc");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.path) == 68, "service path");
PCMSG_ASSERT(offsetof(PCMsg_s, u.service.argv) == 100, "service argv");
PCMSG_ASSERT(offsetof(PCMsg_s, u.report.key) == 52, "report key");
PCMSG_ASSERT(offsetof(PCMsg_s, u.report.value) == 564, "report value");
#undef PCMSG_ASSERT

/* Copies text into a record field, cut to size - 1 and zero-filled behind.
 * A null text leaves the field empty. */
static inline void pcmsg_put_text(char *field, size_t size, const char *text) {
  size_t n = 0;
  memset(field, 0, size);
  if (!text) return;
  while (n + 1 < size && text[n]) n++;
  memcpy(field, text, n);
}

/* Length of a received field's text; size when it has no terminating zero. */
static inline size_t pcmsg_text_len(const char *field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) n++;
  return n;
}

#ifdef __cplusplus
}
#endif

#endif
