/* Hardware layer of the LED driver: the board's LED and button rows and the
 * GPIO register accesses they turn into. */
#include "leddrv.h"

#include "kl_gpio.h"
#include "kl_log.h"

/* Rows as at load; LEDHALInit copies them in, since the hardware layer
 * keeps each LED's last state in its row. */
static const BoardOutput_s board_output_at_load[] = {
  /* id, state, kind, active-low, gpio, gpio2, call-back */
  { 0, 5, LED_KIND_TWO_GPIO, 1, 11, 47, NULL },
  { 1, 4, LED_KIND_GPIO, 1, 8, 0, NULL },
  { 21, 4, LED_KIND_GPIO, 1, 49, 0, NULL },
  { 2, 4, LED_KIND_TWO_GPIO, 1, 10, 10, NULL },
  { 7, 4, LED_KIND_GPIO, 1, 3, 0, NULL },
  { 14, 4, LED_KIND_GPIO, 1, 12, 0, NULL },
};

/* Rows are found by type, not by position, and only those of kind 0 have their pin read. */
BoardInput_s astBoardInput[] = {
  { LED_BUTTON_RESET, 0, 34 },
  { LED_BUTTON_WPS, 0, 33 },
  { LED_BUTTON_WLAN, 0, 1 },
};

#define N_OUT (sizeof(board_output_at_load) / sizeof(board_output_at_load[0]))
/* The working copy, all zero until LEDHALInit fills it. It has as many rows as the table at load,
   so N_OUT bounds an index into either. */
BoardOutput_s astBoardOutput[N_OUT];

const BoardOutput_s *leddrv_board_at_load(void) { return board_output_at_load; }
#define N_IN (sizeof(astBoardInput) / sizeof(astBoardInput[0]))

int bTraceUtilityEnabled = 1;
int eTraceDetailLevel = 2;
int bTraceDisabled[1001];

#define TRACE_MODULE_LED 118

/* Below 256 the level is a bit mask in which 0x10 turns this trace on; from 256 up it is a
   threshold. The initial 2 gives no trace, 16 does, 260 does not and 264 does. */
static int trace_on(void)
{
  if (!bTraceUtilityEnabled || bTraceDisabled[TRACE_MODULE_LED])
    return 0;
  if (eTraceDetailLevel < 256)
    return (eTraceDetailLevel & 0x10) != 0;
  return eTraceDetailLevel >= 264;
}

uint32_t LEDHALNumberofLeds(void) { return (uint32_t)N_OUT; }
uint32_t LEDHALNumberofInputs(void) { return (uint32_t)N_IN; }

/* GPIOs 0 to 31 are in the low word and 32 to 63 in the high one, at bit n & 31: GPIO 49 is bit 17
   of the high word. */
static uint32_t data_reg(uint32_t n) { return n >= 32 ? KL_GPIO_DATA_HI : KL_GPIO_DATA_LO; }
static uint32_t dir_reg(uint32_t n) { return n >= 32 ? KL_GPIO_DIR_HI : KL_GPIO_DIR_LO; }

/* Read-modify-write of one bit, traced as the register accesses it makes. */
static void rmw(const char *op, uint32_t reg, uint32_t n, int set)
{
  /* The mask keeps the shift below 32, so it is defined even for a number that the next check
     turns away. */
  uint32_t v, bit = 1u << (n & 31u);

  if (n > 63)
    return;
  if (trace_on())
    kl_printk("qel-log: <led> %s: Gpio bit: %d", op, (int)n);
  /* The word holds the bits of 32 pins, so a change by another path between this read and the
     write below would be lost; leddrv_lock keeps the ioctl path and the timer apart. */
  v = kl_gpio_readl(reg);
  if (trace_on())
    kl_printk("qel-log: <led> %s: Reg current val: 0x%x", op, v);
  v = set ? (v | bit) : (v & ~bit);
  kl_gpio_writel(reg, v);
  if (trace_on())
    kl_printk("qel-log: <led> %s: Reg updated val: 0x%x", op, v);
}

int GPIOGet(uint32_t n)
{
  uint32_t v;

  if (n > 63)
    return 0;
  if (trace_on())
    kl_printk("qel-log: <led> %s: Gpio bit: %d", "GPIOGet", (int)n);
  v = kl_gpio_readl(data_reg(n));
  if (trace_on())
    kl_printk("qel-log: <led> %s: Reg current val: 0x%x", "GPIOGet", v);
  return (int)((v >> (n & 31u)) & 1u);
}

void GPIOSet(uint32_t n) { rmw("GPIOSet", data_reg(n), n, 1); }
void GPIOUnset(uint32_t n) { rmw("GPIOUnset", data_reg(n), n, 0); }
void GPIODirSet(uint32_t n) { rmw("GPIODirSet", dir_reg(n), n, 1); }
void GPIODirUnset(uint32_t n) { rmw("GPIODirUnset", dir_reg(n), n, 0); }

static void drive(const BoardOutput_s *row, uint32_t pin, int lit)
{
  /* lit must be exactly 0 or 1. With active_low 1, lighting compares 1 with 0 and clears the pin,
     while switching off compares 0 with 0 and sets it. */
  if (lit == !row->active_low)
    GPIOSet(pin);
  else
    GPIOUnset(pin);
}

int LEDHALTurnOn(uint32_t index, uint32_t value)
{
  BoardOutput_s *row;

  if (index >= N_OUT)
    return -1;
  row = &astBoardOutput[index];
  switch (row->kind) {
  case LED_KIND_GPIO:
    drive(row, row->gpio, 1);
    return 0;
  case LED_KIND_TWO_GPIO:
    /* Value 2 selects the first pin and any other value the second; for the first row that is GPIO
       11 or 47. The pin not chosen keeps its level. */
    drive(row, value == 2 ? row->gpio : row->gpio2, 1);
    return 0;
  case LED_KIND_CALLBACK:
    /* The low half of op is the request, 1 for on, and the high half the value: value 2 gives
       0x20001. */
    return row->callback ? row->callback(row, (value << 16) | 1u, 0, 0) : -1;
  default:
    return -1;
  }
}

int LEDHALTurnOff(uint32_t index)
{
  BoardOutput_s *row;

  if (index >= N_OUT)
    return -1;
  row = &astBoardOutput[index];
  switch (row->kind) {
  case LED_KIND_TWO_GPIO:
    /* Either pin may have been lit, depending on the value used to switch on, so both go dark. */
    drive(row, row->gpio2, 0);
    /* fall through */
  case LED_KIND_GPIO:
    drive(row, row->gpio, 0);
    return 0;
  case LED_KIND_CALLBACK:
    return row->callback ? row->callback(row, 2, 0, 0) : -1;
  default:
    return -1;
  }
}

/* This board has no separate link indication. */
int LEDHALEnableLink(uint32_t index) { (void)index; return 0; }
int LEDHALDisableLink(uint32_t index) { (void)index; return 0; }

/* Brings *flags in line with the hardware and keeps the result in the row's state. A two-GPIO row
   falls to the default case: -1, with flags and state unchanged. */
int LEDHALUpdateState(uint32_t index, uint32_t *flags, uint32_t on_ms, uint32_t off_ms)
{
  BoardOutput_s *row;
  int r;

  if (index >= N_OUT)
    return -1;
  row = &astBoardOutput[index];
  switch (row->kind) {
  case LED_KIND_GPIO:
    row->state = *flags;
    /* An active-low LED is lit when its pin reads 0. Only LED_FLAG_ON follows the pin; the other
       bits stay as passed in. */
    if (GPIOGet(row->gpio) == (row->active_low ? 0 : 1))
      row->state |= LED_FLAG_ON;
    else
      row->state &= ~LED_FLAG_ON;
    *flags = row->state;
    return 0;
  case LED_KIND_CALLBACK:
    if (!row->callback)
      return -1;
    row->state = *flags;
    /* The call-back may edit row->state, and the edit reaches *flags even when it returns an
       error. */
    r = row->callback(row, 5, on_ms, off_ms);
    *flags = row->state;
    return r;
  default:
    return -1;
  }
}

/* Gives 1 for a pressed button and 0 for a released one, an unknown type or a row of another kind. */
int InputHALReadInput(uint32_t type)
{
  size_t i;

  for (i = 0; i < N_IN; i++)
    if (astBoardInput[i].type == type) {
      if (astBoardInput[i].kind != 0)
        return 0;
      return GPIOGet(astBoardInput[i].gpio) == 0; /* buttons pull low */
    }
  return 0;
}

void LEDHALInitReg(uint32_t index)
{
  BoardOutput_s *row;

  if (index >= N_OUT)
    return;
  row = &astBoardOutput[index];
  if (row->kind == LED_KIND_GPIO || row->kind == LED_KIND_TWO_GPIO) {
    kl_gpio_writel(KL_GPIO_SETUP_A, 0x000000F0u);
    /* Only bits 26 and 27 are cleared and the rest of the word is kept, unlike the register above,
       which is written whole. */
    kl_gpio_writel(KL_GPIO_SETUP_B, kl_gpio_readl(KL_GPIO_SETUP_B) & ~((1u << 26) | (1u << 27)));
    GPIODirSet(row->gpio);
    if (row->kind == LED_KIND_TWO_GPIO)
      GPIODirSet(row->gpio2);
    /* Going dark first gives both pins of a two-GPIO LED a defined level before one may be lit. At
       load only the first row has LED_FLAG_ON, from state 5, and value 0 lights its second pin,
       GPIO 47. */
    LEDHALTurnOff(index);
    if (row->state & LED_FLAG_ON)
      LEDHALTurnOn(index, 0);
  } else if (row->kind == LED_KIND_CALLBACK && row->callback) {
    /* Op 0 is the set-up request; 1, 2 and 5 elsewhere stand for on, off and state update. */
    row->callback(row, 0, 0, 0);
  }
}
