// For test programs that run once more in the bed (scripts/kguest bed):
// whether this is the bed, and a file written with its mode.
#ifndef GW_BED_CHECK_H
#define GW_BED_CHECK_H

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bed {

// The bed's guest says so in its environment and on its kernel's command
// line; elsewhere a test that loads modules or changes /etc skips itself.
inline bool InBed() {
  const char *bed = std::getenv("GW_BED");
  std::ifstream f("/proc/cmdline");
  std::stringstream s;
  s << f.rdbuf();
  return bed && std::string(bed) == "1" && s.str().find("kguest.kmods=") != std::string::npos;
}

// A shell wrapper that stands for a device program: before runs first,
// then each argument goes through the case arms (which may change $a or
// skip it with continue), and the last line runs the program with them.
inline std::string ArgWrapper(const std::string &before, const std::string &arms, const std::string &run) {
  return "#!/bin/sh\n" + before + "n=$#\nfor a; do\n  case $a in\n" + arms +
         "  esac\n  set -- \"$@\" \"$a\"\ndone\nshift $n\n" + run + "\n";
}

inline void Write(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

}  // namespace bed

#endif
