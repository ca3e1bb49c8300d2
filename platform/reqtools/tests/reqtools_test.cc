// The request tools run as programs against a "devmgr" endpoint of the
// test's own, which records what arrives and answers as each case says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gw/testroot.h"
#include "msgclient.h"

extern char **environ;

namespace {

using Item = std::tuple<int, std::string, std::string>;
using Items = std::vector<Item>;

struct Reply {
  uint32_t status;
  std::vector<std::pair<std::string, std::string>> items;
};
using Replies = std::vector<Reply>;

// Answers every request with the next scripted reply (the last one repeats)
// and records the items of each request.
class FakeDevmgr {
 public:
  explicit FakeDevmgr(std::vector<Reply> replies) : replies_(std::move(replies)) {
    EXPECT_EQ(CommOpen(&fd_, "devmgr"), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDevmgr() {
    stop_ = true;
    thread_.join();
    CommClose(fd_, "devmgr");
  }
  std::vector<Items> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      CommPacket_s rq;
      char sender[108], claimed[108];
      ASSERT_EQ(CommRecvPacketFrom(fd_, &rq, sender, sizeof sender), 0);
      // Nameless clients use their process id, bound under the device root.
      EXPECT_GT(atoi(rq.source), 0) << rq.source;
      EXPECT_STREQ(sender, CommEndpointPath(claimed, sizeof claimed, rq.source));
      Items got;
      for (UIKey_s *k = rq.keys ? rq.keys->head : nullptr; k; k = k->next) got.emplace_back(k->type, k->key, k->value);
      size_t n;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(got);
        n = requests_.size();
      }
      const Reply &r = replies_[std::min(n, replies_.size()) - 1];
      UIKeyList_s list = {nullptr, nullptr};
      for (auto &kv : r.items) UIUtilsAddKey(&list, UIKEY_RESPONSE, kv.first.c_str(), kv.second.c_str());
      CommPacket_s a;
      memset(&a, 0, sizeof a);
      a.sequence = rq.sequence;
      strcpy(a.source, "devmgr");
      memcpy(a.destination, rq.source, sizeof a.destination);
      a.status = r.status;
      a.keys = &list;
      EXPECT_EQ(CommSendPacket(fd_, &a), 0);
      UIUtilsFreeKeys(&list);
      CommFreePacket(&rq);
    }
  }
  int fd_ = -1;
  std::vector<Reply> replies_;
  std::mutex mu_;
  std::vector<Items> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Outcome {
  int code;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  pid_t Spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string prog = std::string(GW_BIN_DIR) + "/" + args[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0) << prog;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome Wait(pid_t pid) {
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ + "/out"), slurp(root_ + "/err")};
  }
  Outcome Tool(const std::vector<std::string> &args) { return Wait(Spawn(args)); }

  gw::TestRoot tmp_{"reqtools", {"/var/socks"}};
  std::string root_ = tmp_.path();  // where the tools under test keep their output
};

TEST_F(Tools, CliSendsOneItemAndPrintsTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    Reply reply;
    Item sent;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"cli", "query", "demo-0:hello", "world"},
       {0, {{"demo-0:hello", "world"}, {"demo-0:empty", ""}}},
       {UIKEY_QUERY, "demo-0:hello", "world"},
       0,
       "demo-0:hello=world\ndemo-0:empty=\n"},
      {{"cli", "command", "cfgmgr-0:begin_transaction", "tr143-0"}, {0, {}}, {UIKEY_COMMAND, "cfgmgr-0:begin_transaction", "tr143-0"}, 0, ""},
      {{"cli", "set", "tr143-0:Download.DiagnosticsState", "Completed"}, {0, {}}, {UIKEY_SET, "tr143-0:Download.DiagnosticsState", "Completed"}, 0, ""},
      {{"cli", "command", "tr143-0:transfer_complete"}, {3, {}}, {UIKEY_COMMAND, "tr143-0:transfer_complete", ""}, 3, ""},
      {{"cli", "get", "x-0:y"}, {256, {{"x-0:y", "v"}}}, {UIKEY_GET, "x-0:y", ""}, 255, "x-0:y=v\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[2]);
    FakeDevmgr devmgr(Replies{c.reply});
    Outcome r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(devmgr.requests(), std::vector<Items>{{c.sent}});
  }
}

TEST_F(Tools, CliRefusesBadUseAndReportsAMissingOrch) {
  {
    FakeDevmgr devmgr(Replies{{0, {}}});
    for (auto args : {std::vector<std::string>{"cli", "fetch", "x-0:y"}, {"cli", "response", "x-0:y"},
                      {"cli", "query"}, {"cli", "set", "x-0:y", "a", "b"}}) {
      Outcome r = Tool(args);
      EXPECT_EQ(r.code, 255);
      EXPECT_NE(r.err.find("usage: cli"), std::string::npos);
    }
    EXPECT_TRUE(devmgr.requests().empty());
  }
  Outcome r = Tool({"cli", "query", "demo-0:hello"});
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("cannot send"), std::string::npos) << r.err;
}

TEST_F(Tools, GetConfigReadsOneKeyInATransaction) {
  const Items sent = {{UIKEY_COMMAND, "cfgmgr-0:begin_transaction", "wireless_core-0"},
                      {UIKEY_GET, "wireless_core-0:enabled", ""},
                      {UIKEY_COMMAND, "cfgmgr-0:end_transaction", "wireless_core-0"}};
  {
    FakeDevmgr devmgr(Replies{{0, {{"wireless_core-0:other", "x"}, {"wireless_core-0:enabled", "1"}}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wireless_core-0:enabled\n1\n");
    EXPECT_EQ(devmgr.requests(), std::vector<Items>{sent});
  }
  {
    // The logger answers its get key "count" as "settings.count".
    FakeDevmgr devmgr(Replies{{0, {{"logger-0:settings.count", "42"}}}});
    Outcome r = Tool({"get_config", "logger-0", "count"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "logger-0:count\n42\n");
  }
  {
    // A refused get leaves the copy open in orch: it is ended separately.
    FakeDevmgr devmgr(Replies{{5, {}}, {0, {}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("status 5"), std::string::npos) << r.err;
    EXPECT_EQ(devmgr.requests(), (std::vector<Items>{sent, {sent[2]}}));
  }
  {
    FakeDevmgr devmgr(Replies{{0, {}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 1) << "no value in the answer";
    EXPECT_NE(r.err.find("no value"), std::string::npos);
    for (auto args : {std::vector<std::string>{"get_config", "Bad Inst", "enabled"},
                      {"get_config", "wireless_core-0"}}) {
      r = Tool(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
    EXPECT_EQ(devmgr.requests().size(), 1u);
  }
}

TEST_F(Tools, SetConfigWritesAndCommitsOneKey) {
  const Items sent = {{UIKEY_COMMAND, "cfgmgr-0:begin_transaction", "wireless_core-0"},
                      {UIKEY_SET, "wireless_core-0:enabled", "0"},
                      {UIKEY_COMMAND, "cfgmgr-0:commit", "wireless_core-0"},
                      {UIKEY_COMMAND, "cfgmgr-0:end_transaction", "wireless_core-0"}};
  {
    FakeDevmgr devmgr(Replies{{0, {}}});
    Outcome r = Tool({"set_config", "wireless_core-0", "enabled", "0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(devmgr.requests(), std::vector<Items>{sent});
  }
  {
    FakeDevmgr devmgr(Replies{{2, {}}, {0, {}}});
    Outcome r = Tool({"set_config", "wireless_core-0", "enabled", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("status 2"), std::string::npos) << r.err;
    EXPECT_EQ(devmgr.requests(), (std::vector<Items>{sent, {sent[3]}}));
  }
  Outcome r = Tool({"set_config", "wireless_core-0", "enabled", "0"});
  EXPECT_EQ(r.code, 1) << "no orch";
  EXPECT_FALSE(r.err.empty());
}

TEST_F(Tools, EchoDevmgrAnswersUntilStopped) {
  pid_t echo = Spawn({"echo_devmgr"});
  std::string sock = root_ + "/var/socks/comm_devmgr.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(sock));
  // Outputs of the two programs must not share files.
  std::string saved_root = root_;
  root_ += "/cli";
  std::filesystem::create_directories(root_);
  Outcome r = Tool({"cli", "query", "demo-0:hello", "world"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "demo-0:hello=world\n");
  r = Tool({"set_config", "demo-0", "greeting", "hi"});
  EXPECT_EQ(r.code, 0) << r.err;
  root_ = saved_root;
  kill(echo, SIGTERM);
  r = Wait(echo);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
