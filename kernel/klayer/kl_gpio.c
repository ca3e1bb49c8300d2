/* User-space model of the GPIO register block: plain words, one per address. */
#include "kl_gpio.h"

#include <string.h>

/* Maps register addresses onto a static word array, so register writes and simulated pin changes
   act on the same data words. */
static uint32_t regs[KL_GPIO_NREGS];

static uint32_t *reg_at(uint32_t addr)
{
  /* The lower bound is tested first because the unsigned subtraction would wrap. The last valid
     address, 0xB00000A4, is 36 bytes in and gives index 9. */
  if (addr < KL_GPIO_BASE || (addr - KL_GPIO_BASE) % 4 != 0 ||
      (addr - KL_GPIO_BASE) / 4 >= KL_GPIO_NREGS)
    return NULL;
  return &regs[(addr - KL_GPIO_BASE) / 4];
}

uint32_t kl_gpio_readl(uint32_t addr)
{
  uint32_t *r = reg_at(addr);
  return r ? *r : 0;
}

void kl_gpio_writel(uint32_t addr, uint32_t val)
{
  uint32_t *r = reg_at(addr);
  if (r)
    *r = val;
}

void kl_gpio_sim_reset(void) { memset(regs, 0, sizeof(regs)); }

int kl_gpio_sim_level(unsigned int gpio)
{
  if (gpio > 63)
    return 0;
  if (gpio >= 32)
    return (int)((kl_gpio_readl(KL_GPIO_DATA_HI) >> (gpio - 32)) & 1u);
  return (int)((kl_gpio_readl(KL_GPIO_DATA_LO) >> gpio) & 1u);
}

void kl_gpio_sim_drive(unsigned int gpio, int level)
{
  uint32_t addr = gpio >= 32 ? KL_GPIO_DATA_HI : KL_GPIO_DATA_LO;
  /* GPIO 40 selects the high data word and bit 8; the other pins in that word keep their levels. */
  uint32_t bit = 1u << (gpio & 31u);
  uint32_t v = kl_gpio_readl(addr);

  if (gpio > 63)
    return;
  kl_gpio_writel(addr, level ? (v | bit) : (v & ~bit));
}

void kl_gpio_sim_save(uint32_t out[KL_GPIO_NREGS]) { memcpy(out, regs, sizeof(regs)); }
void kl_gpio_sim_load(const uint32_t in[KL_GPIO_NREGS]) { memcpy(regs, in, sizeof(regs)); }
