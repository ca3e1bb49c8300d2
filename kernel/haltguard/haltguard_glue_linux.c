/* Module glue of haltguard: entry points and the SafeShutDown export; the
 * kernel services reach the core through klayer/linux (see Kbuild). */
#include <linux/init.h>
#include <linux/module.h>

#include "haltguard.h"

static int __init haltguard_init(void) { return ShutDownInit(); }
static void __exit haltguard_exit(void) { ShutdownExit(); }

EXPORT_SYMBOL(SafeShutDown);
module_init(haltguard_init);
module_exit(haltguard_exit);
MODULE_LICENSE("GPL");
