// Image headers from outside: the parser and the checker agree, and neither
// reads outside the data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fwimage.h"
#include "gw/be.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy so any read past the end is caught.
  std::vector<uint8_t> img(data, data + size);
  FwImage_s *image = nullptr;
  int parsed = fw_image_init_from_data(&image, img.data(), img.size());
  int verified = fw_image_verify(img.data(), img.size());
  if ((parsed == 0) != (verified != -1)) abort();
  if (parsed != 0) return 0;
  int used = 0;
  for (int i = 0; i < FW_SLOTS; i++) {
    const uint8_t *s = img.data() + 8 + FW_SLOT_LEN * i;
    if (gw_get_be32(s) == (uint32_t)i && gw_get_be32(s + 8) != 0) used++;
  }
  // A sound image keeps every used slot; the parser never keeps more.
  if (verified == 0 && image->list->count != used) abort();
  if (image->list->count > used) abort();
  for (int i = 0; !fw_list_eol(image->list, i); i++) {
    auto *sec = static_cast<FwImageBuffer_s *>(fw_list_get(image->list, i));
    if (fw_crc32(0, sec->buffer->data, sec->buffer->size) != sec->buffer->crc) abort();
  }
  fw_image_uninit(image);
  return 0;
}
