// Tests of the radio's users: a network namespace of the test program's
// own (made once, before main), whole files, and the output and status of
// a command line.
#ifndef WL_TEST_UTIL_H
#define WL_TEST_UTIL_H

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace wltest {

// True when the program runs in a network namespace of its own.
inline bool OwnNetns() {
  static const bool made = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return made;
}

inline std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Out(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline int Sh(const std::string &cmd) { return std::system(cmd.c_str()); }

}  // namespace wltest

#endif
