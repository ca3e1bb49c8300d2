// The TransferComplete envelope and the ACS's TransferCompleteResponse.
#include <stdio.h>
#include <string.h>

#include "cpe_req_list.h"
#include "logger.h"
#include "soap.h"

namespace {
constexpr char kLogSource[] = "transfercomplete";
// Links the request to its answer: gen_tran_comp_method puts it into header_id_val, and
// process_tran_comp_resp accepts only that value.
constexpr char kHeaderId[] = "transfercomplete";
}  // namespace

int gen_tran_comp_method(const TR_transfer_complete *record) {
  have_soap_head = 1;
  snprintf(header_id_val, sizeof header_id_val, "%s", kHeaderId);
  mxml_node_t *m = gen_soap_frame("TransferComplete");
  char start[TIME_TEXT], complete[TIME_TEXT];
  // Room for the longest 32-bit value, "-2147483648", which is 11 characters and the NUL.
  char code[12];
  snprintf(code, sizeof code, "%d", int(record->fault_struct.fault_code));
  mxml_node_t *fs = nullptr;
  // The chain stops at the first failure and adds the children in this order; fs is assigned
  // inside it, before its own children use it.
  bool ok = m && text_child(m, "CommandKey", record->command_key) && (fs = mxmlNewElement(m, "FaultStruct")) &&
            text_child(fs, "FaultCode", code) && text_child(fs, "FaultString", record->fault_struct.fault_string) &&
            format_time(time_t(record->start_time), start) == 0 && text_child(m, "StartTime", start) &&
            format_time(time_t(record->complete_time), complete) == 0 && text_child(m, "CompleteTime", complete);
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate transfercomplete argument failed\n");
    return -1;
  }
  return 0;
}

int process_tran_comp_resp(mxml_node_t *) {
  // With a different ID the queued record stays in place, and so do the flag and the ID.
  if (strcmp(header_id_val, kHeaderId) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "ID value is error in transfercompleter response\n");
    return -1;
  }
  // The header state is reset before the removal, so it is cleared even when the removal fails.
  have_soap_head = 0;
  header_id_val[0] = '\0';
  if (remove_transfer_complete() != 0) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete transfercomplete req_list successfully\n");
  return 0;
}
