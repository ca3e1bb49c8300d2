// The registry: managers, instances, handler wrappers, current instance and
// requester, instance dependencies and the start of all instances.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "event.h"
#include "log.h"
#include "orch.h"
#include "pcmsg.h"

namespace {

// Keeps managers and their instances in linked lists and runs manager handlers by instance name.
// An Execute function resolves a name such as dsl-0 to its manager and instance, checks the
// instance state, and lets as_current run the handler with that name in g_current. A separate
// list, g_deps, records which instances others depend on, and ExecuteStopInst refuses to stop one
// that is still needed. Managers must be added before StartAllManagers, which creates and starts
// the instances. The lists and the current name are plain globals without a lock, so calls belong
// on one thread.
Manager_s *g_managers = nullptr;
char g_current[ORCH_NAME_SIZE] = "core-0";
char g_requester[ORCH_NAME_SIZE] = "";
OrchInstanceLister_f g_lister = nullptr;

struct DepNode {
  char instance[ORCH_NAME_SIZE];
  DepNode *next;
};

// An instance that others need, with the list of those others. An entry is kept only while
// dependents is non-empty, which lets orch_check_dep answer from the entry's mere presence.
struct DepEntry {
  char instance[ORCH_NAME_SIZE];
  DepNode *dependents;
  DepEntry *next;
};

DepEntry *g_deps = nullptr; // orch_dep_list, newest entry first

// Null gives an empty string, and a longer name is cut to ORCH_NAME_SIZE - 1 characters, so out is
// terminated in each case.
void copy_name(char *out, const char *in) {
  size_t n = in ? strnlen(in, ORCH_NAME_SIZE - 1) : 0;
  if (n) std::memcpy(out, in, n);
  out[n] = '\0';
}

// The manager part of an instance name (text before the first dash) when it
// can name a manager at all.
bool manager_part(const char *inst_name, char *out) {
  const char *dash = std::strchr(inst_name, '-');
  if (!dash) return false;
  // For dsl-12 the dash is at offset 3, so n is 3 and out becomes dsl. The first dash decides, so
  // a manager whose own name held a dash could not be reached through its instances.
  size_t n = static_cast<size_t>(dash - inst_name);
  if (n >= ORCH_NAME_SIZE) return false; // too long to name a manager
  std::memcpy(out, inst_name, n);
  out[n] = '\0';
  return true;
}

// A zero-filled manager or instance record holding its own copy of name;
// NULL (nothing kept) when either allocation fails.
template <typename T>
T *alloc_named(const char *name) {
  T *rec = static_cast<T *>(std::calloc(1, sizeof(T)));
  char *copy = name ? strdup(name) : nullptr;
  // Either allocation may have succeeded alone; free accepts null, so both are released without
  // telling the cases apart.
  if (!rec || !copy) {
    std::free(rec);
    std::free(copy);
    return nullptr;
  }
  rec->name = copy;
  return rec;
}

// Look-up shared by the wrappers: 0 found, 1 no manager, 2 no instance.
uint32_t lookup(const char *name, Manager_s **mgr, Instance_s **inst) {
  *mgr = nullptr;
  *inst = nullptr;
  // The out pointers are already null at this point, so callers may use them after a failure. The
  // wrappers pass codes 1 and 2 on and number their own refusals from 3.
  if (!name) return 1;
  *mgr = FindManagerByInstId(name);
  if (!*mgr) return 1;
  *inst = OrchFindInstanceById(*mgr, name);
  return *inst ? 0 : 2;
}

// Runs a handler with the instance as the current one, "core-0" after it.
// A handler that runs out of memory fails with 1; it never ends orch.
template <typename F>
auto as_current(const char *name, F call) -> decltype(call()) {
  Orch_SetInst(name);
  decltype(call()) r;
  try {
    r = call();
  } catch (const std::bad_alloc &) {
    Orch_SetCore();
    OrchLog(2, "Out of memory in a handler of %s\n", name);
    return 1;
  }
  // This sets core-0, not the name that was current before. A handler that calls another wrapper
  // therefore finds core-0 as the current instance when that call returns.
  Orch_SetCore();
  return r;
}

uint32_t request_wrapper(const char *name, UIKeyList_s *response, const char *key, const char *value,
                         RequestHnd_f Manager_s::*slot, bool log_command) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  // Queries and commands need a fully running instance, unlike get and set in config_wrapper,
  // which also accept one that is only created or starting.
  if (inst->state != INST_RUNNING) return 3;
  RequestHnd_f hnd = mgr->*slot;
  if (!hnd) return 4;
  if (!key) return 5;
  if (log_command) {
    // A PIN given to a command (wps_pin) stays out of the log.
    size_t klen = std::strlen(key);
    // The length is tested first because klen - 3 is unsigned and would wrap for a shorter key.
    // For wps_pin klen is 7, key + 4 reads pin, and an empty text is logged in place of the value.
    bool secret = klen >= 3 && std::strcmp(key + klen - 3, "pin") == 0;
    OrchLog(7, "Executing command handler of %s for %s:%s\n", name, key, secret ? "" : value ? value : "(null)");
  }
  return as_current(name, [&] { return hnd(mgr, inst, response, key, value); });
}

uint32_t config_wrapper(const char *name, UIKeyList_s *response, const char *key, const char *value,
                        bool set) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  if (inst->delete_pending) return 3;
  if (inst->state == INST_STOPPING || inst->state == INST_STOPPED) return 4;
  // Get and set work only while the instance has a transaction attached; without one the answer is
  // 5 and no handler runs.
  if (!inst->transaction) return 5;
  RequestHnd_f hnd = set ? mgr->SetHandler : mgr->GetHandler;
  if (!hnd) return 6;
  // A get may come with a null value, a set may not, so a set handler can rely on both strings
  // being present.
  if (!key || (set && !value)) return 7;
  OrchLog(7, set ? "Setting value(%s) of instance %s\n" : "Getting value(%s) of instance %s\n", key, name);
  return as_current(name, [&] { return hnd(mgr, inst, response, key, value); });
}

uint32_t select_wrapper_state(Manager_s **mgr, Instance_s **inst, const char *name) {
  uint32_t rc = lookup(name, mgr, inst);
  if (rc) return rc;
  // A starting instance passes, so it can already wait on descriptors before it reaches
  // INST_RUNNING.
  if ((*inst)->state == INST_CREATED || (*inst)->state == INST_STOPPING) return 3;
  return 0;
}

void free_dep_entry(DepEntry *e) {
  while (e->dependents) {
    DepNode *n = e->dependents;
    e->dependents = n->next;
    std::free(n);
  }
  std::free(e);
}

// Removes dependent from entry; answers whether it was found.
bool remove_dependent(DepEntry *e, const char *dependent) {
  // pp addresses the link that leads to the node, so the first node is unlinked like any other.
  // One match is enough because orch_add_dep does not store a dependent twice in an entry.
  for (DepNode **pp = &e->dependents; *pp; pp = &(*pp)->next) {
    if (std::strcmp((*pp)->instance, dependent) == 0) {
      DepNode *n = *pp;
      *pp = n->next;
      std::free(n);
      return true;
    }
  }
  return false;
}

void drop_empty_entries() {
  // pp moves on only past an entry that stays. After a removal *pp already names the following
  // entry, and advancing again would skip it.
  for (DepEntry **pp = &g_deps; *pp;) {
    if (!(*pp)->dependents) {
      DepEntry *e = *pp;
      *pp = e->next;
      free_dep_entry(e);
    } else {
      pp = &(*pp)->next;
    }
  }
}

} // namespace

extern "C" {

Manager_s *OrchAllocate(const char *name) {
  Manager_s *mgr = alloc_named<Manager_s>(name);
  if (!mgr) OrchLog(2, "Couldn't allocate memory for manager(%s)\n", name ? name : "(null)");
  return mgr;
}

// Appends at the tail, so list order is registration order, which StartAllManagers follows. A null
// record, as CreateCoreOrch returns when memory runs out, answers 1 and leaves the list unchanged.
// After a refused duplicate the record is not linked and still belongs to the caller.
uint32_t OrchAddToList(Manager_s *mgr) {
  if (!mgr) return 1;
  Manager_s **pp = &g_managers;
  for (; *pp; pp = &(*pp)->next) {
    if (std::strcmp((*pp)->name, mgr->name) == 0) {
      OrchLog(3, "!!!!!!Manager name(%s) is duplicated\n", mgr->name);
      return 1;
    }
  }
  mgr->next = nullptr;
  *pp = mgr;
  return 0;
}

Manager_s *GetManagerList(void) { return g_managers; }

Manager_s *FindManager(const char *name) {
  if (name && std::strlen(name) < ORCH_NAME_SIZE) {
    for (Manager_s *m = g_managers; m; m = m->next)
      if (std::strcmp(m->name, name) == 0) return m;
  }
  OrchLog(3, "Couldn't find manager:%s\n", name ? name : "(null)");
  return nullptr;
}

Manager_s *FindManagerByInstId(const char *inst_name) {
  if (!inst_name) return nullptr;
  const char *dash = std::strchr(inst_name, '-');
  if (!dash) {
    OrchLog(3, "Couldn't resolve manager name from %s\n", inst_name);
    return nullptr;
  }
  char mgr_name[ORCH_NAME_SIZE];
  // A dash was found above, so a failure here means the part before it is too long; the log prints
  // just that part, by its length.
  if (!manager_part(inst_name, mgr_name)) {
    OrchLog(3, "Couldn't find manager:%.*s\n", static_cast<int>(dash - inst_name), inst_name);
    return nullptr;
  }
  return FindManager(mgr_name);
}

uint32_t GetInstNumOfOrch(const char *mgr_name) {
  Manager_s *mgr = FindManager(mgr_name);
  uint32_t n = 0;
  if (mgr)
    for (Instance_s *i = mgr->instances; i; i = i->next) n++;
  return n;
}

void OrchSetDebugLevel(const char *mgr_name, int level, int color) {
  (void)level;
  (void)color;
  FindManager(mgr_name);
}

void InstSetDebugLevel(const char *inst_name, int level, int color) {
  (void)level;
  (void)color;
  Instance_s *inst;
  FindInstanceById(inst_name, &inst);
}

Instance_s *AllocateInstance(const char *name) {
  Instance_s *inst = alloc_named<Instance_s>(name);
  if (!inst) OrchLog(2, "Cannot allocate memory for inst:%s\n", name ? name : "(null)");
  return inst;
}

void FreeInstance(Instance_s *inst) {
  if (!inst) return;
  std::free(inst->name);
  std::free(inst);
}

// Answers null for a name that already exists as well as for a bad name or an unknown manager, so
// null does not mean that the instance is absent. A new instance is only linked and marked
// INST_CREATED; ExecuteStartInst runs it.
Instance_s *CreateInstance(const char *name) {
  // Timers, events and requests name an instance in 32-byte fields.
  if (name && std::strlen(name) >= ORCH_NAME_SIZE) {
    OrchLog(3, "Instance name %.40s... is longer than %d characters\n", name, ORCH_NAME_SIZE - 1);
    return nullptr;
  }
  Manager_s *mgr = FindManagerByInstId(name);
  if (!mgr || OrchFindInstanceById(mgr, name)) return nullptr;
  Instance_s *inst = AllocateInstance(name);
  if (!inst) return nullptr;
  inst->state = INST_CREATED;
  OrchAddInstance(mgr, inst);
  return inst;
}

// Unlinks and frees the record only: no stop handler runs, and private_data and dependencies are
// not touched, so those must be settled beforehand. If name points at the instance's own name, it
// is invalid after this call.
uint32_t DeleteInstance(const char *name) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  OrchLog(7, "Deleting Instance(%s) from orch(%s)\n", name, mgr->name);
  OrchRemoveInstance(mgr, inst);
  FreeInstance(inst);
  return 0;
}

void OrchAddInstance(Manager_s *mgr, Instance_s *inst) {
  if (!mgr || !inst) return;
  Instance_s **pp = &mgr->instances;
  while (*pp) pp = &(*pp)->next;
  inst->next = nullptr;
  inst->manager = mgr;
  *pp = inst;
}

// Only unlinks; the record stays allocated and its owner must still pass it to FreeInstance.
void OrchRemoveInstance(Manager_s *mgr, Instance_s *inst) {
  if (!mgr || !inst) return;
  for (Instance_s **pp = &mgr->instances; *pp; pp = &(*pp)->next) {
    if (*pp == inst) {
      *pp = inst->next;
      inst->next = nullptr;
      inst->manager = nullptr;
      return;
    }
  }
}

Instance_s *OrchFindInstanceById(Manager_s *mgr, const char *name) {
  if (!mgr || !name) return nullptr;
  for (Instance_s *i = mgr->instances; i; i = i->next)
    if (std::strcmp(i->name, name) == 0) return i;
  return nullptr;
}

// On failure *out is set to null, and out itself may be null when only the code matters.
uint32_t FindInstanceById(const char *name, Instance_s **out) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (out) *out = inst;
  return rc;
}

uint32_t GetInstanceId(const char *name) {
  const char *dash = name ? std::strchr(name, '-') : nullptr;
  if (!dash) {
    OrchLog(3, "Couldn't parse instance Id from %s\n", name ? name : "(null)");
    return 0;
  }
  // Leading digits only: strtoul would also take blanks and a sign.
  if (!std::isdigit(static_cast<unsigned char>(dash[1]))) return 0;
  return static_cast<uint32_t>(std::strtoul(dash + 1, nullptr, 10));
}

void Orch_SetInst(const char *name) { copy_name(g_current, name); }
void Orch_SetCore(void) { copy_name(g_current, "core-0"); }
// Returns the shared buffer, which the next Orch_SetInst or Orch_SetCore overwrites; copy the name
// to keep it across a handler call.
const char *Orch_GetInst(void) { return g_current; }
void OrchSetRequester(const char *name) { copy_name(g_requester, name); }
const char *OrchGetRequester(void) { return g_requester; }

uint32_t ExecuteStartInst(const char *name) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  // The state is only checked here. Moving it on is the job of StartInst, as CoreStart does, and
  // without that a second start would not be refused.
  if (inst->state == INST_STARTING || inst->state == INST_RUNNING) return 3;
  if (!mgr->StartInst) return 4;
  OrchLog(7, "Starting instance %s\n", name);
  return as_current(name, [&] { return mgr->StartInst(mgr, inst); });
}

uint32_t ExecuteStopInst(const char *name) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  if (inst->state != INST_STARTING && inst->state != INST_RUNNING) return 3;
  if (!mgr->StopInst) return 4;
  // The check comes first: while others depend on this instance, the answer is 5 and nothing
  // changes. Once it may stop, orch_del_dep withdraws its own claims, so that the instances it
  // used can be stopped in turn.
  if (orch_check_dep(name)) return 5;
  orch_del_dep(name);
  OrchLog(7, "Stoping instance %s\n", name);
  return as_current(name, [&] { return mgr->StopInst(mgr, inst); });
}

uint32_t ExecuteQueryHandler(const char *name, UIKeyList_s *response, const char *key, const char *value) {
  return request_wrapper(name, response, key, value, &Manager_s::QueryHnd, false);
}

uint32_t ExecuteCommandHandler(const char *name, UIKeyList_s *response, const char *key, const char *value) {
  return request_wrapper(name, response, key, value, &Manager_s::CommandHnd, true);
}

uint32_t ExecuteGetHandler(const char *name, UIKeyList_s *response, const char *key, const char *value) {
  return config_wrapper(name, response, key, value, false);
}

uint32_t ExecuteSetHandler(const char *name, UIKeyList_s *response, const char *key, const char *value) {
  return config_wrapper(name, response, key, value, true);
}

uint32_t ExecuteReportHandler(const char *name, struct PCReport_s *report) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  if (rc) return rc;
  // Only an instance that was never started is refused. One that is stopping or stopped still gets
  // its reports.
  if (inst->state == INST_CREATED) return 3;
  if (!mgr->ReportHnd) {
    OrchLog(3, "There is no report handler of %s\n", name);
    return 4;
  }
  OrchLog(7, "Executing Report handler of %s\n", name);
  uint32_t r = as_current(name, [&] { return mgr->ReportHnd(mgr, inst, report); });
  if (r != 0 && report) {
    OrchLog(4, "Report handler of %s returned %d for %.511s:%.511s:%.511s\n", name, static_cast<int>(r),
            report->process, report->key, report->value);
  }
  return r;
}

uint32_t ExecutePreSelectHandler(const char *name, fd_set *read, fd_set *second, fd_set *third, int *highest,
                                 int *wait_ms) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = select_wrapper_state(&mgr, &inst, name);
  if (rc) return rc;
  if (!mgr->PreSelectHandler) {
    OrchLog(3, "There is no PreSelect handler of %s\n", name);
    return 4;
  }
  int32_t r = as_current(name, [&] { return mgr->PreSelectHandler(mgr, inst, read, second, third, highest, wait_ms); });
  if (r != 0) OrchLog(4, "PreSelect handler of %s returned %d \n", name, static_cast<int>(r));
  return static_cast<uint32_t>(r);
}

uint32_t ExecutePostSelectHandler(const char *name, fd_set *read, fd_set *second, fd_set *third) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = select_wrapper_state(&mgr, &inst, name);
  if (rc) return rc;
  if (!mgr->PostSelectHandler) {
    OrchLog(3, "There is no PostSelect handler of %s\n", name);
    return 4;
  }
  return static_cast<uint32_t>(
      as_current(name, [&] { return mgr->PostSelectHandler(mgr, inst, read, second, third); }));
}

int32_t ExecuteEventHandler(const char *name, struct Event_s *evt) {
  Manager_s *mgr;
  Instance_s *inst;
  uint32_t rc = lookup(name, &mgr, &inst);
  // Codes are negated here, so -1 and -2 come from the look-up, -3 means not running and -4 no
  // handler. A handler that runs out of memory gives a positive 1 through as_current.
  if (rc) return -static_cast<int32_t>(rc);
  if (!mgr->EventHnd) {
    OrchLog(3, "There is no event hnd: Event: orig=%s to=%s type=%d\n", evt ? evt->generator : "", name,
            evt ? static_cast<int>(evt->type) : 0);
    return -4;
  }
  if (inst->state != INST_RUNNING) {
    OrchLog(4, "Instance(%s) is not running(%d), cannot call event handler\n", name, static_cast<int>(inst->state));
    return -3;
  }
  return as_current(name, [&] { return mgr->EventHnd(mgr, inst, evt); });
}

void OrchSetInstanceLister(OrchInstanceLister_f lister) { g_lister = lister; }

uint32_t StartAllManagers(void) {
  static const char *const fixed[] = {"core-0",   "devmgr-0",  "cfgmgr-0", "tmrmgr-0",    "logger-0",
                                      "msgmgr-0", "product-0", "event-0",  "igmpproxy-0", "conn-0"};
  // These instances are created and started in this order before any InitHnd runs. CreateInstance
  // also answers null for one that exists, so such an instance is not started here.
  for (const char *name : fixed) {
    // A fixed instance whose manager is not registered (yet) is skipped.
    if (!CreateInstance(name)) continue;
    ExecuteStartInst(name);
  }
  for (Manager_s *m = g_managers; m; m = m->next) {
    if (m->InitHnd) m->InitHnd(m);
    if (!g_lister) continue;
    for (int i = 0;; i++) {
      char *child = g_lister(m->name, i);
      if (!child) break;
      CreateInstance(child);
      // The lister hands over a heap string, and CreateInstance keeps its own copy, so the string
      // is freed on each round. A null child ends that manager's listing.
      std::free(child);
    }
  }
  for (Manager_s *m = g_managers; m; m = m->next) {
    // Instances already starting or running, such as core-0, answer 3 and are left alone.
    // Instances that a start handler appends to this manager or a later one are still reached by
    // the walk.
    for (Instance_s *i = m->instances; i; i = i->next) ExecuteStartInst(i->name);
  }
  return 0;
}

uint32_t CallAllOrchPreSelect(fd_set *read, fd_set *second, fd_set *third, int *highest, int *wait_ms) {
  for (Manager_s *m = g_managers; m; m = m->next) {
    // Skipping the manager here avoids the wrapper's error line for a missing handler, which would
    // otherwise be logged for each instance on each call.
    if (!m->PreSelectHandler) continue;
    for (Instance_s *i = m->instances; i;) {
      // next is read before the call because the handler may unlink its own instance, and
      // OrchRemoveInstance clears the next pointer.
      Instance_s *next = i->next;
      ExecutePreSelectHandler(i->name, read, second, third, highest, wait_ms);
      i = next;
    }
  }
  return 0;
}

uint32_t CallAllOrchPostSelect(fd_set *read, fd_set *second, fd_set *third) {
  for (Manager_s *m = g_managers; m; m = m->next) {
    if (!m->PostSelectHandler) continue;
    for (Instance_s *i = m->instances; i;) {
      Instance_s *next = i->next;
      ExecutePostSelectHandler(i->name, read, second, third);
      i = next;
    }
  }
  return 0;
}

void OrchInstStopped(Instance_s *inst) {
  // The pointer is dropped without a free, so the manager must have released its private data
  // before calling this.
  inst->private_data = nullptr;
  inst->state = INST_STOPPED;
  EMgrSendEvent(EVT_INST_STOPPED, EVT_PRIORITY_NORMAL, inst->name, "devmgr-0", nullptr, 0);
}

uint32_t DecideDaemonRestart(Instance_s *inst) {
  if (!inst) return 0;
  // An instance that is stopping ends its stop here: state, private data, then the event to
  // devmgr-0. The answer 0 means no restart.
  if (inst->state == INST_STOPPING) {
    inst->state = INST_STOPPED;
    void *priv = inst->private_data;
    // Detached before the release, so the instance no longer points at the data while ReleaseHnd
    // runs. Without a ReleaseHnd the data goes to plain free and must then be a single heap block.
    inst->private_data = nullptr;
    if (priv && inst->manager && inst->manager->ReleaseHnd)
      inst->manager->ReleaseHnd(inst->manager, priv);
    else
      std::free(priv);
    EMgrSendEvent(EVT_INST_STOPPED, EVT_PRIORITY_NORMAL, inst->name, "devmgr-0", nullptr, 0);
    return 0;
  }
  // The instance stays up but its daemon was told to stop, so this exit was expected and needs no
  // restart. Any other daemon state leads to 1, restart.
  if (inst->daemon_state == DAEMON_STOPPING) {
    inst->daemon_state = DAEMON_STOPPED;
    return 0;
  }
  inst->daemon_state = DAEMON_STOPPED;
  return 1;
}

// Records that second depends on first. After orch_add_dep("conn-0", "route-1"),
// ExecuteStopInst("conn-0") answers 5 until route-1 is stopped or the pair is removed. Adding the
// same pair again changes nothing.
void orch_add_dep(const char *first, const char *second) {
  if (!first || !second) return;
  DepEntry *e = g_deps;
  while (e && std::strcmp(e->instance, first) != 0) e = e->next;
  if (!e) {
    e = static_cast<DepEntry *>(std::calloc(1, sizeof(DepEntry)));
    if (!e) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "orch_add_dep", __LINE__);
      return;
    }
    copy_name(e->instance, first);
    e->next = g_deps;
    g_deps = e;
  }
  for (DepNode *n = e->dependents; n; n = n->next)
    if (std::strcmp(n->instance, second) == 0) return;
  DepNode *n = static_cast<DepNode *>(std::calloc(1, sizeof(DepNode)));
  if (!n) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "orch_add_dep", __LINE__);
    // The entry may have been created just above and still be empty. Left in the list, it would
    // make orch_check_dep report a dependent that does not exist and block the stop.
    drop_empty_entries();
    return;
  }
  copy_name(n->instance, second);
  n->next = e->dependents;
  e->dependents = n;
}

int orch_check_dep(const char *name) {
  for (DepEntry *e = g_deps; e; e = e->next) {
    if (name && std::strcmp(e->instance, name) == 0) {
      OrchLog(7, "found a dependency: %s <-- %s\n", name, name);
      return 1;
    }
  }
  OrchLog(7, "dependency not exist: %s\n", name ? name : "(null)");
  return 0;
}

void orch_del_dep_atomic(const char *first, const char *second) {
  if (!first || !second) return;
  for (DepEntry *e = g_deps; e; e = e->next) {
    if (std::strcmp(e->instance, first) == 0) {
      // The clean-up may free e, so the function returns straight after it and does not read
      // e->next.
      if (remove_dependent(e, second)) drop_empty_entries();
      return;
    }
  }
}

void orch_del_dep(const char *name) {
  if (!name) return;
  // Removes name only where it is a dependent; an entry for name itself stays, since others may
  // still need it. Empty entries are dropped after the walk, so the loop does not step through
  // freed memory.
  for (DepEntry *e = g_deps; e; e = e->next) remove_dependent(e, name);
  drop_empty_entries();
}

void orch_print_deps(void) {
  std::printf("\nInstance Dependency Tree:");
  for (DepEntry *e = g_deps; e; e = e->next) {
    std::printf("[%s] \t", e->instance);
    for (DepNode *n = e->dependents; n; n = n->next) std::printf("-> %s\t", n->instance);
    std::printf("\n");
  }
  std::printf("\n");
}

static uint32_t CoreStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

static uint32_t CoreStop(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPED;
  return 0;
}

// Handler slots not set here stay null from the zero-filled record, so a query to a running core-0
// answers 4.
Manager_s *CreateCoreOrch(void) {
  Manager_s *mgr = OrchAllocate("core");
  if (!mgr) return nullptr;
  mgr->StartInst = CoreStart;
  mgr->StopInst = CoreStop;
  return mgr;
}

void RegistryResetForTests(void) {
  while (g_managers) {
    Manager_s *m = g_managers;
    g_managers = m->next;
    // Instances go before their manager, because the head of their list lives in the manager
    // record.
    while (m->instances) {
      Instance_s *i = m->instances;
      m->instances = i->next;
      FreeInstance(i);
    }
    std::free(m->name);
    std::free(m);
  }
  while (g_deps) {
    DepEntry *e = g_deps;
    g_deps = e->next;
    free_dep_entry(e);
  }
  g_lister = nullptr;
  Orch_SetCore();
  OrchSetRequester("");
}

} // extern "C"
