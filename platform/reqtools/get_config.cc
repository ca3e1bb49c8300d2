// get_config: reads one key of an orch instance; prints "INSTANCE:KEY" and
// then the value on the second line.
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/shellarg.h"
#include "reqtools.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  gw_require_root("get_config");
  if (argc != 3 || !gw_valid_instance(argv[1]) || !argv[2][0]) {
    fputs("usage: get_config INSTANCE KEY\n"
          "  Prints INSTANCE:KEY on the first line and the value on the second.\n"
          "  Exit status 0, or 1 with a message on standard error.\n",
          stderr);
    return 2;
  }
  const std::string item = std::string(argv[1]) + ":" + argv[2];
  UIKeyList_s answer = {nullptr, nullptr};
  if (ReqTransaction("get_config", argv[1], UIKEY_GET, argv[2], nullptr, 0, &answer) != 0) return 1;
  // An instance may answer a key under a longer name ("count" comes back as
  // "settings.count"): a lone answer item is that key's value.
  const UIKey_s *found = answer.head && !answer.head->next ? answer.head : nullptr;
  for (const UIKey_s *k = answer.head; k; k = k->next)
    if (item == k->key) found = k;
  int rc = 0;
  if (found) {
    printf("%s\n%s\n", item.c_str(), found->value);
  } else {
    fprintf(stderr, "get_config: no value for %s\n", item.c_str());
    rc = 1;
  }
  UIUtilsFreeKeys(&answer);
  return rc;
}
