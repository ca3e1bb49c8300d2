/* LED, GPIO and button driver: board tables, the hardware layer over the
 * GPIO registers, the LED records with their blink engine, the ioctl table
 * and the button /proc text. The module entry points live in leddrv_mod.c. */
#ifndef LEDDRV_H
#define LEDDRV_H

#include "kl_types.h"
#include "led_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LED flags */
#define LED_FLAG_ON 0x1u
#define LED_FLAG_BLINK 0x2u
#define LED_FLAG_LINK_OFF 0x4u

#define LED_KIND_GPIO 0u
#define LED_KIND_TWO_GPIO 2u
#define LED_KIND_CALLBACK 3u

#define LED_MAX 16
#define LED_TICK_MS 10 /* blink timer period: 10 jiffies on the device (1000 Hz) */

struct BoardOutput_s;
typedef int (*LedCallback_t)(struct BoardOutput_s *row, uint32_t op, uint32_t on, uint32_t off);

typedef struct BoardOutput_s {
  int32_t id;
  uint32_t state;
  uint32_t kind;
  uint32_t active_low;
  uint32_t gpio;
  uint32_t gpio2;
  LedCallback_t callback;
} BoardOutput_s;

typedef struct BoardInput_s {
  uint32_t type;
  uint32_t kind;
  uint32_t gpio;
} BoardInput_s;

typedef struct LedState_s {
  uint32_t id;
  uint32_t flags;
  uint32_t phase;
  uint32_t on_ms;
  uint32_t off_ms;
  uint32_t countdown;
  uint32_t value;
} LedState_s;

typedef struct LedDriver_s {
  uint32_t count;
  LedState_s *leds[LED_MAX];
} LedDriver_s;

extern BoardOutput_s astBoardOutput[];
extern BoardInput_s astBoardInput[];
extern LedDriver_s stLedDriver;

/* Trace switches (module-wide, external linkage). */
extern int bTraceUtilityEnabled;
extern int eTraceDetailLevel;
extern int bTraceDisabled[1001];

/* Hardware layer */
uint32_t LEDHALNumberofLeds(void);
uint32_t LEDHALNumberofInputs(void);
int GPIOGet(uint32_t n);
void GPIOSet(uint32_t n);
void GPIOUnset(uint32_t n);
void GPIODirSet(uint32_t n);
void GPIODirUnset(uint32_t n);
int LEDHALTurnOn(uint32_t index, uint32_t value);
int LEDHALTurnOff(uint32_t index);
int LEDHALEnableLink(uint32_t index);
int LEDHALDisableLink(uint32_t index);
int LEDHALUpdateState(uint32_t index, uint32_t *flags, uint32_t on_ms, uint32_t off_ms);
int InputHALReadInput(uint32_t type);
void LEDHALInitReg(uint32_t index);

/* The board's LED rows as at load. */
const BoardOutput_s *leddrv_board_at_load(void);

/* LED records: allocation fills stLedDriver from the board table. */
int LEDHALInit(void);
void LEDHALFree(void);

/* Switching and blinking; `user` is 1 for a request from outside. */
int SelectLedId(int32_t id, LedState_s **rec);
int TurnLedOn(LedState_s *rec, uint32_t index, int user);
int TurnLedOff(LedState_s *rec, uint32_t index, int user);
int __SetInterval(LedState_s *rec, uint32_t index, uint32_t on_ms, uint32_t off_ms);
int LedBlink(int32_t id, uint32_t ms);
void BlinkHandlerTick(void);

/* One ioctl on a record already copied from the caller (lock held inside). */
int leddrv_command(unsigned int cmd, const LedIoctl_s *rq);
/* The device's ioctl entry: copies the record from user memory first. */
long leddrv_ioctl(unsigned int cmd, unsigned long arg);

/* Button /proc text: one character at offset `off`, as a /proc read handler:
 * bytes placed in page and *eof. */
int GpioReadProc(char *page, long off, int count, int *eof, uint32_t type);

/* Module load and unload. */
int LedInit(void);
void LedExit(void);

/* Serialises the ioctl path against the blink timer. */
void leddrv_lock(void);
void leddrv_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
