// resetwatch over fake button files in temporary device roots. Three
// watchers run side by side so the whole test takes one reset's time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <signal.h>

#include <string>

#include "ledlib.h"
#include "nvs.h"
#include "toolrun.h"
#include "gw/testkill.h"

namespace {

void SetButton(const std::string &root, const char *state) {
  mkdir((root + "/proc/driver").c_str(), 0755);
  WriteFile(root + "/proc/driver/hwreset", std::string(state) + "\n");
}

std::vector<std::string> Env(const std::string &root) {
  return {"GW_ROOT=" + root, std::string("PATH=") + GW_BIN_DIR + ":" + getenv("PATH")};
}

// Changes the button between two polls of a watcher: stopped while the
// file changes, so the change cannot race a poll.
void Between(toolrun::Bg &watcher, const std::string &root, const char *state) {
  gw::SignalChild(watcher.pid, SIGSTOP);
  SetButton(root, state);
  gw::SignalChild(watcher.pid, SIGCONT);
}

}  // namespace

TEST(Resetwatch, FiveHeldPollsResetAndRestartOthersDoNot) {
  // Held from the start: factory reset of a root with stored data.
  TestRoot held;
  ASSERT_TRUE(held.ok());
  const std::string cfg = "<config><x>1</x></config>";
  ASSERT_GE(ConfigStoreBuffer(cfg.data(), cfg.size()), 0);
  WriteFile(held.path("/var/asd/keep"), "data");
  ASSERT_GE(ASDStore(), 0);
  SetButton(held.dir(), "1");
  std::string restarts = held.path("/var/run/reboot.requests");

  // Released after three polls and held again: the count starts over.
  toolrun::TempDir t1, t2;
  ASSERT_FALSE(t1.path.empty() || t2.path.empty());
  const std::string again = t1.path, late = t2.path;
  for (const std::string &d : {again, late}) {
    mkdir((d + "/var").c_str(), 0755);
    mkdir((d + "/var/run").c_str(), 0755);
    mkdir((d + "/proc").c_str(), 0755);
  }
  SetButton(again, "1");
  toolrun::ReadCounter polls(again + "/proc/driver/hwreset");
  ASSERT_TRUE(polls.ok());

  toolrun::Bg a({Bin("resetwatch")}, held.path("/out"), held.path("/out"), Env(held.dir()));
  toolrun::Bg b({Bin("resetwatch")}, again + "/out", again + "/out", Env(again));
  // No button file yet: waited for every 3 seconds.
  toolrun::Bg c({Bin("resetwatch")}, late + "/out", late + "/out", Env(late));
  ASSERT_TRUE(a.running() && b.running() && c.running());

  ASSERT_TRUE(toolrun::WaitFor([&] { return !c.Output().empty(); }, 5000));
  SetButton(late, "1");
  // b: three held polls, one released, then held again.
  ASSERT_EQ(polls.WaitFor(3, 10000), 3);
  Between(b, again, "0");
  ASSERT_EQ(polls.WaitFor(4, 10000), 4);
  Between(b, again, "1");
  ASSERT_TRUE(toolrun::WaitFor(
      [&] { return b.Output().find("    3\n*** RESET BUTTON PRESSED ***    1\n") != std::string::npos; }, 10000))
      << b.Output();
  Between(b, again, "0");  // long before a fifth held poll

  EXPECT_TRUE(toolrun::WaitFor([&] { return !ReadFile(restarts).empty(); }, 20000));
  // Still held after a restart that returned: the reset repeats at the
  // next poll, not five polls later.
  EXPECT_TRUE(toolrun::WaitFor([&] { return ReadFile(restarts).size() >= 36; }, 20000)) << ReadFile(restarts);
  a.Stop();
  std::string out = a.Output();
  EXPECT_NE(out.find("*** RESET BUTTON PRESSED ***    4\n*** RESET BUTTON PRESSED ***    5\n"
                     "\n\n!!! Resetting to Factory Defaults !!!\n\nThis is NOT a VOIP device\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(restarts).substr(0, 18), "reboot 0x01234567\n");
  // Configuration and archive erased through the flash tool.
  EXPECT_NE(ConfigLoad(held.path("/tmp/cfg.out").c_str()), 0);
  unlink(held.path("/var/asd/keep").c_str());
  ASDLoad();
  struct stat st;
  EXPECT_NE(stat(held.path("/var/asd/keep").c_str(), &st), 0);
  // The board LEDs of the flash set blink.
  for (int led : {0, 1, 2, 7, 14, 21}) {
    int lit = 0, blinking = 0;
    ASSERT_EQ(LEDGetState(led, &lit, &blinking), 0) << led;
    EXPECT_EQ(blinking, 1) << led;
  }

  // b never reached five in a row.
  b.Stop();
  std::string bout = b.Output();
  EXPECT_EQ(bout.find("    5\n"), std::string::npos) << bout;
  EXPECT_NE(stat((again + "/var/run/reboot.requests").c_str(), &st), 0);

  EXPECT_TRUE(toolrun::WaitFor(
      [&] { return c.Output().find("*** RESET BUTTON PRESSED ***    1\n") != std::string::npos; }, 10000));
  c.Stop();
  std::string cout_ = c.Output();
  EXPECT_EQ(cout_.find("fopen() failed for /proc/driver/hwreset!\n"), 0u) << cout_;
}
