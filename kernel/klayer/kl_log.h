/* printk. A message may start with a level prefix "<3>".."<6>" or carry none
 * (the default level). The user-space build records every call as one line
 * of text exactly as formatted, prefix included, for tests to read. */
#ifndef KL_LOG_H
#define KL_LOG_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_ERR "<3>"
#define KL_WARNING "<4>"
#define KL_NOTICE "<5>"
#define KL_INFO "<6>"

int kl_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- user-space model ---- */
int kl_log_count(void);
const char *kl_log_line(int i); /* NULL past the end */
/* Index of the first recorded line containing text, or -1. */
int kl_log_find(const char *text);
void kl_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif
