// Control-file writes: the input is split at 0xff bytes into separate
// writes, then the status is read and the module unloaded leak-free.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "weburl_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (init_ipt_weburl() != 0) return 0;
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == 0xff) {
      kl_proc_write("/proc/net/netfilter/ipt_weburl", data + start, i - start);
      start = i + 1;
    }
  }
  char *t = kl_proc_read("/proc/net/netfilter/ipt_weburl");
  free(t);
  exit_ipt_weburl();
  if (kl_leftovers()[0]) abort();
  kl_log_clear();
  return 0;
}
