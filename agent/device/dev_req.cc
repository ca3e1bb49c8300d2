// Single requests shared by the security and QoS device functions.
#include "dev_req.h"

#include "dev_func.h"
#include "request.h"

int dev_req_first(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
                  std::string *out) {
  Request_s *r = RequestGenerateHead(type, module, key, value, filter);
  if (!r) return -1;
  int rc = RequestSend(r) == REQ_OK && r->pstResponse && r->pstResponse->value ? 0 : -1;
  if (rc == 0 && out) *out = r->pstResponse->value;
  RequestFree(r);
  return rc;
}

int dev_req_all(const char *module, uint32_t type, const char *key, const char *value, DevItems *out) {
  Request_s *r = RequestGenerateHead(type, module, key, value, nullptr);
  if (!r) return -1;
  int rc = RequestSend(r) == REQ_OK ? 0 : -1;
  if (out) out->clear();
  for (const Response_s *e = r->pstResponse; rc == 0 && out && e; e = e->next)
    out->emplace_back(e->key ? e->key : "", e->value ? e->value : "");
  RequestFree(r);
  return rc;
}

int dev_req_set(const char *module, const char *key, const char *value, int save) {
  Request_s *r = RequestGenerateHead(REQ_SET, module, key, value, nullptr);
  if (!r) return -1;
  int rc = save ? RequestSend(r) : RequestSendNoSave(r);
  RequestFree(r);
  return rc == REQ_OK ? 0 : -1;
}

int dev_no_sources(void *value) {
  if (value) static_cast<dev_noti_sources *>(value)->count = 0;
  return 0;
}
