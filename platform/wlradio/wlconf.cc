// Stand-in wlconf: configures the emulated radio from /var/wlan.conf.
//   wlconf IF up     checks the file (key=value lines); for the radio
//                    interface creates the virtual BSS interfaces named in
//                    wl0_vifs (locally administered addresses) and the
//                    links wds0.N of the wl0_wds list, takes the channel;
//                    raises IF
//   wlconf IF start  raises IF and marks it started
//   wlconf IF down   lowers IF
// Each call is logged to /var/log/wlconf.calls.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <cstdlib>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "wlradio.h"

namespace {

bool ReadConf(std::map<std::string, std::string> *conf) {
  std::ifstream f(gw::path("/var/wlan.conf"));
  if (!f) {
    fprintf(stderr, "wlconf: cannot read /var/wlan.conf\n");
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    n++;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "wlconf: /var/wlan.conf line %d is not key=value\n", n);
      return false;
    }
    (*conf)[line.substr(0, eq)] = line.substr(eq + 1);  // the last line of a key counts
  }
  return true;
}

bool Mac(const std::string &ifname, unsigned char mac[6]) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname.c_str(), sizeof ifr.ifr_name - 1);
  bool ok = ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
  close(s);
  if (ok) memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return ok;
}

// A virtual interface of the radio: a veth whose peer is its own air, with
// the radio's address made locally administered and numbered.
bool Make(const std::string &ifname, const unsigned char base[6], int number) {
  if (wlradio::IfaceExists(ifname)) return true;
  unsigned char mac[6];
  memcpy(mac, base, 6);
  mac[0] |= 0x02;
  mac[5] = static_cast<unsigned char>(mac[5] + number);
  std::string air = "air-" + ifname;
  return wlradio::Ip({"link", "add", ifname, "address", wlradio::MacText(mac), "type", "veth", "peer", "name",
                      air}) == 0 &&
         wlradio::Ip({"link", "set", air, "up"}) == 0;
}

std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("wlconf");
  gw_call_log("wlconf", argc, argv);
  if (argc != 3) {
    fprintf(stderr, "usage: wlconf <ifname> up|down|start\n");
    return 1;
  }
  std::string ifname = argv[1], op = argv[2];
  std::string radio = wlradio::Get("ifname", "wl0");
  if (!wlradio::IfaceExists(radio)) {
    fprintf(stderr, "wlconf: %s: driver not loaded\n", ifname.c_str());
    return 1;
  }
  if (!gw_netns_allowed()) {
    fprintf(stderr, "wlconf: refused outside the device root's network namespace\n");
    return 1;
  }
  if (op == "down") return wlradio::Ip({"link", "set", ifname, "down"}) == 0 ? 0 : 1;
  if (op != "up" && op != "start") {
    fprintf(stderr, "usage: wlconf <ifname> up|down|start\n");
    return 1;
  }
  std::map<std::string, std::string> conf;
  if (!ReadConf(&conf)) return 1;
  unsigned char base[6];
  if (!Mac(radio, base)) return 1;
  if (op == "up" && ifname == radio) {
    std::string unit = radio.substr(2);
    int n = 0;
    for (const std::string &vif : Words(conf["wl" + unit + "_vifs"]))
      if (!Make(vif, base, ++n)) return 1;
    n = 0;
    for (size_t i = 0; i < Words(conf["wl" + unit + "_wds"]).size(); i++)
      if (!Make("wds" + unit + "." + std::to_string(i + 1), base, 8 + ++n)) return 1;
    long ch = strtol(conf["wl" + unit + "_channel"].c_str(), nullptr, 10);
    if (ch > 0) wlradio::Set("channel", std::to_string(ch));
    wlradio::Set("up", "1");
  } else if (!wlradio::IfaceExists(ifname)) {
    fprintf(stderr, "wlconf: %s: no such interface\n", ifname.c_str());
    return 1;
  }
  if (wlradio::Ip({"link", "set", ifname, "up"}) != 0) return 1;
  if (op == "start") wlradio::Set("started_" + ifname, "1");
  return 0;
}
