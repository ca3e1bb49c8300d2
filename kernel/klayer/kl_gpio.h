/* GPIO and pin set-up registers of the 63xx system-on-chip as 32-bit words
 * at fixed kernel addresses. In the user-space build the registers are a
 * small simulated register file that tests can drive (input pins) and read. */
#ifndef KL_GPIO_H
#define KL_GPIO_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_GPIO_DIR_HI 0xB0000080u  /* direction, GPIOs 32..63, 1 = output */
#define KL_GPIO_DIR_LO 0xB0000084u  /* direction, GPIOs 0..31 */
#define KL_GPIO_DATA_HI 0xB0000088u /* data, GPIOs 32..63 */
#define KL_GPIO_DATA_LO 0xB000008Cu /* data, GPIOs 0..31 */
#define KL_GPIO_SETUP_A 0xB0000098u /* pin set-up words */
#define KL_GPIO_SETUP_B 0xB00000A4u

#define KL_GPIO_BASE 0xB0000080u
#define KL_GPIO_NREGS 10 /* words from KL_GPIO_BASE to KL_GPIO_SETUP_B */

uint32_t kl_gpio_readl(uint32_t addr);
void kl_gpio_writel(uint32_t addr, uint32_t val);

/* Simulated register file (user-space build only). */
void kl_gpio_sim_reset(void);
int kl_gpio_sim_level(unsigned int gpio);                 /* data bit of gpio */
void kl_gpio_sim_drive(unsigned int gpio, int level);     /* outside world drives a pin */
void kl_gpio_sim_save(uint32_t regs[KL_GPIO_NREGS]);
void kl_gpio_sim_load(const uint32_t regs[KL_GPIO_NREGS]);

#ifdef __cplusplus
}
#endif

#endif
