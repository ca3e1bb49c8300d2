/* Tests only: a device root made once (scripts/mkroot is slow on a loaded
 * machine) and copied or brought back for every case. Links are copied as
 * links, never followed; a link into the copied root can be moved to the
 * new one. Modes are kept. Nothing but regular files, folders and links is
 * copied (sockets and pipes belong to a run, not to the root). */
#ifndef GW_TREECOPY_H
#define GW_TREECOPY_H

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace gw {

struct TreeCopy {
  std::vector<std::string> skip;  // paths under the source ("etc/x") left out
  std::string from_root, to_root; // link targets under from_root move under to_root
};

namespace treecopy_detail {

inline std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

inline bool CopyEntry(const std::string &from, const std::string &to, const std::string &rel, const TreeCopy &how) {
  for (const std::string &s : how.skip)
    if (s == rel) return true;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(from.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    std::string target(buf, static_cast<size_t>(n));
    const std::string &old = how.from_root;
    if (!old.empty() && target.compare(0, old.size(), old) == 0 && (target.size() == old.size() || target[old.size()] == '/'))
      target = how.to_root + target.substr(old.size());
    unlink(to.c_str());
    return symlink(target.c_str(), to.c_str()) == 0;
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder that is there already (made by the box) takes the copy in.
    struct stat have;
    if (mkdir(to.c_str(), 0700) != 0 && !(errno == EEXIST && lstat(to.c_str(), &have) == 0 && S_ISDIR(have.st_mode)))
      return false;
    for (const std::string &name : Entries(from))
      if (!CopyEntry(from + "/" + name, to + "/" + name, rel.empty() ? name : rel + "/" + name, how)) return false;
    return chmod(to.c_str(), st.st_mode & 07777) == 0;
  }
  if (!S_ISREG(st.st_mode)) return true;
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), st.st_mode & 07777) == 0;
}

}  // namespace treecopy_detail

/* Removes everything in dir but the entry named keep (links themselves,
 * never what they name). */
inline bool ClearDir(const std::string &dir, const std::string &keep = "") {
  bool ok = true;
  for (const std::string &name : treecopy_detail::Entries(dir)) {
    if (name == keep) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + name, ec);
    ok = ok && !ec;
  }
  return ok;
}

/* Copies the contents of the folder from into the existing folder to. */
inline bool CopyTree(const std::string &from, const std::string &to, const TreeCopy &how = {}) {
  bool ok = true;
  for (const std::string &name : treecopy_detail::Entries(from))
    ok = treecopy_detail::CopyEntry(from + "/" + name, to + "/" + name, name, how) && ok;
  return ok;
}

}  // namespace gw

#endif
