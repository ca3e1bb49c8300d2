// The /proc/net/dev reader (the "ethstats" query's names and the columns
// every manager reads) over any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge_vlan_orch.h"
#include "netdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  unsigned long long v = 0;
  for (const char *c : {"byts_snt", "byts_rcv", "pkts_snt", "pkts_rcv", "dropped tx packets", "dropped rx packets",
                        "multicast rx packets", "other"}) {
    BridgeVlanNetDevCounter(text.c_str(), "br0.1", c, &v);
    BridgeVlanNetDevCounter(text.c_str(), "lo", c, &v);
  }
  unsigned long long columns[NETDEV_MAX_COLUMNS];
  NetDevColumns(text.c_str(), "eth0", columns, NETDEV_MAX_COLUMNS);
  return 0;
}
