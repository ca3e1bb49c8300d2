// set_config: writes one key of an orch instance and commits it.
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "reqtools.h"
#include "gw/hostsafe.h"

namespace {

// Takes the target either as two arguments or as one INSTANCE:KEY, checks it before any request
// goes out, and hands a single set to ReqTransaction. ReqConfigExit turns the result into the exit
// status, so main itself prints only the help text.
const char kHelp[] =
    "usage: set_config INSTANCE KEY VALUE\n"
    "       set_config INSTANCE:KEY VALUE\n"
    "  Writes KEY of INSTANCE and commits it, in a transaction of its own.\n"
    "  Exit status: 0 done; 1 orch refused (a line on standard error says\n"
    "  why); 2 usage error; 3 orch not reached; 4 the request does not fit\n"
    "  in one datagram (nothing sent).\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    return 0;
  }
  ReqRequireRoot("set_config");
  std::string instance, key;
  // The value is the last argument in both forms. With fewer than three words ok stays false
  // below, so the null never reaches ReqTransaction.
  const char *value = argc >= 3 ? argv[argc - 1] : nullptr;
  bool ok = argc == 4 ? (instance = argv[1], key = argv[2], true)
                      : argc == 3 && ReqSplitItem(argv[1], &instance, &key);
  if (!ok || !gw_valid_instance(instance.c_str()) || key.empty()) {
    fputs(kHelp, stderr);
    return CFG_EXIT_USAGE;
  }
  UIKeyList_s answer = {nullptr, nullptr};
  int rc = ReqTransaction({"set_config", nullptr}, instance, UIKEY_SET, key, value, 1, &answer);
  UIUtilsFreeKeys(&answer);
  return ReqConfigExit(rc);
}
