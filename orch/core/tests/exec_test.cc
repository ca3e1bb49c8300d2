// The command runners: the argument-vector runner (status, argv[0] as
// written, the device root, secrets), and the network gate both runners
// apply: a command that changes a network runs only inside the namespace
// recorded for the device root. The programs they would run are stand-ins
// in the test's root, so a gate that failed would still touch nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec.h"
#include "gw/hostsafe.h"
#include "gw/netcmd.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "log.h"
#include "gw/testkill.h"

namespace {

std::string g_log;
void tap(int, const char *text) { g_log += text; }

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

TEST(NetCommand, ShellLines) {
  struct {
    const char *line;
    bool net;
  } cases[] = {
      {"ip link set eth0 up", true},
      {"/sbin/ip route", true},
      {"FOO=1 BAR='a b' ip r", true},
      {"echo a; iptables -F", true},
      {"true && tc qdisc show", true},
      {"cat x | brctl show", true},
      {"echo $(ip r)", true},
      {"echo `ifconfig`", true},
      {"echo \"v=$(route -n)\"", true},
      {"sh -c 'ip link'", true},
      {"sh -c \"sh -c 'vconfig add eth4 10'\"", true},
      {"nohup dnsmasq -C /var/dnsmasq.conf &", true},
      {"env A=1 udhcpc -i eth4", true},
      {"busybox vconfig add eth4 10", true},
      {"timeout 5 igmpproxy /var/igmpproxy.conf", true},
      {"echo 1 > /proc/sys/net/ipv4/ip_forward", true},
      {"sysctl -w net.ipv4.ip_forward=1", true},
      {"iptables-restore < /var/fw.rules", true},
      {"ip6tables -L", true},
      {"iptables-legacy -L", true},
      {"if true; then route add default gw 1.2.3.4; fi", true},
      {"(pppd call x)", true},
      {"x=1;hostapd -B /var/hostapd.conf", true},
      {"killall x 2>/dev/null; wpa_supplicant -B", true},
      {"\"ip\" link", true},
      {"i\\p link", true},
      {"{ tc qdisc; }", true},
      {"! ebtables -L", true},
      {"cat a 2>&1 >/dev/null | ip -batch -", true},
      {"'iptables=1' -L", true}, // quoted: a command, not an assignment
      {"i\\\np link", true},     // a continued line
      {"echo 1 > /proc//sys/net/ipv4/ip_forward", true},
      {"echo 1 > /proc/./sys/net/ipv4/ip_forward", true},
      {"echo 1 > '/proc'/sys/net/ipv4/ip_forward", true},
      {"echo 1 > /proc/\"sys\"/net/ipv4/ip_forward", true},
      {"", false},
      {"echo ip", false},
      {"echo 'ip link'", false},
      {"cat /proc/net/route", false},
      {"ledctl blinkon power", false},
      {"printf %s x > /var/ip", false},
      {"echo a >ip", false},
      {"ping -c 1 1.2.3.4", false},
      {"cat /var/run/udhcpc.pid", false},
      {"wl -i wl0 up", false},
      {"logger iptables restarted", false},
      {"grep -q route /var/x 2>&1", false},
      {"iproute", false},
  };
  for (auto &c : cases) EXPECT_EQ(c.net, gw::shell_line_changes_network(c.line)) << c.line;

  const char *sh_ip[] = {"sh", "-c", "ip link", nullptr};
  const char *echo_ip[] = {"echo", "ip", "link", nullptr};
  const char *abs_tc[] = {"/sbin/tc", "qdisc", nullptr};
  const char *quoted[] = {"logger", "a b'c", "$(ip r)", nullptr}; // arguments are never run
  EXPECT_TRUE(gw::argv_changes_network(sh_ip));
  EXPECT_FALSE(gw::argv_changes_network(echo_ip));
  EXPECT_TRUE(gw::argv_changes_network(abs_tc));
  EXPECT_FALSE(gw::argv_changes_network(quoted));
}

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    g_log.clear();
    OrchLogSetTap(tap);
    // Stand-ins for the programs the runners would start: each logs its
    // name and arguments under the root.
    const std::string fake = "#!/bin/sh\necho \"${0##*/} $*\" >> \"$GW_ROOT/ran\"\n";
    for (const char *p : {"/bin/ip", "/bin/udhcpc", "/sbin/ip", "/usr/bin/hello"}) write_file(root_ + p, fake, 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    OrchLogSetTap(nullptr);
  }
  // The network commands of the gate test, each through one runner; their
  // results in order.
  std::vector<int> RunNetworkCommands() {
    std::vector<int> rc;
    rc.push_back(ExecTimedCommand("gate.c", 1, "ip link add a type veth peer name b"));
    rc.push_back(ExecTimedCommand("gate.c", 2, "true; \"$GW_ROOT\"/sbin/ip route"));
    rc.push_back(ExecTimedCommand("gate.c", 3, "echo 1 > '%s/proc/sys/ip_forward'", root_.c_str()));
    const char *a[] = {"udhcpc", "-i", "eth4", nullptr};
    const char *b[] = {"/sbin/ip", "addr", nullptr};
    const char *c[] = {"sh", "-c", "ip -4 addr", nullptr};
    rc.push_back(ExecTimedArgv("gate.c", 4, a));
    rc.push_back(ExecTimedArgv("gate.c", 5, b));
    rc.push_back(ExecTimedArgv("gate.c", 6, c));
    return rc;
  }
  gw::TestRoot tmp_{"orchexec", {"/var", "/etc", "/bin", "/sbin", "/usr/bin", "/proc/sys"}};
  const std::string root_ = tmp_.path();
  std::string old_path_;
};

TEST_F(Exec, ArgvRunner) {
  // The exit status, a killed program's 128 + signal, a program not found.
  const char *seven[] = {"sh", "-c", "exit 7", nullptr};
  const char *killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  const char *missing[] = {"no-such-program-here", nullptr};
  const char *empty[] = {nullptr};
  EXPECT_EQ(ExecTimedArgv("t.c", 1, seven), 7);
  EXPECT_EQ(ExecTimedArgv("t.c", 2, killed), 137);
  EXPECT_EQ(ExecTimedArgv("t.c", 3, missing), -1);
  EXPECT_EQ(ExecTimedArgv("t.c", 4, empty), -1);
  EXPECT_EQ(ExecTimedArgv("t.c", 5, nullptr), -1);

  // An absolute path is the device root's program; arguments arrive
  // unsplit and unexpanded.
  const char *hello[] = {"/usr/bin/hello", "a b", "c;d", "$(id)", nullptr};
  EXPECT_EQ(ExecTimedArgv("t.c", 6, hello), 0);
  EXPECT_EQ(slurp(root_ + "/ran"), "hello a b c;d $(id)\n");

  // argv[0] reaches the program as written, not as resolved.
  ASSERT_EQ(symlink("/bin/cat", (root_ + "/usr/bin/showargs").c_str()), 0);
  const char *cmdline[] = {"/usr/bin/showargs", "/proc/self/cmdline", nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ExecTimedArgv("t.c", 7, cmdline), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string("/usr/bin/showargs\0/proc/self/cmdline\0", 37)), std::string::npos) << out;

  // The printed line and the run-time record show a secret argument as
  // asterisks; the program gets the real text.
  ExecTimesHeader();
  std::string pin = ExecSecret("s3cr3tPIN");
  const char *secret[] = {"sh", "-c", "printf %s \"$1\" > \"$GW_ROOT/pin\"", "x", pin.c_str(), nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ExecTimedArgv("wl.c", 12, secret), 0);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(root_ + "/pin"), "s3cr3tPIN");
  EXPECT_EQ(out.find("s3cr3tPIN"), std::string::npos);
  EXPECT_NE(out.find("                            : sh -c 'printf %s \"$1\" > \"$GW_ROOT/pin\"' x ******** <<--- wl.c[12]\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(slurp(root_ + "/var/exec_cmd.times").find("s3cr3tPIN"), std::string::npos);
}

TEST_F(Exec, NetworkCommandsRunOnlyInTheRootsNamespace) {
  // A namespace of its own, recorded for the root: everything runs there.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    write_file(root_ + GW_NETNS_FILE, std::to_string(gw_netns_self()) + "\n");
    std::vector<int> rc = RunNetworkCommands();
    _exit(rc == std::vector<int>{0, 0, 0, 0, 0, 0} ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace (needs root)";
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(slurp(root_ + "/ran"),
            "ip link add a type veth peer name b\nip route\nudhcpc -i eth4\nip addr\nip -4 addr\n");
  EXPECT_EQ(slurp(root_ + "/proc/sys/ip_forward"), "1\n");

  // The same root seen from this process: the recorded namespace is not
  // the one it runs in, so nothing runs and each refusal is logged.
  ASSERT_NE(gw_netns_recorded(), gw_netns_self());
  unlink((root_ + "/ran").c_str());
  unlink((root_ + "/proc/sys/ip_forward").c_str());
  EXPECT_EQ(RunNetworkCommands(), std::vector<int>(6, -1));
  EXPECT_NE(access((root_ + "/ran").c_str(), F_OK), 0);
  EXPECT_NE(access((root_ + "/proc/sys/ip_forward").c_str(), F_OK), 0);
  size_t refusals = 0;
  for (size_t at = 0; (at = g_log.find("Refused outside the network namespace of the device root: ", at)) !=
                      std::string::npos;
       at++)
    refusals++;
  EXPECT_EQ(refusals, 6u) << g_log;
  EXPECT_NE(g_log.find("udhcpc -i eth4 <<--- gate.c[4]\n"), std::string::npos) << g_log;

  // No namespace recorded at all: refused too; other commands still run.
  unlink((root_ + GW_NETNS_FILE).c_str());
  EXPECT_EQ(RunNetworkCommands(), std::vector<int>(6, -1));
  EXPECT_NE(access((root_ + "/ran").c_str(), F_OK), 0);
  EXPECT_EQ(WEXITSTATUS(ExecTimedCommand("t.c", 1, "exit 4")), 4);
  const char *hello[] = {"/usr/bin/hello", nullptr};
  EXPECT_EQ(ExecTimedArgv("t.c", 2, hello), 0);
}

// The reaper takes every ended child in its signal handler and reports
// each end (pid, wait status) to the hooks only from ChildReaperDispatch,
// on the caller's thread; a child waited for by its own code under a hold
// is not reported.
std::vector<std::pair<int, int>> g_ends;
void on_end(int pid, int status) { g_ends.emplace_back(pid, status); }

TEST(ChildReaper, ReportsEachEndThroughTheHooks) {
  InstallChildReaper();
  ASSERT_EQ(ChildReaperAddHook(on_end), 0);
  ASSERT_EQ(ChildReaperAddHook(on_end), 0);  // once only
  EXPECT_EQ(ChildReaperAddHook(nullptr), -1);

  ChildReaperHold();
  pid_t own = fork();
  if (own == 0) _exit(5);
  int st = 0;
  ASSERT_EQ(waitpid(own, &st, 0), own);
  ChildReaperRelease();

  pid_t exited = fork();
  if (exited == 0) _exit(77);
  pid_t killed = fork();
  if (killed == 0) {
    for (;;) pause();
  }
  gw::SignalChild(killed, SIGKILL);
  // Reaped by the handler, but nothing reported until the dispatch.
  auto gone = [](pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; };
  EXPECT_TRUE(gw::WaitUntil([&] { return gone(exited) && gone(killed); }, 10000));
  EXPECT_TRUE(g_ends.empty());
  ChildReaperDispatch();
  signal(SIGCHLD, SIG_DFL);
  ASSERT_EQ(g_ends.size(), 2u);
  for (auto &[pid, status] : g_ends) {
    if (pid == exited) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
    } else {
      EXPECT_EQ(pid, killed);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
  }
  g_ends.clear();
  ChildReaperDispatch();
  EXPECT_TRUE(g_ends.empty());
}

} // namespace
