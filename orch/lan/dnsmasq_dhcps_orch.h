/* The manager "dnsmasq_dhcps": its one instance dnsmasq_dhcps-0 collects
 * the pools of the dhcps instances (EVT_DHCPS_READY, EVT_DHCPS_STOP),
 * writes them into /var/dnsmasq_dhcps.conf and supervises the DHCP server
 * process "dnsmasq_dhcps" through the process controller. */
#ifndef ORCH_LAN_DNSMASQ_DHCPS_ORCH_H
#define ORCH_LAN_DNSMASQ_DHCPS_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* Appends the pool (a DhcpsPool_s) of the instance name to the instance
 * record's list; an entry of that name already listed stays as it is. */
void InsertDHCPSNode(void *record, const char *name, const void *pool);

struct Manager_s *CreateDnsmasqDhcpsOrch(void);

#ifdef __cplusplus
}
#endif

#endif
