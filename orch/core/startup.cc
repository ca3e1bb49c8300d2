// Start-up of orch up to its main loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "event.h"
#include "exec.h"
#include "log.h"
#include "mainloop.h"
#include "orch.h"
#include "request.h"

#include "nvs.h"

// Brings the process up in a fixed order: child reaper, product check, message endpoint, ASDLoad,
// managers, then the event loop. Only a failed endpoint open ends it early, with 1; a missing
// PRODUCT_ID or a failed ASDLoad is reported and start-up goes on.
const char *gpcConfigFile = "/var/config.xml";

namespace {

void banner() { std::printf("\n\n\n****************************\n\n\n"); }

} // namespace

extern "C" int OrchStartup(int argc, char **argv, void (*register_extra)(void)) {
  InstallChildReaper();
  ExecTimesHeader();
  char *product = BSDGet("PRODUCT_ID");
  if (!product || !product[0]) {
    banner();
    std::printf(" Bootloader variable  PRODUCT_ID is not set");
    banner();
    std::fflush(stdout);
    const char *blink[] = {"ledctl", "blinkon", "power", nullptr};
    ExecTimedArgv("startup.cc", __LINE__, blink);
  }
  std::free(product);
  if (CommOpen(&giUIFileDesc, ORCH_ENDPOINT) != COMM_OK) {
    // Taken before the printf below, which may change errno.
    bool taken = errno == EADDRINUSE;
    std::printf("COULDN'T OPEN COMM SOCKET");
    if (taken) std::printf("\nThe name \"%s\" is taken: another orch runs on this root.\n", ORCH_ENDPOINT);
    std::fflush(stdout);
    return 1;
  }
  std::printf(ASDLoad() != 0 ? "AsdExtractConfig() failed." : "AsdExtractConfig() succeded.");
  std::fflush(stdout);
  Orch_SetCore();
  EMgrInitLib();
  RegisterAllManagers();
  if (register_extra) register_extra();
  // Set before the managers start, so the given path is in place by then; any other argument count
  // keeps the default.
  if (argc == 2) gpcConfigFile = argv[1];
  StartAllManagers();
  OrchLog(6, "Initialization completed");
  // The call does the work; its first zero result ends the loop.
  while (EMgrProcessNextEvent()) {
  }
  return 0;
}
