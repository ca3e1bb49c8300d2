// Keeps the emulated /proc/linkstatus in step with the carrier of the box's
// eth<N> interfaces, as the switch driver does on the device: a port whose
// carrier changes gets its line rewritten, its speed and duplex kept.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "gw/hostsafe.h"
#include "gw/root.h"
#include "linkfile.h"

namespace {

// eth<N> names only: the switch ports, not their VLAN links. At most five
// digits, so that atoi cannot wrap a long number onto another port.
int PortOf(const char *name) {
  if (std::string(name).compare(0, 3, "eth") != 0 || !name[3] || std::strlen(name + 3) > 5) return -1;
  for (const char *c = name + 3; *c; c++)
    if (*c < '0' || *c > '9') return -1;
  return std::atoi(name + 3);
}

// A stop (SIGTERM, as the sandbox stops it at each reboot) ends the loop
// and the program with status 0: no death by a signal for its starter to
// report.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

bool Carrier(const std::string &ifname) {
  std::ifstream in(gw::path("/sys/class/net/" + ifname + "/carrier"));
  std::string v;
  return std::getline(in, v) && v == "1";
}

}  // namespace

int main() {
  gw_require_root("linkstatusd");
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::map<int, bool> known;
  while (!g_stop) {
    if (DIR *d = opendir(gw::path("/sys/class/net").c_str())) {
      while (dirent *e = readdir(d)) {
        int port = PortOf(e->d_name);
        if (port < 0) continue;
        bool up = Carrier(e->d_name);
        auto it = known.find(port);
        if (it != known.end() && it->second == up) continue;
        gw::LinkPort p;
        gw::ReadLinkPort(port, &p);
        p.state = up ? "Up" : "Down";
        if (gw::WriteLinkPort(port, p) == 0) known[port] = up;
      }
      closedir(d);
    }
    usleep(500 * 1000);
  }
  return 0;
}
