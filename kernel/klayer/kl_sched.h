/* Sleeping in process context. In the user-space build a sleep lets the
 * virtual clock move on by that many ticks (timers due meanwhile run). */
#ifndef KL_SCHED_H
#define KL_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

void kl_schedule_timeout(unsigned long ticks);

#ifdef __cplusplus
}
#endif

#endif
