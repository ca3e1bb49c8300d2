// Values of the cfgmgr and devmgr commands and queries come from requests:
// any text must be answered with a code, without a crash or a leak. The
// first byte picks the key, the rest is the value; queued commands run too.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config.h"
#include "devmgr.h"
#include "event.h"
#include "orch.h"
#include "request.h"

namespace {

// query chooses the handler: true sends the key to ExecuteQueryHandler, false to
// ExecuteCommandHandler.
struct Key {
  const char *instance, *key;
  bool query;
};

// Fourteen entries, indexed by the first input byte modulo their count: bytes 9 and 23 both give
// async_cmd. Inserting or moving an entry changes what a stored input means.
const Key kKeys[] = {
    {"cfgmgr-0", "begin_transaction", false}, {"cfgmgr-0", "end_transaction", false},
    {"cfgmgr-0", "commit", false},            {"cfgmgr-0", "add_attribute", false},
    {"cfgmgr-0", "del_attribute", false},     {"devmgr-0", "create_inst", false},
    {"devmgr-0", "delete_inst", false},       {"devmgr-0", "start_inst", false},
    {"devmgr-0", "stop_inst", false},         {"devmgr-0", "async_cmd", false},
    {"devmgr-0", "inst_list", true},          {"devmgr-0", "num_inst", true},
    {"devmgr-0", "check_dep", true},          {"cfgmgr-0", "isdefault", true},
};

// Empty until mkdtemp has succeeded, which keeps remove_root from running rm on no path.
std::string g_root;

void remove_root() {
  if (!g_root.empty()) std::system(("rm -rf '" + g_root + "'").c_str());
}

// The wan handlers only set the state, so its instances start and stop without a daemon.
uint32_t FuzzStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t FuzzStop(Manager_s *, Instance_s *inst) {
  inst->state = INST_STOPPED;
  return 0;
}

void setup() {
  // mkdtemp fills in the X's in place, hence a writable array.
  char tmpl[] = "/tmp/cfgfuzzXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  std::atexit(remove_root);
  mkdir((g_root + "/etc").c_str(), 0755);
  mkdir((g_root + "/var").c_str(), 0755);
  std::ofstream(g_root + "/etc/defaults.xml") << "<defaults><wan><settings><enabled noti=\"1\">0</enabled>"
                                                 "<name>w</name></settings></wan></defaults>";
  std::ofstream(g_root + "/etc/config.xml") << "<config><wan><wan-0><settings><enabled noti=\"1\">1</enabled>"
                                               "<name a=\"b\">x</name></settings></wan-0></wan></config>";
  // Set once the files exist and before the first orch call.
  setenv("GW_ROOT", g_root.c_str(), 1);
  OrchAddToList(CreateDeviceOrch());
  OrchAddToList(CreateConfigOrch());
  Manager_s *wan = OrchAllocate("wan");
  wan->StartInst = FuzzStart;
  wan->StopInst = FuzzStop;
  OrchAddToList(wan);
  for (const char *name : {"devmgr-0", "cfgmgr-0", "wan-0"}) {
    CreateInstance(name);
    ExecuteStartInst(name);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The initializer runs setup once, on the first input; nothing here resets orch between inputs.
  static bool ready = (setup(), true);
  (void)ready;
  // Without a first byte there is no key, and size - 1 below would wrap.
  if (size == 0) return 0;
  const Key &k = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
  std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
  // The handlers get a C string, so the value ends at the first NUL; without one, find gives npos
  // and substr keeps it all.
  value = value.substr(0, value.find('\0'));
  // Commands that reach flash or the whole tree stay out of queued commands.
  if (k.key == std::string("async_cmd") &&
      (value.find("save") != std::string::npos || value.find("factory") != std::string::npos))
    return 0;
  UIKeyList_s answer = {nullptr, nullptr};
  if (k.query)
    ExecuteQueryHandler(k.instance, &answer, k.key, value.c_str());
  else
    ExecuteCommandHandler(k.instance, &answer, k.key, value.c_str());
  UIUtilsFreeKeys(&answer);
  // Runs what this input queued, so that a crash there is not blamed on the next input.
  while (EMgrProcessNextEvent()) {
  }
  return 0;
}
