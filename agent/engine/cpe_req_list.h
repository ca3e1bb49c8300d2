/* The CPE's own requests to the ACS (TransferComplete): the list waiting for
 * a session, the envelope, the ACS's response and the faults it may send
 * instead of one. */
#ifndef AGENT_ENGINE_CPE_REQ_LIST_H
#define AGENT_ENGINE_CPE_REQ_LIST_H

#include <mxml.h>
#include <pthread.h>
#include <stdint.h>

#include "dl_conf.h"

#define REQ_TRANSFER_COMPLETE "TransferComplete"

/* One waiting request; data is its record (a TR_transfer_complete),
 * allocated with malloc, owned by the node and freed with it. */
struct cpe_req_list_node {
  int32_t retry; /* 8005 faults received for it */
  char name[256];
  void *data;
  cpe_req_list_node *next;
  cpe_req_list_node *prev;
  /* The session it was last sent in and its retry count then: while both
   * still hold, its answer is awaited and it is not sent again. */
  uint32_t sent_session;
  int32_t sent_retry;
};

/* Circular list, oldest first, guarded by cpe_req_list_lock (the queue
 * thread adds to it while a session runs; taken after tree_lock and never
 * with another list's mutex). */
extern cpe_req_list_node cpe_req_list_head;
extern pthread_mutex_t cpe_req_list_lock;

/* Empties the list (start-up); 0. */
int init_request();
/* The number of waiting requests. */
int count_req_list();
/* Queues a TransferComplete behind those waiting; 0 (the record is the
 * list's then, also when the same record already waits and it is dropped),
 * -1 when no node can be had (the record stays the caller's). The oldest
 * waiting record is kept in dl.conf as state 1 until it leaves the list,
 * unless dl.conf holds a Download of another command key that has not run. */
int add_req(const char *name, void *record);
/* The first waiting node of that name, or NULL; the caller holds the lock. */
cpe_req_list_node *search_req_node(const char *name);
/* Unlinks and frees the node and its record, and brings dl.conf in line;
 * the caller holds the lock; 0. */
int del_req(cpe_req_list_node *node);

/* The request of that name an answer of the ACS is for: the first whose
 * answer is awaited (sent in this session, not answered since), or NULL;
 * the caller holds the lock. A request that waits unsent is no answer's. */
cpe_req_list_node *awaited_request(const char *name);
/* Removes the TransferComplete an answer is for (awaited_request); 0, or -1
 * when none is awaited: the stray answer is logged and nothing removed. */
int remove_transfer_complete();

/* The session handler's view. A new session: nothing is awaited. */
void begin_request_session();
/* The requests that may be sent now (waiting, their answer not awaited). */
int cpe_request_count();
/* The envelope of the index-th of those (list order) added to xmlroot; its
 * answer is then awaited. 0 or -1. */
int insert_request(int index);
/* At the end of a session: a request still waiting re-arms
 * "7 TRANSFER COMPLETE" with its command key (no session of its own). */
void rearm_waiting_requests();

/* The TransferComplete envelope in xmlroot; 0 or -1. */
int gen_tran_comp_method(const TR_transfer_complete *record);
/* TransferCompleteResponse; 0 or -1. */
int process_tran_comp_resp(mxml_node_t *method);
/* A SOAP Fault from the ACS; 0, or -1 when the session is to end. */
int process_soap_fault(mxml_node_t *method);

#endif
