// Test helpers of the tool tests, over the device-root helpers of the flash
// library's tests (RunProg, ReadFile, WriteFile, Bin, TestRoot).
#ifndef TOOLRUN_H
#define TOOLRUN_H

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <sstream>
#include <string>
#include <vector>

#include "gw/testtime.h"
#include "testroot.h"

extern char **environ;

namespace toolrun {

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// Runs a shell snippet; the values it needs come through the environment.
inline RunResult Sh(const std::string &script, const std::vector<std::string> &env = {}) {
  return RunProg({"/bin/sh", "-c", script}, env);
}

// A fresh temporary directory, removed with its contents on destruction.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/gwtoolXXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() {
    if (!path.empty()) RunProg({"rm", "-rf", "--", path});
  }
};

// Programs of the build come first on PATH (stand-ins such as cli, iwlist).
inline void BuildFirstOnPath() {
  const char *p = getenv("PATH");
  setenv("PATH", (std::string(GW_BIN_DIR) + ":" + (p ? p : "/usr/bin:/bin")).c_str(), 1);
}

// Moves this test process (and all it spawns) into a new network namespace
// with only loopback up, so no test touches the host network.
inline bool EnterOwnNetns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return RunProg({"ip", "link", "set", "lo", "up"}).status == 0;
}

// A program in the background with its standard output and error in files
// (one file for both when out and err are the same path). Entries of env
// replace the test's own entries of the same name.
struct Bg {
  pid_t pid = -1;
  std::string out_path;
  Bg(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
     const std::vector<std::string> &env = {})
      : out_path(out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err == out)
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto &x : env) {
        size_t eq = x.find('=') + 1;
        replaced |= entry.compare(0, eq, x, 0, eq) == 0;
      }
      if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : envs) ev.push_back(&e[0]);
    ev.push_back(nullptr);
    if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Bg(const Bg &) = delete;
  Bg &operator=(const Bg &) = delete;
  bool running() const { return pid > 0; }
  std::string Output() const { return ReadFile(out_path); }
  int Stop(int sig = SIGKILL) {
    if (pid < 0) return -1;
    kill(pid, sig);
    return Wait();
  }
  int Wait() {
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~Bg() { Stop(SIGKILL); }
};

// Polls cond every step_ms for at most ms milliseconds (scaled by
// GW_TEST_TIME_SCALE).
inline bool WaitFor(const std::function<bool()> &cond, int ms = 5000, int step_ms = 50) {
  return gw::WaitUntil(cond, ms, step_ms);
}

// Counts the reads of one file (a button file a daemon polls): each read is
// one poll, so a test can act between two polls instead of guessing times.
class ReadCounter {
 public:
  explicit ReadCounter(const std::string &path) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_ACCESS) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ReadCounter() {
    if (fd_ >= 0) close(fd_);
  }
  ReadCounter(const ReadCounter &) = delete;
  ReadCounter &operator=(const ReadCounter &) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads seen so far.
  int Count() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0)
      for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
        if (reinterpret_cast<inotify_event *>(p)->mask & IN_ACCESS) count_++;
    return count_;
  }
  // Waits until at least n reads were seen (ms scaled); the count.
  int WaitFor(int n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gw::Scaled(ms));
    while (Count() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    return Count();
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace toolrun

#endif
