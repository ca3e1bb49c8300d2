// The session retry limit, thread signals, per-session semaphores, the clock.
#include "global_res.h"

#include <signal.h>
#include <time.h>

#include "init.h"
#include "logger.h"

// Keeps the retry limit and the failure counter under one lock, and offers small helpers for
// signals, session semaphores and the clock.
int max_try_time;
pthread_mutex_t try_time_lock = PTHREAD_MUTEX_INITIALIZER;
int inform_retry;

namespace {
constexpr char kLogSource[] = "global_res";
}

int init_try_time() {
  // The lock exists from the start (init_iv sets the limit before this).
  pthread_mutex_lock(&try_time_lock);
  // Only the counter goes back to 0; a limit that was set earlier stays.
  inform_retry = 0;
  pthread_mutex_unlock(&try_time_lock);
  return 0;
}

void set_max_try_time(int n) {
  pthread_mutex_lock(&try_time_lock);
  max_try_time = n;
  pthread_mutex_unlock(&try_time_lock);
}

int get_max_try_time() {
  pthread_mutex_lock(&try_time_lock);
  int n = max_try_time;
  pthread_mutex_unlock(&try_time_lock);
  return n;
}

int post_signal(pthread_t *thread, int sig) {
  if (!thread) return -1;
  return pthread_kill(*thread, sig) == 0 ? 0 : -1;
}

// No thread may be waiting on these semaphores when this runs, as destroying one in use is
// undefined. Starting again at 0 keeps a leftover post from waking a thread of the next session.
int reset_sys_sem() {
  sem_destroy(&SEM_SEND);
  sem_destroy(&SEM_RECV);
  sem_destroy(&SEM_HANDLER_ABORT);
  sem_init(&SEM_SEND, 0, 0);
  sem_init(&SEM_RECV, 0, 0);
  sem_init(&SEM_HANDLER_ABORT, 0, 0);
  return 0;
}

int dev_get_cur_time() {
  time_t now = time(nullptr);
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "current time is %ld\n", static_cast<long>(now));
  return static_cast<int>(now);
}
