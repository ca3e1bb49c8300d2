// Stand-in for the switch tool ethswctl: logs its argument vector to
// /var/log/ethswctl.calls under the device root; "-c setlinkstatus -p PORT
// -y SPEED -z DUPLEX" writes the port's speed (0: unchanged) and duplex into
// the emulated /proc/linkstatus.
#include <cstdlib>
#include <cstring>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "linkfile.h"

int main(int argc, char **argv) {
  gw_require_root("ethswctl");
  gw_call_log("ethswctl", argc, argv);
  std::string command;
  const char *port = nullptr, *speed = nullptr, *duplex = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-c")) command = argv[i + 1];
    else if (!std::strcmp(argv[i], "-p")) port = argv[i + 1];
    else if (!std::strcmp(argv[i], "-y")) speed = argv[i + 1];
    else if (!std::strcmp(argv[i], "-z")) duplex = argv[i + 1];
  }
  if (command != "setlinkstatus") return 0;
  // At most five digits: a longer number would wrap in atoi onto another port.
  if (!port || !speed || !duplex || std::strspn(port, "0123456789") != std::strlen(port) || !port[0] ||
      std::strlen(port) > 5)
    return 1;
  gw::LinkPort p;
  gw::ReadLinkPort(std::atoi(port), &p);
  if (std::atoi(speed) > 0) p.speed = std::atoi(speed);
  p.duplex = std::atoi(duplex) ? "Full" : "Half";
  return gw::WriteLinkPort(std::atoi(port), p) == 0 ? 0 : 1;
}
