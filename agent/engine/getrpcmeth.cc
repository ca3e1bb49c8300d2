// GetRPCMethods: the fixed list of the methods this agent serves.
#include <stdio.h>

#include "get_param_name.h"
#include "logger.h"
#include "soap.h"

namespace {

// Answers GetRPCMethods from a fixed table, adding one string element per entry and ignoring the
// request's content.
constexpr char kLogSource[] = "getrpcmeth";

// This table is what the ACS is told; adding a name here announces it but does not make the agent
// serve it.
const char *const kMethods[] = {"GetRPCMethods",          "SetParameterValues",     "GetParameterValues",
                                "GetParameterNames",      "GetParameterAttributes", "SetParameterAttributes",
                                "AddObject",              "DeleteObject",           "Reboot",
                                "Download",               "Upload",                 "FactoryReset",
                                "ScheduleInform"};
// Derived from the table so that the announced size follows it: the 13 names give cwmp:string[13].
constexpr int kCount = sizeof kMethods / sizeof kMethods[0];

}  // namespace

int process_getrpc(mxml_node_t *) {
  mxml_node_t *m = gen_soap_frame("GetRPCMethodsResponse");
  mxml_node_t *list = m ? mxmlNewElement(m, "MethodList") : nullptr;
  bool ok = list != nullptr;
  if (ok) {
    char count[32];
    snprintf(count, sizeof count, "cwmp:string[%d]", kCount);
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", count);
    for (const char *name : kMethods) {
      // One failed element fails the whole reply, since the array size already set would no longer
      // match the list.
      if (!text_child(list, "string", name)) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "add RPC methodlist error\n");
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate rpcmethods xml date failure\n");
    return -1;
  }
  return 0;
}
