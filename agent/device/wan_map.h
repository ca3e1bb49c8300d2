/* TR-098 WAN objects mapped onto orch's wan instances at each call:
 * WANDevice 1 is DSL and 2 Ethernet (0 read as 1), WANConnectionDevice j
 * the wan instance wan-<j-1> when its class is the WANDevice's (so a
 * number stays its instance's for life), and at most one connection
 * object, number 1, by the instance's link type. */
#ifndef AGENT_DEVICE_WAN_MAP_H
#define AGENT_DEVICE_WAN_MAP_H

#include "dev_func.h"

/* Layer-2 classes of a wan instance, by the prefix of its l2type. */
enum { WAN_L2_DSL = 0, WAN_L2_ETH = 1, WAN_L2_SERIAL = 2, WAN_L2_OTHER = 3 };

#define WAN_NAME_SIZE 16     /* an orch instance name and its terminator */
#define WAN_PARA_SIZE 1024   /* the buffer of the "wandev" role */
#define WAN_MAX_ACTIVE 8     /* MaximumActiveConnections */

/* The helpers of the mapping; -1 on failure unless said otherwise. */
int get_wan_l2type(int *cls, int n);
int get_WAN_count_of_WANDevice(int dev);  /* 0 when nothing can be read */
int get_WAN_name_of_WANDevice(int dev, int conndev, char *name, int size);
int get_WAN_id_of_WANDevice(int dev, int conndev, int *n);
int get_WAN_linktype_of_WANDevice(int dev, int conndev, char *linktype, int length);
/* Copies the wan instance's entities into the buffers given (each
 * WAN_NAME_SIZE bytes; NULL skips one); a buffer without an entity of its
 * class is left as it was. Always 0. */
int GetWanEntities(const char *wan, char *pvc, char *rfc2684, char *wan_vlan, char *pppox, char *stat,
                   char *dhcpc);
int get_WAN_conn_entity(int dev, int conndev, char *entity); /* WAN_NAME_SIZE bytes */
int get_WAN_l2device_of_WANDevice(int dev, char *l2device); /* WAN_NAME_SIZE bytes */

/* The WANConnectionDevice number of wan-N: N + 1 for life (0 for a name
 * that is no wan instance's). */
int wan_number_of_name(const char *wan);
/* The mapping backwards: wan-N's WANDevice (1 DSL, 2 Ethernet) and
 * WANConnectionDevice numbers. 0, or -1 when it is in no WANDevice. */
int wan_locate_of_name(const char *wan, int *dev, int *conndev);
/* The one connection object a link type carries: "WANPPPConnection",
 * "WANIPConnection", or NULL for a link type with none. */
const char *wan_conn_object(const char *linktype);

/* A TR-098 connection path, "WANDevice.i.WANConnectionDevice.j" with an
 * optional ".WANIPConnection.k" or ".WANPPPConnection.k", an optional
 * "InternetGatewayDevice." before it and one optional "." after it, in any
 * case. Numbers are 1 to 99999. */
enum { WAN_CONN_NONE = 0, WAN_CONN_IP = 1, WAN_CONN_PPP = 2 };
struct WanPath_s {
  int dev;
  int conndev;
  int kind; /* WAN_CONN_* */
  int conn; /* 0 without a connection object */
};
int wan_parse_path(const char *path, WanPath_s *out);
/* The wan instance a connection path names (WAN_NAME_SIZE bytes); with a
 * connection object, that object must exist under the device. 0 or -1. */
int wan_name_of_path(const char *path, char *name);

/* Device functions of the mapping. */
int get_wanconndev_instance(int *list, int *locate);
int get_wanipconn_instance(int *list, int *locate);
int get_wanpppconn_instance(int *list, int *locate);
int dev_WAN_WANnum(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_PPPConnectionNumber(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_IPConnectionNumber(int op, void *value, int *locate, char **argv, int argc);
int dev_WANCommon_If_WANAccessType(int op, void *value, int *locate, char **argv, int argc);
int dev_WANConnectionDev_If_WANAccessType(int op, void *value, int *locate, char **argv, int argc);
int dev_WANCommon_If_MaximumActiveConnections(int op, void *value, int *locate, char **argv, int argc);
int dev_WANCommon_If_NumberOfActiveConnections(int op, void *value, int *locate, char **argv, int argc);
int dev_get_wan_para_without_ip(char *buf);
int dev_get_wan_para(char *buf);

/* Device functions of the connection objects and the link type. */
int dev_obj_wanconndev(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_wanpppconn(int op, void *value, int *locate, char **argv, int argc);
int dev_obj_wanipconn(int op, void *value, int *locate, char **argv, int argc);
int wanpppconn_add_delete(int op, int *number, int *locate);
int wanipconn_add_delete(int op, int *number, int *locate);
int dev_WANConnectionDev_XLinkType(int op, void *value, int *locate, char **argv, int argc);
int dev_WANX_ConnectionType(int op, void *value, int *locate, char **argv, int argc);

#endif
