// LED ioctls from user space with any record: each step is a command number
// (one byte, added to LEDIOC_ON - 1), a 24-byte record and a number of blink
// ticks to run. Whatever is asked, no blinking LED waits longer than its
// longer phase for its next change, and the driver unloads leak-free.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kl_chardev.h"
#include "kl_gpio.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_timer.h"
#include "leddrv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kl_gpio_sim_reset();
  if (LedInit() != 0) return 0;
  const size_t step = 1 + sizeof(LedIoctl_s) + 1;
  for (size_t at = 0; at + step <= size; at += step) {
    LedIoctl_s rq;
    std::memcpy(&rq, data + at + 1, sizeof(rq));
    kl_dev_ioctl(LED_DEVICE_NAME, LEDIOC_ON - 1u + data[at], (unsigned long)&rq);
    kl_clock_advance(LED_TICK_MS * data[at + step - 1]);
  }
  for (uint32_t i = 0; i < stLedDriver.count; i++) {
    const LedState_s *rec = stLedDriver.leds[i];
    if ((rec->flags & LED_FLAG_BLINK) &&
        rec->countdown > (rec->on_ms > rec->off_ms ? rec->on_ms : rec->off_ms) / 10)
      abort();
  }
  LedExit();
  if (kl_leftovers()[0]) abort();
  kl_log_clear();
  return 0;
}
