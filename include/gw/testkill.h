/* Tests only: a signal to a process the test started. A pid of 0 or below
 * (a start that failed) is never signalled: kill(-1) run as root reaches
 * every process of the machine, kill(0) the test's own process group. */
#ifndef GW_TESTKILL_H
#define GW_TESTKILL_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>

namespace gw {

inline int SignalChild(pid_t pid, int sig) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid, sig);
}

}  // namespace gw

#endif
