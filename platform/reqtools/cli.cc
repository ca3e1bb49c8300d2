// cli: one request item to orch from the shell, the answer printed.
#include <cstdio>
#include <cstring>

#include "reqtools.h"
#include "gw/hostsafe.h"

namespace {

const char kUsage[] =
    "usage: cli TYPE INSTANCE:KEY [VALUE]\n"
    "  Sends one item (TYPE is query, get, set or command) to orch (\"devmgr\")\n"
    "  and prints the answer's items, one a line, as KEY=VALUE.\n"
    "  Exit status: the answer's status (0 = done; 255 when it is above 254),\n"
    "  or without an answer the client's code (2 endpoint, 5 send, 6 receive,\n"
    "  7 wait, 8 time-out) with a message on standard error; 255 for a usage error.\n";

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("cli");
  int type = argc >= 3 ? GetPacketType(argv[1]) : UIKEY_INVALID;
  if (argc < 3 || argc > 4 || type > UIKEY_COMMAND || !argv[2][0]) {
    fputs(kUsage, stderr);
    return 255;
  }
  UIKeyList_s request = {nullptr, nullptr}, answer = {nullptr, nullptr};
  UIUtilsAddKey(&request, type, argv[2], argc == 4 ? argv[3] : nullptr);
  int status = 0;
  int rc = ReqExchange("cli", &request, &status, &answer);
  UIUtilsFreeKeys(&request);
  if (rc != 0) return rc;
  for (const UIKey_s *k = answer.head; k; k = k->next) printf("%s=%s\n", k->key, k->value);
  UIUtilsFreeKeys(&answer);
  // A status such as 256 would read as success once cut to 8 bits.
  return status >= 0 && status <= 254 ? status : 255;
}
