/* The manager "dhcprelay": each instance dhcprelay-<n> runs the DHCP relay
 * between the interfaces of a LAN and a WAN instance, learnt from their
 * address events, towards one DHCP server. */
#ifndef ORCH_LAN_DHCPRELAY_ORCH_H
#define ORCH_LAN_DHCPRELAY_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

struct Manager_s *CreateDHCPRelayOrch(void);

#ifdef __cplusplus
}
#endif

#endif
