#include "testroot.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "nvs_internal.h"

extern char **environ;

RunResult RunProg(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &input) {
  RunResult res;
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  for (char **e = environ; *e; e++) envs.push_back(*e);
  for (const auto &e : env) envs.push_back(e);
  std::vector<char *> av, ev;
  for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (auto &e : envs) ev.push_back(&e[0]);
  ev.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc == 0 && !input.empty()) {
    if (write(in[1], input.data(), input.size()) < 0) {}
  }
  close(in[1]);
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *dst[2] = {&res.out, &res.err};
  int open_fds = 2;
  while (rc == 0 && open_fds > 0) {
    if (poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        p[i].fd = -1;
        open_fds--;
      } else {
        dst[i]->append(buf, (size_t)n);
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (rc != 0) return res;
  int st;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) res.status = WEXITSTATUS(st);
  return res;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string Bin(const std::string &name) { return std::string(GW_BIN_DIR) + "/" + name; }

TestRoot::TestRoot(const std::string &flash, const std::string &envfile) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/gwroot.XXXXXX";
  if (!mkdtemp(&tmpl[0])) return;
  dir_ = tmpl;
  std::vector<std::string> argv = {std::string(GW_SOURCE_DIR) + "/scripts/mkroot", dir_};
  if (!envfile.empty()) argv.push_back(envfile);
  RunResult r = RunProg(argv, {std::string("GW_BIN=") + GW_BIN_DIR, "GW_FLASH=" + flash});
  ok_ = r.status == 0;
  if (!ok_) fprintf(stderr, "mkroot failed: %s%s\n", r.out.c_str(), r.err.c_str());
  setenv("GW_ROOT", dir_.c_str(), 1);
  nvs_flash_type_forget();
}

static int remove_one(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

TestRoot::~TestRoot() {
  unsetenv("GW_ROOT");
  nvs_flash_type_forget();
  if (!dir_.empty()) nftw(dir_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_type == DT_REG) v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

uint64_t EraseSize(const TestRoot &root) {
  std::istringstream g(ReadFile(root.path("/flash/geometry")));
  std::string type;
  uint64_t es = 0;
  g >> type >> es;
  return es ? es : 65536;
}

}  // namespace

std::vector<FlashChange> PowerCuts::Trace(const std::function<void()> &op) {
  const uint64_t plenty = 1ull << 60;
  Cut(plenty);
  op();
  std::istringstream log(ReadFile(root_.path("/flash/cut.log")));
  PowerOn();
  std::vector<FlashChange> v;
  FlashChange c;
  uint64_t left;
  while (log >> c.what >> c.image >> c.off >> c.len >> left) {
    c.at = plenty - left;
    v.push_back(c);
  }
  return v;
}

std::vector<uint64_t> PowerCuts::Points(const std::vector<FlashChange> &changes) const {
  const uint64_t es = EraseSize(root_);
  std::set<uint64_t> at;
  for (const FlashChange &c : changes) {
    at.insert(c.at);
    for (uint64_t b = c.off - c.off % es + es; b < c.off + c.len; b += es) at.insert(c.at + b - c.off);
    if (c.len > 1) {
      at.insert(c.at + c.len / 2);
      at.insert(c.at + c.len - 1);
    }
  }
  return {at.begin(), at.end()};
}

void PowerCuts::Cut(uint64_t n) {
  unlink(root_.path("/flash/cut.log").c_str());
  WriteFile(root_.path("/flash/cut"), std::to_string(n) + "\n");
}

void PowerCuts::PowerOn() {
  unlink(root_.path("/flash/cut").c_str());
  unlink(root_.path("/flash/cut.log").c_str());
}

void PowerCuts::Keep() {
  flash_.clear();
  asd_.clear();
  for (const std::string &n : Names(root_.path("/flash"))) {
    bool image = n.compare(0, 3, "mtd") == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0;
    struct stat st;
    if (image && stat(root_.path("/flash/" + n).c_str(), &st) == 0 && st.st_size <= (1 << 20)) {
      flash_[n] = ReadFile(root_.path("/flash/" + n));
      flash_[n + ".bad"] = ReadFile(root_.path("/flash/" + n + ".bad"));
    }
  }
  for (const std::string &n : Names(root_.path("/var/asd"))) asd_[n] = ReadFile(root_.path("/var/asd/" + n));
}

void PowerCuts::Restore() {
  PowerOn();
  for (const auto &f : flash_) WriteFile(root_.path("/flash/" + f.first), f.second);
  for (const std::string &n : Names(root_.path("/var/asd"))) unlink(root_.path("/var/asd/" + n).c_str());
  for (const auto &f : asd_) WriteFile(root_.path("/var/asd/" + f.first), f.second);
  WriteFile(root_.path("/flash/bootenv.mem"), "");
}

void PowerCuts::Reboot() {
  PowerOn();
  for (const std::string &n : Names(root_.path("/var/asd"))) unlink(root_.path("/var/asd/" + n).c_str());
  WriteFile(root_.path("/flash/bootenv.mem"), "");
}
