// telnetd: stand-in for the device's telnet daemon. The process controller
// runs it on each accepted connection (descriptors 0, 1, 2); it greets,
// waits for the peer's first line or its close (at most a minute, so a
// held connection counts against the service's limit), and ends. A real
// telnetd would log the peer into this machine. Each run is logged to
// /var/log/telnetd.calls.
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "calllog.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("telnetd");
  gw_call_log("telnetd", argc, argv);
  static const char kGreeting[] = "Home Gateway telnet service\r\nNo login is offered here.\r\n";
  if (write(1, kGreeting, sizeof kGreeting - 1) < 0) return 1;
  char buf[256];
  for (;;) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n))) break;
  }
  return 0;
}
