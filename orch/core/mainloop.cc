// The single-threaded select loop of orch.
#include <sys/select.h>

#include <cstring>

#include "event.h"
#include "exec.h"
#include "log.h"
#include "mainloop.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "timer.h"

namespace {

// Records held back by a full controller queue are retried this often.
const int kHeldRecordRetryMs = 20;

// One above the highest descriptor in the set, so select looks at no more
// words than it must.
int descriptors_to_watch(const fd_set *set) {
  // A set is an array of words, bit n of the set bit n % width of word n / width.
  constexpr int kWidth = 8 * sizeof(unsigned long);
  unsigned long words[FD_SETSIZE / kWidth];
  static_assert(sizeof words == sizeof(fd_set), "fd_set layout");
  std::memcpy(words, set, sizeof words);
  for (int w = FD_SETSIZE / kWidth - 1; w >= 0; w--)
    if (words[w]) return w * kWidth + (kWidth - __builtin_clzl(words[w]));
  return 0;
}

} // namespace

extern "C" void MainLoop(void) {
  int events_pending = 1;
  int pre_select_wait = 2000;
  int highest = 1024;
  fd_set read_set, second, third;
  FD_ZERO(&second);
  FD_ZERO(&third);
  for (;;) {
    int timer_wait = 0;
    TimerGetMinWait(&timer_wait);
    for (;;) {
      ChildReaperDispatch();
      FD_ZERO(&read_set);
      if (giUIFileDesc >= 0 && giUIFileDesc < FD_SETSIZE) FD_SET(giUIFileDesc, &read_set);
      CallAllOrchPreSelect(&read_set, &second, &third, &highest, &pre_select_wait);
      if (pre_select_wait < timer_wait) timer_wait = pre_select_wait;
      if (PCFlushRecords() && timer_wait > kHeldRecordRetryMs) timer_wait = kHeldRecordRetryMs;
      // After a datagram the select itself shows whether another one waits:
      // it returns at once then, and otherwise sleeps only as long as no
      // event is queued and no timer is due.
      int wait = events_pending ? 0 : timer_wait;
      struct timeval tv;
      tv.tv_sec = wait / 1000;
      tv.tv_usec = (wait % 1000) * 1000;
      int n = select(descriptors_to_watch(&read_set), &read_set, nullptr, nullptr, &tv);
      if (n < 0) break;
      if (giUIFileDesc >= 0 && giUIFileDesc < FD_SETSIZE && FD_ISSET(giUIFileDesc, &read_set)) {
        OrchLog(7, "Processing Message\n");
        ProcessMessage(giUIFileDesc);
        // Queued datagrams are served back to back, before any event or
        // timer; what the handlers queued, or time that passed, shortens
        // the next wait.
        events_pending = events_pending || EMgrEventsPending();
        timer_wait = TimerNextWait();
        continue;
      }
      CallAllOrchPostSelect(&read_set, &second, &third);
      break;
    }
    ChildReaperDispatch();
    events_pending = EMgrProcessNextEvent();
  }
}
