/* The event payloads must stay usable from C. */
#include "netpayload.h"

unsigned payload_sizes_from_c(void) {
  return (unsigned)(sizeof(IfaceInfo_s) + sizeof(IpInfo_s) + sizeof(VpnInfo_s) + sizeof(StaticRoute_s));
}
