// Fuzzes the ASD archive reader: header check and entry walk over flash
// bytes; every entry handed out must lie inside the data and carry a name
// that is safe to use inside /var/asd when marked so.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gw/be.h"
#include "nvs_internal.h"

namespace {

struct Span {
  const uint8_t *begin, *end;
};

int check(void *ctx, const NvsAsdEntry_s *e) {
  const Span *s = static_cast<const Span *>(ctx);
  if (e->data < s->begin || e->data + e->size > s->end) abort();
  if (strlen(e->name) > ASD_NAME_LEN) abort();
  if (e->name_ok && (strchr(e->name, '/') || !strcmp(e->name, ".") || !strcmp(e->name, "..") ||
                     !e->name[0]))
    abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size < ASD_HEADER_LEN) return 0;
  AsdHeader_s h;
  nvs_asd_verify_header(data, &h);
  Span s{data + ASD_HEADER_LEN, data + size};
  nvs_asd_walk(data + ASD_HEADER_LEN, size - ASD_HEADER_LEN, gw_get_be16(data + 10), check, &s);
  return 0;
}
