// parse_http_header with the cookie, challenge and chunk parsers behind it:
// every stored text stays terminated inside its field. The log's mask of URL
// credentials on the same text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm.h"
#include "http.h"
#include "logger.h"
#include "qbuf.h"
#include "redact.h"

template <size_t N>
static void terminated(const char (&field)[N]) {
  if (!std::memchr(field, '\0', N)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  def_level = 0;
  if (size >= QBUF_SIZE) return 0;
  static std::vector<char> buf(QBUF_SIZE);
  std::memcpy(buf.data(), data, size);
  buf[size] = '\0';
  reset_http_session();
  set_url_redirected(0);
  int r = parse_http_header(buf.data());
  if (r < 0 || r > 11 || r == 7) __builtin_trap();
  for (const cookie_node &c : session_cookie_array) {
    terminated(c.name);
    terminated(c.value);
    terminated(c.path);
    terminated(c.domain);
    terminated(c.port);
  }
  terminated(digest_auth.realm);
  terminated(digest_auth.nonce);
  terminated(digest_auth.qop);
  terminated(digest_auth.algorithm);
  terminated(digest_auth.opaque);
  char target[128];
  if (is_url_redirected() && get_redirected_url(target) == 0 && !std::memchr(target, '\0', sizeof target))
    __builtin_trap();
  // A target is set only from a Location the URL parser takes.
  if (is_url_redirected() && (get_redirected_url(target) != 0 || !acs_url_usable(target))) __builtin_trap();
  if (std::strlen(buf.data()) > size) __builtin_trap();
  // A text without a scheme is kept; a masked text has nothing left to mask.
  std::string line(buf.data());
  mask_url_credentials(&line);
  if (line.find("://") == std::string::npos && line != buf.data()) __builtin_trap();
  std::string again = line;
  mask_url_credentials(&again);
  if (again != line) __builtin_trap();
  return 0;
}
