// A SOAP Fault sent by the ACS in place of a response: to the Inform or to
// a TransferComplete.
#include <stdlib.h>
#include <string.h>

#include "comm.h"
#include "cpe_req_list.h"
#include "global_res.h"
#include "inform.h"
#include "logger.h"
#include "soap.h"

namespace {

constexpr char kLogSource[] = "soap_fault";

}  // namespace

int process_soap_fault(mxml_node_t *method) {
  mxml_node_t *fc = find_element_part(method, "FaultCode");
  if (!fc) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't FInd Fault Code\n");
    return -1;
  }
  const char *text = element_text(fc);
  if (!*text) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Fault Code is NULL\n");
    return -1;
  }
  int code = atoi(text);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Fault Code: %d\n", code);
  const bool inform = strcmp(header_id_val, "inform") == 0;
  const bool transfer = strcmp(header_id_val, "transfercomplete") == 0;

  if (inform && code == 8005) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Inform fault response\n");
    int limit = get_max_try_time();
    pthread_mutex_lock(&try_time_lock);
    bool full = ++inform_retry >= limit;
    if (full) inform_retry = 0;
    pthread_mutex_unlock(&try_time_lock);
    if (full) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Retry times is full\n ");
      return -1;
    }
    return init_inform() == 0 ? 0 : -1;
  }
  // Any other answer to the Inform refuses the session, and 8001 (request
  // denied) fails the attempt whatever it answered: the session ends and a
  // retry is scheduled rather than going on or offering the same again.
  if (inform || code == 8001) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Fault %d to %s, the session ends\n", code, header_id_val);
    post_retry();
    return -1;
  }
  if (code == 8005) {
    if (!transfer) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "UNKNOW SOAP Header\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Transfer complete fault response");
    int limit = get_max_try_time();
    pthread_mutex_lock(&cpe_req_list_lock);
    cpe_req_list_node *n = awaited_request(REQ_TRANSFER_COMPLETE);
    if (n && n->retry < limit) {
      n->retry++;
    } else if (n) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Transfer request Retry times full\n");
      del_req(n);
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete transfer success\n");
    }
    pthread_mutex_unlock(&cpe_req_list_lock);
    if (!n) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't Find TransferComplete node\n");
      return -1;
    }
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "header_id_val:%s\n", header_id_val);
  if (!transfer) return 0;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Transfer complete fault response");
  if (remove_transfer_complete() != 0) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete transfer success\n");
  return 0;
}
