/* Jiffies and one-shot kernel timers. The clock ticks KL_HZ times a second:
 * the kernel's own tick rate on a kernel (1000 on the device), 1000 in the
 * user-space build, where time is virtual: it moves only when a test calls
 * kl_clock_advance, and due timers run inside that call, in expiry order. */
#ifndef KL_TIMER_H
#define KL_TIMER_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __KERNEL__
#include <asm/param.h>
#define KL_HZ HZ
#else
#define KL_HZ 1000
#endif

unsigned long kl_jiffies(void);

/* Jiffies to the next run of something repeated every ms milliseconds.
 * *carry keeps the remainder between runs, so the runs average exactly ms
 * whatever the tick rate (10 ms at 250 Hz gives 2, 3, 2, 3 ... jiffies);
 * start it at 0. */
static inline unsigned long kl_period_jiffies(unsigned int ms, unsigned int *carry)
{
  unsigned long total = (unsigned long)ms * KL_HZ + *carry;

  *carry = (unsigned int)(total % 1000u);
  return total / 1000u;
}

/* Wrap-safe comparisons of jiffies values. */
#define kl_time_after(a, b) ((long)((b) - (a)) < 0)
#define kl_time_after_eq(a, b) ((long)((a) - (b)) >= 0)

struct kl_timer {
  void (*function)(unsigned long data);
  unsigned long data;
  unsigned long expires;
  /* owned by the layer */
  int kl_pending;
  struct kl_timer *kl_next;
};

void kl_init_timer(struct kl_timer *t, void (*fn)(unsigned long), unsigned long data);
/* (Re)arms t to run at expires; answers 1 when it was pending, else 0. */
int kl_mod_timer(struct kl_timer *t, unsigned long expires);
/* Cancels t; answers 1 when it was pending. Also waits for a running callback. */
int kl_del_timer_sync(struct kl_timer *t);
int kl_timer_pending(const struct kl_timer *t);
/* Sleeps n jiffies in process context (lets running hooks and timers end).
 * The user-space build has nothing running beside the caller: it returns. */
void kl_sleep_jiffies(unsigned long n);

/* ---- user-space model ---- */
/* Moves the clock forward tick by tick, running every timer that falls due. */
void kl_clock_advance(unsigned long ticks);
/* Number of armed timers (0 after a clean unload). */
int kl_timers_live(void);

#ifdef __cplusplus
}
#endif

#endif
