/* The one seam to the Wi-Fi radio driver. On the device the calls go to the
 * driver (its request on a datagram socket, the private request 0x89FF, the
 * module-removal system call). Under a device root ($GW_ROOT set and not
 * empty) the emulated radio of wlradio.h answers from its state under the
 * root: every call is appended to /var/log/wl_ioctl.log of the root and the
 * commands listed in /var/run/wl_fail fail. A development build without a
 * device root sees a missing driver: every call fails with ENODEV. Nothing
 * here reaches the host's kernel modules. */
#ifndef WL_SEAM_H
#define WL_SEAM_H

#include <stdint.h>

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
  /* The private request (WL_PRIV_IOCTL, a PrivIoctlReq_s) on the interface,
   * through a handle of open: 0, or -1 with errno set. */
  int (*priv)(int handle, const char *ifname, void *request);
  /* Removes the kernel module of that name: 0, or -1 with errno set. */
  int (*remove_module)(const char *name);
} WlOps_s;

/* The operations in force: the device's (GW_DEVICE), else the emulated
 * radio when GW_ROOT is set and not empty, else the missing driver. */
const WlOps_s *wl_ops(void);

/* Driver commands used through wl_ioctl. */
#define WLC_GET_CHANNEL 29
#define WLC_SCAN 50
#define WLC_SCAN_RESULTS 51
#define WLC_GET_WDSLIST 123
#define WLC_GET_RSSI 127
#define WLC_GET_ASSOCLIST 159
#define WLC_GET_SPECT_MANAGMENT 245
#define WLC_GET_VAR 262

/* The outside library's call: driver command cmd on the named interface
 * with a buffer of len bytes that carries the request and receives the
 * answer in place. 0 on success, non-zero on failure. */
int wl_ioctl(char *name, int cmd, void *buf, int len);

/* The maker's private request: the standard interface request (name in its
 * first 16 bytes, then the address of a PrivIoctlReq_s) on an IPv4
 * datagram socket. */
#define WL_PRIV_IOCTL 0x89FF
#define WL_PRIV_CHIP_ID 3     /* data: the chip id the driver returns */
#define WL_PRIV_UUID_MASK 4   /* data: address of the 24-byte config UUID block */
#define WL_PRIV_CFG_NOTIFY 5  /* data: address of a buffer; status non-zero when a
                                 station asks for a configuration update, its
                                 MAC then in the buffer's first 6 bytes */

/* Three words of the driver's record; data is pointer-wide (32 bits on the
 * device) since it carries an address for sub-commands 4 and 5. */
typedef struct PrivIoctlReq_s {
  uintptr_t data;
  uint32_t status;
  uint32_t cmd;
} PrivIoctlReq_s;

/* The emulated radio's "counters" answer (native byte order): u16 version,
 * u16 length, then u32 counters; the MIC-failure total is the u32 at byte
 * WL_CNT_MICFAIL_OFFSET. */
#define WL_CNT_VERSION 7
#define WL_CNT_MICFAIL_OFFSET 4

#ifdef __cplusplus
}
#endif

#endif
