/* Manager "pppox": one PPP client connection per instance pppox-N (PPPoE
 * over an RFC 2684 or Ethernet WAN interface, PPPoA over an ATM PVC, PPP
 * over a 3G modem's serial device). pppd runs under the process controller
 * as "pppd"; its output lines come back as reports and become the
 * connection's state, announced with EVT_IFACE_UP and EVT_IP_ASSIGNED.
 * A failing pppd is started again after a delay that grows by 2 s per
 * failure up to 30 s, shared by all instances. */
#ifndef ORCH_WAN_PPPOX_ORCH_H
#define ORCH_WAN_PPPOX_ORCH_H

#include <stddef.h>

#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreatePPPoXOrch(void);

/* The text the query exitReason answers for an exit code or signal. */
void PppoxExitReason(int code, char *out, size_t out_size);

/* The pppd option-file line that carries a password: password "<text>",
 * with a double quote and a backslash escaped by a backslash. */
void PppoxPasswordLine(const char *password, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
