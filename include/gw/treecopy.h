/* Tests only: a folder's contents kept and brought back in place, so that a
 * test program makes its device root once (scripts/mkroot is slow on a
 * loaded machine) and returns each case to it. Links are copied as links,
 * never followed, so a copy brought back to the same place names the same
 * files; modes are kept. Nothing but regular files, folders and links is
 * copied (sockets and pipes belong to a run, not to the root). */
#ifndef GW_TREECOPY_H
#define GW_TREECOPY_H

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace gw {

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

inline bool CopyEntry(const std::string &from, const std::string &to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, to.c_str()) == 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) return false;
    for (const std::string &name : Entries(from))
      if (!CopyEntry(from + "/" + name, to + "/" + name)) return false;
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

/* Copies the contents of the folder from into the existing folder to, but
 * not the entry named skip. */
inline bool CopyTree(const std::string &from, const std::string &to, const std::string &skip = "") {
  bool ok = true;
  for (const std::string &name : treecopy_detail::Entries(from))
    if (name != skip) ok = treecopy_detail::CopyEntry(from + "/" + name, to + "/" + name) && ok;
  return ok;
}

}  // namespace gw

#endif
