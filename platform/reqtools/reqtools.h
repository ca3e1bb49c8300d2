/* What the request tools share: one exchange with orch from an endpoint
 * named after the process id, and the transaction around a get or a set. */
#ifndef REQTOOLS_H
#define REQTOOLS_H

#include "msgclient.h"

/* Opens the endpoint, sends request, waits for the answer and closes.
 * Returns 0 with *status and *answer filled; otherwise prints why on
 * standard error, prefixed with prog, and returns the client's code. */
int ReqExchange(const char *prog, UIKeyList_s *request, int *status, UIKeyList_s *answer);

/* begin_transaction, the item, commit (when asked), end_transaction: one
 * datagram that reads or writes one key of instance. Returns 0 with the
 * answer, else non-zero after a message on standard error; a refused
 * datagram is followed by an end_transaction so that no copy stays open. */
int ReqTransaction(const char *prog, const char *instance, int type, const char *key, const char *value,
                   int commit, UIKeyList_s *answer);

#endif
