#include "reqtools.h"

#include <cstdio>
#include <string>

namespace {

const char *why(int code) {
  switch (code) {
    case 2: return "cannot open the message endpoint";
    case 5: return "cannot send to orch (\"devmgr\")";
    case 6: return "the answer could not be read";
    case 7: return "waiting for the answer failed";
    case 8: return "no answer within the time-out";
    default: return "the message endpoint is not open";
  }
}

}  // namespace

int ReqExchange(const char *prog, UIKeyList_s *request, int *status, UIKeyList_s *answer) {
  int rc = UIFXInit(nullptr);
  if (rc == 0) rc = UIFXSendRecv(request, status, answer);
  UIFXUninit();
  if (rc != 0) fprintf(stderr, "%s: %s (%d)\n", prog, why(rc), rc);
  return rc;
}

int ReqTransaction(const char *prog, const char *instance, int type, const char *key, const char *value,
                   int commit, UIKeyList_s *answer) {
  const std::string item = std::string(instance) + ":" + key;
  UIKeyList_s request = {nullptr, nullptr};
  UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:begin_transaction", instance);
  UIUtilsAddKey(&request, type, item.c_str(), value);
  if (commit) UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:commit", instance);
  UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:end_transaction", instance);
  int status = 0;
  int rc = ReqExchange(prog, &request, &status, answer);
  UIUtilsFreeKeys(&request);
  if (rc != 0) return rc;
  if (status == 0) return 0;
  fprintf(stderr, "%s: orch refused %s (status %d)\n", prog, item.c_str(), status);
  // orch stops at the failing item, so the end_transaction may not have run.
  UIKeyList_s end = {nullptr, nullptr}, ignored = {nullptr, nullptr};
  UIUtilsAddKey(&end, UIKEY_COMMAND, "cfgmgr-0:end_transaction", instance);
  ReqExchange(prog, &end, &status, &ignored);
  UIUtilsFreeKeys(&end);
  UIUtilsFreeKeys(&ignored);
  UIUtilsFreeKeys(answer);
  return 1;
}
