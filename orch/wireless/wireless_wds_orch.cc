// The wireless_wds manager: one instance per WDS link of the radio
// (wireless_wds-N on wds0.1 to wds0.4), a child of wireless_core-0 like the
// access points. It takes the security of wireless_ap-0 from its broadcast,
// puts its peer into /var/wlan.conf when the core has loaded the driver,
// and keys and raises its interface once the interface has joined a bridge.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bcm_wl_common.h"
#include "config.h"
#include "event.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "timer.h"
#include "wireless_ap_orch.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_if_walk.h"
#include "wl_orch.h"
#include "wl_wds.h"
#include "xmltree.h"

namespace wireless_wds {

// Link state machine: 0 done or nothing to do, 1 refused, -1 the link key
// was not cleared.
int ChangeState(Instance_s *inst, uint32_t target);
// Reads the settings: 0, or 1 when the instance has no settings node.
int ReadConfig(const char *inst_name, WirelessWdsPrivate_s *w);
// Registers the link with the core (EVT_WL_CORE_QUERY); 0.
int QueryCore(Instance_s *inst);

namespace {

const char kMainAp[] = "wireless_ap-0";
// On this chip OnTimer returns before touching the interface, and the key is installed by
// OnAuthdConfigured instead, when the event names a destination.
const uint32_t kChipNoTimer = 0x710;
// On this chip both security paths install the key with the interface down. OnAuthdConfigured
// leaves it down afterwards, while OnTimer goes on to raise it.
const uint32_t kChipKeyDown = 0x168CFF1A;
// On these two chips OnTimer installs the key before it raises the interface. A chip that matches
// none of the constants is raised first and keyed 500 ms later.
const uint32_t kChipKeyFirst1 = 0x168C0090;
const uint32_t kChipKeyFirst2 = 0x168C000B;

WirelessWdsPrivate_s *Rec(Instance_s *inst) { return static_cast<WirelessWdsPrivate_s *>(inst->private_data); }

// Cuts text to size - 1 characters and terminates it; a null text becomes the empty string. A
// caller that must not accept a cut value has to check the length first, as ReadSettings does for
// the peer.
void Copy(char *field, size_t size, const char *text) { snprintf(field, size, "%s", text ? text : ""); }

// Clears bit 1 alone. Up sets 65, which is 64 + 1, so the two share that bit and Down leaves the
// other one as it is.
void Down(const char *ifname) { NetlibConfigureIface(ifname, nullptr, 1, NETLIB_CLEAR_FLAGS); }
void Up(const char *ifname) { NetlibConfigureIface(ifname, nullptr, 65, NETLIB_SET_FLAGS); }

// The waits of the timer-31 steps block the loop, as the driver expects.
void Pause(long ms) {
  // Splits the wait into seconds and nanoseconds: 500 ms gives 0 s and 500000000 ns, 1000 ms gives
  // 1 s and 0 ns.
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into t when a signal interrupts it, so the next pass
  // waits for the remainder and not for the full time again.
  while (nanosleep(&t, &t) != 0) {
  }
}

// Logs the state and hands back 1, so that a handler can refuse an event that does not fit the
// state in a single return.
int Refuse(const WirelessWdsPrivate_s *w) {
  OrchLog(3, "Error on current state: %d\n", static_cast<int>(w->if_state));
  return 1;
}

// round: the registration request an EVT_WL_CORE_QUERY answers, 0 for a
// report of the link's own.
void SendChildInfo(Instance_s *inst, WirelessWdsPrivate_s *w, uint32_t type, const char *dest, uint32_t round = 0) {
  WirelessChildInfo_s child;
  // Clears the padding and the bytes behind the name too, because the struct is sent whole as raw
  // bytes.
  memset(&child, 0, sizeof child);
  Copy(child.ifname, sizeof child.ifname, w->ifname);
  child.kind = 1;
  child.if_state = w->if_state;
  child.round = round;
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, dest, &child, sizeof child);
}

// ---- Link state machine ----

int GoDown(Instance_s *inst) {
  WirelessWdsPrivate_s *w = Rec(inst);
  // State and security flag are reset before the step that can fail. Even when this returns -1,
  // UpIfSecured can no longer raise the link.
  w->if_state = WL_IF_DOWN;
  w->secured = 0;
  // A pending key install must not outlive the interface.
  TimerDelete(inst->name, WL_TMR_AUTHD);
  Down(w->ifname);
  // On failure the interface is not destroyed and neither down event goes out, so listeners are
  // not told of an end that did not complete.
  if (WlStopWDS_WPADaemon(inst) != 0) {
    OrchLog(3, "Cannot stop authenticator\n");
    return -1;
  }
  WlDestroyInterface(w->ifname);
  // Two separate notices: the first is addressed to the core, which tracks its children, the
  // second names no destination.
  WlSendIfaceEvent(inst, EVT_WL_IFACE_DOWN, w->ifname, WL_CORE_INSTANCE);
  WlSendIfaceEvent(inst, EVT_IFACE_DOWN, w->ifname, nullptr);
  return 0;
}

// The interface itself is raised by the link-security steps.
int Raise(Instance_s *inst) {
  // For a mode starting with "wpa" strncmp gives 0, so secured becomes 0 and UpIfSecured holds the
  // interface down until Secure succeeds. EVT_IFACE_UP goes out regardless; the later
  // EVT_BRIDGE_IFACE_ADDED is what arms the timer for the key.
  WirelessWdsPrivate_s *w = Rec(inst);
  WlQosConfigure();
  w->if_state = WL_IF_UP;
  // A mode without a key is secured as it stands.
  w->secured = strncmp(w->sec_mode, "wpa", 3) != 0;
  WlSendIfaceEvent(inst, EVT_IFACE_UP, w->ifname, nullptr);
  return 0;
}

// Describes this link to the shared walker WlIfMove. walk.state points into the record, so a state
// written by a step such as GoDown or Raise is the one the walker sees, whereas walk.enabled is a
// snapshot taken before any step rereads the settings. The lambdas capture nothing and find the
// record again through the instance.
int Move(Instance_s *inst, uint32_t target) {
  WirelessWdsPrivate_s *w = Rec(inst);
  WlIfWalk walk;
  walk.kind = "Wds";
  walk.state = &w->if_state;
  walk.enabled = w->enabled != 0;
  walk.change = ChangeState;
  walk.read_config = [](Instance_s *i) { return ReadConfig(i->name, Rec(i)); };
  walk.create = [](Instance_s *i) { return WlWDSCreateInterface(Rec(i)); };
  walk.configure = [](Instance_s *i) { return WlWDSConfigureInterface(Rec(i)); };
  walk.clear_up = [](Instance_s *i) { Down(Rec(i)->ifname); };
  walk.go_down = GoDown;
  walk.raise = Raise;
  return WlIfMove(inst, walk, target);
}

// ---- Link security ----

// Installs the link's key (nothing to install for modes without one) and
// marks the link secured; a link whose key failed is taken down, so it
// never carries traffic open.
int Secure(Instance_s *inst, WirelessWdsPrivate_s *w) {
  // Cleared before the attempt, so a failed reinstall cannot leave the mark of an earlier success
  // behind.
  w->secured = 0;
  if (WlWDSStartAuthDaemon(inst) != 0) {
    Down(w->ifname);
    OrchLog(3, "Cannot set encryption to wds interface\n");
    return 1;
  }
  w->secured = 1;
  return 0;
}

// Raises the interface, only while its security is in place.
void UpIfSecured(WirelessWdsPrivate_s *w) {
  if (w->secured) Up(w->ifname);
}

// Runs when the delay started by a bridge join is over. It blocks the event loop for 1000 ms on
// the key-first chips and for 1500 ms on the others, besides the time the key install takes. It
// returns 1 when the key could not be installed, with the interface down.
int OnTimer(Instance_s *inst, WirelessWdsPrivate_s *w) {
  TimerDelete(inst->name, WL_TMR_AUTHD);
  uint32_t chip = WlGetChipIDFromDriver(w->radio_ifname);
  if (chip == kChipNoTimer) return 0;
  Down(w->ifname);
  Pause(1000);
  // With the interface already down from above, these chips take the key first; the final
  // UpIfSecured then raises them.
  if (chip == kChipKeyFirst1 || chip == kChipKeyFirst2 || chip == kChipKeyDown) {
    if (Secure(inst, w) != 0) return 1;
    OrchLog(6, "%s: Encryption set to wds successfuly\n", inst->name);
  } else {
    // Up is called directly because secured may still be 0 at this point, and UpIfSecured would
    // then do nothing. If Secure fails afterwards it takes the interface down again.
    Up(w->ifname);
    Pause(500);
    if (Secure(inst, w) != 0) return 1;
  }
  OrchLog(6, "\033[32;2m%s: Bringing WDS Interface Up\n\033[0m", inst->name);
  UpIfSecured(w);
  return 0;
}

// The chip decides the route: kChipKeyDown is keyed and left down, kChipNoTimer is keyed and
// raised, and the rest are not keyed here at all. For the rest, a "wpa" link whose timer step has
// not yet run still has secured at 0 and stays down.
int OnAuthdConfigured(Instance_s *inst, WirelessWdsPrivate_s *w, const Event_s *e) {
  uint32_t chip = WlGetChipIDFromDriver(w->radio_ifname);
  if (chip == kChipKeyDown) {
    Down(w->ifname);
    return Secure(inst, w);
  }
  if (chip == kChipNoTimer) {
    // An event without a destination is accepted but does nothing on this chip; one that names a
    // destination triggers the key install.
    if (!e->destination[0]) return 0;
    if (Secure(inst, w) != 0) return 1;
  }
  OrchLog(7, "%s: Enabling WDS Interface after authd configured!\n", inst->name);
  UpIfSecured(w);
  return 0;
}

int OnModulesLoaded(Instance_s *inst, WirelessWdsPrivate_s *w, const Event_s *e) {
  // A link that is down or merely created is walked up to configured, with the radio's name taken
  // from the sender first so that the steps can use it. A link already configured skips the walk
  // and just reports itself again.
  if (w->if_state == WL_IF_DOWN || w->if_state == WL_IF_CREATED) {
    WlGetWifiIFaceNameFromInstID(e->generator, w->radio_ifname);
    ChangeState(inst, WL_IF_CONFIGURED);
  }
  // The result of the walk is judged by the state it reached, not by the return value of
  // ChangeState. Any state but configured means that no EVT_WL_IFACE_CREATED is sent.
  if (w->if_state != WL_IF_CONFIGURED) return Refuse(w);
  SendChildInfo(inst, w, EVT_WL_IFACE_CREATED, e->generator);
  return 0;
}

int Handle(Instance_s *inst, WirelessWdsPrivate_s *w, Event_s *e) {
  switch (e->type) {
  case EVT_TIMER_EXPIRED: {
    if (!w->enabled) return 1;
    // The id stays 0 when the payload is missing or shorter than four bytes. memcpy avoids
    // assuming that the payload is aligned.
    uint32_t id = 0;
    if (e->data && e->size >= sizeof id) memcpy(&id, e->data, sizeof id);
    return id == WL_TMR_AUTHD ? OnTimer(inst, w) : 0;
  }
  case EVT_BRIDGE_IFACE_ADDED: {
    char bridge[16], member[16];
    WlBridgeEventNames(e, bridge, member);
    // Joins of other interfaces arrive here too, since the subscription names no generator; they
    // are turned away by the name comparison.
    if (strcmp(member, w->ifname) != 0 || !w->enabled) return 1;
    Copy(w->bridge_name, sizeof w->bridge_name, bridge);
    // The delay is 8000 ms, or 0 on the chip where OnTimer has nothing to do. Because the timer is
    // deleted and created anew, a second join 5 s after the first moves the key step to 13 s after
    // the first.
    int32_t ms = WlGetChipIDFromDriver(w->radio_ifname) == kChipNoTimer ? 0 : 8000;
    // One pending key install per link, however many joins were reported.
    TimerDelete(inst->name, WL_TMR_AUTHD);
    TimerCreate(inst->name, WL_TMR_AUTHD, ms, 0);
    return 0;
  }
  case EVT_BRIDGE_IFACE_DELETED: {
    char bridge[16], member[16];
    WlBridgeEventNames(e, bridge, member);
    if (!strcmp(member, w->ifname)) w->bridge_name[0] = '\0';
    return 0;
  }
  case EVT_WL_MODULES_LOADED:
    return OnModulesLoaded(inst, w, e);
  case EVT_WL_CORE_UP:
    // Only a configured link may go up, so a core that comes up before this link finished
    // EVT_WL_MODULES_LOADED gets a refusal and no EVT_WL_IFACE_UP.
    if (w->if_state != WL_IF_CONFIGURED) return Refuse(w);
    ChangeState(inst, WL_IF_UP);
    EMgrSendEvent(EVT_WL_IFACE_UP, EVT_PRIORITY_NORMAL, inst->name, e->generator, nullptr, 0);
    return 0;
  case EVT_WL_CORE_DOWN:
    // The answer to the core follows from every state, also when the link was already down.
    ChangeState(inst, WL_IF_DOWN);
    EMgrSendEvent(EVT_WL_IFACE_DOWN, EVT_PRIORITY_NORMAL, inst->name, e->generator, nullptr, 0);
    return 0;
  case EVT_WL_CORE_REQ_QUERY:
    // Must come before the reset below: while the state is WL_IF_CONFIGURED or higher, ReadConfig
    // keeps ifname, so Down and WlDestroyInterface still act on the interface in use. If the read
    // fails, no answer is sent and the link stays as it was.
    if (ReadConfig(inst->name, w) != 0) {
      OrchLog(3, "Fatal Err. Cannot read config: %s\n", inst->name);
      return 1;
    }
    if (w->if_state != WL_IF_DOWN) {
      // The core restarts without unloading: drop the link quietly.
      w->if_state = WL_IF_DOWN;
      // Quietly means without GoDown: no down events are sent and WlStopWDS_WPADaemon is not
      // called. The flag and the timer therefore have to be cleared here by hand.
      w->secured = 0;
      TimerDelete(inst->name, WL_TMR_AUTHD);
      Down(w->ifname);
      WlDestroyInterface(w->ifname);
    }
    // The answer names the request's round.
    if (w->enabled) SendChildInfo(inst, w, EVT_WL_CORE_QUERY, WL_CORE_INSTANCE, WlRegRequestRound(e->data, e->size));
    return 0;
  case EVT_WL_AP_SECURITY_BCAST: {
    WirelessApSecurity_s sec;
    // A payload shorter than the struct leaves the remaining fields zero, and a longer one is cut
    // to the struct's size.
    memset(&sec, 0, sizeof sec);
    if (e->data) memcpy(&sec, e->data, e->size < sizeof sec ? e->size : sizeof sec);
    memset(w->sec_mode, 0, sizeof w->sec_mode);
    // Takes at most 15 characters; the memset before it supplies the terminator. strnlen keeps the
    // read inside that bound even if the sender's text has no end.
    memcpy(w->sec_mode, sec.sec_mode, strnlen(sec.sec_mode, sizeof w->sec_mode - 1));
    // These values last until the next ReadConfig, which clears them and reloads the mode and the
    // WEP keys from the settings. The WPA part has no settings of its own here, so it has to come
    // from this broadcast.
    w->wep = sec.wep;
    w->wpa = sec.wpa;
    // The copied texts end inside their fields whatever the sender wrote.
    w->wep.auth_type[sizeof w->wep.auth_type - 1] = '\0';
    for (auto &k : w->wep.keys) k[sizeof k - 1] = '\0';
    w->wpa.password[sizeof w->wpa.password - 1] = '\0';
    w->wpa.radius_addr[sizeof w->wpa.radius_addr - 1] = '\0';
    w->wpa.radius_key[sizeof w->wpa.radius_key - 1] = '\0';
    OrchLog(6, "%s: Security Info received.\n", inst->name);
    return 0;
  }
  case EVT_WL_AUTHD_CONFIGURED:
    if (!w->enabled) return 1;
    return OnAuthdConfigured(inst, w, e);
  case EVT_QUERY_IFACE:
    if (w->if_state == WL_IF_UP) WlSendIfaceEvent(inst, EVT_IFACE_UP, w->ifname, e->generator);
    return 0;
  default: {
    const char *name = EMgrReturnEventString(e->type);
    OrchLog(4, "Unsupported Event(%s)\n", name ? name : "");
    return 1;
  }
  }
}

// ---- Manager slots ----

struct Subscription {
  // StartInst and StopInst walk the same table, so an entry added here is both subscribed and
  // unsubscribed. A null generator names no particular sender.
  uint32_t type;
  const char *generator;
};
const Subscription kSubscriptions[] = {
    {EVT_WL_CORE_REQ_QUERY, WL_CORE_INSTANCE},   {EVT_WL_AP_SECURITY_BCAST, kMainAp},
    {EVT_WL_AUTHD_CONFIGURED, WL_CORE_INSTANCE}, {EVT_BRIDGE_IFACE_ADDED, nullptr},
    {EVT_BRIDGE_IFACE_DELETED, nullptr},
};

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  WL_TRACE_START();
  // Zeroed memory matters: if_state starts at 0, below WL_IF_CONFIGURED, so ReadConfig fills in
  // ifname, and enabled is 0 if the settings do not mention it.
  auto *w = static_cast<WirelessWdsPrivate_s *>(calloc(1, sizeof(WirelessWdsPrivate_s)));
  if (!w) {
    OrchLog(3, "Couldn't allocate private data\n");
    WL_TRACE_END(1);
    return 1;
  }
  if (ReadConfig(inst->name, w) != 0) {
    free(w);
    WL_TRACE_END(1);
    return 1;
  }
  // Attached only after the settings were read, so on either failure the instance keeps no pointer
  // to a freed record.
  inst->private_data = w;
  w->if_state = WL_IF_DOWN;
  for (const Subscription &s : kSubscriptions) EMgrSubcribeToEvent(s.type, s.generator, inst->name);
  // A disabled link still subscribes, but does not register. It can join later, when
  // EVT_WL_CORE_REQ_QUERY makes it reread its settings and finds it enabled.
  if (w->enabled == 1) QueryCore(inst);
  inst->state = INST_RUNNING;
  WL_TRACE_END(0);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  WL_TRACE_START();
  // The way down needs the record for names and state, so it has to run before the free below.
  if (inst->private_data) ChangeState(inst, WL_IF_DOWN);
  TimerDelete(inst->name, WL_TMR_AUTHD);
  free(inst->private_data);
  OrchInstStopped(inst);
  for (const Subscription &s : kSubscriptions) EMgrUnsubcribeFromEvent(s.type, s.generator, inst->name);
  WL_TRACE_END(0);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  WL_TRACE_START();
  WirelessWdsPrivate_s *w = Rec(inst);
  int ret = 1;
  // Without a record the event is refused with 1, so Handle and its helpers can use w unchecked.
  if (w) {
    const char *name = EMgrReturnEventString(e->type);
    OrchLog(7, "IF = %s Event = %s State = %d\n", w->ifname, name ? name : "", static_cast<int>(w->if_state));
    ret = Handle(inst, w, e);
  }
  WL_TRACE_END(ret);
  return ret;
}

// ---- Request keys ----

uint32_t Answer(Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  QueryAddToResponse(inst->name, response, key, value ? value : "");
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  WL_TRACE_START();
  WirelessWdsPrivate_s *w = Rec(inst);
  uint32_t ret = 0;
  if (!w) {
    ret = 1;
  } else if (!strcmp(key, "state")) {
    Answer(inst, response, key, WlIfStateName(w->if_state));
  } else if (!strcmp(key, "ifname")) {
    Answer(inst, response, key, w->ifname);
  } else if (!strcmp(key, "rssi")) {
    // Measured anew for each query and stored in the record. Only a negative reading counts as a
    // signal: -67 is answered as "-67", while 0 or more is answered as "-".
    w->rssi = WlGetRSSI(w->ifname, w->peer_mac);
    char text[16];
    if (w->rssi < 0)
      snprintf(text, sizeof text, "%d", static_cast<int>(w->rssi));
    else
      Copy(text, sizeof text, "-");
    Answer(inst, response, key, text);
  } else {
    OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
    ret = 1;
  }
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  WL_TRACE_START();
  OrchLog(7, "\033[32;2m%s command handler: %s\n\033[0m", inst->name, key);
  WirelessWdsPrivate_s *w = Rec(inst);
  uint32_t ret = 1;
  if (w && !strcmp(key, "apply")) {
    // The settings are reread first, so a link whose settings cannot be read does not cause a
    // restart. The link does not change its own state here but asks the core to restart
    // everything.
    if (ReadConfig(inst->name, w) != 0) {
      OrchLog(3, "Fatal Err. Cannot read config: %s\n", inst->name);
    } else {
      EMgrSendEvent(EVT_WL_RESTART_ALL, EVT_PRIORITY_NORMAL, inst->name, WL_CORE_INSTANCE, nullptr, 0);
      ret = 0;
    }
  }
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

// A get and set key: its leaf and its check (0 valid).
struct KeyRow {
  // path is relative to the node returned by Top. A null check accepts any value.
  const char *key;
  const char *path;
  int (*check)(const char *);
  bool secret;  // shown as asterisks in the set trace
};
// The peer goes into /var/wlan.conf and the key tool's line as it is.
int CheckMac(const char *mac) { return gw_valid_mac(mac) ? 0 : 1; }
// Has no WPA rows: those values reach the link through EVT_WL_AP_SECURITY_BCAST. A key missing
// from this table is refused by both GetHandler and SetHandler.
const KeyRow kKeys[] = {
    {"enabled", "settings/enabled", nullptr, false},
    {"mac", "settings/mac", CheckMac, false},
    {"sec_mode", "settings/security/mode", WlCheckSecurityModeValidity, false},
    {"wep_auth_type", "settings/security/wep/auth_type", nullptr, false},
    {"wep_key_type", "settings/security/wep/key_type", nullptr, false},
    {"wep_key_index", "settings/security/wep/key_index", WlCheckWEPKeyIndexValidity, false},
    {"wep_key1", "settings/security/wep/key1", WlCheckWEPKeyValidity, true},
    {"wep_key2", "settings/security/wep/key2", WlCheckWEPKeyValidity, true},
    {"wep_key3", "settings/security/wep/key3", WlCheckWEPKeyValidity, true},
    {"wep_key4", "settings/security/wep/key4", WlCheckWEPKeyValidity, true},
};

const KeyRow *FindKey(const char *key) {
  for (const KeyRow &row : kKeys)
    if (!strcmp(row.key, key)) return &row;
  OrchLog(3, "Error: Invalid key: %s\n", key);
  return nullptr;
}

// Get and set work on the open transaction, not on the running record. With none open this is
// null: get answers an empty text and set returns 2.
TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  WL_TRACE_START();
  const KeyRow *row = FindKey(key);
  uint32_t ret = 1;
  if (row) {
    TreeNode_s *top = Top(inst);
    ret = Answer(inst, response, key, top ? TreeGetKeyContent(top, row->path) : nullptr);
  }
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

// Returns 0 when stored, 1 for an unknown key or a value its check rejects, and 2 when no
// transaction is open or the tree does not take the value. The check comes before the write, so a
// rejected value does not reach the transaction.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  WL_TRACE_START();
  if (!value) value = "";
  const KeyRow *row = FindKey(key);
  uint32_t ret = 1;
  if (row) {
    std::string shown = row->secret ? std::string(strlen(value), '*') : std::string(value);
    OrchLog(7, "%s set handler: %s=%s\n", inst->name, key, shown.c_str());
    TreeNode_s *top = Top(inst);
    if (row->check && row->check(value) != 0)
      ret = 1;
    else
      ret = !top || TreeSetKeyContent(top, row->path, value) != 0 ? 2 : 0;
  }
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

void ReadSettings(TreeNode_s *copy, WirelessWdsPrivate_s *w) {
  // A missing leaf keeps the previous value, as ReadConfig does not clear enabled. Text that is
  // not a number reads as 0, and any other number, such as 2, is stored as 1.
  if (const char *v = TreeGetKeyContent(copy, "settings/enabled")) w->enabled = strtol(v, nullptr, 10) != 0;
  // A peer longer than a MAC address is left out whole, never cut to one:
  // the configure step then refuses the link.
  if (const char *v = TreeGetKeyContent(copy, "settings/mac"))
    if (strlen(v) < sizeof w->peer_mac) Copy(w->peer_mac, sizeof w->peer_mac, v);
  if (const char *v = TreeGetKeyContent(copy, "settings/security/mode")) Copy(w->sec_mode, sizeof w->sec_mode, v);
  // WEP fields are read for exactly "wep"; in other modes they keep the zeros ReadConfig put
  // there.
  if (strcmp(w->sec_mode, "wep") != 0) return;
  WirelessWepSettings_s *wep = &w->wep;
  if (const char *v = TreeGetKeyContent(copy, "settings/security/wep/auth_type"))
    Copy(wep->auth_type, sizeof wep->auth_type, v);
  if (const char *v = TreeGetKeyContent(copy, "settings/security/wep/key_type"))
    wep->key_type = static_cast<uint32_t>(strtol(v, nullptr, 10));
  if (const char *v = TreeGetKeyContent(copy, "settings/security/wep/key_index"))
    wep->key_index = static_cast<uint32_t>(strtol(v, nullptr, 10));
  static const char *const keys[] = {"settings/security/wep/key1", "settings/security/wep/key2",
                                     "settings/security/wep/key3", "settings/security/wep/key4"};
  // A key of up to 58 characters fits whole in its 59-byte field; an absent one stays empty.
  for (int i = 0; i < 4; i++)
    if (const char *v = TreeGetKeyContent(copy, keys[i])) Copy(wep->keys[i], sizeof wep->keys[i], v);
}

}  // namespace

// Wraps Move so that the trace gets one end for every start. The walker holds this function as
// walk.change, so calls may nest.
int ChangeState(Instance_s *inst, uint32_t target) {
  WL_TRACE_START();
  int ret = Move(inst, target);
  WL_TRACE_END(ret);
  return ret;
}

int ReadConfig(const char *inst_name, WirelessWdsPrivate_s *w) {
  WL_TRACE_START();
  // Once configured the link is named by its place in the peer list, which
  // the way down still needs.
  if (w->if_state < WL_IF_CONFIGURED) WlGetWDSIFaceNameFromInstID(inst_name, w->ifname);
  // Read before anything is cleared, so a failed read leaves the previous peer, mode and keys in
  // the record.
  TreeNode_s *copy = ConfigReadInstance(inst_name, "settings");
  if (!copy) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst_name);
    WL_TRACE_END(1);
    return 1;
  }
  // Clearing first keeps a value that was removed from the settings, or an overlong peer, from
  // surviving as the old one.
  memset(w->peer_mac, 0, sizeof w->peer_mac);
  memset(w->sec_mode, 0, sizeof w->sec_mode);
  memset(&w->wep, 0, sizeof w->wep);
  memset(&w->wpa, 0, sizeof w->wpa);
  ReadSettings(copy, w);
  // ReadSettings copies texts into the record's own arrays and keeps no pointer into this tree, so
  // it can be released here.
  ConfigFree(copy);
  WL_TRACE_END(0);
  return 0;
}

// Uses round 0, which marks a report of the link's own accord, unlike the reply to
// EVT_WL_CORE_REQ_QUERY, which repeats the round asked.
int QueryCore(Instance_s *inst) {
  WL_TRACE_START();
  SendChildInfo(inst, Rec(inst), EVT_WL_CORE_QUERY, WL_CORE_INSTANCE);
  WL_TRACE_END(0);
  return 0;
}

}  // namespace wireless_wds

// Returns null when the manager cannot be allocated. The manager itself holds no link data; each
// instance carries its own record in private_data.
extern "C" Manager_s *CreateWirelessWdsOrch(void) {
  Manager_s *m = OrchAllocate("wireless_wds");
  if (!m) return nullptr;
  m->StartInst = wireless_wds::StartInst;
  m->StopInst = wireless_wds::StopInst;
  m->EventHnd = wireless_wds::EventHnd;
  m->QueryHnd = wireless_wds::QueryHnd;
  m->CommandHnd = wireless_wds::CommandHnd;
  m->GetHandler = wireless_wds::GetHandler;
  m->SetHandler = wireless_wds::SetHandler;
  return m;
}
