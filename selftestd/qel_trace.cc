/*
 * Prints trace lines to standard output after filtering them by module and class. The public
 * printing functions ask qel_trace_on() first, so a suppressed line costs no formatting. The three
 * switches are plain globals read on every call, so a change needs no restart.
 */
#include "qel_trace.h"

#include <cstdarg>
#include <cstdio>

qel_i32 bTraceUtilityEnabled = 1;
qel_u32 eTraceDetailLevel = 0;
qel_i32 bTraceDisabled[1002];

namespace {

struct Class_Def {
  qel_u32 mask;
  qel_u32 level;
};
// Indexed by qel_trace_class, so the rows must keep the enum's order: info, err, entry/exit,
// debug.
const Class_Def kClasses[] = {{0x01, 257}, {0x02, 258}, {0x04, 260}, {0x10, 264}};

const char* tag(qel_u32 module) {
  switch (module) {
    case QEL_MOD_BIT: return "bit";
    case QEL_MOD_COMM: return "comm";
    case QEL_MOD_UTILITY: return "utility";
    case QEL_MOD_BOOT: return "boot";
    default: return "?";
  }
}

void vline(const char* prefix_fmt, qel_u32 module, const char* fmt, va_list ap, bool newline) {
  std::printf(prefix_fmt, tag(module));
  std::vprintf(fmt, ap);
  if (newline) std::fputc('\n', stdout);
}

}  // namespace

bool qel_trace_on(qel_u32 module, qel_trace_class cls) {
  if (!bTraceUtilityEnabled) return false;
  // The bound keeps larger module numbers from reading past the table; they cannot be silenced one
  // by one.
  if (module < 1002 && bTraceDisabled[module]) return false;
  const Class_Def& c = kClasses[cls];
  qel_u32 level = eTraceDetailLevel;
  // Below 256 the level is a set of bits, from 256 up a threshold: 0x05 prints info and
  // entry/exit, 258 prints info and err, 264 prints all four classes.
  if (level < 256) return (level & c.mask) != 0;
  return level >= c.level;
}

void qel_info(qel_u32 module, const char* fmt, ...) {
  if (!qel_trace_on(module, QEL_TRACE_INFO)) return;
  va_list ap;
  va_start(ap, fmt);
  vline("qlog: <%s> <info> : ", module, fmt, ap, true);
  va_end(ap);
}

void qel_err(qel_u32 module, qel_ret_t code, const char* fmt, ...) {
  if (!qel_trace_on(module, QEL_TRACE_ERR)) return;
  std::printf("qlog: <%s> <err>  :[0x%x]: ", tag(module), code);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

void qel_debug(qel_u32 module, const char* fmt, ...) {
  if (!qel_trace_on(module, QEL_TRACE_DEBUG)) return;
  va_list ap;
  va_start(ap, fmt);
  vline("qlog: <%s> <debug>: ", module, fmt, ap, true);
  va_end(ap);
}

void qel_entry(qel_u32 module, const char* signature) {
  if (qel_trace_on(module, QEL_TRACE_ENTRY_EXIT))
    std::printf("qlog: <%s> <entry>: %s\n", tag(module), signature);
}

void qel_exit(qel_u32 module, const char* signature) {
  if (qel_trace_on(module, QEL_TRACE_ENTRY_EXIT))
    std::printf("qlog: <%s> <exit> : %s\n", tag(module), signature);
}

// Adds neither prefix nor newline, so the caller's format must supply both.
void qel_raw(qel_u32 module, qel_trace_class cls, const char* fmt, ...) {
  if (!qel_trace_on(module, cls)) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}
