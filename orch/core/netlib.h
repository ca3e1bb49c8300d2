/* Network routines that the managers of orch call directly: interface
 * settings through socket ioctls, the default route, netmask and address
 * helpers, the list of which instance owns which interface, a host look-up
 * through given DNS servers and a key-value text helper. Single thread. */
#ifndef ORCH_NETLIB_H
#define ORCH_NETLIB_H

#include <stddef.h>
#include <stdint.h>

#include "netpayload.h" /* IpInfo_s */

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the interface-owner list (allocated zero-filled). */
typedef struct IfaceNode_s {
  char ifname[16];   /* network interface, at most 15 characters */
  char instance[32]; /* owning instance, at most 31 characters */
  struct IfaceNode_s *next;
} IfaceNode_s;

extern IfaceNode_s *pstIfaceListHead;

/* Operations of NetlibConfigureIface. */
enum {
  NETLIB_SET_MAC = -1,
  NETLIB_SET_ADDR = 0,
  NETLIB_SET_NETMASK = 1,
  NETLIB_SET_BROADCAST = 2,
  NETLIB_SET_MTU = 3,
  NETLIB_SET_FLAGS = 4,
  NETLIB_CLEAR_FLAGS = 5
};

#define NETLIB_EINVAL 22 /* NetlibValidateIP: not an address */

/* "AA-BB-CC-DD-EE-FF" into out (>= 18 bytes): 0; 1 no socket (out zeroed);
 * 2 the ioctl failed (out "00-00-00-00-00-00"). */
int NetlibGetIFaceMac(const char *ifname, char *out);
/* 0 done; -1 the value, socket or ioctl failed. Both setters, like the
 * command runners, refuse (log, -1) outside the device root's network
 * namespace in a development build (gw/hostsafe.h: gw_netns_allowed). */
int NetlibConfigureIface(const char *ifname, const char *value, uint16_t flags, int operation);
/* add != 0: default route through gateway; 0: deletes the default route. */
int NetlibAddDelRoute(const char *gateway, int add);
/* Prefix length of a contiguous dotted netmask; -1 otherwise. */
int NetlibGetNetbitFromNetmask(const char *netmask);
/* address AND netmask as "%d.%d.%d.%d" into out (>= 31 bytes): 0, or -1. */
int NetlibConvertIP2Network(const char *address, const char *netmask, char *out);
/* 0 for a dotted IPv4 address and nothing else; NETLIB_EINVAL otherwise. */
int NetlibValidateIP(const char *text);

void NetlibInsertIfaceNode(const char *ifname, const char *instance);
IfaceNode_s *NetlibGetIfaceListHead(void);
IfaceNode_s *NetlibGetIfaceOfInst(const char *instance);

/* The host's first IPv4 address (network order) into out[4], asked of the
 * info's DNS servers in turn over UDP; 0.0.0.0 when the look-up fails.
 * Touches neither the routing table nor the resolver file. */
void NetlibGetHostByNameByDNSServer(const char *host, const IpInfo_s *info, uint8_t *out);

/* Copy (free it) of the text after the first key up to ";" or the end. */
char *GetParameterValue(const char *text, const char *key);

/* DNS wire helpers of the look-up, apart for tests and fuzzing.
 * Query for the A record of host into buf: its length, or 0 when the name
 * is not a valid host name or does not fit. */
size_t NetlibDnsQuery(const char *host, uint16_t id, uint8_t *buf, size_t size);
/* First A record (network order) of an answer to query id: 0, or -1. */
int NetlibDnsAnswer(const uint8_t *msg, size_t len, uint16_t id, uint8_t *addr);

/* Test builds only: empties the interface-owner list. */
void NetlibResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif
