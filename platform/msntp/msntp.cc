// msntp -r RETRIES -t TIMEOUT -p POLL -s SERVER [SERVER...]
// Asks each server in turn with Debian's ntpdig (never setting the clock),
// prints "MSNTPUpdating <server> <offset>" after the first good answer or
// "MSNTPNoUpdate <reason>" when none answered, then waits to be stopped.
// Each call is logged to /var/log/msntp.calls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/shellarg.h"
#include "msntp_json.h"

namespace {

constexpr const char *kNtpdig = "/usr/bin/ntpdig";

// A small decimal option value, else the fallback.
int Number(const char *text, int lo, int hi, int fallback) {
  char *end = nullptr;
  long v = text ? std::strtol(text, &end, 10) : 0;
  if (!text || !*text || *end || v < lo || v > hi) return fallback;
  return static_cast<int>(v);
}

// ntpdig's JSON answer for one server: the offset text, or "" when it gave
// none.
std::string Ask(const std::string &server, int timeout) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const std::string t = std::to_string(timeout);
  const char *argv[] = {kNtpdig, "-j", "-t", t.c_str(), server.c_str(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(kNtpdig, const_cast<char *const *>(argv));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
  return MsntpOffsetFromJson(out);
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("msntp");
  gw_call_log("msntp", argc, argv);
  const char *retries = nullptr, *timeout = nullptr;
  std::vector<std::string> servers;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
      retries = argv[++i];
    } else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) {
      timeout = argv[++i];
    } else if (!std::strcmp(argv[i], "-p") && i + 1 < argc) {
      ++i;
    } else if (!std::strcmp(argv[i], "-s")) {
      for (i++; i < argc; i++) servers.push_back(argv[i]);
    }
  }
  const int tries = Number(retries, 1, 10, 1), wait_s = Number(timeout, 1, 60, 5);
  std::string reason = "no server";
  // The query leaves only from the device root's own network namespace.
  if (!gw_netns_allowed()) reason = "not in the device's network";
  for (int round = 0; round < tries && gw_netns_allowed(); round++) {
    for (const std::string &s : servers) {
      if (s.empty()) continue;
      if (!gw_valid_hostname(s.c_str())) {
        reason = "bad server name";
        continue;
      }
      std::string offset = Ask(s, wait_s);
      if (!offset.empty()) {
        std::printf("MSNTPUpdating %s %s\n", s.c_str(), offset.c_str());
        std::fflush(stdout);
        for (;;) pause();
      }
      reason = "no answer";
    }
  }
  std::printf("MSNTPNoUpdate %s\n", reason.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
