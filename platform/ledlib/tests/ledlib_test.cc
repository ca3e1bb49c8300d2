// The LED library over the emulated device: state kept between calls in the
// device root, blinking that follows real time, and the button files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gw/testroot.h"
#include "led_ioctl.h"
#include "ledlib.h"

namespace {

class Ledlib : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string file(const std::string &rel) {
    std::ifstream in(root_ + rel);
    if (!in) return "<none>";
    std::string s;
    std::getline(in, s, '\0');
    return s;
  }
  bool lit(int led) {
    int l = -1, b = -1;
    EXPECT_EQ(LEDGetState(led, &l, &b), 0);
    return l == 1;
  }
  bool blinking(int led) {
    int l = -1, b = -1;
    EXPECT_EQ(LEDGetState(led, &l, &b), 0);
    return b == 1;
  }
  gw::TestRoot tmp_{"ledlib_test"};
  const std::string root_ = tmp_.path();
};

TEST_F(Ledlib, SteadyStateSurvivesBetweenCalls) {
  EXPECT_TRUE(lit(LED_ID_POWER));  // lit at load
  EXPECT_FALSE(lit(LED_ID_INTERNET));
  EXPECT_EQ(LEDTurnOn(LED_ID_INTERNET, 3), 0);
  EXPECT_TRUE(lit(LED_ID_INTERNET));
  EXPECT_EQ(LEDTurnOff(LED_ID_POWER), 0);
  EXPECT_FALSE(lit(LED_ID_POWER));
  EXPECT_TRUE(lit(LED_ID_INTERNET));
  EXPECT_EQ(LEDTurnOn(99, 1), -1);  // no such LED on this board
  EXPECT_EQ(LEDGetState(99, nullptr, nullptr), -1);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/dev/led.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Ledlib, BlinkFollowsTimeAndStopsInSteadyState) {
  EXPECT_EQ(LEDTurnOn(LED_ID_WLAN, 1), 0);
  EXPECT_EQ(__LEDSetInterval(LED_ID_WLAN, 10, 10), 0);
  EXPECT_TRUE(blinking(LED_ID_WLAN));
  int seen_lit = 0, seen_dark = 0;
  for (int i = 0; i < 20 && !(seen_lit && seen_dark); i++) {
    usleep(13000);
    (lit(LED_ID_WLAN) ? seen_lit : seen_dark)++;
  }
  EXPECT_GT(seen_lit, 0);
  EXPECT_GT(seen_dark, 0);
  EXPECT_EQ(LEDBlinkOff(LED_ID_WLAN), 0);
  EXPECT_FALSE(blinking(LED_ID_WLAN));
  EXPECT_TRUE(lit(LED_ID_WLAN));  // ON was asked before the blink
  EXPECT_EQ(LEDBlinkOn(LED_ID_DSL), 0);
  EXPECT_EQ(LEDFlashOn(LED_ID_WPS), 0);
  EXPECT_TRUE(blinking(LED_ID_DSL));
  EXPECT_TRUE(blinking(LED_ID_WPS));
  EXPECT_EQ(LEDFlashOn(9), -1);
}

TEST_F(Ledlib, ButtonFilesShowWhatTheDriverShows) {
  EXPECT_EQ(LEDTurnOff(LED_ID_WPS), 0);
  EXPECT_EQ(file("/proc/driver/hwreset"), "0");
  EXPECT_EQ(file("/proc/driver/wpsbutton"), "0");
  EXPECT_EQ(file("/proc/driver/wlanbutton"), "0");
  EXPECT_EQ(file("/proc/driver/dectbutton"), "<none>");
  // A reader that keeps the file open sees the change at offset 0.
  int fd = open((root_ + "/proc/driver/hwreset").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LEDButtonPress(LED_BUTTON_RESET, 1), 0);
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, 0), 1);
  EXPECT_EQ(c, '1');
  close(fd);
  EXPECT_EQ(file("/proc/driver/hwreset"), "1");
  EXPECT_EQ(LEDButtonPress(LED_BUTTON_DECT, 1), -1);
  // A test holding a button by writing the file keeps it held.
  std::ofstream(root_ + "/proc/driver/wlanbutton") << "1";
  EXPECT_EQ(LEDTurnOn(LED_ID_WPS, 1), 0);
  EXPECT_EQ(file("/proc/driver/wlanbutton"), "1");
  EXPECT_EQ(LEDButtonPress(LED_BUTTON_RESET, 0), 0);
  EXPECT_EQ(file("/proc/driver/hwreset"), "0");
  EXPECT_EQ(file("/proc/driver/wlanbutton"), "1");
}

TEST_F(Ledlib, CorruptStateStartsAfresh) {
  EXPECT_EQ(LEDTurnOn(LED_ID_INTERNET, 3), 0);
  std::ofstream(root_ + "/dev/led.state") << "leddrv-state\ntime x\n";
  EXPECT_FALSE(lit(LED_ID_INTERNET));
  EXPECT_TRUE(lit(LED_ID_POWER));
  unsetenv("GW_ROOT");
  EXPECT_EQ(LEDButtonPress(LED_BUTTON_RESET, 1), -1);  // no emulation on the gateway
}

}  // namespace
