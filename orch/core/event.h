/* Events of orch: numbered types, three priorities (2 first), FIFO within a
 * priority, directed to one instance or broadcast to the subscribers of
 * (type, generator) and then of (type, any generator). The main loop
 * delivers one event per turn. */
#ifndef ORCH_EVENT_H
#define ORCH_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event ids. 0 and EVT_MAX bound the range; types 1 to 144 can be
 * subscribed. Ids 54, 116, 117 and 137 have no name of their own: their
 * name is their number. */
enum EventId {
  EVT_INVALID = 0,
  EVT_TIMER_EXPIRED = 1,
  EVT_SETTINGS_CHANGED = 2,
  EVT_INSTANCE_OP = 3,
  EVT_SNTP_UPDATE = 4,
  EVT_IFACE_UP = 5,
  EVT_IFACE_DOWN = 6,
  EVT_IP_ASSIGNED = 7,
  EVT_IP_RELEASED = 8,
  EVT_DHCPS_READY = 9,
  EVT_DHCPS_STOP = 10,
  EVT_DHCPS_LEASES = 11,
  EVT_DHCPS_LEASES_CHANGED = 12,
  EVT_PVC_ASSIGNED = 13,
  EVT_PVC_RELEASED = 14,
  EVT_DSL_UP = 15,
  EVT_DSL_DOWN = 16,
  EVT_DSL_TRAINING = 17,
  EVT_INST_STOPPED = 18,
  EVT_INST_STARTED = 19,
  EVT_ASYNC_CMD = 20,
  EVT_WAN_TYPE = 21,
  EVT_WAN_TYPE_CHANGED = 22,
  EVT_WAN_DEVICE_OP = 23,
  EVT_DEFAULT_GW_ASSIGNED = 24,
  EVT_DEFAULT_GW_RELEASED = 25,
  EVT_BRIDGE_IFACE_ADDED = 26,
  EVT_BRIDGE_IFACE_DELETED = 27,
  EVT_BRIDGE_DELETED = 28,
  EVT_WL_MODULES_LOADED = 29,
  EVT_WL_IFACE_CREATED = 30,
  EVT_WL_CORE_UP = 31,
  EVT_WL_CORE_DOWN = 32,
  EVT_WL_IFACE_UP = 33,
  EVT_WL_IFACE_DOWN = 34,
  EVT_WL_RESTART_ALL = 35,
  EVT_WL_RELOAD_MODULES = 36,
  EVT_WL_CORE_QUERY = 37,
  EVT_WL_CORE_REQ_QUERY = 38,
  EVT_WL_AP_SECURITY_BCAST = 39,
  EVT_WL_STA_CONNECTED = 40,
  EVT_WL_STA_DISCONNECTED = 41,
  EVT_WL_WPS_SUCCESS = 42,
  EVT_WL_WPS_TIMEOUT = 43,
  EVT_WL_WPS_OVERLAP = 44,
  EVT_WL_WPS_CANCEL = 45,
  EVT_WL_SCAN_COMPLETED = 46,
  EVT_WL_YRB_DISCONNECTED = 47,
  EVT_SWITCH_PORTS_CONFIGURED = 48,
  EVT_SWITCH_PORT_UP = 49,
  EVT_SWITCH_PORT_DOWN = 50,
  EVT_3G_MODEM_PLUGGED = 51,
  EVT_3G_MODEM_UNPLUGGED = 52,
  EVT_WL_AUTHD_CONFIGURED = 53,
  EVT_54 = 54,
  EVT_VOIP_UNREGISTERED = 55,
  EVT_VOIP_REGISTERED = 56,
  EVT_VOIP_ROUTE_FXO = 57,
  EVT_VOIP_ROUTE_VOIP = 58,
  EVT_VOIP_OFF_HOOK = 59,
  EVT_VOIP_CLEARED_HOOK = 60,
  EVT_VOIP_INCOMING_FXO = 61,
  EVT_VOIP_INCOMING_VOIP = 62,
  EVT_VOIP_APPLICATION_STARTED = 63,
  EVT_VOIP_APPLICATION_STOPPED = 64,
  EVT_VOIP_FXO_PLUGGED = 65,
  EVT_VOIP_FXO_UNPLUGGED = 66,
  EVT_VOIP_RINGING_START = 67,
  EVT_VOIP_RINGING_END = 68,
  EVT_QUERY_DSL_LINK = 69,
  EVT_QUERY_DSL_STATS = 70,
  EVT_QUERY_ROUTER_MODE = 71,
  EVT_RESP_ROUTER_MODE = 72,
  EVT_QUERY_IFACE = 73,
  EVT_QUERY_IP_ADDR = 74,
  EVT_QUERY_LEASES = 75,
  EVT_QUERY_DEFAULT_GW = 76,
  EVT_RESP_DEFAULT_GW = 77,
  EVT_PROVISION_DONE = 78,
  EVT_ROUTE_ENTRY = 79,
  EVT_DSLSTATS_CHANGE = 80,
  EVT_LINKSTATE_UP = 81,
  EVT_LINKSTATE_DOWN = 82,
  EVT_DEMAND_STARTED = 83,
  EVT_DEMAND_STOPPED = 84,
  EVT_USBHOST_DEVICE_ALLOCATE = 85,
  EVT_USBHOST_DEVICE_FREE = 86,
  EVT_DISK_MOUNTED = 87,
  EVT_DISK_UNMOUNT_REQUEST = 88,
  EVT_DISK_REMOVE = 89,
  EVT_DISK_SIZE_FREE_PERCENT_REACHED = 90,
  EVT_PRINTER_ADD = 91,
  EVT_PRINTER_REMOVE = 92,
  EVT_LOGGER_UPDATED = 93,
  EVT_HOSTNAME_UPDATED = 94,
  EVT_STOP_NASD = 95,
  EVT_START_NASD = 96,
  EVT_ECO_0146_INFORM_WAN_INST = 97,
  EVT_ECO_0146_FW_DOWN = 98,
  EVT_ECO_0146_FW_UP = 99,
  EVT_WRITE_ECO_0146_DNS = 100,
  EVT_START_ECO0146_DNS = 101,
  EVT_STOP_ECO0146_DNS = 102,
  EVT_RESTART_WEBUI = 103,
  EVT_PRODUCT_MODE_AP = 104,
  EVT_IP_ASSIGNED_HW_ACC = 105,
  EVT_ETH_HW_ACC = 106,
  EVT_SET_MAC = 107,
  EVT_REBOOT_REQUIRED = 108,
  EVT_QUERY_ADSL_RX_STATS = 109,
  EVT_QUERY_ADSL_TX_STATS = 110,
  EVT_WAN_PORT_DOWN = 111,
  EVT_ETH_WAN_PORT_UP = 112,
  EVT_ETH_WAN_LINK_TYPE = 113,
  EVT_PPPOX_MTU = 114,
  EVT_7358BRIDGE = 115,
  EVT_116 = 116,
  EVT_117 = 117,
  EVT_CUR_LANG = 118,
  EVT_IPDIAGNOSTIC_COMPLETE = 119,
  EVT_FAILOVER_HANDOVER = 120,
  EVT_FAILOVER_FLUSH = 121,
  EVT_FAILOVER_INSTALL = 122,
  EVT_FORCE_SERIAL = 123,
  EVT_SERIAL_SETTINGS = 124,
  EVT_QUERY_CPE_TOKEN = 125,
  EVT_WARRANTY_RESP = 126,
  EVT_VPN = 127,
  EVT_IP_ASSIGNED_VPN = 128,
  EVT_IP_RELEASED_VPN = 129,
  EVT_DEFAULT_GW_ASSIGNED_VPN = 130,
  EVT_DEFAULT_GW_RELEASED_VPN = 131,
  EVT_QUERY_VPN_CONFIG = 132,
  EVT_CHANGE_OPMODE = 133,
  EVT_QUERY_SECONDARY_IP_ADDR = 134,
  EVT_DHCP_ENVIRONMENT_CHANGED = 135,
  EVT_STATIC_ROUTES = 136,
  EVT_137 = 137,
  EVT_QUERY_WAN_PORT_ID = 138,
  EVT_RESP_WAN_PORT_ID = 139,
  EVT_ETH_SWITCH_UP = 140,
  EVT_FWUPGRADE_WARNING = 141,
  EVT_CHANGE_DSL_MODE_DELIBERATELY = 142,
  EVT_TR143_DIAG_COMPLETED = 143,
  EVT_UI_LANG_CHANGED = 144,
  EVT_MAX = 145,
};

#define EVT_FIRST_SUBSCRIBABLE 1
#define EVT_LAST_SUBSCRIBABLE 144

#define EVT_PRIORITY_LOW 0
#define EVT_PRIORITY_NORMAL 1 /* the core's own senders */
#define EVT_PRIORITY_HIGH 2

typedef struct Event_s {
  uint32_t type;
  uint32_t priority;
  char generator[32];
  char destination[32]; /* empty for a broadcast */
  void *data;           /* the event manager's own copy, or NULL */
  uint32_t size;
} Event_s;

typedef struct Subscriber_s {
  char instance[32];
  struct Subscriber_s *next;
} Subscriber_s;

typedef struct EventFlowNode_s {
  char generator[32]; /* empty: any generator */
  Subscriber_s *subscribers;
  struct EventFlowNode_s *next;
} EventFlowNode_s;

int EMgrInitLib(void);
int32_t EMgrSubcribeToEvent(uint32_t type, const char *generator, const char *subscriber);
int32_t EMgrUnsubcribeFromEvent(uint32_t type, const char *generator, const char *subscriber);
/* Copies size bytes of data. 0 queued (or a broadcast without subscribers
 * dropped); -1 bad arguments or no memory for the event; -2 not queued. */
int32_t EMgrSendEvent(uint32_t type, uint32_t priority, const char *generator,
                      const char *destination, const void *data, uint32_t size);
/* Delivers one event; 1 when events are still queued afterwards. */
int EMgrProcessNextEvent(void);
/* 1 while an event is queued, else 0. */
int EMgrEventsPending(void);
const char *EMgrReturnEventString(uint32_t id);
uint32_t EMgrReturnEventId(const char *text);
/* The flow of (type, generator), or of (type, any) for NULL; NULL if none. */
EventFlowNode_s *EMgrGetSubscribers(uint32_t type, const char *generator);

/* Test builds: a tap that sees every directed event whose destination is
 * no instance (otherwise dropped with a log line only). NULL: none. */
typedef void (*EMgrTap_f)(const Event_s *e);
void EMgrSetTap(EMgrTap_f tap);

/* Manager "event" (instance "event-0"). */
struct Manager_s *CreateEventOrch(void);

#ifdef __cplusplus
}
#endif

#endif
