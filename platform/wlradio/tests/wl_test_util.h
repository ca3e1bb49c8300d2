// Tests of the radio's users: a network namespace of the test program's
// own (made once, before main), whole files, and the output and status of
// a command line.
#ifndef WL_TEST_UTIL_H
#define WL_TEST_UTIL_H

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wltest {

// True when the program runs in a network namespace of its own.
inline bool OwnNetns() {
  static const bool made = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return made;
}

inline std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Out(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline int Sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Debian's hostapd reading a hostapd file of the driver layer: the same
// lines with a driver it has and the paths moved under root, written to
// copy, on a veth named ifname in a network namespace of its own. Returns
// what it printed (-dd).
inline std::string DebianHostapd(const std::string &text, const std::string &root, const std::string &ifname,
                                 const std::string &copy) {
  std::string c = text;
  size_t at = c.find("driver=broadcom");
  if (at != std::string::npos) c.replace(at, 15, "driver=nl80211");
  while ((at = c.find("=/var/")) != std::string::npos) c.replace(at, 1, "=" + root);
  std::ofstream(copy) << c;
  return Out("unshare -n sh -c 'ip link add " + ifname + " type veth peer name peer0 && timeout 20 /usr/sbin/hostapd -dd " +
             copy + "' 2>&1");
}

// The lines of hostapd's file it complained about ("Line N: ..."), but the
// deprecation of the dump file, which the device's hostapd still reads.
inline std::vector<std::string> HostapdComplaints(const std::string &out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find("Line ") != std::string::npos && l.find("DEPRECATED: 'dump_file'") == std::string::npos)
      found.push_back(l);
  return found;
}

}  // namespace wltest

#endif
