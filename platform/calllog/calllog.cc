// The stand-ins' call log: one appended line per call.
#include "calllog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gw/root.h"

// Reads exactly argc entries and needs no null at the end, but each entry must be a valid string.
extern "C" int gw_call_log(const char *name, int argc, char *const *argv) {
  return gw::AppendLogLine("/var/log/" + std::string(name) + ".calls", std::vector<std::string>(argv, argv + argc));
}

namespace gw {

int AppendLogLine(const std::string &device_path, const std::vector<std::string> &fields) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char stamp[48];
  // The microseconds are padded to six digits because ParseCallLog reads the stamp as a decimal:
  // 5000 microseconds must be .005000, as .5000 would mean half a second.
  snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
  std::string line = stamp;
  for (const std::string &f : fields) {
    line += '\t';
    for (char c : f) {
      // After escaping, a raw tab or newline in the log can only be a separator, which
      // ParseCallLog relies on.
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += c;
      }
    }
  }
  line += '\n';
  std::string path = gw::path(device_path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A short write counts as failure; the rest is not retried, since a second append could land
  // after another process's line.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : -1;
}

std::vector<LoggedCall> ParseCallLog(const std::string &text) {
  std::vector<LoggedCall> calls;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    LoggedCall c;
    std::string field;
    bool first = true;
    // Runs up to and including the newline, which closes the last field.
    for (size_t i = at; i <= end; i++) {
      char ch = text[i];
      if (ch == '\t' || ch == '\n') {
        if (first) c.time = strtod(field.c_str(), nullptr);
        else c.argv.push_back(field);
        first = false;
        field.clear();
      } else if (ch == '\\' && i + 1 < end) {
        // The bound in the test above keeps an escape from swallowing the newline. A backslash
        // followed by t gives a tab, and a doubled one gives a single backslash.
        char e = text[++i];
        field += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      } else {
        field += ch;
      }
    }
    calls.push_back(c);
    at = end + 1;
  }
  return calls;
}

}  // namespace gw
