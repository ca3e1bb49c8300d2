/* Manager "conn": the fixed instance conn-0 owns the services the process
 * controller offers as listeners (telnet by default), the host name (the
 * kernel's and /var/hosts) and the per-interface counters of
 * /proc/net/dev. */
#ifndef ORCH_WAN_CONN_ORCH_H
#define ORCH_WAN_CONN_ORCH_H

#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

Manager_s *CreateConnOrch(void);

/* The product name of the last configuration read of conn-0. */
extern char acProductname[32];

#ifdef __cplusplus
}
#endif

#endif
