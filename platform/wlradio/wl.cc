// Stand-in wl: the radio driver's command-line tool. Each call is logged
// (/var/log/wl.calls) and applied to the emulated radio's state:
//   wl down | up | band b|a | country CODE | txpwr MW | txpwr1 -1 |
//      obss_coex N | sgi_tx N | apsta N | wds clear | dfs_preism N | txant N
#include <cstdio>
#include <cstring>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "wlradio.h"

int main(int argc, char **argv) {
  gw_require_root("wl");
  gw_call_log("wl", argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: wl <command> [args]\n");
    return 1;
  }
  if (!wlradio::IfaceExists(wlradio::Get("ifname", "wl0"))) {
    fprintf(stderr, "wl: wl driver adapter not found\n");
    return 1;
  }
  std::string cmd = argv[1];
  if (argc == 2 && (cmd == "down" || cmd == "up")) return wlradio::Set("up", cmd == "up" ? "1" : "0") ? 0 : 1;
  if (argc == 3 && cmd == "wds" && strcmp(argv[2], "clear") == 0) return wlradio::Write("wds", "") ? 0 : 1;
  static const char *const kValues[] = {"band", "country", "txpwr", "txpwr1", "obss_coex", "sgi_tx",
                                        "apsta", "dfs_preism", "txant"};
  for (const char *k : kValues)
    if (argc == 3 && cmd == k) return wlradio::Set(cmd, argv[2]) ? 0 : 1;
  fprintf(stderr, "wl: Unrecognized command: %s\n", argv[1]);
  return 1;
}
