/* What the request tools share: one exchange with orch, the transaction
 * around a get or a set, and the words for orch's refusals. */
#ifndef REQTOOLS_H
#define REQTOOLS_H

#include <stdint.h>

#include <string>

#include "msgclient.h"

/* Exit statuses of cli: orch's own status stays below 200, the client's
 * own failures lie above it. */
enum {
  REQ_EXIT_BIG_STATUS = 200, /* orch answered a status of 200 or more */
  REQ_EXIT_USAGE = 201,
  REQ_EXIT_ENDPOINT = 202,   /* own endpoint not opened */
  REQ_EXIT_SEND = 205,       /* orch not reached */
  REQ_EXIT_RECEIVE = 206,
  REQ_EXIT_WAIT = 207,
  REQ_EXIT_TIMEOUT = 208,
  REQ_EXIT_TOO_BIG = 209     /* the request does not fit in one datagram */
};

/* Exit statuses of get_config and set_config. */
enum {
  CFG_EXIT_REFUSED = 1,   /* orch refused, or gave no value */
  CFG_EXIT_USAGE = 2,
  CFG_EXIT_UNREACHED = 3, /* orch not reached, or no answer */
  CFG_EXIT_TOO_BIG = 4    /* the request does not fit in one datagram: nothing sent */
};

/* Development builds: ends the tool with status 2 and one line naming
 * GW_ROOT and the socket it would have used when no device root is set,
 * before anything is opened. */
void ReqRequireRoot(const char *prog);

/* Who sends: the program name for messages and the endpoint name (NULL:
 * the process id). */
struct ReqClient {
  const char *prog;
  const char *name;
};

/* Opens the endpoint, sends request, waits for the answer and closes.
 * Returns 0 with *status and *answer filled; otherwise prints one line on
 * standard error saying what failed and returns a REQ_EXIT_* code. */
int ReqExchange(const ReqClient &c, UIKeyList_s *request, int *status, UIKeyList_s *answer);

/* orch's status as printed: a handler's negative answer (-1 arrives as
 * 4294967295) shown as the negative number it was. */
std::string ReqStatusText(uint32_t status);

/* orch's status as an exit status: itself up to 199, else 200. */
int ReqExitOfStatus(uint32_t status);

/* Takes orch's own words for a refusal (the item COMM_REFUSAL_KEY) out of
 * answer; "" when it gave none. */
std::string ReqTakeRefusal(UIKeyList_s *answer);

/* What a refusal of the item means, in words: the handler's own (said,
 * from ReqTakeRefusal) where it gave them; otherwise asks orch (under the
 * same name) about the request lock and the instance where the status
 * alone does not tell. */
std::string ReqRefusal(const ReqClient &c, int type, const std::string &instance, const std::string &key,
                       const std::string &value, uint32_t status, const std::string &said = "");

/* ReqTransaction's result as the exit status of get_config and set_config. */
int ReqConfigExit(int rc);

/* Splits "INSTANCE:KEY" at the first colon; false without a colon or with
 * an empty part. */
bool ReqSplitItem(const std::string &item, std::string *instance, std::string *key);

/* begin_transaction, the item, commit (when asked), end_transaction: one
 * datagram that reads or writes one key of instance. Returns 0 with the
 * answer; 1 after orch refused (one line on standard error naming the
 * status and its meaning; an end_transaction follows so that no copy stays
 * open); or the REQ_EXIT_* code of ReqExchange. */
int ReqTransaction(const ReqClient &c, const std::string &instance, int type, const std::string &key,
                   const char *value, int commit, UIKeyList_s *answer);

#endif
