/* Module glue of ipt_weburl: entry points and the parameter. The match
 * registration, /proc, timers and the rest reach the core through
 * klayer/linux (see Kbuild). */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "weburl_core.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Netfilter, HTTP url matching module");
module_param_named(max_conns, weburl_max_conns, int, 0644);
MODULE_PARM_DESC(max_conns, "Most connection records kept (oldest dropped beyond)");

static int __init weburl_init(void) { return init_ipt_weburl(); }
static void __exit weburl_exit(void) { exit_ipt_weburl(); }

module_init(weburl_init);
module_exit(weburl_exit);
