// The list of the CPE's requests waiting for a session, and dl.conf kept in
// line with it so that no result is lost over a restart.
#include "cpe_req_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "asd.h"
#include "event.h"
#include "logger.h"
#include "settings.h"

// Keeps the requests that wait for the ACS in a circular list and dl.conf in step with its oldest
// entry. add_req appends a record; during a session insert_request puts one into the envelope and
// stamps it with the session number and its retry count, by which awaited_request later finds the
// node an answer belongs to. begin_request_session changes the number, so whatever still waits may
// be sent again, and rearm_waiting_requests turns a leftover into an event. The head is a sentinel
// without a record, linked to itself when the list is empty.
cpe_req_list_node cpe_req_list_head = {0, "", nullptr, &cpe_req_list_head, &cpe_req_list_head, 0, 0};
pthread_mutex_t cpe_req_list_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr char kLogSource[] = "cpe_req_list";

cpe_req_list_node *head() { return &cpe_req_list_head; }

// The running session's number; a node sent in an earlier one is sent again.
// Never 0, the number of a node not sent yet.
uint32_t req_session = 1;

// Sent in session 5 with retry 0, a node is awaited until the session number changes or its retry
// count becomes 1; either makes it sendable again.
bool awaited(const cpe_req_list_node *n) { return n->sent_session == req_session && n->sent_retry == n->retry; }

const TR_transfer_complete *record_of(const cpe_req_list_node *n) {
  return static_cast<const TR_transfer_complete *>(n->data);
}

bool same_record(const TR_transfer_complete &a, const TR_transfer_complete &b) {
  unsigned char pa[TR_TRANSFER_COMPLETE_SIZE], pb[TR_TRANSFER_COMPLETE_SIZE];
  pack_transfer_complete(a, pa);
  pack_transfer_complete(b, pb);
  return memcmp(pa, pb, sizeof pa) == 0;
}

// dl.conf holds the oldest waiting TransferComplete as state 1, and is
// emptied when none waits; a stored Download that has not run (state 0) of
// another command key is left alone. Called with the lock held.
void sync_dl_conf() {
  dl_conf_record stored;
  bool have = read_dl_conf(dl_conf_path, &stored) == 0;
  int32_t state = have ? stored.state : -1;
  // The test for an empty list must come before record_of, since the sentinel's data is null. Both
  // flags are worked out before stored is wiped below.
  bool other_download = state == 0 && head()->next != head() &&
                        strcmp(stored.download.command_key, record_of(head()->next)->command_key) != 0;
  bool same = state == 1 && head()->next != head() && same_record(stored.transfer, *record_of(head()->next));
  explicit_bzero(&stored, sizeof stored);  // a stored Download holds its password
  cpe_req_list_node *first = head()->next;
  if (first == head()) {
    // With nothing waiting, only a finished transfer's record is cleared; state 0, a Download
    // still to run, is kept.
    if ((state == 1 || state == 2) && clear_dl_conf(dl_conf_path) != 0)
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "@@ Unable to clear dl.conf \n");
    return;
  }
  if (other_download || same) return;
  if (dlconfwrite(dl_conf_path, 1, first->data) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write TransferComplete to dl_conf failed\n");
    return;
  }
  (void)ManagerSaveAsd();
}

}  // namespace

int init_request() {
  pthread_mutex_lock(&cpe_req_list_lock);
  cpe_req_list_head.next = cpe_req_list_head.prev = head();
  pthread_mutex_unlock(&cpe_req_list_lock);
  return 0;
}

int count_req_list() {
  pthread_mutex_lock(&cpe_req_list_lock);
  int n = 0;
  for (cpe_req_list_node *p = head()->next; p != head(); p = p->next) n++;
  pthread_mutex_unlock(&cpe_req_list_lock);
  return n;
}

void begin_request_session() {
  pthread_mutex_lock(&cpe_req_list_lock);
  if (++req_session == 0) req_session = 1;
  pthread_mutex_unlock(&cpe_req_list_lock);
}

int cpe_request_count() {
  pthread_mutex_lock(&cpe_req_list_lock);
  int n = 0;
  for (cpe_req_list_node *p = head()->next; p != head(); p = p->next) n += !awaited(p);
  pthread_mutex_unlock(&cpe_req_list_lock);
  return n;
}

int add_req(const char *name, void *record) {
  pthread_mutex_lock(&cpe_req_list_lock);
  const TR_transfer_complete *tc = static_cast<const TR_transfer_complete *>(record);
  for (cpe_req_list_node *p = head()->next; p != head(); p = p->next) {
    // The duplicate is freed here, yet the result is 0 as for a queued record, so after 0 the
    // caller must not touch the record again.
    if (strcmp(p->name, name) == 0 && same_record(*record_of(p), *tc)) {
      pthread_mutex_unlock(&cpe_req_list_lock);
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s already waits in request list\n", name);
      free(record);
      return 0;
    }
  }
  cpe_req_list_node *n = static_cast<cpe_req_list_node *>(calloc(1, sizeof(cpe_req_list_node)));
  if (!n) {
    pthread_mutex_unlock(&cpe_req_list_lock);
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't allocate enough memory for cpe_req_list\n");
    return -1;
  }
  snprintf(n->name, sizeof n->name, "%s", name);
  n->data = record;
  // Linking in front of the sentinel puts the node at the end of the list.
  n->next = head();
  n->prev = head()->prev;
  head()->prev->next = n;
  head()->prev = n;
  sync_dl_conf();
  pthread_mutex_unlock(&cpe_req_list_lock);
  return 0;
}

cpe_req_list_node *search_req_node(const char *name) {
  if (head()->next == head()) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "requset list have no request node\n");
    return nullptr;
  }
  for (cpe_req_list_node *p = head()->next; p != head(); p = p->next) {
    if (strcmp(p->name, name) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get %s node in request list sucessfullly\n", name);
      return p;
    }
  }
  return nullptr;
}

int del_req(cpe_req_list_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  free(node->data);
  free(node);
  // Runs after the unlinking, so that dl.conf receives the next oldest record, or is cleared when
  // this was the last.
  sync_dl_conf();
  return 0;
}

int insert_request(int index) {
  pthread_mutex_lock(&cpe_req_list_lock);
  cpe_req_list_node *p = head()->next;
  // index counts only nodes that may be sent. With A and B unsent, index 0 picks and stamps A,
  // after which B is index 0. An index past the end stops at the head, and the result is 0 with
  // nothing added.
  for (int i = 0; p != head(); p = p->next)
    if (!awaited(p) && i++ == index) break;
  int rc = 0;
  if (p != head()) {
    p->sent_session = req_session;
    p->sent_retry = p->retry;
  }
  if (p != head() && strcmp(p->name, REQ_TRANSFER_COMPLETE) == 0) {
    TR_transfer_complete tc = *record_of(p);
    rc = gen_tran_comp_method(&tc);
    if (rc == 0)
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Insert TransferComplete method to xmlroot sucessfullly\n");
    else
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Insert TransferComplete method failure");
  }
  pthread_mutex_unlock(&cpe_req_list_lock);
  return rc;
}

cpe_req_list_node *awaited_request(const char *name) {
  for (cpe_req_list_node *p = head()->next; p != head(); p = p->next)
    if (awaited(p) && strcmp(p->name, name) == 0) return p;
  return nullptr;
}

int remove_transfer_complete() {
  pthread_mutex_lock(&cpe_req_list_lock);
  cpe_req_list_node *n = awaited_request(REQ_TRANSFER_COMPLETE);
  if (n) del_req(n);
  pthread_mutex_unlock(&cpe_req_list_lock);
  if (!n) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't Find TransferComplete node\n");
  // n is only compared with null here; del_req has already freed the node.
  return n ? 0 : -1;
}

void rearm_waiting_requests() {
  std::string key;
  pthread_mutex_lock(&cpe_req_list_lock);
  cpe_req_list_node *p = search_req_node(REQ_TRANSFER_COMPLETE);
  bool waiting = p != nullptr;
  // The key is copied under the lock because the node may be freed once it is released. add_event
  // is called after the unlock, so this lock is not held while the event is added.
  if (p) key = record_of(p)->command_key;
  pthread_mutex_unlock(&cpe_req_list_lock);
  if (waiting) add_event(EV_TRANSFER_COMPLETE, key.c_str());
}
