/* Records that travel as event data between the managers when an
 * interface changes state, an IPv4 configuration is gained or lost, a VPN
 * tunnel changes or routes are learned. Plain byte layouts shared by every
 * manager of the process: integers in the processor's own order, addresses
 * as dotted text. A sender clears the whole record before filling it, so
 * every field it leaves and every reserved byte is zero; every text field
 * holds a NUL-terminated string shorter than its width (StaticRoute_s
 * texts excepted: they may fill their field). */
#ifndef ORCH_NETPAYLOAD_H
#define ORCH_NETPAYLOAD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EVT_IFACE_UP, EVT_IFACE_DOWN, EVT_LINKSTATE_UP, EVT_LINKSTATE_DOWN. */
typedef struct IfaceInfo_s {
  uint32_t vlan_id;     /* a bridge's VLAN id (bridge VLAN manager); else 0 */
  char ifname[16];      /* Linux interface name */
  uint8_t reserved[16];
  uint32_t wan;         /* 1: the interface carries a WAN connection */
} IfaceInfo_s;

/* Who built an IpInfo_s (its origin word). */
enum {
  IP_ORIGIN_PPP = 0,           /* PPP; a LAN entity's answer to an address query */
  IP_ORIGIN_WAN = 1,           /* the WAN entity (relays, release, answers); a VPN's own */
  IP_ORIGIN_DHCP_STATIC = 2,   /* DHCP client leases and LAN fallback; static entity */
  IP_ORIGIN_LAN_FALLBACK_GONE = 3 /* DHCP client releasing a LAN bridge's fallback */
};

/* How a VPN's own address may be routed (IpInfo_s vpn_route_mode). */
enum { VPN_ROUTE_NONE = 0, VPN_ROUTE_DEFAULT = 1, VPN_ROUTE_DNS_ONLY = 2 };

/* EVT_IP_ASSIGNED, EVT_IP_RELEASED, the default-gateway events. */
typedef struct IpInfo_s {
  char ifname[16];         /* interface that holds (or held) the address */
  char server[256];        /* VPN server host name (VPN client only) */
  char ip[32];
  char netmask[32];        /* "255.255.255.255" on point-to-point links */
  char gateway[32];        /* empty or "0.0.0.0" when none */
  char dns1[32];
  char dns2[32];
  uint8_t reserved1[112];
  uint32_t origin;         /* IP_ORIGIN_* */
  uint32_t serial;         /* 1: PPP over a serial (3G) device */
  uint8_t reserved2[5];
  uint8_t unresolvable;    /* the static entity's settings/unresolvable */
  uint8_t reserved3[2];
  uint32_t vpn_route_mode; /* VPN_ROUTE_* (VPN client only) */
} IpInfo_s;

/* VpnInfo_s kinds and link states. */
enum { VPN_KIND_PPTP = 0, VPN_KIND_L2TP = 1, VPN_KIND_CONFIG = 2 };
enum { VPN_LINK_UP = 0, VPN_LINK_DOWN = 1 };

/* EVT_VPN of kind 0 or 1, sent by a tunnel driver. */
typedef struct VpnLinkInfo_s {
  uint32_t kind;         /* VPN_KIND_PPTP or VPN_KIND_L2TP */
  uint32_t link_state;   /* VPN_LINK_* */
  IpInfo_s ip;           /* the tunnel's interface and addresses, origin 1 */
  char server[256];      /* the setting "server" */
  int32_t dns_priority;
  uint8_t reserved[28];
} VpnLinkInfo_s;

/* EVT_VPN of kind 2 (the VPN client's configuration record) and the WAN
 * entity's EVT_IP_ASSIGNED_VPN and EVT_IP_RELEASED_VPN built on it. */
typedef struct VpnConfigInfo_s {
  uint32_t kind;         /* VPN_KIND_CONFIG */
  IpInfo_s ip;           /* zero in the configuration record; else the
                            connection under the tunnel, origin 1 */
  int32_t dns_priority;
  char server[256];      /* VPN server name */
  char server_addr[32];  /* resolved address (EVT_IP_ASSIGNED_VPN only) */
} VpnConfigInfo_s;

/* EVT_VPN, EVT_IP_ASSIGNED_VPN, EVT_IP_RELEASED_VPN: the event and the kind
 * tell the layouts apart. */
typedef union VpnInfo_s {
  uint32_t kind;
  VpnLinkInfo_s link;
  VpnConfigInfo_s config;
} VpnInfo_s;

/* One route of EVT_STATIC_ROUTES and EVT_DHCP_ENVIRONMENT_CHANGED (a
 * payload of n routes is n x 100 bytes). Texts are NUL-padded and may fill
 * their field without a terminator. */
typedef struct StaticRoute_s {
  char source[16];       /* DHCP option key ("opt121", "opt33", "opt249"); in
                            route-0's EVT_STATIC_ROUTES, STATIC_ROUTE_WITHDRAWN
                            or empty */
  char destination[32];
  char gateway[32];
  char ifname[16];
  uint32_t prefix_len;
} StaticRoute_s;
/* route-0 takes a route back from wan2vlan's tables: the destination and
 * prefix, and the gateway when the entry names one (else any gateway). */
#define STATIC_ROUTE_WITHDRAWN "withdrawn"

/* Event 137: the identity of the gateway that served a DHCP lease (its
 * option 125), each text at most 39 characters. */
typedef struct DhcpOpt125_s {
  char product_class[40];
  char serial_number[40];
  char oui[40];
} DhcpOpt125_s;

/* EVT_IPDIAGNOSTIC_COMPLETE: the result of one ping run ("diagnostic-0").
 * Unlike the other records here its integers are big-endian (gw/be.h):
 * "tr069-0" writes the record raw into the file agent reads. */
typedef struct PingResponse_s {
  uint8_t iSuccess[4];      /* 1 done, 0 bad address, -1 failed (-2 internal error, never sent) */
  uint8_t iSuccessCount[4]; /* replies received */
  uint8_t iFailureCount[4]; /* requests sent minus replies received */
  uint8_t iAvgRespTime[4];  /* whole milliseconds */
  uint8_t iMaxRespTime[4];
  uint8_t iMinRespTime[4];
  uint8_t reserved[328];
} PingResponse_s;

#define PING_RESPONSE_SIZE 352

/* EVT_DSL_UP and EVT_DSLSTATS_CHANGE: the DSL line ("dsl-0"). Figures in
 * tenths are split into a whole part (truncated towards zero) and the
 * absolute tenths. */
typedef struct DslStatus_s {
  uint32_t change_mask;  /* DSL_CHANGE_* bits since the previous poll */
  char mode[32];         /* "ADSL2+", ... */
  char annex[32];        /* "" or " AnnexM EU-nn" */
  char channel[16];      /* "Fast" or "Interleave" */
  char trellis[16];
  char line_status[32];  /* defect text */
  char training[32];     /* training state text ("Showtime", ...) */
  int32_t ds_snr, ds_snr_tenths;
  int32_t ds_attn, ds_attn_tenths;
  int32_t ds_pwr, ds_pwr_tenths;
  int32_t ds_attainable; /* kbit/s */
  int32_t ds_rate;       /* kbit/s */
  int32_t us_snr, us_snr_tenths;
  int32_t us_attn, us_attn_tenths;
  int32_t us_pwr, us_pwr_tenths;
  int32_t us_attainable;
  int32_t us_rate;
  uint32_t atm;          /* 1 ATM, 0 PTM */
} DslStatus_s;

/* DslStatus_s change mask bits. */
enum {
  DSL_CHANGE_US_ATTN = 0x001,
  DSL_CHANGE_US_ATTAINABLE = 0x002,
  DSL_CHANGE_US_PWR = 0x004,
  DSL_CHANGE_US_RATE = 0x008,
  DSL_CHANGE_US_SNR = 0x010,
  DSL_CHANGE_DS_ATTN = 0x020,
  DSL_CHANGE_DS_ATTAINABLE = 0x040,
  DSL_CHANGE_DS_PWR = 0x080,
  DSL_CHANGE_DS_RATE = 0x100,
  DSL_CHANGE_DS_SNR = 0x200
};

#define DSL_STATUS_SIZE 232

#define IFACE_INFO_SIZE 40
#define IP_INFO_SIZE 564
#define VPN_INFO_SIZE 860
#define STATIC_ROUTE_SIZE 100

/* Copies text into a field of width bytes, cut to width - 1 characters and
 * NUL-padded (the field is cleared first). */
static inline void PayloadSetText(char *field, size_t width, const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (width == 0) return;
  if (n > width - 1) n = width - 1;
  memset(field, 0, width);
  if (n) memcpy(field, text, n);
}

/* Fills an IpInfo_s from scratch: the texts are cut to their fields and every
 * other field is zero. */
static inline void PayloadSetIp(IpInfo_s *ip, const char *ifname, const char *addr, const char *netmask,
                                const char *gateway, const char *dns1, const char *dns2, uint32_t origin) {
  memset(ip, 0, sizeof *ip);
  PayloadSetText(ip->ifname, sizeof ip->ifname, ifname);
  PayloadSetText(ip->ip, sizeof ip->ip, addr);
  PayloadSetText(ip->netmask, sizeof ip->netmask, netmask);
  PayloadSetText(ip->gateway, sizeof ip->gateway, gateway);
  PayloadSetText(ip->dns1, sizeof ip->dns1, dns1);
  PayloadSetText(ip->dns2, sizeof ip->dns2, dns2);
  ip->origin = origin;
}

/* Reads the text field at offset (width bytes) of a received payload of
 * size bytes into out: only the bytes the payload covers, always
 * terminated (at most out_size - 1 characters). Returns out. */
static inline char *PayloadGetText(char *out, size_t out_size, const void *data, uint32_t size,
                                   size_t offset, size_t width) {
  size_t n = 0;
  const char *p = (const char *)data;
  if (!out || out_size == 0) return out;
  if (p && size > offset) {
    size_t avail = size - offset;
    size_t lim = width < avail ? width : avail;
    if (lim > out_size - 1) lim = out_size - 1;
    while (n < lim && p[offset + n]) n++;
    memcpy(out, p + offset, n);
  }
  out[n] = '\0';
  return out;
}

#ifdef __cplusplus
#define ORCH_PAYLOAD_ASSERT(cond, what) static_assert(cond, what)
#else
#define ORCH_PAYLOAD_ASSERT(cond, what) _Static_assert(cond, what)
#endif

ORCH_PAYLOAD_ASSERT(sizeof(IfaceInfo_s) == IFACE_INFO_SIZE, "IfaceInfo_s is 40 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(IfaceInfo_s, ifname) == 4, "IfaceInfo_s name");
ORCH_PAYLOAD_ASSERT(offsetof(IfaceInfo_s, reserved) == 20, "IfaceInfo_s reserved");
ORCH_PAYLOAD_ASSERT(offsetof(IfaceInfo_s, wan) == 36, "IfaceInfo_s WAN flag");

ORCH_PAYLOAD_ASSERT(sizeof(IpInfo_s) == IP_INFO_SIZE, "IpInfo_s is 564 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, server) == 16, "IpInfo_s server");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, ip) == 272, "IpInfo_s address");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, netmask) == 304, "IpInfo_s netmask");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, gateway) == 336, "IpInfo_s gateway");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, dns1) == 368, "IpInfo_s DNS 1");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, dns2) == 400, "IpInfo_s DNS 2");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, reserved1) == 432, "IpInfo_s reserved");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, origin) == 544, "IpInfo_s origin");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, serial) == 548, "IpInfo_s serial flag");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, reserved2) == 552, "IpInfo_s reserved");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, unresolvable) == 557, "IpInfo_s unresolvable flag");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, reserved3) == 558, "IpInfo_s reserved");
ORCH_PAYLOAD_ASSERT(offsetof(IpInfo_s, vpn_route_mode) == 560, "IpInfo_s VPN route mode");

ORCH_PAYLOAD_ASSERT(sizeof(VpnLinkInfo_s) == VPN_INFO_SIZE, "VPN link record is 860 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(VpnLinkInfo_s, link_state) == 4, "VPN link state");
ORCH_PAYLOAD_ASSERT(offsetof(VpnLinkInfo_s, ip) == 8, "VPN link addresses");
ORCH_PAYLOAD_ASSERT(offsetof(VpnLinkInfo_s, server) == 572, "VPN link server");
ORCH_PAYLOAD_ASSERT(offsetof(VpnLinkInfo_s, dns_priority) == 828, "VPN link DNS priority");
ORCH_PAYLOAD_ASSERT(offsetof(VpnLinkInfo_s, reserved) == 832, "VPN link reserved");
ORCH_PAYLOAD_ASSERT(sizeof(VpnConfigInfo_s) == VPN_INFO_SIZE, "VPN configuration record is 860 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(VpnConfigInfo_s, ip) == 4, "VPN configuration addresses");
ORCH_PAYLOAD_ASSERT(offsetof(VpnConfigInfo_s, dns_priority) == 568, "VPN configuration DNS priority");
ORCH_PAYLOAD_ASSERT(offsetof(VpnConfigInfo_s, server) == 572, "VPN configuration server");
ORCH_PAYLOAD_ASSERT(offsetof(VpnConfigInfo_s, server_addr) == 828, "VPN configuration server address");
ORCH_PAYLOAD_ASSERT(sizeof(VpnInfo_s) == VPN_INFO_SIZE, "VpnInfo_s is 860 bytes");

ORCH_PAYLOAD_ASSERT(sizeof(StaticRoute_s) == STATIC_ROUTE_SIZE, "StaticRoute_s is 100 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(StaticRoute_s, destination) == 16, "StaticRoute_s destination");
ORCH_PAYLOAD_ASSERT(offsetof(StaticRoute_s, gateway) == 48, "StaticRoute_s gateway");
ORCH_PAYLOAD_ASSERT(offsetof(StaticRoute_s, ifname) == 80, "StaticRoute_s interface");
ORCH_PAYLOAD_ASSERT(offsetof(StaticRoute_s, prefix_len) == 96, "StaticRoute_s prefix length");

ORCH_PAYLOAD_ASSERT(sizeof(DhcpOpt125_s) == 120, "DhcpOpt125_s is 120 bytes");

ORCH_PAYLOAD_ASSERT(sizeof(PingResponse_s) == PING_RESPONSE_SIZE, "PingResponse_s is 352 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(PingResponse_s, iMinRespTime) == 20, "PingResponse_s minimum time");

ORCH_PAYLOAD_ASSERT(sizeof(DslStatus_s) == DSL_STATUS_SIZE, "DslStatus_s is 232 bytes");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, mode) == 4, "DslStatus_s mode");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, annex) == 36, "DslStatus_s annex");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, channel) == 68, "DslStatus_s channel");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, trellis) == 84, "DslStatus_s trellis");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, line_status) == 100, "DslStatus_s line status");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, training) == 132, "DslStatus_s training state");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, ds_snr) == 164, "DslStatus_s downstream SNR margin");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, ds_rate) == 192, "DslStatus_s downstream rate");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, us_snr) == 196, "DslStatus_s upstream SNR margin");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, us_rate) == 224, "DslStatus_s upstream rate");
ORCH_PAYLOAD_ASSERT(offsetof(DslStatus_s, atm) == 228, "DslStatus_s ATM flag");

#undef ORCH_PAYLOAD_ASSERT

#ifdef __cplusplus
}
#endif

#endif
