/* The manager "wan": WAN connection entities. An instance wan-N composes
 * its configured layer instances (PVC, RFC 2684 interface, PPP, static or
 * DHCP addressing, WAN VLAN, serial device, VPN tunnel) by subscribing each
 * to the events of the layer below, relays the top layer's interface and
 * address events as the connection's own, and answers status queries. */
#ifndef ORCH_WANWE_ORCH_H
#define ORCH_WANWE_ORCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

struct Manager_s *CreateWANWEOrch(void);

/* Splits an entity value "kind:instance" (the kind before the first colon,
 * the instance after it) into kind and instance (32 bytes each). 1 when
 * both parts are present, at most 31 characters, and the kind is a plain
 * element name (a letter, then letters, digits or '_'); 0 otherwise. */
int WanParseEntity(const char *value, char *kind, char *instance);

#ifdef __cplusplus
}
#endif

#endif
