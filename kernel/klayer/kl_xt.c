/* User-space model of xtables match registration. */
#include "kl_xt.h"

#include <string.h>

#include "kl_fault.h"

/* Keeps registered matches in a linked list threaded through the callers' own structures, so a
   match must stay in memory until it is unregistered; packets are run against the list by name. */
static struct kl_xt_match *matches;

int kl_xt_register_match(struct kl_xt_match *m)
{
  struct kl_xt_match *p;

  if (kl_fault_hit("xt_register_match"))
    return -12;
  for (p = matches; p; p = p->next)
    if (p == m || (strcmp(p->name, m->name) == 0 && p->revision == m->revision))
      return -17;
  m->next = matches;
  matches = m;
  return 0;
}

void kl_xt_unregister_match(struct kl_xt_match *m)
{
  struct kl_xt_match **pp;

  for (pp = &matches; *pp; pp = &(*pp)->next)
    if (*pp == m) {
      *pp = m->next;
      m->next = NULL;
      return;
    }
}

static int flat_copy(const struct kl_pkt *pkt, unsigned int off, void *to, unsigned int n)
{
  /* Testing off first keeps the unsigned subtraction from wrapping. With len 20 and off 16, n may
     be 4 but not 8. */
  if (off > pkt->len || n > pkt->len - off)
    return -14;
  memcpy(to, (const unsigned char *)pkt->src + off, n);
  return 0;
}

struct kl_pkt kl_pkt_flat(const void *data, unsigned int len, int fragoff, unsigned int thoff)
{
  struct kl_pkt p;

  p.len = len;
  p.fragoff = fragoff;
  p.thoff = thoff;
  p.copy = flat_copy;
  p.src = data;
  return p;
}

int kl_xt_run(const char *name, const struct kl_pkt *pkt)
{
  struct kl_xt_match *m;

  /* New matches go in at the head, so with two revisions of one name the latest registered
     answers. */
  for (m = matches; m; m = m->next)
    if (strcmp(m->name, name) == 0)
      return m->match(pkt) ? 1 : 0;
  return -2;
}

int kl_xt_live(void)
{
  int n = 0;
  struct kl_xt_match *m;

  for (m = matches; m; m = m->next)
    n++;
  return n;
}
