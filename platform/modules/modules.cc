// insmod and rmmod: stand-ins for the module tools. No module is ever loaded
// into this machine's kernel; each call is logged (/var/log/insmod.calls,
// /var/log/rmmod.calls) and answered as done. A module whose loading has an
// effect here (a /proc file of its own, the emulated radio) gets an entry in
// kLoadHooks, and one in kUnloadHooks when its removal undoes it.
//
//   insmod FILE [NAME=VALUE]...
//   rmmod NAME...
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "igmpsnoop_seam.h"
#include "weburl_seam.h"
#include "wlradio.h"

namespace {

struct LoadHook {
  const char *module;  // file name without folder and ".ko"
  int (*load)(int argc, char **argv);
};

// wl.ko name=IF: the emulated radio's interface IF (default wl0) appears.
int LoadWl(int argc, char **argv) {
  std::string ifname = "wl0";
  for (int i = 2; i < argc; i++)
    if (strncmp(argv[i], "name=", 5) == 0) ifname = argv[i] + 5;
  return wlradio::LoadDriver(ifname);
}

// ipt_weburl.ko: its control file appears under the root, the list empty.
int LoadWeburl(int, char **) { return weburl_seam_load() == 0 ? 0 : 1; }

// brsnoop.ko: its control file appears under the root with the defaults; a
// second load leaves the loaded module as it is.
int LoadBrsnoop(int, char **) {
  if (access(gw::path(igmpsnoop_seam_proc()).c_str(), F_OK) == 0) return 0;
  return igmpsnoop_seam_load() == 0 ? 0 : 1;
}

// Modules that do something here when loaded.
const LoadHook kLoadHooks[] = {
    {"wl", LoadWl}, {"ipt_weburl", LoadWeburl}, {"brsnoop", LoadBrsnoop}, {nullptr, nullptr}};

struct UnloadHook {
  const char *module;
  int (*unload)();
};

// Modules whose removal has an effect here: the control file goes.
const UnloadHook kUnloadHooks[] = {{"ipt_weburl", weburl_seam_unload}, {nullptr, nullptr}};

std::string ModuleName(const char *file) {
  std::string name = file;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  return name;
}

int Insmod(int argc, char **argv) {
  if (argc < 2 || !argv[1][0]) {
    fprintf(stderr, "Usage: insmod FILE [SYMBOL=VALUE]...\n");
    return 1;
  }
  std::string name = ModuleName(argv[1]);
  for (const LoadHook &h : kLoadHooks)
    if (h.module && name == h.module) return h.load(argc, argv);
  return 0;
}

int Rmmod(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: rmmod MODULE...\n");
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    std::string name = ModuleName(argv[i]);
    for (const UnloadHook &h : kUnloadHooks)
      if (h.module && name == h.module && h.unload() != 0) rc = 1;
  }
  return rc;
}

}  // namespace

#ifdef GW_RMMOD
constexpr bool kRmmod = true;
#else
constexpr bool kRmmod = false;
#endif

int main(int argc, char **argv) {
  const char *self = kRmmod ? "rmmod" : "insmod";
  gw_require_root(self);
  gw_call_log(self, argc, argv);
  return kRmmod ? Rmmod(argc, argv) : Insmod(argc, argv);
}
