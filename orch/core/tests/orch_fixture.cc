#include "orch_fixture.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

} // namespace

OrchRoot::OrchRoot(bool socks, const char *product_id) {
  char tmpl[] = "/tmp/orchrootXXXXXX";
  if (!mkdtemp(tmpl)) return;
  root_ = tmpl;
  // Boot environment: the default one, with PRODUCT_ID replaced or left out.
  std::ifstream def(GW_SOURCE_DIR "/scripts/bootenv.default");
  std::string env, line;
  while (std::getline(def, line))
    if (line.rfind("PRODUCT_ID=", 0) != 0) env += line + "\n";
  if (product_id) env += std::string("PRODUCT_ID=") + product_id + "\n";
  write_file(root_ + ".env", env);
  std::string cmd = "GW_BIN='" GW_BIN_DIR "' '" GW_SOURCE_DIR "/scripts/mkroot' '" + root_ + "' '" + root_ +
                    ".env' > /dev/null";
  mkroot_ok_ = std::system(cmd.c_str()) == 0;
  unlink((root_ + ".env").c_str());
  if (!socks) rmdir((root_ + "/var/socks").c_str());
  mkdir((root_ + "/bin").c_str(), 0755);
  // The smallest configuration files orch starts with, unless the root has its own.
  struct stat st;
  if (stat((root_ + "/etc/defaults.xml").c_str(), &st) != 0)
    write_file(root_ + "/etc/defaults.xml", "<?xml version=\"1.0\"?>\n<defaults>\n</defaults>\n");
  if (stat((root_ + "/etc/config.xml").c_str(), &st) != 0)
    write_file(root_ + "/etc/config.xml", "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
  // Stand-in LED tool: logs its arguments.
  write_file(root_ + "/bin/ledctl", "#!/bin/sh\necho \"$*\" >> \"$GW_ROOT/tmp/ledctl.log\"\n", 0755);
  setenv("GW_ROOT", root_.c_str(), 1);
}

OrchRoot::~OrchRoot() {
  Stop();
  if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
}

bool OrchRoot::Start(const char *binary, bool wait_ready, const std::vector<std::string> &args) {
  if (!mkroot_ok_) return false;
  pid_ = fork();
  if (pid_ == 0) {
    int out = open((root_ + "/tmp/orch.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((root_ + "/tmp/orch.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::string path = root_ + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(binary)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  if (pid_ < 0 || !wait_ready) return pid_ > 0;
  // Ready once it answers a request.
  Client probe("ready");
  for (int i = 0; i < 100; i++) {
    struct stat st;
    if (stat((root_ + "/var/socks/comm_devmgr.sock").c_str(), &st) == 0 &&
        probe.Request({Q("tmrmgr-0:list")}, 200).got)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int OrchRoot::Wait(int ms) {
  for (int i = 0; i < ms / 10 && pid_ > 0; i++) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void OrchRoot::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string OrchRoot::Read(const std::string &rel) const {
  std::ifstream in(root_ + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Client::Client(const std::string &name) : name_(name) { CommOpen(&fd_, name.c_str()); }

Client::~Client() { CommClose(fd_, name_.c_str()); }

bool Client::Send(uint32_t sequence, const std::vector<Item> &items, const char *source) {
  UIKeyList_s list = {nullptr, nullptr};
  for (const Item &it : items) UIUtilsAddKey(&list, it.type, it.key.c_str(), it.value.c_str());
  CommPacket_s p;
  std::memset(&p, 0, sizeof p);
  p.sequence = sequence;
  std::snprintf(p.source, sizeof p.source, "%s", source ? source : name_.c_str());
  std::snprintf(p.destination, sizeof p.destination, "devmgr");
  p.kind = COMM_KIND_KEYLIST;
  p.keys = &list;
  int rc = CommSendPacket(fd_, &p);
  UIUtilsFreeKeys(&list);
  return rc == COMM_OK;
}

Answer Client::Receive(int ms) {
  Answer a;
  struct pollfd pfd = {fd_, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0) return a;
  CommPacket_s p;
  if (CommRecvPacket(fd_, &p) != COMM_OK) return a;
  a.got = true;
  a.sequence = p.sequence;
  a.status = static_cast<int>(p.status);
  for (UIKey_s *k = p.keys ? p.keys->head : nullptr; k; k = k->next) a.items.emplace_back(k->key, k->value);
  CommFreePacket(&p);
  return a;
}

Answer Client::Request(const std::vector<Item> &items, int ms) {
  uint32_t seq = next_++;
  if (!Send(seq, items)) return Answer();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return Answer();
    Answer a = Receive(left);
    if (a.got && a.sequence == seq) return a;
  }
}

std::string ShellOutput(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}
