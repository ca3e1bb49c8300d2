// Fuzzes the configuration image check over flash or backup-file bytes: an
// image is accepted only with a sound header, a length that is exactly the
// rest of the bytes and a matching data checksum.
#include <stdint.h>
#include <stdlib.h>

#include "gw/be.h"
#include "nvs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ConfigHeader_s h;
  if (size >= CFG_HEADER_LEN && nvs_config_header_ok(data, &h)) {
    if (h.magic != CFG_MAGIC || h.length != gw_get_be32(data + 4)) abort();
  }
  if (nvs_config_image_ok(data, size, &h)) {
    if ((size_t)h.length + CFG_HEADER_LEN != size) abort();
    if (CalcCksum(data + CFG_HEADER_LEN, h.length) != h.dataCksum) abort();
  }
  return 0;
}
