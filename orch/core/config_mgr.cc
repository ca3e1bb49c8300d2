// The manager "cfgmgr" (instance "cfgmgr-0"): loads the configuration at
// start, runs the transactions of requesters, notifies watched changes,
// saves to the file and to flash, and edits node attributes.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nvs.h>

#include "backup.h"
#include "config.h"
#include "config_internal.h"
#include "event.h"
#include "gw/root.h"
#include "log.h"
#include "mainloop.h"
#include "orch.h"
#include "request.h"

namespace {

const char kSelf[] = "cfgmgr-0";

// StartAllManagers creates one instance per child of config/<manager>.
char *list_instance(const char *manager, int index) {
  std::string path = std::string("config/") + (manager ? manager : "");
  TreeNode_s *child = TreeFindChildWithIndex(TreeFindNode(ConfigGetRoot(), path.c_str()), index);
  return child && child->name ? strdup(child->name) : nullptr;
}

// --- change notification ----------------------------------------------------

void send_change(const char *instance, const std::string &path) {
  SettingsChange_s rec;
  std::memset(&rec, 0, sizeof rec);
  std::snprintf(rec.instance, sizeof rec.instance, "%s", instance);
  std::snprintf(rec.path, sizeof rec.path, "%s", path.c_str());
  EMgrSendEvent(EVT_SETTINGS_CHANGED, EVT_PRIORITY_NORMAL, kSelf, nullptr, &rec, sizeof rec);
}

// Walks the running element (old) and the transaction copy (new) together
// and reports every watched leaf whose text differs. Children are paired by
// name from a cursor that moves one step per pair, so lists of equally named
// entries pair up in order.
void notify_changes(const char *instance, const TreeNode_s *old_node, const TreeNode_s *new_node,
                    const std::string &prefix) {
  const char *name = old_node->name ? old_node->name : "";
  std::string path;
  if (!prefix.empty()) path = prefix + "/" + name;
  else if (std::strcmp(name, instance) != 0) path = name;

  if (old_node->child) {
    const TreeNode_s *cursor = new_node->child;
    for (const TreeNode_s *old_child = old_node->child; old_child && cursor; old_child = old_child->next) {
      for (const TreeNode_s *c = cursor; c; c = c->next) {
        if (c->name && old_child->name && std::strcmp(c->name, old_child->name) == 0) {
          notify_changes(instance, old_child, c, path);
          cursor = cursor->next;
          break;
        }
      }
    }
    return;
  }
  const char *noti = TreeGetAttrValue(const_cast<TreeNode_s *>(old_node), "noti");
  if (!noti || std::strcmp(noti, "0") == 0) return;
  const char *before = old_node->value ? old_node->value : "";
  const char *after = new_node->value ? new_node->value : "";
  if (std::strcmp(before, after) != 0) send_change(instance, path);
}

// --- transactions -----------------------------------------------------------

Instance_s *find(const char *name) {
  Instance_s *inst = nullptr;
  return FindInstanceById(name, &inst) == 0 ? inst : nullptr;
}

// An instance made by create_inst has no element until its first commit; its
// open copy (the manager's defaults) is then its only configuration.
bool copy_is_only_config(const Instance_s *inst) {
  return inst->transaction && inst->state == INST_CREATED && !ConfigFindInstance(inst->name);
}

uint32_t begin_transaction(const char *name) {
  Instance_s *inst = find(name);
  if (!inst) return 1;
  TreeNode_s *copy = ConfigReadInstance(name, "");
  if (!copy && copy_is_only_config(inst)) return 0;
  ConfigFree(inst->transaction);
  inst->transaction = copy;
  if (!copy) {
    OrchLog(3, "Couldn't read instance(%s) config\n", name);
    return 2;
  }
  return 0;
}

uint32_t end_transaction(const char *name) {
  Instance_s *inst = find(name);
  if (!inst) return 1;
  if (copy_is_only_config(inst)) return 0;
  ConfigFree(inst->transaction);
  inst->transaction = nullptr;
  return 0;
}

// Every save archives the whole configuration file in the ASD area beside
// the other files of /var/asd: a commit that makes it larger than any save
// could keep is refused, so that no answered commit is lost at the next
// start. One that does not make it larger goes through, so an oversized
// configuration can still be made smaller.
uint32_t check_saved_size(const char *what, const char *name, const TreeNode_s *copy) {
  long now = 0;
  long next = ConfigSavedSizeWith(name, copy, &now);
  long room = ConfigStoreRoom();
  if (next <= room || next <= now) return 0;
  OrchLog(3, "%s of %s refused: the configuration would be %ld bytes, a save stores at most %ld\n", what, name,
          next, room);
  RequestRefusal("the configuration would be too large to save");
  return COMM_STATUS_BAD_VALUE;
}

uint32_t commit(const char *name) {
  Instance_s *inst = find(name);
  if (!inst) {
    OrchLog(3, "Couldn't find instance %s\n", name ? name : "");
    return 1;
  }
  if (!inst->transaction) return 2;
  // Keys that only make sense together are judged here, whatever their
  // order in the transaction, so a refused whole never reaches the store.
  if (inst->manager && inst->manager->CommitCheck) {
    uint32_t refused = inst->manager->CommitCheck(inst->manager, inst, inst->transaction);
    if (refused != 0) return refused;
  }
  if (uint32_t refused = check_saved_size("Commit", name, inst->transaction)) return refused;
  TreeNode_s *current = ConfigFindInstance(name);
  // A created instance gets its element once; later commits replace it.
  if (inst->state == INST_CREATED && !current) {
    if (ConfigAddInstance(name, inst->transaction) != 0) {
      OrchLog(3, "Couldn't add new config for %s\n", name);
      return 3;
    }
    return 0;
  }
  if (current && !ConfigRequesterIsTr069() && current->name && inst->transaction->name &&
      std::strcmp(current->name, inst->transaction->name) == 0)
    notify_changes(name, current, inst->transaction, "");
  if (ConfigUpdateInstance(name, inst->transaction) != 0) {
    OrchLog(3, "Couldn't update config for %s\n", name);
    return 4;
  }
  return 0;
}

// --- attributes ---------------------------------------------------------------

bool attr_name_ok(const std::string &n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

void set_attr(TreeNode_s *node, const std::string &name, const std::string &value) {
  if (TreeAttr_s *a = TreeFindAttr(node, name.c_str())) {
    TreeSetAttrValue(a, value.c_str());
    return;
  }
  TreeAttr_s *a = TreeCreateAttr();
  if (!a || TreeSetAttrName(a, name.c_str()) || TreeSetAttrValue(a, value.c_str()) || TreeAddAttr(node, a))
    TreeDeleteAttr(a);
}

bool remove_attr(TreeNode_s *node, const char *name) {
  TreeAttr_s *a = TreeFindAttr(node, name);
  if (!a) return false;
  TreeRemoveAttr(node, a);
  TreeDeleteAttr(a);
  return true;
}

// Removes the attribute from every node below element (not the element).
void remove_attr_below(TreeNode_s *element, const char *name) {
  for (TreeNode_s *c = element ? element->child : nullptr; c; c = c->next) {
    remove_attr(c, name);
    remove_attr_below(c, name);
  }
}

bool split(const std::string &text, char sep, std::string &head, std::string &tail) {
  size_t at = text.find(sep);
  if (at == std::string::npos) return false;
  head = text.substr(0, at);
  tail = text.substr(at + 1);
  return true;
}

uint32_t bad_format() {
  OrchLog(3, "Illegal argument format\n");
  return 1;
}

// An attribute command's instance name and the rest of its value (path,
// blank, last part): the node at path in the instance's open copy, or in its
// running element when no transaction is open, and the running element's
// own node as second (the same node without a transaction). Attribute edits
// go to both separately so that they never carry another requester's
// pending changes into the running tree.
uint32_t attr_targets(const std::string &name, const std::string &rest, std::string &last, TreeNode_s **primary,
                      TreeNode_s **running) {
  Instance_s *inst = find(name.c_str());
  if (!inst) {
    OrchLog(3, "Couldn't find instance\n");
    return 2;
  }
  std::string path;
  if (!split(rest, ' ', path, last)) return bad_format();
  TreeNode_s *element = ConfigFindInstance(inst->name);
  TreeNode_s *base = inst->transaction ? inst->transaction : element;
  if (!base) {
    OrchLog(3, "Couldn't read instance(%s) config\n", inst->name);
    return 3;
  }
  *primary = TreeFindNode(base->child, path.c_str());
  if (!*primary) {
    OrchLog(3, "Couldn't find parameter (%s)\n", path.c_str());
    return 4;
  }
  *running = base == element ? *primary : (element ? TreeFindNode(element->child, path.c_str()) : nullptr);
  return 0;
}

// An attribute that would make the saved file larger than a save can keep
// is refused as such a commit is (check_saved_size): judged on a copy of
// the running element that has it.
uint32_t check_attribute_size(const std::string &name, const std::string &rest, const std::string &attr,
                              const std::string &attr_value) {
  std::string path, last;
  TreeNode_s *copy = ConfigReadInstance(name.c_str(), "");
  TreeNode_s *node = copy && split(rest, ' ', path, last) ? TreeFindNode(copy->child, path.c_str()) : nullptr;
  uint32_t refused = 0;
  if (node) {
    set_attr(node, attr, attr_value);
    refused = check_saved_size("Attribute", name.c_str(), copy);
  }
  ConfigFree(copy);
  return refused;
}

uint32_t add_attribute(const char *value) {
  std::string name, rest, assignment, attr, attr_value;
  if (!split(value ? value : "", ' ', name, rest)) return bad_format();
  TreeNode_s *primary = nullptr, *running = nullptr;
  if (uint32_t rc = attr_targets(name, rest, assignment, &primary, &running)) return rc;
  // The name must stay writable as XML, or every later save would fail.
  if (!split(assignment, '=', attr, attr_value) || !attr_name_ok(attr)) return bad_format();
  if (running) {
    if (uint32_t refused = check_attribute_size(name, rest, attr, attr_value)) return refused;
    set_attr(running, attr, attr_value);
  }
  if (primary != running) set_attr(primary, attr, attr_value);
  return 0;
}

uint32_t del_attribute(const char *value) {
  std::string text = value ? value : "";
  std::string name, rest, attr;
  if (!split(text, ' ', name, rest)) {
    for (Manager_s *m = GetManagerList(); m; m = m->next)
      for (Instance_s *i = m->instances; i; i = i->next) {
        remove_attr_below(i->transaction, text.c_str());
        remove_attr_below(ConfigFindInstance(i->name), text.c_str());
      }
    return 0;
  }
  TreeNode_s *primary = nullptr, *running = nullptr;
  if (uint32_t rc = attr_targets(name, rest, attr, &primary, &running)) return rc;
  if (!remove_attr(primary, attr.c_str())) {
    OrchLog(3, "Couldn't find attribute (%s)\n", attr.c_str());
    return 5;
  }
  if (running && running != primary) remove_attr(running, attr.c_str());
  return 0;
}

// --- save and factory defaults ------------------------------------------------

// The store of "save". Development builds on an emulated flash let a test
// make it fail once the file is written, as the emulation lets writes fail:
// a number in /flash/config.store.fail is answered instead of storing.
int store_config_file(const std::string &file) {
#ifndef GW_DEVICE
  if (gw_root()[0]) {
    if (FILE *f = std::fopen(gw::path("/flash/config.store.fail").c_str(), "r")) {
      int code = 0;
      bool got = std::fscanf(f, "%d", &code) == 1;
      std::fclose(f);
      if (got) return code;
    }
  }
#endif
  return __ConfigStore(file.c_str(), "Save", __LINE__);
}

// The file is written and read back first; the store's answer counts as
// success only when it is the whole image (header and file), since the flash
// library also answers small positive codes for failures.
uint32_t save(Instance_s *inst) {
  const char *file = static_cast<const char *>(inst->private_data);
  if (!file) file = gpcConfigFile;
  if (ConfigSaveToFile(file) != 0) {
    OrchLog(3, "Couldn't write %s\n", file);
    return static_cast<uint32_t>(-1);
  }
  const std::string real = ConfigFilePath(file);
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return static_cast<uint32_t>(-1);
  int rc = store_config_file(real);
  if (rc < 0 || static_cast<long long>(rc) < static_cast<long long>(st.st_size) + CFG_HEADER_LEN) {
    OrchLog(3, "Couldn't write %s to flash with error %d\n", file, rc);
    return static_cast<uint32_t>(rc < 0 ? rc : (rc > 0 ? -rc : -1));
  }
  bIsDefaultConfig = 0;
  return 0;
}

uint32_t factory_default() {
  std::printf("Restoring Factory Default Settings ...");
  std::fflush(stdout);
  ASDErase();
  return ConfigErase() < 0 ? 1 : 0;
}

// --- handlers -------------------------------------------------------------------

uint32_t ConfigStart(Manager_s *, Instance_s *inst) {
  std::free(inst->private_data);
  inst->private_data = strdup(gpcConfigFile);
  bool stored = ConfigLoad(ConfigFilePath(gpcConfigFile).c_str()) == 0 && ParseConfig(gpcConfigFile) == 0;
  if (!stored) {
    bIsDefaultConfig = 1;
    if (ParseConfig(CONFIG_FACTORY_FILE) != 0) {
      OrchLog(2, "No readable configuration, starting with an empty one\n");
      ConfigStartEmpty();
    }
  }
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t ConfigQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "version") == 0) {
    QueryAddToResponse(inst->name, response, key, "1.1");
    return 0;
  }
  if (std::strcmp(key, "isdefault") == 0) {
    QueryAddToResponse(inst->name, response, key, bIsDefaultConfig == 1 ? "true" : "false");
    return 0;
  }
  OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t ConfigCommand(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  uint32_t code = 0;
  if (BackupCommand(inst->name, response, key, value, &code)) return code;
  if (std::strcmp(key, "begin_transaction") == 0) return begin_transaction(value);
  if (std::strcmp(key, "end_transaction") == 0) return end_transaction(value);
  if (std::strcmp(key, "commit") == 0) return commit(value);
  if (std::strcmp(key, "save") == 0) return save(inst);
  if (std::strcmp(key, "factory_default") == 0) return factory_default();
  if (std::strcmp(key, "add_attribute") == 0) return add_attribute(value);
  if (std::strcmp(key, "del_attribute") == 0) return del_attribute(value);
  return RequestUnknownCommand(inst->name, key);
}

} // namespace

extern "C" Manager_s *CreateConfigOrch(void) {
  Manager_s *mgr = OrchAllocate("cfgmgr");
  if (!mgr) return nullptr;
  mgr->StartInst = ConfigStart;
  mgr->QueryHnd = ConfigQuery;
  mgr->CommandHnd = ConfigCommand;
  OrchSetInstanceLister(list_instance);
  return mgr;
}
