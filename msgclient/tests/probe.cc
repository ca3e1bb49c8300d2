// Test helper: a fresh client process. Sends COUNT requests of one item
// (TYPE KEY [VALUE]) with a time-out of $PROBE_SECONDS (default 1) and
// prints, per request, "rc status" and then the answer items as
// "key=value". Its endpoint name is $PROBE_NAME, or its process id.
#include <cstdio>
#include <cstdlib>

#include "msgclient.h"

int main(int argc, char **argv) {
  if (argc < 4) return 100;
  int count = atoi(argv[1]);
  const char *given = getenv("PROBE_SECONDS");
  int seconds = given ? atoi(given) : 1;
  if (UIFXInit(getenv("PROBE_NAME")) != 0) return 101;
  for (int i = 0; i < count; i++) {
    UIKeyList_s request = {nullptr, nullptr}, answer = {nullptr, nullptr};
    UIUtilsAddKey(&request, GetPacketType(argv[2]), argv[3], argc > 4 ? argv[4] : nullptr);
    int status = -1;
    int rc = UIFXSendRecvTimeout(&request, &status, &answer, seconds);
    printf("%d %d\n", rc, status);
    for (UIKey_s *k = answer.head; k; k = k->next) printf("%s=%s\n", k->key, k->value);
    UIUtilsFreeKeys(&request);
    UIUtilsFreeKeys(&answer);
  }
  UIFXUninit();
  return 0;
}
