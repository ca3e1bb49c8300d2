// The manager "rfc2684": bridged interfaces nas<N> over the assigned ATM
// circuit, each with its nasd.
#include "rfc2684_orch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bcm6318_rfc.h"
#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"

namespace {

// Keeps one bridged interface and its nasd process in step with the ATM circuit. EventHnd stores
// an assigned circuit and calls IfaceUp, which creates the device, announces it and launches nasd;
// a release calls IfaceDown, which kills nasd and sends the down events. The device itself is
// deleted later, when the instance receives its own down event, or directly in StopInst.
// Rfc2684Private_s holds what exists at the moment, and its flags decide what must still be
// undone. The get and set handlers touch only the transaction copy, so a new encapsulation counts
// from the next StartInst.
const char kNasd[] = "/bin/nasd";
const int kExecFailed = 77;
const uint16_t kIfaceFlags = 0x1341;  // up, running, promiscuous, all-multicast, multicast

Rfc2684Private_s *Priv(const Instance_s *inst) { return static_cast<Rfc2684Private_s *>(inst->private_data); }

// Derived from the instance name, not from the record, so it also serves when IfaceUp stopped
// before filling p->ifname. For example, rfc2684-3 gives nas3.
std::string IfaceName(const Instance_s *inst) { return "nas" + std::to_string(GetInstanceId(inst->name)); }

void SendIface(const Instance_s *inst, uint32_t type, const char *to) {
  IfaceInfo_s info;
  std::memset(&info, 0, sizeof info);
  PayloadSetText(info.ifname, sizeof info.ifname, IfaceName(inst).c_str());
  info.wan = 1;
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, &info, sizeof info);
}

// A reaped child that was a nasd of ours is forgotten, so its pid (free
// for the next process) is never signalled.
void OnChildEnd(int pid, int) {
  // The hook gets only a pid, so the owner is found by walking the instances. A pid of some other
  // child matches none and is ignored.
  Manager_s *mgr = FindManager("rfc2684");
  for (Instance_s *inst = mgr ? mgr->instances : nullptr; inst; inst = inst->next) {
    Rfc2684Private_s *p = Priv(inst);
    if (p && p->nasd_pid > 0 && p->nasd_pid == pid) {
      OrchLog(6, "nasd (pid %d) of %s ended\n", pid, inst->name);
      p->nasd_pid = 0;
    }
  }
}

// Kills the instance's nasd while it is ours and alive.
void KillNasd(Rfc2684Private_s *p) {
  ChildReaperDispatch();  // ends already reaped forget their pids first
  // The test matters: kill with 0 would signal our own process group, and with -1, the mark of a
  // failed fork, every process we may signal.
  if (p->nasd_pid > 0) kill(p->nasd_pid, SIGKILL);
  p->nasd_pid = 0;
}

// fork and exec of nasd for ifname; it keeps the control descriptor and no
// other. The child only closes descriptors and execs: an exec failure
// comes back through a close-on-exec pipe and is logged here.
void StartNasd(Rfc2684Private_s *p, const std::string &ifname) {
  const std::string path = gw::path(kNasd);
  char arg0[sizeof kNasd];
  std::memcpy(arg0, kNasd, sizeof kNasd);
  char arg1[sizeof p->ifname];
  std::snprintf(arg1, sizeof arg1, "%s", ifname.c_str());
  char *const argv[] = {arg0, arg1, nullptr};
  int report[2];
  // Without a pipe the launch goes on, but an exec failure then goes unnoticed here.
  if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  const int keep = p->control_fd;
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd < 1024; fd++)
      if (fd != keep && fd != report[1]) close(fd);
    // Clears close-on-exec, so the control descriptor survives into nasd.
    if (keep >= 0) fcntl(keep, F_SETFD, 0);
    execv(path.c_str(), argv);
    // Saved at once, since the write below may change errno.
    int err = errno;
    if (report[1] >= 0) {
      ssize_t w = write(report[1], &err, sizeof err);
      (void)w;
    }
    // Unlike exit, this neither flushes the parent's copied stdio buffers nor runs its exit
    // handlers.
    _exit(kExecFailed);
  }
  // The parent's write end must be closed, or the read below would never see the end of the pipe.
  if (report[1] >= 0) close(report[1]);
  if (pid < 0) {
    OrchLog(3, "Cannot fork nasd\n");
    p->nasd_pid = -1;
  } else {
    p->nasd_pid = pid;
    int err = 0;
    ssize_t n = -1;
    if (report[0] >= 0) {
      // Blocks until the exec is decided. Success closes the child's write end and gives 0 bytes;
      // failure gives the whole errno value.
      do n = read(report[0], &err, sizeof err);
      while (n < 0 && errno == EINTR);
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
      OrchLog(3, "EXECVP FAILED\n");
      std::printf("execvp failed: %s\n", std::strerror(err));
      std::fflush(stdout);
      p->nasd_pid = 0;  // it has ended; the reaper takes it
    }
  }
  if (report[0] >= 0) close(report[0]);
}

void IfaceUp(Instance_s *inst, Rfc2684Private_s *p) {
  // A nasd from an earlier assignment goes before another one starts.
  KillNasd(p);
  PreIfaceConfig(inst);
  const unsigned n = GetInstanceId(inst->name);
  if (CreateBr(inst) != 0) {
    OrchLog(3, "Could not create interface nas%u!\n", n);
    return;
  }
  // Set as soon as the device exists, so that StopInst deletes it even if AssignVCC fails next.
  p->device_made = 1;
  int fd = AssignVCC();
  if (fd < 0) {
    OrchLog(3, "Could not configure interface nas%u!\n", n);
    return;
  }
  const std::string ifname = IfaceName(inst);
  std::snprintf(p->ifname, sizeof p->ifname, "%s", ifname.c_str());
  char *mac = BSDGet("MAC_DSL_0");
  char hw[21] = {0};
  if (mac) std::snprintf(hw, sizeof hw, "%s", mac);
  // Without a stored address the device keeps the one it has.
  if (hw[0]) {
    // The value 1 is the up flag: the interface goes down before its address changes, and the
    // flags set below bring it up again.
    NetlibConfigureIface(ifname.c_str(), nullptr, 1, NETLIB_CLEAR_FLAGS);
    NetlibConfigureIface(ifname.c_str(), hw, 0, NETLIB_SET_MAC);
  }
  NetlibConfigureIface(ifname.c_str(), nullptr, kIfaceFlags, NETLIB_SET_FLAGS);
  SendIface(inst, EVT_IFACE_UP, nullptr);
  p->control_fd = fd;
  StartNasd(p, ifname);
  // The child holds its own copy by now, so closing ours does not affect nasd.
  close(fd);
  p->control_fd = -1;
  // Set whether or not nasd was launched, because the interface has been announced and a release
  // must announce its end.
  p->iface_created = 1;
  std::free(mac);
}

// The first event tells the layers above; the second goes to this instance, where EventHnd answers
// it by deleting the device.
void IfaceDown(Instance_s *inst, Rfc2684Private_s *p) {
  KillNasd(p);
  p->iface_created = 0;
  SendIface(inst, EVT_IFACE_DOWN, nullptr);
  SendIface(inst, EVT_IFACE_DOWN, inst->name);
}

// Takes nas<N> down and deletes its network device.
void RemoveDevice(Instance_s *inst, Rfc2684Private_s *p) {
  NetlibConfigureIface(IfaceName(inst).c_str(), nullptr, 1, NETLIB_CLEAR_FLAGS);
  PostIfaceConfig(inst);
  // Cleared so that a further down event of our own does not delete the device twice.
  p->device_made = 0;
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<Rfc2684Private_s *>(std::calloc(1, sizeof(Rfc2684Private_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    std::free(p);
    return 1;
  }
  const char *encaps = TreeGetKeyContent(cfg, "settings/encaps");
  p->encapsulation = NameToEncapsType(encaps);
  OrchLog(7, "Encapsulation set as: %s Enum value: %d\n", encaps ? encaps : "", static_cast<int>(p->encapsulation));
  ConfigFree(cfg);
  // calloc left 0 here, which is a valid descriptor number.
  p->control_fd = -1;
  inst->private_data = p;
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  Rfc2684Private_s *p = Priv(inst);
  if (p) {
    // Called without looking at iface_created, so a stop announces the interface down even if it
    // never came up.
    IfaceDown(inst, p);
    // The self-directed event of the down procedure reaches a stopped
    // instance no more: the device goes here, after the broadcast.
    if (p->device_made) RemoveDevice(inst, p);
  }
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  Rfc2684Private_s *p = Priv(inst);
  switch (e->type) {
    case EVT_PVC_ASSIGNED:
      // A shorter payload is refused; of a longer one only the first 24 bytes are used.
      if (!p || !e->data || e->size < sizeof(PvcInfo_s)) return 1;
      std::memcpy(&p->circuit, e->data, sizeof p->circuit);
      IfaceUp(inst, p);
      return 0;
    case EVT_PVC_RELEASED:
      // A repeated release, or one after a failed IfaceUp, announces nothing.
      if (p && p->iface_created == 1) IfaceDown(inst, p);
      return 0;
    case EVT_WAN_TYPE:
      return 0;
    case EVT_IFACE_DOWN:
      // Other instances send this event too; only our own may delete our device.
      if (p && std::strcmp(e->generator, inst->name) == 0 && p->device_made) RemoveDevice(inst, p);
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  const Rfc2684Private_s *p = Priv(inst);
  if (std::strcmp(key, "iface") == 0) {
    // Empty until the first successful IfaceUp; the name stays after the interface has gone down.
    QueryAddToResponse(inst->name, response, key, p ? p->ifname : "");
    return 0;
  }
  if (std::strcmp(key, "vdsl_support") == 0) {
    QueryAddToResponse(inst->name, response, key, "false");
    return 0;
  }
  OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
  return static_cast<uint32_t>(-1);
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  // Only tries to read the stored settings: a failure is logged, the answer is 0 either way and
  // the running record is untouched.
  if (std::strcmp(key, "apply") == 0) {
    TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
    if (!cfg) OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    ConfigFree(cfg);
    return 0;
  }
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// Null without an open transaction; get and set then return 2.
TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "encaps") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  const char *v = settings ? TreeGetKeyContent(settings, "settings/encaps") : nullptr;
  if (!v) {
    OrchLog(3, "Get-%s: Couldn't get value for key: %s\n", inst->name, key);
    return 2;
  }
  QueryAddToResponse(inst->name, response, key, v);
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (std::strcmp(key, "encaps") != 0) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Any other text is read as neither encapsulation.
  if (!orch::SetWord(value, {"LLC", "VCMUX"})) return orch::kSetRefused;
  TreeNode_s *settings = Settings(inst);
  if (!settings || TreeSetKeyContent(settings, "settings/encaps", value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2;
  }
  return 0;
}

}  // namespace

// The comparison is case-sensitive, so llc gives 2. Note that 0 is a real encapsulation, VCMUX,
// and not a mark for unset.
extern "C" uint32_t NameToEncapsType(const char *name) {
  if (name && std::strcmp(name, "LLC") == 0) return RFC2684_ENCAPS_LLC;
  if (name && std::strcmp(name, "VCMUX") == 0) return RFC2684_ENCAPS_VCMUX;
  return RFC2684_ENCAPS_OTHER;
}

extern "C" Manager_s *CreateRFC2684Orch(void) {
  Manager_s *mgr = OrchAllocate("rfc2684");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  // Lets the record of a nasd that ends by itself drop its pid.
  ChildReaperAddHook(OnChildEnd);
  return mgr;
}
