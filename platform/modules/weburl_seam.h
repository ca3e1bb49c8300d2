// The ipt_weburl module's control file, /proc/net/netfilter/ipt_weburl.
// On the gateway the module's own file; under a device root ($GW_ROOT set)
// the module's core runs in-process over the file of the root, which holds
// the last status text (the URL list, newest first) and exists only while
// the emulated module is loaded. A root's file that is on procfs is the
// real module's (reached through a link or a mount) and is written to.
#ifndef WEBURL_SEAM_H
#define WEBURL_SEAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One command written to the control file: the count written, or -1 when
 * the file is missing (module not loaded) or the write fell short. */
long weburl_seam_write(const char *buf, size_t n);
/* The emulated module's load (an empty list) and unload (the file goes):
 * 0, or -1 when the file cannot be made. Only under a device root. */
int weburl_seam_load(void);
int weburl_seam_unload(void);

#ifdef __cplusplus
}
#endif

#endif
