/* Timers of orch in whole seconds of system uptime. Expiry reaches the
 * owner as EVT_TIMER_EXPIRED from "tmrmgr-0" carrying the u32 timer id. */
#ifndef ORCH_TIMER_H
#define ORCH_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_MANAGER_INSTANCE "tmrmgr-0"

typedef struct Timer_s {
  int32_t period;      /* seconds */
  char *owner;         /* own copy */
  int32_t start_time;  /* uptime seconds when armed or re-armed */
  uint32_t timer_id;
  uint32_t tick_count;
  uint32_t periodic;
  struct Timer_s *next;
} Timer_s;

/* 0; 1 for a NULL owner, a negative period or no memory. A periodic timer
 * runs at least one second apart. */
uint32_t TimerCreate(const char *owner, uint32_t id, int32_t period_ms, uint32_t periodic);
uint32_t TimerDelete(const char *owner, uint32_t id); /* 0; 1 none matched */
int32_t TimerCheck(void);
uint32_t TimerGetMinWait(int *wait_ms);
/* Milliseconds until the next timer is due (at most 5000; 0 when one is
 * due now), without firing any. */
int TimerNextWait(void);
uint32_t TimerTickCount(int32_t id);
int32_t TimerLeft(int32_t id);
Timer_s *TimerGetList(void);
void TimerFreeAll(void);
/* System uptime in whole seconds, on the timers' clock. */
long OrchUptime(void);
/* Test builds only (orch-probe, orch-cfgprobe): the timer clock runs scale
 * times faster than real time (1 to 1000; anything else is 1), so a period
 * of N whole seconds passes in N/scale real seconds. */
void TimerSetScale(long scale);
long TimerScale(void);
/* The environment variable a test build reads its timer scale from. */
#define ORCH_TIMER_SCALE_ENV "ORCH_TIMER_SCALE"

struct Manager_s *CreateTimerOrch(void);

#ifdef __cplusplus
}
#endif

#endif
