/* The dynamic DNS manager of orch (manager "ddns", instance "ddns-0"):
 * keeps the dynamic-DNS accounts in its configuration and runs ddnsd for
 * the active ones while a default gateway exists, with a per-account
 * update status from the daemon's reports and cache file. */
#ifndef DDNS_ORCH_H
#define DDNS_ORCH_H

#ifdef __cplusplus
#include <string>
#include <vector>

extern "C" {
#endif

struct Manager_s *CreateDDNSOrch(void);

#ifdef __cplusplus
}

/* ddnsd's "response" value "<code>,<host>": false when it has no comma. */
bool DdnsSplitReport(const char *value, std::string *code, std::string *host);
/* The host names of ddnsd's cache text whose line holds an address, in
 * order (lines are read in pieces of at most 126 characters). */
std::vector<std::string> DdnsCacheHosts(const std::string &text);
#endif

#endif
