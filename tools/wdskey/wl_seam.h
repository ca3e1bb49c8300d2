/* The Wi-Fi driver's private ioctl, behind one seam: on the device each call
 * goes to the driver on a datagram socket; under a device root ($GW_ROOT set)
 * an emulation appends every call to /var/log/wl_ioctl.log of the root and
 * fails the commands listed in /var/run/wl_fail (numbers, blank separated). */
#ifndef WL_SEAM_H
#define WL_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WlOps_s {
  /* A handle for the calls, or -1 with errno set. */
  int (*open)(void);
  /* One driver command on interface ifname: the driver's result (negative
   * on failure, errno set). A get fills buf. */
  int (*call)(int handle, const char *ifname, unsigned cmd, void *buf, unsigned len, int set);
  void (*close)(int handle);
} WlOps_s;

/* The operations in force: the emulation when GW_ROOT is set and not empty. */
const WlOps_s *wl_ops(void);

#ifdef __cplusplus
}
#endif

#endif
