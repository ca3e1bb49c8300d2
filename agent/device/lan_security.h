/* LANConfigSecurity and the web users' passwords and enabled flags
 * (webui-0, sysmgr-0), and the firewall's MAC filter (security-0). */
#ifndef AGENT_DEVICE_LAN_SECURITY_H
#define AGENT_DEVICE_LAN_SECURITY_H

#include "dev_func.h"

int dev_LAN_ConfigPassword(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_AdminPassword(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_GuestPassword(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_AdminEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_LAN_GuestEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_MACFilter_Enable(int op, void *value, int *locate, char **argv, int argc);
int dev_MACFilter_MACAddressList(int op, void *value, int *locate, char **argv, int argc);
int dev_MACFilter_NumberOfEntries(int op, void *value, int *locate, char **argv, int argc);
int dev_MACFilter_SourceMACList(int op, void *value, int *locate, char **argv, int argc);

/* The number of addresses of a MAC filter list when every one is six
 * hexadecimal pairs joined by ':' (0 for the empty list), else -1. */
int dev_mac_list_check(const char *list);

#endif
