// The session's pieces in this process over the test device layer: the
// records of dl.conf and agent.conf, the upgrade status, the event list,
// the periodic schedule, the retry back-off, the Inform and its response.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_test.h"
#include "CLI.h"
#include "comm.h"
#include "cwmp_lint.h"
#include "dl_conf.h"
#include "event.h"
#include "global_res.h"
#include "handler.h"
#include "http.h"
#include "inform.h"
#include "init.h"
#include "logger.h"
#include "qbuf.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

using agenttest::AgentRoot;

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new AgentRoot("agentsess");
    snprintf(conf_dir, sizeof conf_dir, "/etc/tr069/");
    snprintf(log_dir, sizeof log_dir, "/var/tr069/");
    ASSERT_EQ(init_conf_path(), 0);
    ASSERT_EQ(init_logger(), 0);
    log_out_mode = 1;
    def_level = 4;
    log_size = 1 << 20;
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_changed_param_name_list(), 0);
    ASSERT_EQ(pthread_mutex_init(&tree_lock, nullptr), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    std::string xml = agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/session_param.xml");
    ASSERT_EQ(load_param_xml(xml.data(), xml.size()), 0);
  }
  static void TearDownTestSuite() {
    free_object_tree();
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::remove_all(root_->Path("/var/devstub"));
    root_->Stub("value/stub_text#spec", "1.0");
    mark_ = Log().size();
    while (del_event(EV_BOOT) == 0 || del_event(EV_BOOTSTRAP) == 0 || del_event(EV_RETRY_CONNECT) == 0 ||
           del_event(EV_PERIODIC) == 0) {
    }
    pthread_mutex_lock(&changed_param_name_list_lock);
    for (param_list_node *n = changed_param_name_list_head.next; n != &changed_param_name_list_head; n = n->next)
      n->reported = 1;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    flush_changed_param_list();
  }
  static std::string Log() { return root_->Read("/var/tr069/cpe.log"); }
  std::string Logged() const { return Log().substr(mark_); }
  static std::string Path(const std::string &p) { return root_->Path(p); }

  // The Inform (or its fault) as the body of the request.
  std::string InformBody() {
    EXPECT_TRUE(gen_xml_header());
    EXPECT_EQ(init_inform(), 0);
    std::vector<char> buf(QBUF_SIZE);
    int n = save_to_sendbuf(xmlroot, buf.data());
    EXPECT_GT(n, 0);
    std::string req(buf.data(), size_t(n > 0 ? n : 0));
    size_t at = req.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : req.substr(at + 4);
  }
  static std::string XPath(const std::string &file, const std::string &expr) {
    RunResult r = RunProg({"xmllint", "--xpath", expr, file});
    return r.out;
  }

  static AgentRoot *root_;
  size_t mark_ = 0;
};
AgentRoot *Session::root_;

TEST_F(Session, DlConfRecords) {
  std::string dl = Path("/etc/tr069/dl.conf");
  agenttest::WriteFile(Path("/var/asd/dl.conf"), "keep");
  TR_transfer_complete tc{};
  snprintf(tc.command_key, sizeof tc.command_key, "key1");
  tc.fault_struct.fault_code = 9010;
  snprintf(tc.fault_struct.fault_string, sizeof tc.fault_struct.fault_string, "Download failure");
  tc.start_time = 1700000000;
  tc.complete_time = 1700000100;
  EXPECT_EQ(dlconfwrite(dl_conf_path, 3, &tc), -1);
  EXPECT_EQ(agenttest::ReadFile(dl), "keep");

  ASSERT_EQ(dlconfwrite(dl_conf_path, 1, &tc), 0);
  struct stat st;
  ASSERT_EQ(stat(dl.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 312);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RunResult py = RunProg({"python3", "-c",
                          "import struct,sys; f=struct.unpack('>i33s3xi257s3xii', open(sys.argv[1],'rb').read()); "
                          "print(f[0], f[1].rstrip(b'\\0').decode(), f[2], f[3].rstrip(b'\\0').decode(), f[4], f[5])",
                          dl});
  EXPECT_EQ(py.out, "1 key1 9010 Download failure 1700000000 1700000100\n") << py.err;
  EXPECT_EQ(flag_dl_conf(dl_conf_path), 1);
  dl_conf_record rec{};
  ASSERT_EQ(read_dl_conf(dl_conf_path, &rec), 0);
  EXPECT_STREQ(rec.transfer.fault_struct.fault_string, "Download failure");
  EXPECT_EQ(rec.transfer.complete_time, 1700000100);

  TR_download d{};
  snprintf(d.command_key, sizeof d.command_key, "dk");
  snprintf(d.url, sizeof d.url, "http://10.0.0.1/fw.bin");
  snprintf(d.password, sizeof d.password, "secret");
  d.file_size = 4000000000u;
  d.delay_seconds = 30;
  ASSERT_EQ(dlconfwrite(dl_conf_path, 0, &d), 0);
  ASSERT_EQ(stat(dl.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 + 1656);
  ASSERT_EQ(read_dl_conf(dl_conf_path, &rec), 0);
  EXPECT_EQ(rec.state, 0);
  EXPECT_STREQ(rec.download.url, "http://10.0.0.1/fw.bin");
  EXPECT_STREQ(rec.download.password, "secret");
  EXPECT_EQ(rec.download.file_size, 4000000000u);
  EXPECT_EQ(rec.download.delay_seconds, 30u);

  // Only the state word: the record is missing.
  agenttest::WriteFile(Path("/var/asd/dl.conf"), std::string("\0\0\0\0", 4));
  EXPECT_EQ(read_dl_conf(dl_conf_path, &rec), -1);
  EXPECT_NE(Logged().find("Can't read Download parameters from dl configure file"), std::string::npos);

  agenttest::WriteFile(Path("/var/asd/upgrade_status"), "done");
  EXPECT_EQ(clear_dl_conf(dl_conf_path), 0);
  ASSERT_EQ(stat(dl.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(root_->Exists("/var/asd/upgrade_status"));
  EXPECT_EQ(flag_dl_conf(dl_conf_path), -2);
  EXPECT_NE(root_->Calls().find("stub_asdsave"), std::string::npos);

  std::filesystem::remove(Path("/var/asd/dl.conf"));
  agenttest::WriteFile(Path("/var/asd/upgrade_status"), "done");
  EXPECT_EQ(clear_dl_conf(dl_conf_path), -1);
  EXPECT_TRUE(root_->Exists("/var/asd/upgrade_status"));
  EXPECT_EQ(flag_dl_conf(dl_conf_path), -1);
}

TEST_F(Session, UpgradeStatus) {
  struct {
    const char *status;  // nullptr: no file
    bool dl_error;
    int want;
  } cases[] = {
      {"upgrading and more", false, 1}, {"done\n", false, 0}, {"failed", false, 2},
      {"", false, 2},                   {nullptr, false, 0},  {nullptr, true, 2},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(Path(UPGRADE_STATUS_PATH));
    std::filesystem::remove(Path(DL_ERROR_PATH));
    if (c.status) agenttest::WriteFile(Path(UPGRADE_STATUS_PATH), c.status);
    if (c.dl_error) agenttest::WriteFile(Path(DL_ERROR_PATH), "image check failed");
    EXPECT_EQ(isLastNVSWriteSucceded(UPGRADE_STATUS_PATH), c.want) << (c.status ? c.status : "missing") << c.dl_error;
  }
  std::filesystem::remove(Path(DL_ERROR_PATH));
}

TEST_F(Session, AgentConfDefaultsAndPeriodicSettings) {
  std::filesystem::remove(Path("/var/asd/agent.conf"));
  ASSERT_EQ(init_agent_conf(), 0);
  EXPECT_EQ(root_->Read("/etc/tr069/agent.conf"), "0000-00-00T00:00:00\n\n10\n\n0\n");
  EXPECT_NE(root_->Calls().find("stub_setagentconf"), std::string::npos);
  ASSERT_EQ(init_agent_conf(), 0);  // present: left alone

  // A stored time that does not convert leaves the phase unset; interval 0
  // becomes a day.
  root_->Write("/var/tr069serverinfo.conf", "http://127.0.0.1:7547/acs\nu\np\n1\n0\n\n\n7547\n");
  for (const char *t : {"not a time", "0001-01-01T00:00:00", "2024-13-45T99:00:00"}) {
    root_->Write("/etc/tr069/agent.conf", std::string(t) + "\n\n7\nrk\n0\n");
    EXPECT_EQ(init_iv(), 0) << t;
  }
  EXPECT_EQ(get_g_period_iv(), 86400u);
  EXPECT_EQ(get_max_try_time(), 7);
  EXPECT_STREQ(reboot_cmd_key, "rk");
  EXPECT_NE(Logged().find("Periodic inform interval set to default: 86400"), std::string::npos);
  root_->Write("/var/tr069serverinfo.conf", "http://127.0.0.1:7547/acs\nu\np\n1\n600\n\n\n7547\n");
  EXPECT_EQ(init_iv(), 0);
  EXPECT_EQ(get_g_period_iv(), 600u);
}

TEST_F(Session, PeriodicTargets) {
  const long now = 1000000;
  struct {
    long phase;
    unsigned iv;
    long want;
  } cases[] = {
      {now - 1, 600, now + 599},   {now - 1200, 600, now},       {now, 600, now},
      {now + 600, 600, now},       {now + 100, 600, now + 100},  {now + 3600, 600, now + 600},
      {now + 3600, 1000, now + 600}, {now + 36, 6, now + 6},     {now + 36, 10, now + 6},
  };
  for (const auto &c : cases)
    EXPECT_EQ(first_period_target(c.phase, c.iv, now), c.want) << c.phase - now << " " << c.iv;
}

TEST_F(Session, EventListAndRetryBackOff) {
  EXPECT_EQ(check_event(), -1);  // empty list: no Inform
  add_event(EV_PERIODIC, "");
  add_event(EV_PERIODIC, "k");
  int nodes = 0;
  for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) nodes++;
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(check_event(), 0);
  event_list_head.next->sent = 1;
  EXPECT_EQ(check_event(), -1);
  add_event(EV_PERIODIC, "");  // re-armed
  EXPECT_EQ(event_list_head.next->sent, 0);
  EXPECT_STREQ(event_list_head.next->command_key, "");

  set_max_try_time(2);
  inform_retry = 0;
  for (int n = 1; n <= 2; n++) {
    ASSERT_EQ(post_retry(), 0);
    EXPECT_GE(retry_interval.load(), 5 << (n - 1)) << n;
    EXPECT_LE(retry_interval.load(), 10 << (n - 1)) << n;
  }
  EXPECT_EQ(post_retry(), -1);
  EXPECT_EQ(inform_retry, 0);
  EXPECT_EQ(del_event(EV_RETRY_CONNECT), -1);  // already removed
  EXPECT_EQ(retry_wait_low(3), 20);
  EXPECT_EQ(retry_wait_low(10), 2560);
  EXPECT_EQ(retry_wait_low(40), 2560);  // any limit works

  // A retry event: the wait happens outside the list lock.
  retry_interval = 1;
  add_event(EV_RETRY_CONNECT, "");
  std::atomic<bool> added{false};
  std::thread t([&] {
    add_event(EV_BOOT, "");
    added = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check_event(), 0);
  t.join();
  EXPECT_TRUE(added);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(Session, InformCarriesEventsFixedAndChangedParameters) {
  root_->Stub("value/stub_int#count", "-1");
  root_->Stub("value/stub_text#blob", "AAECAwQ=");
  std::string longtext(300, 'x');
  longtext[299] = 'E';
  root_->Stub("value/stub_text#long", longtext);
  add_event(EV_BOOT, "");
  add_event(EV_RETRY_CONNECT, "");
  for (const char *p : {"InternetGatewayDevice.DeviceInfo.X_Blob", "InternetGatewayDevice.DeviceInfo.X_Count",
                        "InternetGatewayDevice.DeviceInfo.X_Long", "InternetGatewayDevice.DeviceInfo.ProvisioningCode"})
    ASSERT_EQ(add_changed_param(p), 0);
  std::string body = InformBody();
  std::string file = Path("/tmp/inform.xml");
  EXPECT_EQ(LintCwmpArrays(file, body), "ok") << body;
  EXPECT_EQ(XPath(file, "count(//*[local-name()='EventStruct'])"), "1\n");
  EXPECT_NE(body.find("cwmp:EventStruct[1]"), std::string::npos);
  EXPECT_EQ(body.find("M RETRY CONNECT"), std::string::npos);
  EXPECT_EQ(XPath(file, "count(//*[local-name()='ParameterValueStruct'])"), "12\n");
  EXPECT_NE(body.find("cwmp:ParameterValueStruct[12]"), std::string::npos);
  EXPECT_NE(body.find("<Value xsi:type=\"xsd:base64Binary\">AAECAwQ=</Value>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Value xsi:type=\"xsd:unsignedInt\">4294967295</Value>"), std::string::npos);
  EXPECT_NE(body.find(">" + longtext + "<"), std::string::npos);
  EXPECT_NE(body.find("WANPPPConnection.1.Username"), std::string::npos);
  size_t first = body.find("ProvisioningCode");
  EXPECT_EQ(body.find("ProvisioningCode", first + 1), std::string::npos);  // written once
  EXPECT_NE(body.find("<MaxEnvelopes>1</MaxEnvelopes>"), std::string::npos);
  EXPECT_NE(body.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">inform</cwmp:ID>"), std::string::npos);

  // The response: a wrong ID fails and leaves the retry count.
  auto respond = [&](const std::string &id, const std::string &inner) {
    std::string text = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">" +
                       id + "</cwmp:ID></soap:Header><soap:Body><cwmp:InformResponse>" + inner +
                       "</cwmp:InformResponse></soap:Body></soap:Envelope>";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    EXPECT_EQ(get_head_method(buf.data()), 0);
    process_soap_head(p[0].header);
    int rc = process_inform_resp(p[0].method);
    mxmlDelete(xmltop);
    xmltop = nullptr;
    return rc;
  };
  inform_retry = 3;
  EXPECT_EQ(respond("other", "<MaxEnvelopes>1</MaxEnvelopes>"), -1);
  EXPECT_EQ(inform_retry, 3);
  EXPECT_EQ(respond("inform", ""), -1);
  EXPECT_EQ(respond("inform", "<Other/>"), -1);
  EXPECT_EQ(respond("inform", "<MaxEnvelopes></MaxEnvelopes>"), -1);
  EXPECT_EQ(inform_retry, 3);
  EXPECT_EQ(respond("inform", "<MaxEnvelopes>0</MaxEnvelopes>"), 0);
  EXPECT_EQ(ACS_MAX_ENVELOPES.load(), 1u);
  EXPECT_EQ(inform_retry, 0);
  EXPECT_EQ(event_list_head.next, &event_list_head);  // both events delivered
  EXPECT_EQ(changed_param_name_list_head.next, &changed_param_name_list_head);
  std::string calls = root_->Calls();
  EXPECT_NE(calls.find("stub_bootflag"), std::string::npos);
  EXPECT_NE(Logged().find("UNKNOWN SYMBOL"), std::string::npos);  // no set_firstusedate function
  EXPECT_EQ(respond("inform", "<MaxEnvelopes>2</MaxEnvelopes>"), 0);
  EXPECT_EQ(ACS_MAX_ENVELOPES.load(), 2u);
}

TEST_F(Session, InformWithoutUsernameOrIdentity) {
  root_->Stub("value/stub_wandev",
              "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress");
  add_event(EV_BOOTSTRAP, "");
  add_event(EV_BOOT, "");
  std::string body = InformBody();
  std::string file = Path("/tmp/inform8.xml");
  EXPECT_EQ(LintCwmpArrays(file, body), "ok") << body;
  EXPECT_EQ(XPath(file, "count(//*[local-name()='ParameterValueStruct'])"), "8\n");
  EXPECT_NE(body.find("cwmp:ParameterValueStruct[8]"), std::string::npos);
  EXPECT_EQ(XPath(file, "string(//*[local-name()='EventStruct'][1]/EventCode)"), "0 BOOTSTRAP\n");

  root_->Stub("result/stub_manu", "-1");
  body = InformBody();
  EXPECT_EQ(LintCwmpArrays(file, body), "ok") << body;
  EXPECT_NE(body.find("<FaultCode>9002</FaultCode>"), std::string::npos) << body;
  EXPECT_EQ(body.find("cwmp:Inform"), std::string::npos);
}

// The ACS user name is the one the session started with: a change during
// the session (a set of Username) answers from the next session on, whole.
// The session's copy outlives a test, so the sessions run in a child.
TEST_F(Session, UserNameChangedDuringASessionAnswersFromTheNext) {
  const std::string renamed = std::string(255, 'n') + "N";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    auto settings = [](const std::string &user) {
      root_->Write("/var/tr069serverinfo.conf", "http://127.0.0.1:7547/acs\n" + user + "\np\n1\n600\n\n\n7547\n");
    };
    auto start_session = [] {
      tr69_conf conf{};
      if (get_tr069_conf(&conf) != 0) _exit(2);
      take_session_credentials(conf);
    };
    auto report_authorization = [&] {
      char line[AUTH_LINE_MAX];
      if (authorization_line(line, sizeof line) != 0) _exit(3);
      std::string text = std::string(line) + "\n";
      if (write(out[1], text.data(), text.size()) != ssize_t(text.size())) _exit(4);
    };
    settings("old");
    start_session();
    std::strcpy(digest_auth.realm, "acs");
    std::strcpy(digest_auth.nonce, "n");
    std::strcpy(digest_auth.uri, "/acs");
    std::strcpy(digest_auth.method, "POST");
    auth_status = 2;
    settings(renamed);
    report_authorization();
    start_session();
    report_authorization();
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines = agenttest::Lines(got);
  ASSERT_EQ(lines.size(), 2u) << got;
  EXPECT_NE(lines[0].find("username=\"old\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("username=\"" + renamed + "\""), std::string::npos) << lines[1];
}

}  // namespace

// A session thread placed on a CPU the kernel refuses (here one past every
// CPU of the machine) is still made, without the placement.
TEST(SessionThreads, RefusedCpuStillMakesTheThread) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(CPU_SETSIZE - 1, &set);
  ASSERT_EQ(0, pthread_attr_setaffinity_np(&attr, sizeof set, &set));
  static int ran;
  ran = 0;
  pthread_t t;
  int rc = create_session_thread(&t, &attr, [](void *) -> void * {
    ran = 1;
    return nullptr;
  });
  pthread_attr_destroy(&attr);
  ASSERT_EQ(0, rc);
  pthread_join(t, nullptr);
  EXPECT_EQ(1, ran);
}
