// Firmware image toolkit: CRC-32, byte buffers, the ordered list, and the
// image object with its parser, checker and file writer.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootenv_core.h"
#include "fwimage.h"
#include "gw/be.h"
#include "gw/root.h"

namespace {

// Allocation failures of a section leave a trace on the console, which is
// opened once and kept for the life of the process.
void console_say(const char *text) {
  // The lambda runs on the first call only, so a console that could not be opened then is not
  // tried again and later messages go to stderr.
  static FILE *console = [] {
    char p[PATH_MAX];
    return gw_path(p, sizeof p, "/dev/console") ? fopen(p, "w") : nullptr;
  }();
  FILE *f = console ? console : stderr;
  fputs(text, f);
  fflush(f);
}

// One header slot as stored.
struct Slot {
  uint32_t type, offset, length, crc;
};

// The caller must have checked that the image holds at least FW_HEADER_LEN bytes, since nothing is
// bounded here. The first 8 bytes are the magic and version, and the slots follow as big-endian
// words.
Slot slot_at(const uint8_t *img, int i) {
  const uint8_t *p = img + 8 + FW_SLOT_LEN * i;
  return {gw_get_be32(p), gw_get_be32(p + 4), gw_get_be32(p + 8), gw_get_be32(p + 12)};
}

bool slot_empty(const Slot &s) { return s.type == FW_SLOT_EMPTY || s.length == 0; }

// The section's bytes lie inside an image of size bytes (no wrap-around).
bool slot_inside(const Slot &s, size_t size) {
  // The sum is done in 64 bits. With offset 0xFFFFFFFF and length 2, a 32-bit sum would wrap to 1
  // and pass as inside.
  return (uint64_t)FW_HEADER_LEN + s.offset + s.length <= (uint64_t)size;
}

}  // namespace

extern "C" {

// The boot environment's slots use the same CRC-32: one implementation.
uint32_t fw_crc32(uint32_t crc, const void *data, size_t length) {
  return bootenv_crc32(crc, data, length);
}

const char *fw_type_name(uint32_t type) {
  static const char *const names[FW_SLOTS] = {"bootloader",    "rootfs",         "kernel",
                                              "config",        "asd",            "bsd",
                                              "preinstall bl", "postinstall bl", "reserve1",
                                              "reserve2"};
  // The type comes straight from image data in some callers, so it is bounded before it indexes
  // the table.
  return type < FW_SLOTS ? names[type] : "unknown";
}

// ---- buffers ----

int fw_buffer_init(FwBuffer_s **out, uint32_t size) {
  *out = static_cast<FwBuffer_s *>(calloc(1, sizeof(FwBuffer_s)));
  if (!*out) return -1;
  (*out)->size = size;
  return 0;
}

// The bytes are borrowed, not copied: own stays null, so fw_buffer_uninit leaves them alone, and
// the caller must keep them alive as long as the buffer.
int fw_buffer_init_from_data(FwBuffer_s **out, uint32_t size, const void *data) {
  if (fw_buffer_init(out, size) != 0) return -1;
  (*out)->data = static_cast<uint8_t *>(const_cast<void *>(data));
  (*out)->crc = fw_crc32(0, data, size);
  return 0;
}

int fw_buffer_init_from_file(FwBuffer_s **out, const char *path) {
  *out = nullptr;
  struct stat st;
  // Sizes are held in 32 bits, so a larger file is refused before the casts below could cut its
  // length.
  if (access(path, R_OK) != 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      (uint64_t)st.st_size > UINT32_MAX)
    return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  FwBuffer_s *b = nullptr;
  // malloc(0) may return null, which would look like a failure, so an empty file gets one byte.
  uint8_t *mem = static_cast<uint8_t *>(malloc(st.st_size ? (size_t)st.st_size : 1));
  bool ok = mem && fw_buffer_init(&b, (uint32_t)st.st_size) == 0 &&
            read(fd, mem, (size_t)st.st_size) == (ssize_t)st.st_size;
  close(fd);
  if (!ok) {
    free(mem);
    free(b);
    return -1;
  }
  // Setting own hands the memory to the buffer, which fw_buffer_uninit will then free.
  b->data = b->own = mem;
  b->crc = fw_crc32(0, mem, b->size);
  *out = b;
  return 0;
}

int fw_buffer_uninit(FwBuffer_s *b) {
  if (!b) return -1;
  free(b->own);
  free(b);
  return 0;
}

// ---- list ----

int fw_list_init(FwList_s **out) {
  *out = static_cast<FwList_s *>(calloc(1, sizeof(FwList_s)));
  return *out ? 0 : -1;
}

// Frees the nodes but not the items they point to. Whoever owns the items must free them first,
// while the list can still reach them.
int fw_list_uninit(FwList_s *l) {
  if (!l) return -1;
  for (FwListNode_s *n = l->first; n;) {
    FwListNode_s *next = n->next;
    free(n);
    n = next;
  }
  free(l);
  return 0;
}

// A null list counts as ended, so index loops and the get and remove calls need no null check of
// their own.
int fw_list_eol(const FwList_s *l, int index) { return !l || index < 0 || index >= l->count; }

void *fw_list_get(const FwList_s *l, int index) {
  if (fw_list_eol(l, index)) return nullptr;
  FwListNode_s *n = l->first;
  while (index-- > 0) n = n->next;
  return n->item;
}

// Inserts before the node now at position; a negative or too large position appends. With three
// items, position 1 moves the old items 1 and 2 up and returns 4. Success is the new count, so
// callers test for a negative result.
int fw_list_add(FwList_s *l, void *item, int position) {
  if (!l) return -1;
  FwListNode_s *node = static_cast<FwListNode_s *>(calloc(1, sizeof(FwListNode_s)));
  if (!node) return -1;
  node->item = item;
  if (position < 0 || position > l->count) position = l->count;
  // Walking the links rather than the nodes makes insertion at the head the same case as anywhere
  // else.
  FwListNode_s **link = &l->first;
  while (position-- > 0) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return ++l->count;
}

// Returns the count left, so 0 means the list is now empty and -1 means a bad index. The item
// itself is not freed.
int fw_list_remove(FwList_s *l, int index) {
  if (fw_list_eol(l, index)) return -1;
  FwListNode_s **link = &l->first;
  while (index-- > 0) link = &(*link)->next;
  FwListNode_s *gone = *link;
  *link = gone->next;
  free(gone);
  return --l->count;
}

// ---- images ----

int fw_image_buffer_init_from_data(FwImageBuffer_s **out, uint32_t type, const void *data,
                                   uint32_t size) {
  FwImageBuffer_s *s = static_cast<FwImageBuffer_s *>(calloc(1, sizeof(FwImageBuffer_s)));
  *out = nullptr;
  if (!s) {
    console_say("i == NULL\n");
    return -1;
  }
  // This also computes the section's CRC, which the parser compares with the slot and the writer
  // stores. The section's bytes stay borrowed from the caller.
  if (fw_buffer_init_from_data(&s->buffer, size, data) != 0) {
    console_say("err1\n");
    free(s);
    return -1;
  }
  s->type = type;
  *out = s;
  return 0;
}

int fw_image_buffer_uninit(FwImageBuffer_s *s) {
  if (!s) return -1;
  fw_buffer_uninit(s->buffer);
  free(s);
  return 0;
}

int fw_image_init(FwImage_s **out, uint32_t magic, uint32_t version) {
  FwImage_s *img = static_cast<FwImage_s *>(calloc(1, sizeof(FwImage_s)));
  *out = nullptr;
  if (!img) return -1;
  if (fw_list_init(&img->list) != 0) {
    free(img);
    return -1;
  }
  img->magic = magic;
  img->version = version;
  *out = img;
  return 0;
}

// On success the image owns the section and fw_image_uninit frees it; on failure it stays with the
// caller. Two sections of one type are accepted here and refused only by fw_image_write_file.
int fw_image_add_buffer(FwImage_s *img, FwImageBuffer_s *s) {
  if (!img || !s) return -1;
  return fw_list_add(img->list, s, -1);
}

// Keeps the sections that pass and silently drops the others, so success can mean an image with no
// sections; fw_image_verify is the strict check. Sections point into data, which must outlive the
// image.
int fw_image_init_from_data(FwImage_s **out, const void *data, size_t size) {
  const uint8_t *img = static_cast<const uint8_t *>(data);
  *out = nullptr;
  if (!img || size < FW_HEADER_LEN || gw_get_be32(img) != FW_IMAGE_MAGIC) return -1;
  FwImage_s *image;
  if (fw_image_init(&image, gw_get_be32(img), gw_get_be32(img + 4)) != 0) return -1;
  for (int i = 0; i < FW_SLOTS; i++) {
    Slot s = slot_at(img, i);
    // The range check must come before the CRC is computed, as that reads all the section's bytes.
    if (slot_empty(s) || s.type != (uint32_t)i || !slot_inside(s, size)) continue;
    const uint8_t *bytes = img + FW_HEADER_LEN + s.offset;
    FwImageBuffer_s *sec;
    if (fw_image_buffer_init_from_data(&sec, s.type, bytes, s.length) != 0) {
      fw_image_uninit(image);
      return -1;
    }
    if (sec->buffer->crc != s.crc) {
      fw_image_buffer_uninit(sec);
      continue;
    }
    // A section that could not be added is not on the list yet, so it is freed apart from the
    // image.
    if (fw_image_add_buffer(image, sec) < 0) {
      fw_image_buffer_uninit(sec);
      fw_image_uninit(image);
      return -1;
    }
  }
  *out = image;
  return 0;
}

int fw_image_uninit(FwImage_s *img) {
  if (!img) return -1;
  // Sections go first, because the list is the only way to reach them.
  for (int i = 0; !fw_list_eol(img->list, i); i++)
    fw_image_buffer_uninit(static_cast<FwImageBuffer_s *>(fw_list_get(img->list, i)));
  fw_list_uninit(img->list);
  free(img);
  return 0;
}

// Returns -1 for a bad header, -3 for a section outside the image and -2 for a CRC mismatch,
// stopping at the first slot that fails.
int fw_image_verify(const void *image, size_t size) {
  const uint8_t *img = static_cast<const uint8_t *>(image);
  if (!img || size < FW_HEADER_LEN || gw_get_be32(img) != FW_IMAGE_MAGIC) return -1;
  for (int i = 0; i < FW_SLOTS; i++) {
    Slot s = slot_at(img, i);
    // A slot naming another type is unused, as the parser leaves it out.
    if (slot_empty(s) || s.type != (uint32_t)i) continue;
    if (!slot_inside(s, size)) return -3;
    if (fw_crc32(0, img + FW_HEADER_LEN + s.offset, s.length) != s.crc) return -2;
  }
  return 0;
}

int fw_image_dump(const FwImage_s *img) {
  if (!img) return -1;
  printf("\nFirmware Image Header;\n\n");
  printf("magic  : 0x%08x (%010u)\n", img->magic, img->magic);
  printf("version: 0x%08x (%010u)\n", img->version, img->version);
  printf("\n");
  // Offsets are not kept in the sections. They are summed in list order, which is the layout
  // fw_image_write_file would give, and can differ from those in the image that was parsed.
  uint32_t offset = 0;
  for (int i = 0; !fw_list_eol(img->list, i); i++) {
    auto *s = static_cast<const FwImageBuffer_s *>(fw_list_get(img->list, i));
    printf("type   : 0x%08x (%s)\n", s->type, fw_type_name(s->type));
    printf("offset : 0x%08x (%d)\n", offset, (int)offset);
    printf("length : 0x%08x (%d)\n", s->buffer->size, (int)s->buffer->size);
    printf("crc    : 0x%08x\n", s->buffer->crc);
    printf("\n");
    offset += s->buffer->size;
  }
  return 0;
}

// Slots are placed by type, data by list order. A 100-byte section of type 1 followed by a 50-byte
// one of type 0 gives slot 1 offset 0 and slot 0 offset 100. Offsets count from the end of the
// header.
int fw_image_write_file(const FwImage_s *img, const char *path) {
  if (!img || !path) return -1;
  uint8_t hdr[FW_HEADER_LEN];
  gw_put_be32(hdr, img->magic);
  gw_put_be32(hdr + 4, img->version);
  for (int i = 0; i < FW_SLOTS; i++) {
    uint8_t *p = hdr + 8 + FW_SLOT_LEN * i;
    gw_put_be32(p, FW_SLOT_EMPTY);
    memset(p + 4, 0, 12);
  }
  uint64_t offset = 0;
  bool used[FW_SLOTS] = {};
  for (int i = 0; !fw_list_eol(img->list, i); i++) {
    auto *s = static_cast<const FwImageBuffer_s *>(fw_list_get(img->list, i));
    // One section per type, and the offsets must stay within 32 bits.
    if (s->type >= FW_SLOTS || used[s->type] || offset + s->buffer->size > UINT32_MAX) return -1;
    used[s->type] = true;
    uint8_t *p = hdr + 8 + FW_SLOT_LEN * s->type;
    gw_put_be32(p, s->type);
    gw_put_be32(p + 4, (uint32_t)offset);
    gw_put_be32(p + 8, s->buffer->size);
    gw_put_be32(p + 12, s->buffer->crc);
    offset += s->buffer->size;
  }
  // Opening truncates the file, so it waits until the whole list has been checked; a refused image
  // leaves an existing file as it was.
  FILE *f = fopen(path, "w+");
  if (!f) return -1;
  bool ok = fwrite(hdr, 1, sizeof hdr, f) == sizeof hdr;
  for (int i = 0; ok && !fw_list_eol(img->list, i); i++) {
    auto *s = static_cast<const FwImageBuffer_s *>(fw_list_get(img->list, i));
    ok = fwrite(s->buffer->data, 1, s->buffer->size, f) == s->buffer->size;
  }
  // Buffered data may reach the file only at the close, so a write error can first show here.
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // extern "C"
