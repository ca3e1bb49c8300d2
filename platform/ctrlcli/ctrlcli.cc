// Adapter for one of Debian's control tools (hostapd_cli or wpa_cli):
//   <tool> ARGS...  runs CTRLCLI_TOOL -p $GW_ROOT<CTRLCLI_DIR> ARGS...
// The tool is run by its absolute path, never through PATH (where this
// adapter stands first). Debian's clients bind their reply sockets as
// /tmp/wpa_ctrl_<pid>-<n>; those the tool leaves behind are removed once it
// ends. The exit status is the tool's (127 when it cannot run). Nothing is
// logged here: the arguments may carry a PIN.
#include <dirent.h>
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gw/hostsafe.h"
#include "gw/root.h"

int main(int argc, char **argv) {
  gw_require_root(CTRLCLI_TOOL);
  std::string dir = gw::path(CTRLCLI_DIR);
  std::vector<char *> args;
  args.push_back(const_cast<char *>(CTRLCLI_TOOL));
  args.push_back(const_cast<char *>("-p"));
  args.push_back(&dir[0]);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 127;
  }
  if (pid == 0) {
    execv(CTRLCLI_TOOL, args.data());
    fprintf(stderr, "%s: %s\n", CTRLCLI_TOOL, strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string prefix = "wpa_ctrl_" + std::to_string(pid) + "-";
  if (DIR *d = opendir("/tmp")) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink(("/tmp/" + std::string(e->d_name)).c_str());
    closedir(d);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
