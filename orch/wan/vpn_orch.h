/* Manager "vpn": one VPN client connection per instance vpn-N. The
 * instance keeps the settings, knows whether a route towards the server
 * exists and drives the tunnel through the operation table of the driver of
 * its type (PPTP, pptp_vpn.cc, is the only one). After every link change
 * OV_VPN_Hack announces the tunnel as the instance's own interface and
 * address and adds a host route to the server through the WAN gateway. */
#ifndef ORCH_WAN_VPN_ORCH_H
#define ORCH_WAN_VPN_ORCH_H

#include <stdint.h>

#include "netpayload.h"
#include "orch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Event_s;
struct PCReport_s;

/* Tunnel types of the setting "type". */
enum { VPN_TYPE_PPTP = 0, VPN_TYPE_L2TP = 1, VPN_TYPE_OTHER = 3 };

/* A tunnel driver's operations, each given the vpn-N instance. */
typedef struct VpnDriverOps_s {
  uint32_t type;
  void (*init)(Instance_s *inst);
  void (*release)(Instance_s *inst);
  void (*start)(Instance_s *inst);
  void (*stop)(Instance_s *inst);
  void (*report)(Instance_s *inst, struct PCReport_s *report);
  void (*event)(Instance_s *inst, struct Event_s *evt);
  uint8_t (*is_started)(Instance_s *inst);
  uint8_t (*is_up)(Instance_s *inst);
} VpnDriverOps_s;

/* The PPTP driver (pptp_vpn.cc). */
extern const VpnDriverOps_s PptpVpnOps;

Manager_s *CreateVpnOrch(void);

/* Run by a driver after it sent a link record: announces the tunnel of the
 * record and adds the host route to the server. */
void OV_VPN_Hack(Instance_s *inst, const VpnLinkInfo_s *link);

/* 1 when the pppd option may be asked for by a VPN connection. */
int VpnOptionAllowed(const char *option);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The instance record a driver reads (vpn-N's private data). */
struct VpnUser_s {
  std::string username, password;
};
struct VpnPrivate_s {
  uint8_t enabled = 0;
  uint8_t route_ready = 0;
  uint8_t started = 0;
  uint32_t type = VPN_TYPE_OTHER;
  const VpnDriverOps_s *driver = nullptr;
  std::string server;
  char server_addr[32] = {0};
  std::vector<VpnUser_s> users;
  void *tunnel = nullptr; /* the driver's tunnel record (malloc'd, plain data) */
  uint32_t route_mode = 0;
  int32_t dns_priority = 0;
  char mtu[16] = {0};
  IpInfo_s gateway = {}; /* of the last EVT_DEFAULT_GW_ASSIGNED */
  std::vector<std::string> options;
};
#endif

#endif
