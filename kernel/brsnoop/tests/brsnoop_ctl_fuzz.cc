// Control-file writes to a loaded module: the input is split at 0xFF bytes
// into separate writes, and the status text is read after them.
#include <cstdint>
#include <cstdlib>

#include "brsnoop.h"
#include "kl_leftovers.h"
#include "kl_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kl_sim_netdev_add("eth0", KL_ARPHRD_ETHER);
  kl_sim_netdev_add("wl0", KL_ARPHRD_ETHER);
  if (init_igmpsnoop() != 0) abort();
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == 0xFF) {
      kl_proc_write(BRSNOOP_PROC, data + start, i - start);
      start = i + 1;
    }
  }
  char *text = kl_proc_read(BRSNOOP_PROC);
  if (!text) abort();
  std::free(text);
  exit_igmpsnoop();
  if (kl_leftovers()[0] || kl_sim_netdev_reset() != 0) abort();
  kl_log_clear();
  return 0;
}
