/*
 * Runs a daemon's control side as one poll loop that takes stop signals, child exits and command
 * datagrams in turn. Run binds the socket, calls ready and stays in Serve, which passes each
 * command to the caller's answer function and sends the returned text back to the sender. Shared
 * answers the common commands and may start a child through Hook, which does not wait for it;
 * Serve's loop reaps such children.
 */
#include "ctrlsock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "calllog.h"
#include "gw/root.h"

namespace ctrlsock {

std::string SelfDir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  std::string dir = exe;
  return dir.erase(dir.rfind('/'));
}

void Hook(const std::string &log, const std::string &command, const std::string &value) {
  if (value.empty())
    gw::AppendLogLine(log, {command});
  else
    gw::AppendLogLine(log, {command, value});
  std::string key = "wireless_core-0:" + command;
  std::string cli = SelfDir() + "/cli";
  pid_t pid = fork();
  // The parent returns at once, also when fork fails (-1): the log line is then all that happens.
  if (pid != 0) return;
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
  }
  // The value goes as its own argument: the hook's words never meet a shell.
  const char *v = value.empty() ? nullptr : value.c_str();
  // A null v ends the list early, so a command without a value passes no empty argument. execl
  // returns only on failure, and then cli is looked up in PATH.
  execl(cli.c_str(), "cli", "command", key.c_str(), v, static_cast<char *>(nullptr));
  execlp("cli", "cli", "command", key.c_str(), v, static_cast<char *>(nullptr));
  _exit(127);
}

int Bind(const std::string &device_dir, const std::string &ifname, std::string *path) {
  std::string dir = gw::path(device_dir);
  // Makes the parents in turn, for /a/b/c first /a, then /a/b. Results are ignored because mkdir
  // also fails on an existing folder; a folder really missing shows up in bind.
  for (size_t p = 0; (p = dir.find('/', p + 1)) != std::string::npos;) mkdir(dir.substr(0, p).c_str(), 0755);
  mkdir(dir.c_str(), 0770);
  *path = dir + "/" + ifname;
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path->size() >= sizeof a.sun_path) {
    fprintf(stderr, "ctrl_iface path too long: %s\n", path->c_str());
    return -1;
  }
  strcpy(a.sun_path, path->c_str());
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path->c_str());
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    fprintf(stderr, "ctrl_iface bind(%s): %s\n", path->c_str(), strerror(errno));
    if (sock >= 0) close(sock);
    return -1;
  }
  chmod(path->c_str(), 0770);
  return sock;
}

void Serve(int sock, const std::string &log, const std::string &ifname,
           const std::function<std::string(const std::string &)> &answer) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  // Blocked signals stay pending for signalfd to read instead of taking their default action.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {  // ended before the mask
  }
  for (bool run = true; run;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(p, sock >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si) {
        // Pending SIGCHLDs merge into one, so a single read may stand for several ended children.
        if (si.ssi_signo == SIGCHLD)
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
        else
          run = false;
      }
    }
    if (sock >= 0 && (p[1].revents & POLLIN)) {
      char buf[4096];
      sockaddr_un from;
      socklen_t flen = sizeof from;
      // One datagram is one command, cut at 4095 bytes; from keeps the address the reply goes to.
      ssize_t got = recvfrom(sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &flen);
      if (got < 0) continue;
      std::string cmd(buf, static_cast<size_t>(got));
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\0')) cmd.pop_back();
      gw::AppendLogLine(log, {ifname, cmd});
      std::string reply = answer(cmd);
      sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
    }
  }
  close(sfd);
}

bool Shared(const std::string &cmd, const std::string &daemon, const std::vector<std::string> &hooks,
            std::string *reply) {
  if (cmd == "PING") {
    *reply = "PONG\n";
  } else if (cmd == "ATTACH" || cmd == "DETACH") {
    *reply = "OK\n";
  } else if (cmd.compare(0, 13, "STANDIN_HOOK ") == 0) {
    // "STANDIN_HOOK up a b" gives which "up" and value "a b": only the first blank splits, and
    // value is taken before erase cuts it off.
    std::string which = cmd.substr(13), value;
    size_t blank = which.find(' ');
    if (blank != std::string::npos) {
      value = which.substr(blank + 1);
      which.erase(blank);
    }
    *reply = "FAIL\n";
    // A name not in hooks keeps FAIL, yet the command still counts as handled and the result is
    // true.
    for (const std::string &h : hooks)
      if (which == h) {
        Hook("/var/log/" + daemon + ".hooks", which, value);
        *reply = "OK\n";
      }
  } else {
    return false;
  }
  return true;
}

int Run(const std::string &daemon, const std::string &ctrl, const std::string &ifname,
        const std::function<std::string(const std::string &)> &answer, const std::function<void()> &ready) {
  int sock = -1;
  std::string path;
  // Binding comes before ready, so commands sent from then on queue in the socket until Serve
  // reads them.
  if (!ctrl.empty() && (sock = Bind(ctrl, ifname, &path)) < 0) return 1;
  if (ready) ready();
  Serve(sock, "/var/log/" + daemon + ".ctrl", ifname, answer);
  if (sock >= 0) {
    close(sock);
    unlink(path.c_str());
  }
  return 0;
}

}  // namespace ctrlsock
