/* Machine restart. On the gateway (a build with GW_DEVICE=ON) gw_reboot()
 * is reboot(2); under a device root ($GW_ROOT set) it appends one line
 * "reboot 0x%08X" with the command to $GW_ROOT/var/run/reboot.requests and
 * returns 0, so nothing running beside the emulated gateway is ever
 * restarted; with GW_REBOOT_HALTS=1 in the caller's environment (the
 * sandbox's orch) it then waits for its end instead of returning. Any other build refuses without a device root (-1, EPERM). */
#ifndef REBOOT_SEAM_H
#define REBOOT_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

#define REBOOT_REQUESTS_FILE "/var/run/reboot.requests"

/* cmd: a reboot(2) command such as RB_AUTOBOOT. Returns what reboot(2)
 * returns (it does not return on success on the gateway), or 0 / -1 for
 * the recorded request. */
int gw_reboot(int cmd);

#ifdef __cplusplus
}
#endif

#endif
