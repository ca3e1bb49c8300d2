/* User-space model of a sleep: the virtual clock moves on. */
#include "kl_sched.h"

#include "kl_timer.h"

void kl_schedule_timeout(unsigned long ticks) { kl_clock_advance(ticks); }
