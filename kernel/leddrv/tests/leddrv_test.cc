// The LED driver loaded over the simulated GPIO block: pins, blink timing in
// ticks, the ioctl table with its refusals, and the button files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kl_chardev.h"
#include "kl_fault.h"
#include "kl_gpio.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_proc.h"
#include "kl_timer.h"
#include "leddrv.h"

namespace {

constexpr unsigned kResetPin = 34, kWpsPin = 33, kWlanPin = 1;

// Active-low board: a pin at 0 is a lit LED.
bool lit(unsigned gpio) { return kl_gpio_sim_level(gpio) == 0; }

// rq is taken by value, so the driver gets the address of this call's own copy and a table row can
// be reused unchanged.
long ioctl(unsigned cmd, LedIoctl_s rq) { return kl_dev_ioctl("led", cmd, (unsigned long)&rq); }
// Field order in these helpers is led, peer, value, interval, on, off.
LedIoctl_s led(int id) { return LedIoctl_s{id, 0, 0, 0, 0, 0}; }
LedIoctl_s on_off(int id, int on, int off) { return LedIoctl_s{id, 0, 0, 0, on, off}; }
LedIoctl_s interval(int id, int ms) { return LedIoctl_s{id, 0, 0, ms, 0, 0}; }
LedIoctl_s colour(int id, int v) { return LedIoctl_s{id, 0, v, 0, 0, 0}; }

std::string read_proc(const char *path) {
  char *t = kl_proc_read(path);
  std::string s = t ? t : "<none>";
  free(t);
  return s;
}

// Loads the driver afresh for each test and unloads it afterwards, so a test starts from the load
// state and fails if its unload leaves anything behind.
class Leddrv : public ::testing::Test {
 protected:
  void SetUp() override {
    kl_fault_clear();
    kl_log_clear();
    kl_gpio_sim_reset();
    // Buttons are active low too; they are set to 1 before the load so that none reads as pressed.
    for (unsigned p : {kResetPin, kWpsPin, kWlanPin}) kl_gpio_sim_drive(p, 1);  // released
    ASSERT_EQ(LedInit(), 0);
  }
  void TearDown() override {
    LedExit();
    EXPECT_STREQ(kl_leftovers(), "");
    EXPECT_GE(kl_log_find("<6>led: misc_deregister successfully\n"), 0);
  }
  // Runs blink ticks until gpio changes; answers how many ticks it held.
  int held(unsigned gpio) {
    // Gives a full phase only when called right after an edge; otherwise it counts just the rest
    // of the running phase. Answers -1 when nothing changes within 9999 ticks.
    bool start = lit(gpio);
    for (int n = 1; n < 10000; n++) {
      kl_clock_advance(LED_TICK_MS);
      if (lit(gpio) != start) return n;
    }
    return -1;
  }
  void to_edge(unsigned gpio) { held(gpio); }
};

TEST_F(Leddrv, LoadLightsOnlyPowerLedOnItsSecondPin) {
  EXPECT_TRUE(lit(47));
  for (unsigned p : {11u, 8u, 49u, 10u, 3u, 12u}) EXPECT_FALSE(lit(p)) << p;
  EXPECT_EQ(kl_gpio_readl(KL_GPIO_SETUP_A), 0xF0u);
  EXPECT_EQ(kl_gpio_readl(KL_GPIO_SETUP_B) & (3u << 26), 0u);
  // Outputs 3, 8, 10, 11, 12 and 47, 49; buttons 1, 33, 34 inputs.
  EXPECT_EQ(kl_gpio_readl(KL_GPIO_DIR_LO), (1u << 3) | (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12));
  // Pins from 32 up sit in the high word: 47 is bit 15 and 49 is bit 17. Buttons 33 and 34 would
  // be bits 1 and 2, which must stay 0 as inputs.
  EXPECT_EQ(kl_gpio_readl(KL_GPIO_DIR_HI), (1u << 15) | (1u << 17));
  EXPECT_EQ(kl_dev_mode("led"), 0600);
  for (uint32_t i = 0; i < stLedDriver.count; i++) EXPECT_EQ(stLedDriver.leds[i]->flags & LED_FLAG_BLINK, 0u);
  EXPECT_EQ(kl_log_count(), 0);  // register traces are off at load
}

// A phase lasts its time divided by 10 ms, plus one tick: 500 ms gives 50 + 1 = 51 and 250 ms
// gives 26. With interval 5 the lit time becomes 10 ms, so 1 + 1 = 2 ticks, while the dark time
// stays 5 ms, which divides to 0 and leaves 1 tick.
TEST_F(Leddrv, BlinkTimingInTicks) {
  struct Case {
    const char *name;
    unsigned cmd;
    LedIoctl_s rq;
    int lit_ticks, dark_ticks;
  } cases[] = {
      {"on 500 off 250", LEDIOC_SET_ON_OFF_INTERVAL, on_off(7, 500, 250), 51, 26},
      {"interval 5: lit raised to 10 ms", LEDIOC_SET_INTERVAL, interval(7, 5), 2, 1},
      {"interval 100", LEDIOC_SET_INTERVAL, interval(7, 100), 11, 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Interval 0 stops the blink of the previous row, so each row starts from a steady LED and its
    // first edge is the one that lights it.
    ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 0)), 0);
    ASSERT_EQ(ioctl(c.cmd, c.rq), 0);
    to_edge(3);
    for (int round = 0; round < 2; round++) {
      ASSERT_TRUE(lit(3));
      EXPECT_EQ(held(3), c.lit_ticks);
      ASSERT_FALSE(lit(3));
      EXPECT_EQ(held(3), c.dark_ticks);
    }
  }
  // A new, shorter time cuts the running phase short; a longer one waits.
  ASSERT_EQ(ioctl(LEDIOC_SET_ON_OFF_INTERVAL, on_off(7, 500, 500)), 0);
  // Both phases are equally long here, so it does not matter which one this edge begins.
  to_edge(3);
  kl_clock_advance(10 * LED_TICK_MS);
  ASSERT_EQ(ioctl(LEDIOC_SET_ON_OFF_INTERVAL, on_off(7, 100, 100)), 0);
  // Ten ticks into a 51-tick phase, 41 would be left. The new 100 ms time leaves 100 / 10 + 1 = 11
  // ticks, counted from the request.
  EXPECT_EQ(held(3), 11);
}

TEST_F(Leddrv, SwitchingDuringBlinkDecidesFinalState) {
  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 50)), 0);
  EXPECT_EQ(ioctl(LEDIOC_OFF, led(7)), 0);
  int toggles = 0;
  bool before = lit(3);
  // At 50 ms a phase is 6 ticks, so 40 ticks hold about six changes, well above the three asked
  // for below.
  for (int i = 0; i < 40; i++) {
    kl_clock_advance(LED_TICK_MS);
    toggles += lit(3) != before;
    before = lit(3);
  }
  EXPECT_GT(toggles, 3);  // OFF did not stop the blink
  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 0)), 0);
  // The OFF sent during the blink only shows now: it chose the state the LED takes when the blink
  // stops.
  EXPECT_FALSE(lit(3));
  kl_clock_advance(100);
  EXPECT_FALSE(lit(3));

  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 50)), 0);
  EXPECT_EQ(ioctl(LEDIOC_ON, led(7)), 0);
  kl_clock_advance(130);
  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 0)), 0);
  EXPECT_TRUE(lit(3));

  // Stopping a blink that never started answers 0 and keeps the steady state.
  EXPECT_EQ(ioctl(LEDIOC_SET_ON_OFF_INTERVAL, on_off(14, 0, 0)), 0);
  EXPECT_FALSE(lit(12));
  EXPECT_EQ(LedBlink(14, 0), 0);
}

TEST_F(Leddrv, TwoPinLedPicksPinByValue) {
  EXPECT_EQ(ioctl(LEDIOC_OFF, led(0)), 0);
  EXPECT_FALSE(lit(11));
  EXPECT_FALSE(lit(47));
  // LED 0 has two pins: value 2 lights pin 11 and value 6 lights pin 47. ON does not clear the
  // other pin, whereas OFF clears both.
  EXPECT_EQ(ioctl(LEDIOC_ON, colour(0, 2)), 0);
  EXPECT_TRUE(lit(11));
  EXPECT_FALSE(lit(47));
  EXPECT_EQ(ioctl(LEDIOC_ON, colour(0, 6)), 0);  // no OFF between: both lit
  EXPECT_TRUE(lit(11));
  EXPECT_TRUE(lit(47));
  EXPECT_EQ(ioctl(LEDIOC_OFF, led(0)), 0);
  EXPECT_FALSE(lit(11));
  EXPECT_FALSE(lit(47));
}

TEST_F(Leddrv, IoctlRefusals) {
  // LED 7 has to be blinking for the first two rows to be refused; LED 14 stays steady as the
  // contrast.
  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(7, 100)), 0);
  struct Case {
    const char *name;
    unsigned cmd;
    LedIoctl_s rq;
    long want;
  } cases[] = {
      {"link enable while blinking", LEDIOC_LINK_ENABLE, led(7), -1},
      {"link disable while blinking", LEDIOC_LINK_DISABLE, led(7), -1},
      {"link enable steady", LEDIOC_LINK_ENABLE, led(14), 0},
      {"link disable steady", LEDIOC_LINK_DISABLE, led(14), 0},
      {"unsupported number", LEDIOC_UNSUPPORTED, led(7), -1},
      {"unknown led first", LEDIOC_ON, led(99), -1},
      {"outside the table", 0x40184509u, led(7), -1},
      {"sync to missing peer", LEDIOC_SYNC_BLINK, LedIoctl_s{7, 99, 0, 0, 0, 0}, -1},
      {"sync from steady led", LEDIOC_SYNC_BLINK, LedIoctl_s{14, 7, 0, 0, 0, 0}, 0},
  };
  // The rows share one loaded driver and run in order. Link disable on 14 comes after link enable,
  // and the flag check below depends on that.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ioctl(c.cmd, c.rq), c.want);
  }
  // Flags: disable set LINK_OFF on 14, enable cleared it again first.
  LedState_s *r14 = nullptr;
  SelectLedId(14, &r14);
  ASSERT_NE(r14, nullptr);
  EXPECT_EQ(r14->flags & LED_FLAG_LINK_OFF, LED_FLAG_LINK_OFF);
  // The sync row from steady LED 14 answered 0, yet it must not have set 14 blinking.
  EXPECT_EQ(r14->flags & LED_FLAG_BLINK, 0u);

  // User memory: -14 when the command's own size is not reachable, -1 when
  // the 24-byte record is not.
  LedIoctl_s rq = led(7);
  kl_user_fault(&rq, sizeof(rq));
  EXPECT_EQ(kl_dev_ioctl("led", LEDIOC_ON, (unsigned long)&rq), -14);
  EXPECT_EQ(kl_dev_ioctl("led", 0x00004501u, (unsigned long)&rq), -1);  // no direction bit
  // Lifted before the last two calls: the size-0 command must be able to read the record, so that
  // its -1 comes from the refused number.
  kl_user_fault_clear();
  EXPECT_EQ(kl_dev_ioctl("led", LEDIOC_ON, 0), -14);
  // Size 0 passes the first check; the record is read and the number refused.
  EXPECT_EQ(kl_dev_ioctl("led", 0x40004501u, (unsigned long)&rq), -1);

  LedState_s *out = nullptr;
  EXPECT_EQ(SelectLedId(99, &out), 6);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LedBlink(99, 100), -1);
}

TEST_F(Leddrv, SyncBlinkTogglesInStep) {
  // The peer must be switched on first, since sync passes over a peer whose ON bit is clear, as
  // the end of this test shows.
  ASSERT_EQ(ioctl(LEDIOC_ON, led(14)), 0);
  ASSERT_EQ(ioctl(LEDIOC_SET_ON_OFF_INTERVAL, on_off(7, 200, 100)), 0);
  // Lets LED 7 run 7 ticks first, so that the peer joins a blink already under way.
  kl_clock_advance(70);
  kl_log_clear();
  ASSERT_EQ(ioctl(LEDIOC_SYNC_BLINK, LedIoctl_s{7, 14, 0, 0, 0, 0}), 0);
  EXPECT_STREQ(kl_log_line(0), "[leddrv] syncing led blink: 7 <---> 14\n");
  to_edge(3);
  // One cycle is 21 lit and 11 dark ticks, 32 together, so 60 ticks compare the pins over more
  // than one whole cycle.
  for (int i = 0; i < 60; i++) {
    kl_clock_advance(LED_TICK_MS);
    ASSERT_EQ(lit(3), lit(12)) << "tick " << i;
  }
  // A peer whose ON bit is clear is left alone.
  ASSERT_EQ(ioctl(LEDIOC_SET_INTERVAL, interval(14, 0)), 0);
  ASSERT_EQ(ioctl(LEDIOC_OFF, led(14)), 0);
  ASSERT_EQ(ioctl(LEDIOC_SYNC_BLINK, LedIoctl_s{7, 14, 0, 0, 0, 0}), 0);
  kl_clock_advance(500);
  EXPECT_FALSE(lit(12));
}

TEST_F(Leddrv, ButtonFiles) {
  EXPECT_EQ(read_proc("/proc/driver/hwreset"), "0");
  EXPECT_EQ(read_proc("/proc/driver/dectbutton"), "<none>");  // no DECT button on this board
  EXPECT_EQ(kl_proc_mode("/proc/driver/wpsbutton") & 0777, 0444);
  EXPECT_EQ(kl_proc_write("/proc/driver/hwreset", "1", 1), -KL_EIO);
  kl_gpio_sim_drive(kResetPin, 0);
  kl_gpio_sim_drive(kWlanPin, 0);
  EXPECT_EQ(read_proc("/proc/driver/hwreset"), "1");
  EXPECT_EQ(read_proc("/proc/driver/wlanbutton"), "1");
  EXPECT_EQ(read_proc("/proc/driver/wpsbutton"), "0");
  char page[8] = {};
  int eof = 0;
  EXPECT_EQ(GpioReadProc(page, 0, 8, &eof, LED_BUTTON_RESET), 1);
  EXPECT_EQ(page[0], '1');
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(GpioReadProc(page, 1, 8, &eof, LED_BUTTON_RESET), 0);  // past the character
  // A button type the board lacks still yields one character, '0', although it has no /proc file.
  EXPECT_EQ(GpioReadProc(page, 0, 8, &eof, LED_BUTTON_DECT), 1);
  EXPECT_EQ(page[0], '0');
}

TEST_F(Leddrv, RegisterTraceFollowsSwitches) {
  eTraceDetailLevel = 0x10;
  ASSERT_EQ(ioctl(LEDIOC_ON, led(7)), 0);
  EXPECT_STREQ(kl_log_line(0), "qel-log: <led> GPIOUnset: Gpio bit: 3");
  EXPECT_GE(kl_log_find("qel-log: <led> GPIOUnset: Reg updated val: 0x"), 0);
  kl_log_clear();
  bTraceDisabled[118] = 1;
  ASSERT_EQ(ioctl(LEDIOC_OFF, led(7)), 0);
  EXPECT_EQ(kl_log_count(), 0);
  bTraceDisabled[118] = 0;
  // 300 is 0x12C, in which bit 0x10 is clear, and the trace must still appear: a test for that bit
  // alone would fail here.
  eTraceDetailLevel = 300;
  ASSERT_EQ(ioctl(LEDIOC_ON, led(7)), 0);
  EXPECT_GT(kl_log_count(), 0);
  eTraceDetailLevel = 2;
}

// Stands outside the fixture because LedInit has to fail here, while SetUp demands that it
// succeeds.
TEST(LeddrvLoad, BusyMinorAndAllocationFailure) {
  kl_gpio_sim_reset();
  kl_log_clear();
  // Only the minor number clashes with the LED device; the name differs.
  kl_miscdev other = {151, "other", 0600, nullptr, nullptr};
  ASSERT_EQ(kl_misc_register(&other), 0);
  EXPECT_EQ(LedInit(), -16);
  EXPECT_GE(kl_log_find("led: can't misc_register\n"), 0);
  // Freed so that the next load gets past registration and fails on memory instead.
  kl_misc_deregister(&other);
  kl_fault_arm("kmalloc", 3, 1);
  EXPECT_EQ(LedInit(), -12);
  kl_fault_clear();
  // No LedExit follows a failed load, so LedInit itself must have removed the files and the
  // device.
  EXPECT_STREQ(kl_leftovers(), "");
}

}  // namespace
