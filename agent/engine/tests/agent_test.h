// Tests only: a device root prepared for agent, and agent-devstub run in it
// as a real process in the test program's own network and IPC namespaces.
#ifndef AGENT_ENGINE_TESTS_AGENT_TEST_H
#define AGENT_ENGINE_TESTS_AGENT_TEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gw/be.h"
#include "gw/testroot.h"
#include "gw/testtime.h"

namespace agenttest {

// Deadlines grow with GW_TEST_TIME_SCALE on a slow or loaded machine.
inline int Scaled(int ms) { return gw::Scaled(ms); }

// Polls the condition until it holds or the (scaled) deadline passes.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Moves the calling thread into network and IPC namespaces of its own, with
// the loopback up, so that nothing it or the programs it starts afterwards
// do reaches the host's. Only the calling thread moves.
inline bool NewNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return up;
}

// The same, once, for the whole test program (called from its main thread).
inline bool OwnNamespaces() {
  static const bool ok = NewNamespaces();
  return ok;
}

// Runs cases side by side, each in a thread with network and IPC namespaces
// of its own (so each may use the same ports and queue keys) and with
// device roots made beforehand by the caller: waits that are part of the
// behaviour under test overlap instead of adding up.
inline void SideBySide(const std::vector<std::function<void()>> &cases) {
  std::vector<std::thread> threads;
  for (const auto &c : cases)
    threads.emplace_back([&c] {
      if (!NewNamespaces()) {
        ADD_FAILURE() << "no namespaces of its own";
        return;
      }
      c();
    });
  for (auto &t : threads) t.join();
}

// A configuration backup as orch writes it: the 52-byte header,
// big-endian, then the text.
inline std::string BackupFile(const std::string &model, const std::string &text) {
  std::string h(52, '\0');
  auto put = [&](size_t at, uint32_t v) { gw_put_be32(reinterpret_cast<unsigned char *>(&h[at]), v); };
  memcpy(&h[0], "CBKV", 4);
  put(4, 1);
  memcpy(&h[8], model.data(), std::min<size_t>(model.size(), 16));
  memcpy(&h[24], "1.0.7", 5);
  put(40, 1767225600);
  put(44, 0xdeadbeef);
  put(48, 12345);
  return h + text;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

inline void ExpectNoSanitizerReport(const std::string &what, const std::string &output) {
  if (output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << what << ":\n" << output;
}

// Starts argv[0] (a path) with its output in the files out and err and,
// when env is given, that environment. Everything is allocated before the
// fork: with cases running in threads, the child may only make system calls
// until it executes.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> *env, const std::string &out,
                   const std::string &err) {
  std::vector<char *> v, envp;
  for (auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  if (env) {
    for (auto &a : *env) envp.push_back(const_cast<char *>(a.c_str()));
    envp.push_back(nullptr);
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Ends with the test program (or the thread of the case that started
    // it), also when that program dies: no server is left holding a port.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execve(v[0], v.data(), env ? envp.data() : environ);
    _exit(127);
  }
  return pid;
}

// A process of Spawn's that is stopped (SIGTERM, then reaped) when the
// holder goes, on every way out of a case, a failed assertion included.
class Child {
 public:
  explicit Child(pid_t pid = 0) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A device root as mkroot lays out agent's part of it: /etc/tr069 with
// download/ and upload/, /var/tr069, /var/asd and the relative links of the
// files that survive a restart; the fixture param.xml, and the test device
// layer's answer folder /var/devstub.
class AgentRoot {
 public:
  explicit AgentRoot(const char *tag = "agent")
      : root_(tag, {"/etc/tr069/download", "/etc/tr069/upload", "/var/tr069", "/var/asd", "/var/devstub",
                    "/tmp"}) {
    for (const char *f : {"dl.conf", "fr.conf", "agent.conf", "attri.conf", "tasklist_conf.conf", "diag.conf",
                          "diag_state.conf"}) {
      std::string link = Path(std::string("/etc/tr069/") + f);
      if (symlink((std::string("../../var/asd/") + f).c_str(), link.c_str()) != 0) ok_ = false;
    }
    WriteFile(Path("/etc/tr069/param.xml"), ReadFile(std::string(GW_TEST_DATA) + "/fixture/param.xml"));
  }
  bool ok() const { return ok_ && root_.ok(); }
  std::string Path(const std::string &device_path) const { return root_.path() + device_path; }
  std::string Read(const std::string &device_path) const { return ReadFile(Path(device_path)); }
  void Write(const std::string &device_path, const std::string &text) const { WriteFile(Path(device_path), text); }
  bool Exists(const std::string &device_path) const {
    struct stat st;
    return lstat(Path(device_path).c_str(), &st) == 0;
  }
  // An answer of the test device layer: Stub("instances/stub_inst", "1 3").
  void Stub(const std::string &rel, const std::string &text) const { Write("/var/devstub/" + rel, text); }
  std::string Calls() const { return Read("/var/devstub/calls.log"); }

 private:
  gw::TestRoot root_;
  bool ok_ = true;
};

// agent-devstub in the root of the test, its output in files of that root.
class Agent {
 public:
  explicit Agent(const AgentRoot &root, std::string program = "agent-devstub")
      : root_(root), program_(std::move(program)) {}
  ~Agent() { Stop(); }

  void Start(const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {std::string(GW_BIN_DIR) + "/" + program_};
    argv.insert(argv.end(), args.begin(), args.end());
    // GW_ROOT given explicitly: roots of cases run side by side differ.
    std::vector<std::string> env = {"GW_ROOT=" + root_.Path("")};
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "GW_ROOT=", 8) != 0) env.push_back(*e);
    pid_ = Spawn(argv, &env, root_.Path("/tmp/agent.out"), root_.Path("/tmp/agent.err"));
  }

  // Waits for the program to end by itself; its exit status, or -1 when it
  // did not end in time (it is then stopped).
  int Wait(int ms = 20000) {
    if (pid_ <= 0) return status_;
    int st = 0;
    bool done = WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, ms);
    if (!done) {
      Stop();
      return -1;
    }
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    Check();
    return status_;
  }

  // Start-up is over once the notification registration has ended.
  bool WaitStarted(int ms = 20000) {
    return WaitFor([&] { return root_.Calls().find("tr069-0#refresh_noti") != std::string::npos; }, ms);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    Check();
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return root_.Read("/tmp/agent.out"); }
  std::string Err() const { return root_.Read("/tmp/agent.err"); }

 private:
  void Check() { ExpectNoSanitizerReport(program_, Err()); }
  const AgentRoot &root_;
  std::string program_;
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace agenttest

#endif
