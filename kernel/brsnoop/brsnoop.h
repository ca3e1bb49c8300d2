/* Bridge-level IGMP snooping: tables of registered ports, their groups and
 * member hosts, the two bridge hooks, the one-second check timer, the device
 * notifier and the control file /proc/igmp_snoop_info. Everything here runs
 * on the kernel layer (kl_*.h); brsnoop_glue_linux.c binds it to the kernel. */
#ifndef BRSNOOP_H
#define BRSNOOP_H

#include "kl_mem.h"
#include "kl_netdev.h"
#include "kl_nf.h"
#include "kl_proc.h"
#include "kl_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRSNOOP_BUCKETS 256
#define BRSNOOP_IGNORE_MAX 256
#define BRSNOOP_PROC "/proc/igmp_snoop_info"

#define IFACE_MCAST2UCAST 1u
#define IFACE_ROUTERPORT 2u
#define IFACE_QUERYBLOCK 4u
#define IFACE_TRACKRUNNINGSTATE 8u

/* Circular doubly linked list of members, newest at the head. */
struct bs_list {
  struct bs_list *next, *prev;
};

struct igmp_iface;

struct mcast_client {
  struct bs_list link;
  uint32_t ip; /* IPv4 source of the latest report */
  uint8_t mac[6];
  struct mcast_group *group;
  uint8_t timer; /* check-timer ticks left, 0 = not counting */
};

struct mcast_group {
  struct mcast_group *next_in_iface;
  struct mcast_group *next_all;
  uint32_t addr; /* group address as a number: 239.1.1.1 is 0xEF010101 */
  struct bs_list clients;
  unsigned int nclients;
  struct igmp_iface *iface;
};

struct igmp_iface {
  struct igmp_iface *next;
  struct kl_net_device *dev; /* one reference held for the record's life */
  struct mcast_group *groups[BRSNOOP_BUCKETS];
  unsigned int ngroups;
  uint32_t flags;
  unsigned long router_port_time;
  uint32_t no_carrier_secs;
};

struct ignore_entry {
  uint32_t addr; /* already masked */
  uint32_t mask;
};

/* Settings (written by the control file, read by the hooks without locks). */
extern int igmp_join_filter;
extern int detect_router_port;
extern int flood_when_no_router_port;
extern int early_drop;
extern int drop_all_mcast;
extern int igmp_query_timeout;
extern int igmp_leave_timeout;
extern int igmp_querier_port_expire;
extern int running_state_tracking_timeout;
extern int has_router_port;

/* Limits on what LAN hosts can make the module allocate (module parameters):
 * reports beyond them are not learned. */
#define BRSNOOP_DEF_MAX_GROUPS 128
#define BRSNOOP_DEF_MAX_MEMBERS 32
extern unsigned int brsnoop_max_groups_per_iface;
extern unsigned int brsnoop_max_members_per_group;

extern struct igmp_iface *iface_hash_list[BRSNOOP_BUCKETS];
extern struct mcast_group *all_groups[BRSNOOP_BUCKETS];
extern struct ignore_entry ignore_list[BRSNOOP_IGNORE_MAX];
extern int ignore_list_count;

/* ---- engine ---- */
unsigned int nf_igmp_hook(unsigned int hooknum, struct kl_sk_buff *skb,
                          const struct kl_net_device *in,
                          const struct kl_net_device *out, kl_okfn_t okfn);
/* 0, -1 when a record cannot be allocated, -2 when a limit refuses it. */
int igmp_add_client(struct igmp_iface *iface, uint32_t group, const uint8_t mac[6], uint32_t ip);
int igmp_del_client(struct igmp_iface *iface, uint32_t group, const uint8_t mac[6]);
void group_set_timeout(struct igmp_iface *iface, uint32_t group);
void igmp_check_ifaces(unsigned long data);
int igmp_device_event(struct kl_notifier_block *nb, unsigned long event,
                      struct kl_net_device *dev);
struct igmp_iface *find_iface(const struct kl_net_device *dev);
/* Puts a new interface at the head of its bucket. */
void link_iface(struct igmp_iface *iface);
void free_iface(struct igmp_iface *iface);
void purge_ifaces(void);
void init_ignore_list(void);
void expire_router_port(struct igmp_iface *iface);
void update_has_router_port(void);
void remove_iface_groups(struct igmp_iface *iface);
/* Slab caches of group and member records, made at load. */
extern struct kl_cache *igmp_group_cache;
extern struct kl_cache *igmp_client_cache;
extern struct kl_timer igmp_check_timer; /* runs igmp_check_ifaces each second */

/* ---- control file and lifecycle ---- */
/* Runs one NUL-terminated command; the text is split in place. */
void brsnoop_command(char *text);
long igmp_proc_write(const char *ubuf, size_t count, void *data);
void igmpsnoop_show(struct kl_seq *s, void *data);
int init_igmpsnoop(void); /* 0 or -1 */
void exit_igmpsnoop(void);

#ifdef __cplusplus
}
#endif

#endif
