// The request lock over the real socket, with its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gw/testtime.h"
#include "orch_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(OrchLock, HeldUntilItExpires) {
  OrchRoot root;
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client a("alice"), b("bob");
  // Refused updates and time-outs leave no lock behind.
  EXPECT_EQ(a.Request({C("msgmgr-0:update", "2000")}).status, 1);
  EXPECT_EQ(a.Request({C("msgmgr-0:lock", "-1")}).status, 1);
  EXPECT_EQ(b.Request({Q("msgmgr-0:islocked")}).status, 0);

  // Lock timers count whole seconds of uptime, so T ms lapse after T - 1000
  // to T ms. The refusals count only when they came well inside that time;
  // on a slow machine the lock is taken again for twice as long.
  bool checked = false;
  for (int lock_ms = 2000; !checked && lock_ms <= 64000; lock_ms *= 2) {
    SCOPED_TRACE(lock_ms);
    auto start = Clock::now();
    EXPECT_EQ(a.Request({C("msgmgr-0:lock", std::to_string(lock_ms))}).status, 0);
    Answer again = a.Request({C("msgmgr-0:lock", std::to_string(lock_ms))});
    Answer refused = b.Request({Q("msgmgr-0:islocked")});
    checked = Clock::now() - start < std::chrono::milliseconds(lock_ms - 1000);
    if (checked) {
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(refused.status, 1);
      EXPECT_TRUE(refused.items.empty());
    }
    Answer served;
    EXPECT_TRUE(gw::WaitUntil([&] { return (served = b.Request({Q("msgmgr-0:islocked")})).status == 0; },
                              lock_ms + 4000, 100));
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(served.status, 0);
    EXPECT_GE(waited, (lock_ms - 1000) / 1000.0);
    EXPECT_EQ(served.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
  }
  EXPECT_TRUE(checked) << "no request came within the lock's time";

  // Unlock while free: refused, and still no lock.
  EXPECT_EQ(a.Request({C("msgmgr-0:unlock")}).status, 1);
  EXPECT_EQ(b.Request({Q("msgmgr-0:islocked")}).items,
            (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
}

} // namespace
