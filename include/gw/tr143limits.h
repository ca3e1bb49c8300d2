/* What tr143-0 takes of a TR-143 test's settings, shared with the agent's
 * check of values, which judges them without asking tr143-0. */
#ifndef GW_TR143LIMITS_H
#define GW_TR143LIMITS_H

#include <stddef.h>
#include <stdint.h>

namespace gw {

/* The longest URL: the process controller's record carries no more of it
 * to xferdiag, which would test a cut URL. */
constexpr size_t kTr143UrlMax = 127;
/* The first DSCP and Ethernet priority refused. */
constexpr uint32_t kTr143DscpEnd = 64, kTr143PriorityEnd = 8;

}  // namespace gw

#endif
