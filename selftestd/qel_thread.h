// An object that runs its own job() on a POSIX thread.
#ifndef SELFTESTD_QEL_THREAD_H
#define SELFTESTD_QEL_THREAD_H

#include <pthread.h>

#include "qel_object.h"

// Sleeps the calling thread, resuming after signals.
void qel_sleep_ms(long ms);

class Qel_Thread : public Qel_Object {
 public:
  ~Qel_Thread() override;
  virtual qel_ret_t job() = 0;

  qel_ret_t create();
  qel_ret_t kill();
  qel_ret_t hand_over();
  static void* thread_enter(void* self);

 protected:
  pthread_t m_thread{};
  bool m_created = false;
  // A joined thread's handle may be reused by the system: it is never
  // cancelled or joined again.
  bool m_joined = false;
};

#endif
