// The interface state machine of the access points and WDS links.
#include "wl_if_walk.h"

#include "log.h"
#include "wireless_records.h"

namespace {

// Logs the state the interface is in now, not the target asked for, and leaves that state
// untouched. The 1 it returns becomes the result of WlIfMove.
int Refuse(const WlIfWalk &w) {
  OrchLog(3, "Error on current state: %d\n", static_cast<int>(*w.state));
  return 1;
}

// Starts only from WL_IF_DOWN and only for an enabled interface. Both checks come before
// read_config, so a refused request neither reads settings nor changes the state.
int ToCreating(Instance_s *inst, const WlIfWalk &w) {
  if (*w.state != WL_IF_DOWN) return Refuse(w);
  if (!w.enabled) {
    OrchLog(3, "Error: wl iface is not enabled, but tried to get up!\n");
    return 1;
  }
  w.read_config(inst);
  *w.state = WL_IF_CREATING;
  return 0;
}

int ToCreated(Instance_s *inst, const WlIfWalk &w) {
  // The result of the nested step is not looked at; the state it leaves behind decides. If it is
  // still WL_IF_DOWN, no branch below matches and the call ends in Refuse.
  if (*w.state == WL_IF_DOWN) w.change(inst, WL_IF_CREATING);
  if (*w.state == WL_IF_CREATING) {
    if (w.create(inst) != 0) {
      OrchLog(3, "Error on create interface!\n");
      return 1;
    }
  } else if (*w.state == WL_IF_CONFIGURED || *w.state == WL_IF_UP) {
    // Stepping back from configured or up only clears the up flag; create is not run again.
    w.clear_up(inst);
  } else {
    return Refuse(w);
  }
  *w.state = WL_IF_CREATED;
  return 0;
}

int ToConfigured(Instance_s *inst, const WlIfWalk &w) {
  if (*w.state == WL_IF_DOWN) w.change(inst, WL_IF_CREATED);
  if (*w.state == WL_IF_CREATED) w.change(inst, WL_IF_CONFIGURING);
  if (*w.state == WL_IF_CONFIGURING) {
    if (w.configure(inst) != 0) {
      OrchLog(3, "Error on configure interface!\n");
      *w.state = WL_IF_CREATED;
      // The state has dropped back to WL_IF_CREATED, so a later attempt passes through
      // WL_IF_CONFIGURING again.
      return 1;
    }
  } else if (*w.state == WL_IF_UP) {
    w.clear_up(inst);
  } else {
    return Refuse(w);
  }
  *w.state = WL_IF_CONFIGURED;
  return 0;
}

// Each test reads the state afresh, so one call can climb the whole ladder: down, created,
// configured, upping, then raise. A step that falls short leaves a state other than WL_IF_UPPING
// and is refused. The final state is left to raise, as nothing here writes WL_IF_UP.
int ToUp(Instance_s *inst, const WlIfWalk &w) {
  if (*w.state == WL_IF_DOWN) w.change(inst, WL_IF_CREATED);
  if (*w.state == WL_IF_CREATED) w.change(inst, WL_IF_CONFIGURED);
  if (*w.state == WL_IF_CONFIGURED) w.change(inst, WL_IF_UPPING);
  if (*w.state != WL_IF_UPPING) return Refuse(w);
  return w.raise(inst);
}

}  // namespace

int WlIfMove(Instance_s *inst, const WlIfWalk &w, uint32_t target) {
  OrchLog(7, "State = %d\n", static_cast<int>(target));
  if (target == *w.state) {
    OrchLog(4, "Wireless %s interface is in the same state %d\n", w.kind, static_cast<int>(target));
    return 0;
  }
  switch (target) {
  case WL_IF_DOWN:
    return w.go_down(inst);
  case WL_IF_CREATING:
    return ToCreating(inst, w);
  case WL_IF_CREATED:
    return ToCreated(inst, w);
  case WL_IF_CONFIGURING:
    if (*w.state != WL_IF_CREATED) return Refuse(w);
    *w.state = WL_IF_CONFIGURING;
    return 0;
  case WL_IF_CONFIGURED:
    return ToConfigured(inst, w);
  case WL_IF_UPPING:
    if (*w.state != WL_IF_CONFIGURED) return Refuse(w);
    *w.state = WL_IF_UPPING;
    return 0;
  case WL_IF_UP:
    return ToUp(inst, w);
  default:
    OrchLog(3, "Invalid state: %d\n", static_cast<int>(target));
    return 1;
  }
}
