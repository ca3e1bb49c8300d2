// imagesync: run once after every boot by the start-up scripts.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "imagesync.h"
#include "gw/hostsafe.h"

namespace {

void Detach() {
  // The 1 keeps standard output and error open, so later messages still get out.
  if (daemon(0, 1) != 0) exit(-1);
}

double Uptime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void WaitUptime(unsigned seconds) {
  double until = Uptime() + seconds;
  // Uptime is read again after each sleep, since a signal can end one early. With 9.5 s left it
  // sleeps 9 s, then the remainder.
  for (double now = Uptime(); now < until; now = Uptime()) {
    double left = until - now;
    if (left >= 1)
      sleep((unsigned)left);
    else
      usleep((useconds_t)(left * 1e6) + 1);
  }
}

}  // namespace

int main() {
  gw_require_root("imagesync");
  const ImagesyncOps_s ops = {Detach, WaitUptime};
  return imagesync_run(&ops);
}
