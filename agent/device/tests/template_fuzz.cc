// The descriptor templates of param.xml through the expansion.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "dev_common.h"

// The first four bytes become the indexes and the rest the template; a successful expansion longer
// than DEV_EXPAND_MAX traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  int locate[4];
  // Signed bytes give negative indexes too: 0xff becomes -1000003, 0x7f 127000381.
  for (int i = 0; i < 4; ++i) locate[i] = static_cast<int8_t>(data[i]) * 1000003;
  std::string tmpl(reinterpret_cast<const char *>(data + 4), size - 4);
  char out[DEV_EXPAND_MAX + 1];
  if (dev_expand_template(tmpl.c_str(), locate, out) == 0 && strlen(out) > DEV_EXPAND_MAX) __builtin_trap();
  return 0;
}
