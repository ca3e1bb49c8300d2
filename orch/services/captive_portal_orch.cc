// The manager "captive_portal": watches the DSL line, the Ethernet WAN port
// and the default gateway, and while the WAN is away (or an upgrade comes)
// has the DNS answer with the device and httpd serve the redirect page.
#include "captive_portal_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

// Keeps a small state machine fed by gateway, DSL and Ethernet link events, and switches httpd
// between normal service and a redirect page. Activate subscribes and asks for the WAN port
// number; the answer starts a timer, and its expiry lets PortKnown build the port's name and
// subscribe to link events. From then on EventHnd moves between NormalMode and ErrorMode. The
// state, the two link flags, the port number and the LAN address are file-wide variables, so all
// instances would share them. SetHandler changes the transaction copy, and the "apply" command
// takes up what was committed.
constexpr uint32_t kPortTimer = 61;
constexpr int32_t kPortTimerMs = 1500;
constexpr const char *kPage = "/var/invalid_host.html";
constexpr const char *kConf = "/var/httpd.conf";
constexpr const char *kConfText = "E404:index.html";
constexpr const char *kWanDownPage = "errors/auto_wan_down/index.html";
constexpr const char *kUpgradePage = "errors/upgrade_warning/index.html";
constexpr const char *kFactoryLanIP = "192.168.2.1";

enum { NORMAL = 0, WAN_DOWN = 1, ETH_UNPLUGGED = 2, DSL_DOWN = 3 };
// Indexed by the state values above, so both lists must keep the same order.
const char *const kStateNames[] = {"NORMAL", "WAN_DOWN", "ETH_UNPLUGGED", "DSL_DOWN"};

// Subscribed as soon as the portal is enabled. Link events are kept apart because they mean
// nothing until the port's name is known.
const uint32_t kActivationEvents[] = {EVT_DSL_DOWN, EVT_DEFAULT_GW_ASSIGNED, EVT_DEFAULT_GW_RELEASED, EVT_IP_ASSIGNED,
                                      EVT_FWUPGRADE_WARNING};
const uint32_t kPortEvents[] = {EVT_LINKSTATE_UP, EVT_LINKSTATE_DOWN};

// Allocated zeroed with calloc and released with free, so it must stay plain data. Zero means
// disabled and no port yet.
struct PortalPrivate_s {
  uint8_t enabled;
  char port[16];  // eth-<n>, empty until the port is known
};

uint32_t giPortalState = NORMAL;
uint8_t gbEthWanUp = 0;
uint8_t gbDefaultGwUp = 0;
uint32_t giWanPortId = 0;
// Goes into the redirect address. It holds the factory address until lan-0 reports its own.
char gacPortalLanIP[32] = "";

PortalPrivate_s *Priv(Instance_s *inst) { return static_cast<PortalPrivate_s *>(inst->private_data); }

void Send(const Instance_s *inst, uint32_t type, uint32_t prio, const char *to, const void *data = nullptr,
          uint32_t size = 0) {
  EMgrSendEvent(type, prio, inst->name, to, data, size);
}

// The payload is one byte: 1 when the redirect page is to be served, 0 on the return to normal.
void RestartWebUI(const Instance_s *inst, uint8_t eco) {
  Send(inst, EVT_RESTART_WEBUI, EVT_PRIORITY_NORMAL, "webui-0", &eco, 1);
}

void PrintState(const char *name) {
  std::printf("--Captive Portal State = %s\n", name);
  // Flushed so that the line appears at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// The redirect page to a page of the device's httpd; false when it cannot be
// written.
bool WritePage(const char *page) {
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
                        "<META http-equiv=\"Pragma\" CONTENT=\"no-cache\">\n"
                        "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n"
                        "<script type=\"text/javascript\">window.location.href=\"http://%s/%s\";</script>\n",
                        gacPortalLanIP, page);
  // snprintf returns the length the whole text needs, so 512 or more means it was cut. A page with
  // half a script is not written.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  if (gw::write_file(gw::path(kPage), text, static_cast<size_t>(n), 0644) != 0) {
    OrchLog(3, "Couldn't: open file:%s\n", kPage);
    return false;
  }
  return true;
}

// Enters one of the three error states. The state is stored last, after the page is on disk, so a
// failed write leaves the old state and a later event can try again.
void ErrorMode(Instance_s *inst, uint32_t state) {
  Send(inst, EVT_WRITE_ECO_0146_DNS, EVT_PRIORITY_HIGH, "lan-0");
  if (!WritePage(kWanDownPage)) return;
  RestartWebUI(inst, 1);
  giPortalState = state;
  PrintState(kStateNames[state]);
}

// The redirect page stays on disk; the payload 0 to the web UI is what ends its use.
void NormalMode(Instance_s *inst) {
  RestartWebUI(inst, 0);
  giPortalState = NORMAL;
  PrintState(kStateNames[NORMAL]);
}

// Drops both event lists even if the port events were not yet subscribed. An "apply" calls this
// before Activate, so subscriptions do not pile up.
void LeaveWatch(Instance_s *inst) {
  for (uint32_t t : kActivationEvents) EMgrUnsubcribeFromEvent(t, nullptr, inst->name);
  for (uint32_t t : kPortEvents) EMgrUnsubcribeFromEvent(t, nullptr, inst->name);
}

void Activate(Instance_s *inst) {
  giPortalState = NORMAL;
  for (uint32_t t : kActivationEvents) EMgrSubcribeToEvent(t, nullptr, inst->name);
  Send(inst, EVT_QUERY_WAN_PORT_ID, EVT_PRIORITY_NORMAL, "wan_vlan-0");
  // Both links count as down until an event says otherwise. A DSL loss right after activation
  // therefore leads to DSL_DOWN, not WAN_DOWN.
  gbEthWanUp = 0;
  gbDefaultGwUp = 0;
  // Written whole: an older, longer file keeps no tail, and only orch may
  // change what httpd serves.
  if (gw::write_file(gw::path(kConf), kConfText, std::strlen(kConfText), 0644) != 0)
    OrchLog(3, "Couldn't: open file:%s\n", kConf);
  PayloadSetText(gacPortalLanIP, sizeof gacPortalLanIP, kFactoryLanIP);
}

// settings/enabled of the committed configuration; false when there is none.
bool ReadEnabled(const Instance_s *inst, uint8_t *enabled) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  // A missing key, or any text other than "1", counts as disabled.
  const char *v = TreeGetKeyContent(cfg, "settings/enabled");
  *enabled = v && std::strcmp(v, "1") == 0;
  ConfigFree(cfg);
  return true;
}

// The record is attached only after the configuration was read, so a failed start leaves nothing
// behind. A disabled instance still runs, without subscriptions, and can be activated by a later
// "apply".
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<PortalPrivate_s *>(std::calloc(1, sizeof(PortalPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  if (!ReadEnabled(inst, &p->enabled)) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  inst->private_data = p;
  inst->state = INST_RUNNING;
  if (p->enabled) Activate(inst);
  return 0;
}

// Nothing the manager runs reports an end, so the stop completes here.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPING;
  LeaveWatch(inst);
  // Deleted before the record is freed, because its expiry runs PortKnown, which writes into that
  // record.
  TimerDelete(inst->name, kPortTimer);
  std::free(inst->private_data);
  OrchInstStopped(inst);
  return 0;
}

// Sends the queries whose answers fill in the LAN address and the port's link flag.
void PortKnown(Instance_s *inst) {
  PortalPrivate_s *p = Priv(inst);
  Send(inst, EVT_QUERY_DSL_LINK, EVT_PRIORITY_NORMAL, "dsl-0");
  Send(inst, EVT_QUERY_IP_ADDR, EVT_PRIORITY_NORMAL, "lan-0");
  // Port number 4 gives "eth-4". The longest int has 11 characters, which with "eth-" and the NUL
  // just fills the 16 bytes.
  std::snprintf(p->port, sizeof p->port, "eth-%d", static_cast<int>(giWanPortId));
  Send(inst, EVT_QUERY_IFACE, EVT_PRIORITY_NORMAL, p->port);
  for (uint32_t t : kPortEvents) EMgrSubcribeToEvent(t, nullptr, inst->name);
}

// While the port's name is empty no event matches, so link changes of other ports cannot move the
// state.
bool FromPort(Instance_s *inst, const Event_s *e) {
  const char *port = Priv(inst)->port;
  return *port && std::strcmp(e->generator, port) == 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  switch (e->type) {
    case EVT_DEFAULT_GW_ASSIGNED:
      gbDefaultGwUp = 1;
      // A gateway ends every error state, whichever link it came through.
      if (giPortalState != NORMAL) NormalMode(inst);
      return 0;
    case EVT_DEFAULT_GW_RELEASED:
      gbDefaultGwUp = 0;
      // Acts from NORMAL only, so that DSL_DOWN or ETH_UNPLUGGED is not replaced by the less exact
      // WAN_DOWN.
      if (giPortalState == NORMAL) ErrorMode(inst, WAN_DOWN);
      return 0;
    case EVT_DSL_DOWN:
      // With Ethernet and gateway up, losing DSL does no harm. With Ethernet up but no gateway the
      // WAN is down; with Ethernet down too, the DSL line is named as the cause, once, so repeated
      // events do not restart the web UI.
      if (gbEthWanUp == 1 && gbDefaultGwUp == 1) {
        if (giPortalState != NORMAL) NormalMode(inst);
      } else if (gbEthWanUp == 1) {
        ErrorMode(inst, WAN_DOWN);
      } else if (giPortalState != DSL_DOWN) {
        ErrorMode(inst, DSL_DOWN);
      }
      return 0;
    case EVT_DSL_UP:
      return 0;
    case EVT_IFACE_UP:
      // Records the link without changing the state; the next gateway or link event makes use of
      // the flag.
      if (FromPort(inst, e)) gbEthWanUp = 1;
      return 0;
    case EVT_LINKSTATE_UP:
      if (!FromPort(inst, e)) return 0;
      gbEthWanUp = 1;
      if (gbDefaultGwUp == 1) {
        if (giPortalState != NORMAL) NormalMode(inst);
      } else {
        ErrorMode(inst, WAN_DOWN);
      }
      return 0;
    case EVT_LINKSTATE_DOWN:
      if (!FromPort(inst, e)) return 0;
      gbEthWanUp = 0;
      // Entered whatever the gateway flag says.
      ErrorMode(inst, ETH_UNPLUGGED);
      return 0;
    case EVT_IP_ASSIGNED: {
      if (std::strcmp(e->generator, "lan-0") != 0) return 0;
      IpInfo_s ip;
      std::memset(&ip, 0, sizeof ip);
      // A shorter payload leaves the rest of the zeroed record empty and a longer one is cut to
      // it. The strnlen below bounds an address that fills its field without a NUL.
      if (e->data) std::memcpy(&ip, e->data, e->size < sizeof ip ? e->size : sizeof ip);
      PayloadSetText(gacPortalLanIP, sizeof gacPortalLanIP, std::string(ip.ip, strnlen(ip.ip, sizeof ip.ip)).c_str());
      // The page on disk names the old address, so in an error state it is written again.
      if (giPortalState != NORMAL && WritePage(kWanDownPage)) RestartWebUI(inst, 1);
      return 0;
    }
    case EVT_FWUPGRADE_WARNING:
      // An upgrade has no state value of its own: giPortalState stays as it was. The page comes
      // first, so a failed write changes neither DNS nor httpd.
      if (!WritePage(kUpgradePage)) return 0;
      Send(inst, EVT_START_ECO0146_DNS, EVT_PRIORITY_NORMAL, "resolver-0");
      RestartWebUI(inst, 1);
      PrintState("FW_UPGRADE");
      return 0;
    case EVT_RESP_WAN_PORT_ID:
      // A short or empty payload keeps the earlier number. memcpy is used because the payload need
      // not be aligned.
      if (e->data && e->size >= sizeof giWanPortId) std::memcpy(&giWanPortId, e->data, sizeof giWanPortId);
      TimerCreate(inst->name, kPortTimer, kPortTimerMs, 0);
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kPortTimer) PortKnown(inst);
      return 0;
    }
    default: {
      const char *ev = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", ev ? ev : "?", inst->name);
      return 1;
    }
  }
}

// The new setting is read before the subscriptions are dropped, so a failed read leaves the portal
// working as before.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (std::strcmp(key, "apply") != 0) return RequestUnknownCommand(inst->name, key);
  PortalPrivate_s *p = Priv(inst);
  if (!ReadEnabled(inst, &p->enabled)) {
    OrchLog(3, "Couldn't read %s's config\n", inst->name);
    return 1;
  }
  LeaveWatch(inst);
  if (p->enabled) Activate(inst);
  return 0;
}

uint32_t GetHandler(Manager_s *, Instance_s *, UIKeyList_s *, const char *, const char *) { return 0; }

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (std::strcmp(key, "enabled") != 0) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 21;
  }
  if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return 22;
  // Without an open transaction there is nothing to write to, and the call ends with 22, the same
  // code as for a bad value.
  TreeNode_s *settings = inst->transaction ? inst->transaction->child : nullptr;
  if (!settings || TreeSetKeyContent(settings, "settings/enabled", value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 22;
  }
  return 0;
}

uint32_t ReportHnd(Manager_s *, Instance_s *, PCReport_s *r) {
  OrchLog(7, "Captive Portal report %s:%s\n", r->key, r->value);
  return 0;
}

}  // namespace

// Returns null if the manager cannot be allocated; otherwise its handlers are the functions above.
extern "C" Manager_s *CreateCaptivePortalOrch(void) {
  Manager_s *mgr = OrchAllocate("captive_portal");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReportHnd = ReportHnd;
  return mgr;
}
