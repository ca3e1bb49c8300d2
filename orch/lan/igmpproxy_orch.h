/* The manager "igmpproxy": its one instance igmpproxy-0 runs the multicast
 * routing daemon between an upstream (WAN or bridge) instance and up to four
 * downstream bridges, and keeps the chain igmp_filter. The manager
 * "igmpsnoop_bridge" tells the brsnoop module which bridge members to snoop
 * and reads its snooping table back. */
#ifndef ORCH_LAN_IGMPPROXY_ORCH_H
#define ORCH_LAN_IGMPPROXY_ORCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

struct Manager_s *CreateIGMPProxyOrch(void);
struct Manager_s *CreateIgmpSnoopBridgeOrch(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace igmpsnoop {
// One interface of the module's read-out, its input and output group
// lists, each group with its clients (ip, mac); lists in table order.
struct Client {
  std::string ip, mac;
};
struct Group {
  std::string addr;
  std::vector<Client> clients;
};
struct Iface {
  std::string name;
  std::vector<Group> in, out;
};
// Parses the read-out of /proc/igmp_snoop_info into the snooping table
// (entries newest first, as the manager numbers them).
std::vector<Iface> ParseReadout(const std::string &text);
}  // namespace igmpsnoop
#endif

#endif
