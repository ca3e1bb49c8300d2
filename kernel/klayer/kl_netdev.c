/* User-space network devices: fake devices with carrier and reference
 * counts, and the notifier chain told when one is unregistered. */
#include "kl_netdev.h"

#include "kl_fault.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Keeps a fixed table of fake devices and a linked list of notifiers. A lookup by name takes a
   reference that kl_dev_put gives back. Unregistering hides a device from lookups and runs the
   notifiers, which is their chance to drop references, but its slot stays taken until
   kl_sim_netdev_reset frees the whole table. */
#define KL_MAX_DEVS 64

static struct kl_net_device *devs[KL_MAX_DEVS];
static struct kl_notifier_block *notifiers;
static int next_ifindex = 1;

struct kl_net_device *kl_dev_get_by_name(const char *name)
{
  int i;

  for (i = 0; i < KL_MAX_DEVS; i++)
    if (devs[i] && devs[i]->kl_registered && strcmp(devs[i]->name, name) == 0) {
      devs[i]->kl_refs++;
      return devs[i];
    }
  return NULL;
}

void kl_dev_put(struct kl_net_device *dev)
{
  /* A put without a matching get stops the program at the faulty call instead of leaving a
     negative count. */
  if (dev->kl_refs <= 0) {
    fprintf(stderr, "kl: reference of %s dropped twice\n", dev->name);
    abort();
  }
  dev->kl_refs--;
}

int kl_netif_carrier_ok(const struct kl_net_device *dev) { return dev->kl_carrier; }

int kl_register_netdevice_notifier(struct kl_notifier_block *nb)
{
  if (kl_fault_hit("netdev_notifier"))
    return -12;
  /* New blocks go to the head, so the notifier registered last is called first. */
  nb->kl_next = notifiers;
  notifiers = nb;
  return 0;
}

void kl_unregister_netdevice_notifier(struct kl_notifier_block *nb)
{
  struct kl_notifier_block **pp;

  for (pp = &notifiers; *pp; pp = &(*pp)->kl_next)
    if (*pp == nb) {
      *pp = nb->kl_next;
      nb->kl_next = NULL;
      return;
    }
}

struct kl_net_device *kl_sim_netdev_add(const char *name, unsigned short type)
{
  int i;

  for (i = 0; i < KL_MAX_DEVS; i++)
    if (!devs[i]) {
      struct kl_net_device *d = calloc(1, sizeof(*d));
      if (!d)
        return NULL;
      /* Copies at most 15 characters; calloc left the 16th byte zero, so a longer name is cut but
         still terminated. */
      strncpy(d->name, name, KL_IFNAMSIZ - 1);
      d->type = type;
      d->ifindex = next_ifindex++;
      d->kl_carrier = 1;
      d->kl_registered = 1;
      devs[i] = d;
      return d;
    }
  return NULL;
}

void kl_sim_netdev_carrier(struct kl_net_device *dev, int on) { dev->kl_carrier = on != 0; }

int kl_sim_netdev_unregister(struct kl_net_device *dev)
{
  struct kl_notifier_block *nb, *next;

  /* Cleared before the notifiers run, so a lookup from inside one no longer finds the device. */
  dev->kl_registered = 0;
  for (nb = notifiers; nb; nb = next) {
    /* Read before the call because a notifier may unregister its own block, which clears kl_next. */
    next = nb->kl_next;
    nb->notifier_call(nb, KL_NETDEV_UNREGISTER, dev);
  }
  return dev->kl_refs;
}

int kl_sim_netdev_refs(const struct kl_net_device *dev) { return dev->kl_refs; }

int kl_sim_netdev_reset(void)
{
  int i, refs = 0;

  for (i = 0; i < KL_MAX_DEVS; i++)
    if (devs[i]) {
      /* Counted before the record is freed, so the answer covers unregistered devices as well. */
      refs += devs[i]->kl_refs;
      free(devs[i]);
      devs[i] = NULL;
    }
  return refs;
}

int kl_netdev_notifiers_live(void)
{
  struct kl_notifier_block *nb;
  int n = 0;

  for (nb = notifiers; nb; nb = nb->kl_next)
    n++;
  return n;
}
