// The request tools run as programs against a "devmgr" endpoint of the
// test's own, which records what arrives and answers as each case says.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gw/testroot.h"
#include "msgclient.h"
#include "gw/testkill.h"

// Runs cli, get_config, set_config, devcall and echo_devmgr as child processes and checks their
// exit status, output and the requests they send. FakeDevmgr opens the "devmgr" endpoint and
// answers from a script on its own thread, while the Tools fixture spawns a program, waits for it
// and reads back its two output files. The link between both sides is the socket name, so at most
// one FakeDevmgr may live at a time, and it must exist before the tool starts. Ending its scope is
// how a test gets the case of no orch.
extern char **environ;

namespace {

using Item = std::tuple<int, std::string, std::string>;
using Items = std::vector<Item>;

// The items go out as UIKEY_RESPONSE keys in the order given here, and the status is sent as it
// stands, whatever the items are.
struct Reply {
  uint32_t status;
  std::vector<std::pair<std::string, std::string>> items;
};
using Replies = std::vector<Reply>;

// Answers every request with the next scripted reply (the last one repeats)
// and records the items of each request.
class FakeDevmgr {
 public:
  // The endpoint is open before the thread starts and before the constructor returns, so a tool
  // spawned afterwards finds it. EXPECT is used because a fatal assertion cannot return from a
  // constructor.
  explicit FakeDevmgr(std::vector<Reply> replies) : replies_(std::move(replies)) {
    EXPECT_EQ(CommOpen(&fd_, "devmgr"), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join must come before the close: Serve polls fd_ until it sees stop_, which takes up to
  // one poll timeout of 20 ms when idle. Closing also frees the name for the next FakeDevmgr.
  ~FakeDevmgr() {
    stop_ = true;
    thread_.join();
    CommClose(fd_, "devmgr");
  }
  // Returns a copy made under the lock, because Serve may append while the test is reading.
  std::vector<Items> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::string> sources() {
    std::lock_guard<std::mutex> l(mu_);
    return sources_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ again when no request comes; a
      // blocking wait would hang the destructor's join.
      if (poll(&p, 1, 20) != 1) continue;
      CommPacket_s rq;
      char sender[108], claimed[108];
      // A failed receive returns from Serve, so this endpoint answers nothing more and later
      // requests go without a reply.
      ASSERT_EQ(CommRecvPacketFrom(fd_, &rq, sender, sizeof sender), 0);
      // Clients are bound under the device root with the name they send.
      EXPECT_STREQ(sender, CommEndpointPath(claimed, sizeof claimed, rq.source));
      Items got;
      // A request without a key list, or with an empty one, is recorded as an empty Items rather
      // than skipped, so it still counts.
      for (UIKey_s *k = rq.keys ? rq.keys->head : nullptr; k; k = k->next) got.emplace_back(k->type, k->key, k->value);
      size_t n;
      {
        // Recording comes before the answer is sent. A tool that has ended after its answer
        // therefore has its request in the list already, and tests can check it without waiting.
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(got);
        sources_.push_back(rq.source);
        n = requests_.size();
      }
      // With two replies, requests 1, 2 and 3 take the indexes 0, 1 and 1. The script must hold at
      // least one reply, since an empty one would make the index wrap around.
      const Reply &r = replies_[std::min(n, replies_.size()) - 1];
      UIKeyList_s list = {nullptr, nullptr};
      for (auto &kv : r.items) UIUtilsAddKey(&list, UIKEY_RESPONSE, kv.first.c_str(), kv.second.c_str());
      CommPacket_s a;
      memset(&a, 0, sizeof a);
      // The answer repeats the request's sequence number and goes back to the name the request
      // gave as its source.
      a.sequence = rq.sequence;
      strcpy(a.source, "devmgr");
      memcpy(a.destination, rq.source, sizeof a.destination);
      a.status = r.status;
      // The packet only points at the local list, so the list is freed after the send, by itself.
      // CommFreePacket is for the received packet and the keys that came with it.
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
  std::vector<std::string> sources_;
  // Atomic because the destructor sets it and Serve reads it without holding mu_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One finished run: out and err are the whole text of its two streams, and code is -1 if it did
// not exit by itself.
struct Outcome {
  int code;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh fixture with its own device root. The output files have fixed names under
// root_, so two programs running at once need different values of root_, as the echo_devmgr test
// shows.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Starts a tool from GW_BIN_DIR and returns without waiting; args[0] is both the file name and
  // the program's argv[0]. The argv pointers lead into args, which only has to last until
  // posix_spawn returns.
  pid_t Spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string prog = std::string(GW_BIN_DIR) + "/" + args[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating on each start keeps text of an earlier run out of this run's Outcome.
    posix_spawn_file_actions_addopen(&fa, 1, (root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The child gets the test's own environment as it is at this moment, so a setenv or unsetenv
    // before the call reaches the tool.
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0) << prog;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome Wait(pid_t pid) {
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    // An exit status lies between 0 and 255, so -1 for a program ended by a signal can never match
    // an expected code.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ + "/out"), slurp(root_ + "/err")};
  }
  Outcome Tool(const std::vector<std::string> &args) { return Wait(Spawn(args)); }
  // A program outside the tools' folder (by absolute path).
  Outcome Program(const std::string &path, const std::vector<std::string> &args) {
    // The path itself becomes argv[0], and the caller passes only the arguments after it, unlike
    // Spawn, where the name is the first element.
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is empty, so a program that reads it gets end of file at once instead of
    // waiting on the terminal of the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ), 0) << path;
    posix_spawn_file_actions_destroy(&fa);
    return Wait(pid);
  }

  gw::TestRoot tmp_{"reqtools", {"/var/socks"}};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one is
  // read from it.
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
      // orch's statuses from 200 on share one exit status.
      {{"cli", "get", "x-0:y"}, {256, {{"x-0:y", "v"}}}, {UIKEY_GET, "x-0:y", ""}, 200, "x-0:y=v\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[2]);
    // A new endpoint for each case starts again at the first reply and with no recorded requests;
    // it closes at the end of the loop body, before the next case opens the name.
    FakeDevmgr devmgr(Replies{c.reply});
    Outcome r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A refusal may be followed by questions that explain it.
    ASSERT_FALSE(devmgr.requests().empty());
    EXPECT_EQ(devmgr.requests()[0], Items{c.sent});
    // Nameless clients use their process id.
    EXPECT_GT(atoi(devmgr.sources()[0].c_str()), 0) << devmgr.sources()[0];
    // Standard error must be empty exactly when the status is 0. The case with status 256
    // therefore prints its item and still has to report the refusal.
    EXPECT_EQ(r.err.empty(), c.code == 0) << r.err;
  }
}

// A refusal is one line naming orch's status and what it means; where the
// status alone does not tell, cli asks orch about the lock and the instance.
TEST_F(Tools, CliSaysWhatARefusalMeans) {
  // These are the two answers to the question whether the instance exists: one names x-0 as an
  // instance, the other succeeds but names none.
  const Reply listed = {0, {{"devmgr-0:x.inst0", "x-0"}}}, unlisted = {0, {}};
  struct Case {
    std::vector<std::string> args;
    Replies replies;
    int code;
    std::string says;
  };
  // The number of replies is part of each case. After status 1 the lock answer comes next: an
  // empty owner leads on to a third reply about the instance, while the owner "me" settles it
  // after two. Status 2 for commit or delete_inst has one reply, so cli must explain it without
  // asking anything.
  const Case cases[] = {
      {{"cli", "get", "x-0:y"}, {{5, {}}, listed}, 5, "status 5 (no transaction open"},
      {{"cli", "set", "x-0:y", "1"}, {{4, {}}, listed}, 4, "status 4 (the instance is stopping or stopped)"},
      {{"cli", "query", "x-0:y"}, {{3, {}}, listed}, 3, "status 3 (the instance is not running)"},
      {{"cli", "query", "x-0:y"}, {{2, {}}, unlisted}, 2, "status 2 (no such instance)"},
      {{"cli", "query", "x-0:y"}, {{1, {}}, {0, {{"msgmgr-0:LockOwner:", ""}}}, {1, {}}}, 1,
       "status 1 (no such manager)"},
      {{"cli", "query", "x-0:y"}, {{1, {}}, {0, {{"msgmgr-0:LockOwner:", ""}}}, listed}, 1,
       "status 1 (refused by x-0: unknown key or value)"},
      {{"cli", "query", "x-0:y"}, {{1, {}}, {0, {{"msgmgr-0:LockOwner:", "me"}, {"msgmgr-0:TimeOut:", "60000"}}}}, 1,
       "status 1 (the request lock is held by another client (me))"},
      {{"cli", "command", "cfgmgr-0:commit", "x-0"}, {{2, {}}}, 2, "status 2 (no transaction open)"},
      {{"cli", "command", "devmgr-0:delete_inst", "x-0"}, {{2, {}}}, 2, "status 2 (the instance is running"},
      {{"cli", "query", "x-0:y"}, {{65536, {{"x-0:y0", "a"}}}}, 200, "status 65536 (the answer did not fit"},
      // The handler's own words, when it gave them, without a question.
      {{"cli", "set", "x-0:y", "1"}, {{22, {{"x-0:a", "b"}, {COMM_REFUSAL_KEY, "not a boolean (0 or 1)"}}}}, 22,
       "status 22 (refused by x-0: not a boolean (0 or 1))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + std::to_string(c.replies[0].status));
    FakeDevmgr devmgr(c.replies);
    Outcome r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cli: orch refused " + c.args[1] + " " + c.args[2] + ": " + c.says), std::string::npos)
        << r.err;
    // Needed because the last reply repeats: a superfluous question would be answered like the one
    // before and show up nowhere else.
    EXPECT_EQ(devmgr.requests().size(), c.replies.size()) << "one question per reply";
    // The handler's words belong in the refusal line only; their key must not be printed among the
    // ordinary items.
    EXPECT_EQ(r.out.find(COMM_REFUSAL_KEY), std::string::npos) << r.out;
  }
}

TEST_F(Tools, CliHelpNamesAndLimits) {
  Outcome r = Tool({"cli", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  for (const char *text : {"usage: cli [-n NAME] TYPE INSTANCE:KEY [VALUE]", "Example session:", "201      usage error",
                           "cli -n me command msgmgr-0:lock"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  for (const char *tool : {"get_config", "set_config"}) {
    r = Tool({tool, "--help"});
    EXPECT_EQ(r.code, 0) << tool;
    EXPECT_NE(r.out.find(std::string("usage: ") + tool), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 usage error"), std::string::npos) << r.out;
  }

  // One name for several runs: lock and unlock come from one requester.
  {
    // This endpoint stays open for the whole block, so the final count covers the later runs that
    // must send nothing.
    FakeDevmgr devmgr(Replies{{0, {}}});
    EXPECT_EQ(Tool({"cli", "-n", "alice", "command", "msgmgr-0:lock", "60000"}).code, 0);
    EXPECT_EQ(Tool({"cli", "-n", "alice", "command", "msgmgr-0:unlock"}).code, 0);
    EXPECT_EQ(devmgr.sources(), (std::vector<std::string>{"alice", "alice"}));
    // A name a live process serves is not taken over.
    int held = -1;
    // The test process itself holds the name while cli runs, which makes it one served by a live
    // process.
    ASSERT_EQ(CommOpen(&held, "bob"), 0);
    r = Tool({"cli", "-n", "bob", "query", "x-0:y"});
    EXPECT_EQ(r.code, 202);
    EXPECT_NE(r.err.find("\"bob\" is taken"), std::string::npos) << r.err;
    CommClose(held, "bob");
    for (auto args : {std::vector<std::string>{"cli", "-n", "a/b", "query", "x-0:y"}, {"cli", "-n"},
                      {"cli", "query", "nocolon"}}) {
      r = Tool(args);
      EXPECT_EQ(r.code, 201);
      EXPECT_NE(r.err.find("usage: cli"), std::string::npos) << r.err;
    }
    // A value too big for a datagram is said so, and nothing is sent.
    const std::string big(40000, 'v');
    r = Tool({"cli", "set", "x-0:y", big});
    // The same condition has a different status in each tool: 209 in cli, 4 in set_config.
    EXPECT_EQ(r.code, 209);
    EXPECT_NE(r.err.find("does not fit in one datagram"), std::string::npos) << r.err;
    r = Tool({"set_config", "x-0:y", big});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("does not fit in one datagram"), std::string::npos) << r.err;
    // The two are lock and unlock. The taken name, the usage errors and both oversized values
    // added none.
    EXPECT_EQ(devmgr.requests().size(), 2u);
  }
  // No orch, or not even its socket folder (a reboot clears /var): the
  // words say so and name orch's socket, not the tool's own, with or
  // without a root.
  const std::string gone = ": orch is not answering (gateway restarting?): no orch at " + root_ +
                           "/var/socks/comm_devmgr.sock\n";
  // The block above has ended and closed the endpoint, so the socket folder is there but nobody
  // serves orch's name.
  r = Tool({"cli", "query", "x-0:y"});
  EXPECT_EQ(r.code, 205);
  EXPECT_EQ(r.err, "cli" + gone);
  // rmdir succeeds only on an empty folder, so this also shows that neither the tools nor the
  // closed endpoints left a socket behind.
  ASSERT_EQ(rmdir((root_ + "/var/socks").c_str()), 0);
  for (auto tool : {std::make_tuple("cli", std::vector<std::string>{"cli", "query", "x-0:y"}, 205),
                    std::make_tuple("get_config", std::vector<std::string>{"get_config", "x-0", "y"}, 3),
                    std::make_tuple("set_config", std::vector<std::string>{"set_config", "x-0", "y", "1"}, 3)}) {
    r = Tool(std::get<1>(tool));
    EXPECT_EQ(r.code, std::get<2>(tool));
    EXPECT_EQ(r.err, std::get<0>(tool) + gone);
  }
  ASSERT_EQ(mkdir((root_ + "/var/socks").c_str(), 0755), 0);
  // The tool inherits the variable from this process, so it is removed for one run only and put
  // back straight after, before the results are checked.
  std::string saved = getenv("GW_ROOT");
  unsetenv("GW_ROOT");
  r = Tool({"cli", "query", "x-0:y"});
  setenv("GW_ROOT", saved.c_str(), 1);
  EXPECT_EQ(r.code, 2);  // the status of every program refusing to run without a device root
  EXPECT_NE(r.err.find("/var/socks/comm_devmgr.sock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GW_ROOT is not set"), std::string::npos) << r.err;
}

TEST_F(Tools, CliRefusesBadUseAndReportsAMissingOrch) {
  {
    FakeDevmgr devmgr(Replies{{0, {}}});
    // In turn: an unknown type, a type that exists but cannot be sent as a request, a missing
    // item, and one argument too many.
    for (auto args : {std::vector<std::string>{"cli", "fetch", "x-0:y"}, {"cli", "response", "x-0:y"},
                      {"cli", "query"}, {"cli", "set", "x-0:y", "a", "b"}}) {
      Outcome r = Tool(args);
      EXPECT_EQ(r.code, 201);
      EXPECT_NE(r.err.find("usage: cli"), std::string::npos);
    }
    EXPECT_TRUE(devmgr.requests().empty());
  }
  Outcome r = Tool({"cli", "query", "demo-0:hello"});
  EXPECT_EQ(r.code, 205);
  EXPECT_NE(r.err.find("orch is not answering"), std::string::npos) << r.err;
}

TEST_F(Tools, GetConfigReadsOneKeyInATransaction) {
  // All three items travel in one request, so the transaction begins, reads and ends in a single
  // exchange.
  const Items sent = {{UIKEY_COMMAND, "cfgmgr-0:begin_transaction", "wireless_core-0"},
                      {UIKEY_GET, "wireless_core-0:enabled", ""},
                      {UIKEY_COMMAND, "cfgmgr-0:end_transaction", "wireless_core-0"}};
  {
    // The wanted key comes second, so a tool that printed the first item of the answer would fail.
    FakeDevmgr devmgr(Replies{{0, {{"wireless_core-0:other", "x"}, {"wireless_core-0:enabled", "1"}}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wireless_core-0:enabled\n1\n");
    // Comparing the whole list also proves that a successful read takes exactly one request.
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
    FakeDevmgr devmgr(Replies{{5, {}}, {0, {}}, {0, {{"devmgr-0:wireless_core.inst0", "wireless_core-0"}}}});
    Outcome r = Tool({"get_config", "wireless_core-0:enabled"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("get_config: orch refused get wireless_core-0:enabled: status 5 (no transaction open"),
              std::string::npos)
        << r.err;
    // Fatal, because the lines below index the first two requests. More may follow, as the
    // explanation can need questions of its own.
    ASSERT_GE(devmgr.requests().size(), 2u);
    EXPECT_EQ(devmgr.requests()[0], sent);
    EXPECT_EQ(devmgr.requests()[1], Items{sent[2]});
  }
  {
    // end_transaction answers 1 only for an instance that does not exist.
    FakeDevmgr devmgr(Replies{{1, {}}, {0, {{"msgmgr-0:LockOwner:", ""}}}, {1, {}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("status 1 (no such instance)"), std::string::npos) << r.err;
  }
  {
    FakeDevmgr devmgr(Replies{{0, {}}});
    Outcome r = Tool({"get_config", "wireless_core-0", "enabled"});
    EXPECT_EQ(r.code, 1) << "no value in the answer";
    EXPECT_NE(r.err.find("no value"), std::string::npos);
    // In turn: an instance name that is not valid, a single argument without a key, and a key left
    // empty after the colon.
    for (auto args : {std::vector<std::string>{"get_config", "Bad Inst", "enabled"},
                      {"get_config", "wireless_core-0"}, {"get_config", "wireless_core-0:"}}) {
      r = Tool(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
    // The one request is that of the first run; bad arguments are refused before anything is sent.
    EXPECT_EQ(devmgr.requests().size(), 1u);
  }
}

TEST_F(Tools, SetConfigWritesAndCommitsOneKey) {
  // Here commit stands between the set and the end, again in one request. The last element is
  // reused below as the separate end after a refusal.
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
    // The status covers the request as a whole, so after a refusal set_config cannot count on its
    // last item having run and must send end_transaction alone.
    FakeDevmgr devmgr(Replies{{2, {}}, {0, {}}});
    Outcome r = Tool({"set_config", "wireless_core-0:enabled", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("status 2"), std::string::npos) << r.err;
    ASSERT_GE(devmgr.requests().size(), 2u);
    EXPECT_EQ(devmgr.requests()[0], sent);
    EXPECT_EQ(devmgr.requests()[1], Items{sent[3]});
  }
  // No endpoint is open at this point, which gives status 3, apart from status 1 for a refusal.
  Outcome r = Tool({"set_config", "wireless_core-0", "enabled", "0"});
  EXPECT_EQ(r.code, 3) << "no orch";
  EXPECT_NE(r.err.find("orch is not answering"), std::string::npos) << r.err;
  // With two arguments the first is taken as INSTANCE:KEY and the second as the value. The first
  // has no colon, so this is a usage error and orch is never tried.
  r = Tool({"set_config", "wireless_core-0", "enabled"});
  EXPECT_EQ(r.code, 2);
}

// Each tool's exit status tells what happened, and --help lists them.
TEST_F(Tools, ExitCodesAndHelp) {
  const std::string big(40000, 'v');
  // A status is unsigned in the packet, so minus_one is the bit pattern of -1. The tools must show
  // it as -1 and cli must exit with 200.
  const Reply any_ok = {0, {{"x-0:k", "v"}}}, refused = {1, {}}, minus_one = {0xFFFFFFFFu, {}},
              said = {22, {{COMM_REFUSAL_KEY, "not a boolean (0 or 1)"}}};
  struct Case {
    std::string prog;  // "devcall": by its path, with the script below
    std::vector<std::string> args;
    std::string script;
    // Points at the replies declared above, which outlive the table; one reply serves every
    // request of the case.
    const Reply *reply;  // nullptr: no orch
    int code;
    std::string out, err;  // texts each must hold
  };
  const Case cases[] = {
      {"devcall", {"--help"}, "", nullptr, 0, "usage: devcall [SCRIPT]", ""},
      {"devcall", {"--help"}, "", nullptr, 0, "3  a name was not found (\"UNKNOWN SYMBOL\")", ""},
      {"devcall", {}, "text dev_ktp_request_char#get#x-0#k get\n", &any_ok, 0,
       "dev_ktp_request_char#get#x-0#k = 0 value = \"v\"", ""},
      {"devcall", {}, "text dev_ktp_request_char#get#x-0#k get\n", &refused, 1,
       "dev_ktp_request_char#get#x-0#k = -1", ""},
      // A failure does not stop the script; a later success does not hide it.
      {"devcall", {}, "cmd dev_ktp_send_cmd x-0 k\ntext dev_ret_empty_str get\n", &refused, 1,
       "dev_ret_empty_str = 0", ""},
      {"devcall", {}, "text no_such_function get\ntext dev_ret_empty_str get\n", &any_ok, 3,
       "lookup no_such_function: UNKNOWN SYMBOL", ""},
      {"devcall", {}, "fetch x\n", &any_ok, 2, "unknown line: fetch", ""},
      {"devcall", {"/no/such/script"}, "", nullptr, 2, "", "devcall: cannot read /no/such/script"},
      {"set_config", {"--help"}, "", nullptr, 0, "4 the request does not fit", ""},
      {"set_config", {"x-0:y", big}, "", &any_ok, 4, "", "does not fit in one datagram"},
      {"set_config", {"x-0:y", "1"}, "", nullptr, 3, "", "set_config: orch is not answering (gateway restarting?)"},
      {"set_config", {"x-0:y", "7"}, "", &said, 1, "",
       "set_config: orch refused set x-0:y: status 22 (refused by x-0: not a boolean (0 or 1))\n"},
      {"get_config", {"--help"}, "", nullptr, 0, "4 the\n  request does not fit", ""},
      {"get_config", {"x-0", big}, "", &any_ok, 4, "", "does not fit in one datagram"},
      {"cli", {"--help"}, "", nullptr, 0, "or a negative one", ""},
      {"cli", {"query", "wan-0:status"}, "", &minus_one, 200, "", "cli: orch refused query wan-0:status: status -1 ("},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prog + " " + (c.args.empty() ? c.script : c.args[0].substr(0, 40)));
    // Held by pointer so that a case without a reply has no endpoint at all. It is destroyed at
    // the end of each round, so no case sees the one before it.
    std::unique_ptr<FakeDevmgr> devmgr;
    if (c.reply) devmgr.reset(new FakeDevmgr(Replies{*c.reply}));
    Outcome r;
    if (c.prog == "devcall") {
      std::vector<std::string> args = c.args;
      if (!c.script.empty()) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before devcall starts.
        std::ofstream(root_ + "/script") << c.script;
        args.push_back(root_ + "/script");
      }
      r = Program(DEVCALL_BIN, args);
    } else {
      std::vector<std::string> args = {c.prog};
      args.insert(args.end(), c.args.begin(), c.args.end());
      r = Tool(args);
    }
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // An empty expected text is found at position 0 and so passes: in the table it means that this
    // stream is not checked.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    }
    // 4294967295 is -1 read as an unsigned 32-bit number; no message may show it in that form.
    EXPECT_EQ(r.err.find("4294967295"), std::string::npos) << r.err;
  }
}

TEST_F(Tools, EchoDevmgrAnswersUntilStopped) {
  // Runs in the background during the whole test, with its output in the files under the present
  // root_.
  pid_t echo = Spawn({"echo_devmgr"});
  std::string sock = root_ + "/var/socks/comm_devmgr.sock";
  // Waits up to 200 times 10 ms, about two seconds, for the socket to appear, since Spawn returns
  // before the program is ready.
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(sock));
  // Outputs of the two programs must not share files.
  std::string saved_root = root_;
  // This moves only the output files. The tools get their device root from the environment, which
  // is unchanged, and sock was built before the move.
  root_ += "/cli";
  std::filesystem::create_directories(root_);
  Outcome r = Tool({"cli", "query", "demo-0:hello", "world"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "demo-0:hello=world\n");
  r = Tool({"set_config", "demo-0", "greeting", "hi"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Must be restored before Wait, which reads the output files under root_; otherwise the result
  // would show the text of set_config instead of echo_devmgr.
  root_ = saved_root;
  gw::SignalChild(echo, SIGTERM);
  r = Wait(echo);
  // Status 0 shows that the program handled SIGTERM and ended by itself; being killed by it would
  // give -1.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
