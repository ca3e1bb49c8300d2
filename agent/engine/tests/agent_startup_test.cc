// agent-devstub as a black box: options, logger outputs and settings,
// param.xml, instances, attri.conf, noti.conf and the commands to orch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>

#include <regex>

#include "agent_test.h"
#include "gw/testkill.h"

namespace {

using agenttest::Agent;
using agenttest::AgentRoot;
using agenttest::Lines;

// The instance lists and notification sources the fixture param.xml needs.
void StubAnswers(const AgentRoot &r) {
  r.Stub("instances/stub_inst", "1 3 0 11");
  r.Stub("instances/stub_inst@1", "1 2");
  r.Stub("instances/stub_inst@3", "1");
  r.Stub("instances/stub_inst@11", "");
  r.Stub("instances/stub_inst2", "2 6 9");
  r.Stub("sources/stub_text#model", "gen1 gen2");
  r.Stub("sources/stub_text#url", "tr069-0 settings/url");
  // The ACS settings the periodic schedule reads at start (no ACS here).
  r.Write("/var/tr069serverinfo.conf", "\n\n\n0\n0\n\n\n0\n");
}

const char kNoti[] =
    "generic gen1 gen2 InternetGatewayDevice.DeviceInfo.ModelName\n"
    "evt sysmgr-0 EVT_FW_UPGRADED InternetGatewayDevice.DeviceInfo.SoftwareVersion\n"
    "cfg tr069-0 ProvisioningCode InternetGatewayDevice.DeviceInfo.ProvisioningCode\n"
    "cfg tr069-0 settings/url InternetGatewayDevice.ManagementServer.URL\n"
    "cfg wan-1 name InternetGatewayDevice.WANDevice.2.Name\n"
    "cfg vlan-1 name InternetGatewayDevice.WANDevice.6.Name\n"
    "cfg lan-0 settings/a InternetGatewayDevice.LANDevice.1.A\n"
    "cfg dhcps-1 settings/b InternetGatewayDevice.LANDevice.1.B\n"
    "cfg lan-0 opt-0-x InternetGatewayDevice.LANDevice.1.B\n"
    "evt lan-0 EVT_LINK InternetGatewayDevice.LANDevice.1.D\n"
    "cfg lan-2 settings/a InternetGatewayDevice.LANDevice.3.A\n"
    "cfg dhcps-3 settings/b InternetGatewayDevice.LANDevice.3.B\n"
    "cfg lan-2 opt-2-x InternetGatewayDevice.LANDevice.3.B\n"
    "evt lan-2 EVT_LINK InternetGatewayDevice.LANDevice.3.D\n"
    "cfg lan-10 settings/a InternetGatewayDevice.LANDevice.11.A\n"
    "cfg dhcps-11 settings/b InternetGatewayDevice.LANDevice.11.B\n"
    "cfg lan-10 opt-10-x InternetGatewayDevice.LANDevice.11.B\n"
    "evt lan-10 EVT_LINK InternetGatewayDevice.LANDevice.11.D\n"
    "cfg hosts-2 host0/name InternetGatewayDevice.LANDevice.3.Hosts.1.HostName\n"
    "cfg hosts-0 host0/name InternetGatewayDevice.LANDevice.1.Hosts.1.HostName\n"
    "cfg hosts-0 host1/name InternetGatewayDevice.LANDevice.1.Hosts.2.HostName\n";

// The commands to orch, in the order sent.
std::vector<std::string> Commands(const std::string &calls) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(calls)) {
    if (l.rfind("stub_ktp_send_cmd\t", 0) != 0) continue;
    size_t at = 0;
    for (int field = 0; field < 3; field++) at = l.find('\t', at) + 1;  // name, operation, locate
    out.push_back(l.substr(at));
  }
  return out;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agenttest::OwnNamespaces());
    ASSERT_TRUE(root.ok());
    StubAnswers(root);
  }
  AgentRoot root;
};

TEST_F(Startup, OptionErrorsEndWithStatus255) {
  const std::string dir40 = "/" + std::string(40, 'd') + "/";
  root.Write(dir40 + "here", "");
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"-L"}, "Option requires a argument"},
      {{"-F", "/tmp/x"}, "the path of configure file directory should be /dir/."},
      {{"-P", "var/tr069/"}, "the path of log file directory should be /dir/."},
      {{"-F", "/" + std::string(58, 'd') + "/"}, "the path of configure file directory should be /dir/."},
      // Fits 47 characters, but tasklist_conf.conf below it would not.
      {{"-F", dir40}, "the path of configure file directory should be /dir/."},
      {{"-F", "/etc/none/"}, "can not open directory: /etc/none/"},
  };
  for (const Case &c : cases) {
    Agent a(root);
    a.Start(c.args);
    EXPECT_EQ(a.Wait(), 255) << c.args[0];
    EXPECT_NE(a.Out().find(c.says), std::string::npos) << c.args[0] << " " << a.Out();
  }
}

TEST_F(Startup, DefaultLoggerWritesPrefixedInfoAndErrorsToStderr) {
  Agent a(root);
  a.Start({"-Z"});  // an option outside the list is ignored
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  std::string err = a.Err();
  std::regex prefix(R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4},\S+\[\d+\]\(Thread:\d+\)\(\w+\): )");
  std::regex startup_print(R"(^(nice|errno):-?\d+$)");
  int messages = 0;
  for (const std::string &l : Lines(err)) {
    if (l.empty() || std::regex_search(l, startup_print)) continue;
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
    messages++;
  }
  EXPECT_GT(messages, 0);
  EXPECT_NE(err.find("set_param_val["), std::string::npos);
  EXPECT_NE(err.find("ERROR : UNKNOWN SYMBOL"), std::string::npos);  // stub_absent, asked for sources
  EXPECT_NE(err.find("skipping instance_num:9 range start:1 range_end:4!"), std::string::npos);
  EXPECT_EQ(err.find("open param.xml success"), std::string::npos);  // debug is off
  EXPECT_EQ(root.Read("/var/tr069/cpe.log"), "");
}

// A UDP receiver on 127.0.0.1:514 of the test's own namespace.
class Syslog {
 public:
  Syslog() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(514);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Syslog() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[70000];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(Startup, LoggerConfSendsEveryMessageToRemoteSyslog) {
  Syslog rx;
  ASSERT_TRUE(rx.ok());
  root.Write("/var/asd/logger.conf", "4 3 30 0 127.0.0.1\n");
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  std::vector<std::string> got;
  ASSERT_TRUE(agenttest::WaitFor([&] {
    for (auto &d : rx.Drain()) got.push_back(d);
    for (const std::string &d : got)
      if (d.find("Initialize global variables success") != std::string::npos) return true;
    return false;
  }));
  a.Stop();
  std::regex line(
      R"(^\w{3} [ \d]\d \d\d:\d\d:\d\d:QUELMAR_RMTX\tAGENT\t\(QM_TR069\)(err|info|debug)\t:\S+\[\d+\]\(\w+\): )");
  bool debug = false, err = false, init = false;
  for (const std::string &d : got) {
    EXPECT_TRUE(std::regex_search(d, line)) << d;
    EXPECT_EQ(d.find('\0'), std::string::npos);
    debug |= d.find(")debug\t") != std::string::npos;
    err |= d.find(")err\t") != std::string::npos;
    init |= d.find("\t:init[") != std::string::npos;
  }
  EXPECT_TRUE(debug && err && init);
  EXPECT_TRUE(root.Exists("/var/tr069/cpe.log"));
  EXPECT_EQ(root.Read("/var/tr069/cpe.log"), "");
}

TEST_F(Startup, ModuleFilterLetsOneModuleThrough) {
  Syslog rx;
  ASSERT_TRUE(rx.ok());
  root.Write("/var/asd/logger.conf", "4 3 30 6 127.0.0.1\n");
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();  // every datagram was queued to the receiver when it was sent
  std::vector<std::string> got = rx.Drain();
  EXPECT_FALSE(got.empty());
  for (const std::string &d : got) EXPECT_NE(d.find("\t:TRF_param["), std::string::npos) << d;
}

TEST_F(Startup, OverlongSyslogAddressMeansNoRemoteLogging) {
  Syslog rx;
  ASSERT_TRUE(rx.ok());
  root.Write("/var/asd/logger.conf", "4 3 30 0 127.000.000.0001\n");
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  EXPECT_TRUE(rx.Drain().empty());
}

TEST_F(Startup, RotationThatCannotRenameKeepsEveryOutput) {
  // A non-empty folder stands where the backup would go.
  root.Write("/var/tr069/cpe.log.bak/keep", "x");
  Agent a(root);
  a.Start({"-M", "2", "-S", "1", "-L", "4"});
  ASSERT_TRUE(agenttest::WaitFor(
      [&] { return a.Err().find("Initialize global variables success") != std::string::npos; }))
      << a.Err();
  a.Stop();
  std::string log = root.Read("/var/tr069/cpe.log");
  EXPECT_GT(log.size(), 4096u);  // far past the limit: nothing stopped the file
  EXPECT_NE(log.find("Initialize global variables success"), std::string::npos);
  EXPECT_NE(a.Err().find("Initialize global variables success"), std::string::npos);
  EXPECT_NE(a.Out().find(",logger[81](logger):"), std::string::npos);
}

TEST_F(Startup, RotationKeepsOneBackup) {
  Agent a(root);
  a.Start({"-M", "1", "-S", "1", "-L", "4"});
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  std::string bak = root.Read("/var/tr069/cpe.log.bak");
  std::string log = root.Read("/var/tr069/cpe.log");
  EXPECT_GT(bak.size(), 1024u);
  EXPECT_LT(log.size(), 1024u + 512u);
  EXPECT_EQ(a.Err().find("Thread:"), std::string::npos);  // mode 1: nothing on stderr
}

TEST_F(Startup, NotiConfAndOrchMarks) {
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  EXPECT_EQ(root.Read("/var/tr069/noti.conf"), kNoti);
  std::vector<std::string> want = {"cfgmgr-0#del_attribute\tnoti"};
  for (const std::string &l : Lines(kNoti)) {
    if (l.rfind("cfg ", 0) != 0) continue;
    std::istringstream w(l.substr(4));
    std::string inst, key;
    w >> inst >> key;
    int noti = l.find("ProvisioningCode") != std::string::npos || l.find(".B") != std::string::npos ||
                       l.find("HostName") != std::string::npos
                   ? 2
                   : 1;
    want.push_back("cfgmgr-0#add_attribute\t" + inst + " " + key + " noti=" + std::to_string(noti));
  }
  want.push_back("cfgmgr-0#save\t-");
  want.push_back("tr069-0#refresh_noti\t-");
  EXPECT_EQ(Commands(root.Calls()), want);
  // attri.conf was created through its link, as four zero bytes.
  EXPECT_EQ(root.Read("/var/asd/attri.conf"), std::string(4, '\0'));
  char target[64] = {};
  ASSERT_GT(readlink(root.Path("/etc/tr069/attri.conf").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../var/asd/attri.conf");
  // The instance lists were asked for with the object's own numbers.
  EXPECT_NE(root.Calls().find("stub_inst\t-\t3\t-\t1\n"), std::string::npos);
}

TEST_F(Startup, SpacedParamXmlStartsLikeTheCompactOne) {
  std::string compact = root.Read("/etc/tr069/param.xml");
  std::string spaced;
  for (char c : compact) {
    spaced += c;
    if (c == '>') spaced += "\n   text between tags\t\n";
  }
  root.Write("/etc/tr069/param.xml", "leading junk\n" + spaced + "\ntrailing junk <x>");
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  EXPECT_EQ(root.Read("/var/tr069/noti.conf"), kNoti);
}

TEST_F(Startup, BadParamXmlStopsStartUp) {
  std::string good = root.Read("/etc/tr069/param.xml");
  struct Case {
    std::string text;
    const char *logged;
  } cases[] = {
      {std::regex_replace(good, std::regex("<trcmd_absent/>|<saveconfig "), "<foo "), "name foo is wrong!"},
      {std::regex_replace(good, std::regex("<!--Param.xml"), "<!--Other"), "load param.xml file failed"},
      {std::regex_replace(good, std::regex("</TR069>"), "</TR068>"), "load param.xml file failed"},
      {std::regex_replace(good, std::regex("name=\"DeviceInfo\""), "name=\"" + std::string(28, 'N') + "\""),
       "Object name length must <= 27 object name"},
      {std::regex_replace(good, std::regex("<lib name=\"devstub\"/>"), ""), "Find Lib node in the xml tree fail"},
  };
  for (const Case &c : cases) {
    root.Write("/etc/tr069/param.xml", c.text);
    Agent a(root);
    a.Start();
    EXPECT_EQ(a.Wait(), 255) << c.logged;
    EXPECT_NE(a.Err().find(c.logged), std::string::npos) << c.logged << "\n" << a.Err();
  }
}

TEST_F(Startup, AttriConfRecordsApplyAtStart) {
  auto record = [](const std::string &name, int noti) {
    std::string r(332, '\0');
    r.replace(0, name.size(), name);
    r[260] = static_cast<char>((noti >> 24) & 0xff);
    r[261] = static_cast<char>((noti >> 16) & 0xff);
    r[262] = static_cast<char>((noti >> 8) & 0xff);
    r[263] = static_cast<char>(noti & 0xff);
    r.replace(264, 10, "Subscriber");
    return r;
  };
  std::string file = std::string("\0\0\0\2", 4) + record("InternetGatewayDevice.Nowhere.X", 2) +
                     record("InternetGatewayDevice.ManagementServer.PeriodicInformEnable", 2);
  root.Write("/var/asd/attri.conf", file);
  Agent a(root);
  a.Start();
  ASSERT_TRUE(a.WaitStarted()) << a.Err();
  a.Stop();
  EXPECT_NE(a.Err().find("Do not find match parameter"), std::string::npos);
  std::string noti = root.Read("/var/tr069/noti.conf");
  EXPECT_NE(noti.find("cfg tr069-0 settings/pie InternetGatewayDevice.ManagementServer.PeriodicInformEnable\n"),
            std::string::npos);
  EXPECT_NE(root.Calls().find("add_attribute\ttr069-0 settings/pie noti=2\n"), std::string::npos);
  EXPECT_EQ(root.Read("/var/asd/attri.conf"), file);
}

TEST_F(Startup, RefusedCommandsStopStartUp) {
  root.Stub("result/stub_ktp_send_cmd#cfgmgr-0#del_attribute", "-1");
  Agent a(root);
  a.Start();
  EXPECT_EQ(a.Wait(), 255);
  EXPECT_NE(a.Err().find("call vendor device func fail!"), std::string::npos);
  EXPECT_NE(a.Err().find("initial noti_conf file failed"), std::string::npos);
}

TEST_F(Startup, FailedInstanceListStopsStartUp) {
  root.Stub("result/stub_inst2", "-1");
  Agent a(root);
  a.Start();
  EXPECT_EQ(a.Wait(), 255);
  EXPECT_NE(a.Err().find("get instance_num fail!"), std::string::npos);
  EXPECT_NE(a.Err().find("init multi object fail!"), std::string::npos);
}

TEST(Program, NoLoaderSymbolsOfItsOwn) {
  agenttest::AgentRoot root;
  std::string out = root.Path("/tmp/nm.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execlp("nm", "nm", "--defined-only", (std::string(GW_BIN_DIR) + "/agent-devstub").c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string syms = agenttest::ReadFile(out);
  EXPECT_NE(syms.find(" main\n"), std::string::npos);
  for (const char *name : {"dlopen", "dlsym", "dlclose", "dlerror"})
    EXPECT_EQ(syms.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}

}  // namespace

namespace {

// mkroot lays out agent's folders and links; agent writes through the links.
TEST(Mkroot, Tr069FoldersAndLinks) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  gw::TestRoot dir("agentmkroot");
  std::string r = dir.path() + "/root";
  std::string cmd = "GW_BIN='" + std::string(GW_BIN_DIR) + "' '" + GW_SOURCE_DIR + "/scripts/mkroot' '" + r +
                    "' >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct stat st;
  for (const char *d : {"/etc/tr069", "/etc/tr069/download", "/etc/tr069/upload", "/var/tr069", "/var/asd"}) {
    ASSERT_EQ(lstat((r + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  for (const char *f : {"dl.conf", "fr.conf", "agent.conf", "attri.conf", "tasklist_conf.conf", "diag.conf",
                        "diag_state.conf"}) {
    char target[128] = {};
    ASSERT_GT(readlink((r + "/etc/tr069/" + f).c_str(), target, sizeof target - 1), 0) << f;
    EXPECT_EQ(std::string(target), std::string("../../var/asd/") + f);
  }
  // mkroot again over the same root keeps the links as they are.
  ASSERT_EQ(system(cmd.c_str()), 0);
  ASSERT_EQ(lstat((r + "/etc/tr069/dl.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  setenv("GW_ROOT", r.c_str(), 1);
  agenttest::WriteFile(r + "/etc/tr069/param.xml", agenttest::ReadFile(std::string(GW_TEST_DATA) + "/fixture/param.xml"));
  agenttest::WriteFile(r + "/var/devstub/instances/stub_inst", "");
  agenttest::WriteFile(r + "/var/devstub/instances/stub_inst2", "");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((r + "/tmp/agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    execl((std::string(GW_BIN_DIR) + "/agent-devstub").c_str(), "agent-devstub", nullptr);
    _exit(127);
  }
  bool started = agenttest::WaitFor([&] {
    return agenttest::ReadFile(r + "/var/devstub/calls.log").find("refresh_noti") != std::string::npos;
  });
  gw::SignalChild(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unsetenv("GW_ROOT");
  ASSERT_TRUE(started) << agenttest::ReadFile(r + "/tmp/agent.err");
  agenttest::ExpectNoSanitizerReport("agent-devstub", agenttest::ReadFile(r + "/tmp/agent.err"));
  EXPECT_EQ(agenttest::ReadFile(r + "/var/asd/attri.conf"), std::string(4, '\0'));
  ASSERT_EQ(lstat((r + "/etc/tr069/attri.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
