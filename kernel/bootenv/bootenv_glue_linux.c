/* Module glue of bootenv: entry points, the two read-only parameters and the
 * exports. The device, MTD, user copies and the rest reach the core through
 * klayer/linux (see Kbuild). */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "bootenv_dev.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Direct character-device access to ENV");
/* Read-only: the environment buffer is sized from them at load. */
module_param(env_size, long, 0444);
MODULE_PARM_DESC(env_size, "Environment size in target mtd device");
module_param(env_offset, long, 0444);
MODULE_PARM_DESC(env_offset, "Environment offset in target mtd device");
EXPORT_SYMBOL(env_var_getenv);
EXPORT_SYMBOL(env_var_setenv);

static int __init bootenv_init(void) { return init_env_char(); }
static void __exit bootenv_exit(void) { cleanup_env_char(); }

module_init(bootenv_init);
module_exit(bootenv_exit);
