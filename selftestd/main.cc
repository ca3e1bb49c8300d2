#include <cstdio>

#include "selftestd.h"
#include "gw/hostsafe.h"

int main(int argc, char** argv) {
  gw_require_root("selftestd");
  // Trace lines reach a log promptly even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return static_cast<int>(selftestd_main(argc, argv) & 0xFF);
}
