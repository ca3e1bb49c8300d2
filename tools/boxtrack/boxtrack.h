/* Set-top-box tracker: the lease-file and saved-list parsing and the scan
 * that decides which boxes keep firewall exceptions. */
#ifndef BOXTRACK_H
#define BOXTRACK_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOXTRACK_SLOTS 10
#define BOXTRACK_LEASE_FILE "/var/lib/misc/dnsmasq.leases"
#define BOXTRACK_SAVED_FILE "/var/asd/leases"

typedef struct StbClient_s {
  char ip[16];
  char host[64];
  char oui[32];
  char mac[32];
  char serial[64];
  char pclass[64];
  int seen;
} StbClient_s;

/* One scan's slots and counts. */
typedef struct BoxScan_s {
  StbClient_s clients[BOXTRACK_SLOTS];
  int leases;   /* set-top-box lease lines counted (L) */
  int box_seen; /* a box lease was seen */
  int result;   /* 0, -1 or 2 as the scan goes */
} BoxScan_s;

/* Presence of a saved box: 0 absent, else present. */
typedef int (*BoxAliveFn)(const char *mac, const char *ip, void *ctx);

void boxscan_clear(BoxScan_s *s);

/* Splits line in place at single blanks: a blank right after a separating
 * blank belongs to the next field; the line end stays in the last field.
 * Stores up to max field starts; returns the number of fields. */
int boxtrack_split(char *line, char **fields, int max);

/* Reads the lease file: fills slots with set-top boxes whose MAC and address
 * are well-formed; lines of other clients (and malformed boxes) set the
 * result to -1. */
void boxscan_leases(BoxScan_s *s, FILE *leases);

/* Merges the saved list and returns the scan's result (2: rules and list
 * are to be rewritten). */
int boxscan_saved(BoxScan_s *s, FILE *saved, BoxAliveFn alive, void *ctx);

/* Writes the saved list: slots up to the first free one, one box a line,
 * the last line without a newline. */
void boxtrack_write_saved(const BoxScan_s *s, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
