/* TARGET ONLY, not in the CMake build (the 2.6.30 kernel is not on this machine; reviewed by hand).
 * Module entry points and the SafeShutDown export of haltguard; the kernel
 * services reach the core through klayer/linux/kl_linux.c. */
#include <linux/init.h>
#include <linux/module.h>

#include "haltguard.h"

static int __init haltguard_init(void) { return ShutDownInit(); }
static void __exit haltguard_exit(void) { ShutdownExit(); }

EXPORT_SYMBOL(SafeShutDown);
module_init(haltguard_init);
module_exit(haltguard_exit);
MODULE_LICENSE("GPL");
