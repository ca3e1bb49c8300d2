// resetwatch: polls the reset button once a second; five consecutive held
// polls flash the LEDs, erase the saved configuration and the persistent
// files through the flash tool, and restart the machine.
#include <stdio.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "button.h"
#include "ledlib.h"
#include "reboot_seam.h"
#include "gw/hostsafe.h"

namespace {

const char kButtonFile[] = "/proc/driver/hwreset";
const int kHeldPolls = 5;

// Mode 1 leaves out the LEDs of the telephony and DSL side as well.
void BlinkLeds(int mode) {
  for (int led = 0; led <= 24; led++) {
    if (led == 12 || led == 13 || led == 16) continue;
    if (mode == 1 && (led == 9 || led == 10 || led == 11 || led == 17 || led == 18)) continue;
    LEDFlashOn(led);
  }
  sleep(1);
}

// The flash tool's results do not matter: the restart follows regardless.
void FactoryDefaults() {
  int r = system("nvs -o erase -t cfg");
  r = system("nvs -o erase -t asd");
  (void)r;
  gw_reboot(RB_AUTOBOOT);
}

}  // namespace

int main() {
  gw_require_root("resetwatch");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = button_open_wait(kButtonFile, "fopen() failed for %s!\n");
  int count = 0;
  for (;;) {
    if (button_state(fd, kButtonFile) == 0) {
      count = 0;
    } else {
      count++;
      printf("*** RESET BUTTON PRESSED ***    %d\n", count);
      if (count >= kHeldPolls) {
        printf("\n\n!!! Resetting to Factory Defaults !!!\n\n");
        BlinkLeds(1);
        printf("This is NOT a VOIP device\n");
        FactoryDefaults();
      }
    }
    sleep(1);
  }
}
