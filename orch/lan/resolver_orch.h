/* The manager "resolver": its one instance resolver-0 runs the LAN's DNS
 * proxy (dnsmasq, process "dnsmasq") with the upstream servers of the
 * default gateway and the VPN tunnels, ordered by priority, or the three
 * configured ones; it writes /etc/dproxy.conf and /var/resolv.conf and
 * switches between the captive mode (every name is the gateway) and the
 * normal mode. */
#ifndef ORCH_LAN_RESOLVER_ORCH_H
#define ORCH_LAN_RESOLVER_ORCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* 1: captive mode, every name resolves to the LAN address. */
extern uint8_t gbECO_0146DNS;

struct Manager_s *CreateDNSMasqOrch(void);

#ifdef __cplusplus
}
#endif

#endif
