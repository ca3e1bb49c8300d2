/* User-space timers on a virtual clock that tests move forward. */
#include "kl_timer.h"

#include "kl_bh.h"

#include <stdio.h>
#include <stdlib.h>

/* Away from zero so that "never set" and "now" are not the same value. */
#define KL_CLOCK_START 100000ul

/* Moves only in kl_clock_advance, so timers run only when a test asks for it. */
static unsigned long now = KL_CLOCK_START;
static struct kl_timer *pending; /* in arming order */

unsigned long kl_jiffies(void) { return now; }

static int unlink_timer(struct kl_timer *t)
{
  struct kl_timer **pp;

  for (pp = &pending; *pp; pp = &(*pp)->kl_next)
    if (*pp == t) {
      *pp = t->kl_next;
      t->kl_next = NULL;
      t->kl_pending = 0;
      return 1;
    }
  return 0;
}

/* Not for a timer that is still pending: clearing kl_next would cut off those armed after it. */
void kl_init_timer(struct kl_timer *t, void (*fn)(unsigned long), unsigned long data)
{
  t->function = fn;
  t->data = data;
  t->expires = 0;
  t->kl_pending = 0;
  t->kl_next = NULL;
}

int kl_mod_timer(struct kl_timer *t, unsigned long expires)
{
  struct kl_timer **pp;
  /* Taken off first so a timer is never listed twice; arming again also moves it to the end of the
     order. */
  int was = unlink_timer(t);

  t->expires = expires;
  for (pp = &pending; *pp; pp = &(*pp)->kl_next)
    ;
  *pp = t;
  t->kl_pending = 1;
  return was;
}

int kl_del_timer_sync(struct kl_timer *t) { return unlink_timer(t); }

int kl_timer_pending(const struct kl_timer *t) { return t->kl_pending; }

void kl_sleep_jiffies(unsigned long n) { (void)n; }

/* The earliest due timer, first armed among equals. */
static struct kl_timer *next_due(void)
{
  struct kl_timer *t, *best = NULL;

  /* The strict comparison keeps the earlier-armed timer when two expire together. */
  for (t = pending; t; t = t->kl_next)
    if (kl_time_after_eq(now, t->expires) &&
        (!best || kl_time_after(best->expires, t->expires)))
      best = t;
  return best;
}

void kl_clock_advance(unsigned long ticks)
{
  struct kl_timer *t;

  if (kl_bh_depth() != 0) {
    fputs("kl: clock moved with bottom halves disabled\n", stderr);
    abort();
  }
  while (ticks--) {
    /* Goes tick by tick so a callback sees its own due time: a timer set for 100003 runs with
       kl_jiffies at 100003 even in a longer advance. */
    now++;
    /* Searches again after each callback, since it may have armed or deleted other timers. */
    while ((t = next_due()) != NULL) {
      /* Unlinked before the call so the callback can arm the same timer again. */
      unlink_timer(t);
      t->function(t->data);
    }
  }
}

int kl_timers_live(void)
{
  struct kl_timer *t;
  int n = 0;

  for (t = pending; t; t = t->kl_next)
    n++;
  return n;
}
