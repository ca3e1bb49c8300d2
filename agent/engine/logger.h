/* The engine's logger: one call per message, with the call site's source
 * name, line and function, a kind (severity and level needed) and a module
 * number checked against the filter at the call site (AGENT_LOG).
 *
 * Outputs (log_out_mode): 0 stderr, 1 cpe.log, 2 both, 3 remote syslog
 * over UDP port 514; any other value writes nothing. */
#ifndef AGENT_ENGINE_LOGGER_H
#define AGENT_ENGINE_LOGGER_H

#include <pthread.h>

#include <atomic>

/* Kinds: the severity of a message and the level needed to show it. */
enum LogKind { KIND_EMERG = 0, KIND_ERR = 1, KIND_WARNING = 2, KIND_INFO = 3, KIND_DEBUG = 4 };

/* Module numbers of the call sites (the filter log_module compares them). */
enum LogModule {
  MOD_NONE = 0, /* main and unnumbered start-up steps: shown only with filter 0 */
  MOD_AUTH = 1,
  MOD_CLI = 3,
  MOD_COMM = 4,
  MOD_TRF_PARAM = 6,
  MOD_EVENT = 7,
  MOD_HANDLER = 8,
  MOD_INIT = 9,
  MOD_QBUF = 11,
  MOD_SETTINGS = 12,
  MOD_CRS = 12, /* the connection-request server */
};

/* Settings (logger.conf, the command line, set_logger). The filter values
 * are read by every thread while set_logger may change them. */
extern std::atomic<int> def_level;    /* default 3 */
extern std::atomic<int> log_out_mode; /* default 0 */
extern std::atomic<int> log_size;     /* kilobytes, default 30 */
extern std::atomic<int> log_module;   /* default 0: every module */
extern char log_ip[16];               /* remote syslog receiver (mode 3) */

/* Serialises the logger (created by init_logger). */
extern pthread_mutex_t mut;

/* Opens log_file_path for appending and creates mut; 0 or -1. */
int init_logger();

/* Writes one message; 0, or -1 when the log file is not open or its
 * rotation failed (the other outputs are written all the same). */
int logger(int kind, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Replaces the four settings at run time; a size of 0 keeps the size. */
int set_logger(int level, int mode, int size, int module);

/* The call-site filter. */
inline bool log_wanted(int kind, int module) {
  int m = log_module.load(std::memory_order_relaxed);
  return (m == 0 || m == module) && def_level.load(std::memory_order_relaxed) >= kind;
}

/* Every engine source file defines its log source name once:
 *   namespace { constexpr char kLogSource[] = "qbuf"; }
 * and logs with AGENT_LOG(KIND_DEBUG, MOD_QBUF, "node count : %d\n", n). */
#define AGENT_LOG(kind, module, ...)                                  \
  do {                                                                \
    if (log_wanted((kind), (module)))                                 \
      logger((kind), kLogSource, __LINE__, __func__, __VA_ARGS__);    \
  } while (0)

#endif
