// devmgr over orch's socket: creating, deleting, starting and stopping
// instances, lists, queued commands, the defaults file; and one in-process
// case where the sanitizer watches the transaction copies of deleted
// instances.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include "config.h"
#include "config_fixture.h"
#include "devmgr.h"
#include "event.h"
#include "orch.h"
#include "gw/testtime.h"

namespace {

Item Create(const std::string &m) { return C("devmgr-0:create_inst", m); }
Item Delete(const std::string &i) { return C("devmgr-0:delete_inst", i); }

class DevMgr : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.Start(ORCH_CFGPROBE_BIN)); }
  ConfigRoot &root_ = SharedConfigRoot();  // before the client, whose socket is in the root
  Client c_{"devclient"};
};

// Numbers are the smallest free ones, twenty at most; the events carry the
// whole instance name, also past 15 characters.
TEST_F(DevMgr, CreateAndDeleteNumbering) {
  const std::string m = "long_probe_manager";
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Lines(c_.Request({Create(m)})), Lines_t{"devmgr-0:create_inst." + m + "=" + m + "-" + std::to_string(i)});
  ASSERT_EQ(0, c_.Request({Delete(m + "-1")}).status);
  EXPECT_EQ(Seen(c_, 4), (Lines_t{"op 1 " + m + "-0", "op 1 " + m + "-1", "op 1 " + m + "-2", "op 0 " + m + "-1"}));
  EXPECT_EQ(Lines(c_.Request({Create(m)})), Lines_t{"devmgr-0:create_inst." + m + "=" + m + "-1"});
  EXPECT_EQ(Lines(c_.Request({Q("devmgr-0:inst_list", m)})),
            (Lines_t{"devmgr-0:" + m + ".inst0=" + m + "-0", "devmgr-0:" + m + ".inst1=" + m + "-2",
                     "devmgr-0:" + m + ".inst2=" + m + "-1"}));
  for (int i = 3; i < 20; i++) ASSERT_EQ(0, c_.Request({Create(m)}).status) << i;
  EXPECT_EQ(3, c_.Request({Create(m)}).status);
  EXPECT_EQ(Lines(c_.Request({Q("devmgr-0:num_inst", m)})), Lines_t{"devmgr-0:num_inst=20"});

  // tr069-client's creates and deletes send no event.
  EXPECT_EQ(18u, Seen(c_, 18).size());
  Client tr("tr069-client");
  ASSERT_EQ(0, tr.Request({Delete(m + "-5"), Create(m)}).status);
  EXPECT_TRUE(Seen(c_, 0).empty());
}

TEST_F(DevMgr, RequestCodes) {
  struct {
    std::vector<Item> items;
    int status;
    Lines_t answer;
  } cases[] = {
      {{Create("nosuch")}, 1, {}},
      {{Create("cfgwatch")}, 2, {}},  // no defaults for it: no instance is left
      {{Q("devmgr-0:num_inst", "cfgwatch")}, 0, {"devmgr-0:num_inst=1"}},
      {{Q("devmgr-0:inst_list", "nosuch")}, 1, {}},
      {{Q("devmgr-0:num_inst", "nosuch")}, 1, {}},
      {{Q("devmgr-0:check_dep", "cfgtest-0")}, 0, {"devmgr-0:check_dep.cfgtest-0=0"}},
      {{Q("devmgr-0:deps")}, 0, {}},
      {{Q("devmgr-0:nosuch")}, 1, {}},
      {{C("devmgr-0:nosuch")}, 2, {"refusal=unknown command"}},
      {{Delete("cfgtest-9")}, 1, {}},
      {{Delete("cfgtest-0")}, 2, {}},  // running: its configuration stays
      {{Begin("cfgtest-0"), G("cfgtest-0:settings/name"), End("cfgtest-0")}, 0, {"cfgtest-0:settings/name=first"}},
      {{C("devmgr-0:start_inst", "cfgtest-0")}, 3, {}},
      {{C("devmgr-0:stop_inst", "nosuch-0")}, 1, {}},
      {{C("devmgr-0:async_cmd", "cfgtest-0")}, 2, {}},
      {{C("devmgr-0:async_cmd", "cfgtest-0:k:" + std::string(64, 'v'))}, 2, {}},
      {{C("devmgr-0:stop_inst", "devmgr-0")}, 4, {}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    Answer a = c_.Request(cases[i].items);
    EXPECT_EQ(cases[i].status, a.status) << "case " << i;
    EXPECT_EQ(cases[i].answer, Lines(a)) << "case " << i;
  }
  Lines_t managers = Lines(c_.Request({Q("devmgr-0:orch_list")}));
  ASSERT_GE(managers.size(), 2u);
  EXPECT_EQ("devmgr-0:orch1=devmgr", managers[0]);
  EXPECT_EQ("devmgr-0:orch2=cfgmgr", managers[1]);
}

// A created instance holds its defaults as an open copy; begin keeps that
// copy, the first commit adds its element and later commits replace it.
TEST_F(DevMgr, CreatedInstanceCommitsOnceAndStarts) {
  ASSERT_EQ(Lines(c_.Request({Create("cfgtest")})), Lines_t{"devmgr-0:create_inst.cfgtest=cfgtest-1"});
  Answer a = c_.Request({Begin("cfgtest-1"), G("cfgtest-1:settings/name"),
                         S("cfgtest-1:settings/name", "mine"), Commit("cfgtest-1"),
                         S("cfgtest-1:settings/enabled", "1"), Commit("cfgtest-1"),
                         End("cfgtest-1"), Save()});
  ASSERT_EQ(0, a.status);
  EXPECT_EQ(Lines(a), Lines_t{"cfgtest-1:settings/name=new"});
  std::string file = root_.Read("/var/config.xml");
  size_t first = file.find("<cfgtest-1>");
  ASSERT_NE(std::string::npos, first) << file;
  EXPECT_EQ(std::string::npos, file.find("<cfgtest-1>", first + 1)) << file;
  EXPECT_NE(std::string::npos, file.find("<enabled noti=\"1\">1</enabled>", first)) << file;

  ASSERT_EQ(0, c_.Request({C("devmgr-0:start_inst", "cfgtest-1")}).status);
  EXPECT_EQ(Lines(c_.Request({Begin("cfgtest-1"), G("cfgtest-1:settings/name")})),
            Lines_t{"cfgtest-1:settings/name=mine"});
}

// Deleting a stopping instance removes its element at once and the instance
// when its stop is reported.
TEST_F(DevMgr, DeleteWhileStoppingCompletesOnStop) {
  ASSERT_EQ(0, c_.Request({C("devmgr-0:stop_inst", "cfgtest-0"), Begin("cfgtest-0"),
                           Delete("cfgtest-0")})
                   .status);
  EXPECT_EQ(3, c_.Request({G("cfgtest-0:settings/name")}).status);  // delete pending
  EXPECT_EQ(2, c_.Request({Begin("cfgtest-0")}).status);
  EXPECT_EQ(Lines(c_.Request({Q("devmgr-0:num_inst", "cfgtest")})), Lines_t{"devmgr-0:num_inst=1"});
  ASSERT_EQ(0, c_.Request({C("cfgwatch-0:finish", "cfgtest-0")}).status);
  EXPECT_EQ(AnswerUntil(c_, {Q("devmgr-0:num_inst", "cfgtest")}, {"devmgr-0:num_inst=0"}),
            Lines_t{"devmgr-0:num_inst=0"});
  ASSERT_EQ(0, c_.Request({Save()}).status);
  EXPECT_EQ(std::string::npos, root_.Read("/var/config.xml").find("cfgtest-0"));
}

// Queued commands run on a later turn of the loop, in order; the value may
// hold colons, and a command without a value gets an empty one.
TEST_F(DevMgr, AsyncCommandRunsLater) {
  ASSERT_EQ(0, c_.Request({C("devmgr-0:async_cmd", "cfgmgr-0:add_attribute:cfgtest-0 settings/plain x=a:b"),
                           C("devmgr-0:async_cmd", "cfgmgr-0:save")})
                   .status);
  std::string file;
  gw::WaitUntil([&] { return (file = root_.Read("/var/config.xml")).find("<plain x=\"a:b\">p</plain>") != std::string::npos; },
                10000);
  EXPECT_NE(std::string::npos, file.find("<plain x=\"a:b\">p</plain>")) << file;
}

TEST(DevMgrStart, MissingOrBrokenDefaultsEndOrch) {
  for (const char *defaults : {"", "<defaults><cfgtest></defaults>"}) {
    ConfigRoot &root = SharedConfigRoot(kTestConfig, defaults);
    ASSERT_TRUE(root.Start(ORCH_CFGPROBE_BIN, false));
    EXPECT_EQ(2, root.Wait(10000)) << defaults;
  }
}

uint32_t InProcessStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t InProcessStop(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPING;
  return 0;
}

// In-process: every transaction copy of a deleted instance is freed (the
// leak checker fails this test otherwise).
TEST(DevMgrInProcess, DeletedInstancesLeaveNoCopies) {
  ASSERT_TRUE(SharedConfigRoot().Made());
  OrchResetForTests();
  ConfigResetForTests();
  OrchAddToList(CreateDeviceOrch());
  OrchAddToList(CreateConfigOrch());
  Manager_s *mgr = OrchAllocate("cfgtest");
  mgr->StartInst = InProcessStart;
  mgr->StopInst = InProcessStop;
  OrchAddToList(mgr);
  for (const char *fixed : {"devmgr-0", "cfgmgr-0"}) {
    CreateInstance(fixed);
    ASSERT_EQ(0u, ExecuteStartInst(fixed));
  }
  UIKeyList_s answer = {nullptr, nullptr};
  auto cmd = [&](const char *inst, const char *key, const char *value) {
    return ExecuteCommandHandler(inst, &answer, key, value);
  };
  // Created and deleted before any commit.
  ASSERT_EQ(0u, cmd("devmgr-0", "create_inst", "cfgtest"));
  ASSERT_EQ(0u, cmd("devmgr-0", "delete_inst", "cfgtest-0"));
  // Created, committed, started, stopped (stopping) and deleted; a copy
  // opened while the deletion is pending goes with the instance.
  ASSERT_EQ(0u, cmd("devmgr-0", "create_inst", "cfgtest"));
  ASSERT_EQ(0u, cmd("cfgmgr-0", "commit", "cfgtest-0"));
  ASSERT_EQ(0u, cmd("devmgr-0", "start_inst", "cfgtest-0"));
  ASSERT_EQ(0u, cmd("cfgmgr-0", "begin_transaction", "cfgtest-0"));
  ASSERT_EQ(0u, cmd("devmgr-0", "stop_inst", "cfgtest-0"));
  ASSERT_EQ(0u, cmd("devmgr-0", "delete_inst", "cfgtest-0"));
  Instance_s *inst = nullptr;
  ASSERT_EQ(0u, FindInstanceById("cfgtest-0", &inst));
  inst->transaction = ConfigRead("config");
  ASSERT_NE(nullptr, inst->transaction);
  DecideDaemonRestart(inst);
  while (EMgrProcessNextEvent()) {
  }
  EXPECT_EQ(2u, FindInstanceById("cfgtest-0", &inst));
  EXPECT_EQ("devmgr-0:create_inst.cfgtest", std::string(answer.head->key));
  UIUtilsFreeKeys(&answer);

  FindInstanceById("cfgmgr-0", &inst);
  std::free(inst->private_data);
  DevMgrResetForTests();
  ConfigResetForTests();
  OrchResetForTests();
}

}  // namespace
