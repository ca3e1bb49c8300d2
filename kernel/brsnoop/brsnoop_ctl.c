/* The control file /proc/igmp_snoop_info (one command per write, the status
 * dump on read) and the module's load and unload. */
#include "brsnoop.h"

#include "kl_bh.h"
#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_string.h"

/* Turns text commands into changes of the shared settings, the interface table and the ignore
   list, and prints the same state back. A write is copied, split into words and matched first
   against two tables of simple settings, then against the three commands with their own handlers.
   Handlers that touch the tables do so with bottom halves disabled, because the hooks and the
   check timer use the same records. Load sets the defaults before it registers anything, and
   unload takes away the ways in before it frees the records. */
#define CMD_BUF 1024
/* For ifaceflags this leaves room for twelve flag words after the command, the interface and the
   action. */
#define MAX_WORDS 15

static struct kl_proc_entry *proc_entry;
static struct kl_notifier_block igmp_device_notifier = {igmp_device_event, NULL};
/* Both hook points share one function, which tells them apart by the hook number it is passed. */
static struct kl_nf_hook_ops nf_igmp_hook_ops_pre = {
    nf_igmp_hook, KL_PF_BRIDGE, KL_NF_BR_PRE_ROUTING, KL_NF_PRI_FIRST, NULL};
static struct kl_nf_hook_ops nf_igmp_hook_ops_post = {
    nf_igmp_hook, KL_PF_BRIDGE, KL_NF_BR_POST_ROUTING, KL_NF_PRI_FIRST, NULL};

static void cmd_help(void)
{
  kl_printk("usage: echo cmd [ params .. ] > /proc/igmp_snoop_info\nparams:\n"
            "\thelp: display this help message\n"
            "\tigmpjoinfilter [ enable | disable ]: enable/disable igmpjoinfilter\n"
            "\trouterportdetect [ enable | disable ]: enable/disable routerportdetect.\n"
            "\tearlydrop [ enable | disable ]: enable/disable mcast early drop feature "
            "(incompatible with RFC, default: enabled)\n"
            "\tdropallmcast [ enable | disable ]: enable/disable all mcast dropping. default: enabled\n"
            "\tfloodnorouter [ enable | disable ]: enable/disable IGMP report flooding when the "
            "router port is not detected\n\t\t\tor configured yet. Default: off\n");
  kl_printk("\tigmpquerytimeout <timeout>: set igmp query timeout. Default: 60 secs\n"
            "\tigmpleavetimeout <timeout>: set igmp leave timeout. Default: 10 secs\n"
            "\tigmpquerierportexpire <timeout>: set igmp querier port timeout. Default: 0 secs\n"
            "\trunningstatetrackingtimeout <timeout>: set running state tracking timeout "
            "timeout. Default: 30 secs\n"
            "\tiface [ add | del | purge ] <ifname>\n"
            "\tignorelist [ add | del | reset ] <ipaddr> <netmask>\n"
            "\tifaceflags <ifname> [ enable | disable ] [ mcast2ucast | routerport | "
            "queryblock | trackrunningstate ]...\n");
}

/* Optional minus, then digits up to the first other character; no digit
 * reads as 0. Saturates instead of overflowing. */
static int read_number(const char *w)
{
  /* Wider than int, so that one more digit can be added past the int range before the result is
     clamped. */
  long long v = 0;
  int neg = 0;

  if (*w == '-') {
    neg = 1;
    w++;
  }
  /* Digits stop counting once v is above 2147483648, so v peaks at 21474836489 and cannot
     overflow. The rest of the digits are still skipped, and the clamps below bring the value back
     into int range. "12abc" gives 12. */
  for (; *w >= '0' && *w <= '9'; w++)
    if (v <= (long long)KL_INT_MAX + 1)
      v = v * 10 + (*w - '0');
  if (neg)
    v = -v;
  if (v > KL_INT_MAX)
    return KL_INT_MAX;
  if (v < KL_INT_MIN)
    return KL_INT_MIN;
  return (int)v;
}

/* Dotted quad: digits and exactly three dots, every part (empty = 0) <= 255. */
static int read_quad(const char *w, uint32_t *out)
{
  uint32_t addr = 0, part = 0;
  int dots = 0;
  const char *p;

  for (p = w; *p; p++) {
    if (*p == '.') {
      if (++dots > 3)
        return -1;
      addr = addr << 8 | part;
      part = 0;
    } else if (*p >= '0' && *p <= '9') {
      /* The range is checked after each digit, so part is at most 255 here and 2559 after the
         step; a long run of digits cannot wrap round to a valid value. */
      part = part * 10 + (uint32_t)(*p - '0');
      if (part > 255)
        return -1;
    } else {
      return -1;
    }
  }
  /* Too many dots were refused in the loop, so this catches too few, such as "10.1.2" or an empty
     word. */
  if (dots != 3)
    return -1;
  *out = addr << 8 | part;
  return 0;
}

/* 1 for "enable", 0 for "disable", -1 otherwise. */
static int on_off(const char *w)
{
  if (strcmp(w, "enable") == 0)
    return 1;
  if (strcmp(w, "disable") == 0)
    return 0;
  return -1;
}

/* Walks all buckets because the table is hashed by device pointer, which a name does not give. The
   caller keeps bottom halves disabled for as long as it uses the result. */
static struct igmp_iface *iface_by_name(const char *name)
{
  unsigned int b;
  struct igmp_iface *i;

  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (i = iface_hash_list[b]; i; i = i->next)
      if (strcmp(i->dev->name, name) == 0)
        return i;
  return NULL;
}

static void iface_add(const char *name)
{
  /* The lookup takes a reference on the device. It either passes to the new record, which
     free_iface() later drops, or is given back on each path that makes no record. */
  struct kl_net_device *dev = kl_dev_get_by_name(name);
  struct igmp_iface *iface;

  if (!dev)
    return;
  iface = find_iface(dev);
  /* Adding a registered interface again keeps its groups and flags; it only lets an overdue router
     port expire. */
  if (iface) {
    expire_router_port(iface);
    kl_dev_put(dev);
    return;
  }
  /* Zeroed memory gives the record empty group buckets, no flags and zero counters, so only dev
     has to be set before it is linked. */
  iface = kl_kzalloc(sizeof(*iface));
  if (!iface) {
    kl_dev_put(dev);
    return;
  }
  iface->dev = dev;
  link_iface(iface);
}

static void cmd_iface(char **w, int n)
{
  /* Only two or three words get past this check: "iface purge", or add and del with a name. */
  if (n == 1 || n >= 4) {
    cmd_help();
    return;
  }
  if (strcmp(w[1], "purge") == 0) {
    kl_local_bh_disable();
    purge_ifaces();
    kl_local_bh_enable();
    return;
  }
  if ((strcmp(w[1], "add") != 0 && strcmp(w[1], "del") != 0) || n < 3) {
    cmd_help();
    return;
  }
  kl_local_bh_disable();
  /* The word is known to be "add" or "del" by now, so its first letter is enough. */
  if (w[1][0] == 'a') {
    iface_add(w[2]);
  } else {
    struct igmp_iface *iface = iface_by_name(w[2]);
    if (iface)
      free_iface(iface);
  }
  kl_local_bh_enable();
}

static void cmd_ignorelist(char **w, int n)
{
  uint32_t ip, mask;
  int i, add;

  /* Two words fit "reset", four fit add and del with address and mask. Checking the count first
     means w[3] is set whenever it is read below. */
  if (n != 2 && n != 4) {
    cmd_help();
    return;
  }
  if (strcmp(w[1], "reset") == 0) {
    kl_local_bh_disable();
    init_ignore_list();
    kl_local_bh_enable();
    return;
  }
  /* Both addresses are parsed before bottom halves are disabled, so a bad one is reported without
     the list being touched. */
  add = strcmp(w[1], "add") == 0;
  if ((!add && strcmp(w[1], "del") != 0) || n == 2) {
    cmd_help();
    return;
  }
  if (read_quad(w[2], &ip) < 0) {
    kl_printk("invalid ip address: %s\n", w[2]);
    return;
  }
  if (read_quad(w[3], &mask) < 0) {
    kl_printk("invalid ip address: %s\n", w[3]);
    return;
  }
  kl_local_bh_disable();
  if (add) {
    for (i = 0; i < ignore_list_count; i++)
      if (ignore_list[i].addr == (ip & mask) && ignore_list[i].mask == mask)
        break;
    if (i == ignore_list_count) {
      if (ignore_list_count >= BRSNOOP_IGNORE_MAX) {
        kl_printk("ignore list cannot hold more entries\n");
      } else {
        ignore_list[ignore_list_count].addr = ip & mask;
        ignore_list[ignore_list_count].mask = mask;
        ignore_list_count++;
      }
    }
  } else {
    for (i = 0; i < ignore_list_count; i++)
      if (ignore_list[i].addr == ip && ignore_list[i].mask == mask) {
        /* The last entry fills the gap, which keeps the used entries contiguous but not in the
           order they were added. If the match is itself the last entry, it is copied onto itself
           and cut off by the count. */
        ignore_list[i] = ignore_list[ignore_list_count - 1];
        ignore_list_count--;
        break;
      }
  }
  kl_local_bh_enable();
}

static void cmd_ifaceflags(char **w, int n)
{
  struct igmp_iface *iface;
  uint32_t set = 0;
  int i, action;

  if (n < 4) {
    cmd_help();
    return;
  }
  kl_local_bh_disable();
  iface = iface_by_name(w[1]);
  /* Collects the flag words into one mask before any flag changes. "ifaceflags eth0 enable
     mcast2ucast routerport" gives set = 1 | 2 = 3, which is then added to the flags in one go. */
  for (i = 3; iface && i < n; i++) {
    if (strcmp(w[i], "mcast2ucast") == 0) {
      set |= IFACE_MCAST2UCAST;
    } else if (strcmp(w[i], "routerport") == 0) {
      set |= IFACE_ROUTERPORT;
      /* The age is counted from here, so a port marked by hand gets the full expiry time and not
         the remains of an old stamp. */
      iface->router_port_time = kl_jiffies();
    } else if (strcmp(w[i], "queryblock") == 0) {
      set |= IFACE_QUERYBLOCK;
    } else if (strcmp(w[i], "trackrunningstate") == 0) {
      set |= IFACE_TRACKRUNNINGSTATE;
      iface->no_carrier_secs = 0;
    } else {
      /* An unknown word ends the loop and also blocks the update below, so none of the flags named
         in the command is changed. */
      iface = NULL;
    }
  }
  action = on_off(w[2]);
  if (iface && action >= 0) {
    if (action)
      iface->flags |= set;
    else
      iface->flags &= ~set;
    /* The global has_router_port summarises this flag over all interfaces and has to be
       recomputed, since another port may still carry it after a disable. */
    if (set & IFACE_ROUTERPORT)
      update_has_router_port();
  }
  kl_local_bh_enable();
}

struct on_off_cmd {
  const char *word;
  int *setting;
};

/* A value below min is refused with the given text and the old setting stays in force. */
struct timeout_cmd {
  const char *word;
  int *setting;
  int min;
  const char *refusal;
};

static const struct on_off_cmd on_off_cmds[] = {
    {"igmpjoinfilter", &igmp_join_filter},
    {"routerportdetect", &detect_router_port},
    {"earlydrop", &early_drop},
    {"dropallmcast", &drop_all_mcast},
    {"floodnorouter", &flood_when_no_router_port},
};

static const struct timeout_cmd timeout_cmds[] = {
    {"igmpquerytimeout", &igmp_query_timeout, 1, "timeout cannot be zero or negative\n"},
    {"igmpleavetimeout", &igmp_leave_timeout, 0, "timeout cannot be negative\n"},
    {"igmpquerierportexpire", &igmp_querier_port_expire, 0, "timeout cannot be negative\n"},
    {"runningstatetrackingtimeout", &running_state_tracking_timeout, 2,
     "timeout cannot be lesser than 2\n"},
};

void brsnoop_command(char *text)
{
  /* The words point into text, so they are valid only as long as the caller's buffer. */
  char *w[MAX_WORDS];
  int n = kl_split_words(text, w, MAX_WORDS);
  size_t i;

  if (n == 0) {
    cmd_help();
    return;
  }
  for (i = 0; i < KL_ARRAY_SIZE(on_off_cmds); i++)
    if (strcmp(w[0], on_off_cmds[i].word) == 0) {
      /* A wrong number of words and an unknown word both become -1 and lead to the help text,
         leaving the setting as it was. */
      int v = n == 2 ? on_off(w[1]) : -1;
      if (v < 0)
        cmd_help();
      else
        *on_off_cmds[i].setting = v;
      return;
    }
  for (i = 0; i < KL_ARRAY_SIZE(timeout_cmds); i++)
    if (strcmp(w[0], timeout_cmds[i].word) == 0) {
      int v;
      if (n != 2) {
        cmd_help();
        return;
      }
      /* Text without digits reads as 0, which the query timeout refuses because its minimum is 1,
         while the leave timeout takes it as "no delay". */
      v = read_number(w[1]);
      if (v < timeout_cmds[i].min)
        kl_printk("%s", timeout_cmds[i].refusal);
      else
        *timeout_cmds[i].setting = v;
      return;
    }
  if (strcmp(w[0], "iface") == 0)
    cmd_iface(w, n);
  else if (strcmp(w[0], "ignorelist") == 0)
    cmd_ignorelist(w, n);
  else if (strcmp(w[0], "ifaceflags") == 0)
    cmd_ifaceflags(w, n);
  else
    cmd_help();
}

long igmp_proc_write(const char *ubuf, size_t count, void *data)
{
  /* One byte is kept for the NUL, so at most 1023 bytes of a write are used and the rest is
     ignored. */
  size_t n = count < CMD_BUF - 1 ? count : CMD_BUF - 1;
  char *buf = kl_kmalloc_sleeping(CMD_BUF); /* a write runs in process context */

  (void)data;
  if (!buf) {
    kl_printk("kmalloc() failed\n");
    return (long)count;
  }
  if (kl_copy_from_user(buf, ubuf, n) == 0) {
    buf[n] = '\0';
    brsnoop_command(buf);
  }
  kl_kfree(buf);
  /* The whole count is reported as consumed even when the text was cut, because a writer that saw
     a short count would send the remainder as a new command. */
  return (long)count;
}

static const char *state(int on) { return on ? "enabled" : "disabled"; }

static void show_quad(struct kl_seq *s, uint32_t a)
{
  kl_seq_printf(s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

static void show_iface(struct kl_seq *s, const struct igmp_iface *iface)
{
  const struct mcast_group *g;
  const struct bs_list *l;
  unsigned int b;

  kl_seq_printf(s, "%s: ", iface->dev->name);
  if (iface->flags & IFACE_MCAST2UCAST)
    kl_seq_printf(s, "mcast2ucast ");
  /* The seconds since the port was last marked are shown only while expiry is switched on;
     otherwise the number is 0. */
  if (iface->flags & IFACE_ROUTERPORT)
    kl_seq_printf(s, "routerport(%lu) ",
                  igmp_querier_port_expire > 0
                      ? (kl_jiffies() - iface->router_port_time) / KL_HZ : 0ul);
  if (iface->flags & IFACE_QUERYBLOCK)
    kl_seq_printf(s, "queryblock ");
  if (iface->flags & IFACE_TRACKRUNNINGSTATE)
    kl_seq_printf(s, "trackrunningstate(%lu) ", (unsigned long)iface->no_carrier_secs);
  kl_seq_printf(s, "\n\tgroups:\n");
  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (g = iface->groups[b]; g; g = g->next_in_iface) {
      kl_seq_printf(s, "\t\tgroup ");
      show_quad(s, g->addr);
      kl_seq_printf(s, " :\n");
      /* The list is circular, so the walk ends on reaching the head inside the group, which is not
         a member itself. */
      for (l = g->clients.next; l != &g->clients; l = l->next) {
        const struct mcast_client *c = KL_CONTAINER_OF(l, struct mcast_client, link);
        kl_seq_printf(s, "\t\t\t%02X:%02X:%02X:%02X:%02X:%02X - ", c->mac[0], c->mac[1],
                      c->mac[2], c->mac[3], c->mac[4], c->mac[5]);
        show_quad(s, c->ip);
        kl_seq_printf(s, " - %u\n", (unsigned int)c->timer);
      }
    }
  kl_seq_printf(s, "\n");
}

void igmpsnoop_show(struct kl_seq *s, void *data)
{
  const struct igmp_iface *iface;
  unsigned int b;
  int i;

  (void)data;
  /* Bottom halves stay off for the whole dump, so the check timer cannot run on this CPU and free
     a record in the middle of the walk. */
  kl_local_bh_disable();
  kl_seq_printf(s, "igmp_join_filter: %s\n", state(igmp_join_filter));
  kl_seq_printf(s, "detect_router_port: %s\n", state(detect_router_port));
  kl_seq_printf(s, "flood_when_no_router_port: %s\n", state(flood_when_no_router_port));
  kl_seq_printf(s, "early_drop: %s\n", state(early_drop));
  kl_seq_printf(s, "drop_all_mcast: %s\n", state(drop_all_mcast));
  kl_seq_printf(s, "igmp query timeout: %d\n", igmp_query_timeout);
  kl_seq_printf(s, "igmp leave timeout: %d\n", igmp_leave_timeout);
  kl_seq_printf(s, "igmp querier port expire: %d\n", igmp_querier_port_expire);
  kl_seq_printf(s, "running_state_tracking_timeout: %d\n", running_state_tracking_timeout);
  kl_seq_printf(s, "ignorelist:\n");
  for (i = 0; i < ignore_list_count; i++) {
    kl_seq_printf(s, "\t");
    show_quad(s, ignore_list[i].addr);
    kl_seq_printf(s, "/");
    show_quad(s, ignore_list[i].mask);
    kl_seq_printf(s, "\n");
  }
  for (b = 0; b < BRSNOOP_BUCKETS; b++)
    for (iface = iface_hash_list[b]; iface; iface = iface->next)
      show_iface(s, iface);
  kl_local_bh_enable();
}

int init_igmpsnoop(void)
{
  /* a fresh load starts from the defaults */
  igmp_join_filter = 1;
  detect_router_port = 0;
  flood_when_no_router_port = 0;
  early_drop = 1;
  drop_all_mcast = 1;
  igmp_query_timeout = 60;
  igmp_leave_timeout = 10;
  igmp_querier_port_expire = 0;
  running_state_tracking_timeout = 30;
  has_router_port = 0;
  init_ignore_list();
  memset(iface_hash_list, 0, sizeof(iface_hash_list));
  memset(all_groups, 0, sizeof(all_groups));
  if (kl_register_netdevice_notifier(&igmp_device_notifier) != 0) {
    kl_printk("register_netdevice_notifier failed\n");
    return -1;
  }
  /* The caches have to exist before the hooks are registered, since a report seen by a hook
     allocates from them. */
  igmp_group_cache = kl_cache_create("qel_igmp_group_cache", sizeof(struct mcast_group));
  if (!igmp_group_cache) {
    kl_printk("qel_igmp_group_cache create failed\n");
    goto no_group_cache;
  }
  igmp_client_cache = kl_cache_create("qel_igmp_client_cache", sizeof(struct mcast_client));
  if (!igmp_client_cache) {
    kl_printk("qel_igmp_client_cache create failed\n");
    goto no_client_cache;
  }
  /* From here frames reach the engine, but with no interface registered yet they are all accepted
     unchanged. */
  if (kl_nf_register_hook(&nf_igmp_hook_ops_pre) != 0) {
    kl_printk("register pre hook failed\n");
    goto no_pre;
  }
  if (kl_nf_register_hook(&nf_igmp_hook_ops_post) != 0) {
    kl_printk("register post hook failed\n");
    goto no_post;
  }
  proc_entry = kl_proc_create(BRSNOOP_PROC, 0644, igmpsnoop_show, igmp_proc_write, NULL);
  if (!proc_entry) {
    kl_printk("create_proc_entry() failed\n");
    goto no_proc;
  }
  /* The timer comes last, after every step that can fail, so the unwinding below does not have to
     stop it. */
  kl_init_timer(&igmp_check_timer, igmp_check_ifaces, 0);
  kl_mod_timer(&igmp_check_timer, kl_jiffies() + KL_HZ);
  kl_printk("igmp snoop module is loaded\n");
  return 0;

/* The labels undo the steps in reverse and fall through: if the control file fails, both hooks,
   both caches and the notifier go. No interfaces need freeing, because no command could have been
   given yet. */
no_proc:
  kl_nf_unregister_hook(&nf_igmp_hook_ops_post);
no_post:
  kl_nf_unregister_hook(&nf_igmp_hook_ops_pre);
no_pre:
  kl_cache_destroy(igmp_client_cache);
  igmp_client_cache = NULL;
no_client_cache:
  kl_cache_destroy(igmp_group_cache);
  igmp_group_cache = NULL;
no_group_cache:
  kl_unregister_netdevice_notifier(&igmp_device_notifier);
  return -1;
}

void exit_igmpsnoop(void)
{
  kl_unregister_netdevice_notifier(&igmp_device_notifier);
  /* The control file goes before the purge, so that no later command can add an interface that
     nobody would free. */
  kl_proc_remove(proc_entry);
  proc_entry = NULL;
  /* The check timer rearms itself, so it is stopped with the synchronous call before the records
     it walks are freed. */
  kl_del_timer_sync(&igmp_check_timer);
  kl_nf_unregister_hook(&nf_igmp_hook_ops_pre);
  kl_nf_unregister_hook(&nf_igmp_hook_ops_post);
  kl_local_bh_disable();
  purge_ifaces();
  kl_local_bh_enable();
  /* let a hook still running on another path leave before the caches go */
  kl_sleep_jiffies(1);
  kl_cache_destroy(igmp_client_cache);
  kl_cache_destroy(igmp_group_cache);
  igmp_client_cache = NULL;
  igmp_group_cache = NULL;
}
