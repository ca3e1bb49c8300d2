#include "qel_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

Qel_Thread::~Qel_Thread() {
  // A thread that nobody will join must not stay joinable for ever.
  if (m_created && !m_joined) pthread_detach(m_thread);
}

qel_ret_t Qel_Thread::create() {
  QEL_TRACE(QEL_MOD_UTILITY, "qel_ret_t Qel_Thread::create()");
  if (m_created && !m_joined) pthread_detach(m_thread);
  int ret = pthread_create(&m_thread, nullptr, &Qel_Thread::thread_enter, this);
  if (ret != 0) {
    // Without its threads the program cannot work at all.
    std::fprintf(stderr, "qel_thread: Assertion `0 == ret' failed.\n");
    std::abort();
  }
  m_created = true;
  m_joined = false;
  return 0;
}

qel_ret_t Qel_Thread::kill() {
  QEL_TRACE(QEL_MOD_UTILITY, "qel_ret_t Qel_Thread::kill()");
  // Raised silently: this code has no trace text of its own.
  if (!m_created) return ERROR_UTILITY_NO_THREAD;
  if (m_joined) return 0;
  return static_cast<qel_ret_t>(pthread_cancel(m_thread));
}

qel_ret_t Qel_Thread::hand_over() {
  QEL_TRACE(QEL_MOD_UTILITY, "qel_ret_t Qel_Thread::hand_over()");
  if (!m_created || m_joined) return 0;
  int ret = pthread_join(m_thread, nullptr);
  if (ret == 0) m_joined = true;
  return static_cast<qel_ret_t>(ret);
}

void* Qel_Thread::thread_enter(void* self) {
  qel_entry(QEL_MOD_UTILITY, "static void* Qel_Thread::thread_enter(void*)");
  static_cast<Qel_Thread*>(self)->job();
  return nullptr;
}

void qel_sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
