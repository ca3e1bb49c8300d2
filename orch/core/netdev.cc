// The reader of /proc/net/dev shared by the managers. See netdev.h.
#include "netdev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gw/root.h"

// Turns the text of /proc/net/dev into numbers for one interface: NetDevReadFile fetches the whole
// text, and NetDevColumns, which opens nothing itself, finds the line whose name before the colon
// matches exactly. Splitting at the colon also copes with "eth0:123", where no blank follows it.
extern "C" int NetDevColumns(const char *text, const char *ifname, unsigned long long *values, int max) {
  if (!text || !ifname || !ifname[0] || !values || max < 0) return -1;
  for (int i = 0; i < max; i++) values[i] = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t from = line.find_first_not_of(" \t");
    if (from >= colon || line.compare(from, colon - from, ifname) != 0) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::string word;
    int n = 0;
    while (n < max && fields >> word) {
      if (word.find_first_not_of("0123456789") != std::string::npos) break;
      errno = 0;
      char *end = nullptr;
      unsigned long long v = std::strtoull(word.c_str(), &end, 10);
      // errno catches a number too large for unsigned long long; reading stops there and the
      // remaining values stay zero.
      if (errno || !end || *end) break;
      values[n++] = v;
    }
    return n;
  }
  return -1;
}

bool NetDevReadFile(std::string *text) {
  std::ifstream in(gw::path("/proc/net/dev"));
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}
