/* The LED device /dev/led: its one ioctl record and the command numbers.
 * Numbers are this platform's literal encoding (direction read, size 24,
 * type 'E'), not rebuilt with the host's macros; fields stay native order. */
#ifndef LED_IOCTL_H
#define LED_IOCTL_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LedIoctl_s {
  int32_t led;      /* LED id */
  int32_t peer;     /* second LED (SYNC_BLINK) */
  int32_t value;    /* colour value (ON) */
  int32_t interval; /* blink half period, ms (SET_INTERVAL) */
  int32_t on;       /* lit time, ms (SET_ON_OFF_INTERVAL) */
  int32_t off;      /* dark time, ms (SET_ON_OFF_INTERVAL) */
} LedIoctl_s;

#define LED_DEVICE_NAME "led"
#define LED_DEVICE_MINOR 151

#define LEDIOC_ON 0x40184501u
#define LEDIOC_OFF 0x40184502u
#define LEDIOC_LINK_ENABLE 0x40184503u
#define LEDIOC_LINK_DISABLE 0x40184504u
#define LEDIOC_SET_INTERVAL 0x40184505u
#define LEDIOC_UNSUPPORTED 0x40184506u
#define LEDIOC_SET_ON_OFF_INTERVAL 0x40184507u
#define LEDIOC_SYNC_BLINK 0x40184508u

/* Board LED ids and button types. */
#define LED_ID_POWER 0
#define LED_ID_DSL 1
#define LED_ID_INTERNET 2
#define LED_ID_WLAN 7
#define LED_ID_WPS 14
#define LED_ID_AUX 21

#define LED_BUTTON_RESET 0
#define LED_BUTTON_WPS 1
#define LED_BUTTON_DECT 2
#define LED_BUTTON_WLAN 3

#ifdef __cplusplus
}
#endif

#endif
