// The wireless_ap manager: the access point's record and settings, its
// interface state machine, the registration with the core, the events of
// the core, the bridge manager and its timer 31, the reports of hostapd and
// the MAC access list.
#include "wireless_ap_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bcm_wl_common.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "nvs.h"
#include "orch.h"
#include "pcmsg.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_if_walk.h"
#include "wl_wps.h"
#include "xmltree.h"

namespace wireless_ap {
namespace {

// Looked up both in the copy that ReadConfig obtains and in the tree of an open transaction, so
// the two have to share this layout.
const char kAclList[] = "settings/acl/acl_list";
// Subscribed to from the core only. It stops hostapd but leaves if_state and bridge_name alone,
// unlike the bridge events, which go through StopAuth.
const uint32_t kEvent54 = 54;
// On this chip OnBridgeAdded calls WlDisable5Ghz, and the WEP parameters are not set when
// EVT_WL_AUTHD_CONFIGURED arrives.
const uint32_t kChipNo5GhzWep = 0x14E4432C;
// This identifier and the two below select the extra step that StartAuth takes once hostapd has
// been started; a chip matching none of them gets no extra step.
const uint32_t kChipTxAnt = 0x14E44315;
const uint32_t kChipRestart = 0x168C0090;
const uint32_t kChipPrivTool = 0x710;

// Null until StartInst has read the configuration. The event, query and command slots test for
// that before they use the record.
WirelessApPrivate_s *Rec(Instance_s *inst) { return static_cast<WirelessApPrivate_s *>(inst->private_data); }

// The decimal number after the first dash of an instance name.
int InstNumber(const char *name) {
  const char *dash = strchr(name, '-');
  // A name without a dash gives 0, which ReadSettings and Get take for the main access point.
  // "wireless_ap-12" gives 12.
  return dash ? atoi(dash + 1) : 0;
}

// k of timer 31: the decimal value of the name's last character.
int LastDigit(const char *name) {
  size_t n = strlen(name);
  // Only the last character counts, so instances 2 and 12 both give 2. A name that is empty or
  // does not end in a digit gives 0.
  return n && name[n - 1] >= '0' && name[n - 1] <= '9' ? name[n - 1] - '0' : 0;
}

// A leaf's text cut to the field (size - 1 characters).
void Copy(char *field, size_t size, const char *text) { snprintf(field, size, "%s", text ? text : ""); }

// Reading stops at the first character that is no digit: "12ab" gives 12 and an empty text 0.
// Nothing is reported, so range checks belong to the set keys.
uint32_t Decimal(const char *text) { return static_cast<uint32_t>(strtol(text, nullptr, 10)); }

// Reads a text leaf into field when it exists.
void Text(TreeNode_s *copy, const char *path, char *field, size_t size) {
  // A missing leaf leaves the field as it is, which in ReadConfig means zeroed, while a leaf with
  // empty text empties it.
  if (const char *v = TreeGetKeyContent(copy, path)) Copy(field, size, v);
}

// The number is cast to the field's own type. As with Text, a missing leaf changes nothing, but an
// empty one stores 0.
template <typename T>
void Number(TreeNode_s *copy, const char *path, T *field) {
  if (const char *v = TreeGetKeyContent(copy, path)) *field = static_cast<T>(Decimal(v));
}

// A leaf whose text is missing or empty falls back to a boot variable
// (set and not empty), else to dflt.
void TextOrBoot(TreeNode_s *copy, const char *path, const char *var, bool use_var, const char *dflt, char *field,
                size_t size) {
  const char *v = TreeGetKeyContent(copy, path);
  if (v && *v) {
    Copy(field, size, v);
    return;
  }
  char *boot = use_var ? BSDGet(var) : nullptr;
  // The text has to be copied before the free below, since boot may be its source. A variable that
  // is set but empty counts as not set.
  Copy(field, size, boot && *boot ? boot : dflt);
  free(boot);
}

void ClearUp(const char *ifname) { NetlibConfigureIface(ifname, nullptr, 1, NETLIB_CLEAR_FLAGS); }

// Deleting first keeps one pending start per instance, the latest request winning. The last digit
// spreads the instances out: with a base of 5000, wireless_ap-0 starts after 5000 ms and
// wireless_ap-2 after 7000 ms.
void ArmAuthTimer(Instance_s *inst, int32_t base_ms) {
  TimerDelete(inst->name, WL_TMR_AUTHD);
  TimerCreate(inst->name, WL_TMR_AUTHD, base_ms + 1000 * LastDigit(inst->name), 0);
}

// For events that arrive in the wrong state: it logs the state and returns the 1 that the caller
// passes on, without changing anything.
int Refuse(const WirelessApPrivate_s *ap) {
  OrchLog(3, "Error on current state: %d\n", static_cast<int>(ap->if_state));
  return 1;
}

// The access point's report to the core: EVT_WL_CORE_QUERY (round: the
// registration request answered, 0 for a report of its own) or
// EVT_WL_IFACE_CREATED.
void SendChildInfo(Instance_s *inst, uint32_t type, uint32_t if_state, uint32_t round, const char *dest) {
  // Cleared as a whole because the event carries the raw structure: fields not set here, and the
  // padding, then have a defined value.
  WirelessChildInfo_s child;
  memset(&child, 0, sizeof child);
  Copy(child.ifname, sizeof child.ifname, Rec(inst)->ifname);
  child.kind = 0;
  // Taken from the caller rather than from the record, so a report can name the state it is about,
  // as OnModulesLoaded does with WL_IF_CONFIGURED.
  child.if_state = if_state;
  child.round = round;
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, dest, &child, sizeof child);
}

void SendQuery(Instance_s *inst, uint32_t round) {
  SendChildInfo(inst, EVT_WL_CORE_QUERY, Rec(inst)->if_state, round, WL_CORE_INSTANCE);
}

void FreeRecord(WirelessApPrivate_s *ap) {
  if (!ap) return;
  // The settings own the station list, so it has to be released before the record that holds them.
  WlCleanSTAList(&ap->settings);
  free(ap);
}

// ---- Interface state machine ----

int GoDown(Instance_s *inst, WirelessApPrivate_s *ap) {
  // Set before anything that can fail: even when the daemon cannot be stopped the record says
  // down, and StartAuth then refuses to start hostapd. In that case the interface is not destroyed
  // and no EVT_IFACE_DOWN goes out.
  ap->if_state = WL_IF_DOWN;
  // A pending hostapd start must not outlive the interface.
  TimerDelete(inst->name, WL_TMR_AUTHD);
  ClearUp(ap->ifname);
  if (WlAPStopAuthDaemon(inst) != 0) {
    OrchLog(3, "Cannot stop authenticator\n");
    return -1;
  }
  // Comes after the daemon has been stopped, since hostapd works on this interface.
  WlDestroyInterface(ap->ifname);
  WlSendIfaceEvent(inst, EVT_IFACE_DOWN, ap->ifname, nullptr);
  return 0;
}

int Raise(Instance_s *inst) {
  WirelessApPrivate_s *ap = Rec(inst);
  // 0x341 contains bit 1, which ClearUp takes away again on the next line, so the interface is
  // down while WlAPGetIFaceUp works on it. The same flags are set once more at the end to bring it
  // up for good.
  NetlibConfigureIface(ap->ifname, nullptr, 0x341, NETLIB_SET_FLAGS);
  ClearUp(ap->ifname);
  WlAPGetIFaceUp(ap);
  ap->if_state = WL_IF_UP;
  // Raised anew (a start, an apply, the radio's restart): hostapd has all
  // its restarts again.
  ap->authd_restarts = 0;
  WlSendIfaceEvent(inst, EVT_IFACE_UP, ap->ifname, nullptr);
  NetlibConfigureIface(ap->ifname, nullptr, 0x341, NETLIB_SET_FLAGS);
  // The long delay covers an access point for which no bridge event comes. When the interface
  // joins a bridge, OnBridgeAdded replaces this timer with one of 5000 ms.
  ArmAuthTimer(inst, 25000);
  return 0;
}

// Builds the table of steps that WlIfMove walks through to reach the wanted state. The steps
// capture nothing and find the record through the instance they are given, so the table need not
// outlive this call.
int Move(Instance_s *inst, uint32_t state) {
  WirelessApPrivate_s *ap = Rec(inst);
  WlIfWalk walk;
  walk.kind = "Ap";
  // The walk works on the record's own state through this pointer, so the state is visible to
  // handlers and to nested moves at once.
  walk.state = &ap->if_state;
  // Taken when the table is built: a read_config step that changes ap->enabled does not alter it
  // for the walk under way.
  walk.enabled = ap->enabled != 0;
  walk.change = ChangeState;
  walk.read_config = [](Instance_s *i) { return ReadConfig(i->name, Rec(i)); };
  walk.create = [](Instance_s *i) { return WlAPCreateInterface(Rec(i)); };
  walk.configure = [](Instance_s *i) { return WlAPConfigureInterface(Rec(i)); };
  walk.clear_up = [](Instance_s *i) { ClearUp(Rec(i)->ifname); };
  walk.go_down = [](Instance_s *i) { return GoDown(i, Rec(i)); };
  walk.raise = Raise;
  return WlIfMove(inst, walk, state);
}

// ---- Settings ----

void ReadWep(TreeNode_s *copy, WirelessWepSettings_s *wep) {
  Text(copy, "settings/security/wep/auth_type", wep->auth_type, sizeof wep->auth_type);
  Number(copy, "settings/security/wep/key_type", &wep->key_type);
  Number(copy, "settings/security/wep/key_index", &wep->key_index);
  static const char *const keys[] = {"settings/security/wep/key1", "settings/security/wep/key2",
                                     "settings/security/wep/key3", "settings/security/wep/key4"};
  // The leaves count from 1 and the array from 0: key1 goes to keys[0] and key4 to keys[3].
  // key_index is stored above just as the leaf gives it.
  for (int i = 0; i < 4; i++) Text(copy, keys[i], wep->keys[i], sizeof wep->keys[i]);
}

// The password leaf whole (on the main access point an empty one falls
// back to WLAN_KEY_0): a passphrase or a raw key as WlCheckWPAPasswordValidity
// takes them, or empty. Anything else is refused rather than cut to the
// field, so hostapd never gets half a key or a non-hexadecimal raw key.
bool ReadWpaPassword(TreeNode_s *copy, bool main_ap, char *field, size_t size) {
  const char *v = TreeGetKeyContent(copy, "settings/security/wpa/password");
  char *boot = nullptr;
  if (!v || !*v) {
    boot = main_ap ? BSDGet("WLAN_KEY_0") : nullptr;
    // v may now point into boot, which is why boot is freed only after the copy below.
    v = boot ? boot : "";
  }
  // An empty password passes without the validity check, since a mode may be chosen before its
  // key. The length is compared with size first, so a text that would be cut is refused: one of
  // exactly size characters leaves no room for the NUL.
  bool ok = !*v || (strlen(v) < size && WlCheckWPAPasswordValidity(v) == 0);
  if (ok) Copy(field, size, v);
  free(boot);
  return ok;
}

// False when the password was refused (the field is then left empty).
bool ReadWpa(TreeNode_s *copy, bool main_ap, WirelessWpaSettings_s *wpa) {
  bool ok = true;
  Number(copy, "settings/security/wpa/auth_type", &wpa->auth_type);
  // The settings were zeroed before the read, so a missing auth_type leaf means 0, the password
  // branch. Type 1 reads the RADIUS leaves, and another number reads neither and still counts as
  // accepted.
  if (wpa->auth_type == 0) {
    ok = ReadWpaPassword(copy, main_ap, wpa->password, sizeof wpa->password);
    Number(copy, "settings/security/wpa/rekey_interval", &wpa->rekey_interval);
    if (const char *v = TreeGetKeyContent(copy, "settings/security/wpa/wpa2_rsn_preauth"))
      wpa->wpa2_rsn_preauth = Decimal(v) != 0;
  } else if (wpa->auth_type == 1) {
    Text(copy, "settings/security/wpa/radius/addr", wpa->radius_addr, sizeof wpa->radius_addr);
    Number(copy, "settings/security/wpa/radius/port", &wpa->radius_port);
    // One leaf for the reader and the request key.
    Number(copy, "settings/security/wpa/radius/reauth_period", &wpa->radius_reauth_period);
    Text(copy, "settings/security/wpa/radius/key", wpa->radius_key, sizeof wpa->radius_key);
  }
  return ok;
}

// *refused is set when the WPA password was refused.
int ReadSettings(const char *name, TreeNode_s *copy, WirelessApPrivate_s *ap, bool *refused) {
  WirelessApSettings_s *s = &ap->settings;
  bool main_ap = InstNumber(name) == 0;
  // enabled lies outside the settings structure that ReadConfig zeroes, so a missing leaf keeps
  // the value of the reading before.
  if (const char *v = TreeGetKeyContent(copy, "settings/enabled")) ap->enabled = Decimal(v) != 0;
  Text(copy, "settings/ssid", s->ssid, sizeof s->ssid);
  Number(copy, "settings/ssid_hidden", &s->ssid_hidden);
  Text(copy, "settings/frag_thres", s->frag_thres, sizeof s->frag_thres);
  Number(copy, "settings/beacon_int", &s->beacon_int);
  Number(copy, "settings/prot_mode", &s->prot_mode);
  Text(copy, "settings/tx_rate", s->tx_rate, sizeof s->tx_rate);
  Number(copy, "settings/isolation", &s->isolation);
  TextOrBoot(copy, "settings/security/mode", "WLAN_SEC_0", main_ap, "off", s->sec_mode, sizeof s->sec_mode);
  Number(copy, "settings/acl/mode", &s->acl_mode);
  // A configuration without the list node fails the whole reading, while an empty list is fine.
  // This comes before the security leaves, so on failure they are not read.
  if (ReadACList(copy, ap) != 0) return 1;
  if (!strcmp(s->sec_mode, "wep"))
    ReadWep(copy, &s->wep);
  else if (!strncmp(s->sec_mode, "wpa", 3))
    *refused = !ReadWpa(copy, main_ap, &s->wpa);
  // Only the main access point carries the WPS identity. Its UUID is derived from the MAC address,
  // so it stays the same from one reading to the next as long as MAC_WLAN_0 does.
  if (main_ap) {
    char *mac = BSDGet("MAC_WLAN_0");
    if (!mac) {
      OrchLog(7, "Could not fetch mac address! Set MAC_WLAN_0 first!");
      // Fails ReadConfig and with it StartInst, so the main instance does not start without this
      // boot variable.
      return 1;
    }
    WlGenerateUuid(s->uuid, mac);
    free(mac);
    Copy(s->wps_config_methods, sizeof s->wps_config_methods, "push_button virtual_display");
    s->wps_setup_locked = static_cast<uint32_t>(WlIsWpsSetupLocked());
  }
  return 0;
}

// ---- Events ----

int OnModulesLoaded(Instance_s *inst, WirelessApPrivate_s *ap, const Event_s *e) {
  if (ap->if_state == WL_IF_DOWN) {
    // The core instance that sent the event names the radio this access point belongs to. The name
    // has to be stored before the state change, whose steps may need it.
    WlGetWifiIFaceNameFromInstID(e->generator, ap->radio_ifname);
    ChangeState(inst, WL_IF_CONFIGURED);
  }
  // Success is judged by the state reached, not by the result of ChangeState. The test also
  // catches an event that arrives in another state, such as an access point already up; both cases
  // end in the down state and return 1.
  if (ap->if_state != WL_IF_CONFIGURED) {
    OrchLog(3, "Error on current state: %d\n", static_cast<int>(ap->if_state));
    OrchLog(7, "Cannot get the interface configured. Error on current state: %d\nResetting to Down state",
            static_cast<int>(ap->if_state));
    ChangeState(inst, WL_IF_DOWN);
    return 1;
  }
  WirelessCoreInfo_s core;
  memset(&core, 0, sizeof core);
  // At most sizeof core bytes are taken: a shorter event leaves the remaining fields at 0, a
  // longer one is cut, and one without data gives a zeroed structure.
  if (e->data) memcpy(&core, e->data, e->size < sizeof core ? e->size : sizeof core);
  ap->settings.wps_enabled = core.wps_enabled;

  // A copy of the security in use is sent before the interface is reported as created, so the
  // announcement of the settings is queued ahead of the report to the core.
  WirelessApSecurity_s sec;
  memset(&sec, 0, sizeof sec);
  Copy(sec.sec_mode, sizeof sec.sec_mode, ap->settings.sec_mode);
  sec.wep = ap->settings.wep;
  sec.wpa = ap->settings.wpa;
  memcpy(sec.ssid, ap->settings.ssid, sizeof sec.ssid);
  EMgrSendEvent(EVT_WL_AP_SECURITY_BCAST, EVT_PRIORITY_NORMAL, inst->name, nullptr, &sec, sizeof sec);

  // The answer goes to the core instance that raised the event, not to a fixed name. Round 0 marks
  // a report that answers no registration request.
  SendChildInfo(inst, EVT_WL_IFACE_CREATED, WL_IF_CONFIGURED, 0, e->generator);
  return 0;
}

int OnBridgeAdded(Instance_s *inst, WirelessApPrivate_s *ap, const Event_s *e) {
  if (ap->if_state != WL_IF_UP) {
    OrchLog(7, "Interface is not up, discarding bridge event\n");
    return 1;
  }
  char bridge[16], member[16];
  WlBridgeEventNames(e, bridge, member);
  // Events come for each interface that joins a bridge; one about another member is no error and
  // returns 0.
  if (strcmp(member, ap->ifname) != 0) return 0;
  // The radio's name is empty until a core has announced its modules, so it is tested before the
  // driver is asked for its chip.
  if (ap->radio_ifname[0] && WlGetChipIDFromDriver(ap->radio_ifname) == kChipNo5GhzWep) WlDisable5Ghz();
  Copy(ap->bridge_name, sizeof ap->bridge_name, bridge);
  OrchLog(7, "Wireless interface(%s) added to bridge(%s), Starting authenticator daemon.\n", ap->ifname,
          ap->bridge_name);
  printf("\033[32;2mHOSTAPD Enters EVT_BRIDGE_IFACE_ADDED\n\033[0m");
  fflush(stdout);
  // Replaces the 25000 ms start that Raise armed, because hostapd can run as soon as the interface
  // is in its bridge.
  ArmAuthTimer(inst, 5000);
  return 0;
}

int StopAuth(Instance_s *inst, WirelessApPrivate_s *ap) {
  // An empty name means no bridge. A later EVT_BRIDGE_DELETED for the same bridge then no longer
  // matches, so the authenticator is not stopped twice. if_state stays up, which lets
  // OnBridgeAdded accept the interface when it joins a bridge again.
  ap->bridge_name[0] = '\0';
  ClearUp(ap->ifname);
  if (WlAPStopAuthDaemon(inst) != 0) {
    OrchLog(3, "Cannot stop authenticator\n");
    return -1;
  }
  return 0;
}

// The boot variable's decimal value when set and not empty, else dflt.
long BootNumber(const char *var, long dflt) {
  char *text = BSDGet(var);
  // A variable set to "0" gives 0, not the default. Text that does not begin with a number also
  // gives 0, since only an unset or empty variable falls back.
  long v = text && *text ? strtol(text, nullptr, 10) : dflt;
  free(text);
  return v;
}

int StartAuth(Instance_s *inst, WirelessApPrivate_s *ap) {
  TimerDelete(inst->name, WL_TMR_AUTHD);
  // Armed before the interface went down: nothing to start any more.
  if (ap->if_state != WL_IF_UP) return 0;
  if (WlAPStartAuthDaemonHostapd(inst) != 0) {
    OrchLog(3, "Cannot start authenticator\n");
    return 1;
  }
  // 0x41 contains bit 1, the one ClearUp takes away, so the interface is up once hostapd has been
  // started, also after StopAuth had taken it down.
  NetlibConfigureIface(ap->ifname, nullptr, 0x41, NETLIB_SET_FLAGS);
  uint32_t chip = WlGetChipIDFromDriver(ap->radio_ifname);
  // This chip gets one more down and up after the start. It has to come after
  // WlAPStartAuthDaemonHostapd, or the cycle would be over before hostapd runs.
  if (chip == kChipRestart) {
    ClearUp(ap->ifname);
    NetlibConfigureIface(ap->ifname, nullptr, 0x41, NETLIB_SET_FLAGS);
  } else if (chip == kChipTxAnt) {
    ExecTimedCommand(__FILE__, __LINE__, "wl txant %i", static_cast<int>(tx_ant_num));
  } else if (chip == kChipPrivTool) {
    // Without the boot variables the driver is given 1 here and 65535 below. The casts match the
    // %d of the format, as BootNumber returns a long.
    ExecTimedCommand(__FILE__, __LINE__, "iwpriv wifi0 set_rtscts %d", static_cast<int>(BootNumber("RTSCTS", 1)));
    ExecTimedCommand(__FILE__, __LINE__, "iwpriv wifi0 ba_control %d", static_cast<int>(BootNumber("AGGR", 65535)));
  }
  return 0;
}

// Returns 0 for an event handled or of no concern, 1 for one refused or unknown, and -1 when the
// authenticator could not be stopped. EventHnd hands the value on unchanged.
int Handle(Instance_s *inst, WirelessApPrivate_s *ap, Event_s *e) {
  switch (e->type) {
  case EVT_WL_MODULES_LOADED:
    return OnModulesLoaded(inst, ap, e);
  case EVT_WL_CORE_UP: {
    // Only an access point that OnModulesLoaded brought to the configured state may go up. In
    // another state the event is refused, and the core gets no EVT_WL_IFACE_UP for it.
    if (ap->if_state != WL_IF_CONFIGURED) return Refuse(ap);
    ChangeState(inst, WL_IF_UP);
    EMgrSendEvent(EVT_WL_IFACE_UP, EVT_PRIORITY_NORMAL, inst->name, e->generator, nullptr, 0);
    return 0;
  }
  case EVT_WL_CORE_DOWN:
    // Accepted in any state, and the core is answered even by an access point that was down
    // before.
    ChangeState(inst, WL_IF_DOWN);
    EMgrSendEvent(EVT_WL_IFACE_DOWN, EVT_PRIORITY_NORMAL, inst->name, e->generator, nullptr, 0);
    return 0;
  case EVT_WL_CORE_REQ_QUERY:
    // Read again so that the answer follows the stored configuration, not the one from the start
    // of the instance. A disabled access point returns 0 but sends no answer.
    if (ReadConfig(inst->name, ap) != 0) {
      OrchLog(3, "Fatal Err. Cannot read config: %s\n", inst->name);
      return 1;
    }
    // The answer names the request's round.
    if (ap->enabled == 1) SendQuery(inst, WlRegRequestRound(e->data, e->size));
    return 0;
  case EVT_QUERY_IFACE:
    // Answered only while up, and only to the one who asked, whereas Raise announces the same
    // event without a destination.
    if (ap->if_state == WL_IF_UP) WlSendIfaceEvent(inst, EVT_IFACE_UP, ap->ifname, e->generator);
    return 0;
  case EVT_BRIDGE_IFACE_ADDED:
    return OnBridgeAdded(inst, ap, e);
  case EVT_BRIDGE_IFACE_DELETED: {
    char bridge[16], member[16];
    WlBridgeEventNames(e, bridge, member);
    if (strcmp(member, ap->ifname) != 0) return 0;
    OrchLog(7, "Bridge [%s] deleted us. We are [%s]. Stopping Authenticator!\n", bridge, ap->ifname);
    return StopAuth(inst, ap);
  }
  case EVT_BRIDGE_DELETED: {
    char bridge[16], member[16];
    WlBridgeEventNames(e, bridge, member);
    // After StopAuth the stored name is empty, so an event without a bridge name would compare
    // equal to it; the first test keeps that from passing for our bridge.
    if (!bridge[0] || strcmp(bridge, ap->bridge_name) != 0) return 0;
    OrchLog(7, "Bridge [%s] is deleted!. Our bridge is [%s]. We are [%s]. Stopping Authenticatior!\n", bridge,
            ap->bridge_name, ap->ifname);
    return StopAuth(inst, ap);
  }
  case EVT_TIMER_EXPIRED: {
    uint32_t id = 0;
    // An event too short to hold an id leaves 0, which is not the id of the start timer, so it is
    // ignored.
    if (e->data && e->size >= sizeof id) memcpy(&id, e->data, sizeof id);
    return id == WL_TMR_AUTHD ? StartAuth(inst, ap) : 0;
  }
  case EVT_WL_AUTHD_CONFIGURED:
    // WEP keys are handed to the interface once the core reports the authenticator configured.
    // Modes other than wep, and an access point that does not know its radio yet, have nothing to
    // do here.
    if (!strcmp(ap->settings.sec_mode, "wep") && ap->radio_ifname[0] &&
        WlGetChipIDFromDriver(ap->radio_ifname) != kChipNo5GhzWep) {
      WlInstSetWEPParams(ap->ifname, ap->settings.wep);
      OrchLog(7, "%s: WEP Parameters set.", inst->name);
    }
    return 0;
  case kEvent54:
    if (WlAPStopAuthDaemon(inst) != 0) {
      OrchLog(3, "Cannot stop authenticator\n");
      return -1;
    }
    return 0;
  default: {
    // The lookup may return null for a type without a name, hence the empty text in the log call.
    const char *name = EMgrReturnEventString(e->type);
    OrchLog(4, "Unsupported Event(%s)\n", name ? name : "");
    return 1;
  }
  }
}

// ---- Manager slots ----

// The subscriptions of a running instance: (type, generator or NULL).
struct Subscription {
  uint32_t type;
  const char *generator;
};
// One table for both directions, so that StopInst cancels exactly what StartInst asked for. Handle
// also takes types not listed here, such as EVT_TIMER_EXPIRED and EVT_WL_CORE_UP, so this is not
// the full set of events an instance receives.
const Subscription kSubscriptions[] = {
    {EVT_WL_CORE_REQ_QUERY, WL_CORE_INSTANCE}, {EVT_BRIDGE_IFACE_ADDED, nullptr},
    {EVT_BRIDGE_DELETED, nullptr},             {EVT_BRIDGE_IFACE_DELETED, nullptr},
    {EVT_WL_AUTHD_CONFIGURED, WL_CORE_INSTANCE}, {kEvent54, WL_CORE_INSTANCE},
};

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  WL_TRACE_START();
  // Zeroed memory is required: ReadConfig starts by releasing the station list and by saving the
  // security in use, and both have to be empty the first time.
  auto *ap = static_cast<WirelessApPrivate_s *>(calloc(1, sizeof(WirelessApPrivate_s)));
  if (!ap) {
    OrchLog(3, "Couldn't allocate private data\n");
    WL_TRACE_END(1);
    return 1;
  }
  if (ReadConfig(inst->name, ap) != 0) {
    FreeRecord(ap);
    WL_TRACE_END(1);
    return 1;
  }
  // Attached only after the reading succeeded, so a failed start leaves no pointer to the freed
  // record. It has to come before QueryCore, which finds the record through the instance.
  inst->private_data = ap;
  ap->if_state = WL_IF_DOWN;
  // Set before the query below, because the report to the core carries this name.
  WlGetAPIFaceNameFromInstID(inst->name, ap->ifname);
  for (const Subscription &s : kSubscriptions) EMgrSubcribeToEvent(s.type, s.generator, inst->name);
  if (ap->enabled == 1) QueryCore(inst);
  inst->state = INST_RUNNING;
  WL_TRACE_END(0);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  WL_TRACE_START();
  // The subscriptions go first, so no further bridge or core event is asked for while the
  // interface is being taken down.
  for (const Subscription &s : kSubscriptions) EMgrUnsubcribeFromEvent(s.type, s.generator, inst->name);
  // Going down needs the record, so this precedes FreeRecord. The timer is deleted once more
  // below, which also covers an instance without a record.
  if (inst->private_data) ChangeState(inst, WL_IF_DOWN);
  TimerDelete(inst->name, WL_TMR_AUTHD);
  FreeRecord(Rec(inst));
  OrchInstStopped(inst);
  WL_TRACE_END(0);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  WL_TRACE_START();
  WirelessApPrivate_s *ap = Rec(inst);
  int ret = 1;
  if (ap) {
    const char *name = EMgrReturnEventString(e->type);
    OrchLog(7, "IF = %s Event = %s State = %d\n", ap->ifname, name ? name : "", static_cast<int>(ap->if_state));
    ret = Handle(inst, ap, e);
  }
  WL_TRACE_END(ret);
  return ret;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  WL_TRACE_START();
  int ret = 0;
  // Only the three authenticator processes concern this manager; a report about another one is
  // answered with 2 and changes nothing.
  if (strcmp(r->process, "hostapd") != 0 && strcmp(r->process, "nas") != 0 && strcmp(r->process, "eapd") != 0) {
    ret = 2;
  } else if (!strcmp(r->key, "exit") || !strcmp(r->key, "signal") || !strcmp(r->key, "stop")) {
    if (!strcmp(r->key, "exit"))
      OrchLog(3, "Authenticator exited with code=%s\n", r->value);
    else
      OrchLog(3, "Authenticator exited with signal=%s\n", r->value);
    // The controller reports "stop" for a hostapd it ended on this access
    // point's own stop (the radio's restart, leaving the bridge): no end of
    // its own, so neither restarted nor counted. A start asked for since
    // then runs once the old one is gone.
    int exited = 0;
    if (inst->private_data && strcmp(r->key, PC_REPORT_STOP) != 0) exited = WlAPHandleAuthDaemonExitHostapd(inst);
    // Nothing more to do for 0. The value 2 means that hostapd ended too often, and another value
    // that it could not be started again.
    if (exited != 0) {
      // Without its authenticator the access point admits no station: it
      // goes down, so that its state and its bridge say so, until an apply
      // or a start raises it again. Nothing on the way down raises it or
      // the radio again, so no round of restarts can follow from here.
      OrchLog(3, "%s: hostapd of %s %s; the access point is taken down\n", inst->name, Rec(inst)->ifname,
              exited == 2 ? "ended too often" : "cannot be started again");
      ChangeState(inst, WL_IF_DOWN);
    }
  } else {
    OrchLog(6, "Authenticator exited with unhandled signal=%s\nWon't be restarted!\n", r->value);
    ret = 1;
  }
  WL_TRACE_END(ret);
  return static_cast<uint32_t>(ret);
}

// Takes the bare record rather than an instance and releases it together with its station list. A
// null pointer is accepted.
void ReleaseHnd(Manager_s *, void *data) { FreeRecord(static_cast<WirelessApPrivate_s *>(data)); }

TreeNode_s *TransactionList(Instance_s *inst) {
  // The list can be changed only within an open transaction. Without one the result is null,
  // logged just like a missing list node.
  TreeNode_s *list = inst->transaction ? TreeFindNode(inst->transaction->child, kAclList) : nullptr;
  if (!list) OrchLog(2, "Error on reading config!\n");
  return list;
}

}  // namespace

// The entry for state changes, from the handlers here as well as from the walk itself, which
// receives this function as its change step. Nested moves therefore pass through the same trace
// and build their own table.
int ChangeState(Instance_s *inst, uint32_t state) {
  WL_TRACE_START();
  int ret = Move(inst, state);
  WL_TRACE_END(ret);
  return ret;
}

// Fills the record afresh from the stored configuration. It returns 1 when the instance's
// configuration, its access list or, on the main access point, the MAC address is missing. A
// refused password is not a failure: the result stays 0 and only the security part keeps its old
// values.
int ReadConfig(const char *inst_name, WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  TreeNode_s *copy = ConfigReadInstance(inst_name, "settings");
  if (!copy) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst_name);
    WL_TRACE_END(1);
    return 1;
  }
  // Has to precede the memset below, which would otherwise wipe the only pointer to the list.
  WlCleanSTAList(&ap->settings);
  // The security in use, kept should the new password be refused.
  char sec_mode[sizeof ap->settings.sec_mode];
  memcpy(sec_mode, ap->settings.sec_mode, sizeof sec_mode);
  WirelessWepSettings_s wep = ap->settings.wep;
  WirelessWpaSettings_s wpa = ap->settings.wpa;
  // Clears the values that do not come from the configuration as well: wps_enabled is 0 until
  // OnModulesLoaded sets it again, and wps_temporary_lock until its command does.
  memset(&ap->settings, 0, sizeof ap->settings);
  bool refused = false;
  int ret = ReadSettings(inst_name, copy, ap, &refused);
  if (refused) {
    // The first reading has nothing to keep: the mode read stays, with no
    // key, rather than an open network.
    OrchLog(3, "%s: the WPA password is neither 8 to 63 printable characters nor 64 hexadecimal digits; "
            "security left as it was\n", inst_name);
    // An empty saved mode marks the first reading. Later, an access point running wpa2 that is
    // given a password of five characters keeps its old mode and passphrase, while a new SSID from
    // the same reading does take effect.
    if (sec_mode[0]) {
      memcpy(ap->settings.sec_mode, sec_mode, sizeof sec_mode);
      ap->settings.wep = wep;
      ap->settings.wpa = wpa;
    }
  }
  ConfigFree(copy);
  WL_TRACE_END(ret);
  return ret;
}

int QueryCore(Instance_s *inst) {
  WL_TRACE_START();
  // Round 0 marks a report of the access point's own accord, as opposed to the answer in Handle,
  // which repeats the round of the request.
  SendQuery(inst, 0);
  WL_TRACE_END(0);
  return 0;
}

int ReadACList(TreeNode_s *settings, WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  TreeNode_s *list = TreeFindNode(settings, kAclList);
  if (!list) {
    OrchLog(2, "Error on reading config!\n");
    WL_TRACE_END(1);
    return 1;
  }
  int n = 0;
  // Empty items are passed over without using up a place, so acl_list is filled without gaps.
  // Entries beyond WL_MAX_ACL are left out without a message.
  for (TreeNode_s *c = list->child; c && n < WL_MAX_ACL; c = c->next)
    if (c->value && *c->value) Copy(ap->settings.acl_list[n++], sizeof ap->settings.acl_list[0], c->value);
  WL_TRACE_END(0);
  return 0;
}

TreeNode_s *FindACLItemByMAC(TreeNode_s *list, const char *mac) {
  WL_TRACE_START();
  TreeNode_s *found = nullptr;
  if (!list || !mac) {
    OrchLog(3, "Bad parameter\n");
  } else {
    int n = 0;
    // The comparison is exact, so a MAC in lower case does not match the same one in upper case. n
    // counts every child, empty ones too. The node returned still belongs to the list.
    for (TreeNode_s *c = list->child; c && n < WL_MAX_ACL && !found; c = c->next, n++)
      if (c->value && !strcmp(c->value, mac)) found = c;
  }
  WL_TRACE_END(found ? 0 : 1);
  return found;
}

int AddACLItem(Instance_s *inst, const char *mac) {
  WL_TRACE_START();
  int ret = 0;
  TreeNode_s *list = TransactionList(inst);
  if (!list) {
    ret = 1;
  } else if (FindACLItemByMAC(list, mac)) {
    // A MAC already listed leaves the list as it is and counts as success, so adding it twice
    // gives the same result as adding it once.
    OrchLog(4, "A Node with the same MAC exists!\n");
    OrchLog(7, "A Node with the same MAC exists!\n");
  } else {
    TreeNode_s *item = TreeCreateNode();
    // The calls run in this order and stop at the first failure. Adding to the list comes last, so
    // after a failure the node is not part of the list and can be deleted here; once added, it
    // belongs to the list.
    if (!item || TreeSetNodeName(item, "item") != 0 || TreeSetNodeValue(item, mac) != 0 ||
        TreeAddChild(list, item) != 0) {
      if (item) TreeDeleteNode(item);
      OrchLog(2, "Cannot create Node!\n");
      ret = 1;
    }
  }
  WL_TRACE_END(ret);
  return ret;
}

int RemoveACLItem(Instance_s *inst, const char *mac) {
  WL_TRACE_START();
  int ret = 0;
  TreeNode_s *list = TransactionList(inst);
  TreeNode_s *item = list ? FindACLItemByMAC(list, mac) : nullptr;
  if (!list) {
    ret = 1;
  } else if (!item) {
    OrchLog(3, "Cannot find Node!\n");
    ret = 1;
  } else {
    // Taken out of the list before it is deleted, so that the list does not keep a pointer to
    // freed memory.
    TreeRemoveChild(list, item);
    TreeDeleteNode(item);
  }
  WL_TRACE_END(ret);
  return ret;
}


// ---- Request keys ----
namespace {

// Bounds the size of one answer: 28 stations with 9 values each, and the closing sta_requery, make
// 253 entries. The client fetches the rest with further queries.
const int kStationsPerAnswer = 28;
// The status of a value a set key refuses; the device layer tells the ACS
// it was a wrong value.
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;

// The factory's security mode is empty: the boot variable WLAN_SEC_0 on the
// main access point, else "off" (see ReadSettings); a set may put it back.
int CheckSecMode(const char *mode) { return *mode ? WlCheckSecurityModeValidity(mode) : 0; }

// The beacon interval in time units, as the 16-bit field of a beacon holds it.
int CheckBeaconInt(const char *value) { return orch::SetNumber(value, 1, 65535) ? 0 : 1; }

// A set key: its leaf and its check (0 valid). A value the check refuses is
// answered kBadValue, with the check's reason.
struct KeyRow {
  const char *key;
  const char *path;
  // Null means that the key takes any text.
  int (*check)(const char *);
  bool secret;  // shown as asterisks in the set trace
};
// The single source for keys backed by one leaf: Get reads the path, Set checks and writes it, and
// SetHandler looks up whether to mask the value. acl_add, acl_delete, wps_lock, acl_list and
// maxusercount are not backed by one leaf, so Get and Set deal with them before they search here.
const KeyRow kKeys[] = {
    {"enabled", "settings/enabled", RequestCheckBoolean, false},
    {"ssid", "settings/ssid", WlCheckSSIDValidity, false},
    {"ssid_hidden", "settings/ssid_hidden", RequestCheckBoolean, false},
    {"frag_thres", "settings/frag_thres", nullptr, false},
    {"beacon_int", "settings/beacon_int", CheckBeaconInt, false},
    {"prot_mode", "settings/prot_mode", nullptr, false},
    {"tx_rate", "settings/tx_rate", nullptr, false},
    {"isolation", "settings/isolation", RequestCheckBoolean, false},
    {"sec_mode", "settings/security/mode", CheckSecMode, false},
    {"wep_auth_type", "settings/security/wep/auth_type", nullptr, false},
    {"wep_key_type", "settings/security/wep/key_type", nullptr, false},
    {"wep_key_index", "settings/security/wep/key_index", WlCheckWEPKeyIndexValidity, false},
    {"wep_key1", "settings/security/wep/key1", WlCheckWEPKeyValidity, true},
    {"wep_key2", "settings/security/wep/key2", WlCheckWEPKeyValidity, true},
    {"wep_key3", "settings/security/wep/key3", WlCheckWEPKeyValidity, true},
    {"wep_key4", "settings/security/wep/key4", WlCheckWEPKeyValidity, true},
    {"wpa_auth_type", "settings/security/wpa/auth_type", nullptr, false},
    {"wpa_password", "settings/security/wpa/password", WlCheckWPAPasswordValidity, true},
    {"wpa_rekey_interval", "settings/security/wpa/rekey_interval", WlCheckWPARekeyIntervalValidity, false},
    {"wpa2_rsn_preauth", "settings/security/wpa/wpa2_rsn_preauth", WlCheckWPARSNPreauthValidity, false},
    {"wpa_radius_addr", "settings/security/wpa/radius/addr", WlCheckWPARadiusAddrValidity, false},
    {"wpa_radius_port", "settings/security/wpa/radius/port", WlCheckWPARadiusPortValidity, false},
    {"wpa_radius_key", "settings/security/wpa/radius/key", WlCheckWPARadiusKeyValidity, true},
    // The leaf the settings reader takes for hostapd's eap_reauth_period,
    // so a value set here reaches it.
    {"wpa_radius_eap_reauth_period", "settings/security/wpa/radius/reauth_period",
     WlCheckWPARadiusEAPReauthValidity, false},
    {"acl_mode", "settings/acl/mode", nullptr, false},
};

const KeyRow *FindKey(const char *key) {
  for (const KeyRow &row : kKeys)
    if (!strcmp(row.key, key)) return &row;
  return nullptr;
}

// Null without an open transaction. Get then answers as if the leaf were unset, while Set reports
// a failure.
TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// Returns 0 so that a handler can end with it, and turns a null value into an empty text.
uint32_t Answer(Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  QueryAddToResponse(inst->name, response, key, value ? value : "");
  return 0;
}

uint32_t Counter(Instance_s *inst, WirelessApPrivate_s *ap, UIKeyList_s *response, const char *key, int which) {
  // Stays 0 when the counter cannot be read, so the client still gets a number. The largest 64-bit
  // value has 20 digits, which fits the buffer below with its NUL.
  uint64_t v = 0;
  interface_get_counter(ap->ifname, which, &v);
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
  return Answer(inst, response, key, text);
}

uint32_t StationList(Instance_s *inst, WirelessApPrivate_s *ap, UIKeyList_s *response, const char *value) {
  // The list is taken anew for each query, so the numbering of a later part refers to the stations
  // present at that moment.
  WlAPGetSTAList(ap->ifname, &ap->settings);
  // value is the number of stations the client already has; without one the answer starts at the
  // first.
  long skip = value ? strtol(value, nullptr, 10) : 0;
  WlStationInfo_s *s = ap->settings.sta_list;
  for (long i = 0; s && i < skip; i++) s = s->next;
  for (int i = 1; s && i <= kStationsPerAnswer; i++, s = s->next) {
    // The numbers run on across answers. With 30 stations the first query gives station1 to
    // station28 and sta_requery 1; a second with value 28 gives station29 and station30 and
    // sta_requery 0.
    long n = skip + i;
    char key[40], text[24];
    auto item = [&](const char *field, const char *v) {
      snprintf(key, sizeof key, "station%ld.%s", n, field);
      QueryAddToResponse(inst->name, response, key, v);
    };
    item("sta_mac", s->sta_mac);
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(s->time));
    item("time", text);
    snprintf(text, sizeof text, "%d", s->rssi);
    item("rssi", text);
    snprintf(text, sizeof text, "%d", RssiToSignalStr(s->rssi));
    item("strength", text);
    item("rate", s->rate);
    item("tx_bytes", s->tx_bytes);
    item("rx_bytes", s->rx_bytes);
    item("tx_packets", s->tx_packets);
    item("rx_packets", s->rx_packets);
  }
  return Answer(inst, response, "sta_requery", s ? "1" : "0");
}

uint32_t Query(Instance_s *inst, WirelessApPrivate_s *ap, UIKeyList_s *response, const char *key,
               const char *value) {
  WirelessApSettings_s *s = &ap->settings;
  char text[40];
  if (!strcmp(key, "state")) return Answer(inst, response, key, WlIfStateName(ap->if_state));
  if (!strcmp(key, "sta_list")) return StationList(inst, ap, response, value);
  if (!strcmp(key, "authstate")) {
    // Only the length is checked: 17 characters, as in the format that the message shows.
    if (!value || strlen(value) != 17) {
      OrchLog(7, "Invalid MAC argument for authstate query. Argument should be in this format: "
                 "00:11:22:33:44:55\n");
      return 1;
    }
    snprintf(text, sizeof text, "%i", WlGetAuthState(ap->ifname, value));
    return Answer(inst, response, key, text);
  }
  if (!strcmp(key, "ifname")) return Answer(inst, response, key, ap->ifname);
  if (!strcmp(key, "ap_mac")) {
    // No socket leaves the text empty.
    memset(text, 0, sizeof text);
    NetlibGetIFaceMac(ap->ifname, text);
    return Answer(inst, response, key, text);
  }
  static const char *const kCounters[] = {"tx_bytes", "rx_bytes", "tx_packets", "rx_packets", "packets_retry",
                                          "packets_drop"};
  // The position in kCounters plus one is the counter number passed to interface_get_counter, so
  // tx_bytes is 1 and packets_drop is 6. Reordering the names would answer with the wrong counter.
  for (int i = 0; i < 6; i++)
    if (!strcmp(key, kCounters[i])) return Counter(inst, ap, response, key, i + 1);
  if (!strcmp(key, "micfailure")) {
    snprintf(text, sizeof text, "%i", WlTotalMicFailures(ap->ifname));
    return Answer(inst, response, key, text);
  }
  if (!strcmp(key, "uuid")) return Answer(inst, response, key, s->uuid);
  if (!strcmp(key, "wps_supported_config_methods")) return Answer(inst, response, key, s->wps_config_methods);
  // The lasting lock is tested first, so it is the one reported when both are set.
  if (!strcmp(key, "wps_locked_state"))
    return Answer(inst, response, key,
                  s->wps_setup_locked == 1     ? "LockedByRemoteManagement"
                  : s->wps_temporary_lock == 1 ? "PINRetryLimitReached"
                                               : "Unlocked");
  OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  WL_TRACE_START();
  OrchLog(7, "%s query handler: %s %s\n", inst->name, key, value ? value : "");
  WirelessApPrivate_s *ap = Rec(inst);
  // The values come from the running record, unlike those of GetHandler, which reads the open
  // transaction. An instance without a record answers 1.
  uint32_t ret = ap ? Query(inst, ap, response, key, value) : 1;
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  WL_TRACE_START();
  OrchLog(7, "\033[32;2m%s command handler: %s\n\033[0m", inst->name, key);
  WirelessApPrivate_s *ap = Rec(inst);
  uint32_t ret = 1;
  if (!ap) {
  } else if (!strcmp(key, "apply")) {
    // Read first, so that the test of enabled below sees the new setting. The restart itself is
    // left to the core, which is asked to restart everything; a disabled access point asks for
    // nothing and still returns 0.
    if (ReadConfig(inst->name, ap) != 0) {
      OrchLog(3, "Fatal Err. Cannot read config: %s\n", inst->name);
    } else {
      if (ap->enabled == 1)
        EMgrSendEvent(EVT_WL_RESTART_ALL, EVT_PRIORITY_NORMAL, inst->name, WL_CORE_INSTANCE, nullptr, 0);
      ret = 0;
    }
  } else if (!strcmp(key, "wps_temporary_lock")) {
    // Kept in the running settings only, so the next ReadConfig sets it back to 0.
    ap->settings.wps_temporary_lock = value ? static_cast<uint32_t>(strtol(value, nullptr, 10)) : 0;
    OrchLog(7, "Wps temporary lock is updated with value = %s\n", value ? value : "");
    ret = 0;
  }
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

// The access list of the transaction copy: 32 items at most, then the empty
// closing item.
uint32_t AccessList(Instance_s *inst, UIKeyList_s *response) {
  TreeNode_s *top = Top(inst);
  TreeNode_s *list = top ? TreeFindNode(top, kAclList) : nullptr;
  if (!list) {
    OrchLog(2, "Error on reading config!\n");
    return 1;
  }
  int n = 0;
  char key[32];
  for (TreeNode_s *c = list->child; c && n < WL_MAX_ACL; c = c->next) {
    // Skipped before n is raised, so the numbers have no gaps. With two MACs and an empty item
    // between them the answer has station1, station2 and an empty station3 that closes the list.
    if (!c->value || !*c->value) continue;
    snprintf(key, sizeof key, "station%d.acl_mac", ++n);
    QueryAddToResponse(inst->name, response, key, c->value);
  }
  snprintf(key, sizeof key, "station%d.acl_mac", n + 1);
  return Answer(inst, response, key, "");
}

uint32_t Get(Instance_s *inst, UIKeyList_s *response, const char *key) {
  bool main_ap = InstNumber(inst->name) == 0;
  if (!strcmp(key, "acl_list")) return AccessList(inst, response);
  if (!strcmp(key, "maxusercount")) return Answer(inst, response, key, "-1");
  if (!strcmp(key, "wps_lock")) return Answer(inst, response, key, WlIsWpsSetupLocked() == 1 ? "1" : "0");
  const KeyRow *row = FindKey(key);
  if (!row) {
    OrchLog(3, "Error: Invalid key: %s\n", key);
    return 1;
  }
  TreeNode_s *top = Top(inst);
  const char *v = top ? TreeGetKeyContent(top, row->path) : nullptr;
  // A leaf with text wins. What follows repeats the fallback of ReadSettings, so that the client
  // is shown the mode and password that an empty leaf leads to.
  if (v && *v) return Answer(inst, response, key, v);
  const char *var = !strcmp(key, "sec_mode") ? "WLAN_SEC_0" : !strcmp(key, "wpa_password") ? "WLAN_KEY_0" : nullptr;
  if (!var) return Answer(inst, response, key, "");
  // Only the main access point falls back to the boot variables. Another one gets "off" for
  // sec_mode and an empty text for wpa_password.
  char *boot = main_ap ? BSDGet(var) : nullptr;
  const char *dflt = !strcmp(key, "sec_mode") ? "off" : "";
  Answer(inst, response, key, boot && *boot ? boot : dflt);
  free(boot);
  return 0;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  WL_TRACE_START();
  OrchLog(7, "%s get handler: %s\n", inst->name, key);
  uint32_t ret = Get(inst, response, key);
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

// The access-list node of the transaction copy, or NULL (logged).
TreeNode_s *ListNode(Instance_s *inst) {
  // Set asks for the list itself before it changes anything, because the results of AddACLItem and
  // RemoveACLItem do not tell a missing list from other failures.
  TreeNode_s *top = Top(inst);
  TreeNode_s *list = top ? TreeFindNode(top, kAclList) : nullptr;
  if (!list) OrchLog(2, "Error on reading config!\n");
  return list;
}

// Returns 0 when done, 1 for an unknown key or a malformed MAC, 2 when the value could not be
// stored, and kBadValue when the row's check refuses it.
uint32_t Set(Instance_s *inst, const char *key, const char *value) {
  if (!strcmp(key, "acl_add")) {
    // The MAC goes into the driver's MAC list line as it is.
    if (!gw_valid_mac(value)) return 1;
    // A list that cannot take the item is a failure the client must hear of;
    // a MAC already listed is not.
    if (!ListNode(inst) || AddACLItem(inst, value) != 0) return 2;
    return 0;
  }
  if (!strcmp(key, "acl_delete")) {
    if (!ListNode(inst)) return 2;
    RemoveACLItem(inst, value);  // a MAC not listed: nothing to remove
    return 0;
  }
  if (!strcmp(key, "wps_lock")) {
    uint32_t state = static_cast<uint32_t>(strtol(value, nullptr, 10));
    // Anything but 1 unlocks. The lock is stored at once through its own function, not in the
    // transaction as the leaves below are.
    return WlSetWpsSetupLockState(state == 1 ? 1 : 0) != 0 ? 2 : 0;
  }
  const KeyRow *row = FindKey(key);
  if (!row) {
    OrchLog(3, "Error: Invalid key: %s\n", key);
    return 1;
  }
  // Checked before the tree is touched, so a refused value leaves the old one in place.
  if (row->check && row->check(value) != 0) return kBadValue;
  TreeNode_s *top = Top(inst);
  // Writes to the transaction's tree only. The running record keeps its settings until ReadConfig
  // runs again, for instance on the apply command.
  if (!top || TreeSetKeyContent(top, row->path, value) != 0) return 2;
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  WL_TRACE_START();
  // From here on value is not null, which the strlen below and the comparisons and conversions in
  // Set rely on.
  if (!value) value = "";
  const KeyRow *row = FindKey(key);
  // Keys and passphrases stay out of the log.
  std::string shown = row && row->secret ? std::string(strlen(value), '*') : std::string(value);
  OrchLog(7, "%s set handler: %s=%s\n", inst->name, key, shown.c_str());
  SetWirelessConfigured();
  uint32_t ret = Set(inst, key, value);
  WL_TRACE_END(static_cast<int>(ret));
  return ret;
}

}  // namespace
}  // namespace wireless_ap

extern "C" const char *WlIfStateName(uint32_t state) {
  // Indexed by the state number, so the order has to follow the WL_IF_ values from down to up. A
  // state added to them needs its name here at the same place.
  static const char *const kNames[] = {"WL_IF_DOWN",       "WL_IF_CREATING", "WL_IF_CREATED", "WL_IF_CONFIGURING",
                                       "WL_IF_CONFIGURED", "WL_IF_UPPING",   "WL_IF_UP"};
  // The state is unsigned, so this one comparison covers every number outside the table.
  return state <= WL_IF_UP ? kNames[state] : "Oops. Unknown State!";
}

// Only creates the manager and fills its slots. It neither adds it to the orchestrator's list nor
// creates an instance; both are left to the caller, who gets null when the allocation fails.
extern "C" Manager_s *CreateWirelessApOrch(void) {
  Manager_s *m = OrchAllocate("wireless_ap");
  if (!m) return nullptr;
  m->StartInst = wireless_ap::StartInst;
  m->StopInst = wireless_ap::StopInst;
  m->EventHnd = wireless_ap::EventHnd;
  m->QueryHnd = wireless_ap::QueryHnd;
  m->CommandHnd = wireless_ap::CommandHnd;
  m->GetHandler = wireless_ap::GetHandler;
  m->SetHandler = wireless_ap::SetHandler;
  m->ReportHnd = wireless_ap::ReportHnd;
  m->ReleaseHnd = wireless_ap::ReleaseHnd;
  return m;
}
