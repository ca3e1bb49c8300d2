/* agent's CWMP sessions and tr069-0's restart of agent meet at one lock
 * file: agent holds it (flock) from a session's start to the end of that
 * session's own work (save, tasks, apply), and tr069-0 stops agent for a
 * restart only once it took the lock itself, so no session is cut. */
#ifndef GW_SESSIONLOCK_H
#define GW_SESSIONLOCK_H

#include <fcntl.h>

#include "gw/root.h"

#define GW_SESSION_LOCK "/var/run/agent_session.lock"

/* The lock file under the device root, opened (made when missing) close on
 * exec; -1 when it cannot be. */
static inline int gw_session_lock_open(void) {
  char path[4096];
  if (!gw_path(path, sizeof path, GW_SESSION_LOCK)) return -1;
  return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

#endif
