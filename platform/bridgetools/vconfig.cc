// Stand-in vconfig over ip link:
//   vconfig add IF VID   makes IF.VID, an 802.1Q link on IF; where the kernel
//                        has no 802.1Q ("Unknown device type") a macvlan of
//                        the same name on IF stands in (said once on stderr),
//                        so bridge membership still shows;
//   vconfig rem IF.VID   removes such a link, and only such a link.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "iplink.h"

namespace {

int Usage() {
  std::fprintf(stderr, "Usage: vconfig add [interface-name] [vlan_id]\n       vconfig rem [vlan-name]\n");
  return 1;
}

int Add(const char *iface, const char *vid_text) {
  unsigned long vid = 0;
  std::string name = std::string(iface) + "." + vid_text;
  if (!gw_valid_ifname(iface) || !gw_valid_uint(vid_text, 0, 4094, &vid) || !gw_valid_ifname(name.c_str())) return Usage();
  iplink::Result r = iplink::Ip({"link", "add", "link", iface, "name", name, "type", "vlan", "id", vid_text});
  if (r.status != 0 && r.err.find("Unknown device type") != std::string::npos) {
    std::fprintf(stderr, "vconfig: this kernel has no 802.1Q; %s is a macvlan placeholder on %s\n", name.c_str(),
                 iface);
    r = iplink::Ip({"link", "add", "link", iface, "name", name, "type", "macvlan"});
  }
  if (r.status != 0) {
    std::fprintf(stderr, "ERROR: trying to add VLAN #%lu to IF -:%s:-  error: %s", vid, iface, r.err.c_str());
    return 3;
  }
  std::printf("Added VLAN with VID == %lu to IF -:%s:-\n", vid, iface);
  return 0;
}

int Rem(const char *name) {
  const char *dot = std::strrchr(name ? name : "", '.');
  unsigned long vid = 0;
  bool ok = gw_valid_ifname(name) && dot && dot != name && gw_valid_uint(dot + 1, 0, 4094, &vid);
  iplink::Result r;
  if (ok) r = iplink::Ip({"-d", "-o", "link", "show", name});
  ok = ok && r.status == 0 &&
       (r.out.find(" vlan protocol ") != std::string::npos || r.out.find(" macvlan ") != std::string::npos);
  if (ok) r = iplink::Ip({"link", "del", name});
  if (!ok || r.status != 0) {
    std::fprintf(stderr, "ERROR: trying to remove VLAN -:%s:- error: Invalid argument\n", name ? name : "");
    return 3;
  }
  std::printf("Removed VLAN -:%s:-\n", name);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  iplink::RequireNetns("vconfig");
  if (argc == 4 && std::strcmp(argv[1], "add") == 0) return Add(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "rem") == 0) return Rem(argv[2]);
  return Usage();
}
