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

inline void Write(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

}  // namespace bed

#endif
