// The deferred-task list and the CPE's request list in this process over the
// test device layer: positions and preparations of the tasks, the task file,
// the delayed Download handed to orch, the flag files, dl.conf kept in line
// with the waiting TransferCompletes, and which of them an answer is for.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include "agent_test.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "dl_conf.h"
#include "engine_rig.h"
#include "event.h"
#include "factory_reset.h"
#include "global_res.h"
#include "init.h"
#include "logger.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

using agenttest::AgentRoot;

class TaskList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new AgentRoot("agenttaskunit");
    ASSERT_NO_FATAL_FAILURE(enginerig::StartEngine("session_param.xml"));
  }
  static void TearDownTestSuite() {
    free_object_tree();
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::remove_all(root_->Path("/var/devstub"));
    std::filesystem::create_directories(root_->Path("/var/devstub"));
    for (const char *f : {"dl.conf", "fr.conf", "diag.conf", "tasklist_conf.conf"})
      std::filesystem::remove(root_->Path(std::string("/var/asd/") + f));
    download_at_once_flag = 0;
  }
  void TearDown() override {
    enginerig::DropTasksAndRequests();
  }
  static std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (cpe_task_list_node *n = cpe_task_list_head.next; n != &cpe_task_list_head; n = n->next) out.push_back(n->name);
    return out;
  }
  static TR_download *Download(const char *key, uint32_t delay) {
    TR_download *d = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
    snprintf(d->command_key, sizeof d->command_key, "%s", key);
    snprintf(d->url, sizeof d->url, "%s", "http://127.0.0.1/fw.bin");
    d->delay_seconds = delay;
    return d;
  }
  static TR_transfer_complete *Tc(const char *key) {
    TR_transfer_complete *t = static_cast<TR_transfer_complete *>(calloc(1, sizeof(TR_transfer_complete)));
    snprintf(t->command_key, sizeof t->command_key, "%s", key);
    t->complete_time = 1700000000;
    return t;
  }
  // The index-th of the requests that may be sent goes out: its answer is
  // awaited from now on.
  static void Send(int index) {
    ASSERT_TRUE(gen_xml_header());
    EXPECT_EQ(insert_request(index), 0);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  // An ACS message with the cwmp:ID "transfercomplete" holding method,
  // handled as a session does; the handler's result.
  static int Answer(const std::string &method) {
    std::string req = sessionrig::AcsEnvelope("transfercomplete", method);
    std::vector<char> buf(req.begin(), req.end());
    buf.push_back('\0');
    if (get_head_method(buf.data()) != 0 || !gen_xml_header()) return -99;
    process_soap_head(p[0].header);
    int rc = process_method(p[0].method);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    mxmlDelete(xmltop);
    xmltop = nullptr;
    return rc;
  }
  // The waiting requests: command key and retry count of each ("a0 b1").
  static std::string Waiting() {
    std::string out;
    pthread_mutex_lock(&cpe_req_list_lock);
    for (cpe_req_list_node *n = cpe_req_list_head.next; n != &cpe_req_list_head; n = n->next)
      out += std::string(out.empty() ? "" : " ") + static_cast<TR_transfer_complete *>(n->data)->command_key +
             std::to_string(n->retry);
    pthread_mutex_unlock(&cpe_req_list_lock);
    return out;
  }
  static std::string StoredKey() {
    dl_conf_record rec;
    if (read_dl_conf(dl_conf_path, &rec) != 0) return "-";
    return std::to_string(rec.state) + ":" + (rec.state == 0 ? rec.download.command_key : rec.transfer.command_key);
  }
  static AgentRoot *root_;
};
AgentRoot *TaskList::root_ = nullptr;

TEST_F(TaskList, PositionsPreparationsAndTheTaskFile) {
  const std::string one = std::string("\0\0\0\1", 4);
  EXPECT_EQ(exec_task(), 1);
  EXPECT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(add_task_list("factory_reset", nullptr), 0);
  EXPECT_EQ(root_->Read("/var/asd/fr.conf"), one);
  EXPECT_NE(root_->Calls().find("stub_asdsave"), std::string::npos) << "the flag must survive a restart";
  EXPECT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
  EXPECT_EQ(root_->Read("/var/asd/diag.conf"), one);
  EXPECT_EQ(add_task_list("trf_download", Download("dk", 30)), 0);  // delayed, a reboot queued: before it
  EXPECT_EQ(StoredKey(), "0:dk");
  download_at_once_flag = 1;
  EXPECT_EQ(add_task_list("trf_upload", nullptr), 0);
  EXPECT_EQ(add_task_list("dev_reboot", nullptr), 0);  // already queued
  EXPECT_EQ(add_task_list("format_disk", nullptr), -1);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"trf_upload", "factory_reset", "dev_diagnostic", "trf_download", "dev_reboot"}));

  // The file: the count, then each name in 256 bytes and 12 zero bytes.
  EXPECT_EQ(write_task_to_file(), 0);
  EXPECT_TRUE(Names().empty());
  std::string file = root_->Read("/var/asd/tasklist_conf.conf");
  ASSERT_EQ(file.size(), 4u + 5 * 268);
  EXPECT_EQ(file.substr(0, 4), std::string("\0\0\0\5", 4));
  EXPECT_EQ(file.substr(4 + 268, 268), "factory_reset" + std::string(268 - 13, '\0'));
  EXPECT_EQ(read_task_from_file(), 0);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"trf_upload", "factory_reset", "dev_diagnostic", "trf_download", "dev_reboot"}));
  EXPECT_EQ(destroy_task_list(), 0);
  EXPECT_EQ(destroy_task_list(), -1);

  // An empty list is an empty file; reading it back gives 2.
  EXPECT_EQ(write_task_to_file(), -1);
  EXPECT_EQ(root_->Read("/var/asd/tasklist_conf.conf"), "");
  EXPECT_EQ(read_task_from_file(), 2);
}

TEST_F(TaskList, DownloadsByTheirWhen) {
  // Delayed without a reboot: stored as state 0 and handed to orch.
  int now = int(time(nullptr));
  TR_download *d = Download("dk", 30);
  EXPECT_EQ(add_task_list("trf_download", d), 0);
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(StoredKey(), "0:dk");
  std::vector<std::string> sent;
  for (const std::string &l : agenttest::Lines(root_->Calls()))
    if (l.rfind("stub_ktp_send_cmd\t", 0) == 0) sent.push_back(l);
  ASSERT_EQ(sent.size(), 1u);
  size_t colon = sent[0].rfind(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_NE(sent[0].find("\ttr069-0#delayeddtimer\t"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].substr(colon), ":dk");
  int due = atoi(sent[0].c_str() + sent[0].rfind('\t') + 1);
  EXPECT_GE(due, now + 30);
  EXPECT_LE(due, int(time(nullptr)) + 30);

  // orch refusing: nothing queued, the caller keeps the record.
  root_->Stub("result/stub_ktp_send_cmd", "1");
  TR_download *refused = Download("dk2", 5);
  EXPECT_EQ(add_task_list("trf_download", refused), -1);
  free(refused);

  // At once: after the upload, before everything else.
  download_at_once_flag = 1;
  EXPECT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(add_task_list("trf_upload", nullptr), 0);
  EXPECT_EQ(add_task_list("trf_download", Download("now", 0)), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"trf_upload", "trf_download", "dev_reboot"}));
}

TEST_F(TaskList, FlagFiles) {
  EXPECT_EQ(read_fr_conf(fr_conf_path), 0);  // created empty
  EXPECT_EQ(root_->Read("/var/asd/fr.conf"), "");
  EXPECT_EQ(read_fr_conf(fr_conf_path), -2);
  EXPECT_EQ(write_fr_conf(fr_conf_path, 1), 0);
  EXPECT_EQ(root_->Read("/var/asd/fr.conf"), std::string("\0\0\0\1", 4));
  EXPECT_EQ(read_fr_conf(fr_conf_path), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(root_->Path("/etc/tr069/fr.conf")));
}

TEST_F(TaskList, TransferCompletesWaitInOrderInDlConf) {
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("a")), 0);
  EXPECT_EQ(StoredKey(), "1:a");
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("b")), 0);
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("a")), 0);  // the same record waits already
  EXPECT_EQ(count_req_list(), 2);
  EXPECT_EQ(StoredKey(), "1:a");

  begin_request_session();
  Send(0);
  snprintf(header_id_val, sizeof header_id_val, "%s", "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(nullptr), 0);
  EXPECT_EQ(count_req_list(), 1);
  EXPECT_EQ(StoredKey(), "1:b");
  EXPECT_EQ(process_tran_comp_resp(nullptr), -1) << "the header was used up";
  Send(0);
  snprintf(header_id_val, sizeof header_id_val, "%s", "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(nullptr), 0);
  EXPECT_EQ(count_req_list(), 0);
  EXPECT_EQ(root_->Read("/var/asd/dl.conf"), "");

  // A stored Download of another command key that has not run stays.
  TR_download *d = Download("dk", 0);
  ASSERT_EQ(dlconfwrite(dl_conf_path, 0, d), 0);
  free(d);
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("up")), 0);
  EXPECT_EQ(StoredKey(), "0:dk");
  Send(0);
  snprintf(header_id_val, sizeof header_id_val, "%s", "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(nullptr), 0);
  EXPECT_EQ(StoredKey(), "0:dk");
}

// An answer of the ACS is for the TransferComplete it awaits, wherever that
// waits in the list; with none awaited (none sent in this session) the
// answer is a stray: logged, and no request is touched.
TEST_F(TaskList, AnAnswerIsForTheAwaitedTransferComplete) {
  set_max_try_time(3);
  auto fault = [](int code) {
    return "<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
           "<FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>x</FaultString></cwmp:Fault></detail>"
           "</soap:Fault>";
  };
  const std::string response = "<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>";
  struct Case {
    const char *what;
    int sent;  // the index of the one sent (of "a" and "b"), -1 for none
    std::string answer;
    int rc;
    std::string waiting;  // afterwards
  } cases[] = {
      {"the response to b", 1, response, 0, "a0"},
      {"8005 to b", 1, fault(8005), 0, "a0 b1"},
      {"9001 to b", 1, fault(9001), 0, "a0"},
      {"a response with none sent", -1, response, -1, "a0 b0"},
      {"8005 with none sent", -1, fault(8005), -1, "a0 b0"},
      {"9001 with none sent", -1, fault(9001), -1, "a0 b0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    begin_request_session();
    ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("a")), 0);
    ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("b")), 0);
    if (c.sent >= 0) Send(c.sent);
    EXPECT_EQ(Answer(c.answer), c.rc);
    EXPECT_EQ(Waiting(), c.waiting);
    EXPECT_EQ(StoredKey(), "1:a");
    enginerig::DropTasksAndRequests();
  }
  // A request the ACS asked to retry may go out again in the same session.
  begin_request_session();
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, Tc("a")), 0);
  Send(0);
  EXPECT_EQ(cpe_request_count(), 0);
  EXPECT_EQ(Answer(fault(8005)), 0);
  EXPECT_EQ(cpe_request_count(), 1);
}

}  // namespace
