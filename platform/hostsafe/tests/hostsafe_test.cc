// Every product program and stand-in of the development build ends at start
// without a device root (status 2, one line on standard error naming
// GW_ROOT, nothing written); the stand-ins for outside programs log their
// argument vectors under the device root and never reach the host.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "gw/testkill.h"

namespace {

// Gives the full path that RunIn needs, since execve does no PATH search.
std::string Bin(const std::string &name) { return std::string(GW_BIN_DIR) + "/" + name; }

// A file that cannot be opened reads as an empty string, so a missing log shows up below as a
// wrong call count, and a /proc entry that is not there simply does not match.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The outcome of one run: status is the exit code, or 128 plus the signal number when a signal
// ended the program (SIGKILL gives 137). It stays -1 when the pipes could not be made or the wait
// failed.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs argv in folder cwd with exactly the environment env and this test's
// sanitizer options (the sanitizer build's stand-ins check for leaks here
// only when asked).
Ran RunIn(const std::vector<std::string> &argv, std::vector<std::string> env, const std::string &cwd) {
  for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  Ran r;
  int out[2], err[2];
  // Close-on-exec drops the child's original pipe ends at execve, while the dup2 copies on 1 and 2
  // stay open. End of file then depends only on the program closing its own output.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir(cwd.c_str()) != 0)
      _exit(127);
    // The pointers borrow the strings in argv and env, which stay alive and unchanged until
    // execve. Both arrays must end in a null pointer.
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    // Reached only when execve fails. _exit keeps the forked copy of the test from running exit
    // handlers or flushing inherited buffers, and 127 matches no status expected below.
    _exit(127);
  }
  // The parent has to give up its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *into[2] = {&r.out, &r.err};
  int open_fds = 2;
  // The limit applies to each poll, so it bounds the silence between outputs and not the whole
  // run.
  const int limit = gw::Scaled(10000);
  while (open_fds > 0 && poll(fds, 2, limit) > 0) {
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, a bare hangup included, because the read that returns 0 is what
      // retires the pipe. Both pipes are drained together so that a program filling one cannot
      // block while the test waits on the other.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors and clears their revents, so the finished pipe stays in
        // its slot without waking the loop.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  // A pipe still open here means that poll timed out or failed. Killing the program first keeps
  // the waitpid below from blocking on one that hangs.
  if (open_fds > 0) kill(pid, SIGKILL);
  close(out[0]);
  close(err[0]);
  int st;
  if (waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The build's folder comes first, so a program looked up by name is found there before the host's
// own of the same name.
const char *kPath = "PATH=" GW_BIN_DIR ":/usr/sbin:/usr/bin:/sbin:/bin";

// Device paths the programs below would write on the real root.
const char *kHostFiles[] = {"/var/log/insmod.calls", "/var/log/rmmod.calls",    "/var/log/killall.calls",
                            "/var/log/reboot.calls", "/var/log/nvs.calls",      "/var/run/reboot.requests",
                            "/var/socks",            "/var/exec_cmd.times",     "/var/log/ledctl.log",
                            "/var/log/xdslctl.log",  "/var/run/flash.lock",     "/flash"};

TEST(HostSafety, EveryProgramRefusesToRunWithoutADeviceRoot) {
  struct Case {
    const char *program;
    std::vector<std::string> args;  // arguments that would make it act
  };
  const Case cases[] = {
      {"orch", {}},
      {"agent", {}},
      {"pc", {}},
      {"cli", {"command", "cfgmgr-0:save"}},
      {"get_config", {"logger-0", "count"}},
      {"set_config", {"logger-0", "count", "5"}},
      {"echo_devmgr", {}},
      {"wipegate", {}},
      {"nvs", {"-o", "erase", "-t", "cfg", "-r", "yes"}},
      {"env_test", {"0000", "setenv", "factory_defaults", "1"}},
      {"mkbootenv", {"/dev/null"}},
      {"klogd", {"-n"}},
      {"ledctl", {"blinkon", "power"}},
      {"xdslctl", {"afelb"}},
      {"dslsim", {"init"}},
      {"iwlist", {"wl0", "scanning"}},
      {"wl", {"up"}},
      {"wlconf", {"wl0", "up"}},
      {"iwpriv", {"wl0"}},
      {"wlradioctl", {"set", "channel", "6"}},
      {"insmod", {"/lib/modules/brsnoop.ko"}},
      {"rmmod", {"brsnoop"}},
      {"killall", {"-9", "orch"}},
      {"reboot", {"-f"}},
      {"selftestd", {"5566"}},
      {"xferdiag", {"-a", "http://127.0.0.1:1/x", "-t", "HTTP", "-d"}},
      {"wdskey", {"-i", "wds0.1", "-k", "passphrase"}},
      {"chanpick", {}},
      {"radioswitch", {}},
      {"boxtrack", {"a", "b", "c"}},
      {"imagesync", {}},
      {"pcapdump", {"-i", "lo"}},
      {"resetwatch", {}},
      {"dlconfwrite", {"/var/dl.conf", "1"}},
  };
  gw::TestRoot cwd("hostsafe");
  ASSERT_TRUE(cwd.ok());
  unsetenv("GW_ROOT");
  // Some of these paths may already exist on the host, so their presence is recorded first and
  // only a change counts as a failure.
  std::vector<bool> before;
  for (const char *f : kHostFiles) before.push_back(access(f, F_OK) == 0);
  // Unset for every program; empty or only slashes for two of them.
  for (const char *root : {"", "GW_ROOT=", "GW_ROOT=/", "GW_ROOT=//"}) {
    for (const Case &c : cases) {
      if (*root && strcmp(c.program, "orch") != 0 && strcmp(c.program, "reboot") != 0) continue;
      SCOPED_TRACE(std::string(c.program) + " with '" + root + "'");
      std::vector<std::string> argv = {Bin(c.program)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::vector<std::string> env = {kPath};
      // The first root is the empty string and adds no entry, so GW_ROOT is then absent from the
      // environment and not merely empty.
      if (*root) env.push_back(root);
      Ran r = RunIn(argv, env, cwd.path());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("GW_ROOT"), std::string::npos) << r.err;
    }
  }
  DIR *d = opendir(cwd.path().c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d)) entries++;
  closedir(d);
  // The two entries are "." and "..", which readdir also returns.
  EXPECT_EQ(entries, 2) << "nothing made in the working folder";
  for (size_t i = 0; i < std::size(kHostFiles); i++)
    EXPECT_EQ(access(kHostFiles[i], F_OK) == 0, before[i]) << kHostFiles[i];
}

// The stand-ins log every call with its argument vector under the root.
TEST(HostSafety, StandInsLogTheirCallsUnderTheRoot) {
  gw::TestRoot root("standins", {"/var/log", "/var/run"});
  ASSERT_TRUE(root.ok());
  const std::vector<std::string> env = {kPath, "GW_ROOT=" + root.path()};
  struct Case {
    const char *program;
    std::vector<std::string> args;
    int status;
  };
  // Calls that end in an error are expected in the logs too. "no such daemon" is a single argument
  // with spaces, so a log that lost the argument boundaries would not match.
  const Case cases[] = {
      {"insmod", {"/lib/modules/2.6.30/extra/ipt_weburl.ko", "debug=1"}, 0},
      {"insmod", {}, 1},
      {"rmmod", {"ipt_weburl"}, 0},
      {"reboot", {"-d", "2"}, 0},
      {"killall", {"-q", "no such daemon"}, 1},
      {"nvs", {"-o", "bogus", "-t", "asd"}, 2},
  };
  double start = 0;
  {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Dropping the fraction rounds the start down: begun at 100.9 it becomes 100, so a call
    // stamped with the whole second 100 still passes.
    start = ts.tv_sec;
  }
  for (const Case &c : cases) {
    std::vector<std::string> argv = {Bin(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunIn(argv, env, root.path()).status, c.status) << c.program;
  }
  for (const char *name : {"insmod", "rmmod", "reboot", "killall", "nvs"}) {
    // RunIn waits for each program to end, so a log holds its calls in table order. For insmod
    // that means two entries, the one with arguments before the one without.
    std::vector<gw::LoggedCall> calls = gw::ParseCallLog(ReadFile(root.path() + "/var/log/" + name + ".calls"));
    std::vector<std::vector<std::string>> want;
    for (const Case &c : cases)
      if (std::string(c.program) == name) {
        want.push_back({Bin(c.program)});
        want.back().insert(want.back().end(), c.args.begin(), c.args.end());
      }
    // This must stop the test on a mismatch, because the loop below indexes want by the number of
    // logged calls.
    ASSERT_EQ(calls.size(), want.size()) << name;
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(calls[i].argv, want[i]) << name;
      EXPECT_GE(calls[i].time, start) << name;
    }
  }
  // The restart went to the seam's record.
  EXPECT_EQ(ReadFile(root.path() + "/var/run/reboot.requests"), "reboot 0x01234567\n");
}

// killall reaches processes of its own device root only.
TEST(HostSafety, KillallSignalsOnlyItsOwnRoot) {
  gw::TestRoot mine("killmine", {"/var/log"}), other("killother", {"/var/log"});
  ASSERT_TRUE(mine.ok() && other.ok());
  // Daemons as the process controller starts them: argv[0] is the device path.
  auto start = [](const std::string &root) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string e = "GW_ROOT=" + root;
      // sleep runs under the daemon's name and takes 1000 as its seconds, which keeps it alive
      // throughout the test. The name killall is given appears only in argv[0], as the last part
      // of the path.
      char *argv[] = {const_cast<char *>("/sbin/gwdaemon"), const_cast<char *>("1000"), nullptr};
      char *envp[] = {const_cast<char *>(e.c_str()), nullptr};
      execve("/bin/sleep", argv, envp);
      _exit(127);
    }
    return pid;
  };
  // The third daemon has the first one's root with a slash added, and must count as the same root.
  // Until execve each child still shows the test's own command line, hence the wait below before
  // killall runs.
  pid_t a = start(mine.path()), b = start(other.path()), c = start(mine.path() + "/");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  // Started once the name shows.
  for (pid_t p : {a, b, c})
    ASSERT_TRUE(gw::WaitUntil(
        [p] { return ReadFile("/proc/" + std::to_string(p) + "/cmdline").rfind("/sbin/gwdaemon", 0) == 0; }, 5000));
  // SIGUSR1 ends sleep by default and differs from killall's usual SIGTERM, so the checks below
  // also show that the signal option was obeyed.
  Ran r = RunIn({Bin("killall"), "-USR1", "gwdaemon"}, {kPath, "GW_ROOT=" + mine.path()}, mine.path());
  EXPECT_EQ(r.status, 0) << r.err;
  int st;
  // Waiting also reaps the daemon, so neither a nor c is left for the second killall to find.
  EXPECT_EQ(waitpid(a, &st, 0), a);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  EXPECT_EQ(waitpid(c, &st, 0), c);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(b, &st, WNOHANG), 0) << "another root's daemon was signalled";
  // Only the other root's daemon still has this name, so status 1 shows that killall does not
  // count it as a match either.
  r = RunIn({Bin("killall"), "gwdaemon"}, {kPath, "GW_ROOT=" + mine.path()}, mine.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "killall: gwdaemon: no process killed\n");
  // Without this the other daemon would outlive the test, asleep for the rest of its 1000 seconds.
  gw::SignalChild(b, SIGKILL);
  waitpid(b, &st, 0);
}

}  // namespace
