/* Device-wide services seen under the WAN objects: the DNS servers of the
 * DNS proxy, the default-connection list of the route manager, remote
 * management and the IGMP proxy; and Layer3Forwarding, the static routes
 * of route-0. */
#ifndef AGENT_DEVICE_NET_SERVICES_H
#define AGENT_DEVICE_NET_SERVICES_H

#include "dev_func.h"

/* DNS servers and the ISP-DNS flag of resolver-0. */
int dev_WANX_DNSServers(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_DNSServers(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_DNSOverrideAllowed(int op, void *value, int *locate, char **argv, int argc);
int get_resolver_dns_servers(char *text);   /* DEV_VALUE_SIZE bytes */
int get_isp_dns_flag(void);

/* Default connections: "default_gw" of route-0, a list of wan names. */
int dev_WAN_DefaultConnection(int op, void *value, int *locate, char **argv, int argc);
int getDefaultConnections(char *text, int size);
/* The wan numbers of the list plus one, at most max; -1 for a bad call. */
int parseDefaultConnections(const char *text, int length, int *numbers, int max);
int getDefaultConnectionNumber(void);

/* Remote management (security-0's REM keys). */
int dev_WAN_RemoteMngmtEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_WAN_RemoteMngmtIPList(int op, void *value, int *locate, char **argv, int argc);

/* IGMP proxy with the connection device as its upstream. */
int dev_configure_IGMPProxyEnable(int op, void *value, int *locate, char **argv, int argc);
int dev_deleteInterfaces(void);

/* Layer3Forwarding: one Forwarding entry per static route, numbered by the
 * route's own index. */
int dev_Layer3_ForwardNumberOfEntries(int op, void *value, int *locate, char **argv, int argc);
int get_forwarding_instance(int *list, int *locate);
int dev_obj_forward(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer3_DestIPAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer3_DestSubnetMask(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer3_GatewayIPAddress(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer3_ForwardingMetric(int op, void *value, int *locate, char **argv, int argc);
int dev_Forwarding_Interface(int op, void *value, int *locate, char **argv, int argc);
int dev_Layer3_DefaultConnectionService(int op, void *value, int *locate, char **argv, int argc);
/* The value of the first field matching pattern after the route's "index"
 * entry into text (DEV_VALUE_SIZE bytes); 0 also when none matches. */
int get_indexParameter(int index, const char *pattern, char *text);
int set_indexParameter(int index, const char *key, const char *value);
/* The number after "word." in a TR-098 path, or -1. */
int get_deviceNumber(const char *path, const char *word);

#endif
