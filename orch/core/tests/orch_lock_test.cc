// The request lock over the real socket, with its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

  auto start = Clock::now();
  EXPECT_EQ(a.Request({C("msgmgr-0:lock", "2000")}).status, 0);
  EXPECT_EQ(a.Request({C("msgmgr-0:lock", "2000")}).status, 1);
  Answer refused = b.Request({Q("msgmgr-0:islocked")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.items.empty());
  Answer served;
  while (Clock::now() - start < std::chrono::seconds(6)) {
    served = b.Request({Q("msgmgr-0:islocked")});
    if (served.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(served.status, 0);
  EXPECT_GE(waited, 1.0);
  EXPECT_EQ(served.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));

  // Unlock while free: refused, and still no lock.
  EXPECT_EQ(a.Request({C("msgmgr-0:unlock")}).status, 1);
  EXPECT_EQ(b.Request({Q("msgmgr-0:islocked")}).items,
            (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
}

} // namespace
