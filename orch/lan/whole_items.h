// An answer built a group of items at a time (one client, one lease): a
// group joins only whole, while the answer still fits in one datagram, so
// the core never has to cut one in the middle. A list longer than one
// answer is read in parts: the query's value names the first group wanted,
// and an answer that could not hold the rest ends with the item
// "<what>.next", what to ask from next (the cut is logged). WholeItems
// names groups by their number; KeyedItems, for lists rewritten while they
// are read, by a key that does not move.
#ifndef ORCH_LAN_WHOLE_ITEMS_H
#define ORCH_LAN_WHOLE_ITEMS_H

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gw/shellarg.h"
#include "log.h"
#include "msgclient.h"
#include "orch.h"
#include "request.h"

namespace lan {

using Group = std::vector<std::pair<std::string, std::string>>;

class WholeItems {
 public:
  // what: the groups' name in the log line and the last item ("clients",
  // "leases"); from: the query's value, a decimal group number (anything
  // else starts at the first group); next_max: the longest value the last
  // item can have, whose room is kept.
  WholeItems(const Instance_s *inst, UIKeyList_s *response, const char *what, const char *from,
             size_t next_max = std::to_string(INT_MAX).size())
      : inst_(inst), response_(response), what_(what),
        room_(COMM_MAX_DATAGRAM - COMM_HEADER_SIZE - std::min<size_t>(KeyListWireSize(response),
                                                                       COMM_MAX_DATAGRAM - COMM_HEADER_SIZE)) {
    unsigned long first = 0;
    if (from && gw_valid_uint(from, 0, INT_MAX, &first)) first_ = static_cast<int>(first);
    // Room kept for the last item at its longest.
    UIKeyList_s next = {nullptr, nullptr};
    QueryAddToResponse(inst_->name, &next, NextKey().c_str(), std::string(next_max, '9').c_str());
    size_t size = KeyListWireSize(&next);
    UIUtilsFreeKeys(&next);
    room_ = room_ > size ? room_ - size : 0;
  }
  ~WholeItems() {
    if (!left_) return;
    OrchLog(4, "%s: %d %s left out of the answer, which holds one datagram; the next answer starts at %s\n",
            inst_->name, left_, what_, next_.c_str());
    QueryAddToResponse(inst_->name, response_, NextKey().c_str(), next_.c_str());
  }
  WholeItems(const WholeItems &) = delete;
  WholeItems &operator=(const WholeItems &) = delete;
  // Group number n (counted over the whole list, whatever the first one
  // asked for).
  void Add(int n, std::initializer_list<std::pair<std::string, std::string>> items) { Add(n, Group(items)); }
  // resume: what the next answer is asked from when this group is the
  // first left out (empty: its number).
  void Add(int n, const Group &items, const std::string &resume = std::string()) {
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
      next_ = resume.empty() ? std::to_string(n) : resume;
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
  std::string next_;
};

// The clients of a file the DHCP daemon rewrites while it is read (a renewal
// moves its lease to the end): by position, a part would list a moved
// client again or miss one. The groups are answered in the order of a key
// that stays with the client (its MAC, then its address, and the device of
// an ARP row), numbered by their place in that order, and "<what>.next"
// names the key of the first group left out: a part holds the groups from
// the asked key on. A client that
// stays in the list appears once over the parts however its line moves; one
// that comes or goes between two parts appears once or not at all.
class KeyedItems {
 public:
  // prefix: the items' name before the number ("lease"); from: the query's
  // value, a key (nothing: the first group).
  KeyedItems(const Instance_s *inst, UIKeyList_s *response, const char *what, const char *prefix, const char *from)
      : inst_(inst), response_(response), what_(what), prefix_(prefix), from_(from ? from : "") {}
  ~KeyedItems() {
    std::stable_sort(groups_.begin(), groups_.end(),
                     [](const Keyed &a, const Keyed &b) { return a.first < b.first; });
    WholeItems out(inst_, response_, what_, nullptr, kKeyMax);
    int n = 0;
    for (const Keyed &g : groups_) {
      if (g.first >= from_) {
        Group items;
        const std::string head = prefix_ + std::to_string(n) + ".";
        for (const auto &kv : g.second) items.emplace_back(head + kv.first, kv.second);
        out.Add(n, items, g.first);
      }
      n++;
    }
  }
  KeyedItems(const KeyedItems &) = delete;
  KeyedItems &operator=(const KeyedItems &) = delete;
  // A client's group: its items by the names after "<prefix><n>.". row:
  // what tells this group from another of the same MAC and address (an ARP
  // row's device: one host can be seen on two bridge devices), empty when
  // nothing can share them. A part resumes at the key named, so two groups
  // of one key would answer the first again after a cut between them.
  void Add(const std::string &mac, const std::string &ip, std::initializer_list<std::pair<std::string, std::string>> items,
           const std::string &row = std::string()) {
    std::string key = mac.substr(0, kMacMax) + "," + ip.substr(0, kIpMax);
    if (!row.empty()) key += "," + row.substr(0, kRowMax);
    groups_.emplace_back(std::move(key), Group(items));
  }

 private:
  // The lease file's and the ARP table's widest fields.
  static constexpr size_t kMacMax = 31, kIpMax = 31, kRowMax = 15, kKeyMax = kMacMax + 1 + kIpMax + 1 + kRowMax;
  using Keyed = std::pair<std::string, Group>;

  const Instance_s *inst_;
  UIKeyList_s *response_;
  const char *what_;
  std::string prefix_, from_;
  std::vector<Keyed> groups_;
};

}  // namespace lan

#endif
