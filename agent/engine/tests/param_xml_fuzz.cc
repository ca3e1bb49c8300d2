// The param.xml reader over any bytes: the extraction, the parse, the tree
// and the role names; everything built is freed again.
#include <stddef.h>
#include <stdint.h>

#include "logger.h"
#include "TRF_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  def_level = 0;  // no messages
  load_param_xml(reinterpret_cast<const char *>(data), size);
  free_object_tree();
  return 0;
}
