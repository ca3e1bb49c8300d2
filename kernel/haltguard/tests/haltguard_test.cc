// The reboot countdown on the user-space kernel layer: what arms it, when the
// restart comes, and that unloading cancels it.
#include <gtest/gtest.h>

#include <string>

#include "haltguard.h"
#include "kl_chardev.h"
#include "kl_fault.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_proc.h"
#include "kl_restart.h"
#include "kl_umh.h"

namespace {

// Loads the driver afresh for each test and unloads it afterwards; loaded turns false when a test
// has already unloaded it, so TearDown does not do so twice.
class Countdown : public ::testing::Test {
 protected:
  bool loaded = false;
  void SetUp() override {
    kl_log_clear();
    kl_restart_reset();
    kl_umh_reset();
    ASSERT_EQ(0, ShutDownInit());
    loaded = true;
  }
  void TearDown() override {
    if (loaded) ShutdownExit();
    // Checked after the unload, so anything ShutdownExit failed to release fails the test.
    EXPECT_STREQ("", kl_leftovers());
    kl_fault_clear();
    kl_log_clear();
  }
  static long write(const std::string &text) {
    return kl_proc_write(HALTGUARD_PROC, text.data(), text.size());
  }
};

TEST_F(Countdown, StartTimerRestartsAfterTenSeconds) {
  EXPECT_EQ(0200, kl_proc_mode(HALTGUARD_PROC));
  EXPECT_EQ(nullptr, kl_proc_read(HALTGUARD_PROC));  // write-only
  const unsigned long armed_at = kl_jiffies();
  // The 11 letters and the newline: the write reports all 12 bytes as consumed.
  EXPECT_EQ(12, write("start_timer\n"));
  EXPECT_GE(kl_log_find("reboot timer started 10 secs remain!\n"), 0);
  // The test clock runs at one jiffy per millisecond, so 9999 stops one tick short of the
  // 10-second expiry.
  kl_clock_advance(9999);
  EXPECT_EQ(0, kl_restart_count());
  kl_clock_advance(1);
  EXPECT_EQ(1, kl_restart_count());
  EXPECT_EQ(armed_at + 10000, kl_restart_last_jiffies());
  EXPECT_GE(kl_log_find("Safe shutdown countdown expired RebootCountDownHandler called!\n"), 0);
  kl_clock_advance(20000);  // one restart, no re-arming
  EXPECT_EQ(1, kl_restart_count());
}

TEST_F(Countdown, OnlyTheFirstElevenBytesDecide) {
  // The 71-byte text runs past the 32 bytes the driver copies yet still arms, while "start_time"
  // is one letter short and meets a zero byte instead of the "r".
  struct Case { std::string text; bool arms; } cases[] = {
      {"start_timer", true},
      {"start_timer\n", true},
      {"start_timerXYZ and more", true},
      {"start_timer" + std::string(60, 'x'), true},
      {std::string("start_timer\0", 12), true},
      {"start_time", false},
      {"start_time\n", false},
      {"Start_timer\n", false},
      {" start_timer", false},
      {"stop\n", false},
      {"", false},
      {std::string(100, 'a'), false},
  };
  for (const Case &c : cases) {
    kl_restart_reset();
    kl_log_clear();
    EXPECT_EQ(static_cast<long>(c.text.size()), write(c.text));
    EXPECT_EQ(c.arms, kl_timer_pending(&stRebootTimer) != 0) << c.text;
    // Running out the full countdown also fires an armed timer, so the next case starts with none
    // pending.
    kl_clock_advance(10000);
    EXPECT_EQ(c.arms ? 1 : 0, kl_restart_count()) << c.text;
  }
}

TEST_F(Countdown, UnreadableWriterBufferDoesNothing) {
  char text[] = "start_timer\n";
  kl_user_fault(text, sizeof(text));
  // The write still reports its full size, 13 with the terminating zero, although nothing could be
  // read.
  EXPECT_EQ(static_cast<long>(sizeof(text)), kl_proc_write(HALTGUARD_PROC, text, sizeof(text)));
  kl_user_fault_clear();
  EXPECT_FALSE(kl_timer_pending(&stRebootTimer));
}

TEST_F(Countdown, SecondStartMovesTheRestart) {
  const unsigned long first = kl_jiffies();
  write("start_timer\n");
  kl_clock_advance(5000);
  write("start_timer\n");
  // This reaches 14999 ms after the first start, well past its original expiry at 10000, so a
  // restart here would mean the second write had not moved the timer.
  kl_clock_advance(9999);
  EXPECT_EQ(0, kl_restart_count());
  kl_clock_advance(1);
  EXPECT_EQ(1, kl_restart_count());
  EXPECT_EQ(first + 15000, kl_restart_last_jiffies());
}

TEST_F(Countdown, UnloadCancelsTheCountdown) {
  write("start_timer\n");
  kl_clock_advance(9000);
  ShutdownExit();
  loaded = false;
  EXPECT_GE(kl_log_find("ShutdownExit: module exited\n"), 0);
  EXPECT_EQ(-1, kl_proc_mode(HALTGUARD_PROC));
  // The expiry would have come 1000 ms after the unload; going far beyond it shows the timer was
  // really deleted.
  kl_clock_advance(20000);
  EXPECT_EQ(0, kl_restart_count());
}

TEST_F(Countdown, SafeShutDownArmsAndRunsRebootProgram) {
  // A nonzero result shows that SafeShutDown hands back what the helper returned.
  kl_umh_set_result(3);
  EXPECT_EQ(3, SafeShutDown());
  EXPECT_EQ(1, kl_umh_count());
  EXPECT_STREQ("/sbin/reboot", kl_umh_last_path());
  EXPECT_STREQ("/sbin/reboot", kl_umh_last_argv());
  EXPECT_STREQ("HOME=/ TERM=linux PATH=/sbin:/bin:/usr/sbin:/usr/bin", kl_umh_last_envp());
  kl_clock_advance(10000);
  EXPECT_EQ(1, kl_restart_count());
  // a helper that cannot be prepared still leaves the countdown running
  kl_fault_arm("umh_setup", 1, 1);
  EXPECT_EQ(0, SafeShutDown());
  // The count stays at 1 because the failed setup returns before anything is executed.
  EXPECT_EQ(1, kl_umh_count());
  kl_clock_advance(10000);
  EXPECT_EQ(2, kl_restart_count());
}

// Does without the fixture because the fault has to be armed before ShutDownInit, which SetUp
// would already have called.
TEST(CountdownLoad, MissingProcEntryStillLoads) {
  kl_log_clear();
  kl_fault_arm("proc_create", 1, 1);
  EXPECT_EQ(0, ShutDownInit());
  EXPECT_GE(kl_log_find("ShutDownInit: Shutdown driver init\n"), 0);
  EXPECT_GE(kl_log_find("Unable to create /proc/driver/shutdown !\n"), 0);
  EXPECT_EQ(0, kl_proc_live());
  // Unloading must also cope with a proc entry that was never created.
  ShutdownExit();
  EXPECT_STREQ("", kl_leftovers());
  kl_fault_clear();
  kl_log_clear();
}

}  // namespace
