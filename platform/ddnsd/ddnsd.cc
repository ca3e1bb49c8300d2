// Stand-in ddnsd ACCOUNTS CACHE DEVICE-NAME (device paths). Its argument
// vector goes to /var/log/ddnsd.calls. For each "[host]" section of the
// account file it writes "<host>,<IPv4 address of the section's interface>"
// to the cache and prints "response: 200,<host>\r", then stays until
// SIGTERM. The test switch /var/tmp/ddnsd.switch changes that: a first line
// "exit" ends it at once with status 1; otherwise each of its lines is
// printed as "response: <line>\r" in place of the 200 lines.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

volatile sig_atomic_t g_end = 0;
void OnEnd(int) { g_end = 1; }

std::string Address(const std::string &ifname) {
  struct ifaddrs *all = nullptr;
  std::string out;
  if (getifaddrs(&all) != 0) return out;
  for (struct ifaddrs *a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || ifname != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text))
      out = text;
    break;
  }
  freeifaddrs(all);
  return out;
}

// (host, interface) of each section, in file order.
std::vector<std::pair<std::string, std::string>> Sections(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
      out.push_back({line.substr(1, line.size() - 2), ""});
    else if (!out.empty() && line.compare(0, 10, "interface=") == 0)
      out.back().second = line.substr(10);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("ddnsd");
  gw_call_log("ddnsd", argc, argv);
  if (argc != 4 || argv[1][0] != '/' || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: ddnsd ACCOUNTS CACHE DEVICE-NAME\n");
    return 2;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnEnd;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);

  std::vector<std::string> lines;
  std::ifstream sw(gw::path("/var/tmp/ddnsd.switch"));
  bool switched = static_cast<bool>(sw);
  for (std::string l; std::getline(sw, l);) {
    if (lines.empty() && l == "exit") return 1;
    lines.push_back(l);
  }
  if (!switched) {
    std::ofstream cache(gw::path(argv[2]), std::ios::trunc);
    for (auto &s : Sections(gw::path(argv[1]))) {
      cache << s.first << ',' << Address(s.second) << '\n';
      lines.push_back("200," + s.first);
    }
  }
  for (auto &l : lines) std::printf("response: %s\r\n", l.c_str());
  std::fflush(stdout);
  while (!g_end) sigsuspend(&old);
  return 0;
}
