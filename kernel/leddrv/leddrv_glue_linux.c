/* Target glue for Linux 2.6.30 (MIPS, BCM63xx): not built on this machine (no
 * target kernel tree here) and so kept small; review it by hand with every
 * change. It gives the core its kernel side: the misc device, the GPIO
 * registers (KSEG1 addresses, used directly) and the exports; the rest comes
 * from klayer/linux (see Kbuild). */
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>

#include "kl_chardev.h"
#include "kl_gpio.h"
#include "leddrv.h"

MODULE_LICENSE("GPL");
EXPORT_SYMBOL(SelectLedId);
EXPORT_SYMBOL(TurnLedOn);
EXPORT_SYMBOL(TurnLedOff);
EXPORT_SYMBOL(LedBlink);

static struct kl_miscdev *core_dev;

/* The node's mode is up to the device manager on this kernel; opening is
 * kept to root as a 0600 node would. */
static int led_open(struct inode *inode, struct file *file)
{
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  return core_dev->fops->open ? core_dev->fops->open() : 0;
}

static int led_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
  return (int)core_dev->fops->ioctl(cmd, arg);
}

static const struct file_operations led_fops = {
  .owner = THIS_MODULE,
  .open = led_open,
  .ioctl = led_ioctl,
};

static struct miscdevice led_misc = { .fops = &led_fops };

int kl_misc_register(struct kl_miscdev *dev)
{
  led_misc.minor = dev->minor;
  led_misc.name = dev->name;
  core_dev = dev;
  return misc_register(&led_misc);
}

int kl_misc_deregister(struct kl_miscdev *dev)
{
  (void)dev;
  return misc_deregister(&led_misc);
}

uint32_t kl_gpio_readl(uint32_t addr) { return *(volatile uint32_t *)addr; }
void kl_gpio_writel(uint32_t addr, uint32_t val) { *(volatile uint32_t *)addr = val; }

module_init(LedInit);
module_exit(LedExit);
