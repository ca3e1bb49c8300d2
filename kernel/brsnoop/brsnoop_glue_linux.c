/* Module glue of brsnoop: entry points and parameters; the kernel services
 * reach the core through klayer/linux (see Kbuild). */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "brsnoop.h"

module_param_named(max_groups_per_iface, brsnoop_max_groups_per_iface, uint, 0444);
MODULE_PARM_DESC(max_groups_per_iface, "groups learned per registered port (default 128)");
module_param_named(max_members_per_group, brsnoop_max_members_per_group, uint, 0444);
MODULE_PARM_DESC(max_members_per_group, "member hosts learned per group and port (default 32)");

static int __init brsnoop_init(void) { return init_igmpsnoop(); }
static void __exit brsnoop_exit(void) { exit_igmpsnoop(); }

module_init(brsnoop_init);
module_exit(brsnoop_exit);
MODULE_DESCRIPTION("Bridge Level IGMP Snooping");
MODULE_LICENSE("GPL");
