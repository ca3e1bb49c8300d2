/* Tests only: a device root of one's own. A fresh temporary folder with the
 * given subfolders, set as GW_ROOT while the object lives, and removed with
 * everything in it afterwards (without a shell). */
#ifndef GW_TESTROOT_H
#define GW_TESTROOT_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace gw {

class TestRoot {
 public:
  explicit TestRoot(const char *tag, std::initializer_list<const char *> dirs = {}) {
    std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    setenv("GW_ROOT", path_.c_str(), 1);
    ok_ = true;
    for (const char *d : dirs) {
      std::error_code ec;
      std::filesystem::create_directories(path_ + d, ec);
      if (ec) ok_ = false;
    }
  }
  ~TestRoot() {
    if (path_.empty()) return;
    unsetenv("GW_ROOT");
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  TestRoot(const TestRoot &) = delete;
  TestRoot &operator=(const TestRoot &) = delete;

  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }

 private:
  static int remove_one(const char *p, const struct stat *, int, struct FTW *) {
    remove(p);
    return 0;
  }
  std::string path_;
  bool ok_ = false;
};

}  // namespace gw

#endif
