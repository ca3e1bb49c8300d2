// Feeds a byte stream to the weburl match as TCP segments of a followed
// connection: per segment one length byte, one signed offset jitter byte and
// the bytes. The first line of the input becomes a listed URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kl_leftovers.h"
#include "kl_log.h"
#include "kl_proc.h"
#include "kl_types.h"
#include "kl_xt.h"
#include "weburl_core.h"

static std::vector<uint8_t> seg(uint32_t seq, uint8_t flags, const uint8_t *d, size_t n) {
  std::vector<uint8_t> p(40 + n, 0);
  p[0] = 0x45;
  p[9] = 6;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 2;
  p[16] = 10, p[19] = 1;
  kl_put_be16(&p[20], 40000);
  kl_put_be16(&p[22], 80);
  kl_put_be32(&p[24], seq);
  p[32] = 5 << 4;
  p[33] = flags;
  for (size_t i = 0; i < n; i++) p[40 + i] = d[i];
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (init_ipt_weburl() != 0) return 0;
  size_t i = 0;
  while (i < size && i < 64 && data[i] != '\n') i++;
  if (i > 0 && i < size) {
    std::string c = "url add ";
    c.append(reinterpret_cast<const char *>(data), i);
    kl_proc_write("/proc/net/netfilter/ipt_weburl", c.data(), c.size());
    i++;
  } else {
    i = 0;
  }
  const uint32_t isn = 0xfffffff0u;  // the stream base wraps
  std::vector<uint8_t> s = seg(isn, 0x02, nullptr, 0);
  kl_pkt pkt = kl_pkt_flat(s.data(), unsigned(s.size()), 0, 20);
  http_url_match_v4(&pkt);
  uint32_t off = 0;
  while (i + 2 <= size) {
    size_t n = data[i];
    int jitter = int8_t(data[i + 1]);
    i += 2;
    if (n > size - i) n = size - i;
    uint8_t flags = (n == 0 && jitter == 0) ? 0x02 : 0x18;
    std::vector<uint8_t> p = seg(isn + 1 + off + uint32_t(jitter * 16), flags, data + i, n);
    pkt = kl_pkt_flat(p.data(), unsigned(p.size()), 0, 20);
    http_url_match_v4(&pkt);
    off += uint32_t(n);
    i += n;
  }
  char *t = kl_proc_read("/proc/net/netfilter/ipt_weburl");
  free(t);
  exit_ipt_weburl();
  if (kl_leftovers()[0]) abort();
  kl_log_clear();
  return 0;
}
