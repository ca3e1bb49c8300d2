/* User-space fault injection: a short table of armed sites. */
#include "kl_fault.h"

#include <string.h>

/* Holds armed sites in a small static table, where an empty name marks a free slot. Arming fills
   or reuses a slot, and each hit on that site then counts down towards its failures until the slot
   frees itself. */
#define KL_FAULT_SITES 16

struct site {
  char name[32];
  int nth;   /* calls until the first failure, 1 = next */
  int count; /* failures left, < 0 = endless */
};

static struct site sites[KL_FAULT_SITES];

static struct site *find(const char *name)
{
  size_t i;

  for (i = 0; i < KL_FAULT_SITES; i++)
    if (sites[i].name[0] && strcmp(sites[i].name, name) == 0)
      return &sites[i];
  return NULL;
}

void kl_fault_arm(const char *site, int nth, int count)
{
  struct site *s = find(site);
  size_t i;

  for (i = 0; !s && i < KL_FAULT_SITES; i++)
    if (!sites[i].name[0])
      s = &sites[i];
  if (!s)
    return;
  strncpy(s->name, site, sizeof(s->name) - 1);
  s->nth = nth < 1 ? 1 : nth;
  s->count = count;
  if (count == 0)
    s->name[0] = '\0';
}

void kl_fault_clear(void) { memset(sites, 0, sizeof(sites)); }

int kl_fault_hit(const char *site)
{
  struct site *s = find(site);

  if (!s)
    return 0;
  /* Armed with nth 3 and count 2, two calls pass while nth falls to 1, the next two fail, and the
     slot is then freed. A negative count is never decremented, so it lasts until re-armed or
     cleared. */
  if (s->nth > 1) {
    s->nth--;
    return 0;
  }
  if (s->count > 0 && --s->count == 0)
    s->name[0] = '\0';
  return 1;
}
