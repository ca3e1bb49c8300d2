// A full scan-results buffer of 130048 bytes: about 500 BSS records of 256
// bytes (fixed part, WPA and RSN elements, padding) on channels 1 to 13,
// one in eight hidden, walked into the list, cleaned of hidden networks and
// sorted by channel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wl_ap.h"

namespace {

// Copies in the host's byte order, and memcpy lets p have any alignment.
void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void Put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

std::vector<uint8_t> FullBuffer(uint32_t *count) {
  std::vector<uint8_t> buf(WL_SCAN_BUF_SIZE, 0);
  const uint32_t rec = 256;
  uint32_t pos = 12, n = 0;
  static const uint8_t rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
  static const uint8_t ies[] = {221, 6, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 48, 2, 0x01, 0x00};
  // Only whole records go in: with 130048 bytes, 507 fit after the 12-byte header, pos ends at
  // 129804 and the last 244 bytes stay zero.
  while (pos + rec <= buf.size()) {
    uint8_t *r = &buf[pos];
    Put32(r, WL_BSS_VERSION);
    Put32(r + 4, rec);
    // The last two bytes carry n, so no two records share an address; n = 300 gives 01:2C.
    uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    memcpy(r + 8, mac, 6);
    Put16(r + 16, 0x10);
    // Records 0, 8, 16 and so on keep a zero name length, which makes them the hidden ones.
    if (n % 8 != 0) {
      int len = snprintf(reinterpret_cast<char *>(r + 19), 33, "network-%u", n);
      r[18] = static_cast<uint8_t>(len);
    }
    Put32(r + 52, sizeof rates);
    memcpy(r + 56, rates, sizeof rates);
    // 7 and 13 share no factor, so channels run 1, 8, 2, 9 and so on through all 13, leaving the
    // sort real work.
    uint16_t ch = static_cast<uint16_t>(1 + (n * 7) % 13);
    Put16(r + 72, static_cast<uint16_t>(ch | 0x0B00 | 0x2000));
    Put16(r + 78, static_cast<uint16_t>(-40 - static_cast<int>(n % 50)));
    r[81] = 1;
    // Must match where the elements are copied below, at r + 124.
    Put16(r + 116, 124);
    Put32(r + 120, sizeof ies);
    memcpy(r + 124, ies, sizeof ies);
    pos += rec;
    n++;
  }
  // The header holds the bytes used, not the buffer's size.
  Put32(&buf[0], pos);
  Put32(&buf[4], WL_BSS_VERSION);
  Put32(&buf[8], n);
  *count = n;
  return buf;
}

void BM_ParseFullBuffer(benchmark::State &state) {
  uint32_t n = 0;
  std::vector<uint8_t> buf = FullBuffer(&n);
  WirelessCorePrivate_s core;
  memset(&core, 0, sizeof core);
  for (auto _ : state) {
    WriteScanList(buf.data(), static_cast<uint32_t>(buf.size()), &core);
    WlCleanHiddenScanResults(&core.radio);
    WlSortScanRes(&core);
    // Runs inside the timed loop, so its cost counts too.
    WlCleanScanResults(&core.radio);
  }
  state.counters["records"] = n;
}
BENCHMARK(BM_ParseFullBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
