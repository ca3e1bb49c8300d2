// Any datagram on the local syslog input: the parser must stay inside it and
// hand back a message that lies within it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> buf(data, data + size);  // exactly the bytes, no terminator
  SyslogLine_s line;
  if (SyslogParseLine(buf.data(), buf.size(), &line) != 0) return 0;
  if (line.priority < 1) abort();
  if (line.message < buf.data() || line.message + line.message_len > buf.data() + buf.size()) abort();
  if (memchr(line.message, 0, line.message_len)) abort();
  return 0;
}
