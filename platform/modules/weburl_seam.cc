// The ipt_weburl seam: the real control file on the gateway, the module's
// core in-process over the root's copy of that file otherwise. Each call
// loads the core, restores the list from the file, runs the write and
// stores the new status text, so every process sees one list.
#include "weburl_seam.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gw/root.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "seam_file.h"
#include "weburl_core.h"

namespace {

constexpr char kProc[] = "/proc/net/netfilter/ipt_weburl";
constexpr char kListHead[] = "URL Match List:\n";

std::mutex emu_mutex;  // the core's list is process-wide

bool Emulated() { return gw_root()[0] != '\0'; }

// Writes one command to an open control file; the count, or -1 when short.
long WriteThrough(int fd, const char *buf, size_t n) {
  ssize_t w = write(fd, buf, n);
  close(fd);
  return w == static_cast<ssize_t>(n) ? static_cast<long>(w) : -1;
}

// A root's control file that is on procfs (a link or mount reaching the
// real module's) is written to, not emulated.
bool OnProcfs(int fd) {
  struct statfs s;
  return fstatfs(fd, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

bool MakeDirs(const std::string &file) {
  for (size_t p = 1; (p = file.find('/', p)) != std::string::npos; p++) {
    std::string d = file.substr(0, p);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The URL entries of a status text, newest first.
std::vector<std::string> Entries(const std::string &text) {
  std::vector<std::string> out;
  size_t at = text.find(kListHead);
  if (at == std::string::npos) return out;
  std::istringstream in(text.substr(at + sizeof kListHead - 1));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '\t') out.push_back(line.substr(1));
  return out;
}

// Runs the core with the given list (newest first), then cmd when given;
// answers the status text and the write's result.
std::string RunCore(const std::vector<std::string> &urls, const char *cmd, size_t n, long *written) {
  std::string status;
  if (init_ipt_weburl() != 0) {
    *written = -1;
    return status;
  }
  for (auto it = urls.rbegin(); it != urls.rend(); ++it) {
    std::string add = "url add " + *it;
    kl_proc_write(kProc, add.data(), add.size());
  }
  *written = cmd ? kl_proc_write(kProc, cmd, n) : 0;
  if (char *text = kl_proc_read(kProc)) {
    status = text;
    std::free(text);
  }
  exit_ipt_weburl();
  kl_log_clear();
  return status;
}

}  // namespace

extern "C" {

long weburl_seam_write(const char *buf, size_t n) {
  if (!Emulated()) {
    int fd = open(kProc, O_WRONLY);
    return fd < 0 ? -1 : WriteThrough(fd, buf, n);
  }
  std::lock_guard<std::mutex> lock(emu_mutex);
  std::string file = gw::path(kProc);
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && OnProcfs(fd)) return WriteThrough(fd, buf, n);
  if (fd >= 0) close(fd);
  std::ifstream in(file);
  if (!in) return -1;
  std::stringstream all;
  all << in.rdbuf();
  long written = -1;
  std::string status = RunCore(Entries(all.str()), buf, n, &written);
  if (status.empty() || !seamfile::Store(file, status)) return -1;
  return written;
}

int weburl_seam_load(void) {
  if (!Emulated()) return -1;
  std::lock_guard<std::mutex> lock(emu_mutex);
  std::string file = gw::path(kProc);
  long unused = 0;
  std::string status = RunCore({}, nullptr, 0, &unused);
  return !status.empty() && MakeDirs(file) && seamfile::Store(file, status) ? 0 : -1;
}

int weburl_seam_unload(void) {
  if (!Emulated()) return -1;
  std::lock_guard<std::mutex> lock(emu_mutex);
  std::string file = gw::path(kProc);
  return unlink(file.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

}  // extern "C"
