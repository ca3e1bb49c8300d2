/* LANDevice.{i}: host configuration (LANHostConfigManagement), the Hosts
 * table, the LAN Ethernet interfaces and the interface counts; the bridges
 * of Layer2Bridging; ManagementServer.ManageableDevice. LANDevice i is
 * lan-(i-1), its DHCP server the dhcps instance serving that LAN, its
 * Ethernet interface j the port eth-(j-1), Bridge i bridge_vlan-(i-1). */
#ifndef AGENT_DEVICE_LAN_H
#define AGENT_DEVICE_LAN_H

#include "dev_func.h"

/* Declares the functions through which LAN parameters, instance lists and objects are reached.
   Parameter handlers share one signature: op selects what is done, value is an int or a text
   according to the parameter, and locate holds the instance numbers from the path, counted from 1.
   Instance-list functions fill an int array from the same kind of locate. The Ethernet handlers
   use locate[1] for the port, while the interface counts use locate[0] for the LAN and look at the
   members of its bridge. */
#define LAN_HOSTS_MAX 508 /* Host numbers the instance list fills */
#define BRIDGE_PORTS_MAX 15
#define LAN_NAME_SIZE 32  /* an orch instance name */

/* LAN host configuration. */
int get_lan_ip_entity(int *type, char *entity, const int *locate);
/* server comes without a size, so the caller must provide enough room for an instance name. */
int get_lan_dhcps(char *server, const int *locate);
int dev_LH_IPInterface_IPAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_LH_IPInterface_SubnetMask(int op, void *value, int *locate, char **argv, int argc);
/* list carries no length. The Ethernet list functions write all DEV_INST_SLOTS entries, with 0 in
   the unused ones, so an array passed to them must be that large. */
int get_ipinterface_instance(int *list, int *locate);
int dev_LANHost_IPnum(int op, void *value, int *locate, char **argv, int argc);
/* Object handlers have the same signature as parameter handlers but receive object operations such
   as DEV_OBJ_ADD. The compiler therefore cannot notice one used in the other's place. */
int dev_obj_IPInterface(int op, void *value, int *locate, char **argv, int argc);
int dev_LANHost_DHCPServerEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_LANHost_MinAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_LANHost_MaxAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_LANHost_SubnetMask(int op, void *value, int *locate, char **argv, int argc);

/* Hosts. */
int count_lan_hosts(int *leases, int *statics, const int *locate);
/* Takes no locate, so the question is put by MAC address alone and not for a particular LAN. */
int check_mac_if_wireless_sourced(const char *mac);
int dev_LAN_Hosts_Hostnum(int op, void *value, int *locate, char **argv, int argc);
int get_lanhosts_instance(int *list, int *locate);
int dev_LAN_Hosts_Host_IPAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_MACAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_HostName(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_AddressSource(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_LeaseTimeRemaining(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_InterfaceType(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_Hosts_Host_Active(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_lanhostsdev(int op, void *value, int *locate, char **argv, int argc);

/* LAN Ethernet interfaces and the LANDevice counts. */
int dev_EthIfCfg_Name(int op, void *value, int *locate, char **argv, int argc);
/* Dashes in the port's answer become colons, so 00-11-22-33-44-55 reads 00:11:22:33:44:55. A set
   fails. */
int dev_EthIfCfg_MACAddr(int op, void *value, int *locate, char **argv, int argc);
/* Follows the link, not the admin state: "1" reads Up, "0" reads NoLink, and any other answer
   fails. */
int dev_LANEthernetInterfaceConfig_Status(int op, void *value, int *locate, char **argv, int argc);
/* A set that changes the state only keeps "up" or "down" and returns DEV_SET_LAST; the command
   goes out on DEV_OP_DONE with 1. Setting the state the port already has drops a command kept
   earlier. Any value but 1 means down. */
int dev_EthIfCfg_Enable(int op, void *value, int *locate, char **argv, int argc);
/* Reads 0 for every port and cannot be set. */
int dev_EthIfConfig_MACAddrCtrlEnabled(int op, void *value, int *locate, char **argv, int argc);
/* Numbers the eth and port members of the LAN's bridge in sequence: eth-0, wireless_ap-0, eth-1
   gives 1, 2. The list is cleared first, so it is all zeros after a failed lookup. */
int get_LANEthInterfaceConfig(int *list, int *locate);
/* Numbers the device manager's eth instances whatever the LAN, three of them giving 1, 2, 3.
   Unlike the function above, it leaves the list untouched on failure. */
int get_LANEthIntances(int *list, int *locate);
/* op 0: the member count into value (an int); op 2: the bridge events of
 * every member into value (a dev_noti_sources). cls2 may be NULL. */
int count_lan_device_ifaces(int op, void *value, const char *cls, const char *cls2, const int *locate);
/* A get succeeds even when the bridge cannot be read; the value is then 0. */
int dev_LANDevice_WLANnum(int op, void *value, int *locate, char **argv, int argc);
/* Here a failed count is returned to the caller. */
int dev_LANDevice_USBnum(int op, void *value, int *locate, char **argv, int argc);
/* Counts members beginning with eth or port. A LAN whose bridge setting names no bridge_vlan
   instance reads 1. */
int dev_LANDevice_Ethnum(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_landev(int op, void *value, int *locate, char **argv, int argc);
/* Logs and returns -1 for every operation, for objects whose instances cannot be added or deleted. */
int no_obj_op_allowed(int op, void *value, int *locate, char **argv, int argc);

/* Layer-2 bridging. */
int get_vlanIndex(const char *text);
int get_layer2Bridge_instance(int *list, int *locate);
int dev_Layer2Bridge_BridgeNumberOfEntries(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_BridgeKey(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_BridgeStatus(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_BridgeEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_BridgeName(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_VLANID(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortNumberOfEntries(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_layer2Bridge(int op, void *value, int *locate, char **argv, int argc);
int get_layer2BridgePort_instance(int *list, int *locate);
int dev_Layer2Bridge_PortAssign(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortName(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PVID(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortFilterUnTaged(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortFilterUnRegistered(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortPriority(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer2Bridge_PortTagging(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_layer2Bridge_port(int op, void *value, int *locate, char **argv, int argc);

/* Manageable devices. */
int get_manageables_instance(int *list, int *locate);
int dev_manageables_oui(int op, void *value, int *locate, char **argv, int argc);
int dev_manageables_serial(int op, void *value, int *locate, char **argv, int argc);
int dev_manageables_class(int op, void *value, int *locate, char **argv, int argc);
int dev_manageables_host(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_manageables(int op, void *value, int *locate, char **argv, int argc);

#endif
