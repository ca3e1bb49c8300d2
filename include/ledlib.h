/* LED control library: the calls the daemons and tools make to drive the
 * front-panel LEDs through the LED device. On the gateway each call is one
 * ioctl on /dev/led; under a device root ($GW_ROOT) the LED driver's own core
 * runs in-process over a state kept in $GW_ROOT/dev/led.state, and the
 * button files $GW_ROOT/proc/driver/<name> carry what the driver shows.
 * Every call answers 0 on success and -1 on failure. */
#ifndef LEDLIB_H
#define LEDLIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Default blink rate of LEDBlinkOn and LEDFlashOn, ms per phase. */
#define LEDLIB_BLINK_MS 500
#define LEDLIB_FLASH_MS 100

int LEDTurnOn(int led, int colour);
int LEDTurnOff(int led);
int LEDBlinkOn(int led);   /* blinks at LEDLIB_BLINK_MS */
int LEDBlinkOff(int led);  /* stops blinking; the LED keeps its steady state */
int __LEDSetInterval(int led, int on_ms, int off_ms);
int LEDFlashOn(int led);   /* fast blink at LEDLIB_FLASH_MS */

/* Emulated device only: each of the six calls above first appends its name
 * and arguments, in decimal, to this call log under the device root (format
 * of platform/calllog/calllog.h): the fields "LEDTurnOn", "14", "1". */
#define LEDLIB_CALL_LOG "/var/log/ledlib.calls"

/* Emulated device only (-1 on the gateway). */
/* Holds (1) or releases (0) a button: LED_BUTTON_* of led_ioctl.h. */
int LEDButtonPress(int type, int pressed);
/* Whether the LED is lit now and whether it blinks. */
int LEDGetState(int led, int *lit, int *blinking);

#ifdef __cplusplus
}
#endif

#endif
