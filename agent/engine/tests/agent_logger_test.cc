// The engine's logger in this process: outputs, rotation, a rotation that
// cannot rename, remote syslog lines and the settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <regex>

#include "agent_test.h"
#include "logger.h"
#include "settings.h"

extern int init_conf_path();

namespace {

using agenttest::ReadFile;

// The test root and the initialised logger are shared by the whole suite, and the logger's
// settings are globals. cpe.log is not emptied between tests, so tests that look for new text note
// its size first and read from there.
class Logger : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new gw::TestRoot("agentlog", {"/etc/tr069", "/var/tr069", "/tmp"});
    // Both directories are set before the two init calls, which run in this order and must each
    // return 0.
    snprintf(conf_dir, sizeof conf_dir, "/etc/tr069/");
    snprintf(log_dir, sizeof log_dir, "/var/tr069/");
    ASSERT_EQ(init_conf_path(), 0);
    ASSERT_EQ(init_logger(), 0);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Puts back the settings that tests change, apart from log_ip, which the syslog tests set
  // themselves. The backup goes too: one left over would make the rotation test take its first
  // message for the one that rotated. remove_all is used because one test makes a directory of
  // that name.
  void SetUp() override {
    def_level = 4;
    log_out_mode = 1;
    log_size = 30;
    log_module = 0;
    std::filesystem::remove_all(Path("/var/tr069/cpe.log.bak"));
  }
  static std::string Path(const std::string &p) { return root_->path() + p; }
  static std::string Log() { return ReadFile(Path("/var/tr069/cpe.log")); }

  // Runs f with stderr going to a file; returns what was written there.
  static std::string Stderr(const std::function<void()> &f) {
    std::string file = Path("/tmp/stderr");
    // Text still buffered from before belongs to the real stderr, so it is flushed before
    // descriptor 2 is redirected.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    f();
    // Flushed while descriptor 2 still points to the file; otherwise buffered output of f would
    // land on the restored stderr and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return ReadFile(file);
  }

  // A socket on the remote syslog port of 127.0.0.1 (this test's own
  // network namespace); -1 when it cannot be had.
  static int SyslogReceiver() {
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    // Ports below 1024 normally need a privilege to bind, which is one way to end up with -1.
    a.sin_port = htons(514);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(rx);
      rx = -1;
    }
    return rx;
  }

  static gw::TestRoot *root_;
};
gw::TestRoot *Logger::root_;

std::string Hundred(int i) { return std::to_string(i) + ":" + std::string(90, 'x'); }

TEST_F(Logger, RotationStartsANewFileWithTheMessageThatRotated) {
  log_size = 1;
  bool rotated = false;
  // Forty messages are more than enough: each holds at least 92 characters of text, so together
  // they pass 3600 bytes, while the limit is 1024.
  for (int i = 0; i < 40 && !rotated; i++) {
    // Read before each call, so when the backup appears this is the log as it stood just before
    // the rotating message. The backup must equal it, and the new file must hold that message
    // alone.
    std::string before = Log();
    ASSERT_EQ(logger(KIND_INFO, "src", 1, "fn", "%s\n", Hundred(i).c_str()), 0);
    if (std::filesystem::exists(Path("/var/tr069/cpe.log.bak"))) {
      rotated = true;
      EXPECT_GT(before.size(), 1024u);
      EXPECT_EQ(ReadFile(Path("/var/tr069/cpe.log.bak")), before);
      std::vector<std::string> lines = agenttest::Lines(Log());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("src[1](Thread:"), std::string::npos);
      EXPECT_NE(lines[0].find(Hundred(i)), std::string::npos);
    }
  }
  EXPECT_TRUE(rotated);
}

TEST_F(Logger, FailedRenameKeepsWritingAndRetries) {
  log_size = 1;
  log_out_mode = 2;
  // A directory in the backup's place makes the rename fail, and the file inside keeps a plain
  // rmdir from clearing it away.
  std::filesystem::create_directories(Path("/var/tr069/cpe.log.bak"));
  agenttest::WriteFile(Path("/var/tr069/cpe.log.bak/keep"), "x");
  // The size is tested before each message, so these calls all start at 1024 bytes or less and
  // return 0. The loop ends with the file over the limit, and the next message is due to rotate.
  for (int i = 0; Log().size() <= 1024; i++) ASSERT_EQ(logger(KIND_INFO, "src", 2, "fn", "%s\n", Hundred(i).c_str()), 0);
  size_t size = Log().size();
  std::string err = Stderr([] {
    // The -1 reports the failed rotation, not a lost message: the checks below find the text both
    // on stderr and in the log.
    for (int i = 0; i < 5; i++) EXPECT_EQ(logger(KIND_ERR, "src", 3, "fn", "still here %d\n", i), -1);
  });
  EXPECT_EQ(agenttest::Lines(err).size(), 5u);
  EXPECT_NE(err.find("still here 4"), std::string::npos);
  EXPECT_GT(Log().size(), size);
  EXPECT_NE(Log().find("still here 4"), std::string::npos);
  // Once the way is free, the next message rotates.
  std::filesystem::remove_all(Path("/var/tr069/cpe.log.bak"));
  Stderr([] { EXPECT_EQ(logger(KIND_ERR, "src", 4, "fn", "after\n"), 0); });
  EXPECT_NE(ReadFile(Path("/var/tr069/cpe.log.bak")).find("still here 4"), std::string::npos);
  EXPECT_EQ(agenttest::Lines(Log()).size(), 1u);
}

TEST_F(Logger, ModesChooseTheOutputs) {
  struct Case {
    int mode;
    // Mode 0 is stderr, 1 the file and 2 both; values outside the known modes write to neither.
    // Mode 3, remote syslog, has tests of its own.
    bool to_stderr, to_file;
  } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {7, false, false}, {-1, false, false}};
  for (const Case &c : cases) {
    log_out_mode = c.mode;
    // Only text added after this point is searched. That relies on no rotation in between, since
    // substr throws if the file has become shorter than the offset; log_size is 30 here.
    size_t before = Log().size();
    std::string msg = "mode " + std::to_string(c.mode) + " message";
    std::string err = Stderr([&] { logger(KIND_INFO, "src", 5, "fn", "%s\n", msg.c_str()); });
    EXPECT_EQ(err.find(msg) != std::string::npos, c.to_stderr) << c.mode;
    EXPECT_EQ(Log().substr(before).find(msg) != std::string::npos, c.to_file) << c.mode;
  }
  log_out_mode = 0;
  std::string err = Stderr([] { logger(KIND_INFO, "qbuf", 42, "get", "a %s\n", "b"); });
  // regex_match has to cover the whole output, so nothing may stand before the date or after the
  // newline. The Thread field is expected to hold the process id.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4},qbuf\[42\]\(Thread:)" +
                                               std::to_string(getpid()) + R"(\)\(get\): a b\n)")))
      << err;
}

TEST_F(Logger, RemoteSyslogLines) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  int rx = SyslogReceiver();
  ASSERT_GE(rx, 0);
  log_out_mode = 3;
  snprintf(log_ip, sizeof log_ip, "127.0.0.1");
  auto next = [&]() {
    // Larger than any UDP datagram over IPv4, so a message is never cut short by the buffer.
    std::string buf(70000, '\0');
    ssize_t n = recv(rx, &buf[0], buf.size(), MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : buf.substr(0, static_cast<size_t>(n));
  };
  size_t before = Log().size();
  logger(KIND_ERR, "src", 7, "fn", "hello %d\n", 5);
  std::string first = next();
  // The message ends in a newline and the line gets another, hence two at the end. The 60000
  // character message below has none of its own and ends in one.
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\w{3} [ \d]\d \d\d:\d\d:\d\d:QUELMAR_RMTX\tAGENT\t\(QM_TR069\)err\t:src\[7\]\(fn\):  hello 5\n\n)")))
      << first;
  logger(KIND_DEBUG, "src", 8, "fn", "%s", std::string(60000, 'z').c_str());
  std::string big = next();
  // The length is worked out from a sample line: every timestamp takes the same 15 characters, so
  // its date does not matter. The full 60000 characters must arrive uncut.
  EXPECT_EQ(big.size(), 60000u + std::string("Jan  1 00:00:00:QUELMAR_RMTX\tAGENT\t(QM_TR069)debug\t:src[8](fn):  \n").size());
  EXPECT_EQ(big.find('\0'), std::string::npos);
  // 300 is too large for an IPv4 octet, so there is no address to send to. The message must not
  // turn up in the file either, whose size has to be unchanged after all three calls.
  snprintf(log_ip, sizeof log_ip, "300.1.1.1");
  logger(KIND_ERR, "src", 9, "fn", "not sent\n");
  EXPECT_EQ(next(), "<none>");
  EXPECT_EQ(Log().size(), before);
  close(rx);
}

// A URL's user and password never reach an output, whatever the kind of
// the message and wherever the mode sends it.
TEST_F(Logger, UrlCredentialsMaskedOnEveryLevelAndPath) {
  ASSERT_TRUE(agenttest::OwnNamespaces());
  int rx = SyslogReceiver();
  ASSERT_GE(rx, 0);
  snprintf(log_ip, sizeof log_ip, "127.0.0.1");
  for (int mode = 0; mode <= 3; mode++) {
    for (int kind = KIND_EMERG; kind <= KIND_DEBUG; kind++) {
      log_out_mode = mode;
      size_t before = Log().size();
      std::string err = Stderr([&] { logger(kind, "src", 10, "fn", "get %s and %s\n", "http://u:p@host/", "x"); });
      std::string buf(4096, '\0');
      ssize_t n = recv(rx, &buf[0], buf.size(), MSG_DONTWAIT);
      std::string outputs[] = {err, Log().substr(before), n > 0 ? buf.substr(0, size_t(n)) : std::string()};
      // In the order of outputs: stderr, file, syslog. Mode 2, for example, gives true, true,
      // false.
      bool expected[] = {mode == 0 || mode == 2, mode == 1 || mode == 2, mode == 3};
      for (int o = 0; o < 3; o++) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " kind " + std::to_string(kind) + " output " +
                     std::to_string(o));
        EXPECT_EQ(outputs[o].find("get http://***@host/ and x\n") != std::string::npos, expected[o]) << outputs[o];
        EXPECT_EQ(outputs[o].find("u:p"), std::string::npos) << outputs[o];
      }
    }
  }
  close(rx);
}

TEST_F(Logger, CallSiteFilter) {
  struct Case {
    int level, module, kind, site;
    // Level 3 lets errors and info through but not debug, and level 0 holds back even errors.
    // Module 0 does not filter; with module 7, a debug message from MOD_EVENT passes while errors
    // from MOD_INIT and MOD_NONE do not.
    bool shown;
  } cases[] = {
      {3, 0, KIND_ERR, MOD_INIT, true},   {3, 0, KIND_INFO, MOD_INIT, true},   {3, 0, KIND_DEBUG, MOD_INIT, false},
      {0, 0, KIND_ERR, MOD_INIT, false},  {4, 7, KIND_DEBUG, MOD_EVENT, true}, {4, 7, KIND_ERR, MOD_INIT, false},
      {4, 7, KIND_ERR, MOD_NONE, false},  {4, 0, KIND_ERR, MOD_NONE, true},
  };
  for (const Case &c : cases) {
    def_level = c.level;
    log_module = c.module;
    EXPECT_EQ(log_wanted(c.kind, c.site), c.shown) << c.level << " " << c.module << " " << c.kind << " " << c.site;
  }
}

TEST_F(Logger, SetLoggerKeepsTheSizeForZero) {
  log_size = 17;
  // The arguments are level, mode, size and module. A size of 0 leaves the 17 in place, while the
  // other three are taken as given; the 40 in the second call does replace it.
  set_logger(2, 1, 0, 5);
  EXPECT_EQ(def_level.load(), 2);
  EXPECT_EQ(log_out_mode.load(), 1);
  EXPECT_EQ(log_module.load(), 5);
  EXPECT_EQ(log_size.load(), 17);
  set_logger(3, 1, 40, 0);
  EXPECT_EQ(log_size.load(), 40);
  // The line reports the values after the change, and mode 1 is what brings it into cpe.log.
  EXPECT_NE(Log().find("after modified parameter value\nlevel=3 mode=1 log_size= 40 module=0\n"), std::string::npos);
}

}  // namespace
