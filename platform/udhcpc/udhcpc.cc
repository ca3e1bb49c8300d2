// Wrapper udhcpc: the gateway's DHCP client over Debian's busybox udhcpc,
// run by its absolute path (never through PATH, where it would find this
// wrapper). It takes the gateway's arguments
//   -V VENDOR -i IFACE -f -h HOST -N<serial> -L<class> -M<oui> -K<enterprise>
// and maps them onto busybox's (-V, -i, -f, "-x hostname:HOST", option 125
// as "-x 0x7d:HEX" with the TR-111 sub-options 1 OUI, 2 serial number,
// 3 product class; requests for options 121, 249, 33 and 125). busybox
// runs this same program as its event script, which configures nothing and
// only prints the report lines the DHCP client manager reads:
//   ip:, netmask:, default gateway:, dns1:, dns2:, opt121:, opt249:, opt33:
//   (comma-separated gateway-destination/prefix tokens), manufactoui:,
//   serialnumber:, productclass: (the server's option 125, sub-options 4-6).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gw/hostsafe.h"

namespace {

const char kBusybox[] = "/sbin/udhcpc";
const char kScriptMark[] = "GW_UDHCPC_SCRIPT";

bool Dotted(const std::string &s) {
  struct in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::vector<std::string> Words(const char *text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

void Line(const std::string &key, const std::string &value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
}

// "dest/prefix gw dest/prefix gw ..." (busybox's form of options 121, 249)
// as "gw-dest/prefix,...".
std::string RoutePairs(const std::string &text) {
  std::vector<std::string> w = Words(text.c_str());
  std::string out;
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    const std::string &dest = w[i], &gw = w[i + 1];
    std::string addr = dest.substr(0, dest.find('/'));
    if (!Dotted(addr) || !Dotted(gw)) continue;
    out += (out.empty() ? "" : ",") + gw + "-" + dest;
  }
  return out;
}

std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned v;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1) return {};
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Option 33 as busybox hands an unknown option over: hex, eight bytes a
// route (destination, router), host routes.
std::string Option33(const std::string &hex) {
  std::vector<uint8_t> b = Hex(hex);
  std::string out;
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    char dest[16], gw[16];
    std::snprintf(dest, sizeof dest, "%u.%u.%u.%u", b[i], b[i + 1], b[i + 2], b[i + 3]);
    std::snprintf(gw, sizeof gw, "%u.%u.%u.%u", b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
    out += (out.empty() ? "" : ",") + std::string(gw) + "-" + dest;
  }
  return out;
}

std::string Printable(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    if (p[i] >= 0x20 && p[i] < 0x7f) s += static_cast<char>(p[i]);
  return s;
}

// The server's option 125: the TR-111 identity of enterprise 3561.
void Identity(const std::string &hex) {
  std::vector<uint8_t> b = Hex(hex);
  std::string fields[3];
  size_t i = 0;
  while (i + 5 <= b.size()) {
    uint32_t ent = (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
    size_t len = b[i + 4], at = i + 5, end = at + len;
    if (end > b.size()) break;
    while (ent == 3561 && at + 2 <= end) {
      uint8_t code = b[at], n = b[at + 1];
      if (at + 2 + n > end) break;
      if (code >= 4 && code <= 6) fields[code - 4] = Printable(&b[at + 2], n);
      at += 2 + n;
    }
    i = end;
  }
  if (!fields[0].empty()) Line("manufactoui", fields[0]);
  if (!fields[1].empty()) Line("serialnumber", fields[1]);
  if (!fields[2].empty()) Line("productclass", fields[2]);
}

int Script(const char *event) {
  if (std::strcmp(event, "bound") != 0 && std::strcmp(event, "renew") != 0) return 0;
  std::string ip = Env("ip"), mask = Env("subnet");
  if (Dotted(ip)) Line("ip", ip);
  if (Dotted(mask)) Line("netmask", mask);
  std::vector<std::string> routers = Words(std::getenv("router"));
  if (!routers.empty() && Dotted(routers[0])) Line("default gateway", routers[0]);
  std::vector<std::string> dns = Words(std::getenv("dns"));
  for (size_t i = 0; i < dns.size() && i < 2; i++)
    if (Dotted(dns[i])) Line(i == 0 ? "dns1" : "dns2", dns[i]);
  if (std::getenv("staticroutes")) Line("opt121", RoutePairs(Env("staticroutes")));
  if (std::getenv("msstaticroutes")) Line("opt249", RoutePairs(Env("msstaticroutes")));
  if (std::getenv("opt33")) Line("opt33", Option33(Env("opt33")));
  if (std::getenv("opt125")) Identity(Env("opt125"));
  std::fflush(stdout);
  return 0;
}

std::string HexOf(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Option 125 data: enterprise, length, sub-options 1 OUI, 2 serial, 3 class.
std::string Option125(unsigned long enterprise, const std::string &oui, const std::string &serial,
                      const std::string &cls) {
  std::string data;
  const std::string *subs[] = {&oui, &serial, &cls};
  for (int code = 1; code <= 3; code++) {
    const std::string &v = *subs[code - 1];
    if (v.empty()) continue;
    std::string cut = v.substr(0, 60);
    data += static_cast<char>(code);
    data += static_cast<char>(cut.size());
    data += cut;
  }
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((enterprise >> s) & 0xff);
  out += static_cast<char>(data.size());
  out += data;
  return HexOf(out);
}

int Usage(const char *why) {
  std::fprintf(stderr, "udhcpc: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("udhcpc");
  if (argc == 2 && std::getenv(kScriptMark)) return Script(argv[1]);

  std::string vendor, iface, host, serial, cls, oui;
  unsigned long enterprise = 0;
  bool foreground = false, identity = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-V") {
      if (!next(vendor)) return Usage("-V needs a value");
    } else if (a == "-i") {
      if (!next(iface)) return Usage("-i needs a value");
    } else if (a == "-h") {
      if (!next(host)) return Usage("-h needs a value");
    } else if (a == "-f") {
      foreground = true;
    } else if (a.rfind("-N", 0) == 0) {
      serial = a.substr(2);
      identity = true;
    } else if (a.rfind("-L", 0) == 0) {
      cls = a.substr(2);
      identity = true;
    } else if (a.rfind("-M", 0) == 0) {
      oui = a.substr(2);
      identity = true;
    } else if (a.rfind("-K", 0) == 0) {
      enterprise = std::strtoul(a.c_str() + 2, nullptr, 10);
      identity = true;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Usage("cannot find its own program");
  self[n] = '\0';

  std::vector<std::string> args = {"udhcpc"};
  if (foreground) args.push_back("-f");
  if (!iface.empty()) args.insert(args.end(), {"-i", iface});
  if (!vendor.empty()) args.insert(args.end(), {"-V", vendor});
  if (!host.empty()) args.insert(args.end(), {"-x", "hostname:" + host});
  if (identity) args.insert(args.end(), {"-x", "0x7d:" + Option125(enterprise, oui, serial, cls)});
  for (const char *opt : {"121", "249", "33", "125"}) args.insert(args.end(), {"-O", opt});
  args.insert(args.end(), {"-s", self});
  std::vector<char *> v;
  for (std::string &s : args) v.push_back(&s[0]);
  v.push_back(nullptr);
  setenv(kScriptMark, "1", 1);
  execv(kBusybox, v.data());
  std::perror(kBusybox);
  return 127;
}
