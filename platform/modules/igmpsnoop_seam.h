// The brsnoop module's control file, /proc/igmp_snoop_info. On the gateway
// the module's own file; under a device root ($GW_ROOT set) the module's
// core runs in-process over the root's copy of that file, which holds the
// last status dump and exists only while the emulated module is loaded.
// The core's device look-ups see the interfaces of the caller's network
// namespace, and each command taken is logged to /var/log/igmp_snoop.calls.
#ifndef IGMPSNOOP_SEAM_H
#define IGMPSNOOP_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* One command, written as its text and one NUL byte: 0, or -1 when the
 * file is missing (module not loaded) or the write fell short. */
int igmpsnoop_seam_write(const char *cmd);
/* The device side on any file: open write-only (never created), one write. */
int igmpsnoop_seam_write_file(const char *path, const char *cmd);
/* Device path of the file to read the status dump from. */
const char *igmpsnoop_seam_proc(void);
/* The emulated module's load (the defaults, no interface): 0, or -1 when
 * the file cannot be made. Only under a device root. */
int igmpsnoop_seam_load(void);

#ifdef __cplusplus
}
#endif

#endif
