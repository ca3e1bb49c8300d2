// radioswitch: polls the Wi-Fi button once a second; the third consecutive
// pressed reading flips the radio's "enabled" setting through get_config
// and set_config.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "button.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "wlstatus.h"
#include "gw/hostsafe.h"

namespace {

const char kButtonFile[] = "/proc/driver/wlanbutton";
const char kStatusFile[] = "/var/tmp/wlradio1status.tmp";
const char kRadio[] = "wireless_core-0";
const char kTimesFile[] = "/var/exec_cmd.times";
const int kPressPolls = 3;

double exec_cmd_time_longest = 0;

double now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

// Runs a command line through the shell, timed like the daemon's own
// commands. The record goes straight into the times file, not through
// another shell line.
void timed_system(const char *cmd, const char *file, int line) {
  printf("                            : %s <<--- %s[%d]\n", cmd, file, line);
  double start = now_ms();
  int r = system(cmd);
  (void)r;
  double took = now_ms() - start;
  bool longest = took > exec_cmd_time_longest;
  if (longest) {
    exec_cmd_time_longest = took;
    printf("                            : time_longest:%.0f ms '%s' <<--- %s[%d]\n", took, cmd, file,
           line);
  }
  if (longest || took >= 1000) {
    if (FILE *f = fopen(gw::path(kTimesFile).c_str(), "a")) {
      fprintf(f, "%.0f '%s' %s[%d]\n", took, cmd, file, line);
      fclose(f);
    }
  }
}

void ChangeWlStatus() {
  // The status file lives under the device root, whose path is ours to
  // quote; the instance name is fixed.
  std::string status = gw::path(kStatusFile);
  std::string quoted = gw::shell_quote(status);
  char cmd[1024];
  int value = 0, ok = -1;
  for (int attempt = 0; attempt < 3; attempt++) {
    snprintf(cmd, sizeof cmd, "get_config %s enabled > %s", kRadio, quoted.c_str());
    timed_system(cmd, __FILE__, __LINE__);
    ok = getWlStatus(&value, status.c_str());
    if (ok == 0) break;
    fprintf(stderr, "Couldnt read %s\n", status.c_str());
    sleep(1);
  }
  if (ok != 0) {
    puts("Reach fail iteration, stop getting wireless status!");
    return;
  }
  printf("Current status:[%d]\n", value);
  int next = !value;
  printf("Setting status to:[%d]\n", next);
  snprintf(cmd, sizeof cmd, "set_config %s enabled %d", kRadio, next);
  timed_system(cmd, __FILE__, __LINE__);
  if (next == 1) sleep(10);  // let the radio come up before the next press
}

void kick_radioswitch_fsa() {
  puts("\n\n!!! Button/Switch Event. May Change Wlan Status !!!\n\n");
  ChangeWlStatus();
}

}  // namespace

int main() {
  gw_require_root("radioswitch");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int gfd = button_open_wait(kButtonFile, "open() failed for %s!\n");
  int count = 0;
  for (;;) {
    if (button_state(gfd, kButtonFile))
      count++;
    else
      count = 0;
    if (count == kPressPolls) kick_radioswitch_fsa();
    sleep(1);
  }
}
