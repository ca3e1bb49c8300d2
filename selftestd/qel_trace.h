// The "qlog" trace: lines on standard output, off by default, governed by
// three process-wide switches that an outside writer may change at run time.
#ifndef SELFTESTD_QEL_TRACE_H
#define SELFTESTD_QEL_TRACE_H

#include "qel_types.h"

extern qel_i32 bTraceUtilityEnabled;
extern qel_u32 eTraceDetailLevel;
extern qel_i32 bTraceDisabled[1002];

enum qel_trace_class { QEL_TRACE_INFO, QEL_TRACE_ERR, QEL_TRACE_ENTRY_EXIT, QEL_TRACE_DEBUG };

// Whether a line of this class in this module is printed right now.
bool qel_trace_on(qel_u32 module, qel_trace_class cls);

// Each prints its class prefix, the text and the line's final newline.
void qel_info(qel_u32 module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void qel_err(qel_u32 module, qel_ret_t code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void qel_debug(qel_u32 module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void qel_entry(qel_u32 module, const char* signature);
void qel_exit(qel_u32 module, const char* signature);
// A line of the entry/exit class, or the err class, printed as given.
void qel_raw(qel_u32 module, qel_trace_class cls, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Entry line now, exit line when the operation returns.
class Qel_Trace_Scope {
 public:
  Qel_Trace_Scope(qel_u32 module, const char* signature) : m_module(module), m_sig(signature) {
    qel_entry(m_module, m_sig);
  }
  ~Qel_Trace_Scope() { qel_exit(m_module, m_sig); }
  Qel_Trace_Scope(const Qel_Trace_Scope&) = delete;
  Qel_Trace_Scope& operator=(const Qel_Trace_Scope&) = delete;

 private:
  qel_u32 m_module;
  const char* m_sig;
};

#define QEL_TRACE_CAT2(a, b) a##b
#define QEL_TRACE_CAT(a, b) QEL_TRACE_CAT2(a, b)
#define QEL_TRACE(module, sig) Qel_Trace_Scope QEL_TRACE_CAT(qel_trace_, __LINE__)(module, sig)

#endif
