/* Load and unload of the LED driver: the misc device "led", the button
 * /proc files, the LED records and the blink timer. */
#include "leddrv.h"

#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "kl_timer.h"

/* Bounds button_proc. LedInit cuts the board's input count to this, so an input past the eighth
   gets neither its direction set nor a /proc file. */
#define MAX_INPUTS 8

static const struct kl_fops led_fops = { NULL, leddrv_ioctl };

/* Root only: the device switches the LEDs every daemon relies on. */
static struct kl_miscdev led_dev = { LED_DEVICE_MINOR, LED_DEVICE_NAME, 0600, &led_fops, NULL };

static struct kl_timer blink_timer;
static unsigned int tick_carry; /* keeps ticks at 10 ms on any tick rate */
/* Slot i belongs to astBoardInput[i] and stays NULL when that input's type has no path. */
static struct kl_proc_entry *button_proc[MAX_INPUTS];

static void BlinkHandler(unsigned long data)
{
  (void)data;
  BlinkHandlerTick();
  /* The handler arms its own next run, so blinking goes on until LedExit stops the timer. */
  kl_mod_timer(&blink_timer, kl_jiffies() + kl_period_jiffies(LED_TICK_MS, &tick_carry));
}

static void button_show(struct kl_seq *s, void *data)
{
  char c;
  int eof;

  /* data is not an address: LedInit packed the button type into the pointer. */
  if (GpioReadProc(&c, 0, 1, &eof, (uint32_t)(uintptr_t)data) == 1)
    kl_seq_printf(s, "%c", c);
}

static const char *button_path(uint32_t type)
{
  switch (type) {
  case LED_BUTTON_RESET: return "/proc/driver/hwreset";
  case LED_BUTTON_WPS: return "/proc/driver/wpsbutton";
  case LED_BUTTON_DECT: return "/proc/driver/dectbutton";
  case LED_BUTTON_WLAN: return "/proc/driver/wlanbutton";
  default: return NULL;
  }
}

static void remove_buttons(void)
{
  int i;

  for (i = 0; i < MAX_INPUTS; i++) {
    kl_proc_remove(button_proc[i]);
    button_proc[i] = NULL;
  }
}

int LedInit(void)
{
  uint32_t i, n_in = LEDHALNumberofInputs();
  int r = kl_misc_register(&led_dev);

  if (r == -16) {
    kl_printk("led: can't misc_register\n");
    return -16;
  }
  if (r)
    return r;
  if (n_in > MAX_INPUTS)
    n_in = MAX_INPUTS;
  for (i = 0; i < n_in; i++)
    GPIODirUnset(astBoardInput[i].gpio);
  for (i = 0; i < n_in; i++) {
    const char *path = button_path(astBoardInput[i].type);
    if (path)
      button_proc[i] = kl_proc_create(path, 0444, button_show, NULL,
                                      (void *)(uintptr_t)astBoardInput[i].type);
  }
  /* The files and the device exist by now, so a failure here has to take both back before the
     error is returned. */
  r = LEDHALInit();
  if (r) {
    remove_buttons();
    kl_misc_deregister(&led_dev);
    return r;
  }
  for (i = 0; i < stLedDriver.count; i++)
    LEDHALInitReg(i);
  /* Started last, once the LED records and their registers are set up, because the first tick may
     work on them. */
  kl_init_timer(&blink_timer, BlinkHandler, 0);
  tick_carry = 0;
  kl_mod_timer(&blink_timer, kl_jiffies() + kl_period_jiffies(LED_TICK_MS, &tick_carry));
  return 0;
}

void LedExit(void)
{
  int r;

  /* Must come first: the handler re-arms itself and works on LED state, which LEDHALFree releases
     below. */
  kl_del_timer_sync(&blink_timer);
  r = kl_misc_deregister(&led_dev);
  if (r)
    kl_printk(KL_ERR "led: can't misc_deregister, get error number %d\n", -r);
  else
    kl_printk(KL_INFO "led: misc_deregister successfully\n");
  remove_buttons();
  LEDHALFree();
}
