// Timers against the clock: periodic ticks follow elapsed seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_internal.h"
#include "event.h"
#include "exec.h"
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

// A time scale runs the timer clock faster: a 30 s timer at scale 100
// fires long before its real 30 s, and the loop's wait shrinks with it.
TEST(Timers, TimeScaleSpeedsTheClock) {
  OrchResetForTests();
  ASSERT_EQ(OrchAddToList(CreateCoreOrch()), 0u);
  StartAllManagers();
  TimerSetScale(0);
  EXPECT_EQ(TimerScale(), 1);
  TimerSetScale(100);
  EXPECT_EQ(TimerScale(), 100);
  ASSERT_EQ(TimerCreate("core-0", 3, 30000, 0), 0u);
  EXPECT_LE(TimerNextWait(), 300);
  EXPECT_GT(TimerLeft(3), 28);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (TimerGetList() && std::chrono::steady_clock::now() < until) {
    int wait = 0;
    TimerGetMinWait(&wait);
    while (EMgrProcessNextEvent()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::max(wait, 1), 100)));
  }
  EXPECT_EQ(TimerGetList(), nullptr);
  TimerSetScale(1);
  OrchResetForTests();
}

// Records: the longest so far, or any command of a second or more.
TEST(TimedCommand, RecordsSlowAndLongest) {
  char tmpl[] = "/tmp/orchtimesXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  mkdir((root + "/var").c_str(), 0755);
  setenv("GW_ROOT", root.c_str(), 1);
  ExecTimedCommand("a.c", 1, "true");      // the first is the longest so far
  ExecTimedCommand("b.c", 2, "sleep 1.4"); // longest, and slow
  ExecTimedCommand("c.c", 3, "sleep 1");   // slow, not the longest
  ExecTimedCommand("d.c", 4, "true");      // neither
  std::ifstream in(root + "/var/exec_cmd.times");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" 'true' a.c[1]"), std::string::npos);
  EXPECT_LT(std::atoi(lines[0].c_str()), 1000);
  EXPECT_NE(lines[1].find(" 'sleep 1.4' b.c[2]"), std::string::npos);
  EXPECT_NE(lines[2].find(" 'sleep 1' c.c[3]"), std::string::npos);
  EXPECT_GE(std::atoi(lines[2].c_str()), 1000);
  EXPECT_LT(std::atoi(lines[2].c_str()), std::atoi(lines[1].c_str()));
  std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace
