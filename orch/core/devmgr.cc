// The manager "devmgr" (instance "devmgr-0").
#include "devmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config.h"
#include "config_internal.h"
#include "event.h"
#include "gw/root.h"
#include "log.h"
#include "orch.h"
#include "request.h"
#include "xmltree.h"

namespace {

// CreateDeviceOrch installs four handlers, and DevStart loads the defaults tree that create_inst
// later copies from. DevQuery and DevCommand pick a helper by key, and the helpers report through
// a return code and, where there is text to give, the response list. Two jobs span more than one
// turn of the loop: deleting a stopping instance and running a queued command. For these a flag or
// an event is left behind, and DevEvent finishes the work.
const char kSelf[] = "devmgr-0";

struct DevMgrPrivate {
  TreeNode_s *defaults; // root of /etc/defaults.xml, kept for the process's life
};

// Gives null before DevStart has set private_data and after DevMgrResetForTests has cleared it.
TreeNode_s *defaults_root(Instance_s *inst) {
  auto *priv = static_cast<DevMgrPrivate *>(inst->private_data);
  return priv ? priv->defaults : nullptr;
}

// Broadcasts the change to subscribers, except when the current configuration request comes from
// TR-069. The record is cleared first because all of its bytes are sent, including those after the
// name.
void send_instance_op(uint32_t op, const char *name) {
  if (ConfigRequesterIsTr069()) return;
  InstanceOp_s rec;
  std::memset(&rec, 0, sizeof rec);
  rec.op = op;
  std::snprintf(rec.instance, sizeof rec.instance, "%s", name);
  EMgrSendEvent(EVT_INSTANCE_OP, EVT_PRIORITY_NORMAL, kSelf, nullptr, &rec, sizeof rec);
}

// Deletes the instance record together with its open transaction copy.
void drop_instance(Instance_s *inst) {
  // The copy is released while the record holding its pointer still exists. Callers must not use
  // inst after this function returns.
  ConfigFree(inst->transaction);
  inst->transaction = nullptr;
  DeleteInstance(inst->name);
}

// --- queries ------------------------------------------------------------------

uint32_t list_instances(Instance_s *self, UIKeyList_s *response, const char *manager, bool count_only) {
  Manager_s *mgr = FindManager(manager ? manager : "");
  if (!mgr) return 1;
  int n = 0;
  for (Instance_s *i = mgr->instances; i; i = i->next, n++) {
    if (count_only) continue;
    // The number is the position in the list, not the one in the instance name: if "x-3" is the
    // first entry of manager "x", its key is "x.inst0".
    std::string key = std::string(mgr->name) + ".inst" + std::to_string(n);
    QueryAddToResponse(self->name, response, key.c_str(), i->name);
  }
  if (count_only) QueryAddToResponse(self->name, response, "num_inst", std::to_string(n).c_str());
  return 0;
}

uint32_t DevQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "inst_list") == 0) return list_instances(inst, response, value, false);
  if (std::strcmp(key, "num_inst") == 0) return list_instances(inst, response, value, true);
  if (std::strcmp(key, "orch_list") == 0) {
    // Managers are numbered from 1, so the first key is "orch1", while inst_list counts from 0.
    int n = 1;
    for (Manager_s *m = GetManagerList(); m; m = m->next, n++)
      QueryAddToResponse(inst->name, response, ("orch" + std::to_string(n)).c_str(), m->name);
    return 0;
  }
  if (std::strcmp(key, "check_dep") == 0) {
    const char *name = value ? value : "";
    QueryAddToResponse(inst->name, response, (std::string("check_dep.") + name).c_str(),
                       orch_check_dep(name) ? "1" : "0");
    return 0;
  }
  if (std::strcmp(key, "deps") == 0) {
    // The dependencies go to standard output and not into the response; the flush makes them
    // appear at once even when output is buffered.
    orch_print_deps();
    std::fflush(stdout);
    return 0;
  }
  OrchLog(4, "Query-%s: Unsupported query %s\n", inst->name, key);
  return 1;
}

// --- commands -----------------------------------------------------------------

uint32_t create_inst(Instance_s *self, UIKeyList_s *response, const char *manager) {
  Manager_s *mgr = FindManager(manager ? manager : "");
  if (!mgr) return 1;
  Instance_s *inst = nullptr;
  // Takes the first number for which CreateInstance returns a record. If "x-0" and "x-1" are
  // refused, the new instance is "x-2". When all DEVMGR_MAX_INSTANCES numbers fail, the result is
  // 3.
  for (int n = 0; n < DEVMGR_MAX_INSTANCES && !inst; n++)
    inst = CreateInstance((std::string(mgr->name) + "-" + std::to_string(n)).c_str());
  if (!inst) return 3;

  TreeNode_s *defaults = TreeFindNode(defaults_root(self), (std::string("defaults/") + mgr->name).c_str());
  if (!defaults) OrchLog(3, "Couldn't find default values for %s\n", inst->name);
  TreeNode_s *copy = TreeCopyNode(defaults);
  // The defaults are stored under the manager's name, so the copy has to be renamed to the
  // instance. On failure the copy is not yet attached to inst, which is why it is freed separately
  // before the new record is dropped.
  if (!copy || TreeSetNodeName(copy, inst->name) != 0) {
    OrchLog(3, "Couldn't load default values of %s... deleting...\n", inst->name);
    ConfigFree(copy);
    drop_instance(inst);
    return 2;
  }
  // From here the instance owns the copy, and drop_instance will free it.
  inst->transaction = copy;
  send_instance_op(INSTANCE_OP_CREATED, inst->name);
  QueryAddToResponse(self->name, response, (std::string("create_inst.") + mgr->name).c_str(), inst->name);
  return 0;
}

uint32_t delete_inst(const char *name) {
  Instance_s *inst = nullptr;
  if (FindInstanceById(name, &inst) != 0) return 1;
  // An instance that is starting or running has to be stopped first; the request is refused with 2
  // and nothing is changed.
  if (inst->state == INST_STARTING || inst->state == INST_RUNNING) return 2;
  std::string keep = inst->name; // the record may be gone below
  ConfigDeleteInstance(inst->name);
  if (inst->state == INST_STOPPING) {
    // The instance's EVT_INST_STOPPED completes the deletion; its copy is
    // of no use any more (get and set are refused from now on).
    inst->delete_pending = 1;
    ConfigFree(inst->transaction);
    inst->transaction = nullptr;
  } else {
    drop_instance(inst);
  }
  // Sent in both branches, so for a stopping instance subscribers may hear of the deletion before
  // the record is gone.
  send_instance_op(INSTANCE_OP_DELETED, keep.c_str());
  return 0;
}

// "instance:key" or "instance:key:value" queued as EVT_ASYNC_CMD to run on a
// later turn of the main loop. A part longer than its field is refused
// rather than cut, since a cut name or value would run a different command.
uint32_t async_cmd(const char *value) try {
  std::string text = value ? value : "";
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    OrchLog(3, "Invalid parameter format\n");
    return 2;
  }
  // Only the first two colons separate parts, and later ones belong to the value: "x-0:set:a:b"
  // gives instance "x-0", key "set" and value "a:b". With a single colon the value stays empty.
  std::string instance = text.substr(0, colon), rest = text.substr(colon + 1), key = rest, val;
  size_t second = rest.find(':');
  if (second != std::string::npos) {
    key = rest.substr(0, second);
    val = rest.substr(second + 1);
  }
  AsyncCmd_s rec;
  std::memset(&rec, 0, sizeof rec);
  // Using >= keeps one byte for the terminator, so a 32-byte field takes at most 31 characters.
  // The copies below write no terminator themselves and rely on the cleared record.
  if (instance.size() >= sizeof rec.instance || key.size() >= sizeof rec.key || val.size() >= sizeof rec.value) {
    OrchLog(3, "Invalid parameter format\n");
    return 2;
  }
  std::memcpy(rec.instance, instance.data(), instance.size());
  std::memcpy(rec.key, key.data(), key.size());
  std::memcpy(rec.value, val.data(), val.size());
  // Directed to devmgr itself, so DevEvent receives it. A 0 means the command was queued, not that
  // it has run.
  return EMgrSendEvent(EVT_ASYNC_CMD, EVT_PRIORITY_NORMAL, kSelf, kSelf, &rec, sizeof rec) == 0 ? 0 : 1;
} catch (const std::bad_alloc &) {
  // Catches a failed allocation in the string handling above, so no exception leaves the command
  // handler.
  OrchLog(3, "strdup return NULL\n");
  return 1;
}

// Only create_inst gets the response list, as it must report the name it chose; the other commands
// answer by return code alone.
uint32_t DevCommand(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "create_inst") == 0) return create_inst(inst, response, value);
  if (std::strcmp(key, "delete_inst") == 0) return delete_inst(value);
  if (std::strcmp(key, "start_inst") == 0) return ExecuteStartInst(value);
  if (std::strcmp(key, "stop_inst") == 0) return ExecuteStopInst(value);
  if (std::strcmp(key, "async_cmd") == 0) return async_cmd(value);
  return RequestUnknownCommand(inst->name, key);
}

// --- events and start ---------------------------------------------------------

int32_t DevEvent(Manager_s *, Instance_s *, Event_s *evt) {
  if (evt->type == EVT_INST_STOPPED) {
    Instance_s *stopped = nullptr;
    // The generator names the instance that stopped. Without delete_pending it was merely stopped,
    // and its record stays for a later start.
    if (FindInstanceById(evt->generator, &stopped) == 0 && stopped->delete_pending) drop_instance(stopped);
    return 0;
  }
  if (evt->type == EVT_ASYNC_CMD) {
    // A payload shorter than the record is ignored, since the copy below reads the full size.
    if (!evt->data || evt->size < sizeof(AsyncCmd_s)) return 0;
    AsyncCmd_s rec;
    std::memcpy(&rec, evt->data, sizeof rec);
    // The terminators are forced because the event's bytes need not have come from async_cmd,
    // which ensures them itself.
    rec.instance[sizeof rec.instance - 1] = '\0';
    rec.key[sizeof rec.key - 1] = '\0';
    rec.value[sizeof rec.value - 1] = '\0';
    // The command's result is dropped; the requester already had its answer when the event was
    // queued.
    ExecuteCommandHandler(rec.instance, nullptr, rec.key, rec.value);
    return 0;
  }
  return 1;
}

// A failure here ends the whole process, with exit code 1, 2 or 3 telling the parser, file and
// memory cases apart. On success the state becomes INST_RUNNING only after the defaults are in
// place.
uint32_t DevStart(Manager_s *, Instance_s *inst) {
  XMLParser_s *parser = XMLCreateParser();
  if (!parser) {
    OrchLog(3, "Couldn't create XML parser\n");
    std::exit(1);
  }
  if (XMLParseFile(parser, gw::path(DEVMGR_DEFAULTS_FILE).c_str()) != XML_OK) {
    OrchLog(3, "Couldn't parse default configuration file: %s\n", DEVMGR_DEFAULTS_FILE);
    XMLDeleteParser(parser);
    std::exit(2);
  }
  auto *priv = static_cast<DevMgrPrivate *>(std::calloc(1, sizeof(DevMgrPrivate)));
  if (!priv) {
    OrchLog(3, "Couldn't allocate private data for %s\n", inst->name);
    XMLDeleteParser(parser);
    std::exit(3);
  }
  // Ownership of the tree moves from the parser to priv. The parser's root is cleared before the
  // parser is deleted so that the tree outlives it.
  priv->defaults = parser->root;
  parser->root = nullptr;
  XMLDeleteParser(parser);
  inst->private_data = priv;
  inst->state = INST_RUNNING;
  return 0;
}

} // namespace

extern "C" Manager_s *CreateDeviceOrch(void) {
  Manager_s *mgr = OrchAllocate("devmgr");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", __func__, __LINE__);
    return nullptr;
  }
  mgr->StartInst = DevStart;
  mgr->EventHnd = DevEvent;
  mgr->QueryHnd = DevQuery;
  mgr->CommandHnd = DevCommand;
  return mgr;
}

extern "C" void DevMgrResetForTests(void) {
  Instance_s *inst = nullptr;
  if (FindInstanceById(kSelf, &inst) != 0 || !inst->private_data) return;
  // The tree goes before the structure that points to it. Clearing private_data afterwards makes a
  // second call return early.
  TreeDeleteNode(defaults_root(inst));
  std::free(inst->private_data);
  inst->private_data = nullptr;
}
