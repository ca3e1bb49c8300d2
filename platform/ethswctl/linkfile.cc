/*
 * Reads and rewrites single port lines in the emulated link table. Both functions find a line by
 * the prefix from Head, and WriteLinkPort rebuilds the whole text around the one line it changes.
 */
#include "linkfile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gw/root.h"

namespace gw {
namespace {

const char kFile[] = "/proc/linkstatus";

// The tab belongs to the prefix: without it port 1 would also match the line of eth10.
std::string Head(int number) { return "eth" + std::to_string(number) + "\t"; }

}  // namespace

bool ReadLinkPort(int number, LinkPort *port) {
  std::ifstream in(path(kFile));
  std::string line, head = Head(number);
  while (std::getline(in, line)) {
    if (line.compare(0, head.size(), head) != 0) continue;
    std::istringstream fields(line.substr(head.size()));
    std::string state, speed, duplex;
    std::getline(fields, state, '\t');
    std::getline(fields, speed, '\t');
    std::getline(fields, duplex, '\t');
    // The least sizes are one character plus "Mbps" (5) and one plus "Duplex" (7). They are
    // checked before port is touched, so a malformed line leaves the caller's values alone.
    if (state.compare(0, 4, "Link") != 0 || speed.size() < 5 || duplex.size() < 7) return false;
    port->state = state.substr(4);
    port->speed = std::atoi(speed.c_str());
    // "FullDuplex" has 10 characters; less the 6 of "Duplex" that leaves "Full".
    port->duplex = duplex.substr(0, duplex.size() - 6);
    return true;
  }
  return false;
}

int WriteLinkPort(int number, const LinkPort &port) {
  const std::string file = path(kFile), head = Head(number);
  std::ifstream in(file);
  std::string line, text;
  bool placed = false;
  const std::string mine = head + "Link" + port.state + "\t" + std::to_string(port.speed) + "Mbps\t" + port.duplex +
                           "Duplex\n";
  while (std::getline(in, line)) {
    if (line.compare(0, head.size(), head) == 0) {
      // The first match is replaced in place and further lines of the same port are dropped.
      if (!placed) text += mine;
      placed = true;
    } else if (!line.empty()) {
      text += line + "\n";
    }
  }
  if (!placed) text += mine;
  // A reader sees either the old table or the new one, never half of it.
  const std::string tmp = file + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return -1;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0 ? 0 : -1;
}

}  // namespace gw
