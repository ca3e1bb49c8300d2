// An answer built a group of items at a time (one client, one lease): a
// group joins only whole, while the answer still fits in one datagram, so
// the core never has to cut one in the middle. A list longer than one
// answer is read in parts: the query's value names the number of the first
// group wanted, and an answer that could not hold the rest ends with the
// item "<what>.next", the number to ask from next (the cut is logged).
#ifndef ORCH_LAN_WHOLE_ITEMS_H
#define ORCH_LAN_WHOLE_ITEMS_H

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <utility>

#include "gw/shellarg.h"
#include "log.h"
#include "msgclient.h"
#include "orch.h"
#include "request.h"

namespace lan {

class WholeItems {
 public:
  // what: the groups' name in the log line and the last item ("clients",
  // "leases"); from: the query's value, a decimal group number (anything
  // else starts at the first group).
  WholeItems(const Instance_s *inst, UIKeyList_s *response, const char *what, const char *from)
      : inst_(inst), response_(response), what_(what),
        room_(COMM_MAX_DATAGRAM - COMM_HEADER_SIZE - std::min<size_t>(KeyListWireSize(response),
                                                                       COMM_MAX_DATAGRAM - COMM_HEADER_SIZE)) {
    unsigned long first = 0;
    if (from && gw_valid_uint(from, 0, INT_MAX, &first)) first_ = static_cast<int>(first);
    // Room kept for the last item at its longest.
    UIKeyList_s next = {nullptr, nullptr};
    QueryAddToResponse(inst_->name, &next, NextKey().c_str(), std::to_string(INT_MAX).c_str());
    size_t size = KeyListWireSize(&next);
    UIUtilsFreeKeys(&next);
    room_ = room_ > size ? room_ - size : 0;
  }
  ~WholeItems() {
    if (!left_) return;
    OrchLog(4, "%s: %d %s left out of the answer, which holds one datagram; the next answer starts at %d\n",
            inst_->name, left_, what_, next_);
    QueryAddToResponse(inst_->name, response_, NextKey().c_str(), std::to_string(next_).c_str());
  }
  WholeItems(const WholeItems &) = delete;
  WholeItems &operator=(const WholeItems &) = delete;
  // Group number n (counted over the whole list, whatever the first one
  // asked for).
  void Add(int n, std::initializer_list<std::pair<std::string, std::string>> items) {
    if (n < first_) return;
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
      next_ = n;
      return;
    }
    room_ -= size;
    if (response_->tail) response_->tail->next = one.head;
    else response_->head = one.head;
    response_->tail = one.tail;
  }

 private:
  std::string NextKey() const { return std::string(what_) + ".next"; }

  const Instance_s *inst_;
  UIKeyList_s *response_;
  const char *what_;
  size_t room_;
  int first_ = 0;
  int left_ = 0;
  int next_ = 0;
};

}  // namespace lan

#endif
