// The request lock over the real socket, with its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gw/testtime.h"
#include "orch_fixture.h"
#include "timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A question of another client that the lock refuses (every client may
// ask who holds it).
const Item kAsk = Q("cfgmgr-0:version");

TEST(OrchLock, HeldUntilItExpires) {
  OrchRoot root;
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client a("alice"), b("bob");
  // Refused updates and time-outs leave no lock behind.
  EXPECT_EQ(a.Request({C("msgmgr-0:update", "2000")}).status, 1);
  EXPECT_EQ(a.Request({C("msgmgr-0:lock", "-1")}).status, 1);
  EXPECT_EQ(b.Request({kAsk}).status, 0);

  // A lock of T ms holds at least T ms and lapses within T + 2000 ms (its
  // timer counts whole seconds of uptime). The refusals count only when
  // they came well inside that time; on a slow machine the lock is taken
  // again for twice as long.
  bool checked = false;
  for (int lock_ms = 2000; !checked && lock_ms <= 64000; lock_ms *= 2) {
    SCOPED_TRACE(lock_ms);
    auto start = Clock::now();
    EXPECT_EQ(a.Request({C("msgmgr-0:lock", std::to_string(lock_ms))}).status, 0);
    Answer again = a.Request({C("msgmgr-0:lock", std::to_string(lock_ms))});
    Answer refused = b.Request({kAsk});
    checked = Clock::now() - start < std::chrono::milliseconds(lock_ms - 1000);
    if (checked) {
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(refused.status, 1);
      EXPECT_TRUE(refused.items.empty());
    }
    Answer served;
    EXPECT_TRUE(gw::WaitUntil([&] { return (served = b.Request({kAsk, Q("msgmgr-0:islocked")})).status == 0; },
                              lock_ms + 4000, 100));
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(served.status, 0);
    EXPECT_GE(waited, (lock_ms - 1000) / 1000.0);
    EXPECT_EQ(served.items, (std::vector<std::pair<std::string, std::string>>{{"cfgmgr-0:version", "1.1"},
                                                                               {"msgmgr-0:LockOwner:", ""}}));
  }
  EXPECT_TRUE(checked) << "no request came within the lock's time";

  // Unlock while free: refused, and still no lock.
  EXPECT_EQ(a.Request({C("msgmgr-0:unlock")}).status, 1);
  EXPECT_EQ(b.Request({Q("msgmgr-0:islocked")}).items,
            (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
}

// A time-out the lock cannot take is refused before the held lock is
// touched: it stays with its owner. A lock ends with its owner: one whose
// name the client chose (cli -n), which runs one after another share, each
// with its endpoint open for its own request only, holds through 30 s of
// that name's silence, then the next request of another client frees it.
// orch-probe's timer clock (which the silence is counted on) runs ten times
// faster here.
TEST(OrchLock, RefusedUpdateLeavesTheLockHeldUntilItsOwnerEnds) {
  OrchRoot root;
  setenv(ORCH_TIMER_SCALE_ENV, "10", 1);
  bool started = root.Start(ORCH_PROBE_BIN);
  unsetenv(ORCH_TIMER_SCALE_ENV);
  ASSERT_TRUE(started);
  Client b("bob");
  {
    Client a("alice");
    ASSERT_EQ(a.Request({C("msgmgr-0:lock", "2147482000")}).status, 0);
    for (const char *value : {"-1", "abc", "0", "2147483000", "99999999999"}) {
      SCOPED_TRACE(value);
      Answer refused = a.Request({C("msgmgr-0:update", value)});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.items, (std::vector<std::pair<std::string, std::string>>{
                                   {"refusal", "not a time-out of 1 to 2147482000 milliseconds"}}));
      EXPECT_EQ(b.Request({kAsk}).status, 1);
    }
    Answer held = a.Request({Q("msgmgr-0:islocked")});
    EXPECT_EQ(held.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", "alice"},
                                                                            {"msgmgr-0:TimeOut:", "2147482000"}}));
    EXPECT_EQ(a.Request({C("msgmgr-0:unlock")}).status, 0);
    EXPECT_EQ(b.Request({kAsk}).status, 0);
  }

  // The owner's runs: a lock, then a step. The silence counts from the
  // last; a refusal counts only when it came well inside it.
  for (const Item &step : {C("msgmgr-0:lock", "2147482000"), kAsk}) {
    Client me("me");
    ASSERT_EQ(me.Request({step}).status, 0) << step.key;
  }
  const auto last = Clock::now();
  Answer refused = b.Request({kAsk, Q("msgmgr-0:islocked")});
  if (Clock::now() - last < std::chrono::milliseconds(2000)) {
    EXPECT_EQ(refused.status, 1);
  }
  Answer served;
  EXPECT_TRUE(gw::WaitUntil([&] { return (served = b.Request({kAsk, Q("msgmgr-0:islocked")})).status == 0; },
                            20000, 100));
  EXPECT_GE(Clock::now() - last, std::chrono::milliseconds(2800));
  EXPECT_EQ(served.items, (std::vector<std::pair<std::string, std::string>>{{"cfgmgr-0:version", "1.1"},
                                                                              {"msgmgr-0:LockOwner:", ""}}));
}

// A lock of less than a second, or of a part of one, holds at least the
// milliseconds asked: every request of another client answered within that
// time from the lock's request is refused. It lapses afterwards.
TEST(OrchLock, HeldAtLeastAsLongAsAsked) {
  OrchRoot root;
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client a("alice"), b("bob");
  for (int lock_ms : {500, 1500}) {
    SCOPED_TRACE(lock_ms);
    int inside = 0;
    // On a slow machine no request may come within the time: again.
    for (int round = 0; round < 5 && inside == 0; round++) {
      const auto start = Clock::now();
      ASSERT_EQ(a.Request({C("msgmgr-0:lock", std::to_string(lock_ms))}).status, 0);
      Answer asked;
      EXPECT_TRUE(gw::WaitUntil(
          [&] {
            asked = b.Request({kAsk});
            if (Clock::now() - start < std::chrono::milliseconds(lock_ms)) {
              inside++;
              EXPECT_EQ(asked.status, 1);
            }
            return asked.status == 0;
          },
          lock_ms + 4000, 20));
    }
    EXPECT_GT(inside, 0) << "no request came within the lock's time";
  }
}

} // namespace
