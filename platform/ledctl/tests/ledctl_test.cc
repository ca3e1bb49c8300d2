// ledctl run as the scripts run it, each test in its own device root.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gw/testroot.h"

namespace {

// Runs the built ledctl as a child process against a temporary device root and checks its exit
// status, output and files. Each call of run() is a new process, so what one command leaves for
// the next, such as a lit LED, passes through files under that root; file() reads such files back.
class Ledctl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // Runs ledctl with an argument vector; answers its exit status and output.
  int run(std::vector<std::string> args, std::string *out = nullptr) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      setenv("GW_ROOT", root_.c_str(), 1);
      std::vector<char *> argv;
      std::string prog = std::string(GW_BIN_DIR) + "/ledctl";
      argv.push_back(prog.data());
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    // The parent's copy of the write end has to be closed first, or the read loop would never see
    // the end of the output.
    close(pipefd[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
    close(pipefd[0]);
    int st = 0;
    // Waits only after the output is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string file(const std::string &rel) {
    std::ifstream in(root_ + rel);
    std::string s;
    // With NUL as the delimiter the whole text comes in one call; a missing file gives an empty
    // string.
    std::getline(in, s, '\0');
    return s;
  }
  gw::TestRoot tmp_{"ledctl_test"};
  // Has to stay below tmp_: members are initialised in the order of declaration, and the path
  // comes from it.
  const std::string root_ = tmp_.path();
};

TEST_F(Ledctl, CommandsActAndAreLogged) {
  std::string out;
  EXPECT_EQ(run({"blinkon", "power"}), 0);
  EXPECT_EQ(run({"state", "power"}, &out), 0);
  EXPECT_NE(out.find("blinking"), std::string::npos) << out;
  EXPECT_EQ(run({"on", "internet", "blue"}), 0);
  EXPECT_EQ(run({"state", "2"}, &out), 0);
  EXPECT_EQ(out, "lit\n");
  EXPECT_EQ(run({"interval", "wps", "250", "250"}), 0);
  EXPECT_EQ(run({"blinkoff", "wps"}), 0);
  EXPECT_EQ(run({"off", "internet"}), 0);
  EXPECT_EQ(run({"state", "internet"}, &out), 0);
  EXPECT_EQ(out, "dark\n");
  // The three state queries are absent, as ledctl does not log them.
  EXPECT_EQ(file("/var/log/ledctl.log"),
            "blinkon power\non internet blue\ninterval wps 250 250\nblinkoff wps\noff internet\n");
}

TEST_F(Ledctl, ButtonsAndRefusals) {
  EXPECT_EQ(run({"press", "reset"}), 0);
  EXPECT_EQ(file("/proc/driver/hwreset"), "1");
  EXPECT_EQ(run({"release", "reset"}), 0);
  EXPECT_EQ(file("/proc/driver/hwreset"), "0");
  EXPECT_EQ(run({"on", "99"}), 1);           // no such LED on this board
  EXPECT_EQ(run({"on", "power", "pink"}), 2);
  EXPECT_EQ(run({"blink", "power"}), 2);
  EXPECT_EQ(run({"interval", "wps", "-1", "5"}), 2);
  EXPECT_EQ(run({"off"}), 2);
  // Refused as an unknown LED, but logged before that with the newline shown as '?', which the
  // checks below look for.
  EXPECT_EQ(run({"off", "wps\nforged"}), 2);
  std::string log = file("/var/log/ledctl.log");
  EXPECT_NE(log.find("off wps?forged\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
}

}  // namespace
