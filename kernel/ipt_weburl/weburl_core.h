/* The weburl match: connection records followed from their SYN, the URL
 * list, the control-file commands, the status text and the module's load
 * and unload, over the klayer's kernel services. */
#ifndef WEBURL_CORE_H
#define WEBURL_CORE_H

#include "kl_types.h"
#include "kl_proc.h"
#include "kl_timer.h"
#include "kl_xt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBURL_BUCKETS 256
#define WEBURL_BUFLEN 4096
#define WEBURL_AGE_PERIOD (10UL * KL_HZ)   /* jiffies between ageing passes */
#define WEBURL_IDLE_LIMIT (300UL * KL_HZ)  /* jiffies a record may stay idle */
#define WEBURL_MAX_CONNS_DEFAULT 1024
#define WEBURL_EVICTED_WAYS 4 /* evicted connections remembered per bucket */

/* Records beyond this many evict one: a closed connection's first, else the
 * one idle longest (module parameter "max_conns"; 0 or less means the
 * default). An evicted connection's later packets pass. */
extern int weburl_max_conns;

/* Returns 1 (match) or 0. */
int http_url_match_v4(const struct kl_pkt *pkt);

/* Control file: one command per write; always answers count. */
long ipt_weburl_proc_write(const char *ubuf, size_t count, void *data);

/* Status text: the tracked connections, then the URL list. */
void ipt_weburl_proc_show(struct kl_seq *m, void *data);

/* Ageing pass (the timer callback) and its re-arming. */
void conn_check_timeout(unsigned long data);

int init_ipt_weburl(void);
void exit_ipt_weburl(void);

/* Number of connection records and URL entries alive (tests, leak checks). */
unsigned int weburl_conn_count(void);
unsigned int weburl_url_count(void);

#ifdef __cplusplus
}
#endif

#endif
