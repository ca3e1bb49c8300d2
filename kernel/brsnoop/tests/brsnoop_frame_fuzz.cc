// Frames from the LAN through both bridge hooks of a loaded module. The
// first byte picks the port flags and settings, the rest is the frame.
#include <cstdlib>

#include "brsnoop.h"
#include "brsnoop_frames.h"
#include "kl_leftovers.h"
#include "kl_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An empty input has no mode byte, and data + 1 would point past its end.
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  bs::Bytes frame(data + 1, data + size);
  kl_net_device *a = kl_sim_netdev_add("eth0", KL_ARPHRD_ETHER);
  kl_net_device *b = kl_sim_netdev_add("wl0", KL_ARPHRD_ETHER);
  if (init_igmpsnoop() != 0) abort();
  static const char *setup[] = {"iface add eth0", "iface add wl0", "ifaceflags wl0 enable mcast2ucast",
                                "dropallmcast disable", "earlydrop disable",
                                "ifaceflags eth0 enable routerport queryblock", "routerportdetect enable",
                                "igmpleavetimeout 0"};
  // Commands 0 and 1 run for every input, so both ports are registered; bits 2 to 7 pick the rest.
  // Mode 0x84, for example, adds mcast2ucast on wl0 and a leave timeout of 0.
  for (unsigned i = 0; i < 8; i++)
    if (i < 2 || (mode >> i) & 1) kl_proc_write(BRSNOOP_PROC, setup[i], __builtin_strlen(setup[i]));
  bs::pass(KL_NF_BR_PRE_ROUTING, frame, (mode & 1) ? a : b, nullptr);
  // Leaving through either port in turn meets a learned group both on its own port and on the
  // other.
  bs::pass(KL_NF_BR_POST_ROUTING, frame, a, b);
  bs::pass(KL_NF_BR_POST_ROUTING, frame, b, a);
  // Two seconds let the check timer run over whatever the frame left behind.
  kl_clock_advance(2 * KL_HZ);
  char *text = kl_proc_read(BRSNOOP_PROC);
  std::free(text);
  exit_igmpsnoop();
  bs::delivered().clear();
  if (kl_leftovers()[0] || kl_sim_netdev_reset() != 0) abort();
  kl_log_clear();
  return 0;
}
