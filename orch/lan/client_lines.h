/* The two tables the LAN's client lists come from, one parser each: a line
 * of the DHCP daemon's lease file /var/lib/misc/dnsmasq.leases and a row of
 * the kernel's /proc/net/arp. A field longer than its buffer rejects the
 * line rather than being cut. */
#ifndef ORCH_LAN_CLIENT_LINES_H
#define ORCH_LAN_CLIENT_LINES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many characters of a lease line are read. */
#define LEASE_LINE_MAX 254

/* "<expiry> <mac> <ip> <name> <client id> vendor <code>:<value> x3 <ifindex>" */
typedef struct LeaseLine_s {
  char expiry[16];
  char mac[32];
  char ip[16];
  char name[128];
  char client_id[128];
  uint32_t opt_code[3];
  char opt_value[3][64];
  int32_t ifindex;
} LeaseLine_s;

/* 0 and out filled when the line (n bytes, up to a newline) has all eight
 * fields; -1 otherwise. */
int LeaseLineParse(const char *line, size_t n, LeaseLine_s *out);

/* "<ip> <hw type> <flags> <hw address> <mask> <device>" */
typedef struct ArpRow_s {
  char ip[32];
  char mac[20];
  char mask[4];
  char dev[16];
} ArpRow_s;

/* 0 and out filled for a row of six fields; -1 otherwise (the heading too
 * parses: callers skip the first line). */
int ArpRowParse(const char *line, size_t n, ArpRow_s *out);

#ifdef __cplusplus
}
#endif

#endif
