/* PortMapping of every WANIPConnection and WANPPPConnection: a NAT port
 * forwarding rule of security-0 whose first application rule (hidden 2)
 * holds the protocol and ports; NATEnabled and the firewall flag. */
#ifndef AGENT_DEVICE_PORT_MAPPING_H
#define AGENT_DEVICE_PORT_MAPPING_H

#include <stdint.h>

#include "dev_func.h"

/* The working record of one mapping's application rule, reloaded from
 * security-0 at the start of every call. */
struct AppRulePorts_s {
  uint32_t ext_start;
  uint32_t ext_end; /* 0: single port */
  uint32_t int_start;
  uint32_t int_end; /* 0: single port */
  uint32_t protocol; /* 0 TCP, 1 UDP */
  int32_t app_id;
};

#define NAT_INST_MAX 20 /* PortMapping numbers an instance list holds */

int get_nat_instance(int *list, int *locate);
int dev_NumNATEntries(int op, void *value, int *locate, char **argv, int argc);
int dev_WANPPP_NumNATEntries(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_add_remove_nat_entry(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_enabled(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_name(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_client_ip(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_protocol(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_internal_port(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_external_port(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_external_port_end_range(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_lease_duration(int op, void *value, int *locate, char **argv, int argc);
int dev_wan_nat_remote_host(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_NATEnabled(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_FWEnabled(int op, void *value, int *locate, char **argv, int argc);

/* Plain helpers of the table; 0 or -1 unless said otherwise. */
int activate_pfw(void);
int get_nat_active(int *nat, int *pfw); /* 1 when both are 1, else -1 */
int get_nat_rule_active(int rule);       /* the rule's active value, or -1 */
int get_nat_rule_client_ip(int rule, char **out); /* *out: heap text */
int set_nat_rule_name(int rule, const char *name, int no_save);
int get_num_NAT_entries(int *locate); /* all port-forwarding rules, or -1 */
int set_nat_rule_internal_port(int rule, uint32_t port);
int set_nat_rule_external_port(int rule, uint32_t port);
int set_nat_rule_external_port_end_range(int rule, uint32_t port);
/* A port text of security-0, "p" or "p:q" (end 0 for one port). 0, or -1
 * for a colon with nothing after it. */
int pfw_parse_ports(const char *text, uint32_t *start, uint32_t *end);
int swap_pfw_rules_app_id(int rule, int new_id, int old_id, int no_save);

#endif
