// Requests, replies, notification pairs and lease-item parsers of the device functions.
#include "dev_items.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev_common.h"

namespace devitems {

// Flushes after each trace, because stdout is fully buffered when it is a pipe or a file and a
// trace would otherwise come out late.
void Say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// On kFailed out keeps its earlier content; on kNoValue it is emptied. A reply value that is
// present but empty still counts as kValue.
int Fetch(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
          std::string *out, bool nosave) {
  Request_s *r = RequestGenerateHead(type, module, key, value, filter);
  if (!r) return kFailed;
  int sent = nosave ? RequestSendNoSave(r) : RequestSend(r);
  int rc = kFailed;
  if (sent == REQ_OK) {
    rc = r->pstResponse && r->pstResponse->value ? kValue : kNoValue;
    out->assign(rc == kValue ? r->pstResponse->value : "");
  }
  RequestFree(r);
  return rc;
}

// When no request can be built, out is left as it was; a refused request empties it. Callers
// therefore have to go by the return code, not by the size of out.
int FetchAll(const char *module, uint32_t type, const char *key, const char *value, Items *out) {
  Request_s *r = RequestGenerateHead(type, module, key, value, nullptr);
  if (!r) return -1;
  int rc = RequestSend(r) == REQ_OK ? 0 : -1;
  out->clear();
  for (const Response_s *e = r->pstResponse; rc == 0 && e; e = e->next)
    out->emplace_back(e->key ? e->key : "", e->value ? e->value : "");
  RequestFree(r);
  return rc;
}

int FetchLeases(const char *server, Items *out) {
  out->clear();
  const std::string next_key = std::string(server) + ":leases.next";
  const std::string head = std::string(server) + ":lease";
  std::string from;
  int count = 0;  // leases kept so far
  // Each pass reads one part: the first sends no start key, later ones send the key that the
  // previous part named. The loop ends at a part without such a key.
  for (;;) {
    Items part;
    if (FetchAll(server, REQ_QUERY, "leases", from.empty() ? nullptr : from.c_str(), &part) != 0) return -1;
    // orch numbers a part's leases by their place in the list as it is
    // then; leases that came or went before it shift them. They are
    // numbered again here, on from the last part's.
    const std::string *next = nullptr;
    // Starts anew with each part. If one part ends with lease0 and the following part begins with
    // its own lease0, a value carried over would merge two leases into one.
    int last = -1;
    for (const auto &kv : part) {
      if (kv.first == next_key) {
        next = &kv.second;
        continue;
      }
      int n = LeaseOf(kv.first);
      size_t dot = kv.first.find('.', head.size());
      // Items that are not of the form head, number, dot keep their key unchanged and do not count
      // as leases.
      if (n < 0 || kv.first.compare(0, head.size(), head) != 0 || dot == std::string::npos) {
        out->push_back(kv);
        continue;
      }
      // A change of number opens a new lease, so the items of one lease must be adjacent. Keys
      // lease5, lease5, lease7 in a first part become lease0, lease0, lease1.
      if (n != last) {
        last = n;
        count++;
      }
      out->emplace_back(head + std::to_string(count - 1) + kv.first.substr(dot), kv.second);
    }
    if (!next) return 0;
    // Each part must start past the last: one that does not would leave
    // the rest unread, or ask for the same part for ever.
    if (next->empty() || (!from.empty() && *next <= from)) {
      Say("@@@ %s: the lease list's part after \"%s\" names no later start (\"%s\"); the list is not read whole\n",
          server, from.c_str(), next->c_str());
      out->clear();
      return -1;
    }
    // Has to be a copy, since next points into part, which is destroyed at the end of this pass.
    from = *next;
  }
}

// Reads the list anew on each call, because the numbers exist only after FetchLeases has counted.
// A lease can thus have another n in a later call.
int FetchLease(const std::string &server, int n, const char *prop, std::string *out) {
  Items items;
  if (FetchLeases(server.c_str(), &items) != 0) return kFailed;
  const std::string *v = Find(items, server + ":lease" + std::to_string(n) + "." + prop);
  out->assign(v ? *v : "");
  return v ? kValue : kNoValue;
}

int Store(const char *module, const char *key, const char *value) {
  Request_s *r = RequestGenerateHead(REQ_SET, module, key, value, nullptr);
  if (!r) return -1;
  int rc = RequestSend(r);
  RequestFree(r);
  return rc == REQ_OK ? 0 : -1;
}

// Numbers in locate start at 1 and instance names at 0, so 3 gives "<cls>-2". On false, name is
// not touched.
bool InstOf(const int *locate, int at, const char *cls, std::string *name) {
  if (!locate || locate[at] < 1) return false;
  *name = std::string(cls) + "-" + std::to_string(locate[at] - 1);
  return true;
}

// At most nine digits are accepted, so the largest result, 999999999, fits an int. The bare prefix
// gives -1, and leading zeros are allowed.
int NumberAfter(const std::string &text, const char *prefix) {
  size_t pl = strlen(prefix);
  if (text.compare(0, pl, prefix) != 0 || text.size() == pl || text.size() - pl > 9) return -1;
  int n = 0;
  for (size_t i = pl; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// Text without leading digits gives 0, and "12abc" gives 12. A number too long for strtoll
// saturates there and is then cut to the bound.
long long DecimalPart(const std::string &text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  const long long bound = 1LL << 31;
  return v > bound ? bound : v < -bound ? -bound : v;
}

// "1:02:03" gives 3600 + 120 + 3 = 3723. The parts are not range-checked: "0:90:0" gives 5400, and
// an empty part counts as 0.
bool HoursToSeconds(const std::string &text, long long *seconds) {
  size_t a = text.find(':');
  size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  *seconds = DecimalPart(text.substr(0, a)) * 3600 + DecimalPart(text.substr(a + 1, b - a - 1)) * 60 +
             DecimalPart(text.substr(b + 1));
  return true;
}

// The text between the first "lease" and the next dot must end in digits only: "lease12.x" gives
// 12, while "leases.next" gives -1 because of the "s".
int LeaseOf(const std::string &key) {
  size_t at = key.find("lease");
  if (at == std::string::npos) return -1;
  size_t dot = key.find('.', at);
  if (dot == std::string::npos) return -1;
  return NumberAfter(key.substr(at, dot - at), "lease");
}

// The first match wins. The pointer refers into items and is valid only while that list is neither
// changed nor destroyed.
const std::string *Find(const Items &items, const std::string &key) {
  for (const auto &kv : items)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

void PutText(void *value, const std::string &text) {
  snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", text.c_str());
}

int32_t &IntOf(void *value) { return *static_cast<int32_t *>(value); }

int NotiNone(void *value, int rc) {
  if (value) static_cast<dev_noti_sources *>(value)->count = 0;
  return rc;
}

// The source's count and texts must be valid beforehand, as realloc extends the existing array.
// Pair n takes slots 2n and 2n + 1; if realloc fails, the old array and count stay as they were.
bool AddPair(void *value, const std::string &first, const std::string &second) {
  auto *src = static_cast<dev_noti_sources *>(value);
  int n = src->count;
  auto **texts = static_cast<char **>(realloc(src->texts, sizeof(char *) * 2 * static_cast<size_t>(n + 1)));
  if (!texts) return false;
  src->texts = texts;
  texts[2 * n] = strdup(first.c_str());
  texts[2 * n + 1] = strdup(second.c_str());
  src->count = n + 1;  // the engine frees whatever was stored, a NULL too
  return texts[2 * n] && texts[2 * n + 1];
}

int Unwritable(const char *text) {
  Say("%s", text);
  return -1;
}

int RefuseObject(const char *text) {
  Say("%s", text);
  return -1;
}

// True with an empty list means that no instance was named, which callers can tell from a failed
// query. Empty names are dropped.
bool InstNames(const char *cls, std::vector<std::string> *names) {
  Items items;
  names->clear();
  if (FetchAll("devmgr-0", REQ_QUERY, "inst_list", cls, &items) != 0) return false;
  for (const auto &kv : items)
    if (!kv.second.empty()) names->push_back(kv.second);
  return true;
}

void QueueApply(const std::string &module) {
  if (send_apply_to_module(module.c_str(), "apply") != 0) Say("@@@ Unable to queue %s:apply\n", module.c_str());
}

}  // namespace devitems
