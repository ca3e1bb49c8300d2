// The logger inside the real orch with the stand-in controller and klogd:
// a syslog line from util-linux logger and a kernel line both come back
// through "logger-0:getlog" over the socket.
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "orch_fixture.h"
#include "tests/pc_spawn.h"

namespace {

// An expression that does not compile counts as no match, so a mistake in it fails the
// expectation. The early return comes before regfree, since there is nothing to free then.
bool Matches(const std::string &text, const char *expr) {
  regex_t re;
  if (regcomp(&re, expr, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

TEST(LoggerInOrch, SyslogAndKernelLinesReachGetlog) {
  OrchRoot root;
  ASSERT_TRUE(root.Made());
  // The file is there before anything starts. Priority 4 is facility 0 and level 4, which the
  // answer must show as (kern)warning.
  std::ofstream(root.Root() + "/proc/kmsg") << "<4>eth0: carrier lost\n<7>not at this level\n";
  ASSERT_TRUE(root.StartPc());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  ASSERT_EQ(system(("logger -u " + root.Root() + "/var/log/log -d -p daemon.info -t dnsmasq started").c_str()), 0);

  Client cli("cli");
  std::string syslog_line, kernel_line;
  // Both lines arrive in their own time, so the query is repeated, with up to 100 pauses of 50 ms,
  // about five seconds. Each string keeps its find while the other is awaited; one still empty at
  // the end fails its match below.
  for (int i = 0; i < 100 && (syslog_line.empty() || kernel_line.empty()); i++) {
    Answer a = cli.Request({Q("logger-0:getlog", "100")});
    ASSERT_EQ(a.status, 0);
    for (auto &item : a.items) {
      if (item.second.find("\tISYSLOG\t") != std::string::npos) syslog_line = item.second;
      if (item.second.find("\tIKERNEL\t") != std::string::npos) kernel_line = item.second;
    }
    if (syslog_line.empty() || kernel_line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Matches(syslog_line,
                      "^[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]:"
                      "KTP_THIRDPARTY\tISYSLOG\t\\(daemon\\)info\t:started\n$"))
      << syslog_line;
  EXPECT_TRUE(Matches(kernel_line, ":KTP_KERNEL\tIKERNEL\t\\(kern\\)warning\t:eth0: carrier lost\n$"))
      << kernel_line;
  // The error output is read once both programs have been stopped.
  root.Stop();
  EXPECT_EQ(root.StopPc(), 0);
  EXPECT_NE(root.Read("/tmp/pc.err").find("started logger-0:ktp_klog"), std::string::npos) << root.Read("/tmp/pc.err");
}

}  // namespace
