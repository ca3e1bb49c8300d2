// Supervision of a managed daemon: start, stop and restart by daemon state,
// with a back-off for a daemon that keeps ending by itself. See orch.h.
#include <time.h>

#include <cstdint>

#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "timer.h"

namespace {

// DaemonMayStart is asked before a start and DaemonStarted is told its result, while DaemonStop
// and DaemonRestart pass requests on to the process. All of them steer by inst->daemon_state and
// record in sup->asked whether an end was requested. DaemonEnded reads both to choose between an
// immediate restart, a delayed one through Retry, and none. The back-off lives in sup->delay_ms
// and survives a successful start, so a daemon that starts well but soon ends again keeps waiting
// longer.
int64_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

const char *Program(const DaemonSup_s *sup) { return sup->program ? sup->program : sup->process; }

// Arms the retry timer with the next back-off.
void Retry(Instance_s *inst, DaemonSup_s *sup) {
  // Zero means no back-off is under way. Otherwise the wait doubles, so 4000 ms becomes 8000 ms
  // unless the maximum is lower. The capped value is what gets stored, so further doubling starts
  // from the cap.
  uint32_t d = sup->delay_ms == 0 ? DAEMON_BACKOFF_FIRST_MS : sup->delay_ms * 2;
  if (d > DAEMON_BACKOFF_MAX_MS) d = DAEMON_BACKOFF_MAX_MS;
  sup->delay_ms = d;
  OrchLog(5, "%s: starting %s again in %u s\n", inst->name, Program(sup), static_cast<unsigned>(d / 1000));
  TimerDelete(inst->name, sup->timer);
  TimerCreate(inst->name, sup->timer, static_cast<int32_t>(d), 0);
}

}  // namespace

uint32_t DaemonMayStart(Instance_s *inst, DaemonSup_s *sup) {
  if (!inst || !sup) return 0;
  if (inst->state == INST_STOPPING) {
    OrchLog(4, "%s is stopping, cannot start %s\n", inst->name, Program(sup));
    return 0;
  }
  if (inst->daemon_state == DAEMON_RUNNING) {
    OrchLog(4, "%s is already running\n", Program(sup));
    return 0;
  }
  return 1;
}

// Passes pc_result through, so a caller still sees the failure although a retry is already armed.
// Success does not clear delay_ms, since only a long enough run proves the daemon steady.
uint32_t DaemonStarted(Instance_s *inst, DaemonSup_s *sup, uint32_t pc_result) {
  if (!inst || !sup) return pc_result;
  sup->asked = 0;
  if (pc_result != 0) {
    OrchLog(3, "%s: %s could not be started\n", inst->name, Program(sup));
    inst->daemon_state = DAEMON_STOPPED;
    Retry(inst, sup);
    return pc_result;
  }
  TimerDelete(inst->name, sup->timer);
  sup->started = Now();
  inst->daemon_state = DAEMON_RUNNING;
  return 0;
}

uint32_t DaemonStop(Instance_s *inst, DaemonSup_s *sup) {
  if (!inst || !sup) return 0;
  TimerDelete(inst->name, sup->timer);
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      PCStop(inst->name, sup->process);
      inst->daemon_state = DAEMON_STOPPING;
      sup->asked = 0;
      return 0;
    case DAEMON_STOPPED:
      OrchLog(4, "%s is already stopped.\n", Program(sup));
      // A 1 tells the caller that the instance is stopping and no process end is left to wait for.
      return inst->state == INST_STOPPING ? 1 : 0;
    case DAEMON_RESTARTING:
      // The process was already told to stop when the restart began, so changing the state is
      // enough to cancel the new start.
      inst->daemon_state = DAEMON_STOPPING;
      sup->asked = 0;
      return 0;
    case DAEMON_STOPPING:
      OrchLog(4, "%s is already being stopped.\n", Program(sup));
      return 0;
    default:
      OrchLog(4, "Unknown %s state: %d\n", Program(sup), static_cast<int>(inst->daemon_state));
      return 0;
  }
}

uint32_t DaemonRestart(Instance_s *inst, DaemonSup_s *sup, uint32_t signo) {
  if (!inst || !sup) return 0;
  TimerDelete(inst->name, sup->timer);
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      // With a signal the state stays DAEMON_RUNNING, so this flag alone lets DaemonEnded
      // recognise the end as requested.
      sup->asked = 1;
      if (signo) {
        PCSignal(inst->name, sup->process, signo);
      } else {
        PCStop(inst->name, sup->process);
        inst->daemon_state = DAEMON_RESTARTING;
      }
      return 0;
    case DAEMON_STOPPED:
      return inst->state == INST_RUNNING ? 1 : 0;
    case DAEMON_RESTARTING:
      OrchLog(4, "%s is being restarted, do nothing\n", Program(sup));
      return 0;
    case DAEMON_STOPPING:
      OrchLog(4, "%s is already stopping\n", Program(sup));
      if (inst->state == INST_RUNNING) {
        // Turns the stop under way into a restart; no second PCStop is needed.
        inst->daemon_state = DAEMON_RESTARTING;
        sup->asked = 1;
      }
      return 0;
    default:
      OrchLog(4, "Unknown %s state: %d\n", Program(sup), static_cast<int>(inst->daemon_state));
      return 0;
  }
}

uint32_t DaemonEnded(Instance_s *inst, DaemonSup_s *sup) {
  if (!inst || !sup) return 0;
  if (inst->state == INST_STOPPING) {
    // The timer goes first because its name is read from sup, which the next call frees.
    TimerDelete(inst->name, sup->timer);
    return DecideDaemonRestart(inst);  // frees sup with the private data
  }
  bool asked = sup->asked || inst->daemon_state == DAEMON_RESTARTING;
  bool by_itself = inst->daemon_state == DAEMON_RUNNING && !asked;
  if (!DecideDaemonRestart(inst)) return 0;
  if (!by_itself) {
    sup->asked = 0;
    return 1;
  }
  // Both times are monotonic seconds, so setting the clock cannot distort the run time. A run of
  // at least DAEMON_STEADY_S makes the next wait the shortest one.
  if (Now() - sup->started >= DAEMON_STEADY_S) sup->delay_ms = 0;
  Retry(inst, sup);
  return 0;
}
