// The send engine, the apply list and the fixed commands of the engine.
#include "request.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dev_func.h"
#include "msgclient.h"

// The roles the engine calls directly, each with its role's shape.
static_assert(std::is_same<decltype(&dev_ktp_send_cmd), dev_cmd_fn>::value, "ktp_send_cmd shape");
static_assert(std::is_same<decltype(&dev_save_config), dev_role_fn>::value, "saveconfig shape");
static_assert(std::is_same<decltype(&dev_apply_cmd), dev_role_fn>::value, "applycmd shape");
static_assert(std::is_same<decltype(&asd_save), dev_role_fn>::value, "asdsave shape");

namespace {

char *dup_or_null(const char *text) { return text ? strdup(text) : nullptr; }

Request_s *make_request(uint32_t type, const char *module, const char *key, const char *value,
                        const char *filter) {
  Request_s *r = static_cast<Request_s *>(calloc(1, sizeof(Request_s)));
  if (!r) return nullptr;
  r->type = type;
  bool ok = true;
  if (module) ok = (r->module = strdup(module)) != nullptr;
  if (ok && module && key) {
    size_t n = strlen(module) + 1 + strlen(key) + 1;
    r->key = static_cast<char *>(malloc(n));
    if (r->key)
      snprintf(r->key, n, "%s:%s", module, key);
    else
      ok = false;
  }
  if (ok && value) ok = (r->value = strdup(value)) != nullptr;
  if (ok && filter) ok = (r->filter = strdup(filter)) != nullptr;
  if (!ok) {
    RequestFree(r);
    return nullptr;
  }
  return r;
}

void free_responses(Response_s *r) {
  while (r) {
    Response_s *next = r->next;
    free(r->key);
    free(r->value);
    free(r);
    r = next;
  }
}

sem_t g_request_sem;
int g_request_sem_state = -1; // 0 ready, -1 failed or not yet
std::once_flag g_request_sem_once;
// orch's status of the calling thread's last refused request, read by callers
// that tell one refusal from another (stop_inst 3: not running); per thread, so
// a send of another thread between a send and its read cannot change it.
thread_local int g_last_status = 0;
// SetParameterValues' check of values (dev_set_probe), on the handler's thread.
thread_local bool g_probe = false;
std::atomic<unsigned> g_request_number{0};

void sem_take() {
  while (sem_wait(&g_request_sem) != 0 && errno == EINTR) {
  }
}

// One item of orch's reply, kept apart from the key list it came in.
struct ReplyItem {
  int type;
  bool has_key, has_value;
  std::string key, value;
};
using Reply = std::vector<ReplyItem>;

// The items orch answered with the calling thread's last send when that
// send was refused (its reasons); every send clears them.
thread_local Reply g_last_refused;

Reply reply_items(const UIKeyList_s *reply) {
  Reply out;
  for (const UIKey_s *item = reply->head; item; item = item->next)
    out.push_back({item->type, item->key != nullptr, item->value != nullptr, item->key ? item->key : "",
                   item->value ? item->value : ""});
  return out;
}

const char *text_of(bool present, const std::string &text) { return present ? text.c_str() : nullptr; }

// Copies the reply items into the request; false when memory ran out.
bool copy_reply(Request_s *req, const Reply &reply) {
  Response_s **tail = &req->pstResponse;
  while (*tail) tail = &(*tail)->next;
  if (reply.empty()) return true;
  for (const ReplyItem &item : reply) {
    if (req->filter && (!item.has_key || item.key != req->filter)) continue;
    Response_s *r = static_cast<Response_s *>(calloc(1, sizeof(Response_s)));
    if (!r) return false;
    *tail = r;
    tail = &r->next;
    r->type = static_cast<uint32_t>(item.type);
    r->key = dup_or_null(text_of(item.has_key, item.key));
    r->value = dup_or_null(text_of(item.has_value, item.value));
    if ((item.has_key && !r->key) || (item.has_value && !r->value)) return false;
    if (req->filter) return true;
  }
  if (req->filter) {
    // Items came but none matched: one empty entry.
    Response_s *r = static_cast<Response_s *>(calloc(1, sizeof(Response_s)));
    if (!r) return false;
    *tail = r;
  }
  return true;
}

// orch's answers to the gets and queries of one whole-tree read: its
// values ask the same question many times (the wan list and each wan's
// link type for every WAN value, a module's whole settings for each of its
// fields), and one answer serves them all. Any other request (a set, a
// command) drops them, as does the next read.
struct ReadAnswers {
  unsigned read = 0;
  std::map<std::string, Reply> replies;
};
ReadAnswers g_answers;

bool answer_kept(const Request_s *req, bool special) {
  return !special && (req->type == REQ_GET || req->type == REQ_QUERY);
}

std::string answer_key(const Request_s *req) {
  std::string k = std::to_string(req->type);
  for (const char *part : {req->module, req->key, req->value}) {
    k += part ? '+' : '-';
    if (part) k.append(part).push_back('\0');
  }
  return k;
}

bool build_items(const Request_s *req, bool special, UIKeyList_s *list) {
  const char *module = req->module ? req->module : "";
  const char *key = req->key ? req->key : "";
  bool wrap = !special && (req->type == REQ_GET || req->type == REQ_SET);
  if (wrap && !UIUtilsAddKey(list, UIKEY_COMMAND, "cfgmgr-0:begin_transaction", module)) return false;
  if (!UIUtilsAddKey(list, static_cast<int>(req->type), key, req->value)) return false;
  // Without its commit a set is judged by orch's handler into a copy the
  // end of the transaction drops.
  if (wrap && req->type == REQ_SET && !g_probe && !UIUtilsAddKey(list, UIKEY_COMMAND, "cfgmgr-0:commit", module))
    return false;
  if (wrap && !UIUtilsAddKey(list, UIKEY_COMMAND, "cfgmgr-0:end_transaction", module)) return false;
  return true;
}

bool sem_ready() {
  std::call_once(g_request_sem_once, [] { g_request_sem_state = sem_init(&g_request_sem, 0, 1); });
  return g_request_sem_state == 0;
}

long g_delay_scale = 1;

// Opens "tr069-client". Another process of the name (a second agent, a
// test's devcall) holds it only while its own chain runs: a request waits
// for it up to one exchange's time-out rather than failing at once, which
// the ACS would see as 9002 for a moment's overlap.
int open_client() {
  if (UIFXInit(REQ_CLIENT_NAME) == 0) return 0;
  if (errno != EADDRINUSE) return -1;
  // On stderr: callers read a chain's answers from stdout line by line.
  fprintf(stderr, "@@@ %s is in use by another process: waiting for it\n", REQ_CLIENT_NAME);
  const long long step_ns = 20000000LL;
  for (long long left = 1000000000LL * UIFX_DEFAULT_TIMEOUT / g_delay_scale; left > 0; left -= step_ns) {
    struct timespec pause = {0, static_cast<long>(step_ns)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (UIFXInit(REQ_CLIENT_NAME) == 0) return 0;
    if (errno != EADDRINUSE) return -1;
  }
  return -1;
}

// Takes the request semaphore and opens "tr069-client" unless a whole-tree
// read holds it (*shared); false, with nothing held, when it cannot.
bool endpoint_open(bool *shared) {
  if (!sem_ready()) return false;
  sem_take();
  // Read once: set or cleared only between chains (RequestKeepEndpoint).
  *shared = gIGD.load() != 0;
  if (!*shared && open_client() != 0) {
    sem_post(&g_request_sem);
    return false;
  }
  return true;
}

// The end of endpoint_open; rc, or REQ_ERR_CLOSE when the close failed.
int endpoint_close(bool shared, int rc) {
  fflush(stdout);
  if (!shared && UIFXUninit() != 0 && rc == REQ_OK) rc = REQ_ERR_CLOSE;
  sem_post(&g_request_sem);
  return rc;
}

int send_engine(Request_s *chain, bool special, bool mark) {
  // A failure before any answer is no refusal of a value: the status of an
  // earlier chain of this thread must not be read as one.
  g_last_status = 0;
  g_last_refused.clear();
  if (!chain) return REQ_ERR_STATUS;
  bool shared = false;
  if (!endpoint_open(&shared)) return REQ_ERR_OPEN;
  int rc = REQ_OK;
  const unsigned read = gReadNumber.load();
  if (!shared || g_answers.read != read) {
    g_answers.replies.clear();
    g_answers.read = read;
  }
  for (Request_s *req = chain; req && rc == REQ_OK; req = req->next) {
    const bool keep = shared && answer_kept(req, special);
    if (!keep) g_answers.replies.clear();
    const std::string asked = keep ? answer_key(req) : std::string();
    auto kept = keep ? g_answers.replies.find(asked) : g_answers.replies.end();
    if (kept != g_answers.replies.end()) {
      if (!copy_reply(req, kept->second)) rc = REQ_ERR_NOMEM;
      continue;
    }
    // A check changes nothing: only reads and uncommitted sets go out.
    if (g_probe && !(req->type == REQ_GET || req->type == REQ_QUERY || (req->type == REQ_SET && !special)))
      continue;
    UIKeyList_s items = {nullptr, nullptr};
    UIKeyList_s reply = {nullptr, nullptr};
    if (!build_items(req, special, &items)) {
      UIUtilsFreeKeys(&items);
      rc = REQ_ERR_NOMEM;
      break;
    }
    if (req->type == REQ_SET && !special && mark && !g_probe) giSetPerformed.store(1);
    int status = 0;
    int ui = UIFXSendRecv(&items, &status, &reply);
    if (ui != 0) {
      printf("\033UIStat = %d\n", ui);
      rc = REQ_ERR_EXCHANGE;
    } else if (status != 0) {
      printf("RespStatus = %d\n", status);
      g_last_status = status;
      g_last_refused = reply_items(&reply);
      rc = REQ_ERR_STATUS;
    } else {
      Reply got = reply_items(&reply);
      if (!copy_reply(req, got)) rc = REQ_ERR_NOMEM;
      else if (keep) g_answers.replies[asked] = std::move(got);
    }
    UIUtilsFreeKeys(&items);
    UIUtilsFreeKeys(&reply);
  }
  return endpoint_close(shared, rc);
}

ApplyEntry_s *g_apply_head = nullptr;

void free_entry(ApplyEntry_s *e) {
  free(e->module);
  free(e->key);
  free(e->value);
  free(e);
}

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

} // namespace

Request_s *RequestGenerateHead(uint32_t type, const char *module, const char *key, const char *value,
                               const char *filter) {
  return make_request(type, module, key, value, filter);
}

int RequestAdd(Request_s *chain, uint32_t type, const char *module, const char *key, const char *value,
               const char *filter) {
  if (!chain) return 1;
  Request_s *r = make_request(type, module, key, value, filter);
  if (!r) return 2;
  while (chain->next) chain = chain->next;
  chain->next = r;
  return 0;
}

void RequestFree(Request_s *chain) {
  while (chain) {
    Request_s *next = chain->next;
    free(chain->module);
    free(chain->key);
    free(chain->filter);
    free(chain->value);
    free_responses(chain->pstResponse);
    free(chain);
    chain = next;
  }
}

int RequestKeepEndpoint(int keep) {
  if (!sem_ready()) return REQ_ERR_OPEN;
  sem_take();
  int rc = REQ_OK;
  if (keep && !gIGD.load()) {
    if (open_client() == 0) {
      gReadNumber.fetch_add(1);
      gIGD.store(1);
    } else
      rc = REQ_ERR_OPEN;
  } else if (!keep && gIGD.load()) {
    gIGD.store(0);
    if (UIFXUninit() != 0) rc = REQ_ERR_CLOSE;
  }
  sem_post(&g_request_sem);
  return rc;
}

int RequestSend(Request_s *chain) { return send_engine(chain, false, true); }
int RequestLastStatus(void) { return g_last_status; }
const char *RequestLastRefusedValue(const char *key) {
  for (const ReplyItem &item : g_last_refused)
    if (key && item.has_key && item.key == key) return item.value.c_str();
  return nullptr;
}
int dev_set_probe(int on) {
  g_probe = on != 0;
  if (on) g_request_number.fetch_add(1);
  return 0;
}
int RequestProbing(void) { return g_probe ? 1 : 0; }
unsigned RequestNumber(void) { return g_request_number.load(); }

int dev_apply_mark(void) {
  int n = 0;
  for (ApplyEntry_s *e = g_apply_head; e; e = e->next) n++;
  return n;
}

int dev_apply_drop(int mark) {
  ApplyEntry_s **link = &g_apply_head;
  for (int i = 0; *link && i < mark; i++) link = &(*link)->next;
  while (ApplyEntry_s *e = *link) {
    *link = e->next;
    free_entry(e);
  }
  return 0;
}
int RequestSetFailure(void) { return g_last_status == COMM_STATUS_BAD_VALUE ? -2 : -1; }
int RequestSendNoSave(Request_s *chain) { return send_engine(chain, false, false); }

int RequestSendTogether(Request_s *chain) {
  g_last_status = 0;
  g_last_refused.clear();
  if (!chain || !chain->module) return REQ_ERR_STATUS;
  bool shared = false;
  if (!endpoint_open(&shared)) return REQ_ERR_OPEN;
  g_answers.replies.clear();
  const char *module = chain->module;
  UIKeyList_s items = {nullptr, nullptr};
  UIKeyList_s reply = {nullptr, nullptr};
  bool ok = UIUtilsAddKey(&items, UIKEY_COMMAND, "cfgmgr-0:begin_transaction", module) != nullptr;
  for (const Request_s *r = chain; ok && r; r = r->next)
    ok = r->type == REQ_SET && UIUtilsAddKey(&items, REQ_SET, r->key ? r->key : "", r->value) != nullptr;
  if (ok && !g_probe) ok = UIUtilsAddKey(&items, UIKEY_COMMAND, "cfgmgr-0:commit", module) != nullptr;
  if (ok) ok = UIUtilsAddKey(&items, UIKEY_COMMAND, "cfgmgr-0:end_transaction", module) != nullptr;
  int rc = ok ? REQ_OK : REQ_ERR_NOMEM;
  if (ok) {
    if (!g_probe) giSetPerformed.store(1);
    int status = 0;
    if (UIFXSendRecv(&items, &status, &reply) != 0) {
      rc = REQ_ERR_EXCHANGE;
    } else if (status != 0) {
      printf("RespStatus = %d\n", status);
      g_last_status = status;
      rc = REQ_ERR_STATUS;
      // orch stops at the refused item: the copy it still holds is closed.
      UIKeyList_s end = {nullptr, nullptr};
      UIKeyList_s ignored = {nullptr, nullptr};
      int end_status = 0;
      if (UIUtilsAddKey(&end, UIKEY_COMMAND, "cfgmgr-0:end_transaction", module))
        UIFXSendRecv(&end, &end_status, &ignored);
      UIUtilsFreeKeys(&end);
      UIUtilsFreeKeys(&ignored);
    }
  }
  UIUtilsFreeKeys(&items);
  UIUtilsFreeKeys(&reply);
  return endpoint_close(shared, rc);
}
int RequestSpecial(Request_s *chain) { return send_engine(chain, true, false); }

int send_message(Request_s *request, int unchecked, int no_save) {
  if (!request) return -1;
  int rc = no_save ? RequestSendNoSave(request) : RequestSend(request);
  if (rc != REQ_OK) {
    RequestFree(request);
    return -1;
  }
  if (!unchecked && (!request->pstResponse || !request->pstResponse->value)) {
    printf("@@@@@@%s:%d\n", __FILE__, __LINE__);
    RequestFree(request);
    return -2;
  }
  return 0;
}

Request_s *get_trnx_response_from_manager(const char *module, uint32_t type, const char *key,
                                          const char *value, const char *filter) {
  if (!module || !key) return nullptr;
  Request_s *r = RequestGenerateHead(type, module, key, value, filter);
  if (!r) return nullptr;
  if (RequestSend(r) == REQ_OK &&
      (type == REQ_SET || (r->pstResponse && r->pstResponse->value)))
    return r;
  RequestFree(r);
  return nullptr;
}

// strtol and strtoull skip leading white space; a number here is the whole text.
int dev_parse_int(const char *text, int *out) {
  if (!text || !*text || !out || isspace(static_cast<unsigned char>(text[0]))) return -1;
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return -1;
  *out = static_cast<int>(v);
  return 0;
}

int dev_parse_uint(const char *text, uint32_t *out) {
  if (!text || !*text || !out || text[0] == '-' || isspace(static_cast<unsigned char>(text[0]))) return -1;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

int get_int_result_from_message(Request_s *request) {
  if (!request || !request->pstResponse || !request->pstResponse->value) return -1;
  int v = 0;
  return dev_parse_int(request->pstResponse->value, &v) == 0 ? v : -1;
}

int RequestAddToApplyList(ApplyEntry_s *entry) {
  if (!entry) return 0;
  entry->next = nullptr;
  ApplyEntry_s **tail = &g_apply_head;
  for (ApplyEntry_s *e = g_apply_head; e; e = e->next) {
    if (same(e->module, entry->module) && same(e->key, entry->key) &&
        (!entry->value || same(e->value, entry->value))) {
      free_entry(entry);
      return 0;
    }
    tail = &e->next;
  }
  *tail = entry;
  return 0;
}

int RequestQueueApply(const char *module, const char *key, const char *value) {
  if (!module || !key || strlen(key) > APPLY_KEY_MAX) return -1;
  if (g_probe) return 0;
  ApplyEntry_s *e = static_cast<ApplyEntry_s *>(calloc(1, sizeof(ApplyEntry_s)));
  if (!e) return -1;
  e->module = strdup(module);
  e->key = strdup(key);
  e->value = dup_or_null(value);
  if (!e->module || !e->key || (value && !e->value)) {
    free_entry(e);
    return -1;
  }
  return RequestAddToApplyList(e);
}

int send_apply_to_module(const char *module, const char *command) {
  if (!module || !command) return -1;
  char key[APPLY_KEY_MAX + 2];
  int n = snprintf(key, sizeof key, "%s:%s", module, command);
  // A key that does not fit is refused, never cut.
  if (n < 0 || static_cast<size_t>(n) > APPLY_KEY_MAX) return -1;
  return RequestQueueApply(module, key, nullptr);
}

void RequestProcessPreApplyFunctions(void) {
  for (ApplyEntry_s *e = g_apply_head; e; e = e->next) {
    if (same(e->key, "wireless_core-0:apply")) {
      Request_s *r = RequestGenerateHead(REQ_SET, "wireless_core-0", "wps_config_uuid_update", nullptr, nullptr);
      if (r) RequestSend(r);
      RequestFree(r);
      return;
    }
  }
}

void RequestProcessApplyList(void) {
  for (ApplyEntry_s *e = g_apply_head; e; e = e->next) {
    printf("@@@ Command to be applied to module : %s \n", e->module);
    fflush(stdout);
    Request_s *r = static_cast<Request_s *>(calloc(1, sizeof(Request_s)));
    if (!r) continue;
    r->type = REQ_COMMAND;
    r->module = dup_or_null(e->module);
    r->key = dup_or_null(e->key);
    r->value = dup_or_null(e->value);
    RequestSend(r); // a failure does not stop the next entry
    RequestFree(r);
  }
}

void RequestFreeApplyList(void) {
  while (g_apply_head) {
    ApplyEntry_s *next = g_apply_head->next;
    free_entry(g_apply_head);
    g_apply_head = next;
  }
}

void RequestSaveConfig(void) {
  Request_s *r = RequestGenerateHead(REQ_COMMAND, "cfgmgr-0", "save", nullptr, nullptr);
  if (!r || RequestSpecial(r) != REQ_OK) {
    printf("@@@ RequestSaveConfig query failed");
    fflush(stdout);
  }
  RequestFree(r);
}

int dev_ktp_send_cmd(const char *module, const char *key, const char *value) {
  Request_s *r = RequestGenerateHead(REQ_COMMAND, module, key, value, nullptr);
  if (!r) {
    printf("@@@ RequestGenerateHead failed");
    fflush(stdout);
    return -1;
  }
  int rc = RequestSend(r);
  if (rc != REQ_OK) {
    printf("@@@ Request send is not OK, exit code: %d, module: %s, key: %s\n", rc, r->module ? r->module : "",
           r->key ? r->key : "");
    fflush(stdout);
  }
  RequestFree(r);
  return rc == REQ_OK ? 0 : -1;
}

int dev_save_config(void) {
  RequestSaveConfig();
  return 0;
}

int dev_apply_cmd(void) {
  RequestProcessPreApplyFunctions();
  RequestProcessApplyList();
  RequestFreeApplyList();
  return 0;
}

void RequestSetDelayScale(long scale) { g_delay_scale = scale >= 1 && scale <= 1000 ? scale : 1; }

void RequestDelay(long seconds) {
  long long ns = 1000000000LL * seconds / g_delay_scale;
  struct timespec left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int asd_save(void) {
  if (g_probe) return 0;
  Request_s *r = RequestGenerateHead(REQ_COMMAND, "tr069-0", "asd_save", nullptr, nullptr);
  if (!r) return -1;
  // orch packs /var/asd a moment after the files were written.
  RequestDelay(1);
  int rc = RequestSend(r);
  RequestFree(r);
  return rc == REQ_OK ? 0 : -1;
}
