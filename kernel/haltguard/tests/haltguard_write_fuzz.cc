// Writes of any bytes to /proc/driver/shutdown: the answer is always the
// full count, and only a leading "start_timer" arms the countdown.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "haltguard.h"
#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "kl_restart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ShutDownInit();
  if (kl_proc_write(HALTGUARD_PROC, data, size) != static_cast<long>(size)) abort();
  bool arms = size >= 11 && std::memcmp(data, "start_timer", 11) == 0;
  if (arms != (kl_timer_pending(&stRebootTimer) != 0)) abort();
  ShutdownExit();
  if (kl_leftovers()[0]) abort();
  kl_log_clear();
  return 0;
}
