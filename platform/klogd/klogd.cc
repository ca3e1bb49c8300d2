// Stand-in klogd. The kernel log is not per device root, so it follows the
// file $GW_ROOT/proc/kmsg instead: each line "<level>text" (or plain text,
// level 4) goes to the local syslog input /var/log/log as "<p>kernel: text"
// with the kernel facility, the way klogd hands kernel messages to syslog.
// Without -n it goes to the background like the real one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/root.h"
#include "kmsg_guard.h"
#include "gw/hostsafe.h"

namespace {

constexpr int kDefaultLevel = 4;

void Forward(int sock, const sockaddr_un &to, const std::string &line) {
  int level = kDefaultLevel;
  size_t at = 0;
  if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
    level = line[1] - '0';
    at = 3;
  }
  std::string msg = "<" + std::to_string(level) + ">kernel: " + line.substr(at);
  if (sendto(sock, msg.data(), msg.size(), 0, (const sockaddr *)&to, sizeof to) < 0)
    std::fprintf(stderr, "klogd: %s: %s\n", to.sun_path, strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("klogd");
  bool foreground = false;
  int opt;
  while ((opt = getopt(argc, argv, "n")) != -1) {
    if (opt == 'n') foreground = true;
    else {
      std::fprintf(stderr, "usage: klogd [-n]\n");
      return 2;
    }
  }
  std::string src = gw::path("/proc/kmsg");
  if (KmsgPathIsHosts(src)) {
    std::fprintf(stderr, "klogd: stand-in runs only under a device root (GW_ROOT)\n");
    return 1;
  }
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (!gw_path(to.sun_path, sizeof to.sun_path, "/var/log/log")) {
    std::fprintf(stderr, "klogd: device root too long\n");
    return 1;
  }
  if (!foreground) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    setsid();
  }
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  FILE *in = nullptr;
  long offset = 0;
  std::string partial;
  for (;;) {
    if (!in) {
      in = std::fopen(src.c_str(), "r");
      if (in && KmsgFdIsProc(fileno(in))) {
        std::fprintf(stderr, "klogd: %s is a kernel file, not read\n", src.c_str());
        return 1;
      }
    }
    if (in) {
      struct stat st;
      if (fstat(fileno(in), &st) == 0 && st.st_size < offset) {  // truncated: start over
        offset = 0;
        partial.clear();
      }
      std::fseek(in, offset, SEEK_SET);
      char buf[1024];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        offset += (long)n;
        partial.append(buf, n);
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          Forward(sock, to, partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
      }
      std::clearerr(in);
    }
    usleep(100000);
  }
}
