// A device root of a fuzzer's own: made from the first mkdtemp pattern that
// works, set as GW_ROOT, holding the folders asked for, and removed when the
// fuzzer ends normally (libFuzzer leaves by _Exit after a crash, and the
// root stays for a look).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

inline std::string &FuzzRootPath() {
  static std::string path;
  return path;
}

inline const std::string &MakeFuzzRoot(std::initializer_list<const char *> patterns,
                                       std::initializer_list<const char *> folders) {
  std::string &root = FuzzRootPath();
  for (const char *p : patterns) {
    std::string name = p;
    if (mkdtemp(name.data())) {
      root = name;
      break;
    }
  }
  if (root.empty()) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(FuzzRootPath(), ignored);
  });
  setenv("GW_ROOT", root.c_str(), 1);
  for (const char *f : folders) mkdir((root + f).c_str(), 0755);
  return root;
}
