// Timers against the clock: periodic ticks follow elapsed seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core_internal.h"
#include "event.h"
#include "orch.h"
#include "timer.h"

namespace {

TEST(Timers, PeriodicTicksFollowSeconds) {
  OrchResetForTests();
  ASSERT_EQ(OrchAddToList(CreateCoreOrch()), 0u);
  StartAllManagers();
  ASSERT_EQ(TimerCreate("core-0", 1, 1000, 1), 0u);
  ASSERT_EQ(TimerCreate("core-0", 2, 200, 1), 0u); // under a second: still once a second at most
  long start = OrchUptime();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3300);
  int turns = 0;
  while (std::chrono::steady_clock::now() < until) {
    int wait = 0;
    TimerGetMinWait(&wait);
    while (EMgrProcessNextEvent()) {
    }
    // A busy loop would spin here; the real loop sleeps for the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::max(wait, 10), 200)));
    turns++;
  }
  long elapsed = OrchUptime() - start;
  EXPECT_GT(turns, 10);
  EXPECT_NEAR(static_cast<long>(TimerTickCount(1)), elapsed, 1);
  EXPECT_LE(static_cast<long>(TimerTickCount(2)), elapsed + 1);
  EXPECT_GE(TimerTickCount(2), 2u);
  OrchResetForTests();
}

} // namespace
