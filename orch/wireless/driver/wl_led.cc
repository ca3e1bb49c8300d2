// Front-panel LEDs of the wireless code: one operation over the LED control
// library, with the colour rule of this board and a log line by name.
#include <stdint.h>

#include "ledlib.h"
#include "log.h"
#include "wl_common.h"

namespace {

struct Name {
  uint32_t num;
  const char *name;
};

const Name kLeds[] = {{7, "LED_WLAN"}, {8, "LED_WLAN2"}, {14, "LED_WPS"}, {24, "LED_WIFIQUALITY"}};
const Name kColours[] = {{1, "GREEN"}, {2, "RED"}, {3, "BLUE"}, {5, "WHITE"}, {6, "AMBER"}};

template <size_t N>
const char *NameOf(const Name (&table)[N], uint32_t num, const char *undefined) {
  for (const Name &n : table)
    if (n.num == num) return n.name;
  return undefined;
}

const char *OperationName(int32_t op) {
  static const char *const kOps[] = {"LED_ON", "LED_OFF", "LED_BLINK_ON", "LED_BLINK_OFF", "LED_BLINK_ON_OFF"};
  return op >= 0 && op <= WL_LED_BLINK_ON_OFF ? kOps[op] : "Undefined Led operation!";
}

}  // namespace

extern "C" int WlLedOperation(struct Instance_s * /*inst*/, uint32_t led, uint32_t colour, int32_t operation,
                              int32_t on_ms, int32_t off_ms) {
  // The LEDs of the wireless and WPS lamps on this board light green only.
  if (led == WL_LED_WLAN || led == WL_LED_WPS) colour = WL_LED_GREEN;
  const char *led_name = NameOf(kLeds, led, "Undefined Led for wireless!");
  const char *colour_name = NameOf(kColours, colour, "Undefined Color for wireless!");
  const char *op_name = OperationName(operation);
  int l = int(led), c = int(colour);  // the library takes the numbers as they are
  switch (operation) {
    case WL_LED_ON:
      LEDTurnOn(l, c);
      break;
    case WL_LED_OFF:
      LEDBlinkOff(l);
      LEDTurnOff(l);
      break;
    case WL_LED_BLINK_ON:
      LEDTurnOn(l, c);
      LEDBlinkOn(l);
      break;
    case WL_LED_BLINK_OFF:
      LEDBlinkOff(l);
      break;
    case WL_LED_BLINK_ON_OFF:
      LEDTurnOn(l, c);
      __LEDSetInterval(l, on_ms, off_ms);
      OrchLog(7, "Ledid = %s | LedColor = %s | LedOperation = %s | LedDurationOn = %i | LedDurationOff = %i\n",
              led_name, colour_name, op_name, on_ms, off_ms);
      return 0;
    default:
      OrchLog(7, "Invalid Led Operation [%i]\n", operation);
      return 1;
  }
  if (operation == WL_LED_ON || operation == WL_LED_BLINK_ON)
    OrchLog(7, "Ledid = %s | LedColor = %s | LedOperation = %s\n", led_name, colour_name, op_name);
  else
    OrchLog(7, "Ledid = %s | LedOperation = %s\n", led_name, op_name);
  return 0;
}
