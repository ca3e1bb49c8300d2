// Single requests shared by the security and QoS device functions: the
// forms their callers use, over the device layer's one request helper.
#include "dev_req.h"

#include "dev_items.h"
#include "request.h"

int dev_req_first(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
                  std::string *out) {
  std::string got;
  if (devitems::Fetch(module, type, key, value, filter, &got) != devitems::kValue) return -1;
  if (out) *out = got;
  return 0;
}

int dev_req_all(const char *module, uint32_t type, const char *key, const char *value, DevItems *out) {
  DevItems got;
  int rc = devitems::FetchAll(module, type, key, value, &got);
  if (out) *out = rc == 0 ? got : DevItems();
  return rc;
}

int dev_req_set(const char *module, const char *key, const char *value, int save) {
  std::string unused;
  return devitems::Fetch(module, REQ_SET, key, value, nullptr, &unused, save == 0) == devitems::kFailed ? -1 : 0;
}

int dev_no_sources(void *value) { return devitems::NotiNone(value, 0); }
