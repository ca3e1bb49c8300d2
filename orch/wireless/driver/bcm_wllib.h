/* Broadcom functions of the wireless driver layer: loading and removing the
 * driver module, and the maker's private driver request. */
#ifndef BCM_WLLIB_H
#define BCM_WLLIB_H

#include <stdint.h>

#include "wl_seam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "insmod /lib/modules/wireless/wl.ko name=IF", then the MAC text (colon
 * separated; empty: the driver's own) as the interface's address. 0. */
int LoadModules(const char *mac, const char *ifname);
/* Removes the module "wl"; a failure is printed ("rmmod "wl": ..."). 0. */
int UnloadModules(void);

/* The private request on the interface: 0 accepted, -1 otherwise. */
int quel_ioctl(const char *ifname, PrivIoctlReq_s *request);
/* The chip id (sub-command 3), 0 when the request fails. */
uint32_t get_chip_id(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
