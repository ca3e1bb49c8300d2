// The wireless core manager: start and stop, the configuration reader, the
// core state machine, the child registry with its events, restart, the
// access-point scan, the captive pages, and the event handler with the
// core's timers (apply, WPS session, channel availability check, LEDs).
#include "wireless_core_orch.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bcm_wl_common.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "log.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_wds.h"
#include "wl_wps.h"
#include "xmltree.h"

extern "C" {
// Set to 1 when OnAuthdReady arms WL_TMR_CAC, and back to 0 when OnCacOver handles its expiry or
// OnApply deletes it. While it is 1, both OnButtonPoll and the wps_pbc command ignore the request,
// so whoever cancels that timer must clear this flag too or the WPS button stays dead.
int32_t cacTimerActive = 0;
// Picks the length of the channel check in OnAuthdReady: 1 gives a timer of 1 second, anything
// else 75 seconds. It becomes 1 after a finished check and after a wps_done that carries a value;
// a timeout or overlap sets it from the WPS role in OnInformEnd.
int32_t dont_start_cac = 0;
}

namespace {

const uint32_t kPrio = 1;
const uint32_t kKindAp = 0;
const uint32_t kKindWds = 1;
// Not a bit mask: the functions taking a kind compare it for equality. A kind of 2 would select no
// array, so SendEventToChilds would send nothing and CheckAllIFacesState would answer 1.
const uint32_t kKindBoth = 3;

// Low-RSSI blinking of the WPS LED (weak WDS link).
int g_rssi_blinking = 0;
// Restarts of each captive page over the daemon's life.
uint32_t g_httpd_restarts[3] = {0, 0, 0};

#define TRACE_START() WL_TRACE_START()
// The argument is evaluated once, before the end trace, so TRACE_RET(LoadFailed()) prints its
// notices once and inside the traced span. ret_ takes the argument's own type, which must convert
// both to int for the trace and to the function's return type.
#define TRACE_RET(r)        \
  do {                      \
    auto ret_ = (r);        \
    WL_TRACE_END(int(ret_)); \
    return ret_;            \
  } while (0)

// Null for a null instance, for one that CoreStart left without a record (calibration mode), and
// after CoreStop. CoreEvent, CoreQuery and CoreCommand test for that; most helpers below use the
// result directly and so need a started instance.
WirelessCorePrivate_s *Core(Instance_s *inst) {
  return static_cast<WirelessCorePrivate_s *>(inst ? inst->private_data : nullptr);
}

void Led(Instance_s *inst, uint32_t led, int32_t op) { WlLedOperation(inst, led, 2, op, 0, 0); }

// Console notices in colour: green (32;2) or bright white (37;1).
void Green(const char *text) {
  // The reset sequence follows the text's own newline, so on a line-buffered console it would sit
  // in the buffer and the colour would run on into later output. The flush sends it at once.
  std::printf("\033[32;2m%s\033[0m", text);
  std::fflush(stdout);
}
void White(const char *text) {
  std::printf("\033[37;1m%s\033[0m", text);
  std::fflush(stdout);
}

// A boot variable, or "" when missing or empty.
std::string BootVar(const char *name) {
  // The result belongs to the caller and is freed here, so the text is copied into s first.
  // Freeing a null pointer does nothing, which covers a missing variable.
  char *v = BSDGet(name);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

// Two limits apply: max is the longest text the setting may have, size the room in dst, with one
// byte kept for the terminator. With size 17 and max 16, a text of 20 characters is cut to 16 and
// ended at dst[16]. size must be at least 1, since size - 1 would wrap round at 0.
void CopyText(char *dst, size_t size, const char *src, size_t max) {
  size_t n = std::strlen(src);
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Readers of settings/...: a missing leaf leaves the field as it was.
struct Reader {
  // Borrowed, not owned: ReadConfig frees the tree when it is done, and the texts Get returns must
  // not be used after that.
  TreeNode_s *node;
  const char *Get(const char *path) const { return TreeGetKeyContent(node, path); }
  // A leaf with an empty text counts as missing where a fallback exists.
  const char *GetNonEmpty(const char *path) const {
    const char *v = Get(path);
    return v && *v ? v : nullptr;
  }
  // A leaf that is present is converted whatever it holds: "12ab" gives 12, an empty text gives 0.
  // A missing leaf differs, leaving the field's earlier value in place, so the caller decides
  // beforehand what that value is.
  template <typename T>
  void Num(const char *path, T *field) const {
    if (const char *v = Get(path)) *field = static_cast<T>(std::atoi(v));
  }
  void Text(const char *path, char *field, size_t size, size_t max) const {
    if (const char *v = Get(path)) CopyText(field, size, v, max);
  }
};

// The reply to a child that reports WL_IF_DOWN while the driver is loaded; the child then goes on
// to create its interface and answers with EVT_WL_IFACE_CREATED. The record travels as raw bytes,
// hence the memset: bytes not set here arrive as zero.
void SendCoreInfo(Instance_s *inst, const char *child) {
  WirelessCorePrivate_s *p = Core(inst);
  WirelessCoreInfo_s info;
  std::memset(&info, 0, sizeof info);
  info.wps_enabled = p->wps_enabled;
  info.wps_configured = p->wps_configured;
  EMgrSendEvent(EVT_WL_MODULES_LOADED, kPrio, inst->name, child, &info, sizeof info);
}

// The child payload, zero-filled when the sender sent less.
WirelessChildInfo_s ChildInfo(const Event_s *e) {
  WirelessChildInfo_s info;
  std::memset(&info, 0, sizeof info);
  // The smaller of the two sizes is copied, so a longer payload cannot overrun the record. A
  // sender with no payload reads as kind 0, an access point, and round 0, a report made without
  // being asked.
  if (e->data && e->size) std::memcpy(&info, e->data, e->size < sizeof info ? e->size : sizeof info);
  info.ifname[sizeof info.ifname - 1] = '\0';
  return info;
}

bool StartsWith(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Asks one child (or every child, child NULL) to register again, in a new
// round that the child names in its answer. An answer sent before a restart
// tells a state the child has left since: the radio waits until each
// registered child has answered the latest round asked of it. A child that
// registers after a request to every child owes that request's answer too.
void AskRegistration(Instance_s *inst, const char *child) {
  WirelessCorePrivate_s *p = Core(inst);
  WirelessRegRequest_s req;
  // Rounds count up from 1, because the record starts zeroed; 0 stays free to mean that a child
  // reports on its own.
  req.round = ++p->reg_round;
  if (child) {
    // A child that is not in the registry still gets the request, but no debt is noted for it.
    if (WirelessChildEntry_s *entry = FindVirtInst(inst, child, nullptr)) entry->round_asked = req.round;
  } else {
    // Kept for children that are not in the registry now. After ClearInstArray the two loops below
    // find only free slots, and AddToInstArray hands this round to each child as it registers
    // again.
    p->reg_bcast_round = req.round;
    for (auto &c : p->ap_children) c.round_asked = req.round;
    for (auto &c : p->wds_children) c.round_asked = req.round;
  }
  // The rounds are noted before the request leaves, so that an answer finds them in place however
  // soon it arrives.
  EMgrSendEvent(EVT_WL_CORE_REQ_QUERY, kPrio, inst->name, child, &req, sizeof req);
}

// Whether the child's instance exists and runs.
bool ChildRunning(const char *child) {
  Instance_s *ci = nullptr;
  return FindInstanceById(child, &ci) == 0 && ci && ci->state == INST_RUNNING;
}

// A child that will not answer a request: its instance is gone (deleted or
// not running), or its settings switch it off. A child reads its enabled
// leaf into a record that starts at zero, so one whose settings lack the
// leaf starts switched off and answers nothing.
bool ChildSilent(const char *child) {
  // The configuration is read anew on each call, so a child switched off after it registered is
  // noticed. An enabled leaf of "0", an empty one or one without a number all count as off.
  if (!ChildRunning(child)) return true;
  TreeNode_s *node = ConfigReadInstance(child, "settings");
  if (!node) return true;
  const char *v = TreeGetKeyContent(node, "settings/enabled");
  bool off = !v || std::strtol(v, nullptr, 10) == 0;
  ConfigFree(node);
  return off;
}

// Asked in round 5 and last answered in round 4, a child owes; asked and answered 5, it does not.
// An empty name marks a free slot, whose old round numbers mean nothing.
bool Owes(const WirelessChildEntry_s &c) { return c.name[0] && c.round_answered < c.round_asked; }

// A registered child whose instance ran when it registered and has
// stopped or gone since, before it configured its interface: it will never
// configure it.
bool StoppedUnconfigured(const WirelessChildEntry_s &c) {
  // seen_running keeps out a child that registered before its instance was marked running: judged
  // by ChildRunning alone, it would pass for one that had stopped.
  return c.name[0] && c.seen_running && c.if_state != WL_IF_CONFIGURED && c.if_state != WL_IF_UP &&
         !ChildRunning(c.name);
}

// Forgets the children that owe an answer or a configuration they will
// never send: a silent registered child leaves the registry (it registers
// again when it answers), a silent awaited one the list of awaited
// children.
void ForgetSilentChildren(WirelessCorePrivate_s *p) {
  // Must run before RoundOpen and CheckAllIFacesState are consulted, otherwise one stopped child
  // would hold the radio back for ever. A child that owes nothing is kept even when it is switched
  // off, unless it stopped before configuring its interface.
  for (WirelessChildEntry_s *arr : {p->ap_children, p->wds_children})
    for (int i = 0; i < 4; i++)
      if ((Owes(arr[i]) && ChildSilent(arr[i].name)) || StoppedUnconfigured(arr[i])) {
        OrchLog(6, "%s will not answer, left out of the registry\n", arr[i].name);
        // The empty name is what frees the slot. It is cleared after the log line, which still
        // prints it.
        arr[i].name[0] = '\0';
      }
  for (auto &name : p->reg_awaited)
    if (name[0] && ChildSilent(name)) {
      OrchLog(6, "%s will not register again, no longer awaited\n", name);
      name[0] = '\0';
    }
}

// True while a registered or awaited child owes the answer to a round
// asked of it.
bool RoundOpen(const WirelessCorePrivate_s *p) {
  for (const WirelessChildEntry_s *arr : {p->ap_children, p->wds_children})
    for (int i = 0; i < 4; i++)
      if (Owes(arr[i])) return true;
  for (const auto &name : p->reg_awaited)
    if (name[0]) return true;
  return false;
}

// Awaited: a child the registry was emptied of, until it registers again.
// With every slot taken, a silent child's slot is taken over.
void SetAwaited(WirelessCorePrivate_s *p, const char *child, bool awaited) {
  // Marking a child that is already listed changes nothing, so a name takes one slot at most, and
  // unmarking an unlisted child does nothing. When the slots are full and none belongs to a silent
  // child, the name is just logged and the radio will not wait for that child.
  char *free_slot = nullptr;
  for (auto &name : p->reg_awaited) {
    if (std::strcmp(name, child) == 0) {
      if (!awaited) name[0] = '\0';
      return;
    }
    if (!name[0] && !free_slot) free_slot = name;
  }
  if (!awaited) return;
  if (!free_slot)
    for (auto &name : p->reg_awaited)
      if (ChildSilent(name)) {
        free_slot = name;
        break;
      }
  if (free_slot)
    CopyText(free_slot, 32, child, 16);
  else
    OrchLog(3, "No room to await %s\n", child);
}

}  // namespace

extern "C" {

// ---- shared helpers of the wireless managers ----

int WlSendIfaceEvent(Instance_s *inst, uint32_t type, const char *ifname, const char *dest) {
  // The whole record is zeroed first because it is sent by size, and a null ifname goes out as an
  // empty name. The result is that of EMgrSendEvent.
  IfaceInfo_s info;
  std::memset(&info, 0, sizeof info);
  CopyText(info.ifname, sizeof info.ifname, ifname ? ifname : "", sizeof info.ifname - 1);
  return EMgrSendEvent(type, kPrio, inst->name, dest, &info, sizeof info);
}

void WlBridgeEventNames(const Event_s *e, char bridge[16], char member[16]) {
  // The payload holds two fields of 16 bytes, the bridge at offset 0 and the member interface at
  // offset 16. Both output buffers must have room for 16 bytes.
  PayloadGetText(bridge, 16, e->data, e->size, 0, 16);
  PayloadGetText(member, 16, e->data, e->size, 16, 16);
}

// ---- registry ----

uint32_t SendEventToChilds(Instance_s *inst, uint32_t type, uint32_t kind) {
  // With kKindBoth the access points are told before the WDS links. The paths that take the radio
  // down need the opposite order and therefore call this twice, first with kKindWds and then with
  // kKindAp.
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  if (kind == kKindAp || kind == kKindBoth)
    for (auto &c : p->ap_children)
      if (c.name[0]) EMgrSendEvent(type, kPrio, inst->name, c.name, nullptr, 0);
  if (kind == kKindWds || kind == kKindBoth)
    for (auto &c : p->wds_children)
      if (c.name[0]) EMgrSendEvent(type, kPrio, inst->name, c.name, nullptr, 0);
  TRACE_RET(0u);
}

// Answers 1 when every registered child of the kind is in exactly this state, and also when there
// is no such child. A child that is already WL_IF_UP does not count as WL_IF_CONFIGURED.
uint32_t CheckAllIFacesState(Instance_s *inst, uint32_t state, uint32_t kind) {
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  uint32_t all = 1;
  if (kind == kKindAp || kind == kKindBoth)
    for (auto &c : p->ap_children)
      if (c.name[0] && c.if_state != state) all = 0;
  if (kind == kKindWds || kind == kKindBoth)
    for (auto &c : p->wds_children)
      if (c.name[0] && c.if_state != state) all = 0;
  TRACE_RET(all);
}

// An empty name is refused because free slots hold one and would match. kind may be null and is
// left untouched when nothing is found. The pointer leads into the core's record, so it is good
// only while that slot is not cleared or given to another child.
WirelessChildEntry_s *FindVirtInst(Instance_s *inst, const char *child, uint32_t *kind) {
  WirelessCorePrivate_s *p = Core(inst);
  if (!child || !*child) return nullptr;
  for (auto &c : p->ap_children)
    if (std::strcmp(c.name, child) == 0) {
      if (kind) *kind = kKindAp;
      return &c;
    }
  for (auto &c : p->wds_children)
    if (std::strcmp(c.name, child) == 0) {
      if (kind) *kind = kKindWds;
      return &c;
    }
  return nullptr;
}

// Returns the first free slot of one array, or -1 when its four slots are taken or the kind names
// no single array; kKindBoth is such a kind.
int32_t FindInstArrayIndex(Instance_s *inst, uint32_t kind) {
  WirelessCorePrivate_s *p = Core(inst);
  WirelessChildEntry_s *arr = kind == kKindAp ? p->ap_children : kind == kKindWds ? p->wds_children : nullptr;
  if (!arr) {
    OrchLog(3, "Something really sucks!!\n");
    return -1;
  }
  for (int i = 0; i < 4; i++)
    if (!arr[i].name[0]) return i;
  return -1;
}

// Nothing here looks for a duplicate: callers try FindVirtInst first. Null means a full array or
// an unknown kind. A child joining after a request to every child of round 4 starts with
// round_asked 4 and round_answered 0, so it owes that answer until OnCoreQuery records it.
WirelessChildEntry_s *AddToInstArray(Instance_s *inst, const char *child, uint32_t kind) {
  int32_t i = FindInstArrayIndex(inst, kind);
  if (i < 0) return nullptr;
  WirelessCorePrivate_s *p = Core(inst);
  WirelessChildEntry_s *e = kind == kKindAp ? &p->ap_children[i] : &p->wds_children[i];
  CopyText(e->name, sizeof e->name, child, 16);
  SetAwaited(p, e->name, false);
  e->round_asked = p->reg_bcast_round;
  e->round_answered = 0;
  e->seen_running = ChildRunning(e->name) ? 1 : 0;
  return e;
}

// The children cleared are awaited: each owes the request to every child
// that follows, so that the radio does not come up with the first of them
// to register again.
uint32_t ClearInstArray(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  for (WirelessChildEntry_s *arr : {p->ap_children, p->wds_children})
    for (int i = 0; i < 4; i++) {
      // The name is copied to the awaited list before it is cleared, since SetAwaited reads it
      // from this very slot.
      if (arr[i].name[0]) SetAwaited(p, arr[i].name, true);
      arr[i].name[0] = '\0';
    }
  // The timer drives OnMeshLed, which watches the WDS links; with the registry empty there is none
  // left to watch.
  TimerDelete(inst->name, WL_TMR_MESH_LED);
  OrchLog(6, "Inst array cleared\n");
  return 0;
}

// ---- state machines ----

uint32_t ChangeSTAState(Instance_s *inst, uint32_t /*requested*/) {
  // Whichever state the caller passes, the effect is the same: the station's interface name is
  // looked up again and put in sta.ifname. sta.state is not changed here.
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  WlGetSTAIFaceNameFromInstID(inst->name, p->sta.ifname);
  TRACE_RET(0u);
}

// Returns 1 so that ChangeState can pass it straight to TRACE_RET. The hint on setting the MAC
// address in the bootloader is printed just when that boot variable is missing or empty.
static uint32_t LoadFailed(void) {
  OrchLog(3, "Wireless Core modules cannot be loaded!\n");
  Green("THERE WAS AN ERROR ON LOADING WIRELESS MODULES. WIRELESS WILL NOT WORK!\n");
  if (BootVar("MAC_WLAN_0").empty()) {
    Green("Wireless Mac Adresi set edilmemis! Lutfen Bootloader'a gidip asagidaki sekilde set ediniz:\n");
    Green("setenv MAC_WLAN_0 xx:xx:xx:xx:xx:xx\n\n\n");
  }
  return 1;
}

// Returning 0 means the request was accepted, not that the state was reached. Coming up takes
// several events: CORE_UP asked in CORE_DOWN loads the driver and stops at MODULES_LOADED, the
// first created interface leads to CORE_CONFIGURED in OnIfaceCreated, and UpWhenAllConfigured asks
// for CORE_UP again. Callers that need to know must read core_state.
uint32_t ChangeState(Instance_s *inst, uint32_t requested) {
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  uint32_t cur = p->core_state;
  OrchLog(7, "State = %d\n", static_cast<int>(requested));
  if (requested == cur) {
    OrchLog(4, "Wireless Core interface is in the same state %d\n", static_cast<int>(cur));
    TRACE_RET(0u);
  }
  switch (requested) {
    case CORE_DOWN:
      // Going down takes two calls. This one tells the children and falls back to MODULES_LOADED
      // with the driver still loaded; when the last child has reported its interface down,
      // OnIfaceDown asks for CORE_DOWN again and the unload below runs.
      if (cur == CORE_CONFIGURED || cur == CORE_UP) {
        SendEventToChilds(inst, EVT_WL_CORE_DOWN, kKindWds);
        SendEventToChilds(inst, EVT_WL_CORE_DOWN, kKindAp);
        p->core_state = MODULES_LOADED;
        TRACE_RET(0u);
      }
      // MODULES_LOADED: the driver goes.
      if (WlUnloadModules() != 0) {
        // After a failed unload the state stays MODULES_LOADED, so a later request for CORE_DOWN
        // tries again.
        OrchLog(3, "Wireless Core modules cannot be unloaded!\n");
        TRACE_RET(1u);
      }
      p->core_state = CORE_DOWN;
      Led(inst, WL_LED_WLAN, WL_LED_OFF);
      Led(inst, WL_LED_WPS, WL_LED_OFF);
      // OnConfigPoll asks the driver for news, and the driver is gone now.
      TimerDelete(inst->name, WL_TMR_CONFIG_POLL);
      TRACE_RET(0u);
    case MODULES_LOADED:
      // Tested before the current state, so a radio switched off in the settings is refused from
      // any state other than MODULES_LOADED itself.
      if (!p->enabled) {
        OrchLog(4, "Attempt to load modules when wireless is disabled!\n");
        TRACE_RET(1u);
      }
      // Changes the record and nothing else: the driver stays and no child is told. RestartCore,
      // which comes this way, has already sent EVT_WL_CORE_DOWN to the children.
      if (cur == CORE_UP) {
        OrchLog(5, "Wireless modules are already loaded and core is up\n");
        p->core_state = MODULES_LOADED;
        TRACE_RET(0u);
      }
      if (cur == CORE_CONFIGURED) {
        OrchLog(3, "Error on current state\n");
        TRACE_RET(1u);
      }
      if (WlLoadModules() != 0) TRACE_RET(LoadFailed());
      p->core_state = MODULES_LOADED;
      Led(inst, WL_LED_WLAN, WL_LED_ON);
      WlSetConfigUuidMask(p->radio_ifname, p->config_uuid);
      OrchLog(7, "Config UUID Mask Set on wl driver\n");
      TRACE_RET(0u);
    // Writes nothing to the driver. OnIfaceCreated calls WlCoreConfigure first and asks for this
    // state when that succeeded; from CORE_DOWN the request fails with 1.
    case CORE_CONFIGURED:
      if (cur == CORE_UP) {
        OrchLog(4, "Wireless core is already configured and core is up\n");
        p->core_state = CORE_CONFIGURED;
        TRACE_RET(0u);
      }
      if (cur == MODULES_LOADED) {
        p->core_state = CORE_CONFIGURED;
        TRACE_RET(0u);
      }
      OrchLog(3, "Error on Wireless Core state: %d\n", static_cast<int>(cur));
      TRACE_RET(1u);
    case CORE_UP:
      if (cur == CORE_DOWN) {
        uint32_t r = ChangeState(inst, MODULES_LOADED);
        // The state is tested rather than the result of the nested call, since what matters is
        // whether the driver is there. In the good case the radio now waits in MODULES_LOADED for
        // its children.
        if (p->core_state == CORE_DOWN) {
          OrchLog(3, "Wireless Core modules should be loaded!\n");
          TRACE_RET(1u);
        }
        TRACE_RET(r);
      }
      if (cur == CORE_CONFIGURED) {
        // Set before the children are told, because OnIfaceUp accepts their EVT_WL_IFACE_UP only
        // in CORE_UP.
        p->core_state = CORE_UP;
        Led(inst, WL_LED_WLAN, WL_LED_ON);
        SendEventToChilds(inst, EVT_WL_CORE_UP, kKindBoth);
      }
      // From MODULES_LOADED the core comes up when the children are ready.
      TRACE_RET(0u);
    default:
      OrchLog(3, "Invalid state!\n");
      TRACE_RET(1u);
  }
}

// ---- configuration ----

uint32_t ReadConfig(const char *instance, WirelessCorePrivate_s *p) {
  // The record must be zeroed or hold an earlier reading. Radio leaves missing from the settings
  // end up 0, as that section is wiped first; missing station and WPS leaves mostly keep their
  // last value. When the configuration cannot be read, 1 is returned and the record is unchanged.
  TRACE_START();
  TreeNode_s *node = ConfigReadInstance(instance, "settings");
  if (!node) {
    OrchLog(2, "Couldn't find instance's config:%s\n", instance);
    TRACE_RET(1u);
  }
  Reader r{node};
  // Frees the scan results while the pointer to them still exists; the memset on the next line
  // would lose the list.
  WlCleanScanResults(&p->radio);
  std::memset(&p->radio, 0, sizeof p->radio);
  WirelessRadioSettings_s &radio = p->radio;
  r.Num("settings/enabled", &p->enabled);
  r.Num("settings/slottime", &radio.slottime);
  r.Num("settings/acktimeout", &radio.acktimeout);
  r.Num("settings/ctstimeout", &radio.ctstimeout);
  r.Num("settings/range", &radio.range);
  r.Num("settings/channel", &radio.channel);
  // This text and the antenna setting after it go to variables of the whole process, not to the
  // record, so the memset above does not clear them and a missing leaf keeps the old text.
  r.Text("settings/mimocap", mimo_cap, sizeof mimo_cap, 3);
  r.Text("settings/txant", tx_ant, sizeof tx_ant, 4);

  // The flag lives in its own file, written by AutoChannel, and not in the configuration tree. No
  // file means 1; a file without a word in it gives 0. A stored "-1" makes ChannelListValue leave
  // Auto out of its list.
  if (FILE *f = std::fopen(gw::path("/var/asd/wl_auto_channel").c_str(), "r")) {
    char word[32] = "";
    if (std::fscanf(f, "%31s", word) != 1) word[0] = '\0';
    std::fclose(f);
    radio.auto_channel = std::atoi(word);
    OrchLog(7, "auto chan flag set to %d\n", radio.auto_channel);
  } else {
    OrchLog(7, "auto chan flag file not found, default to 1\n");
    radio.auto_channel = 1;
  }

  r.Num("settings/freq", &radio.freq);
  r.Num("settings/chanbw", &radio.chanbw);
  r.Num("settings/obss_coex", &radio.obss_coex);
  r.Num("settings/chan_extension", &radio.chan_extension);
  r.Num("settings/txpower", &radio.txpower);
  r.Text("settings/txmode", radio.txmode, sizeof radio.txmode, 5);
  r.Num("settings/turbog", &radio.turbog);

  WirelessStaSettings_s &sta = p->sta;
  // Factory values from the boot environment. They fill in for the security mode, the first WEP
  // key and the WPA password when the configuration has no text for them.
  const std::string sec0 = BootVar("WLAN_SEC_0");
  const std::string key0 = BootVar("WLAN_KEY_0");
  r.Num("settings/sta/enabled", &sta.enabled);
  // Unlike the leaves around it, a missing SSID clears the field instead of keeping the previous
  // one.
  if (const char *v = r.Get("settings/sta/ssid"))
    CopyText(sta.ssid, sizeof sta.ssid, v, 32);
  else
    sta.ssid[0] = '\0';
  r.Text("settings/sta/mac", sta.mac, sizeof sta.mac, 17);
  if (const char *v = r.GetNonEmpty("settings/sta/security/mode"))
    CopyText(sta.sec_mode, sizeof sta.sec_mode, v, 16);
  else if (!sec0.empty())
    CopyText(sta.sec_mode, sizeof sta.sec_mode, sec0.c_str(), 16);
  // Just the section of the chosen mode is read; the fields of the other one keep what an earlier
  // reading left there.
  if (std::strcmp(sta.sec_mode, "wep") == 0) {
    WirelessWepSettings_s &wep = sta.wep;
    r.Text("settings/sta/security/wep/auth_type", wep.auth_type, sizeof wep.auth_type, 16);
    r.Num("settings/sta/security/wep/key_type", &wep.key_type);
    r.Num("settings/sta/security/wep/key_index", &wep.key_index);
    // Key 1 alone falls back to the boot variable; keys 2 to 4 have no factory value.
    if (const char *v = r.GetNonEmpty("settings/sta/security/wep/key1"))
      CopyText(wep.keys[0], sizeof wep.keys[0], v, WL_WEP_KEY_MAX);
    else if (!key0.empty())
      CopyText(wep.keys[0], sizeof wep.keys[0], key0.c_str(), WL_WEP_KEY_MAX);
    r.Text("settings/sta/security/wep/key2", wep.keys[1], sizeof wep.keys[1], WL_WEP_KEY_MAX);
    r.Text("settings/sta/security/wep/key3", wep.keys[2], sizeof wep.keys[2], WL_WEP_KEY_MAX);
    r.Text("settings/sta/security/wep/key4", wep.keys[3], sizeof wep.keys[3], WL_WEP_KEY_MAX);
  } else if (StartsWith(sta.sec_mode, "wpa")) {
    WirelessWpaSettings_s &wpa = sta.wpa;
    r.Num("settings/sta/security/wpa/auth_type", &wpa.auth_type);
    // 0 selects a shared password, 1 a RADIUS server. Any other value reads neither group.
    if (wpa.auth_type == 0) {
      if (const char *v = r.GetNonEmpty("settings/sta/security/wpa/password"))
        CopyText(wpa.password, sizeof wpa.password, v, 64);
      else if (!key0.empty())
        CopyText(wpa.password, sizeof wpa.password, key0.c_str(), 64);
      r.Num("settings/sta/security/wpa/rekey_interval", &wpa.rekey_interval);
      if (const char *v = r.Get("settings/sta/security/wpa/wpa2_rsn_preauth"))
        wpa.wpa2_rsn_preauth = std::atoi(v) ? 1 : 0;
    } else if (wpa.auth_type == 1) {
      r.Text("settings/sta/security/wpa/radius/addr", wpa.radius_addr, sizeof wpa.radius_addr, 16);
      r.Num("settings/sta/security/wpa/radius/port", &wpa.radius_port);
      r.Num("settings/sta/security/wpa/radius/reauth_period", &wpa.radius_reauth_period);
      r.Text("settings/sta/security/wpa/radius/key", wpa.radius_key, sizeof wpa.radius_key, 32);
    }
  }

  r.Num("settings/wps/enabled", &p->wps_enabled);
  if (const char *v = r.Get("settings/wps/role")) p->wps_role = WlNameToWPSRole(v);
  if (const char *v = r.Get("settings/wps/state")) p->wps_state = WlNameToWPSState(v);
  // A board with a factory security mode that is not a client counts as configured. This must
  // follow the reading of settings/wps/state, which it overrides, and of sta.enabled, which it
  // tests.
  if (!sec0.empty() && !sta.enabled) {
    SetWirelessConfigured();
    p->wps_state = 2;
  }

  // Order of preference: the configured PIN, the boot variable WPS_PIN_0, then the built-in
  // default. Whichever is used is cut to 8 characters.
  if (const char *v = r.GetNonEmpty("settings/wps/pin")) {
    CopyText(p->wps_pin, sizeof p->wps_pin, v, 8);
  } else {
    std::string pin0 = BootVar("WPS_PIN_0");
    if (!pin0.empty()) {
      CopyText(p->wps_pin, sizeof p->wps_pin, pin0.c_str(), 8);
    } else {
      CopyText(p->wps_pin, sizeof p->wps_pin, WlWpsDefaultPin(), 8);
      OrchLog(4, "WPS_PIN_0 could not be found in bootloader env. Using %s as WPS PIN\n", WlWpsDefaultPin());
    }
  }
  // A longer text is no trusted PIN: cut to 32 characters it would pass for one.
  if (const char *v = r.Get("settings/wps/trusted_pin")) {
    if (std::strlen(v) <= 32)
      CopyText(p->trusted_pin, sizeof p->trusted_pin, v, 32);
    else
      p->trusted_pin[0] = '\0';
  }

  if (const char *v = r.Get("settings/wps/config_uuid")) {
    // Two digits a byte, up to the first character that is not one.
    std::memset(p->config_uuid, 0, sizeof p->config_uuid);
    // The length is tested before each pair, so hexstr2bin never reads past the end of the text.
    // "0A1B2" gives the bytes 0A and 1B; the lone last digit is dropped and the rest of the block
    // stays zero.
    for (size_t i = 0; i < sizeof p->config_uuid; i++) {
      if (std::strlen(v) < 2 * i + 2) break;
      if (hexstr2bin(v + 2 * i, &p->config_uuid[i], 1) != 0) break;
    }
  } else {
    // Clearing the first byte is enough to make the wps_config_uuid query answer an empty text,
    // since it tests that byte.
    p->config_uuid[0] = 0;
  }

  p->active_pin_bssid[0] = '\0';
  // Reading the settings ends a WPS session as far as this record goes: OnConfigPoll and
  // OnMeshLed, which stand back while wps_busy is set, work again.
  p->wps_busy = 0;
  ConfigFree(node);
  TRACE_RET(0u);
}

// ---- restart, scan, captive pages ----

uint32_t RestartCore(Instance_s *inst) {
  // The order matters. The children are told to go down while the registry still names them, then
  // it is emptied, which makes them awaited. The state is back at MODULES_LOADED before they are
  // asked to register, so that their answers are met with the core record.
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  SendEventToChilds(inst, EVT_WL_CORE_DOWN, kKindWds);
  SendEventToChilds(inst, EVT_WL_CORE_DOWN, kKindAp);
  ClearInstArray(inst);
  Led(inst, WL_LED_WPS, WL_LED_OFF);
  // The driver stays loaded: a configured radio goes back to
  // MODULES_LOADED like an up one, so that the children registering again
  // have the radio section written anew.
  if (p->core_state == CORE_CONFIGURED)
    p->core_state = MODULES_LOADED;
  else
    ChangeState(inst, MODULES_LOADED);
  AskRegistration(inst, nullptr);
  WlCorePostRestart();
  TRACE_RET(0u);
}

int32_t ProcessAPScan(Instance_s *inst, int32_t count) {
  TRACE_START();
  WirelessCorePrivate_s *p = Core(inst);
  // A count below 1 means the default of two passes.
  if (count < 1) count = 2;
  // Reset before the scan, so that the ap_scan_status query answers NO_SCAN unless this scan sets
  // the status to 1.
  p->radio.scan_status = 0;
  int32_t ret = WlProcessAPScan(p, count);
  // Results are sorted only after a successful scan. Either failure gives a result other than 0.
  if (ret == 0) ret += WlSortScanRes(p);
  TRACE_RET(ret);
}

namespace {

struct Page {
  const char *process;
  const char *dir;
  const char *port;
};
// Entry 0 is a filler, so that page numbers 1 and 2 serve as indexes. The process names must match
// those CoreReport compares, or the exit of a page's server would not be recognised.
const Page kPages[3] = {{"", "", ""},
                        {"httpd_maxuser", "/webs/wireless/maxuser", "82"},
                        {"httpd_nosec", "/webs/wireless/noencryption", "81"}};

// Null for a page other than 1 or 2; both callers return before they index kPages or
// g_httpd_restarts with it. The field holds 0 for stopped, 1 for running and 3 for a server whose
// exit is expected.
uint32_t *PageState(WirelessCorePrivate_s *p, uint32_t page) {
  return page == 1 ? &p->maxuser_page_state : page == 2 ? &p->nosec_page_state : nullptr;
}

}  // namespace

// Refuses with -1 when the page's state is already 1, so a caller that wants a new server must
// reset the state first, as WlHandleHttpdExit does.
int32_t WlStartHttpd(Instance_s *inst, uint32_t page) {
  TRACE_START();
  uint32_t *state = PageState(Core(inst), page);
  if (!state) TRACE_RET(-1);
  if (*state == 1) {
    OrchLog(7, "Daemon is already running!\n");
    TRACE_RET(-1);
  }
  *state = 1;
  const Page &pg = kPages[page];
  // The 7 passed to PCStart is the number of entries here; the array has no closing null pointer,
  // so the two must change together.
  const char *argv[] = {"-f", "-h", pg.dir, "-p", pg.port, "-c", "/var/httpd_ovrix.conf"};
  PCStart(inst->name, 4, pg.process, "/sbin/httpd", 7, argv, 0, nullptr);
  TRACE_RET(0);
}

// In state 3 the exit was asked for and the page ends at 0. In state 1 it was not, and the server
// is started again, five times per page: the sixth such exit finds the counter at 5 and returns
// -1.
int32_t WlHandleHttpdExit(Instance_s *inst, uint32_t page) {
  TRACE_START();
  uint32_t *state = PageState(Core(inst), page);
  if (!state) TRACE_RET(-1);
  if (*state == 3) {
    *state = 0;
  } else if (*state == 1) {
    if (g_httpd_restarts[page] >= 5) {
      OrchLog(7, "There is a problem on httpd!\n");
      TRACE_RET(-1);
    }
    g_httpd_restarts[page]++;
    *state = 0;
    WlStartHttpd(inst, page);
  } else {
    OrchLog(7, "Error on httpd state: %d !\n", static_cast<int>(*state));
  }
  TRACE_RET(0);
}

}  // extern "C"

namespace {

// ---- child protocol ----

// CORE_UP once every registered child has configured its interface and
// answered the latest registration round asked of it, and every awaited
// child has registered again; a child that will not answer is not waited
// for.
void UpWhenAllConfigured(Instance_s *inst) {
  // Runs when a child configures its interface or reports it configured, and once a second from
  // WL_TMR_SECONDS. With wireless_ap-0 configured and wireless_ap-1 still down nothing happens;
  // should wireless_ap-1 stop, the next tick drops it from the registry and the radio comes up
  // with wireless_ap-0.
  WirelessCorePrivate_s *p = Core(inst);
  if (p->core_state != CORE_CONFIGURED) return;
  ForgetSilentChildren(p);
  if (CheckAllIFacesState(inst, WL_IF_CONFIGURED, kKindBoth) && !RoundOpen(p)) ChangeState(inst, CORE_UP);
}

// A child whose interface is up or half-way while the radio is not up is
// out of step: it is taken down and asked to register again, so that it
// configures its interface anew.
void Realign(Instance_s *inst, WirelessChildEntry_s *entry, const char *child) {
  OrchLog(6, "%s is out of step with the wireless core, asked to register again\n", child);
  // The entry is set to down at once, without waiting for the child's own report, so that the
  // radio cannot count the old state in the meantime.
  entry->if_state = WL_IF_DOWN;
  EMgrSendEvent(EVT_WL_CORE_DOWN, kPrio, inst->name, child, nullptr, 0);
  AskRegistration(inst, child);
}

// Records the child's state and the round it answers, then replies by the core's state: with the
// core record, with EVT_WL_CORE_UP or with EVT_WL_CORE_DOWN. The sender is known by its instance
// name in e->generator. A new child that finds no slot gets no reply.
int32_t OnCoreQuery(Instance_s *inst, const Event_s *e) {
  WirelessCorePrivate_s *p = Core(inst);
  WirelessChildInfo_s info = ChildInfo(e);
  WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr);
  // An answer to a round older than one the child has answered since tells
  // a state it has left.
  if (entry && info.round && info.round < entry->round_answered) {
    OrchLog(6, "%s answered round %u after round %u, answer dropped\n", e->generator, static_cast<unsigned>(info.round),
            static_cast<unsigned>(entry->round_answered));
    return 0;
  }
  if (!entry) entry = AddToInstArray(inst, e->generator, info.kind);
  if (!entry) return 0;
  entry->if_state = info.if_state;
  // A report of the child's own (round 0) tells its state now: it answers
  // whatever was asked of it. A round this core never asked is from before
  // it started again and answers nothing.
  uint32_t answered = info.round ? info.round : entry->round_asked;
  // With reg_round and round_asked at 5 and round_answered at 2: a report of round 0 counts as 5
  // and settles the debt, an answer to round 3 is noted but leaves the child owing, and round 9
  // exceeds reg_round and is ignored.
  if (answered <= p->reg_round && answered > entry->round_answered) entry->round_answered = answered;
  // A child cannot have configured its interface on a radio that is itself not configured yet. The
  // driver is unloaded and a full apply follows in 5 seconds. After the unload the switch below
  // sees CORE_DOWN and sends this child down too.
  if (p->core_state == MODULES_LOADED && info.if_state == WL_IF_CONFIGURED) {
    OrchLog(7, "Warning: Wireless Manager sync problem. Resetting Wireless...");
    ChangeState(inst, CORE_DOWN);
    TimerDelete(inst->name, WL_TMR_APPLY);
    TimerCreate(inst->name, WL_TMR_APPLY, 5000, 0);
  }
  switch (p->core_state) {
    case CORE_DOWN:
      EMgrSendEvent(EVT_WL_CORE_DOWN, kPrio, inst->name, e->generator, nullptr, 0);
      return 0;
    case MODULES_LOADED:
      // An interface that is up would refuse the record and stay down.
      if (info.if_state == WL_IF_DOWN)
        SendCoreInfo(inst, e->generator);
      else
        Realign(inst, entry, e->generator);
      return 0;
    case CORE_CONFIGURED:
      OrchLog(7, "core_configured state ???????\n");
      // A configured child waits for the radio: CORE_UP goes to every child
      // at once, when the last one has configured.
      if (info.if_state == WL_IF_DOWN)
        SendCoreInfo(inst, e->generator);
      else if (info.if_state == WL_IF_CONFIGURED)
        UpWhenAllConfigured(inst);
      else
        Realign(inst, entry, e->generator);
      return 0;
    case CORE_UP:
      OrchLog(7, "core_up state ???????\n");
      // An access point that is down while the radio is up brings a restart of the whole radio, in
      // which every child registers again. A WDS link in that position is simply told that the
      // core is up.
      if (info.if_state == WL_IF_DOWN && !StartsWith(e->generator, "wireless_wds-"))
        RestartCore(inst);
      else
        EMgrSendEvent(EVT_WL_CORE_UP, kPrio, inst->name, e->generator, nullptr, 0);
      return 0;
    default:
      OrchLog(3, "Something really sucks!!\n");
      return -1;
  }
}

// The first access point to create its interface while the core is in MODULES_LOADED supplies the
// name under which the radio settings are written. Later children just change their entry, and the
// last of them lets UpWhenAllConfigured bring the radio up.
int32_t OnIfaceCreated(Instance_s *inst, const Event_s *e) {
  WirelessCorePrivate_s *p = Core(inst);
  if (p->core_state == CORE_UP) {
    OrchLog(3, "Problem on event. Wireless core is up!\n");
    // A child the radio came up without would wait for CORE_UP for ever:
    // it gets it as a configured child registering now would.
    WirelessChildInfo_s info = ChildInfo(e);
    WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr);
    if (!entry) entry = AddToInstArray(inst, e->generator, info.kind);
    if (entry && entry->if_state != WL_IF_CONFIGURED && entry->if_state != WL_IF_UP) {
      entry->if_state = WL_IF_CONFIGURED;
      EMgrSendEvent(EVT_WL_CORE_UP, kPrio, inst->name, e->generator, nullptr, 0);
    }
    return 1;
  }
  WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr);
  if (!entry) {
    OrchLog(3, "Instance cannot be identified!\n");
    return 1;
  }
  entry->if_state = WL_IF_CONFIGURED;
  if (p->core_state == MODULES_LOADED) {
    WirelessChildInfo_s info = ChildInfo(e);
    // A WDS interface cannot be the one the radio is configured through. The core stays in
    // MODULES_LOADED until an access point creates its own.
    if (StartsWith(info.ifname, "wds")) {
      OrchLog(2, "Error! No AP IFaces enabled!!\n");
      return 1;
    }
    // On failure the state stays MODULES_LOADED, so the next created interface tries the
    // configuration again.
    if (WlCoreConfigure(&p->radio, info.ifname) != 0) {
      OrchLog(3, "Error on core configure!\n");
      return 1;
    }
    ChangeState(inst, CORE_CONFIGURED);
  }
  UpWhenAllConfigured(inst);
  return 0;
}

// Accepts the report only in CORE_UP and marks the child as up. The configuration UUID is handed
// to the driver again when wireless_ap-0 comes up, after ChangeState did so at load time.
int32_t OnIfaceUp(Instance_s *inst, const Event_s *e) {
  WirelessCorePrivate_s *p = Core(inst);
  if (p->core_state != CORE_UP) {
    OrchLog(3, "Problem on event. Wireless core is not up!\n");
    // The child went up on a CORE_UP of an earlier round: it tells the
    // state it is in now.
    if (FindVirtInst(inst, e->generator, nullptr)) AskRegistration(inst, e->generator);
    return 1;
  }
  WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr);
  if (!entry) {
    OrchLog(3, "The source of event cannot be identified: %s\n", e->generator);
    return 0;
  }
  if (std::strcmp(e->generator, "wireless_ap-0") == 0) {
    WlSetConfigUuidMask(p->radio_ifname, p->config_uuid);
    OrchLog(7, "Config UUID Mask Set on wl driver\n");
  }
  entry->if_state = WL_IF_UP;
  return 0;
}

// The second half of going down. ChangeState has told the children and fallen back to
// MODULES_LOADED; each report marks one of them down, and the last one leads to the unload and,
// when wireless is still enabled, to a new start with the settings now in the record.
int32_t OnIfaceDown(Instance_s *inst, const Event_s *e) {
  WirelessCorePrivate_s *p = Core(inst);
  if (p->core_state == CORE_DOWN) {
    OrchLog(4, "Core is in down state!\n");
    return 0;
  }
  // A WDS link may go down by itself while the radio is configured or up; it passes on to the
  // normal handling below, whereas an access point doing so is asked for its state again.
  if (p->core_state != MODULES_LOADED && !StartsWith(e->generator, "wireless_wds-")) {
    OrchLog(7, "Problem on event. Wireless core is not up!\n");
    // The radio must not count the child as configured or up any more; it
    // tells the state it is in now.
    if (WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr)) {
      entry->if_state = WL_IF_DOWN;
      AskRegistration(inst, e->generator);
    }
    return 1;
  }
  WirelessChildEntry_s *entry = FindVirtInst(inst, e->generator, nullptr);
  if (!entry) {
    OrchLog(4, "The source of event cannot be identified: %s\n", e->generator);
    return 0;
  }
  entry->if_state = WL_IF_DOWN;
  if (CheckAllIFacesState(inst, WL_IF_DOWN, kKindBoth)) {
    // Before the unload, so that the children are noted as awaited and the new start waits for
    // each of them to register again.
    ClearInstArray(inst);
    ChangeState(inst, CORE_DOWN);
    if (p->sta.enabled) {
      ChangeSTAState(inst, 1);
    } else if (p->enabled) {
      ChangeSTAState(inst, 0);
      AskRegistration(inst, nullptr);
      ChangeState(inst, CORE_UP);
    }
  }
  return 0;
}

// ---- timers ----

void ConfigShareScan(Instance_s *inst, const char *started, const char *completed) {
  // With WPS off there is nothing to share, and the scan interface is released instead. The scan
  // makes a single pass, where the ap_scan command asks for two.
  WirelessCorePrivate_s *p = Core(inst);
  if (p->wps_enabled) {
    std::printf("%s", started);
    std::fflush(stdout);
    ProcessAPScan(inst, 1);
    std::printf("%s", completed);
    std::fflush(stdout);
  } else {
    WlDeinitScanIface();
  }
}

// Reads the settings again and restarts the radio with them. From CORE_UP, the request for
// CORE_DOWN only tells the children, the later one for CORE_UP does nothing in MODULES_LOADED, and
// OnIfaceDown completes the restart. From CORE_DOWN, the call at the end loads the driver
// directly.
int32_t OnApply(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  TimerDelete(inst->name, WL_TMR_CAC);
  // The check ends with its timer: the button works again.
  cacTimerActive = 0;
  p->wps_apply_required = 0;
  TimerDelete(inst->name, WL_TMR_APPLY);
  // The timers are already cancelled at this point, but the radio has not been touched: when the
  // settings cannot be read it keeps running as before.
  if (ReadConfig(inst->name, p) != 0) {
    OrchLog(3, "Fatal Err. Cannot read config: %s\n", inst->name);
    return 1;
  }
  if (p->enabled && p->sta.enabled) {
    ChangeState(inst, CORE_DOWN);
    ChangeSTAState(inst, 0);
    // ChangeState may stop at MODULES_LOADED to wait for the children. In that case the call is
    // left to OnIfaceDown, which makes it once the driver is unloaded.
    if (p->core_state == CORE_DOWN) ChangeSTAState(inst, 1);
    return 0;
  }
  if (p->core_state != CORE_DOWN) ChangeState(inst, CORE_DOWN);
  ChangeSTAState(inst, 0);
  if (p->enabled) {
    AskRegistration(inst, nullptr);
    ChangeState(inst, CORE_UP);
  }
  return 0;
}

// Polled from CoreStart on, every 2 seconds, until the hostapd_ready command deletes the timer.
void OnButtonPoll(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  if (cacTimerActive == 1) {
    OrchLog(7, "CAC Timer is active, ignoring WPS-PBC\n");
    Green("CAC Timer is active, ignoring WPS-PBC\n");
    return;
  }
  if (p->enabled && p->wps_enabled && WlWPSButtonState() == 1) {
    OrchLog(7, "WPS Button will be handled.\n");
    TimerDelete(inst->name, WL_TMR_WPS_WALK);
    // A limit of 130 seconds on the session. If neither hostapd nor the supplicant reports an end
    // by then, OnWalkOver closes it as a timeout.
    TimerCreate(inst->name, WL_TMR_WPS_WALK, 130000, 0);
    WlHandleWPSButton(inst);
  }
}

// Asks the driver whether a configuration update was announced. The first announcement ends the
// polling and opens a PIN session with this device as enrollee (role 0), keeping the reported
// address for the wps_active_pin_bssid query.
void OnConfigPoll(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  if (p->wps_busy) return;
  const char *ifname = p->sta.enabled ? p->sta.ifname : p->radio_ifname;
  char text[18] = "";
  if (WlGetConfigUpdateNotify(ifname, text) != 0) return;
  TimerDelete(inst->name, WL_TMR_CONFIG_POLL);
  OrchLog(7, "Auto config update is notified by driver!\n");
  Green("Auto config update is notified by driver!\n");
  p->wps_role = 0;
  std::memcpy(p->active_pin_bssid, text, sizeof p->active_pin_bssid);
  p->active_pin_bssid[sizeof p->active_pin_bssid - 1] = '\0';
  TimerDelete(inst->name, WL_TMR_WPS_WALK);
  TimerCreate(inst->name, WL_TMR_WPS_WALK, 130000, 0);
  WlHandleWPSPIN(inst, nullptr, nullptr, 0);
}

// Makes an unfinished session look like a reported timeout: status 2, an apply required, and
// OnInformStart one second later. The wps_pbc_timeout command leaves the same marks.
void OnWalkOver(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  OrchLog(7,
          "WPS Timeout WAS NOT HANDLED by wpa supplicant/hostapd for some reason so manager is fixing that by "
          "sending apply to wireless\n");
  p->wps_status = 2;
  p->wps_apply_required = 1;
  TimerDelete(inst->name, WL_TMR_WPS_WALK);
  TimerDelete(inst->name, WL_TMR_WPS_INFORM);
  TimerCreate(inst->name, WL_TMR_WPS_INFORM, 1000, 0);
}

// Shows the outcome of a session and sets how long it is shown: 10 seconds for success, 5 for a
// timeout or an overlap, after which OnInformEnd cleans up. With status 0 the session has no
// outcome and no end timer is armed.
void OnInformStart(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  OrchLog(7, "WPS Inform START!\n");
  Green("WPS Inform START!\n");
  TimerDelete(inst->name, WL_TMR_WPS_WALK);
  int32_t ms = 0;
  switch (p->wps_status) {
    case 2:
      WlWPS_InformError(inst);
      ms = 5000;
      break;
    case 3:
      WlWPS_InformOverlap(inst);
      ms = 5000;
      break;
    case 1:
      WlWPS_InformSuccess(inst);
      ms = 10000;
      break;
    default:
      return;
  }
  TimerDelete(inst->name, WL_TMR_WPS_END);
  TimerCreate(inst->name, WL_TMR_WPS_END, ms, 0);
}

void ReApplySoon(Instance_s *inst) {
  TimerDelete(inst->name, WL_TMR_APPLY);
  TimerCreate(inst->name, WL_TMR_APPLY, 1000, 0);
}

// Closes the session. A timeout applies the settings again after a second; success does so if
// wps_done brought a value, and otherwise just prepares WPS for the next session; an overlap does
// neither. If the log text cannot be allocated, only the message is lost.
void OnInformEnd(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  char *text = nullptr;
  if (asprintf(&text, "WPS Inform END! - Wps Status = %i | Apply Required = %i\n", static_cast<int>(p->wps_status),
               static_cast<int>(p->wps_apply_required)) >= 0) {
    OrchLog(7, "%s", text);
    Green(text);
    std::free(text);
  }
  WlLedOperation(inst, WL_LED_WPS, 2, WL_LED_BLINK_OFF, 0, 0);
  if (p->wps_status == 3) dont_start_cac = p->wps_role != 0 ? 1 : 0;
  if (p->wps_status == 2) {
    dont_start_cac = p->wps_role != 0 ? 1 : 0;
    ReApplySoon(inst);
  } else if (p->wps_status == 1) {
    if (p->wps_apply_required) {
      p->wps_apply_required = 0;
      ReApplySoon(inst);
    } else {
      WlInitWPS(inst);
    }
  }
  // Left to the end, so that the outcome stays visible as long as the session counts as busy; from
  // here the configuration poll and the mesh LED may act again.
  p->wps_busy = 0;
}

// Runs one second after hostapd_ready. On a channel shared with radar, the scan and the WPS start
// are put off to OnCacOver. The exception is a radio that wps_done has just marked as configured:
// it goes straight on to the WPS start, without this scan.
void OnAuthdReady(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  if (WlIsRadarSensitive(p->radio_ifname, p->radio.channel) == 0)
    ConfigShareScan(inst, "[Tapshare] Config share scan started [regular]\n",
                    "[Tapshare] Config share scan completed [regular]\n");
  TimerDelete(inst->name, WL_TMR_CONFIG_POLL);
  if (WlIsRadarSensitive(p->radio_ifname, p->radio.channel) != 0 && !p->wps_configured) {
    TimerDelete(inst->name, WL_TMR_MESH_LED);
    // 75 seconds, that is 75000 ms below, for a first check; 1 second when dont_start_cac says
    // that the check need not be waited for.
    int secs = dont_start_cac == 1 ? 1 : 75;
    char *text = nullptr;
    if (asprintf(&text, "Setting RADAR CAC timer to %dsecs\n", secs) >= 0) {
      OrchLog(7, "%s", text);
      Green(text);
      std::free(text);
    }
    TimerDelete(inst->name, WL_TMR_CAC);
    TimerCreate(inst->name, WL_TMR_CAC, secs * 1000, 0);
    cacTimerActive = 1;
    return;
  }
  WlInitWPS(inst);
  // The mark from wps_done serves for one start of hostapd; the next one on a radar channel waits
  // for the check again.
  p->wps_configured = 0;
  if (dfs_mode > 0) {
    ExecTimedCommand(__FILE__, __LINE__, "wl dfs_preism %i", 63);
  }
}

// Does what OnAuthdReady put off: the scan, then the WPS start. Setting dont_start_cac shortens
// the wait to 1 second for later starts of hostapd. The button stays blocked until the last line,
// when WPS is ready.
void OnCacOver(Instance_s *inst) {
  TimerDelete(inst->name, WL_TMR_CAC);
  ConfigShareScan(inst, "[Tapshare] Config share scan started [CAC]\n\033[0m",
                  "[Tapshare] Config share scan completed [CAC]\n\033[0m");
  dont_start_cac = 1;
  ExecTimedCommand(__FILE__, __LINE__, "iwpriv wifi0 dont_cac %d", dont_start_cac);
  WlInitWPS(inst);
  cacTimerActive = 0;
}

// g_rssi_blinking remembers which way the LED was last set, so that it changes only when the
// weakest link crosses the limit: -86 starts the blinking, -85 ends it, and readings in between
// those changes leave the LED alone.
void OnMeshLed(Instance_s *inst) {
  WirelessCorePrivate_s *p = Core(inst);
  if (FindInstArrayIndex(inst, kKindWds) == 0) {
    OrchLog(7, "No Mesh Link.\n");
    return;
  }
  // During a WPS session the same LED shows the session, so it is not touched here.
  if (p->wps_busy) return;
  int rssi = WlGetMinWDSRSSI();
  if (rssi < -85 && !g_rssi_blinking) {
    OrchLog(7, "Starting blinking for low WDS rssi!\n");
    Led(inst, WL_LED_WPS, WL_LED_OFF);
    Led(inst, WL_LED_WPS, WL_LED_ON);
    g_rssi_blinking = 1;
    WlLedOperation(inst, WL_LED_WPS, 2, WL_LED_BLINK_ON_OFF, 3000, 200);
  } else if (rssi >= -85 && g_rssi_blinking) {
    OrchLog(7, "Stopping blinking for low WDS rssi Led!\n");
    Led(inst, WL_LED_WPS, WL_LED_OFF);
    g_rssi_blinking = 0;
    WlLedOperation(inst, WL_LED_WPS, 3, WL_LED_ON, 0, 0);
  }
}

// The payload is the number of the timer. Of the handlers only OnApply can fail; the others, and
// an unknown timer, answer 0.
int32_t OnTimer(Instance_s *inst, const Event_s *e) {
  uint32_t id = 0;
  if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
  switch (id) {
    case WL_TMR_APPLY:
      return OnApply(inst);
    case WL_TMR_BUTTON:
      OnButtonPoll(inst);
      return 0;
    case WL_TMR_AUTHD_READY:
      OnAuthdReady(inst);
      return 0;
    case WL_TMR_CONFIG_POLL:
      OnConfigPoll(inst);
      return 0;
    case WL_TMR_WPS_WALK:
      OnWalkOver(inst);
      return 0;
    case WL_TMR_WPS_INFORM:
      OnInformStart(inst);
      return 0;
    case WL_TMR_WPS_END:
      OnInformEnd(inst);
      return 0;
    case WL_TMR_SECONDS:
      // A child may stop or be switched off without a word while the radio
      // waits for it.
      UpWhenAllConfigured(inst);
      return 0;
    case WL_TMR_CAC:
      OnCacOver(inst);
      return 0;
    case WL_TMR_MESH_LED:
      OnMeshLed(inst);
      return 0;
    default:
      OrchLog(4, "Unsupported timer event occured (TimerID: %d)\n", static_cast<int>(id));
      return 0;
  }
}

// ---- handlers ----

uint32_t CoreStart(Manager_s *, Instance_s *inst) {
  // Builds the record, names the radio, starts the two polls and, for an enabled access point,
  // asks for CORE_UP, which loads the driver. The children then register on their own account.
  TRACE_START();
  std::string cal = BootVar("calstate");
  // The start counts as successful, but the instance gets no record and is not marked running;
  // events and commands sent to it are answered with 1.
  if (!cal.empty() && std::atoi(cal.c_str()) == 1) {
    OrchLog(3, "BOARD IS IN CALIBRATION MODE. IGNORING WIRELESS INSTANCE\n");
    TRACE_RET(0u);
  }
  // The zeroes are needed: ReadConfig leaves fields with missing leaves alone, empty names mark
  // free slots in the registry, and round 0 stands for nothing asked yet.
  auto *p = static_cast<WirelessCorePrivate_s *>(std::calloc(1, sizeof(WirelessCorePrivate_s)));
  if (!p) {
    OrchLog(3, "Couldn't allocate private data\n");
    TRACE_RET(1u);
  }
  if (ReadConfig(inst->name, p) != 0) {
    OrchLog(3, "Error on reading config!\n");
    WlCleanScanResults(&p->radio);
    std::free(p);
    TRACE_RET(1u);
  }
  inst->private_data = p;
  p->core_state = CORE_DOWN;
  p->sta.state = 0;
  // Needed before ChangeState, which passes this name to the driver as soon as the modules are
  // loaded.
  WlGetWifiIFaceNameFromInstID(inst->name, p->radio_ifname);
  EMgrSubcribeToEvent(EVT_DEFAULT_GW_ASSIGNED, "route-0", inst->name);
  TimerDelete(inst->name, WL_TMR_BUTTON);
  TimerCreate(inst->name, WL_TMR_BUTTON, 2000, 1);
  TimerDelete(inst->name, WL_TMR_SECONDS);
  TimerCreate(inst->name, WL_TMR_SECONDS, 1000, 1);
  inst->state = INST_RUNNING;
  EMgrSubcribeToEvent(EVT_BRIDGE_IFACE_ADDED, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_BRIDGE_IFACE_DELETED, nullptr, inst->name);

  char text[64];
  std::string dfs = BootVar("DFS_MODE");
  dfs_mode = dfs.empty() ? 2 : std::atoi(dfs.c_str());
  // Both formats are literals taking one int, so either can be chosen at run time; the words tell
  // whether the value came from the boot variable or is the default.
  std::snprintf(text, sizeof text, dfs.empty() ? "default DFS mode=%d\n" : "DFS mode=%d\n", dfs_mode);
  White(text);
  std::string fcc = BootVar("FCC_REG");
  fcc_reg = fcc.empty() ? 0 : std::atoi(fcc.c_str());
  std::snprintf(text, sizeof text, fcc.empty() ? "default fcc_reg=%d\n" : "fcc_reg=%d\n", fcc_reg);
  White(text);

  if (p->enabled) {
    if (p->sta.enabled) {
      ChangeSTAState(inst, 1);
    } else {
      ChangeSTAState(inst, 0);
      ChangeState(inst, CORE_UP);
    }
  } else {
    Led(inst, WL_LED_WLAN, WL_LED_OFF);
    Led(inst, WL_LED_WPS, WL_LED_OFF);
  }
  TRACE_RET(0u);
}

// Works for an instance without a record too: it then just unsubscribes, marks itself stopped and
// reports to devmgr-0.
uint32_t CoreStop(Manager_s *, Instance_s *inst) {
  TRACE_START();
  EMgrUnsubcribeFromEvent(EVT_BRIDGE_IFACE_ADDED, nullptr, inst->name);
  EMgrUnsubcribeFromEvent(EVT_BRIDGE_IFACE_DELETED, nullptr, inst->name);
  if (WirelessCorePrivate_s *p = Core(inst)) {
    // Before the record is freed, since the state machine and the events to the children read the
    // registry in it.
    ChangeState(inst, CORE_DOWN);
    Led(inst, WL_LED_WLAN, WL_LED_OFF);
    Led(inst, WL_LED_WPS, WL_LED_OFF);
    WlCleanScanResults(&p->radio);
    std::free(p);
    // An event arriving after the stop finds no record and is answered with 1 in CoreEvent.
    inst->private_data = nullptr;
  }
  inst->state = INST_STOPPED;
  EMgrSendEvent(EVT_INST_STOPPED, kPrio, inst->name, "devmgr-0", nullptr, 0);
  TRACE_RET(0u);
}

int32_t CoreEvent(Manager_s *, Instance_s *inst, Event_s *e) {
  WirelessCorePrivate_s *p = Core(inst);
  if (!p) return 1;
  // Timer events leave before the trace begins, so the polls that run every second or two do not
  // fill the log.
  if (e->type == EVT_TIMER_EXPIRED) return OnTimer(inst, e);
  WL_TRACE_START();
  const char *name = EMgrReturnEventString(e->type);
  OrchLog(7, "IF = Core Event = %s State = %d\n", name ? name : "", static_cast<int>(p->core_state));
  int32_t ret = 0;
  char bridge[16], member[16];
  switch (e->type) {
    case EVT_DEFAULT_GW_ASSIGNED:
      if (std::strcmp(e->generator, "route-0") == 0 && !p->sta.enabled) {
        OrchLog(7, "!!!  GW ASSIGNED, WPS ROLE: REGISTRAR   !!!");
        p->wps_role = 1;
      }
      break;
    case EVT_BRIDGE_IFACE_ADDED:
      WlBridgeEventNames(e, bridge, member);
      // Notes the bridge the radio's interface joined. A wifi0 member counts only when the device
      // is not a client; events about other interfaces are ignored.
      if (std::strcmp(member, "wl0") == 0 || std::strcmp(member, "ath0") == 0 ||
          (std::strcmp(member, "wifi0") == 0 && !p->sta.enabled))
        CopyText(p->radio_bridge, sizeof p->radio_bridge, bridge, 15);
      break;
    case EVT_BRIDGE_IFACE_DELETED:
      WlBridgeEventNames(e, bridge, member);
      // The name is tested first because an empty one would equal the empty member name of a short
      // payload.
      if (p->sta.ifname[0] && std::strcmp(member, p->sta.ifname) == 0)
        std::memset(p->sta.bridge_name, 0, sizeof p->sta.bridge_name);
      break;
    case EVT_WL_IFACE_CREATED:
      ret = OnIfaceCreated(inst, e);
      break;
    case EVT_WL_IFACE_UP:
      ret = OnIfaceUp(inst, e);
      break;
    case EVT_WL_IFACE_DOWN:
      ret = OnIfaceDown(inst, e);
      break;
    case EVT_WL_RESTART_ALL:
      RestartCore(inst);
      break;
    case EVT_WL_CORE_QUERY:
      ret = OnCoreQuery(inst, e);
      break;
    case EVT_QUERY_IFACE:
      // Answers the asker alone, with the station's interface. With sta.state at 0 there is
      // nothing to report and no answer goes out.
      if (p->sta.state != 0) WlSendIfaceEvent(inst, EVT_IFACE_UP, p->sta.ifname, e->generator);
      break;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", name ? name : "");
      ret = 1;
      break;
  }
  WL_TRACE_END(ret);
  return ret;
}

// Tells which captive page ended by its process name in kPages and leaves the restart to
// WlHandleHttpdExit. The exit of any other process is answered with 2.
uint32_t CoreReport(Manager_s *, Instance_s *inst, PCReport_s *report) {
  TRACE_START();
  if (std::strcmp(report->process, "httpd_maxuser") == 0) {
    WlHandleHttpdExit(inst, 1);
    TRACE_RET(0u);
  }
  if (std::strcmp(report->process, "httpd_nosec") == 0) {
    WlHandleHttpdExit(inst, 2);
    TRACE_RET(0u);
  }
  TRACE_RET(2u);
}

}  // namespace

namespace {

// ---- requests ----

// An item name or value of any length.
std::string Fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  std::string out = n >= 0 && text ? text : "";
  std::free(text);
  return out;
}

void Add(Instance_s *inst, UIKeyList_s *response, const std::string &item, const std::string &value) {
  QueryAddToResponse(inst->name, response, item.c_str(), value.c_str());
}

// A capability list, freed node by node once walked; the rows stay.
class Rows {
 public:
  ~Rows() { WlFreeRowList(list_); }
  // Hands the list pointer to one of the WlGet calls to fill. A list from an earlier call is freed
  // first, so one object can be used again without losing nodes.
  WlRowNode_s **Out() {
    WlFreeRowList(list_);
    list_ = nullptr;
    return &list_;
  }
  // Row must be the type the list was filled with, as the cast cannot check it. Channels 1, 6 and
  // 11 give "1|6|11", an empty list an empty text.
  template <typename Row, typename F>
  std::string Join(F text) const {
    std::string out;
    for (WlRowNode_s *n = list_; n; n = n->next) {
      if (n != list_) out += "|";
      out += text(*static_cast<const Row *>(n->row));
    }
    return out;
  }
  template <typename Row, typename F>
  void Each(F f) const {
    for (WlRowNode_s *n = list_; n; n = n->next) f(*static_cast<const Row *>(n->row));
  }

 private:
  WlRowNode_s *list_ = nullptr;
};

// The decimal number at the start of a text (0 when there is none), kept
// within the range of an int.
int Decimal(const char *text) {
  // The number is read in a wider type and then limited, so "99999999999" gives 2147483647 where a
  // direct conversion to int could overflow.
  if (!text) return 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

std::string ChannelListValue(WirelessCorePrivate_s *p, uint32_t freq) {
  OrchLog(7, "AutoChan %d\n", p->radio.auto_channel);
  Rows chans;
  WlGetChannelList(p->radio_ifname, freq, chans.Out());
  std::string list = chans.Join<WlChannelEntry_s>([](const WlChannelEntry_s &c) { return Fmt("%u", c.channel); });
  // -1 takes Auto off the menu. Otherwise channels 36 and 40 give "Auto|36|40", and an empty list
  // gives "Auto" without a bar.
  if (p->radio.auto_channel == -1) return list;
  return list.empty() ? "Auto" : "Auto|" + list;
}

// Answers one group of items per frequency, numbered from 1. With channels_only just the
// configured frequency is answered, and since the counter moves only on a match, its item is
// freq1.channels wherever it stands in the driver's list.
void QueryFreqs(Instance_s *inst, UIKeyList_s *resp, WirelessCorePrivate_s *p, bool channels_only) {
  Rows freqs;
  WlGetFreqList(p->radio_ifname, freqs.Out());
  int i = 0;
  freqs.Each<WlFreqEntry_s>([&](const WlFreqEntry_s &f) {
    if (channels_only) {
      if (f.freq != p->radio.freq) return;
      ++i;
      Add(inst, resp, Fmt("freq%d.channels", i), ChannelListValue(p, f.freq));
      return;
    }
    ++i;
    Add(inst, resp, Fmt("freq%d.freq", i), Fmt("%u", f.freq));
    Add(inst, resp, Fmt("freq%d.freqValue", i), f.name);
    Add(inst, resp, Fmt("freq%d.defaultMode", i), f.default_mode);
    Add(inst, resp, Fmt("freq%d.defaultChannel", i), Fmt("%u", f.default_channel));
    Rows modes;
    WlGetModeList(p->radio_ifname, f.freq, modes.Out());
    // The modes, their values and the default bandwidths are joined from the same list, so the
    // entries at one position belong together; the user interface can pair them by index.
    Add(inst, resp, Fmt("freq%d.modes", i), modes.Join<WlModeEntry_s>([](const WlModeEntry_s &m) { return std::string(m.label); }));
    Add(inst, resp, Fmt("freq%d.modeValues", i),
        modes.Join<WlModeEntry_s>([](const WlModeEntry_s &m) { return std::string(m.mode); }));
    Add(inst, resp, Fmt("freq%d.defaultChanbw", i),
        modes.Join<WlModeEntry_s>([](const WlModeEntry_s &m) { return Fmt("%u", m.default_chanbw); }));
    Add(inst, resp, Fmt("freq%d.channels", i), ChannelListValue(p, f.freq));
    Rows powers;
    WlGetTXPowerList(p->radio_ifname, f.freq, powers.Out());
    Add(inst, resp, Fmt("freq%d.txpower", i),
        powers.Join<WlTxPowerEntry_s>([](const WlTxPowerEntry_s &t) { return std::string(t.label); }));
    Add(inst, resp, Fmt("freq%d.txpowerValues", i),
        powers.Join<WlTxPowerEntry_s>([](const WlTxPowerEntry_s &t) { return Fmt("%d", t.offset); }));
  });
}

// chanbw and securitymodes: every mode of every frequency, numbered across.
void QueryModes(Instance_s *inst, UIKeyList_s *resp, WirelessCorePrivate_s *p, bool security) {
  Rows freqs;
  WlGetFreqList(p->radio_ifname, freqs.Out());
  // Not reset between frequencies: with three modes on each of two bands the items run from 1 to
  // 6, and the freq item tells which band a number belongs to.
  int j = 0;
  freqs.Each<WlFreqEntry_s>([&](const WlFreqEntry_s &f) {
    Rows modes;
    WlGetModeList(p->radio_ifname, f.freq, modes.Out());
    modes.Each<WlModeEntry_s>([&](const WlModeEntry_s &m) {
      ++j;
      const char *item = security ? "securitymode" : "mode";
      Add(inst, resp, Fmt("%s%d.freq", item, j), Fmt("%u", f.freq));
      Add(inst, resp, Fmt("%s%d.mode", item, j), m.mode);
      if (security) {
        Add(inst, resp, Fmt("securitymode%d.security", j), m.security);
        return;
      }
      Rows bws;
      WlGetChanBWList(p->radio_ifname, m.mode, bws.Out());
      Add(inst, resp, Fmt("mode%d.chanbw", j), bws.Join<WlChanBwEntry_s>([&](const WlChanBwEntry_s &b) {
        // Only the label differs for 40 MHz on the 2400 band; the matching entry in chanbwValues
        // is still "40".
        return f.freq == 2400 && b.chanbw == 40 ? std::string("Auto 20/40 MHz") : Fmt("%u MHz", b.chanbw);
      }));
      Add(inst, resp, Fmt("mode%d.chanbwValues", j),
          bws.Join<WlChanBwEntry_s>([](const WlChanBwEntry_s &b) { return Fmt("%u", b.chanbw); }));
    });
  });
}

// Expects "mode|bandwidth". "11bgn|40" is answered as rates.11bgn_40. "11bgn|0" is answered as
// rates.11bgn_none, with the rates of 20 MHz. A missing value gives 4, a value without a bar 2.
uint32_t QueryRates(Instance_s *inst, UIKeyList_s *resp, WirelessCorePrivate_s *p, const char *value) {
  if (!value || !*value) {
    OrchLog(3, "Bad parameter!");
    return 4;
  }
  const char *bar = std::strchr(value, '|');
  if (!bar) {
    OrchLog(3, "Bad parameter!");
    return 2;
  }
  size_t n = static_cast<size_t>(bar - value);
  std::string mode(value, n > 15 ? 15 : n);
  int bw = Decimal(bar + 1);
  std::string suffix = bw == 0 ? mode + "_none" : Fmt("%s_%d", mode.c_str(), bw);
  std::string rates = "none", values = "none";
  // For this chip the driver is not asked for rates, and both answers remain "none".
  if (WlGetChipIDFromDriver(p->radio_ifname) != 0x168C000Bu) {
    Rows rows;
    WlGetRateList(p->radio_ifname, mode.c_str(), bw == 0 ? 20u : static_cast<uint32_t>(bw), rows.Out());
    rates = rows.Join<WlRateEntry_s>([](const WlRateEntry_s &r) { return std::string(r.rate); });
    values = rows.Join<WlRateEntry_s>([](const WlRateEntry_s &r) { return std::string(r.rate) + " Mb/s"; });
  }
  Add(inst, resp, "rates." + suffix, rates);
  Add(inst, resp, "rateValues." + suffix, values);
  return 0;
}

// value is the number of entries to pass over, and one answer carries at most 14. With "14" the
// items run from AP15 to AP28. ap_requery is added when entries remain, telling the caller to ask
// again with a higher number.
void QueryApList(Instance_s *inst, UIKeyList_s *resp, WirelessCorePrivate_s *p, const char *value) {
  int skip = Decimal(value);
  WlScanResult_s *r = p->radio.scan_results;
  for (int i = 0; r && i < skip; i++) r = r->next;
  int k = skip > 0 ? skip : 0;
  for (int shown = 0; r && shown < 14; shown++, r = r->next) {
    ++k;
    // The length is bounded because an SSID may fill all its 32 characters and then has no
    // terminator.
    Add(inst, resp, Fmt("AP%d.ssid", k), std::string(r->ssid, strnlen(r->ssid, 32)));
    Add(inst, resp, Fmt("AP%d.mac", k), std::string(r->mac, strnlen(r->mac, 18)));
    Add(inst, resp, Fmt("AP%d.channel", k), Fmt("%u", r->channel));
    Add(inst, resp, Fmt("AP%d.rssi", k), r->rssi);
    Add(inst, resp, Fmt("AP%d.strength", k), Fmt("%d", RssiToSignalStr(std::atoi(r->rssi))));
    Add(inst, resp, Fmt("AP%d.security", k), r->security);
    Add(inst, resp, Fmt("AP%d.protocol", k), r->protocol);
  }
  if (r) Add(inst, resp, "ap_requery", "1");
}

const char *ConfigErrorName(int code) {
  switch (code) {
    case 0: return "NoError";
    case 2: return "DecryptionCRCFailure";
    case 5: return "SignalTooWeak";
    case 11: return "CouldntConnectToRegistrar";
    case 13: return "RogueActivitySuspected";
    case 14: return "DeviceBusy";
    case 15: return "SetupLocked";
    case 16: return "MessageTimeout";
    case 17: return "RegistrationSessionTimeout";
    case 18: return "DevicePasswordAuthFailure";
    default:
      OrchLog(7, "Last config error is not defined by TR098 so ignore it!\n");
      return "NoError";
  }
}

// Reads exactly 24 bytes, so block must be at least that long, and gives 48 upper-case digits.
std::string UuidText(const uint8_t *block) {
  std::string out;
  for (size_t i = 0; i < 24; i++) out += Fmt("%02X", block[i]);
  return out;
}

// Answers one key from the running record or the driver, not from the configuration being edited;
// that is the part of GetKey. An unknown key gives 1.
uint32_t QueryKey(Instance_s *inst, UIKeyList_s *resp, WirelessCorePrivate_s *p, const char *key,
                  const char *value) {
  auto add = [&](const std::string &v) { Add(inst, resp, key, v); };
  if (!std::strcmp(key, "state")) {
    static const char *const kNames[] = {"CORE_DOWN", "MODULES_LOADED", "CORE_CONFIGURED", "CORE_UP"};
    add(p->core_state < 4 ? kNames[p->core_state] : "Oops. Unknown State!");
  } else if (!std::strcmp(key, "ap_list")) {
    QueryApList(inst, resp, p, value);
  } else if (!std::strcmp(key, "connected_ap_rssi")) {
    char text[12] = "";
    if (WlGetConnectedAPRssi(text) == 1) {
      text[sizeof text - 1] = '\0';
      Add(inst, resp, "AP.rssi", text);
      Add(inst, resp, "AP.strength", Fmt("%d", RssiToSignalStr(std::atoi(text))));
    }
  } else if (!std::strcmp(key, "ap_scan_status")) {
    if (!p->enabled && !p->sta.enabled) add("SCAN_OK");
    add(p->radio.scan_status == 1 ? "SCAN_OK" : "NO_SCAN");
  } else if (!std::strcmp(key, "instant_txpwr")) {
    // txpower is an offset from 15 dBm: -3 is shown as "12dBm".
    add(Fmt("%ddBm", 15 + p->radio.txpower));
  } else if (!std::strcmp(key, "freqs")) {
    QueryFreqs(inst, resp, p, false);
  } else if (!std::strcmp(key, "channels")) {
    QueryFreqs(inst, resp, p, true);
  } else if (!std::strcmp(key, "rates")) {
    return QueryRates(inst, resp, p, value);
  } else if (!std::strcmp(key, "chanbw")) {
    QueryModes(inst, resp, p, false);
  } else if (!std::strcmp(key, "securitymodes")) {
    QueryModes(inst, resp, p, true);
  } else if (!std::strcmp(key, "wpaAuthanticationTypes")) {
    Add(inst, resp, "type1.code", "0");
    Add(inst, resp, "type2.code", "1");
  } else if (!std::strcmp(key, "chan_exts")) {
    add("");
  } else if (!std::strcmp(key, "sta_state")) {
    static const char *const kNames[] = {"STA_NONE", "STA_DOWN", "STA_CONNECTING", "STA_CONNECTED", "STA_SCANNING"};
    if (p->sta.state < 5) add(kNames[p->sta.state]);
  } else if (!std::strcmp(key, "op_mode")) {
    add(p->sta.enabled == 1 ? "sta" : "ap");
  } else if (!std::strcmp(key, "op_mode_list")) {
    add("ap");
  } else if (!std::strcmp(key, "security_proxy") || !std::strcmp(key, "maxuser_proxy") ||
             !std::strcmp(key, "wps_registrar_num") || !std::strcmp(key, "wps_registrar_established")) {
    add("0");
  } else if (!std::strcmp(key, "maxuser_count")) {
    add("N/A");
  } else if (!std::strcmp(key, "wps_config_uuid")) {
    add(p->config_uuid[0] ? UuidText(p->config_uuid) : "");
  } else if (!std::strcmp(key, "wps_active_pin_bssid")) {
    add(std::string(p->active_pin_bssid, strnlen(p->active_pin_bssid, sizeof p->active_pin_bssid)));
  } else if (!std::strcmp(key, "wps_role")) {
    add(p->wps_role != 0 ? "registrar" : "enrollee");
  } else if (!std::strcmp(key, "wps_tapshare_remaining")) {
    add(Fmt("%d", static_cast<int>(TimerLeft(WL_TMR_WPS_WALK))));
  } else if (!std::strcmp(key, "wps_status")) {
    // Indexed by wps_status, so the order must follow the numbers the commands and timers store: 1
    // for success, 2 for a timeout, 3 for an overlap.
    static const char *const kOutcome[] = {"running", "successful", "timeout", "overlap"};
    if (!p->wps_enabled) {
      add("disabled");
    } else if (p->wps_busy) {
      if (p->wps_status < 4) add(kOutcome[p->wps_status]);
    } else if (p->wps_status >= 1 && p->wps_status <= 3) {
      add(kOutcome[p->wps_status]);
      p->wps_status = 0;  // an outcome is reported once
    } else {
      add("idle");
    }
  } else if (!std::strcmp(key, "wps_version")) {
    add("2.0");
  } else if (!std::strcmp(key, "wps_config_error")) {
    add(ConfigErrorName(WlRetrieveLastWpsConfigError()));
  } else if (!std::strcmp(key, "channel")) {
    add(Fmt("%d", WlGetCurrentChannel(p->radio_ifname)));
  } else {
    OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  return 0;
}

uint32_t CoreQuery(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *value) {
  TRACE_START();
  OrchLog(7, "%s query handler: %s %s\n", inst->name, key, value ? value : "");
  WirelessCorePrivate_s *p = Core(inst);
  if (!p) {
    OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
    TRACE_RET(1u);
  }
  TRACE_RET(QueryKey(inst, resp, p, key, value));
}

void Red(const char *text) {
  std::printf("\033[31m%s\033[0m", text);
  std::fflush(stdout);
}

// A pending run is dropped first, so the time starts over: a second wps_pbc gives the session a
// fresh 130 seconds.
void ReArm(Instance_s *inst, uint32_t id, int32_t ms) {
  TimerDelete(inst->name, id);
  TimerCreate(inst->name, id, ms, 0);
}

// Accepts -1, 0 and 1. The running record changes only after the file could be opened for writing,
// so a failure there leaves the old flag in force; the file is what ReadConfig takes the flag from
// at the next apply.
uint32_t AutoChannel(WirelessCorePrivate_s *p, const char *value) {
  int flag = Decimal(value);
  if (flag < -1 || flag > 1) {
    OrchLog(7, "Invalid auto chan flag value!\n");
    return 1;
  }
  FILE *f = std::fopen(gw::path("/var/asd/wl_auto_channel").c_str(), "w");
  if (!f) {
    OrchLog(7, "Fatal error on creating auto_chan flag file!\n");
    return 1;
  }
  // The number accepted, not the text received: trailing text would grow
  // the flash area.
  std::fprintf(f, "%d", flag);
  std::fclose(f);
  ASDStore();
  p->radio.auto_channel = flag;
  OrchLog(7, "auto chan flag set to %d\n", flag);
  return 0;
}

// Runs the trusted PIN of the configuration on wl0's hostapd when it is
// 32 hexadecimal digits holding a text of decimal digits.
void RunTrustedPin(WirelessCorePrivate_s *p) {
  // Digits in pairs make 16 bytes, and the 17th byte of the buffer ends the text.
  // "3132333435363730" followed by sixteen zeros gives the PIN "12345670". Whatever follows the
  // first zero byte is not looked at.
  if (strnlen(p->trusted_pin, sizeof p->trusted_pin) != 32) return;
  uint8_t bytes[17] = {0};
  if (hexstr2bin(p->trusted_pin, bytes, 16) != 0) return;
  const char *pin = reinterpret_cast<const char *>(bytes);
  if (!*pin) return;
  for (const char *c = pin; *c; c++)
    if (*c < '0' || *c > '9') return;
  // Held in a variable of its own because argv keeps a pointer into it, which must stay valid
  // until the command has run.
  const std::string secret = ExecSecret(pin);
  const char *argv[] = {"/sbin/hostapd_cli", "-i", "wl0", "wps_pin", "any", secret.c_str(), nullptr};
  ExecTimedArgv(__FILE__, __LINE__, argv);
}

// Carries out one command. Most of them only set marks and arm a timer, leaving the work to the
// timer's handler, so 0 means accepted rather than finished. An unknown key gives 1.
uint32_t CommandKey(Instance_s *inst, WirelessCorePrivate_s *p, const char *key, const char *value) {
  const char *v = value ? value : "";
  if (!std::strcmp(key, "change_state")) {
    // Answered 0, a misspelt "down" would leave the radio up unnoticed.
    if (!orch::SetWord(v, {"up", "load", "down"})) return COMM_STATUS_BAD_VALUE;
    ChangeState(inst, !std::strcmp(v, "up") ? CORE_UP : !std::strcmp(v, "load") ? MODULES_LOADED : CORE_DOWN);
  } else if (!std::strcmp(key, "apply")) {
    TimerDelete(inst->name, WL_TMR_WPS_WALK);
    // The apply itself runs in OnApply 100 ms later. Each new command restarts that delay, so
    // several in quick succession lead to one restart of the radio.
    ReArm(inst, WL_TMR_APPLY, 100);
  } else if (!std::strcmp(key, "ap_scan")) {
    if (p->core_state == CORE_UP) {
      ProcessAPScan(inst, 2);
    } else if (p->sta.enabled == 1) {
      // State 2 is STA_CONNECTING and 4 is STA_SCANNING, by the names in QueryKey. With the core
      // not up and client mode off, no scan is made and the answer is still 0.
      if (p->sta.state == 2)
        ChangeSTAState(inst, 4);
      else
        ProcessAPScan(inst, 2);
    }
  } else if (!std::strcmp(key, "ledon")) {
    WlLedOperation(inst, WL_LED_WLAN, 2, WL_LED_ON, 0, 0);
  } else if (!std::strcmp(key, "ledoff")) {
    WlLedOperation(inst, WL_LED_WLAN, 2, WL_LED_OFF, 0, 0);
  } else if (!std::strcmp(key, "debug")) {
    if (!value) return 2;
    wireless_debug = Decimal(value) != 0 ? 1 : 0;
  } else if (!std::strcmp(key, "sta_disconnect")) {
    if (p->sta.enabled != 1) {
      OrchLog(7, "Device is not in client mode, ignoring!\n");
      return 1;
    }
    if (p->sta.state != 2 && p->sta.state != 3) {
      OrchLog(7,
              "Device should be in STA_CONNECTING or STA_CONNECTED state for disconnection, ignoring command! (Sta "
              "State = %i)\n",
              static_cast<int>(p->sta.state));
      return 1;
    }
    ChangeSTAState(inst, 1);
  } else if (!std::strcmp(key, "auto_channel")) {
    return AutoChannel(p, v);
  } else if (!std::strcmp(key, "wps_pbc")) {
    if (cacTimerActive == 1) {
      OrchLog(7, "CAC Timer is active, ignoring WPS-PBC\n");
      Green("CAC Timer is active, ignoring WPS-PBC\n");
    } else if (p->wps_enabled == 1) {
      ReArm(inst, WL_TMR_WPS_WALK, 130000);
      WlHandleWPSButton(inst);
    }
  } else if (!std::strcmp(key, "wps_enrollee_to_registrar_pbc")) {
    if (p->wps_enabled == 1) {
      ReArm(inst, WL_TMR_WPS_WALK, 130000);
      WlStopWpsSupplicant(inst);
      // Gives the supplicant a second to end before the same radio starts a session as registrar.
      // The handler blocks for that time.
      sleep(1);
      p->wps_role = 1;
      // Cleared because the enrollee session that ended may have left it set, and the new one
      // starts from a clean state.
      p->wps_busy = 0;
      WlHandleWPSButton(inst);
    }
  } else if (!std::strcmp(key, "wps_pin")) {
    // A refused PIN starts no session: it arms no walk and is answered 1.
    if (p->wps_enabled == 1) {
      if (WlHandleWPSPIN(inst, nullptr, v, 1) != 0) return 1;
      ReArm(inst, WL_TMR_WPS_WALK, 130000);
    }
  } else if (!std::strcmp(key, "wps_pbc_timeout")) {
    p->wps_status = 2;
    p->wps_apply_required = 1;
    ReArm(inst, WL_TMR_WPS_INFORM, 1000);
    OrchLog(7, "WPS-TIMEOUT, wireless will be re-initialized!\n");
    Red("WPS-TIMEOUT, wireless will be re-initialized!\n");
  } else if (!std::strcmp(key, "wps_pbc_overlap")) {
    // Unlike a timeout, an overlap does not ask for an apply; OnInformEnd only sets the length of
    // the next channel check.
    p->wps_status = 3;
    ReArm(inst, WL_TMR_WPS_INFORM, 1000);
    OrchLog(7, "WPS-PBC Overlap detected, wireless will be re-initialized!\n");
    Red("WPS-PBC Overlap detected, wireless will be re-initialized!\n");
  } else if (!std::strcmp(key, "wps_done")) {
    p->wps_status = 1;
    TimerDelete(inst->name, WL_TMR_WPS_WALK);
    // A value means that the session brought settings, so they are applied when the outcome has
    // been shown. "configured" also spares the next hostapd start its wait for the channel check.
    // Without a value, OnInformEnd just starts WPS anew.
    if (*v) {
      p->wps_configured = std::strcmp(v, "configured") == 0 ? 1 : 0;
      dont_start_cac = 1;
      p->wps_apply_required = 1;
    }
    ReArm(inst, WL_TMR_WPS_INFORM, 1000);
  } else if (!std::strcmp(key, "wps_configured")) {
    OrchLog(7, "WPS: AP configuration updated. Command wps_done should follow!\n");
  } else if (!std::strcmp(key, "wps_enrollee")) {
    WlStartWpsSupplicant(inst);
    ReArm(inst, WL_TMR_WPS_WALK, 130000);
  } else if (!std::strcmp(key, "wps_enrollee_done")) {
    WlStopWpsSupplicant(inst);
    p->wps_status = 1;
    TimerDelete(inst->name, WL_TMR_WPS_WALK);
    // Skips the stage that shows the outcome and applies the settings after a second. OnInformEnd
    // therefore does not run, and the LED and wps_busy have to be reset here.
    ReArm(inst, WL_TMR_APPLY, 1000);
    WlLedOperation(inst, WL_LED_WPS, 2, WL_LED_BLINK_OFF, 0, 0);
    p->wps_busy = 0;
  } else if (!std::strcmp(key, "wps_config_error")) {
    WlSetLastWpsConfigError(Decimal(v));
  } else if (!std::strcmp(key, "hostapd_ready")) {
    // hostapd is up, so the poll of the button ends, OnAuthdReady follows in a second, and the
    // other managers hear that the authenticator is configured.
    TimerDelete(inst->name, WL_TMR_BUTTON);
    ReArm(inst, WL_TMR_AUTHD_READY, 1000);
    EMgrSendEvent(EVT_WL_AUTHD_CONFIGURED, kPrio, inst->name, nullptr, nullptr, 0);
    RunTrustedPin(p);
  } else {
    return 1;
  }
  return 0;
}

uint32_t CoreCommand(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TRACE_START();
  // Only the key is logged: with wps_pin the value is the PIN itself.
  OrchLog(7, "\033[32;2mCore command handler: %s\n\033[0m", key);
  WirelessCorePrivate_s *p = Core(inst);
  TRACE_RET(p ? CommandKey(inst, p, key, value) : 1u);
}

// ---- get and set keys ----

enum class Check {
  kNone,
  kChannel,
  kRole,
  kSecMode,
  kWepIndex,
  kWepKey,
  kWpaPassword,
  kRekey,
  kPreauth,
  kRadiusAddr,
  kRadiusPort,
  kRadiusKey,
  kRadiusReauth,
};
enum class Fallback { kEmpty, kSec0, kKey0, kPin };

// One row ties a key to its leaf. The two flags say in which direction it may be used, so a leaf
// can be read under one name and written under another, as with chan_extension and chan_ext. path
// is null just for op_mode, which SetOpMode handles without it.
struct KeyRow {
  const char *key;
  const char *path;
  bool get, set;
  Check check;
  Fallback fallback;
  bool secret;  // its value is left out of the set trace
};

// Keys with extra steps (op_mode, freq, chanbw, wps_role, wps_state,
// wps_config_uuid, wps_config_uuid_update) are handled by name below.
const KeyRow kKeys[] = {
    {"enabled", "settings/enabled", true, true, Check::kNone, Fallback::kEmpty, false},
    {"op_mode", nullptr, false, true, Check::kNone, Fallback::kEmpty, false},
    {"slottime", "settings/slottime", true, true, Check::kNone, Fallback::kEmpty, false},
    {"acktimeout", "settings/acktimeout", true, true, Check::kNone, Fallback::kEmpty, false},
    {"ctstimeout", "settings/ctstimeout", true, true, Check::kNone, Fallback::kEmpty, false},
    {"range", "settings/range", true, true, Check::kNone, Fallback::kEmpty, false},
    {"channel", "settings/channel", true, true, Check::kChannel, Fallback::kEmpty, false},
    {"freq", "settings/freq", true, true, Check::kNone, Fallback::kEmpty, false},
    {"chanbw", "settings/chanbw", true, true, Check::kNone, Fallback::kEmpty, false},
    {"obss_coex", "settings/obss_coex", true, true, Check::kNone, Fallback::kEmpty, false},
    {"chan_extension", "settings/chan_extension", true, false, Check::kNone, Fallback::kEmpty, false},
    {"chan_ext", "settings/chan_extension", false, true, Check::kNone, Fallback::kEmpty, false},
    {"txpower", "settings/txpower", true, true, Check::kNone, Fallback::kEmpty, false},
    {"txmode", "settings/txmode", true, true, Check::kNone, Fallback::kEmpty, false},
    {"turbog", "settings/turbog", true, true, Check::kNone, Fallback::kEmpty, false},
    {"wps_enabled", "settings/wps/enabled", true, true, Check::kNone, Fallback::kEmpty, false},
    {"wps_role", "settings/wps/role", true, true, Check::kRole, Fallback::kEmpty, false},
    {"wps_role_override", "settings/wps/role", false, true, Check::kRole, Fallback::kEmpty, false},
    {"wps_state", "settings/wps/state", true, true, Check::kNone, Fallback::kEmpty, false},
    {"wps_pin", "settings/wps/pin", true, true, Check::kNone, Fallback::kPin, true},
    {"wps_trusted_pin", "settings/wps/trusted_pin", true, true, Check::kNone, Fallback::kEmpty, true},
    {"wps_config_uuid", "settings/wps/config_uuid", true, true, Check::kNone, Fallback::kEmpty, false},
    {"wps_config_uuid_update", "settings/wps/config_uuid", false, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_enabled", "settings/sta/enabled", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_ssid", "settings/sta/ssid", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_mac", "settings/sta/mac", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_sec_mode", "settings/sta/security/mode", true, true, Check::kSecMode, Fallback::kSec0, false},
    {"sta_wep_auth_type", "settings/sta/security/wep/auth_type", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_wep_key_type", "settings/sta/security/wep/key_type", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_wep_key_index", "settings/sta/security/wep/key_index", true, true, Check::kWepIndex, Fallback::kEmpty, false},
    {"sta_wep_key1", "settings/sta/security/wep/key1", true, true, Check::kWepKey, Fallback::kKey0, true},
    {"sta_wep_key2", "settings/sta/security/wep/key2", true, true, Check::kWepKey, Fallback::kEmpty, true},
    {"sta_wep_key3", "settings/sta/security/wep/key3", true, true, Check::kWepKey, Fallback::kEmpty, true},
    {"sta_wep_key4", "settings/sta/security/wep/key4", true, true, Check::kWepKey, Fallback::kEmpty, true},
    {"sta_wpa_auth_type", "settings/sta/security/wpa/auth_type", true, true, Check::kNone, Fallback::kEmpty, false},
    {"sta_wpa_password", "settings/sta/security/wpa/password", true, true, Check::kWpaPassword, Fallback::kKey0, true},
    {"sta_wpa_rekey_interval", "settings/sta/security/wpa/rekey_interval", true, true, Check::kRekey,
     Fallback::kEmpty, false},
    {"sta_wpa2_rsn_preauth", "settings/sta/security/wpa/wpa2_rsn_preauth", true, true, Check::kPreauth,
     Fallback::kEmpty, false},
    {"sta_wpa_radius_addr", "settings/sta/security/wpa/radius/addr", true, true, Check::kRadiusAddr,
     Fallback::kEmpty, false},
    {"sta_wpa_radius_port", "settings/sta/security/wpa/radius/port", true, true, Check::kRadiusPort,
     Fallback::kEmpty, false},
    {"sta_wpa_radius_key", "settings/sta/security/wpa/radius/key", true, true, Check::kRadiusKey, Fallback::kEmpty,
     true},
    // The leaf the settings reader and the stored configurations use.
    {"sta_wpa_radius_eap_reauth_period", "settings/sta/security/wpa/radius/reauth_period", true, true,
     Check::kRadiusReauth, Fallback::kEmpty, false},
};

// A key used in a direction its row does not allow is treated like an unknown one: chan_ext can be
// set but not read.
const KeyRow *FindKey(const char *key, bool set) {
  for (const KeyRow &r : kKeys)
    if (!std::strcmp(r.key, key) && (set ? r.set : r.get)) return &r;
  return nullptr;
}

// Null when no transaction is open. Store then fails and the set handlers answer 2.
TreeNode_s *Copy(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

bool Store(TreeNode_s *copy, const char *path, const char *text) {
  return copy && TreeSetKeyContent(copy, path, text) == 0;
}

// Reads the copy being edited, so values set in the same transaction are seen before they are
// committed. An empty or missing text is replaced by the row's fallback; without an open
// transaction a readable key still gets its fallback or an empty answer.
uint32_t GetKey(Instance_s *inst, UIKeyList_s *resp, const char *key) {
  const KeyRow *row = FindKey(key, false);
  if (!row) {
    OrchLog(3, "Error: Invalid key: %s\n", key);
    return 1;
  }
  TreeNode_s *copy = Copy(inst);
  // A board that left the factory with a security setting counts as
  // configured.
  if (!std::strcmp(key, "wps_state") && !BootVar("WLAN_SEC_0").empty() && !Store(copy, row->path, "2")) return 2;
  const char *text = copy ? TreeGetKeyContent(copy, row->path) : nullptr;
  std::string value = text ? text : "";
  if (value.empty()) {
    switch (row->fallback) {
      case Fallback::kEmpty:
        break;
      case Fallback::kSec0:
        value = BootVar("WLAN_SEC_0");
        break;
      case Fallback::kKey0:
        value = BootVar("WLAN_KEY_0");
        break;
      case Fallback::kPin:
        value = BootVar("WPS_PIN_0");
        if (value.empty()) {
          value = WlWpsDefaultPin();
          OrchLog(4, "WPS PIN not found on board config.\n");
        }
        break;
    }
  }
  Add(inst, resp, key, value);
  return 0;
}

uint32_t CoreGet(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  TRACE_START();
  OrchLog(7, "%s get handler: %s\n", inst->name, key);
  TRACE_RET(GetKey(inst, resp, key));
}

// True when the value may be stored. The channel check is the one that may also change *value, so
// callers must store the text as it is afterwards. An empty ifname is not replaced here; SetKey
// passes "wl0" when the core has no record.
bool Checked(Check check, const char *ifname, std::string *value) {
  const char *v = value->c_str();
  switch (check) {
    case Check::kNone:
      return true;
    case Check::kChannel: {
      // The check may put another channel in the value's place.
      std::string room = *value + std::string(4, '\0');
      // room is the value plus four spare zero bytes, so the check can write a channel up to four
      // characters longer in place. Reading it back up to the first zero drops the unused bytes.
      if (WlCheckChannelValidity(ifname, &room[0]) != 0) return false;
      *value = room.c_str();
      return true;
    }
    case Check::kRole:
      return WlCheckWPSRoleValidity(v) == 0;
    case Check::kSecMode:
      return WlCheckSecurityModeValidity(v) == 0;
    case Check::kWepIndex:
      return WlCheckWEPKeyIndexValidity(v) == 0;
    case Check::kWepKey:
      return WlCheckWEPKeyValidity(v) == 0;
    case Check::kWpaPassword:
      return WlCheckWPAPasswordValidity(v) == 0;
    case Check::kRekey:
      return WlCheckWPARekeyIntervalValidity(v) == 0;
    case Check::kPreauth:
      return WlCheckWPARSNPreauthValidity(v) == 0;
    case Check::kRadiusAddr:
      return WlCheckWPARadiusAddrValidity(v) == 0;
    case Check::kRadiusPort:
      return WlCheckWPARadiusPortValidity(v) == 0;
    case Check::kRadiusKey:
      return WlCheckWPARadiusKeyValidity(v) == 0;
    case Check::kRadiusReauth:
      return WlCheckWPARadiusEAPReauthValidity(v) == 0;
  }
  return false;
}

// The cast is required: isxdigit is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Choosing either mode also enables wireless, since settings/enabled is written as 1 in both
// cases. The notices are printed only when the running mode differs from the new one; nothing is
// restarted here.
uint32_t SetOpMode(WirelessCorePrivate_s *p, TreeNode_s *copy, const char *value) {
  const bool sta = !std::strcmp(value, "sta");
  if (!sta && std::strcmp(value, "ap") != 0) {
    OrchLog(3, "Error: Invalid opmode: %s\n", value);
    return 1;
  }
  // Without a running record there is nothing to compare with.
  if (p && sta && p->sta.enabled == 0) Green("mode changed to sta! reboot required is set to 1\n");
  if (p && !sta && p->sta.enabled == 1) Green("mode changed to ap! reboot required is set to 1\n");
  if (!Store(copy, "settings/enabled", "1")) return 2;
  return Store(copy, "settings/sta/enabled", sta ? "1" : "0") ? 0 : 2;
}

uint32_t SetFreq(WirelessCorePrivate_s *p, TreeNode_s *copy, const char *value) {
  if (!Store(copy, "settings/freq", value)) return 2;
  // The mode in use is checked against the new band, not the one in the copy. With 11an running
  // and "2400" set, the copy gets 11bgn, replacing a txmode written earlier in the same
  // transaction; set freq before txmode.
  if (!p || WlCheckTxmode(value, p->radio.txmode) == 0) return 0;
  if (!std::strcmp(value, "2400")) return Store(copy, "settings/txmode", "11bgn") ? 0 : 2;
  if (!std::strcmp(value, "5000")) return Store(copy, "settings/txmode", "11an") ? 0 : 2;
  std::printf("\033[32;2m%s:%d wtf? %s\n\033[0m", __func__, __LINE__, value);
  std::fflush(stdout);
  return 0;
}

uint32_t SetChanbw(WirelessCorePrivate_s *p, TreeNode_s *copy, const char *value) {
  int bw = Decimal(value);
  // Zero, a negative number or a text without one is answered 0 and stores nothing, so the earlier
  // bandwidth remains.
  if (bw < 1) return 0;
  if (p && static_cast<uint32_t>(bw) != p->radio.chanbw) Green("bandwidth changed! reboot required is set to 1\n");
  return Store(copy, "settings/chanbw", value) ? 0 : 2;
}

uint32_t SetConfigUuid(WirelessCorePrivate_s *p, TreeNode_s *copy, const char *value) {
  // The block holds 24 bytes: a longer text has no place to go.
  if (std::strlen(value) > 48) {
    OrchLog(3, "Error: config UUID longer than 48 digits: %zu\n", std::strlen(value));
    return 1;
  }
  if (!Store(copy, "settings/wps/config_uuid", value)) return 2;
  if (!p) return 0;
  // The first test fails at the end of the text and the second is then not made, so nothing past
  // the terminator is read. The running record changes at once, ahead of the commit.
  for (size_t i = 0; i < sizeof p->config_uuid && IsHex(value[2 * i]) && IsHex(value[2 * i + 1]); i++)
    hexstr2bin(value + 2 * i, &p->config_uuid[i], 1);
  return 0;
}

// Renews the part of the block from byte 16 on, in the running record, and stores the whole of it
// as 48 digits. It needs a started core, since the first 16 bytes come from there.
uint32_t SetConfigUuidUpdate(WirelessCorePrivate_s *p, TreeNode_s *copy) {
  if (!p) return 1;
  WlUpdateConfigUUID_CSN(reinterpret_cast<char *>(p->config_uuid + 16));
  std::string text = UuidText(p->config_uuid);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return Store(copy, "settings/wps/config_uuid", text.c_str()) ? 0 : 2;
}

// Keys with steps of their own go to their handlers first; the others pass their check and are
// then written to the copy. Answers: 1 for an unknown key, 2 when the copy could not be written,
// COMM_STATUS_BAD_VALUE for a value refused by its check.
uint32_t SetKey(Instance_s *inst, const char *key, const char *value) {
  if (std::strcmp(key, "wps_config_uuid") != 0 && std::strcmp(key, "wps_role") != 0) SetWirelessConfigured();
  const KeyRow *row = FindKey(key, true);
  if (!row) {
    OrchLog(3, "Error: Invalid key: %s\n", key);
    return 1;
  }
  WirelessCorePrivate_s *p = Core(inst);
  TreeNode_s *copy = Copy(inst);
  const char *v = value ? value : "";
  if (!std::strcmp(key, "op_mode")) return SetOpMode(p, copy, v);
  if (!std::strcmp(key, "freq")) return SetFreq(p, copy, v);
  if (!std::strcmp(key, "chanbw")) return SetChanbw(p, copy, v);
  if (!std::strcmp(key, "wps_config_uuid")) return SetConfigUuid(p, copy, v);
  if (!std::strcmp(key, "wps_config_uuid_update")) return SetConfigUuidUpdate(p, copy);
  std::string text = v;
  // A value its check refuses answers orch's status for a bad value.
  if (!Checked(row->check, p ? p->radio_ifname : "wl0", &text)) return COMM_STATUS_BAD_VALUE;
  if (!Store(copy, row->path, text.c_str())) return 2;
  // Setting the role this way also marks WPS as configured (state 2). wps_role_override writes the
  // same role leaf without touching the state.
  if (!std::strcmp(key, "wps_role") && !Store(copy, "settings/wps/state", "2")) return 2;
  return 0;
}

uint32_t CoreSet(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TRACE_START();
  const KeyRow *row = FindKey(key, true);
  // Looked up for the trace alone, to keep PINs, keys and passwords out of the log; SetKey finds
  // the row again for itself.
  OrchLog(7, "Core set handler: %s=%s\n", key, row && row->secret ? "" : value ? value : "");
  TRACE_RET(SetKey(inst, key, value));
}

}  // namespace

// Connects the handlers above to a new manager for wireless_core instances, or returns null when
// it cannot be allocated. The record of an instance is made later, in CoreStart.
extern "C" Manager_s *CreateWirelessOrch(void) {
  Manager_s *mgr = OrchAllocate("wireless_core");
  if (!mgr) return nullptr;
  mgr->StartInst = CoreStart;
  mgr->StopInst = CoreStop;
  mgr->EventHnd = CoreEvent;
  mgr->QueryHnd = CoreQuery;
  mgr->CommandHnd = CoreCommand;
  mgr->GetHandler = CoreGet;
  mgr->SetHandler = CoreSet;
  mgr->ReportHnd = CoreReport;
  return mgr;
}
