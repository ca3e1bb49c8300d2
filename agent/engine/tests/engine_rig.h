// Tests only: the engine in this process over the test device layer (its
// paths, logger, event and request lists and the fixture tree), one ACS
// method dispatched as a session would (its request made with
// sessionrig::AcsEnvelope), and the transfer state dropped
// between cases.
#ifndef AGENT_ENGINE_TESTS_ENGINE_RIG_H
#define AGENT_ENGINE_TESTS_ENGINE_RIG_H

#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "agent_test.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "event.h"
#include "init.h"
#include "logger.h"
#include "session_rig.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace enginerig {

// Paths, logger, event list, request list and SEM_INFORM, then the tree of
// the fixture param.xml named (in tests/fixture). Call with ASSERT_NO_FATAL_FAILURE.
inline void StartEngine(const char *fixture) {
  snprintf(conf_dir, sizeof conf_dir, "/etc/tr069/");
  snprintf(log_dir, sizeof log_dir, "/var/tr069/");
  ASSERT_EQ(init_conf_path(), 0);
  ASSERT_EQ(init_logger(), 0);
  ASSERT_EQ(init_event_list(), 0);
  ASSERT_EQ(init_request(), 0);
  ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
  std::string xml = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/" + fixture);
  ASSERT_EQ(load_param_xml(xml.data(), xml.size()), 0);
}

// Empties the task list and the waiting TransferCompletes.
inline void DropTasksAndRequests() {
  if (count_task_list(&cpe_task_list_head) > 0) destroy_task_list();
  pthread_mutex_lock(&cpe_req_list_lock);
  while (cpe_req_list_node *n = search_req_node(REQ_TRANSFER_COMPLETE)) del_req(n);
  pthread_mutex_unlock(&cpe_req_list_lock);
}

// Parses and dispatches the request; the answer as the engine writes it
// ("" when the handler failed or built nothing). *envelopes: cpe_env_num
// after a built answer.
inline std::string Dispatch(const std::string &req, int *envelopes = nullptr) {
  std::vector<char> buf(req.begin(), req.end());
  buf.push_back('\0');
  std::string out;
  if (get_head_method(buf.data()) != 0 || !gen_xml_header()) {
    ADD_FAILURE() << "not parsed";
    return out;
  }
  process_soap_head(p[0].header);
  cpe_env_num = 0;
  if (process_method(p[0].method) == 0 && mxmlGetFirstChild(xmlroot)) {
    mxmlSetWrapMargin(0);  // as the engine writes it
    char *text = mxmlSaveAllocString(xmlroot, MXML_NO_CALLBACK);
    out = text ? text : "";
    free(text);
    if (envelopes) *envelopes = cpe_env_num;
  }
  mxmlDelete(xmlroot);
  xmlroot = nullptr;
  mxmlDelete(xmltop);
  xmltop = nullptr;
  return out;
}

}  // namespace enginerig

#endif
