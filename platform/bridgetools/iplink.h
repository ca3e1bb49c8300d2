// Runs Debian's ip by its absolute path with an argument vector and
// collects its output; refuses outside the device root's network namespace.
#ifndef GW_IPLINK_H
#define GW_IPLINK_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gw/hostsafe.h"

namespace iplink {

const char kIp[] = "/bin/ip";

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// ip ARGS...; output and error are read after the end (both are short).
inline Result Ip(const std::vector<std::string> &args) {
  Result r;
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    std::vector<char *> argv{const_cast<char *>("ip")};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kIp, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Development builds change links only in the device root's namespace.
inline void RequireNetns(const char *prog) {
  gw_require_root(prog);
  if (!gw_netns_allowed()) {
    std::fprintf(stderr, "%s: not inside the device root's network namespace; nothing changed\n", prog);
    std::exit(2);
  }
}

}  // namespace iplink

#endif
