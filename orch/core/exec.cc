// The timed command runners (shell line, argument vector) and the SIGCHLD
// reaper.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exec.h"
#include "gw/hostsafe.h"
#include "gw/netcmd.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"

extern char **environ;

namespace {

double exec_cmd_time_longest = 0;
int g_hold_depth = 0;
sigset_t g_hold_saved;

const char kTimesFile[] = "/var/exec_cmd.times";
const char kMask[] = "********";

double now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

// Splits a formatted line into what the shell runs (markers removed) and
// what is shown and recorded (each marked secret replaced by asterisks).
void split_secrets(const char *line, std::string &run, std::string &shown) {
  bool secret = false;
  for (const char *p = line; *p; p++) {
    if (*p == EXEC_SECRET_OPEN[0]) {
      if (!secret) shown += kMask;
      secret = true;
    } else if (*p == EXEC_SECRET_CLOSE[0]) {
      secret = false;
    } else {
      run += *p;
      if (!secret) shown += *p;
    }
  }
}

void append_times(const std::string &text) {
  int fd = open(gw::path(kTimesFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

// Starts path with argv (argv[0] as the caller wrote it) and waits for that
// child only; the reaper is held meanwhile so it cannot take the status
// first. search: a bare name is looked up in PATH. The wait status, or -1.
int spawn_and_wait(const char *path, char *const argv[], bool search) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  sigaddset(&def, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ChildReaperHold();
  pid_t pid;
  int rc = search ? posix_spawnp(&pid, path, nullptr, &attr, argv, environ)
                  : posix_spawn(&pid, path, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  int status = -1;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  ChildReaperRelease();
  return status;
}

int run_shell(const char *line) {
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
  return spawn_and_wait(sh, argv, false);
}

// A development build runs a command that changes a network only inside the
// namespace made for its device root, so nothing reaches the host's.
bool refused_here(bool network, const std::string &shown, const char *file, int line) {
  if (!network || gw_netns_allowed()) return false;
  OrchLog(3, "Refused outside the network namespace of the device root: %s <<--- %s[%d]\n", shown.c_str(), file,
          line);
  return true;
}

// Prints the command, runs it, and records slow or longest run times.
template <class Run>
int timed(const char *file, int line, const std::string &shown, Run run) {
  std::printf("                            : %s <<--- %s[%d]\n", shown.c_str(), file, line);
  std::fflush(stdout);
  double start = now_ms();
  int status = run();
  double took = now_ms() - start;
  bool record = took >= 1000.0;
  if (took > exec_cmd_time_longest) {
    exec_cmd_time_longest = took;
    std::printf("                            : time_longest:%.0f ms '%s' <<--- %s[%d]\n", took, shown.c_str(), file,
                line);
    std::fflush(stdout);
    record = true;
  }
  if (record) {
    char head[64];
    std::snprintf(head, sizeof head, "%.0f '", took);
    append_times(head + shown + "' " + file + "[" + std::to_string(line) + "]\n");
  }
  return status;
}

// An argument as it would be typed: quoted unless it is plain.
std::string shown_word(const std::string &run, const std::string &shown) {
  if (!run.empty() && run.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "_-./:=,+@%^") == std::string::npos)
    return shown;
  return gw::shell_quote(shown);
}

// Ends of reaped children, written by the signal handler only and read by
// ChildReaperDispatch only: one writer, one reader, no lock. An end that
// finds the ring full is counted as lost.
struct ChildEnd {
  pid_t pid;
  int status;
};
const uint32_t kEndRing = 256;
ChildEnd g_ends[kEndRing];
std::atomic<uint32_t> g_end_written{0}, g_end_read{0}, g_end_lost{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the reaper's counters are written in a signal handler");

const int kMaxHooks = 8;
ChildEndHnd_f g_hooks[kMaxHooks];
int g_hook_count = 0;

// Async-signal-safe decimal output.
void write_child_died(pid_t pid) {
  char buf[32] = "Child died ";
  size_t n = std::strlen(buf);
  char digits[16];
  int d = 0;
  unsigned long v = static_cast<unsigned long>(pid);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && d < 15);
  while (d > 0) buf[n++] = digits[--d];
  buf[n++] = '\n';
  ssize_t w = write(STDOUT_FILENO, buf, n);
  (void)w;
}

} // namespace

extern "C" {

int ExecTimedCommand(const char *file, int line, const char *format, ...) {
  char buf[EXEC_CMD_MAX + 1] = {0};
  va_list ap;
  va_start(ap, format);
  int n = format ? std::vsnprintf(buf, sizeof buf, format, ap) : -1;
  va_end(ap);
  if (!file) file = "";
  if (n < 0 || n > EXEC_CMD_MAX) {
    // A cut line is a different command; never run it.
    OrchLog(3, "ExecTimedCommand: command too long (%d characters), not run <<--- %s[%d]\n", n, file, line);
    return -1;
  }
  std::string run, shown;
  split_secrets(buf, run, shown);
  if (refused_here(gw::shell_line_changes_network(run), shown, file, line)) return -1;
  return timed(file, line, shown, [&run]() { return run_shell(run.c_str()); });
}

int ExecTimedArgv(const char *file, int line, const char *const argv[]) {
  if (!file) file = "";
  if (!argv || !argv[0] || !argv[0][0]) {
    OrchLog(3, "ExecTimedArgv: no program <<--- %s[%d]\n", file, line);
    return -1;
  }
  std::vector<std::string> run;
  std::string shown;
  for (size_t i = 0; argv[i]; i++) {
    std::string r, s;
    split_secrets(argv[i], r, s);
    shown += (i ? " " : "") + shown_word(r, s);
    run.push_back(std::move(r));
  }
  std::vector<char *> args;
  for (std::string &r : run) args.push_back(r.data());
  args.push_back(nullptr);
  if (run[0].empty()) {
    OrchLog(3, "ExecTimedArgv: no program <<--- %s[%d]\n", file, line);
    return -1;
  }
  if (refused_here(gw::argv_changes_network(args.data()), shown, file, line)) return -1;
  const std::string &prog = run[0];
  std::string path = prog[0] == '/' ? gw::path(prog) : prog;
  int st = timed(file, line, shown, [&]() {
    return spawn_and_wait(path.c_str(), args.data(), prog.find('/') == std::string::npos);
  });
  if (st == -1) {
    OrchLog(3, "ExecTimedArgv: %s could not be started <<--- %s[%d]\n", prog.c_str(), file, line);
    return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int ChildReaperAddHook(ChildEndHnd_f hook) {
  for (int i = 0; i < g_hook_count; i++)
    if (g_hooks[i] == hook) return 0;
  if (!hook || g_hook_count == kMaxHooks) return -1;
  g_hooks[g_hook_count++] = hook;
  return 0;
}

void ChildReaperDispatch(void) {
  uint32_t lost = g_end_lost.exchange(0, std::memory_order_relaxed);
  if (lost) OrchLog(3, "Child reaper: %u child end reports lost\n", lost);
  uint32_t r = g_end_read.load(std::memory_order_relaxed);
  uint32_t w = g_end_written.load(std::memory_order_acquire);
  for (; r != w; r++) {
    ChildEnd end = g_ends[r % kEndRing];
    g_end_read.store(r + 1, std::memory_order_release);
    for (int i = 0; i < g_hook_count; i++) g_hooks[i](end.pid, end.status);
  }
}

void ExecTimesHeader(void) { append_times("exec_time(ms) 'command' file[line]\n"); }

// Reaps until no ended child is left, not only up to the first normal exit:
// SIGCHLDs of children that end together arrive as one.
void signal_chld(int sig) {
  (void)sig;
  int saved = errno;
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (WIFSIGNALED(status)) write_child_died(pid);
    uint32_t w = g_end_written.load(std::memory_order_relaxed);
    if (w - g_end_read.load(std::memory_order_acquire) >= kEndRing) {
      g_end_lost.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    g_ends[w % kEndRing] = ChildEnd{pid, status};
    g_end_written.store(w + 1, std::memory_order_release);
  }
  errno = saved;
}

void InstallChildReaper(void) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_chld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
}

void ChildReaperHold(void) {
  if (g_hold_depth++ > 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, &g_hold_saved);
}

void ChildReaperRelease(void) {
  if (g_hold_depth == 0 || --g_hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &g_hold_saved, nullptr);
}

} // extern "C"
