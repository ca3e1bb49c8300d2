// Stand-in for the xtm driver's control tool on a development machine.
//
//   xtmctl operate tdte --show                 the traffic descriptor table
//   xtmctl operate conn --deletenetdev 1.V.C   removes the network device the
//                                              emulated driver made for 1.V.C
//   anything else                              accepted, status 0
//
// Every call is logged to /var/log/xtmctl.calls under the device root.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "xtmcfg.h"

namespace {

bool Is(int argc, char **argv, int i, const char *word) { return i < argc && std::strcmp(argv[i], word) == 0; }

// "1.<vpi>.<vci>" with decimal parts of at most 5 digits.
bool ValidConn(const char *text) {
  unsigned long a = 0, b = 0, c = 0;
  char tail = 0;
  if (std::strlen(text) > 17 || std::strspn(text, "0123456789.") != std::strlen(text)) return false;
  return std::sscanf(text, "%lu.%lu.%lu%c", &a, &b, &c, &tail) == 3 && a == 1 && b <= 65535 && c <= 65535;
}

int DeleteNetdev(const char *conn) {
  if (!ValidConn(conn)) {
    std::fprintf(stderr, "xtmctl: invalid connection %s\n", conn);
    return 1;
  }
  std::string state = gw::path(std::string(XTMCFG_STATE_DIR) + "/conn." + conn);
  std::ifstream in(state);
  std::string name;
  if (!(in >> name)) {
    std::fprintf(stderr, "xtmctl: no network device for %s\n", conn);
    return 1;
  }
  int rc = XtmLinkDelete(name.c_str());
  unlink(state.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "xtmctl: cannot delete %s: %s\n", name.c_str(), std::strerror(-rc));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("xtmctl");
  gw_call_log("xtmctl", argc, argv);
  if (Is(argc, argv, 1, "operate") && Is(argc, argv, 2, "tdte") && Is(argc, argv, 3, "--show")) {
    std::printf("TDTE Index  Type    PCR       SCR       MBS\n"
                "1           ubr     0         0         0\n"
                "2           cbr     4000      0         0\n"
                "3           nrtvbr  4000      2000      100\n"
                "4           rtvbr   4000      2000      100\n");
    return 0;
  }
  if (Is(argc, argv, 1, "operate") && Is(argc, argv, 2, "conn") && Is(argc, argv, 3, "--deletenetdev") && argc > 4)
    return DeleteNetdev(argv[4]);
  return 0;
}
