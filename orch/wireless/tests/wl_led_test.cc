// The wireless LED operation over the emulated LED library: the calls it
// makes, read back from the library's call log, and the log lines by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "calllog.h"
#include "gw/testroot.h"
#include "wl_log_tap.h"
#include "ledlib.h"
#include "wl_common.h"

namespace {

std::string &g_log = wltest::TapLog();

class WlLed : public wltest::LogTapTest {
 protected:
  void SetUp() override {
    LogTapTest::SetUp();
    ASSERT_TRUE(root_.ok());
  }
  // The library calls since the last look, "name a b; ..." in order.
  std::string Calls() {
    std::string file = root_.path() + LEDLIB_CALL_LOG;
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    unlink(file.c_str());
    std::string out;
    for (const auto &c : gw::ParseCallLog(s.str())) {
      if (!out.empty()) out += "; ";
      for (size_t i = 0; i < c.argv.size(); i++) out += (i ? " " : "") + c.argv[i];
    }
    return out;
  }
  gw::TestRoot root_{"wl_led_test", {"/var/log"}};
};

TEST_F(WlLed, CallsColoursAndLogLines) {
  struct Case {
    uint32_t led, colour;
    int32_t op, on, off;
    int ret;
    const char *calls;
    const char *log;
  };
  const Case cases[] = {
      // LEDs 7 and 14 light green whatever is asked.
      {14, 2, 0, 0, 0, 0, "LEDTurnOn 14 1", "7:Ledid = LED_WPS | LedColor = GREEN | LedOperation = LED_ON\n"},
      {7, 6, 2, 0, 0, 0, "LEDTurnOn 7 1; LEDBlinkOn 7",
       "7:Ledid = LED_WLAN | LedColor = GREEN | LedOperation = LED_BLINK_ON\n"},
      {24, 2, 0, 0, 0, 0, "LEDTurnOn 24 2", "7:Ledid = LED_WIFIQUALITY | LedColor = RED | LedOperation = LED_ON\n"},
      {8, 6, 0, 0, 0, 0, "LEDTurnOn 8 6", "7:Ledid = LED_WLAN2 | LedColor = AMBER | LedOperation = LED_ON\n"},
      {8, 4, 0, 0, 0, 0, "LEDTurnOn 8 4",
       "7:Ledid = LED_WLAN2 | LedColor = Undefined Color for wireless! | LedOperation = LED_ON\n"},
      {14, 3, 4, 250, 250, 0, "LEDTurnOn 14 1; __LEDSetInterval 14 250 250",
       "7:Ledid = LED_WPS | LedColor = GREEN | LedOperation = LED_BLINK_ON_OFF | LedDurationOn = 250 | "
       "LedDurationOff = 250\n"},
      {14, 2, 1, 0, 0, 0, "LEDBlinkOff 14; LEDTurnOff 14", "7:Ledid = LED_WPS | LedOperation = LED_OFF\n"},
      {8, 5, 3, 0, 0, 0, "LEDBlinkOff 8", "7:Ledid = LED_WLAN2 | LedOperation = LED_BLINK_OFF\n"},
      {14, 2, 7, 0, 0, 1, "", "7:Invalid Led Operation [7]\n"},
      {14, 2, -1, 0, 0, 1, "", "7:Invalid Led Operation [-1]\n"},
      {99, 3, 0, 0, 0, 0, "LEDTurnOn 99 3",
       "7:Ledid = Undefined Led for wireless! | LedColor = BLUE | LedOperation = LED_ON\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.led) + "/" + std::to_string(c.colour) + "/" + std::to_string(c.op));
    g_log.clear();
    EXPECT_EQ(WlLedOperation(nullptr, c.led, c.colour, c.op, c.on, c.off), c.ret);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(g_log, c.log);
  }
}

// The calls reach the emulated LED: the WPS lamp blinks after the running
// pattern and is dark and still after LED_OFF.
TEST_F(WlLed, PatternReachesTheLed) {
  int lit = -1, blinking = -1;
  ASSERT_EQ(WlLedOperation(nullptr, WL_LED_WPS, WL_LED_BLUE, WL_LED_BLINK_ON_OFF, 2000, 1000), 0);
  ASSERT_EQ(LEDGetState(WL_LED_WPS, &lit, &blinking), 0);
  EXPECT_EQ(blinking, 1);
  ASSERT_EQ(WlLedOperation(nullptr, WL_LED_WPS, WL_LED_RED, WL_LED_OFF, 0, 0), 0);
  ASSERT_EQ(LEDGetState(WL_LED_WPS, &lit, &blinking), 0);
  EXPECT_EQ(lit, 0);
  EXPECT_EQ(blinking, 0);
}

}  // namespace
