/* The snooping engine: frame classification in the two bridge hooks, the
 * member tables, query and leave countdowns, router ports and the check timer. */
#include "brsnoop.h"

#include "kl_bh.h"
#include "kl_log.h"
#include "kl_string.h"

/* Learns from IGMP messages which hosts behind which bridge port want a group, and uses that to
   accept, drop or copy multicast frames. Arriving reports fill the member tables and arriving
   queries may mark a router port; on the way out, queries start countdowns that a new report
   cancels and the check timer runs down. A group sits in two chains at once, one in its interface
   and one across all interfaces, and must be taken off both. Code that changes the tables from
   process context has to disable bottom halves first. */
int igmp_join_filter = 1;
int detect_router_port = 0;
int flood_when_no_router_port = 0;
int early_drop = 1;
int drop_all_mcast = 1;
int igmp_query_timeout = 60;
int igmp_leave_timeout = 10;
int igmp_querier_port_expire = 0;
int running_state_tracking_timeout = 30;
int has_router_port = 0;

unsigned int brsnoop_max_groups_per_iface = BRSNOOP_DEF_MAX_GROUPS;
unsigned int brsnoop_max_members_per_group = BRSNOOP_DEF_MAX_MEMBERS;

struct igmp_iface *iface_hash_list[BRSNOOP_BUCKETS];
struct mcast_group *all_groups[BRSNOOP_BUCKETS];
struct ignore_entry ignore_list[BRSNOOP_IGNORE_MAX];
int ignore_list_count;

struct kl_cache *igmp_group_cache;
struct kl_cache *igmp_client_cache;
struct kl_timer igmp_check_timer;

#define IGMP_PROTO 2
#define ETH_P_IP 0x0800
#define ETH_P_8021Q 0x8100
#define MIN_FRAME 34

/* XORs the four bytes together, so the result fits the 256 buckets: 0xEF010101 gives 0xEE. */
static unsigned int hash32(uint32_t k)
{
  return (k ^ (k >> 8) ^ (k >> 16) ^ (k >> 24)) & 0xFFu;
}

static unsigned int dev_hash(const struct kl_net_device *dev)
{
  return hash32((uint32_t)(uintptr_t)dev);
}

/* An empty list points at itself, so walks need no NULL test and stop when they are back at the
   head. */
static void list_init(struct bs_list *l) { l->next = l->prev = l; }

static void list_add_head(struct bs_list *n, struct bs_list *head)
{
  n->next = head->next;
  n->prev = head;
  head->next->prev = n;
  head->next = n;
}

static void list_del(struct bs_list *n)
{
  n->prev->next = n->next;
  n->next->prev = n->prev;
  /* The removed node is left pointing at itself, so no stale links into the list remain in it. */
  n->next = n->prev = n;
}

#define CLIENT_OF(l) KL_CONTAINER_OF(l, struct mcast_client, link)

void init_ignore_list(void)
{
  ignore_list[0].addr = 0xE0000000u;
  ignore_list[0].mask = 0xFFFFFF00u;
  /* Entries past the count are not read, so dropping the count is enough to discard them. */
  ignore_list_count = 1;
}

struct igmp_iface *find_iface(const struct kl_net_device *dev)
{
  struct igmp_iface *i;

  for (i = iface_hash_list[dev_hash(dev)]; i; i = i->next)
    if (i->dev == dev)
      return i;
  return NULL;
}

void link_iface(struct igmp_iface *iface)
{
  unsigned int b = dev_hash(iface->dev);

  iface->next = iface_hash_list[b];
  iface_hash_list[b] = iface;
}

static struct mcast_group *find_group(const struct igmp_iface *iface, uint32_t addr)
{
  struct mcast_group *g;

  for (g = iface->groups[hash32(addr)]; g; g = g->next_in_iface)
    if (g->addr == addr)
      return g;
  return NULL;
}

/* Unlinks an empty group from both chains and frees it. */
static void free_group(struct mcast_group *g)
{
  struct mcast_group **pp;
  /* Both chains use the hash of the group address, so one bucket number serves for the two of
     them. */
  unsigned int b = hash32(g->addr);

  for (pp = &g->iface->groups[b]; *pp; pp = &(*pp)->next_in_iface)
    if (*pp == g) {
      *pp = g->next_in_iface;
      break;
    }
  for (pp = &all_groups[b]; *pp; pp = &(*pp)->next_all)
    if (*pp == g) {
      *pp = g->next_all;
      break;
    }
  g->iface->ngroups--;
  kl_cache_free(igmp_group_cache, g);
}

/* Leaves the group in place even if this was its last member; callers check nclients and free the
   group themselves. */
static void free_client(struct mcast_client *c)
{
  list_del(&c->link);
  c->group->nclients--;
  kl_cache_free(igmp_client_cache, c);
}

void update_has_router_port(void)
{
  unsigned int b;
  struct igmp_iface *i;

  /* Every interface may need looking at, since several can be router ports at once and clearing
     one says nothing about the others. */
  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (i = iface_hash_list[b]; i; i = i->next)
      if (i->flags & IFACE_ROUTERPORT) {
        has_router_port = 1;
        return;
      }
  has_router_port = 0;
}

void expire_router_port(struct igmp_iface *iface)
{
  /* Unsigned subtraction gives the right age even when the tick counter has wrapped since the
     stamp. */
  unsigned long age = kl_jiffies() - iface->router_port_time;

  /* A setting of 0 turns expiry off. With 5, the flag goes once more than 5 * KL_HZ ticks have
     passed. */
  if (igmp_querier_port_expire > 0 && (iface->flags & IFACE_ROUTERPORT) &&
      age > (unsigned long)igmp_querier_port_expire * KL_HZ) {
    iface->flags &= ~IFACE_ROUTERPORT;
    update_has_router_port();
  }
}

void remove_iface_groups(struct igmp_iface *iface)
{
  unsigned int b;

  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    while (iface->groups[b]) {
      struct mcast_group *g = iface->groups[b];
      /* Members go first because free_client() still writes to the group's counter. Both loops
         reread the head each time, as each free unlinks it. */
      while (g->clients.next != &g->clients)
        free_client(CLIENT_OF(g->clients.next));
      free_group(g);
    }
}

/* Unlinks an interface, drops its device and frees it; the router-port
 * state is recounted since the interface may have been the router port. */
void free_iface(struct igmp_iface *iface)
{
  struct igmp_iface **pp;

  /* The groups are freed while the interface record is still valid, because free_group() works
     through g->iface. */
  remove_iface_groups(iface);
  for (pp = &iface_hash_list[dev_hash(iface->dev)]; *pp; pp = &(*pp)->next)
    if (*pp == iface) {
      *pp = iface->next;
      break;
    }
  /* The device is dropped only after its pointer has served to find the bucket. */
  kl_dev_put(iface->dev);
  kl_kfree(iface);
  update_has_router_port();
}

void purge_ifaces(void)
{
  unsigned int b;

  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    while (iface_hash_list[b])
      free_iface(iface_hash_list[b]);
}

int igmp_add_client(struct igmp_iface *iface, uint32_t group, const uint8_t mac[6], uint32_t ip)
{
  struct mcast_group *g = find_group(iface, group);
  struct mcast_client *c;
  struct bs_list *l;

  if (!g) {
    unsigned int b = hash32(group);
    /* The limit is tested only for a new group, so hosts can still join known groups on a full
       interface. */
    if (iface->ngroups >= brsnoop_max_groups_per_iface)
      return -2;
    g = kl_cache_zalloc(igmp_group_cache);
    if (!g)
      return -1;
    g->addr = group;
    g->iface = iface;
    list_init(&g->clients);
    g->next_in_iface = iface->groups[b];
    iface->groups[b] = g;
    g->next_all = all_groups[b];
    all_groups[b] = g;
    iface->ngroups++;
  }
  for (l = g->clients.next; l != &g->clients; l = l->next) {
    c = CLIENT_OF(l);
    /* A repeated report refreshes the member and stops its countdown; this is how a host that
       answers a query stays in the group. */
    if (memcmp(c->mac, mac, 6) == 0) {
      c->ip = ip;
      c->timer = 0;
      return 0;
    }
  }
  /* With the default limit of 32, a 33rd member is refused with -2 and no allocation is attempted. */
  c = g->nclients < brsnoop_max_members_per_group ? kl_cache_zalloc(igmp_client_cache) : NULL;
  if (!c) {
    int full = g->nclients >= brsnoop_max_members_per_group;
    /* A group made a moment ago for this member would otherwise stay behind empty and count
       against the interface's limit. */
    if (!g->nclients)
      free_group(g);
    return full ? -2 : -1;
  }
  memcpy(c->mac, mac, 6);
  c->group = g;
  c->ip = ip;
  c->timer = 0;
  list_add_head(&c->link, &g->clients);
  g->nclients++;
  return 0;
}

static struct mcast_client *find_client(struct mcast_group *g, const uint8_t mac[6])
{
  struct bs_list *l;

  for (l = g->clients.next; l != &g->clients; l = l->next)
    if (memcmp(CLIENT_OF(l)->mac, mac, 6) == 0)
      return CLIENT_OF(l);
  return NULL;
}

int igmp_del_client(struct igmp_iface *iface, uint32_t group, const uint8_t mac[6])
{
  struct mcast_group *g = find_group(iface, group);
  struct mcast_client *c = g ? find_client(g, mac) : NULL;

  /* A leave for an unknown group or member has nothing to undo and counts as success. */
  if (!c)
    return 0;
  if (igmp_leave_timeout > 0) {
    /* The member stays for a grace period in which a new report can save it. A countdown already
       running is kept, so repeated leaves do not extend it. With a timeout of 10 the timer starts
       at 11. */
    if (!c->timer)
      c->timer = (uint8_t)((unsigned int)igmp_leave_timeout + 1u);
    return 0;
  }
  free_client(c);
  if (!g->nclients)
    free_group(g);
  return 0;
}

/* Members already counting keep their value, so frequent queries cannot keep a silent host alive
   by restarting its time. */
static void start_countdowns(struct mcast_group *g, uint8_t start)
{
  struct bs_list *l;

  for (l = g->clients.next; l != &g->clients; l = l->next)
    if (!CLIENT_OF(l)->timer)
      CLIENT_OF(l)->timer = start;
}

void group_set_timeout(struct igmp_iface *iface, uint32_t group)
{
  /* The extra tick makes up for the first one, which may come right after the start: 60 gives 61
     ticks, so at least 60 whole seconds pass between the first tick and the last. */
  uint8_t start = (uint8_t)((unsigned int)igmp_query_timeout + 1u);
  struct mcast_group *g;
  unsigned int b;

  /* Group address 0 marks a general query, which asks about every group on the interface. */
  if (group) {
    g = find_group(iface, group);
    if (g)
      start_countdowns(g, start);
    return;
  }
  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (g = iface->groups[b]; g; g = g->next_in_iface)
      start_countdowns(g, start);
}

static void age_iface(struct igmp_iface *iface)
{
  unsigned int b;

  for (b = 0; b < BRSNOOP_BUCKETS; b++) {
    struct mcast_group *g = iface->groups[b], *gnext;
    for (; g; g = gnext) {
      struct bs_list *l, *lnext;
      /* The successors of group and member are saved first, because either record may be freed in
         this round. */
      gnext = g->next_in_iface;
      for (l = g->clients.next; l != &g->clients; l = lnext) {
        struct mcast_client *c = CLIENT_OF(l);
        lnext = l->next;
        /* Zero means no countdown, so it must be tested before the decrement or an idle timer
           would wrap to 255. */
        if (c->timer && --c->timer == 0)
          free_client(c);
      }
      if (!g->nclients)
        free_group(g);
    }
  }
  if (!(iface->flags & IFACE_TRACKRUNNINGSTATE))
    return;
  if (kl_netif_carrier_ok(iface->dev)) {
    iface->no_carrier_secs = 0;
    return;
  }
  /* The count stops at the limit. With 30, the groups go on the 30th check in a row without
     carrier, and are cleared again on each further check until the link returns. */
  if (iface->no_carrier_secs < (uint32_t)running_state_tracking_timeout)
    iface->no_carrier_secs++;
  if (iface->no_carrier_secs >= (uint32_t)running_state_tracking_timeout)
    remove_iface_groups(iface);
}

void igmp_check_ifaces(unsigned long data)
{
  unsigned int b;
  struct igmp_iface *i;

  (void)data;
  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (i = iface_hash_list[b]; i; i = i->next)
      age_iface(i);
  /* Rearmed from the previous expiry time and not from now, so a late run does not push back all
     later ones. */
  kl_mod_timer(&igmp_check_timer, igmp_check_timer.expires + KL_HZ);
}

int igmp_device_event(struct kl_notifier_block *nb, unsigned long event,
                      struct kl_net_device *dev)
{
  struct igmp_iface *iface;

  (void)nb;
  /* Only an unregister matters: the record holds a reference that has to be dropped before the
     device can go away. */
  if (event != KL_NETDEV_UNREGISTER)
    return KL_NOTIFY_DONE;
  kl_local_bh_disable();
  iface = find_iface(dev);
  if (iface) {
    expire_router_port(iface);
    free_iface(iface);
  }
  kl_local_bh_enable();
  return KL_NOTIFY_DONE;
}

/* Internet checksum over n bytes: 0 when the data carries a right one. */
static uint16_t csum_fold(const uint8_t *p, size_t n)
{
  uint32_t sum = 0;
  size_t i;

  for (i = 0; i + 1 < n; i += 2)
    sum += (uint32_t)((p[i] << 8) | p[i + 1]);
  /* An odd last byte counts as the high half of a word padded with zero. */
  if (n & 1)
    sum += (uint32_t)p[n - 1] << 8;
  /* Carries are added back into the low 16 bits: 0xFFFF + 0x0002 = 0x10001 folds to 0x0002. Data
     with a correct checksum adds up to 0xFFFF, whose complement is 0. */
  while (sum >> 16)
    sum = (sum & 0xFFFFu) + (sum >> 16);
  return (uint16_t)~sum;
}

static void join(struct igmp_iface *iface, uint32_t group, const uint8_t *src_mac, uint32_t ip)
{
  /* A source address with the group bit set is no host; learning it would
   * make mcast2ucast copies that look multicast again and loop through the
   * hooks. */
  if (src_mac[0] & 1)
    return;
  /* A refusal by a limit returns -2 and stays silent, so hosts that keep asking cannot fill the
     log. */
  if (igmp_add_client(iface, group, src_mac, ip) == -1)
    kl_printk("igmp_add_client failed\n");
}

static void v3_records(struct igmp_iface *iface, const uint8_t *igmp, int L,
                       const uint8_t *src_mac, uint32_t ip)
{
  unsigned int n = kl_get_be16(igmp + 6), k;
  /* R is what is left of the message after the 8-byte header. It is checked before each record,
     since the record count comes from the sender. */
  int off = 8, R = L - 8;

  for (k = 0; k < n; k++) {
    const uint8_t *rec = igmp + off;
    int nsrc, len;
    uint32_t group;

    if (R < 8)
      return;
    nsrc = kl_get_be16(rec + 2);
    /* Eight fixed bytes, then auxiliary data and sources, both counted in 4-byte units: no
       auxiliary data and two sources make 16. A record longer than the rest ends the parse, but
       those before it have taken effect. */
    len = 8 + 4 * (rec[1] + nsrc);
    if (R < len)
      return;
    group = kl_get_be32(rec + 4);
    switch (rec[0]) {
    case 1: case 2: case 4: case 5:
      join(iface, group, src_mac, ip);
      break;
    case 3:
      /* A change to "include" with an empty source list means the host wants nothing from the
         group any more, which is a leave; with sources it still wants the group. */
      if (nsrc == 0)
        igmp_del_client(iface, group, src_mac);
      else
        join(iface, group, src_mac, ip);
      break;
    case 6:
      kl_printk("dvorell: group-and-source-specific IGMP leave. Not handling!");
      break;
    default:
      break;
    }
    R -= len;
    off += len;
  }
}

/* ip points at the IPv4 header with present bytes up to the frame's end. */
static unsigned int igmp_message(unsigned int hooknum, struct igmp_iface *iface,
                                 const uint8_t *mac, const uint8_t *ip, int present)
{
  /* The header length is counted in 4-byte words: a first byte of 0x45 gives 20. */
  int H = (ip[0] & 0x0F) * 4, L, A;
  const uint8_t *igmp;
  unsigned int verdict;
  uint8_t type;

  if (H < 20 || H > present)
    return KL_NF_DROP;
  /* The length comes from the IP header because short frames are padded. In a 60-byte frame 46
     bytes follow the Ethernet header, but a total length of 28 leaves L = 8 and A = 26. A total
     length below H makes L negative and is dropped. */
  L = (int)kl_get_be16(ip + 2) - H;
  A = present - H;
  if (L > A || L < 8)
    return KL_NF_DROP;
  igmp = ip + H;
  type = igmp[0];
  verdict = (hooknum == KL_NF_BR_POST_ROUTING && (iface->flags & IFACE_QUERYBLOCK) &&
             type == 0x11) ? KL_NF_DROP : KL_NF_ACCEPT;
  if (csum_fold(ip, (size_t)H) != 0 || csum_fold(igmp, (size_t)L) != 0)
    return KL_NF_DROP;

  if (hooknum == KL_NF_BR_PRE_ROUTING) {
    uint32_t src = kl_get_be32(ip + 12), group = kl_get_be32(igmp + 4);
    switch (type) {
    case 0x11:
      if (detect_router_port && src != 0) {
        iface->flags |= IFACE_ROUTERPORT;
        iface->router_port_time = kl_jiffies();
        has_router_port = 1;
      }
      break;
    case 0x12:
    case 0x16:
      join(iface, group, mac + 6, src);
      break;
    case 0x17:
      igmp_del_client(iface, group, mac + 6);
      break;
    case 0x22:
      v3_records(iface, igmp, L, mac + 6, src);
      break;
    default:
      break;
    }
    return verdict;
  }

  switch (type) {
  case 0x11:
    /* The length tells the versions apart: 8 bytes is version 1 or 2, 12 or more is version 3,
       whose source count sits at offset 10. */
    if (L == 8)
      group_set_timeout(iface, kl_get_be32(igmp + 4));
    else if (L < 12)
      kl_printk("dvorell: got invalid IGMP query!\n");
    else if (kl_get_be16(igmp + 10) != 0)
      kl_printk("dvorell: group-and-source-specific IGMP query. Not handling!\n");
    else
      group_set_timeout(iface, kl_get_be32(igmp + 4));
    break;
  case 0x12:
  case 0x16:
  case 0x17:
  case 0x22:
    /* Reports normally leave only through router ports, which keeps hosts from hearing each
       other's and holding back their own. While no router port is known, flooding may be allowed
       instead so that a router can still hear them. */
    if (!has_router_port && flood_when_no_router_port)
      break;
    if (igmp_join_filter && !(iface->flags & IFACE_ROUTERPORT))
      verdict = KL_NF_DROP;
    break;
  default:
    break;
  }
  return verdict;
}

/* One private copy per member, addressed to the member's MAC. */
static unsigned int mcast2ucast(struct mcast_group *g, struct kl_sk_buff *skb,
                                const struct kl_net_device *in,
                                const struct kl_net_device *out, kl_okfn_t okfn)
{
  struct bs_list *l;

  for (l = g->clients.next; l != &g->clients; l = l->next) {
    struct kl_sk_buff *copy = kl_skb_copy(skb);
    if (!copy)
      return KL_NF_ACCEPT;
    /* The new first byte also gets the copy past this module: the hook accepts a frame whose
       destination does not start with 0x01. */
    memcpy(copy->mac, CLIENT_OF(l)->mac, 6);
    if (kl_nf_hooks_empty(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING) ||
        kl_nf_hook_thresh(KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, copy, in, out, okfn,
                          KL_NF_PRI_FIRST) == 1)
      okfn(copy);
  }
  /* "Stolen" tells the caller that the hook now owns the frame, so the original has to be freed
     here. */
  kl_kfree_skb(skb);
  return KL_NF_STOLEN;
}

static unsigned int mcast_data(unsigned int hooknum, struct igmp_iface *iface, uint32_t dst,
                               struct kl_sk_buff *skb, const struct kl_net_device *in,
                               const struct kl_net_device *out, kl_okfn_t okfn)
{
  struct mcast_group *g, **pp;

  if (hooknum == KL_NF_BR_PRE_ROUTING) {
    if (drop_all_mcast)
      return KL_NF_DROP;
    if (!early_drop)
      return KL_NF_ACCEPT;
    /* Looks for a member on some other port, because a bridge does not send a frame back out of
       the port it came from. */
    for (pp = &all_groups[hash32(dst)]; (g = *pp) != NULL; pp = &g->next_all)
      if (g->addr == dst && g->iface != iface) {
        /* move to front: a stream's next frames stop at the first link */
        *pp = g->next_all;
        g->next_all = all_groups[hash32(dst)];
        all_groups[hash32(dst)] = g;
        return KL_NF_ACCEPT;
      }
    return KL_NF_DROP;
  }
  g = find_group(iface, dst);
  /* Without members on this port, only a router port gets the stream. */
  if (!g)
    return (iface->flags & IFACE_ROUTERPORT) ? KL_NF_ACCEPT : KL_NF_DROP;
  if (!(iface->flags & IFACE_MCAST2UCAST))
    return KL_NF_ACCEPT;
  return mcast2ucast(g, skb, in, out, okfn);
}

static int ignored(uint32_t dst)
{
  int i;

  for (i = 0; i < ignore_list_count; i++)
    if ((dst & ignore_list[i].mask) == ignore_list[i].addr)
      return 1;
  return 0;
}

unsigned int nf_igmp_hook(unsigned int hooknum, struct kl_sk_buff *skb,
                          const struct kl_net_device *in,
                          const struct kl_net_device *out, kl_okfn_t okfn)
{
  const uint8_t *mac = skb->mac, *ip;
  const struct kl_net_device *port;
  struct igmp_iface *iface;
  size_t total, linear, p;
  int is_igmp;

  if (!skb->dev || skb->dev->type != KL_ARPHRD_ETHER)
    return KL_NF_ACCEPT;
  /* Measured from the MAC header, since data may point beyond it: 14 bytes in front plus a len of
     46 make 60. Only the linear part can be read through mac. */
  total = (size_t)(skb->data - skb->mac) + skb->len;
  linear = total - skb->data_len;
  if (total < MIN_FRAME || linear < MIN_FRAME)
    return KL_NF_ACCEPT;
  if (mac[0] != 0x01)
    return KL_NF_ACCEPT;
  /* Steps over VLAN tags of 4 bytes each. An untagged frame stops at 12 with its IP header at 14,
     a single tag moves these to 16 and 18. */
  for (p = 12; p + 2 <= linear && kl_get_be16(mac + p) == ETH_P_8021Q; p += 4)
    ;
  if (p + 2 > linear || kl_get_be16(mac + p) != ETH_P_IP || linear < p + 2 + 20)
    return KL_NF_ACCEPT;
  ip = mac + p + 2;
  is_igmp = ip[9] == IGMP_PROTO;
  /* IGMP is picked out before the ignore list is consulted, so membership messages to ignored
     addresses are still handled. */
  if (is_igmp) {
    if (kl_skb_is_nonlinear(skb)) {
      kl_printk("brsnoop: WARNING: seen a nonlinear skb, not handling!!\n");
      return KL_NF_ACCEPT;
    }
  } else if (ignored(kl_get_be32(ip + 16))) {
    return KL_NF_ACCEPT;
  }
  /* An arriving frame is judged by the port it came in on, a departing one by the port it leaves
     through. Ports that were not added are left alone. */
  port = hooknum == KL_NF_BR_PRE_ROUTING ? in : out;
  iface = port ? find_iface(port) : NULL;
  if (!iface)
    return KL_NF_ACCEPT;
  /* The check timer does not age router ports, so the flag is brought up to date here, before the
     verdict depends on it. */
  expire_router_port(iface);
  if (is_igmp)
    return igmp_message(hooknum, iface, mac, ip, (int)(linear - (p + 2)));
  return mcast_data(hooknum, iface, kl_get_be32(ip + 16), skb, in, out, okfn);
}
