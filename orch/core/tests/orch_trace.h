// What the black-box tests read back from orch: event payloads as the probe
// shows them (hexadecimal bytes) and the command lines of orch's trace.
#ifndef ORCH_CORE_TESTS_ORCH_TRACE_H
#define ORCH_CORE_TESTS_ORCH_TRACE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace orchtest {

inline std::string Hex(const void *data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char *>(data)[i]);
    out += two;
  }
  return out;
}
template <class T> std::string Hex(const T &rec) { return Hex(&rec, sizeof rec); }

// The command lines orch ran, in order, from its trace
// ("<source>: <command> <<--- ..." lines).
inline std::vector<std::string> Commands(const std::string &text) {
  std::vector<std::string> out;
  std::string line;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line = text.substr(at, end - at);
    at = end + 1;
    size_t arrow = line.rfind(" <<--- ");
    size_t head = line.find(": ");
    if (arrow == std::string::npos || head == std::string::npos || head > arrow) continue;
    if (line.find("time_longest:") != std::string::npos) continue;
    out.push_back(line.substr(head + 2, arrow - head - 2));
  }
  return out;
}

}  // namespace orchtest

#endif
