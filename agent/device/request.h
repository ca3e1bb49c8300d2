/* The request path of the device layer: chains of requests to orch, sent
 * one datagram per request under the requester "tr069-client", gets and
 * sets wrapped in cfgmgr-0 transactions, and the de-duplicated list of
 * apply commands sent at the end of a session. */
#ifndef AGENT_DEVICE_REQUEST_H
#define AGENT_DEVICE_REQUEST_H

#include <stdint.h>

/* Request types: the item types of the key list. */
enum { REQ_QUERY = 0, REQ_GET = 1, REQ_SET = 2, REQ_COMMAND = 3 };

/* Results of the send engine. */
enum {
  REQ_OK = 0,
  REQ_ERR_STATUS = 1,   /* no chain, or orch answered a non-zero status */
  REQ_ERR_NOMEM = 2,    /* memory ran out while copying a reply */
  REQ_ERR_OPEN = 3,     /* semaphore or endpoint could not be set up (another
                         * process held "tr069-client" past one exchange's
                         * time-out) */
  REQ_ERR_EXCHANGE = 4, /* the datagram exchange failed */
  REQ_ERR_CLOSE = 5     /* closing the endpoint failed */
};

#define REQ_CLIENT_NAME "tr069-client"
#define APPLY_KEY_MAX 31 /* longest module:command of an apply entry */

struct Response_s {
  char *key;   /* full response key, such as "sysmgr-0:uptime.days" */
  char *value;
  uint32_t type;
  Response_s *next;
};

struct Request_s {
  uint32_t type;
  char *module; /* also the value of the wrapping transaction commands */
  char *key;    /* module:key, or NULL */
  char *filter; /* the full key of the one reply item to keep, or NULL */
  char *value;  /* NULL is sent as the empty value */
  Response_s *pstResponse;
  Request_s *next;
};

struct ApplyEntry_s {
  char *module;
  char *key; /* module:command */
  char *value;
  ApplyEntry_s *next;
};

Request_s *RequestGenerateHead(uint32_t type, const char *module, const char *key, const char *value,
                               const char *filter);
int RequestAdd(Request_s *chain, uint32_t type, const char *module, const char *key, const char *value,
               const char *filter);
void RequestFree(Request_s *chain);

/* A whole-tree read: keep is 1 opens the endpoint "tr069-client" and sets
 * gIGD, so every chain until keep is 0 reuses it. Both happen between
 * chains, under the request semaphore, so no chain of another thread has
 * its endpoint reopened or closed under it. 0, 3 (not opened) or 5. */
int RequestKeepEndpoint(int keep);

int RequestSend(Request_s *chain);       /* wraps, marks giSetPerformed on sets */
int RequestSendNoSave(Request_s *chain); /* wraps, never marks */
int RequestSpecial(Request_s *chain);    /* bare items, never marks */
/* The sets of a chain, all on the head's module, in one transaction of one
 * datagram with one commit (none in a check), so orch judges them as a
 * whole; marks giSetPerformed. Results as RequestSend. */
int RequestSendTogether(Request_s *chain);
/* orch's non-zero status behind the REQ_ERR_STATUS of this thread's last
 * send; 0 when that send met no refusal. */
int RequestLastStatus(void);
/* The value of the item key ("instance:key") orch answered with this
 * thread's last refused RequestSend, RequestSendNoSave or RequestSpecial,
 * or NULL; valid until this thread's next send. */
const char *RequestLastRefusedValue(const char *key);
/* A setter's result after a set orch did not take, by this thread's last
 * send: -2 when orch refused the value itself (COMM_STATUS_BAD_VALUE), -1
 * when orch could not be reached or failed for another reason. */
int RequestSetFailure(void);

/* 0 on success (the caller keeps the request); -1 (missing request or a
 * failed send) and -2 (checked and no value) free the request. */
int send_message(Request_s *request, int unchecked, int no_save);
Request_s *get_trnx_response_from_manager(const char *module, uint32_t type, const char *key,
                                          const char *value, const char *filter);
int get_int_result_from_message(Request_s *request);

/* SetParameterValues' check of its values, for the calling thread: while
 * on, a set goes to orch without its commit (orch's handler judges the
 * value into a transaction copy it then drops), commands are not sent,
 * apply entries not queued, files of the layer not written, and no set is
 * marked performed. 0. */
int dev_set_probe(int on);
int RequestProbing(void);
/* The number of the SetParameterValues whose values are set now: each
 * check of values (dev_set_probe on) begins a new one; 0 before any. */
unsigned RequestNumber(void);
/* The apply list's length, and the entries queued after such a length
 * dropped (a SetParameterValues put back): no apply runs for it. */
int dev_apply_mark(void);
int dev_apply_drop(int mark);

/* Apply list (one per process; touched only on the session's thread). */
int RequestAddToApplyList(ApplyEntry_s *entry);
int send_apply_to_module(const char *module, const char *command);
/* Queues {module, key, value}; the key is the full module:command. -1 when
 * an argument is missing or the key is longer than APPLY_KEY_MAX. */
int RequestQueueApply(const char *module, const char *key, const char *value);
void RequestProcessPreApplyFunctions(void);
void RequestProcessApplyList(void);
void RequestFreeApplyList(void);
void RequestSaveConfig(void);

/* Functions the engine binds by role. */
int dev_ktp_send_cmd(const char *module, const char *key, const char *value);
int dev_save_config(void);
int dev_apply_cmd(void);
int asd_save(void);
/* Test programs only (devcall): the one-second wait of asd_save lasts
 * 1000/scale ms (scale 1 to 1000; anything else is 1), as orch's test
 * builds scale their timer clock; the agent keeps the whole second. */
void RequestSetDelayScale(long scale);
/* The device layer's waits (seconds), shortened by the same scale. */
void RequestDelay(long seconds);
/* The environment variable a test program reads that scale from. */
#define AGENT_DELAY_SCALE_ENV "AGENT_DELAY_SCALE"

/* Checked decimal conversions of texts from orch or the ACS: 0 when the
 * whole text is a number in range. */
int dev_parse_int(const char *text, int *out);
int dev_parse_uint(const char *text, uint32_t *out);

#endif
