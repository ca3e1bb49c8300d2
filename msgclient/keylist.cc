// Key lists: the ordered (type, key, value) items of a request or an answer,
// and their kind-0 wire form.
#include <cstdlib>
#include <cstring>

#include "gw/be.h"
#include "msgclient.h"

namespace {

// Pairs a wire name with its code. type_code searches by name for incoming items and
// GetPacketTypeStr by code for outgoing ones, so both directions share one table.
struct TypeName {
  const char *name;
  int code;
};

// Lookup order of incoming names; codes 0-4 are written with their own name.
const TypeName kTypes[] = {
    {"query", UIKEY_QUERY}, {"command", UIKEY_COMMAND}, {"get", UIKEY_GET},
    {"set", UIKEY_SET},     {"response", UIKEY_RESPONSE},
};

// Adds the closing zero that wire texts lack. A value sent as one zero byte therefore reads back
// as "". The caller frees the copy.
char *copy_text(const char *p, size_t n) {
  char *s = static_cast<char *>(malloc(n + 1));
  if (!s) return nullptr;
  if (n) memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// The list owns the item from here on. item->next must already be null, which calloc gives, or
// walks would run past the tail.
void append_item(UIKeyList_s *list, UIKey_s *item) {
  if (list->tail) list->tail->next = item;
  else list->head = item;
  list->tail = item;
}

// Also used on half-built items, as free() accepts a null key or value.
void free_item(UIKey_s *item) {
  free(item->key);
  free(item->value);
  free(item);
}

// Reads one length-prefixed text at *pos; false when it does not lie wholly
// inside the payload or memory runs out.
bool read_text(const unsigned char *payload, size_t length, size_t *pos, const unsigned char **text,
               size_t *n) {
  // *pos never passes length, so the unsigned subtraction cannot wrap. Comparing len with what is
  // left also avoids overflow in *pos + len: of 10 bytes, 6 remain after the prefix, so a length
  // of 7 is refused.
  if (length - *pos < 4) return false;
  uint32_t len = gw_get_be32(payload + *pos);
  *pos += 4;
  if (len > length - *pos) return false;
  *text = payload + *pos;
  *n = len;
  *pos += len;
  return true;
}

// Checks no room itself: the caller must have 4 + n bytes free.
void put_text(unsigned char *out, size_t *pos, const char *text, size_t n) {
  gw_put_be32(out + *pos, static_cast<uint32_t>(n));
  *pos += 4;
  memcpy(out + *pos, text, n);
  *pos += n;
}

// Type code of a type name of n bytes (exact, case-sensitive).
int type_code(const char *name, size_t n) {
  for (const TypeName &t : kTypes)
    if (strlen(t.name) == n && memcmp(t.name, name, n) == 0) return t.code;
  return UIKEY_INVALID;
}

}  // namespace

int GetPacketType(const char *name) {
  if (!name) return UIKEY_INVALID;
  return type_code(name, strlen(name));
}

const char *GetPacketTypeStr(int code) {
  for (const TypeName &t : kTypes)
    if (t.code == code) return t.name;
  // This name is not in the table, so an item with an unknown code arrives at the other end as
  // UIKEY_INVALID.
  return "invalid";
}

// Copies both texts, so the caller keeps its own. On failure it returns null and the list is
// unchanged.
UIKeyList_s *UIUtilsAddKey(UIKeyList_s *list, int type, const char *key, const char *value) {
  if (!list || !key) return nullptr;
  if (!value) value = "";
  UIKey_s *item = static_cast<UIKey_s *>(calloc(1, sizeof(UIKey_s)));
  if (!item) return nullptr;
  item->key = copy_text(key, strlen(key));
  item->value = copy_text(value, strlen(value));
  item->type = type;
  if (!item->key || !item->value) {
    free_item(item);
    return nullptr;
  }
  append_item(list, item);
  return list;
}

// Frees the items but not the list record, which is left empty and usable; CommFreePacket frees
// the record separately.
UIKeyList_s *UIUtilsFreeKeys(UIKeyList_s *list) {
  if (!list) return nullptr;
  UIKey_s *item = list->head;
  while (item) {
    UIKey_s *next = item->next;
    free_item(item);
    item = next;
  }
  list->head = list->tail = nullptr;
  return list;
}

// The 12 is three 4-byte length prefixes. A "get" item with key "a" and an empty value takes 12 +
// 3 + 1 + 1 = 17 bytes. KeyListSerialize does the same sum and the two must stay equal.
size_t UIKeyWireSize(const UIKey_s *item) {
  if (!item) return 0;
  size_t vl = item->value ? strlen(item->value) : 0;
  // An empty value travels as one zero byte.
  return 12 + strlen(GetPacketTypeStr(item->type)) + (item->key ? strlen(item->key) : 0) + (vl ? vl : 1);
}

size_t KeyListWireSize(const UIKeyList_s *list) {
  size_t n = 0;
  for (const UIKey_s *item = list ? list->head : nullptr; item; item = item->next) n += UIKeyWireSize(item);
  return n;
}

int KeyListSerialize(unsigned char *room, int size, CommPacket_s *packet) {
  if (!packet) return -1;
  if (!packet->keys) return 0;
  size_t left = size > 0 ? static_cast<size_t>(size) : 0;
  size_t pos = 0;
  for (const UIKey_s *item = packet->keys->head; item; item = item->next) {
    const char *type = GetPacketTypeStr(item->type);
    const char *key = item->key ? item->key : "";
    const char *value = item->value ? item->value : "";
    size_t tl = strlen(type), kl = strlen(key), vl = strlen(value);
    // An empty value travels as one zero byte.
    if (vl == 0) vl = 1;
    size_t need = 12 + tl + kl + vl;
    // Tested for the whole item before any of it is written, as put_text does not check. It also
    // keeps pos within left, so the subtraction cannot wrap.
    if (need > left - pos) return -1;
    put_text(room, &pos, type, tl);
    put_text(room, &pos, key, kl);
    put_text(room, &pos, value, vl);  // "" holds its zero byte
  }
  return static_cast<int>(pos);
}

// Returns 0 or 1, and on failure leaves no partial list. packet->keys is overwritten without being
// freed, so it must not hold a list on entry. A length of zero or less gives an empty list.
int KeyListDeserialize(const unsigned char *payload, int length, CommPacket_s *packet) {
  if (!packet) return 1;
  packet->keys = static_cast<UIKeyList_s *>(calloc(1, sizeof(UIKeyList_s)));
  if (!packet->keys) return 1;
  size_t len = length > 0 ? static_cast<size_t>(length) : 0;
  size_t pos = 0;
  while (pos < len) {
    const unsigned char *type, *key, *value;
    size_t tl, kl, vl;
    if (!read_text(payload, len, &pos, &type, &tl) || !read_text(payload, len, &pos, &key, &kl) ||
        !read_text(payload, len, &pos, &value, &vl))
      goto fail;
    UIKey_s *item = static_cast<UIKey_s *>(calloc(1, sizeof(UIKey_s)));
    if (!item) goto fail;
    // An unknown type name does not reject the packet; the item is kept as UIKEY_INVALID.
    item->type = type_code(reinterpret_cast<const char *>(type), tl);
    item->key = copy_text(reinterpret_cast<const char *>(key), kl);
    item->value = copy_text(reinterpret_cast<const char *>(value), vl);
    if (!item->key || !item->value) {
      free_item(item);
      goto fail;
    }
    append_item(packet->keys, item);
  }
  return 0;
fail:
  UIUtilsFreeKeys(packet->keys);
  free(packet->keys);
  // Cleared because RecvPacket calls CommFreePacket after a failure, which would otherwise free
  // the list a second time.
  packet->keys = nullptr;
  return 1;
}
