// One round of ICMP echo requests: every address asked at once through one
// socket, every answer awaited until one deadline.
#ifndef AGENT_DEVICE_ECHO_ROUND_H
#define AGENT_DEVICE_ECHO_ROUND_H

#include <string>
#include <vector>

namespace devitems {

// Sends one echo request to each dotted IPv4 address of addresses, all
// together, and waits until each has answered or timeout_ms have passed
// since the round began. (*answered)[i]: addresses[i] answered. An address
// that is no dotted IPv4 address is not asked. false, with no answer, when
// no ICMP socket could be opened.
bool EchoRound(const std::vector<std::string> &addresses, int timeout_ms, std::vector<bool> *answered);

}  // namespace devitems

#endif
