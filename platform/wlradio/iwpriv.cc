// Stand-in iwpriv: private requests of the radio, logged to
// /var/log/iwpriv.calls and answered as done.
#include "calllog.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("iwpriv");
  gw_call_log("iwpriv", argc, argv);
  return 0;
}
