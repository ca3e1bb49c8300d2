// devcall against the real orch: a generic set reaches the saved
// configuration, save goes out before the apply, filtered reads, instance
// lists and the life cycle of an instance, and orch's request lock makes
// every call fail; the management-server settings, role functions and
// identity getters against orch's TR-069 module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gw/testtime.h"
#include "netpayload.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

// Writes the script under the root's /tmp, runs devcall on it through the shell and returns stdout
// and stderr as one text, so a case can match printed results and error messages alike. A root has
// a single script path, so each call overwrites the script before it and two calls on one root
// must not overlap. The wrap text is glued straight onto the command, so it has to end in a space.
std::string Devcall(const OrchRoot &root, const std::string &script, const std::string &wrap = "") {
  std::string path = root.Root() + "/tmp/devcall.script";
  // The temporary stream is flushed and closed at the end of this statement, so the whole script
  // is on disk before devcall starts.
  std::ofstream(path) << script;
  return ShellOutput(wrap + "'" + DEVCALL_BIN + "' '" + path + "' 2>&1");
}

// Follows one value, 77, through the set, the session's end, the saved file and a read by a second
// devcall process.
TEST(DeviceLayerInOrch, SetSaveApplyAndReads) {
  OrchRoot root;
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  std::string trace = root.Root() + "/tmp/strace.out";
  // strace follows child processes too and records only sendto. Its default of 32 bytes per string
  // could cut off the message names searched for below, hence -s 256.
  std::string out = Devcall(root,
                            "int dev_ktp_request_uint#get#logger-0#settings.count set 77\n"
                            "@end_session\n",
                            "strace -f -qq -o '" + trace + "' -e trace=sendto -s 256 ");
  EXPECT_NE(out.find("dev_ktp_request_uint#get#logger-0#settings.count = 0"), std::string::npos) << out;
  EXPECT_NE(out.find("save = 0"), std::string::npos) << out;
  // Reads the file itself, so a value held only in orch's memory would not pass. xmllint ends its
  // output with a newline, which the expected text includes.
  EXPECT_EQ(ShellOutput("xmllint --xpath 'string(/config/logger/logger-0/settings/count)' '" + root.Root() +
                        "/var/config.xml'"),
            "77\n");
  std::string sent = root.Read("/tmp/strace.out");
  // The offsets of the first matches stand for the order of sending. Both must be found before
  // they are compared: npos is the largest size_t, so a missing apply would otherwise count as
  // coming after the save.
  size_t save = sent.find("cfgmgr-0:save"), apply = sent.find("logger-0:apply");
  ASSERT_NE(save, std::string::npos) << sent;
  ASSERT_NE(apply, std::string::npos) << sent;
  EXPECT_LT(save, apply);

  // This is a new devcall process, so the 77 it prints can't be left over from the process that
  // set it.
  out = Devcall(root,
                "int dev_ktp_request_int#get#logger-0#count#filter#settings.count get\n"
                "inst x\n@enum logger\n@enum no_such_class\n");
  // The space after 77 keeps a longer number such as 770 from matching.
  EXPECT_NE(out.find("dev_ktp_request_int#get#logger-0#count#filter#settings.count = 0 value = 77 "),
            std::string::npos)
      << out;
  // The list shows its result code first and the instance numbers after it: here code 0, then the
  // single instance 1.
  EXPECT_NE(out.find("count = 1 list = 0 1\n"), std::string::npos) << out;
  // An unknown class yields count 0, while the list call reports failure with -1.
  EXPECT_NE(out.find("count = 0 list = -1\n"), std::string::npos) << out;

  // The life cycle of an instance behind an object: created from the
  // defaults, committed, saved and started in one chain; stopped and
  // deleted in another.
  out = Devcall(root, "@create wan\n@commit wan-1\n@enum wan\n");
  // Matched as one text, so the three results must follow each other with nothing between them.
  // Creating returns 1, committing 0, and the list then holds numbers 1 and 2, for the wan already
  // there and wan-1.
  EXPECT_NE(out.find("create = 1 name = wan-1\ncommit = 0\ncount = 2 list = 0 1 2\n"), std::string::npos) << out;
  // The script sets no link type, so bridge can only be the value the new instance was given at
  // its creation.
  EXPECT_EQ(ShellOutput("xmllint --xpath 'string(/config/wan/wan-1/settings/linktype)' '" + root.Root() +
                        "/var/config.xml'"),
            "bridge\n");
  out = Devcall(root, "@delete wan-1\n@enum wan\n");
  EXPECT_NE(out.find("delete = 0\ncount = 1 list = 0 1\n"), std::string::npos) << out;
  root.Stop();
}

// The lock is held by this test's own client while devcall asks from another process, so its
// requests come from someone other than the holder.
TEST(DeviceLayerInOrch, LockedOrchRefusesEveryCall) {
  OrchRoot root;
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client cli("cli");
  ASSERT_EQ(cli.Request({C("msgmgr-0:lock", std::to_string(gw::Scaled(60000)))}).status, 0);
  // Tries two different paths, a filtered read and a plain command, since each has to turn the
  // refusal into its own -1.
  std::string out = Devcall(root, "text dev_ktp_request_char#get#logger-0#count#filter#settings.count get\n"
                                  "cmd dev_ktp_send_cmd cfgmgr-0 save\n");
  EXPECT_NE(out.find("RespStatus = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_ktp_request_char#get#logger-0#count#filter#settings.count = -1"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_ktp_send_cmd = -1"), std::string::npos) << out;
  // Once the holder lets go, calls succeed again.
  ASSERT_EQ(cli.Request({C("msgmgr-0:unlock")}).status, 0);
  // Repeats the read that was refused, so the lock is the only thing that differs between the two
  // runs.
  out = Devcall(root, "text dev_ktp_request_char#get#logger-0#count#filter#settings.count get\n");
  // The value is 100, not the 77 of the case before, because each of these two cases starts an
  // OrchRoot of its own.
  EXPECT_NE(out.find("= 0 value = \"100\""), std::string::npos) << out;
  root.Stop();
}

// The WAN objects against the real orch on the factory configuration, one
// gateway for every case; each case leaves the WAN instances as it found them.
// A gateway shared by the cases of a suite: orch-probe in a box
// with an IPC namespace of its own, a stand-in agent listening on the
// liveness port, and each message on agent's queue logged to
// /var/log/agentq.log as it is read. It goes when the program ends.
class SharedGateway {
 public:
  // A constructor can't use gtest's fatal assertions, so a failed start just returns early. That
  // leaves ready_ false, which the suites check, and both pids at -1, which the destructor skips.
  SharedGateway() : root_(true, "TESTPROD", true) {
    if (!root_.Made() || !root_.Start(ORCH_PROBE_BIN)) return;
    const std::string tests = GW_SOURCE_DIR "/orch/services/tests/";
    listener_ = root_.Box().Spawn({"/usr/bin/python3", tests + "fake_agent.py"});
    watcher_ = root_.Box().Spawn({"/usr/bin/python3", tests + "msgq.py", root_.Root(), "watch"});
    ready_ = gw::WaitUntil([&] { return root_.Read("/var/log/fakeagent.log").find("start") != std::string::npos; },
                           20000);
  }
  ~SharedGateway() {
    for (pid_t pid : {listener_, watcher_}) {
      // A pid that was never set must not reach kill: kill(-1, SIGKILL) would hit every process
      // this user may signal.
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      // Reaps the killed child, so that none is left as a zombie when the root is stopped.
      waitpid(pid, nullptr, 0);
    }
    root_.Stop();
  }
  OrchRoot &root() { return root_; }
  bool ready() const { return ready_; }

 private:
  OrchRoot root_;
  bool ready_ = false;
  pid_t listener_ = -1, watcher_ = -1;
};

// The function's static is built on the first call, so a run that selects none of the cases using
// it never starts this gateway.
SharedGateway &Gateway() {
  static SharedGateway gateway;
  return gateway;
}

// The management cases' own: a configuration restored there leaves orch as a
// restore leaves it, which the WAN cases must not meet.
SharedGateway &ManagementGateway() {
  // A separate static object from the one in Gateway(), with its own root, configuration and
  // processes.
  static SharedGateway gateway;
  return gateway;
}

// Fixture for the WAN cases. The root and its state are static because gtest builds a new fixture
// object for each test, while the gateway has to last for the whole suite.
class WanObjectsInOrch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is set even if the start failed; SetUp then stops each case before its body can
    // use it.
    root_ = &Gateway().root();
    started_ = Gateway().ready();
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a gateway that did not start shows
  // up as a failure of every case.
  void SetUp() override { ASSERT_TRUE(started_); }

  // Instance names of a manager in devmgr-0's order.
  static std::vector<std::string> Instances(const std::string &cls) {
    Client c("cli");
    // Each answer item carries an instance name as its second member. An answer without items
    // gives an empty vector, which is what waiting for {} compares with.
    Answer a = c.Request({Q("devmgr-0:inst_list", cls)});
    std::vector<std::string> names;
    for (const auto &item : a.items) names.push_back(item.second);
    return names;
  }
  // Evaluates an XPath expression against the saved configuration, not the running one. It serves
  // string() as well as count(), and results keep xmllint's newline, as in "1\n".
  static std::string ConfigCount(const std::string &xpath) {
    return ShellOutput("xmllint --xpath '" + xpath + "' '" + root_->Root() + "/var/config.xml'");
  }
  // Polls until the list equals the wanted one in both content and order, giving up after 10000.
  static bool WaitInstances(const std::string &cls, const std::vector<std::string> &want) {
    return gw::WaitUntil([&] { return Instances(cls) == want; }, 10000);
  }

  static OrchRoot *root_;
  static bool started_;
};
OrchRoot *WanObjectsInOrch::root_ = nullptr;
bool WanObjectsInOrch::started_ = false;

// An @locate line sets the position for the calls after it: the WAN device first, then the
// connection device, then the connection. Device 1 answers as DSL with one connection device,
// device 2 as Ethernet with none.
TEST_F(WanObjectsInOrch, FactoryGetters) {
  std::string out = Devcall(*root_,
                            "role dev_get_wan_para buf 1024\nrole dev_get_wan_para_without_ip buf 1024\n"
                            "@locate 1 0 0 0\nint dev_WAN_WANnum get\ninst get_wanconndev_instance\n"
                            "text dev_WANCommon_If_WANAccessType get\nint dev_WANCommon_If_MaxActiveConns get\n"
                            "int dev_WANCommon_If_NumActiveConns get\n"
                            "@locate 2 0 0 0\nint dev_WAN_WANnum get\ntext dev_WANCommon_If_WANAccessType get\n"
                            "@locate 1 1 0 0\ntext dev_WANConnDev_If_WANAccessType get\n"
                            "int dev_WANConnDev_IPConnNumber get\nint dev_WANConnDev_PPPConnNumber get\n"
                            "int dev_WANConnDev_IPConnNumber noti\ntext dev_WANConnectionDev_XLinkType get\n"
                            "text dev_WANConnectionDev_XLinkType noti\n"
                            "inst get_wanipconn_instance\ninst get_wanpppconn_instance\n"
                            "@locate 1 1 1 0\ntext dev_WANX_ConnectionType get\n@wan 1 1\n@wanof wan-0\n"
                            "@wanpath InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1\n");
  std::string path = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1";
  // Each text is searched for on its own, so the order of the output is not checked, and calls
  // made twice are told apart by value, such as dev_WAN_WANnum with 1 and 0. The literals are
  // wrapped in std::string because a braced list in a range-for needs a single element type.
  for (const std::string &want :
       {"dev_get_wan_para = 0 value = \"" + path + ".ExternalIPAddress\"\n",
        "dev_get_wan_para_without_ip = 0 value = \"" + path + "\"\n",
        std::string("dev_WAN_WANnum = 0 value = 1 "), std::string("get_wanconndev_instance = 0 list = 1\n"),
        std::string("dev_WANCommon_If_WANAccessType = 0 value = \"DSL\"\n"),
        std::string("dev_WANCommon_If_MaxActiveConns = 0 value = 8 "),
        std::string("dev_WANCommon_If_NumActiveConns = 0 value = 1 "),
        std::string("dev_WAN_WANnum = 0 value = 0 "),
        std::string("dev_WANCommon_If_WANAccessType = 0 value = \"Ethernet\"\n"),
        std::string("dev_WANConnDev_If_WANAccessType = 0 value = \"DSL\"\n"),
        std::string("dev_WANConnDev_IPConnNumber = 0 value = 1 "),
        std::string("dev_WANConnDev_PPPConnNumber = 0 value = 0 "), std::string("source wan-0 EVT_WAN_TYPE_CHANGED\n"),
        std::string("dev_WANConnectionDev_XLinkType = 0 value = \"IPoA\"\n"),
        std::string("source wan-0 settings/linktype\n"), std::string("get_wanipconn_instance = 0 list = 1\n"),
        std::string("get_wanpppconn_instance = 0 list =\n"),
        std::string("dev_WANX_ConnectionType = 0 value = \"IP_Routed\"\n"),
        std::string("wan 1 1 = 0 name = wan-0 id = 0/0 linktype = 0 \"dhcp\" entity = 0 \"dhcpc-0\" l2device = 0 "
                    "\"dsl-0\"\n"),
        std::string("wanof wan-0 = 0 1 1\n"), "wanpath " + path + " = 0 1 1 1 1 name = 0 wan-0\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Catches a failed call even where no expected text above names it.
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
}

TEST_F(WanObjectsInOrch, AddAndDeleteConnectionDevice) {
  // The saved configuration before, as the count's base.
  ASSERT_NE(Devcall(*root_, "cmd dev_ktp_send_cmd cfgmgr-0 save\n").find("dev_ktp_send_cmd = 0"), std::string::npos);
  // Confirms the base of one wan, so that the 2 after the add and the 1 after the delete stand for
  // exactly one instance made and removed.
  EXPECT_EQ(ConfigCount("count(/config/wan/*)"), "1\n");
  std::string out = Devcall(*root_, "@locate 1 0 0 0\nobj dev_obj_wanconndev add\n@end_session\n"
                                    "@send wrap get wan-1 entities\n");
  // Object numbers start at 1 and instance names at 0, so number 2 is wan-1.
  EXPECT_NE(out.find("dev_obj_wanconndev = 0 number = 2\n"), std::string::npos) << out;
  EXPECT_EQ(Instances("wan"), (std::vector<std::string>{"wan-0", "wan-1"}));
  // The new connection device brings its own pvc and rfc2684 instances, which are recorded among
  // the entities of the wan.
  EXPECT_NE(out.find("response wan-1:entities.pvc = pvc-1\nresponse wan-1:entities.rfc2684 = rfc2684-1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ConfigCount("count(/config/wan/*)"), "2\n");
  // The new wan is saved disabled.
  EXPECT_EQ(ConfigCount("string(/config/wan/wan-1/settings/enabled)"), "0\n");
  out = Devcall(*root_, "@locate 1 2 0 0\nobj dev_obj_wanconndev del 2\n@end_session\n");
  EXPECT_NE(out.find("dev_obj_wanconndev = 0 number = 2\n"), std::string::npos) << out;
  // The instances are polled for instead of being read once, so the removal may finish after
  // devcall has returned. The pvc and rfc2684 made along with the wan must go as well.
  EXPECT_TRUE(WaitInstances("wan", {"wan-0"}));
  EXPECT_TRUE(WaitInstances("pvc", {"pvc-0"}));
  EXPECT_TRUE(WaitInstances("rfc2684", {"rfc2684-0"}));
  EXPECT_EQ(ConfigCount("count(/config/wan/*)"), "1\n");
}

TEST_F(WanObjectsInOrch, EthernetDeviceIsTakenBack) {
  // orch has no wan_vlan manager: the wan made first goes again.
  std::string out = Devcall(*root_, "@locate 2 0 0 0\nobj dev_obj_wanconndev add\n");
  EXPECT_NE(out.find("Creating new wan_vlan instance failed"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_obj_wanconndev = -1 number = 0\n"), std::string::npos) << out;
  // Read once without waiting: the wan must already be gone when the failed add returns, and no
  // pvc or rfc2684 may be left behind.
  EXPECT_EQ(Instances("wan"), (std::vector<std::string>{"wan-0"}));
  EXPECT_EQ(Instances("pvc"), (std::vector<std::string>{"pvc-0"}));
  EXPECT_EQ(Instances("rfc2684"), (std::vector<std::string>{"rfc2684-0"}));
  out = Devcall(*root_, "@locate 1 0 0 0\nint dev_WAN_WANnum get\n@locate 2 0 0 0\nint dev_WAN_WANnum get\n");
  // The two counts are matched as neighbouring lines, which ties the 1 to device 1 and the 0 to
  // device 2.
  EXPECT_NE(out.find("dev_WAN_WANnum = 0 value = 1 unsigned = 1\ndev_WAN_WANnum = 0 value = 0 "), std::string::npos)
      << out;
}

// Takes a second connection device from PPPoE to IPoA and checks at each step that the connection
// objects and orch's instances change together. The steps build on each other and end with the
// device deleted.
TEST_F(WanObjectsInOrch, LinkTypeChangesTheConnectionObject) {
  std::string out = Devcall(*root_, "@locate 1 0 0 0\nobj dev_obj_wanconndev add\n"
                                    "@locate 1 2 0 0\ntext dev_WANConnectionDev_XLinkType set PPPoE\n"
                                    "int dev_WANConnectionDev_XLinkType done 1\ninst get_wanpppconn_instance\n");
  // Kept by the set, written at the request's end.
  EXPECT_NE(out.find("dev_WANConnectionDev_XLinkType = 5\ndev_WANConnectionDev_XLinkType = 1 value = 1 unsigned = 1\n"
                     "get_wanpppconn_instance = 0 list = 1\n"),
            std::string::npos)
      << out;
  // Listed straight after the done call, so the PPP instance must exist by the time devcall
  // returns.
  std::vector<std::string> pppox = Instances("pppox");
  ASSERT_EQ(pppox.size(), 1u) << out;

  // Deleting the PPP connection saves without a commit of the wan.
  std::string trace = root_->Root() + "/tmp/strace-wan.out";
  out = Devcall(*root_, "@locate 1 2 1 0\nobj dev_obj_wanpppconn del 1\n",
                "strace -f -qq -o '" + trace + "' -e trace=sendto -s 256 ");
  EXPECT_NE(out.find("dev_obj_wanpppconn = 0 number = 1\n"), std::string::npos) << out;
  std::string sent = root_->Read("/tmp/strace-wan.out");
  // The save is looked for in the traced messages, which shows that it was sent during this very
  // call.
  EXPECT_NE(sent.find("cfgmgr-0:save"), std::string::npos) << sent;
  EXPECT_TRUE(WaitInstances("pppox", {}));

  out = Devcall(*root_, "@locate 1 2 0 0\nobj dev_obj_wanpppconn add\n");
  // A successful add returns 1 here, unlike dev_obj_wanconndev, which returns 0; the object's
  // number is printed separately.
  EXPECT_NE(out.find("dev_obj_wanpppconn = 1 number = 1\n"), std::string::npos) << out;
  pppox = Instances("pppox");
  ASSERT_EQ(pppox.size(), 1u) << out;
  // Taken before the switch to IPoA, this list serves twice: the switch must add exactly one entry
  // to it, and the final delete must bring it back.
  std::vector<std::string> dhcpc = Instances("dhcpc");
  out = Devcall(*root_, "@locate 1 2 0 0\ntext dev_WANConnectionDev_XLinkType set ipoa\n"
                        "int dev_WANConnectionDev_XLinkType done 1\n"
                        "inst get_wanipconn_instance\ninst get_wanpppconn_instance\n"
                        "@send wrap get wan-1 linktype\n@send wrap get wan-1 entities\n");
  EXPECT_NE(out.find("dev_WANConnectionDev_XLinkType = 1 value = 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("get_wanipconn_instance = 0 list = 1\nget_wanpppconn_instance = 0 list =\n"), std::string::npos)
      << out;
  // The ipoa set through the object is held by orch as link type dhcp, the type the factory's
  // wan-0 has too.
  EXPECT_NE(out.find("response wan-1:linktype = dhcp\n"), std::string::npos) << out;
  EXPECT_TRUE(WaitInstances("pppox", {}));
  std::vector<std::string> after = Instances("dhcpc");
  // Fatal, because after.back() below needs a list that isn't empty and only names the new
  // instance if exactly one was added.
  ASSERT_EQ(after.size(), dhcpc.size() + 1);
  // Takes the last name listed as the new client and checks that wan-1 refers to that one, not to
  // a client that was there before.
  EXPECT_NE(out.find("response wan-1:entities.dhcpc = " + after.back() + "\n"), std::string::npos) << out;

  out = Devcall(*root_, "@locate 1 2 0 0\nobj dev_obj_wanconndev del 2\n@end_session\n");
  EXPECT_NE(out.find("dev_obj_wanconndev = 0 number = 2\n"), std::string::npos) << out;
  EXPECT_TRUE(WaitInstances("wan", {"wan-0"}));
  // Back to the earlier list, so the case leaves no DHCP client behind for the next one.
  EXPECT_TRUE(WaitInstances("dhcpc", dhcpc));
}

// The management-server settings, role functions and identity getters on
// a gateway of their own.
class ManagementInOrch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = &ManagementGateway().root();
    started_ = ManagementGateway().ready();
    // devcall's asd_save waits 1 ms, not a second: the recording-peer
    // cases check the whole second once.
    setenv("AGENT_DELAY_SCALE", "1000", 1);
  }
  // The environment belongs to the whole test program, so the setting is removed again before
  // other suites start devcall.
  static void TearDownTestSuite() { unsetenv("AGENT_DELAY_SCALE"); }
  void SetUp() override { ASSERT_TRUE(started_); }

  // A key of tr069-0 read in a transaction of its own.
  static std::string Get(const std::string &key) {
    Client c("cli");
    Answer a = c.Request({C("cfgmgr-0:begin_transaction", "tr069-0"), {UIKEY_GET, "tr069-0:" + key, ""}});
    c.Request({C("cfgmgr-0:end_transaction", "tr069-0")});
    return a.status == 0 && !a.items.empty() ? a.items.back().second : "<none>";
  }

  static OrchRoot *root_;
  static bool started_;
};
OrchRoot *ManagementInOrch::root_ = nullptr;
bool ManagementInOrch::started_ = false;

TEST_F(ManagementInOrch, BoundGettersAnswer) {
  // wan-0 takes an address as its DHCP client would report it, so the
  // connection holding the default route has one.
  IpInfo_s ip;
  // The structure is sent as raw bytes, so the fields not set below have to be zero instead of
  // stack contents.
  memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "nas0");
  PayloadSetText(ip.ip, sizeof ip.ip, "192.0.2.1");
  PayloadSetText(ip.netmask, sizeof ip.netmask, "255.255.255.0");
  Client c("cli");
  ASSERT_EQ(c.Request({C("probe-0:send", "type=EVT_IP_ASSIGNED from=dhcpc-0 data=" + orchtest::Hex(ip))}).status, 0);
  // An accepted send doesn't mean that wan-0 has handled the event, so its address is polled
  // before any getter depends on it.
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        Answer a = c.Request({Q("wan-0:localip")});
        return !a.items.empty() && a.items[0].second == "192.0.2.1";
      },
      10000));
  // agent.conf as agent's start writes it when it is missing; then every
  // getter param.xml binds in DeviceInfo and ManagementServer (the
  // Inform's among them), and the identity roles.
  std::string out = Devcall(*root_,
                            "agentconf dev_set_agent_conf set 0000-00-00T00:00:00 '' 10 '' 0\n"
                            "text dev_ktp_request_char#get#tr069-0#SPECVERSION get\ntext dev_Version get\n"
                            "text dev_ktp_request_char#query#sysmgr-0#fwversion get\ntext dev_ProvisioningCode get\n"
                            "text dev_ManageServer_CRURL get\ntext dev_ManageServer_ParameterKey get\n"
                            "int dev_ManageServer_PIInterval get\nint dev_ManageServer_PIEnable get\n"
                            "text dev_ManageServer_URL get\ntext dev_ManageServer_Username get\n"
                            "text dev_ManageServer_Password get\ntext dev_ManageServer_CRUsername get\n"
                            "text dev_ManageServer_CRPassword get\ntext dev_ManageServer_PITime get\n"
                            "text dev_DeviceSummary get\nint dev_landev_num get\nint dev_wandev_num get\n"
                            "text dev_Manufacturer get\ntext dev_ManufacturerOUI get\ntext dev_Description get\n"
                            "text dev_ProductClass get\ntext dev_ktp_request_char#query#sysmgr-0#getenv#SERIAL_NUMBER get\n"
                            "int dev_UpTime get\ntext dev_DeviceStatus get\ntext dev_DeviceLog get\n"
                            "text dev_configure_ConfigFile get\n"
                            "role dev_ktp_request_char#query#sysmgr-0#productid id 65\n"
                            "tr69conf dev_get_tr69_conf get\nrole devManageServerCRURL buf 256\n"
                            "role devManageServerPIInterval buf 256\nrole dev_first_install\n");
  // No call failed (a result line reads "NAME = RC ...").
  EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)[^ \n]+ = -[0-9]"))) << out;
  // The host in the URL is the address assigned above. Only the beginning is compared, leaving the
  // rest of the path open.
  EXPECT_NE(out.find("dev_ManageServer_CRURL = 0 value = \"http://192.0.2.1:1050/cgi-bin/tr069/"), std::string::npos)
      << out;
  EXPECT_NE(out.find("dev_ManufacturerOUI = 0 value = \"02C0DE\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_landev_num = 0 value = 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("port = 1050\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_ManageServer_PITime = 0 value = \"0001-01-01T00:00:00Z\"\n"), std::string::npos) << out;
  struct stat st;
  // lstat looks at the link itself. stat would follow it, and S_ISLNK could then never be true.
  ASSERT_EQ(lstat((root_->Root() + "/etc/tr069/agent.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ManagementInOrch, UrlSetReachesOrchAndTheEngine) {
  const std::string url = "http://acs.example.test:7547/acs";
  // The set and the done call belong together: the checks below look at what is in place once both
  // have run.
  std::string out = Devcall(*root_, "text dev_ManageServer_URL set " + url + "\nint dev_ManageServer_URL done 1\n");
  // The value 1 is the argument of the done call, so this matches its result line and not that of
  // the set, whose value is text.
  ASSERT_NE(out.find("dev_ManageServer_URL = 0 value = 1 "), std::string::npos) << out;
  EXPECT_EQ(Get("ACSURL"), url);
  // Changing the URL also leaves the bootstrap event stored in tr069-0.
  EXPECT_EQ(Get("EVENT"), "0 BOOTSTRAP");
  std::string rescue = root_->Read("/var/asd/rescue.conf");
  // Both files must hold the same bytes, so the checks on the content below cover the two of them.
  EXPECT_EQ(rescue, root_->Read("/var/tr069serverinfo.conf"));
  EXPECT_EQ(rescue.substr(0, url.size() + 1), url + "\n");
  EXPECT_EQ(std::count(rescue.begin(), rescue.end(), '\n'), 8);
  struct stat st;
  ASSERT_EQ(stat((root_->Root() + "/var/asd/rescue.conf").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits, leaving the permissions: read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text "1 <url>" (and its NUL) on agent's queue, as message type 3.
  std::string want = "3 " + orchtest::Hex(("1 " + url).c_str(), url.size() + 3) + "\n";
  // The expected length is the URL plus 3: two characters for "1 " and one for the NUL, so 35
  // bytes for this URL of 32. The watcher writes its log in its own time, hence the wait.
  EXPECT_TRUE(gw::WaitUntil([&] { return root_->Read("/var/log/agentq.log").find(want) != std::string::npos; }, 10000))
      << root_->Read("/var/log/agentq.log");
}

TEST_F(ManagementInOrch, ConfigurationBackupAndRestore) {
  // Saves first, so the backup is taken from a configuration file that is present and current.
  std::string out = Devcall(*root_, "cmd dev_ktp_send_cmd cfgmgr-0 save\nrole backup_config_file\n");
  ASSERT_NE(out.find("backup_config_file = 0"), std::string::npos) << out;
  std::string backup = root_->Read("/var/tmp/config.bin");
  // Fatal, because the byte changed further down is picked by index and an empty string has none.
  ASSERT_FALSE(backup.empty());
  std::string dest = root_->Root() + "/etc/tr069/download/config.bin";
  std::ofstream(dest, std::ios::binary) << backup;
  out = Devcall(*root_, "role write_config_file data x\n");
  // The unchanged backup has to be accepted first; only then can the later refusal be put down to
  // the changed byte.
  EXPECT_NE(out.find("write_config_file = 0"), std::string::npos) << out;
  // One byte of the body changed: the checksum no longer holds.
  backup[backup.size() / 2] ^= 0x20;
  // Flipping one bit always alters the byte but keeps the length, so the size of the file can't be
  // what gives it away.
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << backup;
  out = Devcall(*root_, "role write_config_file data x\n");
  EXPECT_NE(out.find("Incorrect config file- could not restore"), std::string::npos) << out;
  EXPECT_NE(out.find("write_config_file = -1"), std::string::npos) << out;
}

// Values qos-0 refuses reach the engine as wrong values (-2, an ACS hears
// 9007), and a value it takes is stored.
TEST_F(ManagementInOrch, QosRefusalsAreWrongValues) {
  // The number of the new object is chosen on the gateway's side, so it is read from the output
  // instead of being assumed.
  std::string out = Devcall(*root_, "obj dev_obj_classification add\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("dev_obj_classification = 0 number = ([0-9]+)\n"))) << out;
  // The match refers to characters inside out, so its text has to be copied here, before out is
  // assigned again.
  const std::string at = "@locate " + m[1].str() + " 0 0 0\n";
  // Ports 0 and 65536 lie just outside the range 1 to 65535, one at each end. The udp set comes
  // after the refused icmp, so the read that follows shows the accepted value.
  out = Devcall(*root_, at + "text dev_classification_protocol set icmp\nint dev_classification_destport set 0\n"
                             "int dev_classification_destport set 65536\ntext dev_classification_protocol set udp\n"
                             "text dev_classification_protocol get\nobj dev_obj_classification del\n");
  EXPECT_NE(out.find("dev_classification_protocol = -2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_classification_destport = -2 value = 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("dev_classification_destport = -2 value = 65536 "), std::string::npos) << out;
  EXPECT_NE(out.find("dev_classification_protocol = 0 value = \"udp\"\n"), std::string::npos) << out;
  // The output now comes from the second script alone, so this line is the result of the delete
  // and not of the earlier add.
  EXPECT_NE(out.find("dev_obj_classification = 0 "), std::string::npos) << out;
}

}  // namespace
