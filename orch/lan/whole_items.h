// An answer built a group of items at a time (one client, one lease): a
// group joins only whole, while the answer still fits in one datagram; the
// groups that do not fit are counted and logged once, so the core never
// has to cut one in the middle.
#ifndef ORCH_LAN_WHOLE_ITEMS_H
#define ORCH_LAN_WHOLE_ITEMS_H

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "log.h"
#include "msgclient.h"
#include "orch.h"
#include "request.h"

namespace lan {

class WholeItems {
 public:
  // what: the groups' name in the log line ("clients", "leases").
  WholeItems(const Instance_s *inst, UIKeyList_s *response, const char *what)
      : inst_(inst), response_(response), what_(what),
        room_(COMM_MAX_DATAGRAM - COMM_HEADER_SIZE - std::min<size_t>(KeyListWireSize(response),
                                                                       COMM_MAX_DATAGRAM - COMM_HEADER_SIZE)) {}
  ~WholeItems() {
    if (left_)
      OrchLog(4, "%s: %d %s left out of the answer, which holds one datagram\n", inst_->name, left_, what_);
  }
  WholeItems(const WholeItems &) = delete;
  WholeItems &operator=(const WholeItems &) = delete;
  void Add(std::initializer_list<std::pair<std::string, std::string>> items) {
    if (left_) {
      left_++;
      return;
    }
    UIKeyList_s one = {nullptr, nullptr};
    for (auto &kv : items) QueryAddToResponse(inst_->name, &one, kv.first.c_str(), kv.second.c_str());
    size_t size = KeyListWireSize(&one);
    if (size > room_ || !one.head) {
      UIUtilsFreeKeys(&one);
      left_++;
      return;
    }
    room_ -= size;
    if (response_->tail) response_->tail->next = one.head;
    else response_->head = one.head;
    response_->tail = one.tail;
  }

 private:
  const Instance_s *inst_;
  UIKeyList_s *response_;
  const char *what_;
  size_t room_;
  int left_ = 0;
};

}  // namespace lan

#endif
