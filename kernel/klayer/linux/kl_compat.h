/* Where the two kernels the layer is built for differ: the device's Linux
 * 2.6.30 (MIPS) and the Linux 6.1 this machine boots under emulation. Each
 * switch names the release that changed the interface; kernels between the
 * two are not a goal. */
#ifndef KL_COMPAT_H
#define KL_COMPAT_H

#include <linux/version.h>

#define KL_SINCE(a, b, c) (LINUX_VERSION_CODE >= KERNEL_VERSION(a, b, c))

/* printk levels as KERN_SOH + digit instead of "<3>" text */
#define KL_PRINTK_SOH KL_SINCE(3, 6, 0)
/* timer callbacks get their timer_list (timer_setup) */
#define KL_TIMER_SETUP KL_SINCE(4, 15, 0)
/* /proc entries take struct proc_ops */
#define KL_PROC_OPS KL_SINCE(5, 6, 0)
/* netdevice notifiers get a netdev_notifier_info */
#define KL_NOTIFIER_INFO KL_SINCE(3, 11, 0)
/* netfilter hooks: per-namespace registration, (priv, skb, state) calls */
#define KL_NF_NET_HOOKS KL_SINCE(4, 13, 0)
/* xtables matches get a struct xt_action_param */
#define KL_XT_ACTION_PARAM KL_SINCE(2, 6, 35)
/* access_ok without the VERIFY_* type */
#define KL_ACCESS_OK_2 KL_SINCE(5, 0, 0)
/* call_usermodehelper_setup with init and cleanup call-backs */
#define KL_UMH_INIT KL_SINCE(3, 10, 0)
/* MTD calls through mtd_read() and friends */
#define KL_MTD_CALLS KL_SINCE(3, 4, 0)
/* mtd_erase() waits itself; no completion call-back */
#define KL_MTD_ERASE_SYNC KL_SINCE(4, 17, 0)
/* device nodes and misc devices carry a mode */
#define KL_NODE_MODE KL_SINCE(3, 3, 0)

#if !KL_SINCE(3, 9, 0)
#define file_inode(f) ((f)->f_path.dentry->d_inode)
#endif

#if !KL_NF_NET_HOOKS && KL_SINCE(3, 13, 0)
#error "netfilter hook interface of this kernel is not handled"
#endif

#endif
