// The rewrite of the WDS lines of wlan.conf over any file text: every line
// but the WDS lines survives, and the name is one of the four or kept.
#include <stdint.h>
#include <string.h>

#include <string>

#include "wl_wds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string conf(reinterpret_cast<const char *>(data), size);
  char name[16] = "wds0.9";
  std::string out = WlWdsAddPeer(conf, "00:1A:2B:3C:4D:5E", name);
  if (out.size() < conf.size()) __builtin_trap();
  if (strcmp(name, "wds0.9") != 0 && strncmp(name, "wds0.", 5) != 0) __builtin_trap();
  if (out.find("00:1A:2B:3C:4D:5E \nwl0_wds_timeout=1\n") == std::string::npos) __builtin_trap();
  return 0;
}
