// The pppd stand-in's reading of its options (command line and option
// files, as pppd takes them) and of its scenario file. Everything here is
// pure: no file or network access, so any text can be thrown at it.
#ifndef PPPD_OPTS_H
#define PPPD_OPTS_H

#include <string>
#include <vector>

struct PppdOptions {
  std::string plugin;  // pppoe, pppoa, pptp
  bool nodetach = false, noauth = false, usepeerdns = false, debug = false;
  bool demand = false, validrx = false, noipdefault = false;
  std::string user, password, name, remotename, pptp_server, call;
  std::vector<std::string> files;  // option files named with "file"
  std::vector<std::string> flags;  // other value-less options taken (refuse-eap, novj ...)
  int lcp_echo_interval = 0, lcp_echo_failure = 0;
  long idle = 0;
  std::string vc;     // the PPPoA VC address (a.b.c)
  std::string lower;  // the lower interface (last word of a PPPoE line)
};

// Takes options from words (the command line without the program name, or
// an option file's words). False with *bad naming the word pppd would
// refuse. A bare word that is not an option is the lower interface only
// when it is the last word of the command line (is_command_line).
bool PppdParseWords(const std::vector<std::string> &words, bool is_command_line, PppdOptions *out, std::string *bad);

// Splits an option file into words: blanks separate, '#' starts a comment
// to the end of the line, double quotes group with backslash escapes
// (\n, \t, \\, \", any other character as itself).
std::vector<std::string> PppdSplitOptionFile(const std::string &text);

// The scenario the stand-in plays, from NAME=VALUE lines ('#' comments):
//   local, remote, dns1, dns2   addresses it reports (dotted quads)
//   session                     PPPoE session text ("Got connection: ...")
//   delay=S                     seconds before connecting (or failing)
//   fail=CODE                   exit with CODE after the delay
//   demand_wait=S               with "demand": seconds on the placeholder
//                               address 10.64.64.64 before the real ones
//   idle_after=S                seconds connected before the idle end
//   noecho=S                    seconds connected before the peer stops
//                               answering echoes (exit 16)
// Unknown names and bad numbers are skipped.
struct PppdScenario {
  std::string local, remote, dns1, dns2, session;
  double delay = 0;
  int fail = -1;
  double demand_wait = 1;
  double idle_after = -1;
  double noecho = -1;
  bool present = false;
};
PppdScenario PppdParseScenario(const std::string &text);

// True for a dotted quad.
bool PppdDotted(const std::string &text);

#endif
