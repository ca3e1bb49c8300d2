// Wrapper dnsmasq: the gateway's /usr/bin/dnsmasq over Debian's
// /usr/sbin/dnsmasq, run by that absolute path (never through PATH, where
// it would find this wrapper). It passes the gateway's arguments on with
// the device paths of -C and -r under the device root, and adds what keeps
// dnsmasq off the host: its pid and lease database under the root, no host
// configuration file, the log on standard error. dnsmasq runs this same
// program as its --dhcp-script, which keeps the lease file the managers
// read (lease_file.h), written to a temporary name and renamed.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gw/hostsafe.h"
#include "gw/root.h"
#include "lease_file.h"

namespace {

const char kDnsmasq[] = "/usr/sbin/dnsmasq";
const char kScriptMark[] = "GW_DNSMASQ_SCRIPT";
const char kLeaseFile[] = "/var/lib/misc/dnsmasq.leases";

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

int Script(int argc, char **argv) {
  LeaseEvent e;
  e.action = argv[1];
  if (e.action != "add" && e.action != "old" && e.action != "del") return 0;
  if (argc < 4) return 0;
  e.mac = argv[2];
  e.ip = argv[3];
  e.host = argc > 4 ? argv[4] : "";
  e.expires = Env("DNSMASQ_LEASE_EXPIRES");
  e.client_id = Env("DNSMASQ_CLIENT_ID");
  e.oui = Env("DNSMASQ_CPEWAN_OUI");
  e.serial = Env("DNSMASQ_CPEWAN_SERIAL");
  e.product_class = Env("DNSMASQ_CPEWAN_CLASS");
  const std::string ifname = Env("DNSMASQ_INTERFACE");
  e.ifindex = ifname.empty() ? 0 : static_cast<int>(if_nametoindex(ifname.c_str()));
  const std::string path = gw::path(kLeaseFile);
  std::stringstream old;
  old << std::ifstream(path).rdbuf();
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << LeaseFileApply(old.str(), e);
    if (!out.flush()) {
      std::perror(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("dnsmasq");
  if (argc >= 2 && std::getenv(kScriptMark)) return Script(argc, argv);
  if (!gw_netns_allowed()) {
    std::fprintf(stderr, "dnsmasq: refused outside the device root's network namespace\n");
    return 2;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "dnsmasq: cannot find its own program\n");
    return 1;
  }
  self[n] = '\0';
  std::vector<std::string> args = {"dnsmasq"};
  bool conf = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Device paths of the configuration and resolver files.
    if ((a == "-C" || a == "-r") && i + 1 < argc) {
      conf = conf || a == "-C";
      args.push_back(a);
      args.push_back(gw::path(argv[++i]));
    } else if (a.rfind("--conf-file=", 0) == 0 || a.rfind("--resolv-file=", 0) == 0) {
      size_t eq = a.find('=');
      conf = conf || a[2] == 'c';
      args.push_back(a.substr(0, eq + 1) + gw::path(a.substr(eq + 1)));
    } else {
      args.push_back(a);
    }
  }
  if (!conf) args.push_back("--conf-file=/dev/null");
  // The DHCP server's lease file exists from its start on, empty until the
  // first lease, as dnsmasq's own does.
  if (conf) {
    int fd = open(gw::path(kLeaseFile).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const std::string name = conf ? "dnsmasq_dhcps" : "dnsmasq";
  args.push_back("--pid-file=" + gw::path("/var/run/" + name + ".pid"));
  args.push_back("--dhcp-leasefile=" + gw::path("/var/run/" + name + ".leases"));
  args.push_back(std::string("--dhcp-script=") + self);
  args.push_back("--log-facility=-");
  std::vector<char *> v;
  for (std::string &s : args) v.push_back(&s[0]);
  v.push_back(nullptr);
  setenv(kScriptMark, "1", 1);
  execv(kDnsmasq, v.data());
  std::perror(kDnsmasq);
  return 127;
}
