/* Small process-wide resources: the session retry limit, thread signals,
 * the per-session semaphores and the clock. */
#ifndef AGENT_ENGINE_GLOBAL_RES_H
#define AGENT_ENGINE_GLOBAL_RES_H

#include <pthread.h>

extern int max_try_time;            /* guarded by try_time_lock */
extern pthread_mutex_t try_time_lock;
extern int inform_retry;            /* consecutive failed session attempts */

int init_try_time();
void set_max_try_time(int n);
int get_max_try_time();

/* Sends sig to the thread; -1 for a NULL handle or a failed send. */
int post_signal(pthread_t *thread, int sig);

/* Re-creates SEM_SEND, SEM_RECV and SEM_HANDLER_ABORT at 0; 0. */
int reset_sys_sem();

/* Seconds since the epoch. */
int dev_get_cur_time();

#endif
