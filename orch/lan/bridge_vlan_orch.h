/* LAN bridges with VLANs: the manager "bridge_vlan" (one Linux bridge per
 * instance, named "br<instance number>.<VLAN id>", with its members) and
 * the manager "port_vlan" (the table of LAN ports with their VLAN settings,
 * and the lists of interfaces that are up). */
#ifndef ORCH_BRIDGE_VLAN_ORCH_H
#define ORCH_BRIDGE_VLAN_ORCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* Payload of EVT_BRIDGE_IFACE_ADDED, EVT_BRIDGE_IFACE_DELETED and
 * EVT_BRIDGE_DELETED, cleared before it is filled. */
typedef struct BridgeIfaceInfo_s {
  char bridge[16]; /* bridge name */
  char iface[16];  /* member interface as announced (no VLAN suffix); empty in EVT_BRIDGE_DELETED */
  uint32_t vlanid; /* the bridge's VLAN id; 0 in EVT_BRIDGE_DELETED */
} BridgeIfaceInfo_s;

#define BRIDGE_IFACE_INFO_SIZE 36

struct Manager_s *CreateBridgeVLANOrch(void);
struct Manager_s *CreatePortVLANOrch(void);

/* "port-<a>-<b>" (or "port-<a>") -> a new text "eth-<a>"; any other name
 * -> a new text "0". The caller frees it. */
char *GetSwitchInterfaceInstFromPortName(const char *name);

/* Counter of an interface in the text of /proc/net/dev, by the names the
 * "ethstats" query takes ("byts_snt", "byts_rcv", "pkts_snt", "pkts_rcv",
 * "dropped tx packets", "dropped rx packets", "multicast rx packets"):
 * 0 and the value, or -1 for another name or an interface not listed. */
int BridgeVlanNetDevCounter(const char *text, const char *ifname, const char *counter,
                            unsigned long long *value);

/* The member interfaces the running bridge_vlan instance holds in its
 * bridge now, named as its EVT_BRIDGE_IFACE_ADDED names them, at most max
 * of them into members: their number (0 for any other instance). */
int BridgeVlanMembers(const char *instance, char members[][16], int max);

#ifdef __cplusplus
}
#endif

#endif
