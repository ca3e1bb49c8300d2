// Test helpers of the tool tests, over the device-root helpers of the flash
// library's tests (RunProg, ReadFile, WriteFile, Bin, TestRoot).
#ifndef TOOLRUN_H
#define TOOLRUN_H

#include <sched.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "testroot.h"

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

}  // namespace toolrun

#endif
