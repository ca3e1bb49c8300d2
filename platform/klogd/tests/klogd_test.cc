// The stand-in klogd stays off this machine's kernel log whatever the device
// root is called. Nothing here opens /proc/kmsg: the spellings are judged by
// path alone, and the program is run only on a harmless procfs file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gw/root.h"
#include "kmsg_guard.h"
#include "gw/testkill.h"

namespace {

class Klogd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klogd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("GW_ROOT");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(Klogd, EverySpellingOfTheMachinesRootIsRefused) {
  ASSERT_EQ(symlink("/", (dir_ + "/toroot").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/dev").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/dev/proc").c_str(), 0755), 0);
  std::ofstream(dir_ + "/dev/proc/kmsg") << "<6>own\n";
  ASSERT_EQ(symlink("/proc", (dir_ + "/procdir").c_str()), 0);
  struct {
    const char *root;  // nullptr: unset
    bool refused;
  } cases[] = {
      {nullptr, true}, {"", true}, {"/", true}, {"//", true}, {"/./", true}, {"/.", true},
      {"/tmp/..", true}, {"toroot", true}, {"toroot/", true}, {"procdir/..", true},
      {"dev", false}, {"dev/", false}, {"missing", false},
  };
  for (auto &c : cases) {
    std::string root = c.root ? c.root : "";
    if (!c.root) unsetenv("GW_ROOT");
    else if (root.empty() || root[0] == '/') setenv("GW_ROOT", c.root, 1);
    else setenv("GW_ROOT", (dir_ + "/" + root).c_str(), 1);
    EXPECT_EQ(KmsgPathIsHosts(gw::path("/proc/kmsg")), c.refused) << (c.root ? c.root : "(unset)");
  }
  int proc = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  int own = open((dir_ + "/dev/proc/kmsg").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(KmsgFdIsProc(proc));
  EXPECT_FALSE(KmsgFdIsProc(own));
  close(proc);
  close(own);
}

// A device root whose kernel log is a link into procfs made to look like an
// ordinary path: the program reads nothing of it and ends at once.
TEST_F(Klogd, ProgramEndsOnAKernelFileUnderTheRoot) {
  ASSERT_EQ(mkdir((dir_ + "/proc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/var/log").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/proc/self/stat", (dir_ + "/proc/kmsg").c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("GW_ROOT", dir_.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(GW_BIN_DIR "/klogd", "klogd", "-n", (char *)nullptr);
    _exit(127);
  }
  int st = -1;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; i++) {
    done = waitpid(pid, &st, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    gw::SignalChild(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(done, pid) << "klogd kept reading a procfs file";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

}  // namespace
