/* The xtm control device /dev/bcmxtmcfg0: its create-network-device request
 * and the one seam through which orch reaches it.
 *
 * On the gateway (GW_DEVICE) the seam is open(2) and ioctl(2) on the
 * driver's device. Under a device root the presence of the file
 * $GW_ROOT/dev/bcmxtmcfg0 is the driver: the create request makes the
 * network device it names in the calling process's network namespace (a
 * veth whose peer XtmFarEnd() is the far end of the DSL line), appends the
 * 32 bytes of the request as received to /var/xtm/netdev.requests, writes
 * the device name to /var/xtm/conn.1.<vpi>.<vci> (what xtmctl's
 * "--deletenetdev" removes) and answers status 0; a number in
 * $GW_ROOT/dev/bcmxtmcfg0.fail is answered as the status instead, with
 * nothing made. Every request is logged to /var/log/bcmxtmcfg0.calls.
 * When $GW_ROOT/etc/xtm_line.ns is a network namespace (a link to one,
 * say /proc/PID/ns/net), the far end is made in that namespace (the
 * sandbox's provider side, where it starts down), else it stays beside the
 * device. */
#ifndef XTMCFG_H
#define XTMCFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XTMCFG_DEVICE "/dev/bcmxtmcfg0"
#define XTMCFG_FAIL_FILE "/dev/bcmxtmcfg0.fail"
#define XTMCFG_STATE_DIR "/var/xtm"
#define XTMCFG_REQUESTS_FILE "/var/xtm/netdev.requests"
#define XTMCFG_LINE_FILE "/etc/xtm_line.ns"

/* Connection address: type 1, port mask 1, VPI and VCI of 16 bits. */
typedef struct XtmConnAddr_s {
  uint32_t type;
  uint32_t port_mask;
  uint16_t vpi;
  uint16_t vci;
} XtmConnAddr_s;

/* The argument of XTMCFG_CREATE_NETDEV (kernel ABI: the processor's order). */
typedef struct XtmCreateNetdev_s {
  XtmConnAddr_s addr;
  char name[16];   /* "nas<N>", NUL-padded */
  uint32_t status; /* 1 when sent; the driver's result, 0 = created */
} XtmCreateNetdev_s;

/* _IOWR(0xE4, 12, 32 bytes), written out as the driver defines it. */
#define XTMCFG_CREATE_NETDEV 0xC020E40CUL

/* open(2) of the control device (the file under the root when emulated),
 * read and write, close-on-exec: the descriptor, or -1. */
int XtmCfgOpen(void);
/* ioctl(2) of a request on the descriptor: what ioctl answers. */
int XtmCfgIoctl(int fd, unsigned long request, void *arg);

/* The emulated driver's far end of the line of a device (at least 16
 * bytes): "far-<name>". */
void XtmFarEnd(const char *name, char *out, unsigned long size);

/* Network devices of the emulation, by rtnetlink in the caller's network
 * namespace (refused, -1, where gw_netns_allowed() does not hold): 0, or a
 * negative errno. */
int XtmLinkAddVeth(const char *name, const char *peer);
int XtmLinkDelete(const char *name);

#ifdef __cplusplus
static_assert(sizeof(XtmConnAddr_s) == 12, "connection address is 12 bytes");
static_assert(sizeof(XtmCreateNetdev_s) == 32, "create request is 32 bytes");
}
#endif

#endif
