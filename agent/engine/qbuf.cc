// Transfer buffers, their three locked queues and the in-place splitter.
#include "qbuf.h"

#include <stdlib.h>
#include <string.h>


#include "logger.h"

// Passes fixed-size text buffers between threads through circular linked queues, and splits
// strings in place. A queue must go through init_list_member before any other use, since that
// creates its mutex and fills in the operations callers reach through the record; init then
// allocates buffers into it. A buffer taken with get belongs to the caller until put links it into
// a queue again.
qbuf_list empty_qbuf_list;
qbuf_list send_qbuf_list;
qbuf_list recv_qbuf_list;

namespace {

constexpr char kLogSource[] = "qbuf";

// Steps back from the embedded link to the buffer that holds it; the head is a bare link with no
// buffer around it, so it must not be passed here.
qbuf *buf_of(qbuf_links *l) {
  return reinterpret_cast<qbuf *>(reinterpret_cast<char *>(l) - offsetof(qbuf, link));
}

char *buf_data(qbuf *self) { return self->data; }

void buf_set(qbuf *self, const char *text) {
  if (!text) text = "";
  size_t n = strnlen(text, QBUF_SIZE - 1);
  memcpy(self->data, text, n);
  self->data[n] = '\0';
}

void buf_copy(qbuf *self, char *dst, size_t n) {
  if (!dst || n == 0) return;
  size_t len = strnlen(self->data, QBUF_SIZE - 1);
  // Leaves room for the terminator: with n = 4, "abcdef" is copied as "abc".
  if (len >= n) len = n - 1;
  memcpy(dst, self->data, len);
  dst[len] = '\0';
}

void link_tail(qbuf_list *q, qbuf *b) {
  b->link.prev = q->head.prev;
  b->link.next = &q->head;
  q->head.prev->next = &b->link;
  q->head.prev = &b->link;
}

// Takes no lock and sets num instead of adding to it, so the queue must be empty and not yet
// shared.
int list_init(qbuf_list *q, int n) {
  q->num = n;
  for (int i = 0; i < n; i++) {
    qbuf *b = static_cast<qbuf *>(calloc(1, sizeof(qbuf)));
    if (!b) {
      // Buffers linked before the failure stay queued, and num is cut to match them.
      q->num = i;
      return -1;
    }
    b->link.next = b->link.prev = &b->link;
    b->get_data = buf_data;
    b->set = buf_set;
    b->copy = buf_copy;
    link_tail(q, b);
  }
  return 0;
}

qbuf *list_get(qbuf_list *q) {
  pthread_mutex_lock(&q->mutex);
  qbuf *b = nullptr;
  if (q->num > 0 && q->head.next != &q->head) {
    qbuf_links *first = q->head.next;
    q->head.next = first->next;
    first->next->prev = &q->head;
    first->next = first->prev = nullptr;
    q->num--;
    b = buf_of(first);
  }
  pthread_mutex_unlock(&q->mutex);
  return b;
}

void list_put(qbuf_list *q, qbuf *b) {
  if (!b) return;
  pthread_mutex_lock(&q->mutex);
  link_tail(q, b);
  q->num++;
  pthread_mutex_unlock(&q->mutex);
}

int list_count(qbuf_list *q) {
  pthread_mutex_lock(&q->mutex);
  int n = q->num;
  pthread_mutex_unlock(&q->mutex);
  return n;
}

// The two locks are taken one after the other, never together, so opposite moves cannot deadlock;
// in between, neither queue counts the buffer.
int list_move(qbuf_list *q, qbuf_list *other) {
  qbuf *b = list_get(q);
  if (!b) return -1;
  list_put(other, b);
  return 0;
}

// The transport threads of a session are joined before the next one starts,
// so no queue mutex is ever left held: unlocking one that another thread
// holds would be undefined. Resetting only returns queued buffers to the
// free queue (the caller does that with move), so the mutex stays as it is.
int list_reset(qbuf_list *) { return 0; }

// Frees only queued buffers; one still held by a caller stays allocated.
int list_destroy(qbuf_list *q) {
  pthread_mutex_lock(&q->mutex);
  int n = q->num;
  for (int i = 0; i < n && q->head.next != &q->head; i++) {
    qbuf_links *first = q->head.next;
    q->head.next = first->next;
    first->next->prev = &q->head;
    free(buf_of(first));
  }
  q->num = 0;
  pthread_mutex_unlock(&q->mutex);
  pthread_mutex_destroy(&q->mutex);
  return 0;
}

void list_display(qbuf_list *q) {
  int n = 0;
  pthread_mutex_lock(&q->mutex);
  for (qbuf_links *l = q->head.next; l != &q->head; l = l->next) n++;
  pthread_mutex_unlock(&q->mutex);
  AGENT_LOG(KIND_DEBUG, MOD_QBUF, "\n******Nodes in list begin******\n");
  AGENT_LOG(KIND_DEBUG, MOD_QBUF, "node count : %d\n", n);
  AGENT_LOG(KIND_DEBUG, MOD_QBUF, "****** Nodes in list end ******\n");
}

}  // namespace

int init_list_member(qbuf_list *q) {
  if (pthread_mutex_init(&q->mutex, nullptr) != 0) return -1;
  q->num = 0;
  q->head.next = q->head.prev = &q->head;
  q->init = list_init;
  q->destroy = list_destroy;
  q->reset = list_reset;
  q->get = list_get;
  q->put = list_put;
  q->count = list_count;
  q->move = list_move;
  q->display = list_display;
  return 0;
}

char **Tokenize(char *text, char sep, int *count, char ***tokens) {
  if (!text) {
    if (count) *count = 0;
    return nullptr;
  }
  size_t seps = 0;
  for (const char *p = text; *p; p++)
    if (*p == sep) seps++;
  // One token more than the separators is the upper bound.
  char **arr = static_cast<char **>(malloc((seps + 1) * sizeof(char *)));
  if (!arr) {
    if (count) *count = 0;
    return nullptr;
  }
  int n = 0;
  arr[n++] = text;
  for (char *p = text; *p; p++) {
    if (*p != sep) continue;
    *p = '\0';
    // A final separator adds no token: "a," gives just "a".
    if (p[1] == '\0') break;
    arr[n++] = p + 1;
    // With ',' as separator, "a,,b" therefore gives "a" and ",b".
    p++;  // the token's first character is not examined
  }
  if (count) *count = n;
  if (tokens) *tokens = arr;
  return arr;
}
