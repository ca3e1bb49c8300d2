/* The xtm device layer: the RFC 2684 manager's access to the xtm (ATM)
 * driver, through its control tool xtmctl (shell lines) and its control
 * device /dev/bcmxtmcfg0 (platform/xtmcfg: the seam). The circuit worked on
 * is the one in the instance's Rfc2684Private_s. Order of use for one
 * interface: PreIfaceConfig, CreateBr, AssignVCC (the caller closes that
 * descriptor once nasd has it); at teardown PostIfaceConfig. */
#ifndef ORCH_BCM6318_RFC_H
#define ORCH_BCM6318_RFC_H

#include <stdint.h>

#include "xtmcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Instance_s;

/* The control device's one descriptor for the process; -1 when not open. */
extern int g_nXtmFd;

/* Forgets the descriptor, starts the tool and adds the connection
 * (xtmVccAdd): 0. */
int PreIfaceConfig(struct Instance_s *inst);
/* Traffic descriptor look-up, interface enable, connection and queue add
 * for 1.<vpi>.<vci> (16-bit values): 0. */
int xtmVccAdd(struct Instance_s *inst);
/* Creates nas<N> for the circuit: 0, else the driver's status or 2 when the
 * device cannot be opened; a failure closes the descriptor. */
int CreateBr(struct Instance_s *inst);
/* Sends the create request (opening the device when needed): the status
 * the driver left, or 2 when the device cannot be opened. */
int xtmCreateNetworkDevice(const XtmConnAddr_s *addr, const char *name);
/* Opens /dev/bcmxtmcfg0 (console line either way): descriptor or -1. */
int xtmOpenBcmXtmCfg(void);
/* The descriptor opened by CreateBr, or -1. */
int AssignVCC(void);
/* Deletes the connection's network device: 0. */
int PostIfaceConfig(struct Instance_s *inst);

/* The connection of a circuit as xtmctl names it, "1.<vpi>.<vci>" with the
 * low 16 bits of each (out: at least 16 bytes). */
void XtmConnText(uint32_t vpi, uint32_t vci, char *out, unsigned long size);

/* One line of "xtmctl operate tdte --show": the entry's index when its
 * five words are an index, the class name cls and the rates pcr, scr and
 * mbs; else -1. */
int XtmTdteMatch(const char *line, const char *cls, uint32_t pcr, uint32_t scr, uint32_t mbs);

#ifdef __cplusplus
}
#endif

#endif
