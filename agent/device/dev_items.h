// What device functions share beyond dev_common.h: one request and its
// reply items, traces, notification pairs, parsers of lease items.
#ifndef AGENT_DEVICE_DEV_ITEMS_H
#define AGENT_DEVICE_DEV_ITEMS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "dev_func.h"

namespace devitems {

using Items = std::vector<std::pair<std::string, std::string>>;

enum { kFailed = -1, kValue = 0, kNoValue = 1 };

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One request (RequestSendNoSave when nosave); kValue with the first reply
// value, kNoValue when orch answered without one, kFailed when it refused.
int Fetch(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
          std::string *out, bool nosave = false);
// Every reply item in order; 0, or -1 when the request failed.
int FetchAll(const char *module, uint32_t type, const char *key, const char *value, Items *out);
// Every item of a DHCP server's "leases" query, however many answers the
// list takes (each one that is cut names the key the next starts from), the
// leases numbered from 0 over all of them. 0, or -1 (nothing kept) when a
// request failed or a part named no later start (traced).
int FetchLeases(const char *server, Items *out);
// The item "<server>:lease<n>.<prop>" of the whole list: kValue, kNoValue
// or kFailed. In a whole-tree read every lease is looked up in one list.
int FetchLease(const std::string &server, int n, const char *prop, std::string *out);
// One wrapped set; 0 when orch took it.
int Store(const char *module, const char *key, const char *value);
// "<cls>-<n-1>" for the number at locate[at]; false without one.
bool InstOf(const int *locate, int at, const char *cls, std::string *name);
// The decimal number right after prefix in text (digits only), or -1.
int NumberAfter(const std::string &text, const char *prefix);
// Parsers of orch's lease items. A decimal text as strtoll reads it,
// bounded to +-2^31 so that sums of its multiples cannot overflow.
long long DecimalPart(const std::string &text);
// "H:M:S" into seconds; false without two colons.
bool HoursToSeconds(const std::string &text, long long *seconds);
// The lease number of an item key "...lease<N>.<prop>", or -1.
int LeaseOf(const std::string &key);
const std::string *Find(const Items &items, const std::string &key);
void PutText(void *value, const std::string &text);
int32_t &IntOf(void *value);
// Op 2 without sources: count 0.
int NotiNone(void *value, int rc);
// Appends one (first, second) pair; false when memory ran out.
bool AddPair(void *value, const std::string &first, const std::string &second);
// A write that is refused: the trace, -1.
int Unwritable(const char *text);
// AddObject and DeleteObject refused with the trace.
int RefuseObject(const char *text);
// The instance names devmgr-0 lists for cls; false when the query failed.
bool InstNames(const char *cls, std::vector<std::string> *names);
void QueueApply(const std::string &module);

}  // namespace devitems

#endif
