/*
 * Gives a test its own copy of an emulated device root and drives simulated power cuts on it. A
 * template root is built by script once per flash type and copied with cp, then links into the
 * template are redirected to the copy. The constructor publishes the copy through GW_ROOT, which
 * is process-wide, so only one root should be alive at a time. PowerCuts works through files below
 * /flash: it writes a byte budget, lets the operation run and reads back a log of the changes.
 */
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
#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

#include "nvs_internal.h"

extern char **environ;

RunResult RunProg(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &input) {
  RunResult res;
  int out[2], err[2], in[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 copies on 0, 1 and 2
  // do not inherit the flag and survive the exec.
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
  // The parent must drop its copies of the child's ends: while it held a write end open, the loop
  // below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc == 0 && !input.empty()) {
    if (write(in[1], input.data(), input.size()) < 0) {}
  }
  // Closed even without input, so a child that reads its standard input gets end of file instead
  // of waiting.
  close(in[1]);
  // Both pipes are drained together; reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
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
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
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

// Read in place: the tests read whole flash images many times.
std::string ReadFile(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  struct stat st;
  // The size is only a hint to avoid regrowth; the loop reads until end of file whatever fstat
  // said.
  if (fstat(fd, &st) == 0 && st.st_size > 0) s.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// The buffer is cut to what pread delivered: offset 8 and length 4 in a 10-byte file give 2 bytes,
// and a file that cannot be opened gives "".
std::string ReadFileAt(const std::string &path, uint64_t off, size_t len) {
  std::string s(len, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : pread(fd, &s[0], len, static_cast<off_t>(off));
  if (fd >= 0) close(fd);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string Bin(const std::string &name) { return std::string(GW_BIN_DIR) + "/" + name; }

namespace {

int remove_one(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// FTW_DEPTH visits a folder's contents before the folder, which remove() needs to be empty;
// FTW_PHYS removes links themselves and never walks through them.
void RemoveTree(const std::string &dir) {
  if (!dir.empty()) nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// Roots go to memory where it can be had: the flash emulation writes
// synchronously, which crawls on a busy disk. Tests run scripts from their
// root, so a noexec mount will not do.
std::string RootParent() {
  struct statvfs fs;
  if (access("/dev/shm", W_OK | X_OK) == 0 && statvfs("/dev/shm", &fs) == 0 && !(fs.f_flag & ST_NOEXEC))
    return "/dev/shm";
  const char *tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string MakeTempDir(const char *prefix) {
  std::string tmpl = RootParent() + "/" + prefix + ".XXXXXX";
  return mkdtemp(&tmpl[0]) ? tmpl : "";
}

// One root per flash type made by mkroot in each test program; every
// TestRoot is a copy of it. Removed at exit by the process that made them.
class Templates {
 public:
  ~Templates() {
    // A forked child inherits this object with the parent's pid in owner_, and its exit must not
    // delete templates the parent still uses.
    if (getpid() != owner_) return;
    for (const auto &t : made_) RemoveTree(t.second);
  }
  // The template's folder, or "" when mkroot failed (its report on stderr).
  std::string Get(const std::string &flash) {
    auto it = made_.find(flash);
    if (it != made_.end()) return it->second;
    std::string dir = MakeTempDir("gwroot-template");
    if (dir.empty()) return "";
    RunResult r = RunProg({std::string(GW_SOURCE_DIR) + "/scripts/mkroot", dir},
                          {std::string("GW_BIN=") + GW_BIN_DIR, "GW_FLASH=" + flash});
    if (r.status != 0) {
      fprintf(stderr, "mkroot failed: %s%s\n", r.out.c_str(), r.err.c_str());
      RemoveTree(dir);
      return "";
    }
    // Only a successful build is remembered, so after a failure the next Get runs mkroot again.
    return made_[flash] = dir;
  }

 private:
  pid_t owner_ = getpid();
  std::map<std::string, std::string> made_;
};

Templates g_templates;

// mkroot links device nodes to files of the root by absolute path: a link
// into the template is pointed at the same file of the copy.
std::string g_from, g_to;
int relink_one(const char *p, const struct stat *st, int type, struct FTW *) {
  if (type != FTW_SL) return 0;
  // readlink truncates silently, so the buffer has one spare byte: a result that fills it may be
  // cut short and counts as an error.
  std::string target(static_cast<size_t>(st->st_size) + 1, '\0');
  ssize_t n = readlink(p, &target[0], target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return -1;
  target.resize(static_cast<size_t>(n));
  if (target.compare(0, g_from.size(), g_from) != 0) return 0;
  std::string moved = g_to + target.substr(g_from.size());
  return unlink(p) == 0 && symlink(moved.c_str(), p) == 0 ? 0 : -1;
}

bool CopyRoot(const std::string &from, const std::string &to) {
  // The "/." copies the contents into the existing folder rather than creating a subfolder in it.
  if (RunProg({"cp", "-a", from + "/.", to}).status != 0) return false;
  // nftw passes no user data to its callback, hence the globals. The trailing slash keeps a
  // sibling such as "/tmp/ab" from matching "/tmp/a".
  g_from = from + "/";
  g_to = to + "/";
  return nftw(to.c_str(), relink_one, 16, FTW_PHYS) == 0;
}

}  // namespace

TestRoot::TestRoot(const std::string &flash, const std::string &envfile) {
  dir_ = MakeTempDir("gwroot");
  if (dir_.empty()) return;
  std::string tmpl = g_templates.Get(flash);
  ok_ = !tmpl.empty() && CopyRoot(tmpl, dir_);
  if (ok_ && !envfile.empty()) {
    RunResult r = RunProg({std::string(GW_SOURCE_DIR) + "/scripts/mkroot", "--bootenv", dir_, envfile},
                          {std::string("GW_BIN=") + GW_BIN_DIR});
    ok_ = r.status == 0;
    if (!ok_) fprintf(stderr, "mkroot --bootenv failed: %s%s\n", r.out.c_str(), r.err.c_str());
  }
  // Set even when ok_ is false, so tests must check ok() before relying on the root's contents.
  setenv("GW_ROOT", dir_.c_str(), 1);
  nvs_flash_type_forget();
}

TestRoot::~TestRoot() {
  unsetenv("GW_ROOT");
  nvs_flash_type_forget();
  RemoveTree(dir_);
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

// Takes the second word of the geometry file; a missing file or a zero size falls back to 65536.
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
  // The log must be read before PowerOn, which deletes it.
  std::istringstream log(ReadFile(root_.path("/flash/cut.log")));
  PowerOn();
  std::vector<FlashChange> v;
  FlashChange c;
  uint64_t left;
  while (log >> c.what >> c.image >> c.off >> c.len >> left) {
    // The log gives the budget left at each change, so the difference from the starting budget is
    // the number of bytes changed before it.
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
    // Starts at the first block boundary after off. With 65536-byte blocks, a change at 500 with
    // off 65000 and len 1000 gives 500 + 536 = 1036, beside 500, 1000 and 1499. The set sorts the
    // points and drops duplicates.
    for (uint64_t b = c.off - c.off % es + es; b < c.off + c.len; b += es) at.insert(c.at + b - c.off);
    if (c.len > 1) {
      at.insert(c.at + c.len / 2);
      at.insert(c.at + c.len - 1);
    }
  }
  return {at.begin(), at.end()};
}

void PowerCuts::Cut(uint64_t n) {
  // Removes the old log so that entries from an earlier run are not mixed with the new ones.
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
    // Images above 1 MiB are not kept, so Restore does not undo changes to them.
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
  // Files created in /var/asd since Keep must go too; writing back the kept ones would not remove
  // them.
  for (const std::string &n : Names(root_.path("/var/asd"))) unlink(root_.path("/var/asd/" + n).c_str());
  for (const auto &f : asd_) WriteFile(root_.path("/var/asd/" + f.first), f.second);
  WriteFile(root_.path("/flash/bootenv.mem"), "");
}

// Leaves the copies taken by Keep untouched, so Restore can still follow a reboot.
void PowerCuts::Reboot() {
  PowerOn();
  for (const std::string &n : Names(root_.path("/var/asd"))) unlink(root_.path("/var/asd/" + n).c_str());
  WriteFile(root_.path("/flash/bootenv.mem"), "");
}
