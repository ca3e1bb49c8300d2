// nvs: the flash tool of the device, as the start-up scripts and tools run
// it: "nvs -o write -t asd", "nvs -o erase -t cfg [-r yes]",
// "nvs -o erase -t asd". Exit 0 when done, 1 on failure, 2 on bad usage.
// Each call is logged to /var/log/nvs.calls.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "calllog.h"
#include "nvs.h"
#include "gw/hostsafe.h"

namespace {

int usage() {
  fprintf(stderr, "usage: nvs -o write|erase -t asd|cfg [-r yes]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("nvs");
  gw_call_log("nvs", argc, argv);
  const char *op = nullptr, *type = nullptr;
  int c;
  while ((c = getopt(argc, argv, "o:t:r:")) != -1) {
    switch (c) {
      case 'o': op = optarg; break;
      case 't': type = optarg; break;
      case 'r': break;  // confirmation word, accepted as given
      default: return usage();
    }
  }
  if (!op || !type || optind != argc) return usage();
  bool asd = strcmp(type, "asd") == 0, cfg = strcmp(type, "cfg") == 0;
  if (strcmp(op, "write") == 0 && asd) return ASDStore() >= 0 ? 0 : 1;
  if (strcmp(op, "erase") == 0 && asd) return ASDErase() == ASD_HEADER_LEN ? 0 : 1;
  if (strcmp(op, "erase") == 0 && cfg) return ConfigErase() == CFG_HEADER_LEN ? 0 : 1;
  return usage();
}
