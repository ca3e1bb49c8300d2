// What the emulated control-file seams share: the file under the root is
// replaced whole (written aside, then renamed), so a reader never sees half
// a status text.
#ifndef SEAM_FILE_H
#define SEAM_FILE_H

#include <cstdio>
#include <fstream>
#include <string>

namespace seamfile {

inline bool Store(const std::string &file, const std::string &text) {
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << text)) return false;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace seamfile

#endif
