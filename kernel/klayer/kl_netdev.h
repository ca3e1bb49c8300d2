/* Network devices, references and the device notifier. The user-space build
 * keeps a table of fake devices that tests create, unplug and unregister. */
#ifndef KL_NETDEV_H
#define KL_NETDEV_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_IFNAMSIZ 16
#define KL_ARPHRD_ETHER 1
#define KL_NETDEV_UNREGISTER 6
#define KL_NOTIFY_DONE 0

struct kl_net_device {
  char name[KL_IFNAMSIZ];
  unsigned short type; /* KL_ARPHRD_* */
  int ifindex;
  /* owned by the layer */
  int kl_carrier;
  int kl_refs;
  int kl_registered;
  void *kl_native; /* target build: the kernel's net_device */
};

/* Device of that name in the initial namespace with a reference taken, or NULL. */
struct kl_net_device *kl_dev_get_by_name(const char *name);
void kl_dev_put(struct kl_net_device *dev);
int kl_netif_carrier_ok(const struct kl_net_device *dev);

struct kl_notifier_block {
  int (*notifier_call)(struct kl_notifier_block *nb, unsigned long event,
                       struct kl_net_device *dev);
  struct kl_notifier_block *kl_next; /* owned by the layer */
};

int kl_register_netdevice_notifier(struct kl_notifier_block *nb); /* 0 or -errno */
void kl_unregister_netdevice_notifier(struct kl_notifier_block *nb);

/* ---- user-space model ---- */
struct kl_net_device *kl_sim_netdev_add(const char *name, unsigned short type);
void kl_sim_netdev_carrier(struct kl_net_device *dev, int on);
/* Tells every notifier the device goes away and removes it from the name
 * table; answers the references still held afterwards (0 when all let go).
 * The record stays valid until kl_sim_netdev_reset. */
int kl_sim_netdev_unregister(struct kl_net_device *dev);
/* References held on dev. */
int kl_sim_netdev_refs(const struct kl_net_device *dev);
/* Frees every fake device; answers the total references still held. */
int kl_sim_netdev_reset(void);
int kl_netdev_notifiers_live(void);

#ifdef __cplusplus
}
#endif

#endif
