/* Jiffies and one-shot kernel timers. The clock ticks 1000 times a second.
 * In the user-space build time is virtual: it moves only when a test calls
 * kl_clock_advance, and due timers run inside that call, in expiry order. */
#ifndef KL_TIMER_H
#define KL_TIMER_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_HZ 1000

unsigned long kl_jiffies(void);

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
