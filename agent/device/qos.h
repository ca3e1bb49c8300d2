/* QueueManagement over qos-0: the Enable flag, Classification (rules),
 * Queue (classes of service), the interfaces of both through the mapping
 * entries, and shaping converted with the upstream line rate. */
#ifndef AGENT_DEVICE_QOS_H
#define AGENT_DEVICE_QOS_H

#include <stdint.h>

#include "dev_func.h"

#define QOS_RULE_SLOTS 16 /* Classification numbers an instance list holds */
#define QOS_COS_SLOTS 9   /* Queue numbers an instance list holds */

struct IfaceMan_s {
  char Manager[32];     /* the orch instance, such as "wan-1" */
  char Tr098Iface[128]; /* its TR-098 object path */
};

/* One mapping entry: source and destination interface, one number for
 * both its rule and its CoS, and the manager's id of the entry. */
struct Mapping_s {
  char acMap[128]; /* "src:dest:n:n", as "add_map" takes it */
  IfaceMan_s src;
  IfaceMan_s dest;
  int32_t rule_cos;
  int32_t map_id;
};

/* List look-ups of qos-0 ("rules", "cos", "maps"). */
int get_max_inst_id(const char *module, const char *list); /* last position, or -1 */
int qos_find_position(const char *list, const char *prefix, int instance); /* position, or -1 */
/* The ids listed, in order, into slots: how many, or -1 when orch did not answer. */
int qos_collect_ids(const char *list, const char *prefix, int *slots, int capacity);
int set_qos_enable(int value);
int get_qos_enable(void); /* the flag, or -1 */

int enable_qos(int op, void *value, int *locate, char **argv, int argc);
int get_classification_instance(int *list, int *locate);
int dev_obj_classification(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_sourceip(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_sourceip_range_end(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_destip(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_destiprange(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_sourceport(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_sourceportrange(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_destport(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_destportrange(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_source_mac(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_dest_mac(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_protocol(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_tos(int op, void *value, int *locate, char **argv, int argc);

int get_queue_instance(int *list, int *locate);
int dev_obj_queue(int op, void *value, int *locate, char **argv, int argc);
int dev_queue_interface(int op, void *value, int *locate, char **argv, int argc);
int dev_classification_interface(int op, void *value, int *locate, char **argv, int argc);
int queue_shaping_rate(int op, void *value, int *locate, char **argv, int argc);
int queue_shapingburst_size(int op, void *value, int *locate, char **argv, int argc);

#endif
