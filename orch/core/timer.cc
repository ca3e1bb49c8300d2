// Timers in whole seconds of uptime, and the manager "tmrmgr".
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "core_internal.h"
#include "event.h"
#include "log.h"
#include "orch.h"
#include "request.h"
#include "timer.h"

namespace {

// Keeps all timers in one linked list and turns each expiry into an event to the timer's owner.
// Due times are start_time plus period on the clock of OrchUptime, so creation, checks and waits
// must all read that clock. TimerCheck fires what is due, while TimerNextWait and TimerGetMinWait
// tell an event loop how long it may sleep. The manager at the end adds no timers of its own and
// only lists this shared state for queries.
Timer_s *g_timers = nullptr; // newest first

const int kMaxWaitMs = 5000;

// Test builds run the timer clock this many times faster than real time.
long g_scale = 1;

// Real milliseconds until the timer clock has moved on by left seconds.
int real_wait_ms(long left) {
  // With a scale of 10, 3 seconds left are 3000 / 10 = 300 ms. The result is at least 1, so a
  // timer not yet due never yields a wait of 0.
  long ms = left * 1000L / g_scale;
  return ms > 0 ? static_cast<int>(ms) : 1;
}

void free_timer(Timer_s *t) {
  std::free(t->owner);
  std::free(t);
}

// Ids are unique neither across owners nor within one, so this finds the newest timer with the id,
// whoever owns it.
Timer_s *first_with_id(int32_t id) {
  if (id <= 0) return nullptr;
  for (Timer_s *t = g_timers; t; t = t->next)
    if (t->timer_id == static_cast<uint32_t>(id)) return t;
  return nullptr;
}

} // namespace

extern "C" {

long OrchUptime(void) {
  // The uptime of sysinfo (whole seconds since boot, rounded up), read
  // without a system call; in a test build with a time scale, that many
  // times faster.
  struct timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  if (g_scale == 1) return static_cast<long>(ts.tv_sec) + (ts.tv_nsec ? 1 : 0);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  // At scale 10 an uptime of 12.345 s becomes 123450 ms and is rounded up to 124.
  long long scaled = ms * g_scale;
  return static_cast<long>(scaled / 1000 + (scaled % 1000 ? 1 : 0));
}

// Start times are stored in scaled seconds. Set the scale before creating timers, or old start
// times are compared with a different clock.
void TimerSetScale(long scale) { g_scale = scale >= 1 && scale <= 1000 ? scale : 1; }

long TimerScale(void) { return g_scale; }

// Doesn't look for an existing timer with the same owner and id: a second call adds a second
// timer. The period is cut to whole seconds, so 1999 ms becomes 1 s, and a one-shot timer below
// 1000 ms is due at the next check.
uint32_t TimerCreate(const char *owner, uint32_t id, int32_t period_ms, uint32_t periodic) {
  if (!owner || period_ms < 0) return 1;
  Timer_s *t = static_cast<Timer_s *>(std::calloc(1, sizeof(Timer_s)));
  if (!t) return 1;
  t->owner = strdup(owner);
  if (!t->owner) {
    std::free(t);
    return 1;
  }
  t->period = period_ms / 1000;
  // A periodic timer of 0 s would fire on every turn and spin the loop.
  if (periodic && t->period < 1) t->period = 1;
  t->start_time = static_cast<int32_t>(OrchUptime());
  t->timer_id = id;
  t->periodic = periodic;
  t->next = g_timers;
  g_timers = t;
  return 0;
}

// Unlinks the newest match only. Walking by pointer to the link lets the head be removed like any
// other entry.
uint32_t TimerDelete(const char *owner, uint32_t id) {
  if (!owner) return 1;
  for (Timer_s **pp = &g_timers; *pp; pp = &(*pp)->next) {
    if ((*pp)->timer_id == id && std::strcmp((*pp)->owner, owner) == 0) {
      Timer_s *t = *pp;
      *pp = t->next;
      free_timer(t);
      return 0;
    }
  }
  return 1;
}

// Returns 1 if at least one timer fired, else 0. The link pointer moves on only past timers that
// stay; after a removal it already leads to the next one.
int32_t TimerCheck(void) {
  int32_t now = static_cast<int32_t>(OrchUptime());
  int32_t fired = 0;
  for (Timer_s **pp = &g_timers; *pp;) {
    Timer_s *t = *pp;
    if (now < t->start_time + t->period) {
      pp = &t->next;
      continue;
    }
    uint32_t id = t->timer_id;
    // The event is sent before the timer can be freed, because it is given t->owner.
    EMgrSendEvent(EVT_TIMER_EXPIRED, EVT_PRIORITY_NORMAL, TIMER_MANAGER_INSTANCE, t->owner, &id, sizeof id);
    t->tick_count++;
    fired = 1;
    if (t->periodic) {
      // Restarts from now and not from the missed due time, so a late timer fires once. With
      // period 5 and start 100, a check at 112 fires it and sets the next expiry to 117.
      t->start_time = now;
      pp = &t->next;
    } else {
      *pp = t->next;
      free_timer(t);
    }
  }
  return fired;
}

// Unlike TimerNextWait, this fires due timers first. It then reports 0, so that the caller handles
// the new events before it sleeps.
uint32_t TimerGetMinWait(int *wait_ms) {
  int32_t now = static_cast<int32_t>(OrchUptime());
  int wait = kMaxWaitMs;
  if (TimerCheck()) {
    wait = 0;
  } else {
    for (Timer_s *t = g_timers; t; t = t->next) {
      long left = static_cast<long>(t->start_time) + t->period - now;
      if (left > 0 && real_wait_ms(left) < wait) wait = real_wait_ms(left);
    }
  }
  if (wait_ms) *wait_ms = wait;
  return 0;
}

int TimerNextWait(void) {
  long now = OrchUptime();
  int wait = kMaxWaitMs;
  for (Timer_s *t = g_timers; t; t = t->next) {
    long left = static_cast<long>(t->start_time) + t->period - now;
    // A due timer settles the answer, as no wait can be shorter.
    if (left <= 0) return 0;
    if (real_wait_ms(left) < wait) wait = real_wait_ms(left);
  }
  return wait;
}

// A one-shot timer is freed as it fires, so its count is never seen above 0; the count is of use
// for periodic timers.
uint32_t TimerTickCount(int32_t id) {
  Timer_s *t = first_with_id(id);
  return t ? t->tick_count : 0;
}

// Negative when the timer is overdue. 0 means either due now or no such timer.
int32_t TimerLeft(int32_t id) {
  Timer_s *t = first_with_id(id);
  if (!t) return 0;
  return t->start_time + t->period - static_cast<int32_t>(OrchUptime());
}

Timer_s *TimerGetList(void) { return g_timers; }

void TimerFreeAll(void) {
  while (g_timers) {
    Timer_s *t = g_timers;
    g_timers = t->next;
    free_timer(t);
  }
}

} // extern "C"

namespace {

uint32_t TimerStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

void add_item(Instance_s *inst, UIKeyList_s *response, int n, const char *field, const std::string &value) {
  std::string key = "timer" + std::to_string(n) + "." + field;
  QueryAddToResponse(inst->name, response, key.c_str(), value.c_str());
}

// Without a usable id all timers are listed under timer0, timer1 and so on. With one, only the
// newest match is given, without start_time and tick_count; an id that matches nothing gives an
// empty answer and still returns 0.
uint32_t TimerQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "list") != 0) return 1;
  char *end = nullptr;
  long id = value && *value ? std::strtol(value, &end, 10) : 0;
  // A missing value leaves end null. That, trailing text such as "12x" and numbers outside the
  // positive 32-bit range all select the full list.
  if (!end || *end != '\0' || id <= 0 || id > 0x7fffffffL) id = 0;
  long now = OrchUptime();
  int n = 0;
  for (Timer_s *t = id ? first_with_id(static_cast<int32_t>(id)) : g_timers; t; t = t->next) {
    add_item(inst, response, n, "module_id", t->owner);
    add_item(inst, response, n, "timer_id", std::to_string(t->timer_id));
    if (!id) add_item(inst, response, n, "start_time", std::to_string(t->start_time));
    add_item(inst, response, n, "period", std::to_string(t->period));
    if (!id) add_item(inst, response, n, "tick_count", std::to_string(t->tick_count));
    // Signed: a timer due but not yet fired shows how late it is.
    add_item(inst, response, n, "left", std::to_string(static_cast<long>(t->start_time) + t->period - now));
    n++;
    if (id) break;
  }
  return 0;
}

} // namespace

extern "C" Manager_s *CreateTimerOrch(void) {
  Manager_s *mgr = OrchAllocate("tmrmgr");
  if (!mgr) return nullptr;
  mgr->StartInst = TimerStart;
  mgr->QueryHnd = TimerQuery;
  return mgr;
}
