// The transfer parsers on outside input: the file server's answer with its
// chunked body, the challenge of a 401 answer, and the ConfigFile header
// line. The first byte picks the parser.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "download.h"
#include "httpcodec.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  def_level = 0;
  if (size < 1 || size > 65536) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: {
      file_answer a{};
      int r = parse_file_answer(text, len, &a);
      if (r < -1 || r > 1) __builtin_trap();
      if (r == 1 && (a.body > len || a.header_end > a.body)) __builtin_trap();
      if (r == 1 && a.chunked) {
        std::vector<char> buf(text, text + len);
        buf.push_back('\0');
        size_t decoded = 0;
        if (httpcodec::dechunk(buf.data(), len, a.body, &decoded, 70000) == httpcodec::Chunks::Complete &&
            a.body + decoded > len)
          __builtin_trap();
      }
      break;
    }
    case 1: {
      std::string answer(text, len);
      char line[AUTH_LINE_MAX];
      int r = get_auth_info(answer.c_str(), line, sizeof line, "http://127.0.0.1/f", "u", "p", "GET");
      if (r != 0 && r != -1 && r != -2) __builtin_trap();
      if (!std::memchr(line, '\0', sizeof line)) __builtin_trap();
      break;
    }
    default: {
      unsigned char header[52];
      (void)scan_config_header(text, len, header);
      break;
    }
  }
  return 0;
}
