/* User-space model of misc/char device registration and user copies. */
#include "kl_chardev.h"

#include <stdint.h>
#include <string.h>

#include "kl_fault.h"

/* Keeps registered devices in a linked list of misc devices and in fixed tables of majors, class
   names and nodes, so that a test can open or call a device by name. A lookup tries the misc list
   first, then finds a node by name and joins it to a registered major, so a numbered device is
   reachable only once both its major and its node exist. User copies go through one access check,
   which a single marked fault range can make fail. All of this is static state without locking,
   and a slot with an empty name is free. */
#define MAX_NODES 16

struct chr { unsigned int major; const char *name; const struct kl_fops *fops; };
struct node { char cls[32]; unsigned int major, minor; char name[32]; };

static struct kl_miscdev *misc_list;
static struct chr chrs[MAX_NODES];
static char classes[MAX_NODES][32];
static struct node nodes[MAX_NODES];
static const char *fault_p;
static size_t fault_n;

int kl_misc_register(struct kl_miscdev *dev)
{
  struct kl_miscdev *d;

  /* The pointer test matters as well: linking a device that is already in the list would make the
     list loop. The caller's structure itself is linked, so it must stay alive until it is
     deregistered. */
  for (d = misc_list; d; d = d->next)
    if (d == dev || d->minor == dev->minor || strcmp(d->name, dev->name) == 0)
      return -16;
  dev->next = misc_list;
  misc_list = dev;
  return 0;
}

int kl_misc_deregister(struct kl_miscdev *dev)
{
  struct kl_miscdev **pp;

  for (pp = &misc_list; *pp; pp = &(*pp)->next)
    if (*pp == dev) {
      *pp = dev->next;
      dev->next = NULL;
      return 0;
    }
  return -22;
}

int kl_register_chrdev(unsigned int major, const char *name, const struct kl_fops *fops)
{
  int i, free_slot = -1;

  /* The scan goes through the whole table even after a free slot is found, since the same major
     may sit in a later slot. A full table also answers -16. */
  for (i = 0; i < MAX_NODES; i++) {
    if (chrs[i].name && chrs[i].major == major)
      return -16;
    if (!chrs[i].name && free_slot < 0)
      free_slot = i;
  }
  if (free_slot < 0)
    return -16;
  chrs[free_slot].major = major;
  chrs[free_slot].name = name;
  chrs[free_slot].fops = fops;
  return 0;
}

void kl_unregister_chrdev(unsigned int major, const char *name)
{
  int i;

  for (i = 0; i < MAX_NODES; i++)
    if (chrs[i].name && chrs[i].major == major && strcmp(chrs[i].name, name) == 0)
      memset(&chrs[i], 0, sizeof(chrs[i]));
}

int kl_class_create(const char *name)
{
  int i;

  if (kl_fault_hit("class_create"))
    return -12;
  for (i = 0; i < MAX_NODES; i++)
    if (!classes[i][0]) {
      /* The copy stops one byte short of the slot, so the last byte keeps its static zero and a
         long name is cut but still terminated. */
      strncpy(classes[i], name, sizeof(classes[i]) - 1);
      return 0;
    }
  return -12;
}

void kl_class_destroy(const char *name)
{
  int i;

  for (i = 0; i < MAX_NODES; i++)
    if (strcmp(classes[i], name) == 0) {
      classes[i][0] = '\0';
      return;
    }
}

int kl_device_create(const char *cls, unsigned int major, unsigned int minor, const char *name)
{
  int i;

  for (i = 0; i < MAX_NODES; i++)
    if (!nodes[i].name[0]) {
      strncpy(nodes[i].cls, cls, sizeof(nodes[i].cls) - 1);
      strncpy(nodes[i].name, name, sizeof(nodes[i].name) - 1);
      nodes[i].major = major;
      nodes[i].minor = minor;
      return 0;
    }
  return -12;
}

void kl_device_destroy(const char *cls, unsigned int major, unsigned int minor)
{
  int i;

  for (i = 0; i < MAX_NODES; i++)
    if (nodes[i].name[0] && strcmp(nodes[i].cls, cls) == 0 &&
        nodes[i].major == major && nodes[i].minor == minor)
      memset(&nodes[i], 0, sizeof(nodes[i]));
}

int kl_access_ok(const void *uptr, size_t n)
{
  uintptr_t p = (uintptr_t)uptr, f = (uintptr_t)fault_p;

  if (!uptr)
    return 0;
  /* Rejects a range whose end wraps past the top of the address space, which would also defeat the
     overlap test below. */
  if (p + n < p)
    return 0;
  /* Both ranges are half-open. With 4 bytes marked at 100, a copy of 4 bytes at 96 ends at 100 and
     passes, while 5 bytes overlap and fail. A zero-length copy never hits the mark. */
  if (fault_p && n > 0 && p < f + fault_n && f < p + n)
    return 0;
  return 1;
}

size_t kl_copy_from_user(void *to, const void *ufrom, size_t n)
{
  /* A copy is all or nothing: one faulting byte anywhere leaves the destination untouched and
     reports all n bytes as not copied. */
  if (!kl_access_ok(ufrom, n))
    return n;
  memcpy(to, ufrom, n);
  return 0;
}

size_t kl_copy_to_user(void *uto, const void *from, size_t n)
{
  if (!kl_access_ok(uto, n))
    return n;
  memcpy(uto, from, n);
  return 0;
}

static const struct kl_fops *find_fops(const char *name, int *mode)
{
  struct kl_miscdev *d;
  int i, j;

  for (d = misc_list; d; d = d->next)
    if (strcmp(d->name, name) == 0) {
      *mode = (int)d->mode;
      return d->fops;
    }
  for (i = 0; i < MAX_NODES; i++) {
    if (!nodes[i].name[0] || strcmp(nodes[i].name, name) != 0)
      continue;
    /* A node whose major is not registered does not end the search; a later node of the same name
       may still resolve. The mode is written only on success. */
    for (j = 0; j < MAX_NODES; j++)
      if (chrs[j].name && chrs[j].major == nodes[i].major) {
        *mode = 0600;
        return chrs[j].fops;
      }
  }
  return NULL;
}

long kl_dev_ioctl(const char *name, unsigned int cmd, unsigned long arg)
{
  int mode;
  const struct kl_fops *f = find_fops(name, &mode);

  if (!f)
    return -19;
  /* Each call opens the device first, so a refusal by the open handler is returned and the ioctl
     handler never runs. A device without an ioctl handler answers -25. */
  if (f->open) {
    int r = f->open();
    if (r)
      return r;
  }
  return f->ioctl ? f->ioctl(cmd, arg) : -25;
}

int kl_dev_open(const char *name)
{
  int mode;
  const struct kl_fops *f = find_fops(name, &mode);

  if (!f)
    return -19;
  return f->open ? f->open() : 0;
}

int kl_dev_mode(const char *name)
{
  int mode = -1;

  if (!find_fops(name, &mode))
    return -1;
  return mode;
}

void kl_user_fault(const void *p, size_t n)
{
  fault_p = (const char *)p;
  fault_n = n;
}

void kl_user_fault_clear(void)
{
  fault_p = NULL;
  fault_n = 0;
}

int kl_chardev_live(void)
{
  struct kl_miscdev *d;
  int i, n = 0;

  for (d = misc_list; d; d = d->next)
    n++;
  /* A numbered device with its class and one node counts as 3, so each of them has to be undone
     before the total drops to 0. */
  for (i = 0; i < MAX_NODES; i++)
    n += (chrs[i].name != NULL) + (classes[i][0] != '\0') + (nodes[i].name[0] != '\0');
  return n;
}
