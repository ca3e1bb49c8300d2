// nsbox: the namespace box for scripts (scripts/nsbox.sh).
//
//   nsbox hold [-r ROOT] [-R] [-i] [-u HOSTNAME] [-p PEER]...
//     Makes a box (for the device root ROOT; -R: removed with the box; -i:
//     an IPC namespace; -u: a UTS namespace with that host name; -p: a peer
//     namespace) and prints "box PID NETINODE", one "peer NAME PID NETPATH
//     NETINODE" per peer (NETPATH: the peer's network namespace as the box's
//     processes open it) and "ready". Stays until SIGTERM or SIGHUP (SIGINT
//     is ignored), or until its parent ends; then the box and all in it
//     are gone.
//   nsbox exec PID [--] PROGRAM [ARG]...
//     Runs PROGRAM (found on PATH) in every namespace of process PID (a
//     box's or a peer's holder): network, mount, UTS, IPC and PID. Passes
//     the usual signals on to it and ends as it ends; when nsbox itself is
//     killed, so is the program.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nsbox.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: nsbox hold [-r ROOT] [-R] [-i] [-u HOSTNAME] [-p PEER]...\n"
          "       nsbox exec PID [--] PROGRAM [ARG]...\n");
  return 2;
}

int Hold(int argc, char **argv) {
  gw::NsBoxOptions o;
  int c;
  while ((c = getopt(argc, argv, "r:Riu:p:")) != -1) {
    switch (c) {
      case 'r': o.root = optarg; break;
      case 'R': o.own_root = true; break;
      case 'i': o.ipc = true; break;
      case 'u': o.hostname = optarg; break;
      case 'p': o.peers.push_back(optarg); break;
      default: return Usage();
    }
  }
  if (optind != argc || (o.own_root && o.root.empty())) return Usage();
  // A Ctrl-C goes to the whole process group: the owner decides when the
  // box ends, after stopping what runs in it.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  gw::NsBox box(o);
  if (!box.ok()) {
    fprintf(stderr, "nsbox: %s\n", box.error().c_str());
    return 1;
  }
  printf("box %d %llu\n", static_cast<int>(box.Holder()), box.NetInode());
  for (const std::string &p : o.peers)
    printf("peer %s %d %s %llu\n", p.c_str(), static_cast<int>(box.Holder(p)), box.PeerNetPath(p).c_str(),
           box.NetInode(p));
  printf("ready\n");
  fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  return 0;
}

int Exec(int argc, char **argv) {
  if (argc < 3) return Usage();
  char *end = nullptr;
  long target = strtol(argv[1], &end, 10);
  int first = 2;
  if (strcmp(argv[first], "--") == 0) first++;
  if (target <= 0 || *end || first >= argc) return Usage();
  const char *kinds[] = {"net", "mnt", "uts", "ipc"};
  const int types[] = {CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC};
  int fds[4];
  std::string base = "/proc/" + std::to_string(target) + "/ns/";
  for (int i = 0; i < 4; i++) {
    fds[i] = open((base + kinds[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) {
      fprintf(stderr, "nsbox: no process %ld\n", target);
      return 1;
    }
  }
  int pidns = open((base + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (pidns < 0 || own < 0 || setns(pidns, CLONE_NEWPID) != 0) {
    perror("nsbox: PID namespace");
    return 1;
  }
  sigset_t pass, none;
  sigemptyset(&pass);
  sigemptyset(&none);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&pass, s);
  sigprocmask(SIG_BLOCK, &pass, nullptr);
  char here[4096];
  std::string cwd = getcwd(here, sizeof here) ? here : "";
  pid_t child = fork();
  // Only that child goes to the box's PID namespace (a helper thread of this
  // process, say the leak checker's, must not).
  if (child != 0) setns(own, CLONE_NEWPID);
  if (child < 0) {
    perror("nsbox: fork");
    return 1;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < 4; i++)
      if (setns(fds[i], types[i]) != 0) {
        perror("nsbox: enter");
        _exit(127);
      }
    // Entering the mounts moved it to "/": the same folder in the box's
    // copy of them.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) perror("nsbox: working folder");
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[first], argv + first);
    fprintf(stderr, "nsbox: cannot run %s: %s\n", argv[first], strerror(errno));
    _exit(127);
  }
  for (;;) {
    siginfo_t si;
    if (sigwaitinfo(&pass, &si) < 0) continue;
    if (si.si_signo != SIGCHLD) {
      kill(child, si.si_signo);
      continue;
    }
    int st;
    if (waitpid(child, &st, WNOHANG) != child) continue;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    int sig = WTERMSIG(st);
    signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    raise(sig);
    return 128 + sig;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "hold") == 0) return Hold(argc - 1, argv + 1);
  if (argc >= 2 && strcmp(argv[1], "exec") == 0) return Exec(argc - 1, argv + 1);
  return Usage();
}
