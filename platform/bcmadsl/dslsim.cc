// dslsim: sets the emulated ADSL line of a device root, so tests and the
// sandbox need no offsets.
//
//   dslsim init                 a line in showtime (ADSL2+)
//   dslsim remove               no device
//   dslsim set NAME=VALUE ...   link, read_status, version or a block field
//   dslsim block FILE           the statistics block from a file (big-endian
//                               fields, at most 4544 bytes)
//   dslsim fields               the block fields: name, offset, width
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bcmadsl.h"
#include "gw/hostsafe.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "Usage: dslsim init | remove | set NAME=VALUE ... | block FILE | fields\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("dslsim");
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "init" && argc == 2) return DslEmuCreate() == 0 ? 0 : 2;
  if (cmd == "remove" && argc == 2) return DslEmuRemove() == 0 ? 0 : 2;
  if (cmd == "fields" && argc == 2) {
    for (const AdslField_s *f = kAdslFields; f->name; f++)
      std::printf("%s %u %u\n", f->name, f->offset, f->width);
    return 0;
  }
  if (cmd == "block" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return 2;
    if (DslEmuSetBlock(data.data(), data.size()) != 0) {
      std::fprintf(stderr, "dslsim: cannot load %s\n", argv[2]);
      return 2;
    }
    return 0;
  }
  if (cmd == "set" && argc > 2) {
    for (int i = 2; i < argc; i++) {
      const char *eq = std::strchr(argv[i], '=');
      if (!eq) return usage();
      std::string name(argv[i], eq - argv[i]);
      int r = DslEmuSet(name.c_str(), eq + 1);
      if (r != 0) {
        std::fprintf(stderr, "dslsim: %s: %s\n", argv[i],
                     r == -2 ? "unknown name" : r == -3 ? "bad value" : "no device state");
        return 2;
      }
    }
    return 0;
  }
  return usage();
}
