// The network-command check reads shell lines that carry values from
// requests and the ACS: whatever the bytes, it must stay inside them and
// must never miss a line that plainly begins with a network program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gw/netcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string line = text.substr(0, text.find('\0'));
  gw::shell_line_changes_network(line);
  if (!gw::shell_line_changes_network("ip " + line)) __builtin_trap();
  // The same bytes as an argument vector, split at NUL bytes.
  std::vector<std::string> args;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    args.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  bool net = gw::argv_changes_network(argv.data());
  if (gw_net_program(argv[0]) && !net) __builtin_trap();
  return 0;
}
