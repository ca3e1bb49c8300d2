// Wrapper dhcprelay: the gateway's /sbin/dhcprelay LAN WAN SERVER over
// Debian's isc-dhcp-relay, run by its absolute path in the foreground:
// /usr/sbin/dhcrelay -d -4 -id LAN -iu WAN SERVER.
#include <unistd.h>

#include <cstdio>

#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("dhcprelay");
  if (argc != 4) {
    std::fprintf(stderr, "usage: dhcprelay LAN-INTERFACE WAN-INTERFACE SERVER\n");
    return 1;
  }
  if (!gw_netns_allowed()) {
    std::fprintf(stderr, "dhcprelay: refused outside the device root's network namespace\n");
    return 2;
  }
  const char kRelay[] = "/usr/sbin/dhcrelay";
  char d[] = "-d", four[] = "-4", id[] = "-id", iu[] = "-iu", name[] = "dhcrelay";
  char *v[] = {name, d, four, id, argv[1], iu, argv[2], argv[3], nullptr};
  execv(kRelay, v);
  std::perror(kRelay);
  return 127;
}
