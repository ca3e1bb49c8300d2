/* Call log of the stand-ins for outside programs (insmod, rmmod, killall,
 * reboot, nvs ...): every call appends one line to /var/log/<name>.calls
 * under the device root, so tests of other programs can see what was run:
 *
 *   <seconds.microseconds since the epoch> TAB argv[0] TAB argv[1] ... LF
 *
 * A backslash, tab, newline or carriage return inside an argument is
 * written as \\, \t, \n or \r. The line is written with one append. */
#ifndef GW_CALLLOG_H
#define GW_CALLLOG_H

#ifdef __cplusplus
#include <string>
#include <vector>

extern "C" {
#endif

/* 0 when the line was written, -1 otherwise. */
int gw_call_log(const char *name, int argc, char *const *argv);

#ifdef __cplusplus
}

namespace gw {
/* Appends one line of the same form, the time followed by the given fields,
 * to the file at device path `device_path`; 0 or -1. */
int AppendLogLine(const std::string &device_path, const std::vector<std::string> &fields);

/* One logged line, as the tests read it back: its time and fields (for a
 * call, the argument vector). */
struct LoggedCall {
  double time = 0;
  std::vector<std::string> argv;
};
/* Every complete line of such a log. */
std::vector<LoggedCall> ParseCallLog(const std::string &text);
}  // namespace gw
#endif

#endif
