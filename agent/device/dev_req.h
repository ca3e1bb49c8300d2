/* Single requests of the device functions of the firewall, NAT and QoS
 * managers: the first value or every item of one get or query, and one
 * set sent with or without marking the session's configuration for saving. */
#ifndef AGENT_DEVICE_DEV_REQ_H
#define AGENT_DEVICE_DEV_REQ_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

using DevItems = std::vector<std::pair<std::string, std::string>>;

/* The first reply value into out. 0, or -1 for no request, a refusal or a
 * reply without value. */
int dev_req_first(const char *module, uint32_t type, const char *key, const char *value, const char *filter,
                  std::string *out);
/* Every reply item in order (key or value missing: the empty text). 0, or
 * -1 when the request failed. */
int dev_req_all(const char *module, uint32_t type, const char *key, const char *value, DevItems *out);
/* Op 2 of a function that names no notification source: count 0. */
int dev_no_sources(void *value);
/* One set (save 1: RequestSend, 0: RequestSendNoSave). 0 when orch took it. */
int dev_req_set(const char *module, const char *key, const char *value, int save);

#endif
