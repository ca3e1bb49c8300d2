// Wrapper httpd: the device's web server over Debian's busybox httpd, run by
// busybox's absolute path with an argument vector. It takes the device's
//   -f  -h HOME  -c CONFFILE  -p [IP:]PORT  -a ADDR
// with HOME and CONFFILE device paths (put under the root) and "-a ADDR" as
// "-p ADDR:80" (an empty ADDR: every address). The device's httpd runs
// without its configuration file when there is none, which busybox refuses:
// an absent file is left out, and /dev/null keeps busybox from reading the
// host's /etc/httpd.conf. Every call is logged to /var/log/httpd.calls.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

const char kBusybox[] = "/bin/busybox";

int Usage(const std::string &why) {
  std::fprintf(stderr, "httpd: %s\n", why.c_str());
  return 2;
}

bool Dotted(const std::string &s) {
  struct in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("httpd");
  gw_call_log("httpd", argc, argv);
  bool foreground = false;
  std::string home = "/webs", conf, port = "80";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f") {
      foreground = true;
      continue;
    }
    if (a != "-h" && a != "-c" && a != "-p" && a != "-a") return Usage("unknown option " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    std::string v = argv[++i];
    if (a == "-h") {
      if (v.empty() || v[0] != '/') return Usage("-h needs a device path");
      home = v;
    } else if (a == "-c") {
      if (v.empty() || v[0] != '/') return Usage("-c needs a device path");
      conf = v;
    } else if (a == "-p") {
      port = v;
    } else if (v.empty()) {
      port = "80";
    } else {
      if (!Dotted(v)) return Usage("-a needs an IPv4 address");
      port = v + ":80";
    }
  }
  struct stat st;
  std::string conf_path = conf.empty() ? "" : gw::path(conf);
  if (conf_path.empty() || stat(conf_path.c_str(), &st) != 0) conf_path = "/dev/null";
  std::vector<std::string> args = {"httpd"};
  if (foreground) args.push_back("-f");
  args.insert(args.end(), {"-h", gw::path(home), "-c", conf_path, "-p", port});
  std::vector<char *> v;
  for (std::string &s : args) v.push_back(&s[0]);
  v.push_back(nullptr);
  execv(kBusybox, v.data());
  std::perror(kBusybox);
  return 127;
}
