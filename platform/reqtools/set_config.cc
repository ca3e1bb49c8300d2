// set_config: writes one key of an orch instance and commits it.
#include <cstdio>

#include "gw/shellarg.h"
#include "reqtools.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("set_config");
  if (argc != 4 || !gw_valid_instance(argv[1]) || !argv[2][0]) {
    fputs("usage: set_config INSTANCE KEY VALUE\n"
          "  Exit status 0, or 1 with a message on standard error.\n",
          stderr);
    return 2;
  }
  UIKeyList_s answer = {nullptr, nullptr};
  int rc = ReqTransaction("set_config", argv[1], UIKEY_SET, argv[2], argv[3], 1, &answer);
  UIUtilsFreeKeys(&answer);
  return rc == 0 ? 0 : 1;
}
