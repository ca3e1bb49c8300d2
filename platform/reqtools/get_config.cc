// get_config: reads one key of an orch instance; prints "INSTANCE:KEY" and
// then the value on the second line.
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "reqtools.h"
#include "gw/hostsafe.h"

namespace {

const char kHelp[] =
    "usage: get_config INSTANCE KEY\n"
    "       get_config INSTANCE:KEY\n"
    "  Reads KEY of INSTANCE in a transaction of its own and prints\n"
    "  INSTANCE:KEY on the first line and the value on the second.\n"
    "  Exit status: 0 done; 1 orch refused or gave no value (a line on\n"
    "  standard error says why); 2 usage error; 3 orch not reached; 4 the\n"
    "  request does not fit in one datagram (nothing sent).\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    return 0;
  }
  ReqRequireRoot("get_config");
  std::string instance, key;
  bool ok = argc == 3 ? (instance = argv[1], key = argv[2], true)
                      : argc == 2 && ReqSplitItem(argv[1], &instance, &key);
  if (!ok || !gw_valid_instance(instance.c_str()) || key.empty()) {
    fputs(kHelp, stderr);
    return CFG_EXIT_USAGE;
  }
  const std::string item = instance + ":" + key;
  UIKeyList_s answer = {nullptr, nullptr};
  int rc = ReqTransaction({"get_config", nullptr}, instance, UIKEY_GET, key, nullptr, 0, &answer);
  if (rc != 0) return ReqConfigExit(rc);
  // An instance may answer a key under a longer name ("count" comes back as
  // "settings.count"): a lone answer item is that key's value.
  const UIKey_s *found = answer.head && !answer.head->next ? answer.head : nullptr;
  for (const UIKey_s *k = answer.head; k; k = k->next)
    if (item == k->key) found = k;
  rc = 0;
  if (found) {
    printf("%s\n%s\n", item.c_str(), found->value);
  } else {
    fprintf(stderr, "get_config: no value for %s\n", item.c_str());
    rc = 1;
  }
  UIUtilsFreeKeys(&answer);
  return rc;
}
