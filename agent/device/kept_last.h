/* A value whose write does more than store it (a port's admin state, the
 * ACS address and its bootstrap, a diagnostics start, a list flushed and
 * filled again): its set judges it and keeps it, the engine has it written
 * last by op DEV_OP_DONE 1, once nothing else of the request can fail, and
 * dropped by DEV_OP_DONE 0 (DEV_SET_LAST). */
#ifndef AGENT_DEVICE_KEPT_LAST_H
#define AGENT_DEVICE_KEPT_LAST_H

#include <array>
#include <map>
#include <string>
#include <utility>

#include "dev_func.h"
#include "request.h"

class KeptLast {
 public:
  // The set's result for a judged value: kept by locate, except under the
  // check of values, which keeps nothing.
  int Keep(const int *locate, std::string value) {
    if (!RequestProbing()) kept_[Where(locate)] = std::move(value);
    return DEV_SET_LAST;
  }

  // A set that changes nothing forgets what was kept for locate.
  void Drop(const int *locate) { kept_.erase(Where(locate)); }

  // op DEV_OP_DONE (value an int): 1 writes the value kept for locate by
  // write(text), its result the set's (0 when nothing is kept, as under the
  // check); 0 drops every kept value.
  template <class Write>
  int Done(const void *value, const int *locate, Write write) {
    if (!value || *static_cast<const int *>(value) == 0) {
      kept_.clear();
      return 0;
    }
    auto it = kept_.find(Where(locate));
    if (it == kept_.end()) return 0;
    std::string text = std::move(it->second);
    kept_.erase(it);
    return write(text);
  }

 private:
  using Key = std::array<int, 4>;
  static Key Where(const int *l) { return l ? Key{{l[0], l[1], l[2], l[3]}} : Key{}; }
  std::map<Key, std::string> kept_;
};

#endif
