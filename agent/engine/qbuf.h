/* Transfer buffers and their queues: six 262144-byte buffers allocated once
 * at start-up move between empty_qbuf_list, send_qbuf_list and
 * recv_qbuf_list for the life of the process. Also Tokenize, the engine's
 * in-place string splitter. */
#ifndef AGENT_ENGINE_QBUF_H
#define AGENT_ENGINE_QBUF_H

#include <pthread.h>
#include <stddef.h>

#define QBUF_SIZE 262144
#define QBUF_COUNT 6

struct qbuf_links {
  qbuf_links *next;
  qbuf_links *prev;
};

/* One transfer buffer: a NUL-terminated text in data. */
struct qbuf {
  char data[QBUF_SIZE];
  qbuf_links link; /* place in its queue; cleared while no queue holds it */
  /* The start of the data area. */
  char *(*get_data)(qbuf *self);
  /* Copies a NUL-terminated text in (cut to QBUF_SIZE - 1 characters). */
  void (*set)(qbuf *self, const char *text);
  /* Copies the text out into dst of n bytes (cut, always terminated). */
  void (*copy)(qbuf *self, char *dst, size_t n);
};

/* A locked FIFO of buffers; the operations are reached through the record. */
struct qbuf_list {
  int num;         /* number of buffers queued */
  qbuf_links head; /* circular, oldest first; empty: points to itself */
  pthread_mutex_t mutex;
  int (*init)(qbuf_list *q, int n);           /* allocates n buffers (start-up) */
  int (*destroy)(qbuf_list *q);               /* frees every buffer, the mutex */
  int (*reset)(qbuf_list *q);                 /* see qbuf.cc */
  qbuf *(*get)(qbuf_list *q);                 /* oldest buffer, or NULL at once */
  void (*put)(qbuf_list *q, qbuf *b);         /* appends at the tail */
  int (*count)(qbuf_list *q);                 /* number queued */
  int (*move)(qbuf_list *q, qbuf_list *other);/* oldest to other's tail; -1 when empty */
  void (*display)(qbuf_list *q);              /* debug dump of the count */
};

extern qbuf_list empty_qbuf_list;
extern qbuf_list send_qbuf_list;
extern qbuf_list recv_qbuf_list;

/* Creates the mutex and fills in the operations of an empty queue; 0 or -1. */
int init_list_member(qbuf_list *q);

/* Splits text in place at every sep: returns a heap array of *count token
 * pointers into text (also stored in *tokens), which the caller frees alone;
 * NULL with *count 0 when the array cannot be allocated. A separator right
 * before the end gives no empty last token; the character after a
 * separator always starts the next token (two separators in a row give a
 * token beginning with the second). */
char **Tokenize(char *text, char sep, int *count, char ***tokens);

#endif
