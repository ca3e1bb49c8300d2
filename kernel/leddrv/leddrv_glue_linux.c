/* Module glue of leddrv: entry points, the exports and the GPIO register
 * window; the device, /proc, timers and the rest reach the core through
 * klayer/linux (see Kbuild). */
#include <linux/init.h>
#include <linux/module.h>

#include "kl_gpio.h"
#include "leddrv.h"

MODULE_LICENSE("GPL");
EXPORT_SYMBOL(SelectLedId);
EXPORT_SYMBOL(TurnLedOn);
EXPORT_SYMBOL(TurnLedOff);
EXPORT_SYMBOL(LedBlink);

#ifdef CONFIG_MIPS
/* The 63xx registers sit at fixed KSEG1 addresses. */
uint32_t kl_gpio_readl(uint32_t addr) { return *(volatile uint32_t *)addr; }
void kl_gpio_writel(uint32_t addr, uint32_t val) { *(volatile uint32_t *)addr = val; }

static int __init leddrv_init(void) { return LedInit(); }
static void __exit leddrv_exit(void) { LedExit(); }
#else
#include <linux/debugfs.h>

/* A kernel without the 63xx (the emulated test machine): the register window
 * is a plain buffer. Input pins idle high, as the board's pull-ups hold them
 * (a button pulls its pin low). debugfs leddrv/<register> shows each word
 * and lets a test drive the button pins. */
static u32 regs[KL_GPIO_NREGS];
static struct dentry *dbg;

static u32 *reg(uint32_t addr)
{
  uint32_t i = (addr - KL_GPIO_BASE) / 4;

  return addr >= KL_GPIO_BASE && i < KL_GPIO_NREGS ? &regs[i] : NULL;
}

uint32_t kl_gpio_readl(uint32_t addr)
{
  u32 *r = reg(addr);

  return r ? READ_ONCE(*r) : 0;
}

void kl_gpio_writel(uint32_t addr, uint32_t val)
{
  u32 *r = reg(addr);

  if (r)
    WRITE_ONCE(*r, val);
}

static int __init leddrv_init(void)
{
  static const struct {
    const char *name;
    uint32_t addr;
  } files[] = {
    {"dir_hi", KL_GPIO_DIR_HI},   {"dir_lo", KL_GPIO_DIR_LO},
    {"data_hi", KL_GPIO_DATA_HI}, {"data_lo", KL_GPIO_DATA_LO},
    {"setup_a", KL_GPIO_SETUP_A}, {"setup_b", KL_GPIO_SETUP_B},
  };
  unsigned int i;
  int r;

  memset(regs, 0, sizeof(regs));
  *reg(KL_GPIO_DATA_HI) = 0xFFFFFFFFu;
  *reg(KL_GPIO_DATA_LO) = 0xFFFFFFFFu;
  dbg = debugfs_create_dir("leddrv", NULL);
  for (i = 0; i < ARRAY_SIZE(files); i++)
    debugfs_create_x32(files[i].name, 0600, dbg, reg(files[i].addr));
  r = LedInit();
  if (r)
    debugfs_remove_recursive(dbg);
  return r;
}

static void __exit leddrv_exit(void)
{
  LedExit();
  debugfs_remove_recursive(dbg);
}
#endif

module_init(leddrv_init);
module_exit(leddrv_exit);
