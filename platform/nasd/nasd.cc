// Stand-in for the bridged-interface daemon on a development machine: logs
// its argument vector and the descriptors it was started with to
// /var/log/nasd.calls under the device root, then waits for its signal.
//
//   <time> TAB argv[0] TAB argv[1] ...
//   <time> TAB fds TAB <n>=<target> ...      (the descriptors it inherited)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"

int main(int argc, char **argv) {
  // The descriptors come first: anything opened later would join them.
  std::vector<std::string> fds{"fds"};
  if (DIR *d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      fds.push_back(std::string(e->d_name) + "=" + target);
    }
    closedir(d);
  }
  gw_require_root("nasd");
  gw_call_log("nasd", argc, argv);
  gw::AppendLogLine("/var/log/nasd.calls", fds);
  for (;;) pause();
}
