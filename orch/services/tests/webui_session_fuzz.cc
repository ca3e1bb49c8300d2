// The two values httpd hands the web UI manager: a "create_session" login
// and a "check_session" cookie.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webui_orch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  WebLogin_s l;
  if (WebUISplitLogin(in.c_str(), &l) &&
      l.user.size() + l.password.size() + l.address.size() + l.port.size() + l.tail.size() + 4 > in.size())
    __builtin_trap();
  int index = WebUICookieIndex(in.c_str(), 1);
  if (index != 0 && index != -1 && index != -2 && index != -3) __builtin_trap();
  return 0;
}
