// Whole sessions of agent-devstub against the scripted ACS: the start-up
// events and what the device layer is told, the wire form of every POST,
// chunked and split answers, the end-of-session save and apply, and the
// session lock held until the session ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

#include "session_rig.h"

namespace {

using namespace sessionrig;

const char kDefault[] = "[]";

// Fresh roots for cases run side by side (agenttest::SideBySide).
struct Roots : std::vector<std::unique_ptr<AgentRoot>> {
  explicit Roots(size_t n) {
    for (size_t i = 0; i < n; i++) {
      push_back(std::make_unique<AgentRoot>("agentsession"));
      EXPECT_TRUE(back()->ok());
    }
  }
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agenttest::OwnNamespaces());
    ASSERT_TRUE(root.ok());
  }
  AgentRoot root{"agentsession"};
};

TEST_F(Sessions, StartUpEventsAndTheDeviceLayer) {
  struct {
    const char *install;
    std::vector<std::string> events;
    bool firstusedate;  // looked up (the test layer has no function for it)
    const char *flag_call;
  } cases[] = {
      {"0", {"0 BOOTSTRAP", "1 BOOT"}, false, "stub_bootflag"},
      {"1", {"1 BOOT"}, true, "stub_bootflag"},
      {"4", {"4 VALUE CHANGE"}, false, nullptr},
  };
  Roots roots(3);
  std::vector<std::function<void()>> runs;
  for (size_t i = 0; i < 3; i++) runs.push_back([&, i] {
    const auto &c = cases[i];
    const AgentRoot &root = *roots[i];
    SCOPED_TRACE(c.install);
    Settings(root, 0, 0);
    root.Stub("result/stub_install", c.install);
    Acs acs(root, kDefault);
    ASSERT_TRUE(acs.ready());
    Agent a(root);
    a.Start();
    ASSERT_TRUE(acs.WaitRequests(2, 30000)) << acs.Log() << a.Err();
    // The session ends after the empty POST is answered.
    ASSERT_TRUE(agenttest::WaitFor([&] { return acs.Log().find("closed") != std::string::npos; }));
    std::vector<Req> reqs = acs.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "Inform");
    EXPECT_EQ(Events(reqs[0].body), c.events);
    EXPECT_EQ(reqs[1].length, 0u);
    for (const Req &r : reqs) CheckPost(root, r);
    if (c.flag_call) {
      ASSERT_TRUE(agenttest::WaitFor([&] { return root.Calls().find(c.flag_call) != std::string::npos; }));
    }
    a.Stop();
    std::string calls = root.Calls();
    size_t boot = calls.find("stub_bootflag");
    if (c.flag_call) {
      EXPECT_EQ(calls.find("stub_bootflag", boot + 1), std::string::npos) << calls;
    }
    EXPECT_EQ(calls.find("stub_bootstrapflag"), std::string::npos);
    EXPECT_EQ(calls.find("stub_saveconfig"), std::string::npos);
    EXPECT_EQ(calls.find("stub_applycmd"), std::string::npos);
    std::string err = a.Err();
    EXPECT_EQ(err.find("UNKNOWN SYMBOL") != std::string::npos, c.firstusedate) << err;
  });
  agenttest::SideBySide(runs);
}

TEST_F(Sessions, ChunkedAndSplitAnswersAndTheEndOfSessionSave) {
  const char *kinds[] = {"\"chunked\": true", "\"split\": 1"};
  Roots roots(2);
  std::vector<std::function<void()>> runs;
  for (size_t i = 0; i < 2; i++) runs.push_back([&, i] {
    const char *kind = kinds[i];
    const AgentRoot &root = *roots[i];
    SCOPED_TRACE(kind);
    Settings(root, 0, 0);
    root.Stub("set_performed", "1");
    std::string script = std::string("[[{\"expect\": \"Inform\"}, {\"inform_response\": 1, ") + kind +
                         "}, {\"expect\": \"\"}, {\"empty\": 204}, {\"close\": true}]]";
    Acs acs(root, script);
    ASSERT_TRUE(acs.ready());
    Agent a(root);
    a.Start();
    ASSERT_TRUE(acs.WaitRequests(2, 30000)) << acs.Log() << a.Err();
    ASSERT_TRUE(agenttest::WaitFor([&] { return root.Calls().find("stub_applycmd") != std::string::npos; }))
        << root.Calls();
    std::vector<Req> reqs = acs.Requests();
    ASSERT_EQ(reqs.size(), 2u);  // the InformResponse was processed once
    EXPECT_EQ(reqs[1].length, 0u);
    EXPECT_EQ(acs.Log().find("error"), std::string::npos) << acs.Log();
    std::string calls = root.Calls();
    EXPECT_LT(calls.find("stub_saveconfig"), calls.find("stub_applycmd"));
    EXPECT_NE(calls.find("stub_bootflag"), std::string::npos);
    a.Stop();
  });
  agenttest::SideBySide(runs);
}

// tr069-0 stops agent for a restart only once it holds the session lock:
// agent holds it through a session and gives it back at the end.
TEST_F(Sessions, TheSessionLockIsHeldUntilTheSessionEnds) {
  std::filesystem::create_directories(root.Path("/var/run"));
  Settings(root, 0, 0);
  root.Stub("set_performed", "1");
  const std::string go = root.Path("/tmp/go");
  Acs acs(root, "[[{\"expect\": \"Inform\"}, {\"inform_response\": 1}, {\"expect\": \"\"}, {\"until\": " + Json(go) +
                    "}, {\"empty\": 204}, {\"close\": true}]]");
  ASSERT_TRUE(acs.ready());
  int fd = open(root.Path("/var/run/agent_session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Agent a(root);
  a.Start();
  ASSERT_TRUE(acs.WaitRequests(2, 30000)) << acs.Log() << a.Err();
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is free during the session";
  agenttest::WriteFile(go, "");
  EXPECT_TRUE(agenttest::WaitFor([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; })) << root.Calls();
  EXPECT_NE(root.Calls().find("stub_applycmd"), std::string::npos) << root.Calls();
  close(fd);
  a.Stop();
}

}  // namespace
