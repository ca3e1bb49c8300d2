// The emulated /proc/linkstatus of the switch driver under the device root:
// one line per port, "eth<port>\tLink<state>\t<speed>Mbps\t<duplex>Duplex\n".
#ifndef PLATFORM_ETHSWCTL_LINKFILE_H
#define PLATFORM_ETHSWCTL_LINKFILE_H

#include <string>

namespace gw {

struct LinkPort {
  std::string state = "Up";  // "Up" or "Down"
  int speed = 100;           // Mbit/s
  std::string duplex = "Full";
};

// Reads the port's line into port (left as it is when there is none);
// false when the file or the line is missing.
bool ReadLinkPort(int number, LinkPort *port);
// Replaces or adds the port's line; 0 or -1.
int WriteLinkPort(int number, const LinkPort &port);

}  // namespace gw

#endif
