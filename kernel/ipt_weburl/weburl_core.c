/* Connection following, URL list, control commands, status text and the
 * module lifecycle of the weburl match. */
#include "weburl_core.h"

#include "kl_bh.h"
#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_proc.h"
#include "kl_string.h"
#include "kl_timer.h"
#include "weburl_ctl.h"
#include "weburl_http.h"

/* Node of a circular list whose head, url_match_list, carries no text; an empty list is the head
   linked to itself. */
struct url_entry {
  struct url_entry *prev, *next;
  char url[]; /* same allocation */
};

/* One followed connection, keyed by addresses and ports in the direction of its SYN. It sits in
   one bucket chain and in one of the two recency lists, lru or lru_closed. */
struct tcp_conn {
  struct tcp_conn *next;               /* bucket chain */
  struct tcp_conn *lru_prev, *lru_next; /* least recently used first */
  uint8_t iph[20];
  uint8_t tcph[20]; /* its sequence field is the stream base */
  /* size of buf, 0 while there is none */
  uint32_t buflen;
  char *buf;
  uint32_t reqnum;
  unsigned long last_access;
  int closed; /* the client sent FIN or RST */
};

/* Key of a connection whose record was evicted: its later packets pass. */
struct evicted_key {
  uint8_t addrs[8]; /* source and destination address */
  uint8_t ports[4];
  uint8_t used;
};

/* Read through cap() for each new record, so a change takes effect at the next one; 0 or less
   means the default. */
int weburl_max_conns = WEBURL_MAX_CONNS_DEFAULT;

static struct url_entry url_match_list = { &url_match_list, &url_match_list };
static struct tcp_conn *conn_list[WEBURL_BUCKETS];
/* Two recency lists: closed connections are evicted before open ones. */
static struct tcp_conn lru = { NULL, &lru, &lru, {0}, {0}, 0, NULL, 0, 0, 0 };
static struct tcp_conn lru_closed = { NULL, &lru_closed, &lru_closed, {0}, {0}, 0, NULL, 0, 0, 0 };
/* One small set per bucket, overwritten in turn: evicted_next holds the slot each set writes next. */
static struct evicted_key evicted[WEBURL_BUCKETS][WEBURL_EVICTED_WAYS];
static uint8_t evicted_next[WEBURL_BUCKETS];
static unsigned int n_conns, n_urls;
static struct kl_cache *conn_cache;
static struct kl_timer conn_timeout_timer;
static struct kl_proc_entry *proc_entry;

static void free_urls(void);

/* Exclusive-or of the bytes of saddr ^ daddr ^ sport ^ dport: byte order
 * does not change it, so the raw header bytes can be folded directly. */
static unsigned int bucket_of(const uint8_t *iph, const uint8_t *tcph)
{
  uint8_t h = 0;
  int i;

  for (i = 12; i < 20; i++)
    h ^= iph[i];
  for (i = 0; i < 4; i++)
    h ^= tcph[i];
  return h;
}

static int same_key(const struct tcp_conn *c, const uint8_t *iph, const uint8_t *tcph)
{
  /* Source and destination are compared in place, so a reply packet, which folds to the same
     bucket, is still a different key. */
  return memcmp(c->iph + 12, iph + 12, 8) == 0 && memcmp(c->tcph, tcph, 4) == 0;
}

static void lru_unlink(struct tcp_conn *c)
{
  c->lru_prev->lru_next = c->lru_next;
  c->lru_next->lru_prev = c->lru_prev;
}

/* Makes c the most recently used of its list (open or closed). */
static void lru_touch(struct tcp_conn *c)
{
  /* closed picks the target list, so callers set it before the call; that is how a record moves
     between the two lists. */
  struct tcp_conn *list = c->closed ? &lru_closed : &lru;

  lru_unlink(c);
  c->lru_prev = list->lru_prev;
  c->lru_next = list;
  list->lru_prev->lru_next = c;
  list->lru_prev = c;
}

static struct evicted_key *find_evicted(const uint8_t *iph, const uint8_t *tcph)
{
  struct evicted_key *set = evicted[bucket_of(iph, tcph)];
  int i;

  for (i = 0; i < WEBURL_EVICTED_WAYS; i++)
    if (set[i].used && memcmp(set[i].addrs, iph + 12, 8) == 0 &&
        memcmp(set[i].ports, tcph, 4) == 0)
      return &set[i];
  return NULL;
}

/* Remembers an evicted connection, over the oldest one of its set. */
static void remember_evicted(const struct tcp_conn *c)
{
  /* Reads the key out of c, so this has to run before release_conn frees it. */
  unsigned int b = bucket_of(c->iph, c->tcph);
  struct evicted_key *k = &evicted[b][evicted_next[b]];

  evicted_next[b] = (uint8_t)((evicted_next[b] + 1) % WEBURL_EVICTED_WAYS);
  memcpy(k->addrs, c->iph + 12, 8);
  memcpy(k->ports, c->tcph, 4);
  k->used = 1;
}

/* Unlinks c from its bucket (found by walking it) and frees it. */
static void release_conn(struct tcp_conn *c)
{
  /* pp is the address of the link that leads to c, so removing the first record of a chain needs
     no case of its own. */
  struct tcp_conn **pp = &conn_list[bucket_of(c->iph, c->tcph)];

  while (*pp && *pp != c)
    pp = &(*pp)->next;
  if (*pp)
    *pp = c->next;
  lru_unlink(c);
  if (c->buf)
    kl_kfree(c->buf);
  kl_cache_free(conn_cache, c);
  n_conns--;
}

/* Looks the key up; a record found moves to the head of its bucket. */
static struct tcp_conn *find_conn(const uint8_t *iph, const uint8_t *tcph)
{
  struct tcp_conn **head = &conn_list[bucket_of(iph, tcph)], **pp = head, *c;

  for (; (c = *pp) != NULL; pp = &c->next)
    if (same_key(c, iph, tcph)) {
      *pp = c->next;
      /* If c was already first, the line above has just changed *head, so this restores the chain
         instead of linking c to itself. */
      c->next = *head;
      *head = c;
      return c;
    }
  return NULL;
}

static int cap(void)
{
  return weburl_max_conns > 0 ? weburl_max_conns : WEBURL_MAX_CONNS_DEFAULT;
}

/* Adds a record for a key that has none, evicting first when the cap is reached. Just the IP
   header and the ports are filled in; the caller copies the full TCP header. Returns NULL when the
   allocation fails. */
static struct tcp_conn *new_conn(const uint8_t *iph, const uint8_t *tcph)
{
  struct tcp_conn *c, **head;

  /* Every SYN makes a record: keep their number bounded so a LAN host
   * cannot fill kernel memory. Closed connections go first, then the one
   * idle longest; an evicted connection is remembered, so that its next
   * packet passes rather than being taken for one never seen. */
  while (n_conns >= (unsigned int)cap()) {
    struct tcp_conn *victim = lru_closed.lru_next;

    /* A list head linked to itself means no closed connection is left, so the open one idle
       longest is taken. */
    if (victim == &lru_closed)
      victim = lru.lru_next;
    if (victim == &lru)
      break;
    remember_evicted(victim);
    release_conn(victim);
  }
  /* Zeroed memory is relied on: buf NULL, buflen 0 and closed 0 are the state of a fresh open
     record. */
  c = kl_cache_zalloc(conn_cache);
  if (!c)
    return NULL;
  memcpy(c->iph, iph, 20);
  memcpy(c->tcph, tcph, 4);
  head = &conn_list[bucket_of(iph, tcph)];
  c->next = *head;
  *head = c;
  /* Linked to itself so that the unlink inside lru_touch has valid neighbours to write to. */
  c->lru_prev = c->lru_next = c;
  lru_touch(c);
  n_conns++;
  return c;
}

/* Callback of weburl_judge: 1 if an entry occurs in host and target joined. An empty entry is
   skipped, so it cannot match every request. */
static int listed(void *ctx, const char *a, size_t an, const char *b, size_t bn)
{
  const struct url_entry *e;

  (void)ctx;
  for (e = url_match_list.next; e != &url_match_list; e = e->next) {
    size_t n = strlen(e->url);
    if (n && weburl_occurs_joined(a, an, b, bn, e->url, n))
      return 1;
  }
  return 0;
}

/* Gathers the payload of a packet of a followed connection and judges the
 * request once its header block is complete. Returns 1 to match. */
static int gather(struct tcp_conn *c, const struct kl_pkt *pkt, const uint8_t *tcph)
{
  /* The TCP header length is counted in 32-bit words: with thoff 20 and a length field of 5, the
     payload starts at byte 40. */
  unsigned int p = pkt->thoff + 4u * (tcph[12] >> 4);
  int32_t r;
  long room;
  unsigned int n;
  uint32_t q, i;

  if (p >= pkt->len)
    return 0;
  /* Offset of the payload in the buffer. The base is the sequence number before the first unjudged
     byte, hence the 1. Signed 32-bit arithmetic carries it over the wrap: base 0xfffffff0 and
     sequence 5 give 20. */
  r = (int32_t)(kl_get_be32(tcph + 4) - 1u - kl_get_be32(c->tcph + 4));
  if (r < 0) {
    /* Bytes before the base were judged already or belong to a skipped body. With r = -36, a
       10-byte segment is passed over whole, while one of 46 bytes keeps its last 10. Widening
       first keeps the negation from overflowing. */
    uint32_t skip = (uint32_t)(-(int64_t)r);
    if (skip >= pkt->len - p)
      return 0;
    p += skip;
    r = 0;
  }
  if (c->buflen == 0)
    c->buflen = WEBURL_BUFLEN;
  /* The last byte stays zero to end the text: with 4096 bytes and r = 3000, 1095 still fit. A
     segment that starts where nothing fits counts as a match. */
  room = (long)c->buflen - 1 - (long)r;
  if (room <= 0)
    goto drop;
  if (!c->buf) {
    c->buf = kl_kmalloc(c->buflen);
    if (!c->buf)
      goto drop;
    /* Zeros mark what has not arrived, so the judge does not read across a gap left by segments
       out of order. */
    memset(c->buf, 0, c->buflen);
  }
  n = pkt->len - p;
  if ((long)n > room)
    n = (unsigned int)room;
  if (pkt->copy(pkt, p, c->buf + r, n))
    return 0;

  switch (weburl_judge(c->buf, c->buflen, listed, NULL, &q)) {
  case WEBURL_WAIT:
    return 0;
  case WEBURL_MATCH:
    goto drop;
  case WEBURL_PASS:
    break;
  }
  /* Offset 0 now means the first byte of the next request. q can exceed buflen when a body
     follows; those bytes then come in below the base and are skipped. */
  kl_put_be32(c->tcph + 4, kl_get_be32(c->tcph + 4) + q);
  c->reqnum++;
  if (q < c->buflen) {
    /* Looks for a nonzero byte after the judged request. The move below still starts at q, not at
       i, so a gap in front of early data keeps its width. */
    for (i = q; i < c->buflen && c->buf[i] == 0; i++)
      ;
    if (i < c->buflen) {
      /* The start of a pipelined request: keep it at the buffer's head. */
      memmove(c->buf, c->buf + q, c->buflen - q);
      memset(c->buf + c->buflen - q, 0, q);
      /* The kept request is not judged here, even if complete; that happens when the next segment
         with payload is stored. */
      return 0;
    }
  }
  kl_kfree(c->buf);
  c->buf = NULL;
  c->buflen = 0;
  return 0;
drop:
  /* The key is not remembered as evicted, so later packets find neither record nor key and match
     as well. c is gone after this. */
  release_conn(c);
  return 1;
}

int http_url_match_v4(const struct kl_pkt *pkt)
{
  uint8_t iph[20], tcph[20];
  struct tcp_conn *c;

  if (pkt->fragoff != 0) {
    kl_printk("FIXME: got non-first fragment, not handling!\n");
    return 0;
  }
  if (pkt->copy(pkt, 0, iph, sizeof(iph)) || iph[9] != 6)
    return 0;
  /* More-fragments flag: this is the first piece of a split packet, as fragoff is 0 here. */
  if (iph[6] & 0x20) {
    kl_printk("FIXME: got fragmented frame, not handling!\n");
    return 0;
  }
  if (pkt->copy(pkt, pkt->thoff, tcph, sizeof(tcph)))
    return 0;
  c = find_conn(iph, tcph);
  if (tcph[13] & 0x02) {
    struct evicted_key *k = find_evicted(iph, tcph);
    if (k)
      k->used = 0; /* followed again from now on */
    if (!c) {
      c = new_conn(iph, tcph);
      if (!c)
        return 0;
    }
    /* The SYN's own sequence number becomes the base; payload starts one above it. A repeated SYN
       thus restarts the record in place. */
    memcpy(c->tcph, tcph, 20);
    if (c->buf)
      memset(c->buf, 0, c->buflen);
    c->reqnum = 0;
    c->closed = 0;
    c->last_access = kl_jiffies();
    lru_touch(c);
    return 0;
  }
  /* Without a record, an evicted connection passes and one whose SYN was not seen matches. */
  if (!c)
    return find_evicted(iph, tcph) ? 0 : 1;
  c->last_access = kl_jiffies();
  if (tcph[13] & 0x05) /* FIN or RST */
    c->closed = 1;
  lru_touch(c);
  /* May free c, so it comes last. */
  return gather(c, pkt, tcph);
}

/* Frees records idle for longer than the limit. One idle for exactly the limit survives until the
   next pass: at 300 s it is still there, at 310 s it is gone. */
void conn_check_timeout(unsigned long data)
{
  unsigned long now = kl_jiffies();
  int b;

  (void)data;
  for (b = 0; b < WEBURL_BUCKETS; b++) {
    struct tcp_conn *c = conn_list[b], *next;
    for (; c; c = next) {
      /* Read before c may be freed. */
      next = c->next;
      if (now - c->last_access > WEBURL_IDLE_LIMIT)
        release_conn(c);
    }
  }
  /* Counted from the last expiry, not from now, so a late run does not shift the later ones. */
  kl_mod_timer(&conn_timeout_timer, conn_timeout_timer.expires + WEBURL_AGE_PERIOD);
}

/* Runs one command per write and returns the full count whatever came of it; a bad command or a
   failed allocation shows up in the log alone. Input beyond WEBURL_CTL_MAX bytes is ignored. */
long ipt_weburl_proc_write(const char *ubuf, size_t count, void *data)
{
  char line[WEBURL_CTL_MAX + 1];
  size_t n = count < WEBURL_CTL_MAX ? count : WEBURL_CTL_MAX;
  const char *url = NULL;
  struct url_entry *e;

  (void)data;
  if (kl_copy_from_user(line, ubuf, n))
    return (long)count;
  line[n] = '\0';
  switch (weburl_ctl_parse(line, &url)) {
  case WEBURL_CTL_USAGE:
    kl_printk("%s", weburl_usage_text);
    break;
  case WEBURL_CTL_ADD:
    e = kl_kmalloc(sizeof(*e) + strlen(url) + 1);
    if (!e) {
      kl_printk("kmalloc failed\n");
      break;
    }
    strcpy(e->url, url);
    /* The entry is complete before it is linked, so this section covers no more than the links and
       the count. New entries go first, which makes a delete take the newest of equal ones. */
    kl_local_bh_disable();
    e->prev = &url_match_list;
    e->next = url_match_list.next;
    url_match_list.next->prev = e;
    url_match_list.next = e;
    n_urls++;
    kl_local_bh_enable();
    break;
  case WEBURL_CTL_DEL:
    kl_local_bh_disable();
    for (e = url_match_list.next; e != &url_match_list; e = e->next)
      if (strcmp(e->url, url) == 0) {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        kl_kfree(e);
        n_urls--;
        /* Leaves before the loop would step through the freed entry. */
        break;
      }
    kl_local_bh_enable();
    break;
  case WEBURL_CTL_PURGE:
    free_urls();
    break;
  }
  return (long)count;
}

void ipt_weburl_proc_show(struct kl_seq *m, void *data)
{
  unsigned long now = kl_jiffies();
  const struct url_entry *e;
  int b;

  (void)data;
  for (b = 0; b < WEBURL_BUCKETS; b++) {
    const struct tcp_conn *c;
    /* Taken per bucket, so packets can be handled between buckets and the listing is not one
       snapshot. */
    kl_local_bh_disable();
    for (c = conn_list[b]; c; c = c->next) {
      kl_seq_printf(m, "IP Ver: %d, ", 4);
      kl_seq_printf(m, "Buflen: %d, Reqnum: %d\n", (int)c->buflen, (int)c->reqnum);
      /* Whole seconds, rounded down: 2.5 s shows as 2. */
      kl_seq_printf(m, "Last access %lu secs before\n", (now - c->last_access) / KL_HZ);
      kl_seq_printf(m, "\tSrc IP: %u.%u.%u.%u\n", c->iph[12], c->iph[13], c->iph[14], c->iph[15]);
      kl_seq_printf(m, "\tDst IP: %u.%u.%u.%u\n", c->iph[16], c->iph[17], c->iph[18], c->iph[19]);
      kl_seq_printf(m, "\tSrc Port: %d\n", kl_get_be16(c->tcph));
      kl_seq_printf(m, "\tDst Port: %d\n", kl_get_be16(c->tcph + 2));
      kl_seq_printf(m, "\n");
    }
    kl_local_bh_enable();
  }
  kl_seq_printf(m, "URL Match List:\n");
  kl_local_bh_disable();
  for (e = url_match_list.next; e != &url_match_list; e = e->next)
    kl_seq_printf(m, "\t%s\n", e->url);
  kl_local_bh_enable();
}

static struct kl_xt_match weburl_mt_reg = {
  "weburl", 0, 2, http_url_match_v4, NULL
};

static void release_all(void)
{
  int b;

  for (b = 0; b < WEBURL_BUCKETS; b++) {
    kl_local_bh_disable();
    while (conn_list[b])
      release_conn(conn_list[b]);
    kl_local_bh_enable();
  }
}

/* Used by the purge command and at unload. The prev links are left stale during the loop, and the
   head's is put right at the end. */
static void free_urls(void)
{
  kl_local_bh_disable();
  while (url_match_list.next != &url_match_list) {
    struct url_entry *e = url_match_list.next;
    url_match_list.next = e->next;
    kl_kfree(e);
  }
  url_match_list.prev = &url_match_list;
  n_urls = 0;
  kl_local_bh_enable();
}

int init_ipt_weburl(void)
{
  int b;

  /* The tables are static, so they are reset here for a load that follows an earlier unload,
     before packets or writes can reach them. */
  url_match_list.next = url_match_list.prev = &url_match_list;
  for (b = 0; b < WEBURL_BUCKETS; b++)
    conn_list[b] = NULL;
  lru.lru_next = lru.lru_prev = &lru;
  lru_closed.lru_next = lru_closed.lru_prev = &lru_closed;
  memset(evicted, 0, sizeof(evicted));
  memset(evicted_next, 0, sizeof(evicted_next));
  n_conns = n_urls = 0;

  conn_cache = kl_cache_create("ipt_weburl_conn_cache", sizeof(struct tcp_conn));
  if (!conn_cache) {
    kl_printk("my_kmem_cache_create(\"ipt_weburl_conn_cache\" failed\n");
    return -1;
  }
  proc_entry = kl_proc_create("/proc/net/netfilter/ipt_weburl", 0644,
                              ipt_weburl_proc_show, ipt_weburl_proc_write, NULL);
  if (!proc_entry) {
    kl_printk("create_proc_entry(\"ipt_weburl\") failed\n");
    kl_cache_destroy(conn_cache);
    conn_cache = NULL;
    return -1;
  }
  /* Packets may arrive from here on, so the cache and the lists must be ready. A failure undoes
     the earlier steps in reverse. */
  if (kl_xt_register_match(&weburl_mt_reg) < 0) {
    kl_printk("register_matches(http_url_mt_reg) failed\n");
    kl_proc_remove(proc_entry);
    proc_entry = NULL;
    kl_cache_destroy(conn_cache);
    conn_cache = NULL;
    return -1;
  }
  kl_init_timer(&conn_timeout_timer, conn_check_timeout, 0);
  kl_mod_timer(&conn_timeout_timer, kl_jiffies() + WEBURL_AGE_PERIOD);
  return 0;
}

void exit_ipt_weburl(void)
{
  /* The order matters: first the timer, which walks and frees records, then the entry points, then
     the wait. After that the records can go, and the cache last, once its objects are back. */
  kl_del_timer_sync(&conn_timeout_timer);
  kl_proc_remove(proc_entry);
  proc_entry = NULL;
  kl_xt_unregister_match(&weburl_mt_reg);
  /* Lets packets already inside the match leave it. */
  kl_sleep_jiffies(100);
  release_all();
  kl_cache_destroy(conn_cache);
  conn_cache = NULL;
  free_urls();
}

unsigned int weburl_conn_count(void) { return n_conns; }
unsigned int weburl_url_count(void) { return n_urls; }
