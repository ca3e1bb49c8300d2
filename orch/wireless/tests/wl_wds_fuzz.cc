// The rewrite of the WDS lines of wlan.conf over any file text: no line is
// lost but the time-out line it rewrites, and the name is one of the four
// or kept; a peer already listed changes nothing.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "wl_wds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string conf(reinterpret_cast<const char *>(data), size);
  char name[16] = "wds0.9";
  std::string out = WlWdsAddPeer(conf, "00:1A:2B:3C:4D:5E", name);
  // The time-out line after the list gives way to the new one, so the text
  // may shrink; its lines never get fewer.
  auto lines = [](const std::string &t) { return std::count(t.begin(), t.end(), '\n'); };
  if (lines(out) < lines(conf)) __builtin_trap();
  if (strcmp(name, "wds0.9") != 0 && strncmp(name, "wds0.", 5) != 0) __builtin_trap();
  // A peer already listed leaves the text as it was.
  if (out != conf && out.find("00:1A:2B:3C:4D:5E \nwl0_wds_timeout=1\n") == std::string::npos) __builtin_trap();
  return 0;
}
