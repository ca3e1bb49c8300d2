// Wrapper brctl: "brctl showif BRIDGE" prints the bridge's ports one a line
// (from "ip -o link show master BRIDGE"); everything else goes to Debian's
// bridge-utils by its absolute path, never through PATH, where this wrapper
// would find itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "iplink.h"

namespace {

const char kBrctl[] = "/usr/sbin/brctl";

int ShowIf(const char *bridge) {
  if (!gw_valid_ifname(bridge)) {
    std::fprintf(stderr, "bridge %s does not exist!\n", bridge);
    return 1;
  }
  iplink::Result r = iplink::Ip({"-o", "link", "show", "master", bridge});
  if (r.status != 0) {
    std::fprintf(stderr, "bridge %s does not exist!\n", bridge);
    return 1;
  }
  // "4: eth1.10@eth1: <...> ..." -> "eth1.10"
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 2);
    name = name.substr(0, name.find_first_of(":@ "));
    if (!name.empty()) std::printf("%s\n", name.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  iplink::RequireNetns("brctl");
  if (argc == 3 && std::strcmp(argv[1], "showif") == 0) return ShowIf(argv[2]);
  argv[0] = const_cast<char *>("brctl");
  execv(kBrctl, argv);
  std::perror(kBrctl);
  return 127;
}
