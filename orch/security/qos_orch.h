/* The QoS manager ("qos", one instance "qos-0"): classes of service, rules
 * and mappings kept in its configuration, the line rates learned from the
 * WAN side, tc shaping on imq0..imq2 and marks in the mangle chains
 * qos-marker-pre and qos-marker-post. */
#ifndef ORCH_SECURITY_QOS_ORCH_H
#define ORCH_SECURITY_QOS_ORCH_H

#include <stdint.h>

#include "msgclient.h"
#include "netlib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;
struct Instance_s;

typedef struct QosCoS_s {
  int32_t id;
  int32_t min; /* percent of the line rate */
  int32_t max;
  char name[32];
  struct QosCoS_s *next;
} QosCoS_s;

/* Texts keep at most one character less than their size; a missing node
 * leaves a text empty and a number 0. */
typedef struct QosRule_s {
  int32_t id;
  char name[32];
  char src_ip[32];
  char src_ip_range[32]; /* empty when the node holds "-" */
  int32_t src_port;
  char src_port_range[16];
  char src_mac[32];
  char dest_ip[32];
  char dest_ip_range[32];
  char dest_mac[32];
  int32_t dest_port;
  char dest_port_range[16];
  char protocol[4]; /* "tcp", "udp", "all" */
  int32_t dscp_tos;
  struct QosRule_s *next;
} QosRule_s;

typedef struct QosMap_s {
  char src_dev[16];  /* device of src_if from the interface list; empty until known */
  char dest_dev[16];
  char src_if[32];   /* instance names, at most 15 characters kept */
  char dest_if[32];
  int32_t rule;      /* rule id */
  int32_t cos;       /* CoS id */
  int32_t id;
  struct QosMap_s *next;
} QosMap_s;

typedef struct QosPrivate_s {
  uint8_t bEnabled;
  QosCoS_s *pstCoSList;
  QosRule_s *pstRuleList;
  QosMap_s *pstMapList;
  int32_t iDownLinkRate; /* kbit/s; 0: no rate yet */
  int32_t iUpLinkRate;
  int32_t iRouterMode;   /* -1 unknown, 0 DSL, 1 Ethernet, 2 serial, 3 other */
} QosPrivate_s;

struct Manager_s *CreateQoSOrch(void);

/* Reading and the lists (qos_orch_wo_voice.cc). */
uint32_t QosReadConfig(const char *inst_name, QosPrivate_s *priv);
void QosFreeLists(QosPrivate_s *priv);
uint32_t QosResolveMapIfaces(QosPrivate_s *priv);
IfaceNode_s *QosFindIfaceNode(IfaceNode_s *head, const char *ifname);
/* 1 owner "wan-...", 0 owner "bridge_vlan-...", -1 otherwise or no node. */
int QosGetIfaceDirection(IfaceNode_s *head, const char *ifname);
void ApplyQoSRules(struct Instance_s *inst);
void FlushQoSRules(struct Instance_s *inst);

/* Request keys (qos_keys.cc). */
uint32_t QosGetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
uint32_t QosSetHandler(struct Manager_s *mgr, struct Instance_s *inst, UIKeyList_s *response, const char *key,
                       const char *value);
/* 0 for four decimals 0-255 joined by "." and nothing else; else logs and 22. */
uint32_t QosCheckIP(const char *text);
/* Two such addresses joined by "-", in either order: 0; else logs and 22. */
uint32_t QosCheckIPRange(const char *text);

#ifdef __cplusplus
}
#endif

#endif
