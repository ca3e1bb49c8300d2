// The TR-143 transport and diagnostics-state names, shared by xferdiag and
// orch's "tr143" manager.
#include "tr143_names.h"

#include <cstring>

// Converts transports and diagnostics states between numbers and exact, case-sensitive names; a
// null or unknown name becomes XFER_NONE or state 0.
extern "C" int string_to_transport(const char *s) {
  if (!s) return XFER_NONE;
  if (!strcmp(s, "HTTP")) return XFER_HTTP;
  if (!strcmp(s, "FTP")) return XFER_FTP;
  return XFER_NONE;
}

extern "C" const char *transport_to_string(int t) {
  return t == XFER_HTTP ? "HTTP" : t == XFER_FTP ? "FTP" : "Unkown";
}

namespace {
// A state's number is its index here, so reordering changes both conversions: 2 is Completed.
const char *const kNames[] = {
    "None", "Requested", "Completed", "Error_InitConnectionFailed", "Error_NoResponse",
    "Error_PasswordRequestFailed", "Error_LoginFailed", "Error_NoTransferMode", "Error_NoPASV",
    "Error_NoCWD", "Error_NoSTOR", "Error_NoTransferComplete"};
}  // namespace

extern "C" const char *diagnostics_to_string(int state) {
  if (state < 0 || state >= (int)(sizeof kNames / sizeof kNames[0])) return "DIAG_STATE_NONE";
  return kNames[state];
}

// 0 is also None, so callers cannot tell an unknown name from it.
extern "C" int string_to_diagnostics(const char *s) {
  for (size_t i = 0; s && i < sizeof kNames / sizeof kNames[0]; i++)
    if (!strcmp(s, kNames[i])) return (int)i;
  return 0;
}
