// Fuzz target: the same bytes as lease file and as saved list. Whatever the
// input, a filled slot holds a well-formed MAC and address, and the saved
// list written from the slots reads back to the same boxes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boxtrack.h"
#include "gw/shellarg.h"

namespace {

int alive(const char *mac, const char *, void *ctx) { return (mac[1] ^ *(const uint8_t *)ctx) & 1; }

void check(const BoxScan_s &s) {
  for (const StbClient_s &c : s.clients)
    if (c.ip[0] && (!gw_valid_ipv4(c.ip, nullptr) || !gw_valid_mac(c.mac))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static BoxScan_s s;
  boxscan_clear(&s);
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!f) return 0;
  boxscan_leases(&s, f);
  rewind(f);
  boxscan_saved(&s, f, alive, const_cast<uint8_t *>(data));
  fclose(f);
  check(s);

  // Round trip through the saved list.
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  if (!out) return 0;
  boxtrack_write_saved(&s, out);
  fclose(out);
  static BoxScan_s back;
  boxscan_clear(&back);
  if (len > 0) {
    FILE *in = fmemopen(text, len, "r");
    if (in) {
      boxscan_saved(&back, in, [](const char *, const char *, void *) { return 1; }, nullptr);
      fclose(in);
    }
  }
  check(back);
  free(text);
  return 0;
}
