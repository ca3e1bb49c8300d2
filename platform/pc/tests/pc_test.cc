// Drives the stand-in controller over its real socket with a fake "devmgr"
// endpoint: starts, pattern reports, ends, stops, signals, services and the
// records it must refuse.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gw/testtime.h"

#include "calllog.h"
#include "gw/root.h"
#include "gw/testroot.h"
#include "msgclient.h"
#include "pcmsg.h"
#include "pc_spawn.h"

namespace {

// The service test listens on a TCP port: the test program, and the
// controller it starts, first move into a network namespace of their own.
bool g_netns = [] {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return system("ip link set lo up") == 0;
}();

// One report as the tests compare it. The key is a pattern's key, or "exit", "stop" or "signal"
// for the end of a process; the value is then the exit status or signal number as text.
struct Report {
  std::string instance, process, key, value;
};

// Gives each test its own root directory, a bound "devmgr" endpoint (orch_) and a freshly started
// controller. Tests send records through orch_ and read the reports back from the same socket, so
// a report left unread by one step is the first thing the next step sees.
class PcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(CommOpen(&orch_, "devmgr"), 0);
    pid_ = SpawnStandInPc(GW_BIN_DIR "/pc");
    // SpawnStandInPc returns a pid even when the socket never appeared, so the socket is checked
    // again here.
    ASSERT_EQ(access((root_ + "/var/socks/comm_pc.sock").c_str(), F_OK), 0) << "pc did not come up";
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process the test may reach. Since the
    // exit status must be 0, every test that started a controller also checks its orderly shutdown
    // on SIGTERM.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "pc did not end cleanly: " << st;
    }
    CommClose(orch_, "devmgr");
  }

  // A negative fd means orch_. The source name is only what the packet claims and is independent
  // of the socket it leaves from, which lets a test make the two disagree.
  void Send(PCMsg_s &msg, int fd = -1, const char *source = "devmgr") {
    CommPacket_s pkt;
    memset(&pkt, 0, sizeof pkt);
    snprintf(pkt.source, sizeof pkt.source, "%s", source);
    snprintf(pkt.destination, sizeof pkt.destination, "pc");
    pkt.kind = COMM_KIND_PCMSG;
    pkt.pcmsg = &msg;
    ASSERT_EQ(CommSendPacket(fd < 0 ? orch_ : fd, &pkt), 0);
  }
  static PCMsg_s Record(const char *inst, const char *proc, uint32_t cmd) {
    PCMsg_s m;
    // Zeroing leaves all texts terminated and all numbers 0, so a test sets only the fields it
    // cares about.
    memset(&m, 0, sizeof m);
    pcmsg_put_text(m.instance, sizeof m.instance, inst);
    pcmsg_put_text(m.process, sizeof m.process, proc);
    gw_put_be32(m.command, cmd);
    return m;
  }
  // Writes the counts from the vectors without checking them against the record's limits, so
  // callers must stay within the arrays. Tests of bad counts overwrite the count afterwards
  // instead of passing too many entries. The flags value 5 is what the journal test later looks
  // for as "flags=5".
  static PCMsg_s StartRecord(const char *inst, const char *proc, const char *path,
                             std::vector<const char *> args,
                             std::vector<std::pair<const char *, const char *>> pats = {}) {
    PCMsg_s m = Record(inst, proc, PC_CMD_START);
    gw_put_be32(m.u.start.flags, 5);
    pcmsg_put_text(m.u.start.path, PC_PATH_SIZE, path);
    gw_put_be32(m.u.start.argc, args.size());
    for (size_t i = 0; i < args.size(); i++) pcmsg_put_text(m.u.start.argv[i], PC_ARG_SIZE, args[i]);
    gw_put_be32(m.u.start.pattern_count, pats.size());
    for (size_t i = 0; i < pats.size(); i++) {
      pcmsg_put_text(m.u.start.pattern_key[i], PC_PATTERN_KEY_SIZE, pats[i].first);
      pcmsg_put_text(m.u.start.pattern_expr[i], PC_PATTERN_EXPR_SIZE, pats[i].second);
    }
    return m;
  }
  void Start(const char *proc, const char *script,
             std::vector<std::pair<const char *, const char *>> pats = {}) {
    // "sh" is a bare name and so is found through PATH; "/bin/sh" would be looked up under the
    // test root. The instance is the one Expect checks for.
    PCMsg_s m = StartRecord("dhcpc-0", proc, "sh", {"-c", script}, pats);
    Send(m);
  }
  void Command(const char *proc, uint32_t cmd, uint32_t word = 0) {
    PCMsg_s m = Record("dhcpc-0", proc, cmd);
    // The word is written for every command, but it matters to PC_CMD_SIGNAL only; a stop carries
    // 0 here and is read without it.
    gw_put_be32(m.u.signal.signo, word);
    Send(m);
  }

  // Takes one packet from orch_. The result is empty on a timeout, on a failed receive and on a
  // packet without a record, so a test that wants silence checks for an empty result after a short
  // wait.
  std::optional<Report> Next(int ms = 5000) {
    pollfd p{orch_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    CommPacket_s pkt;
    memset(&pkt, 0, sizeof pkt);
    if (CommRecvPacket(orch_, &pkt) != 0) return std::nullopt;
    std::optional<Report> r;
    EXPECT_STREQ(pkt.source, "pc");
    EXPECT_EQ(pkt.kind, (uint32_t)COMM_KIND_PCMSG);
    if (pkt.pcmsg) {
      const PCMsg_s *m = reinterpret_cast<const PCMsg_s *>(pkt.pcmsg);
      EXPECT_EQ(gw_get_be32(m->command), (uint32_t)PC_CMD_REPORT);
      // The texts are copied into strings here because the record belongs to the packet, which is
      // freed below.
      r = Report{m->instance, m->process, m->u.report.key, m->u.report.value};
    }
    CommFreePacket(&pkt);
    return r;
  }
  void Expect(const char *proc, const char *key, const char *value) {
    // Takes the very next report, whatever it is, so a run of Expect calls also checks the order
    // and that nothing came in between.
    auto r = Next(gw::Scaled(5000));
    ASSERT_TRUE(r) << "no report, expected " << key << "=" << value;
    EXPECT_EQ(r->instance, "dhcpc-0");
    EXPECT_EQ(r->process, proc);
    EXPECT_EQ(r->key, key);
    EXPECT_EQ(r->value, value);
  }

  // Children of pc, zombies included.
  int Children() {
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
      // are read after the last ')'. From "12 (a) b) S 7" this gives state S and parent 7.
      size_t rp = line.rfind(')');
      if (rp == std::string::npos) continue;
      char state;
      int ppid;
      if (sscanf(line.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_) n++;
    }
    closedir(d);
    return n;
  }

  // Must stay declared before root_, which is initialised from it.
  gw::TestRoot tmp_{"pc_test", {"/var/socks", "/var/log"}};
  const std::string root_ = tmp_.path();
  int orch_ = -1;
  pid_t pid_ = -1;
};

TEST_F(PcTest, OutputLinesMatchingPatternsAreReportedBeforeTheExit) {
  // Covers both output streams, a last line without a newline ("tail ok") and a pattern that does
  // not compile. The broken pattern must neither stop the start nor produce a report.
  Start("udhcpc",
        "echo 'State: bound'; echo noise; echo 'lease 10.0.0.7 obtained' >&2; printf 'tail ok'; exit 3",
        {{"state", "State: (.*)"}, {"ip", "lease ([0-9.]+) obtained"}, {"tail", "^tail (o.)$"},
         {"bare", "^noise$"}, {"broken", "(unclosed"}});
  Expect("udhcpc", "state", "bound");
  // The pattern has no group, so it matches with an empty value.
  Expect("udhcpc", "bare", "");
  Expect("udhcpc", "ip", "10.0.0.7");
  Expect("udhcpc", "tail", "ok");
  Expect("udhcpc", "exit", "3");
  // The exit report has arrived, so the child must already be reaped; a zombie would still be
  // counted.
  EXPECT_EQ(Children(), 0);
}

// A line that ends "\r\n": the carriage return is no part of a value, but a
// pattern that asks for it still matches.
TEST_F(PcTest, APatternMayEndInTheLinesCarriageReturn) {
  // The shell's printf turns the escaped \r\n into real bytes, while the "\r" in the first pattern
  // is already a carriage return. "plain 7\r" must still give "7" although (.*) could take in the
  // carriage return.
  Start("ddnsd", "printf 'response: 200,h1\\r\\nplain 7\\r\\n'; exit 0",
        {{"response", "^response: ([0-9]+,.+)\r"}, {"plain", "^plain (.*)$"}});
  Expect("ddnsd", "response", "200,h1");
  Expect("ddnsd", "plain", "7");
  Expect("ddnsd", "exit", "0");
}

// Names of pc's children (zombies included).
std::vector<std::string> ChildNames(pid_t parent) {
  std::vector<std::string> names;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t lp = line.find('('), rp = line.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos) continue;
    char state;
    int ppid;
    // The suffix keeps an ended but unreaped child apart from a running one, so a comparison with
    // {"sleep"} succeeds only once the other child has been reaped.
    if (sscanf(line.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      names.push_back(line.substr(lp + 1, rp - lp - 1) + (state == 'Z' ? " (zombie)" : ""));
  }
  if (d) closedir(d);
  return names;
}

// orch busy (its queue full): pc goes on supervising and starting, and the
// reports reach orch later, all of them and in order.
TEST_F(PcTest, ReportsWaitForABusyOrchWithoutStoppingPc) {
  Start("chatty", "i=0; while [ $i -lt 60 ]; do echo \"n $i\"; i=$((i+1)); done", {{"n", "^n (.*)$"}});
  // Nobody reads orch's socket meanwhile; the chatty one ends and must be
  // reaped, and a new start must be served.
  Start("sleeper", "exec sleep 30");
  std::vector<std::string> names;
  // Waits up to about 5 seconds. Before its exec the second child still shows as the shell, so the
  // name "sleep" also proves that the new start went through.
  for (int i = 0; i < 500; i++) {
    names = ChildNames(pid_);
    if (names == std::vector<std::string>{"sleep"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(names, std::vector<std::string>{"sleep"});
  for (int i = 0; i < 60; i++) {
    Expect("chatty", "n", std::to_string(i).c_str());
    // A failed ASSERT inside Expect leaves only Expect. Without this check, a missing report would
    // let each remaining round wait out its own timeout.
    if (HasFatalFailure()) return;
  }
  Expect("chatty", "exit", "0");
  Command("sleeper", PC_CMD_STOP);
  Expect("sleeper", "stop", "15");
}

TEST_F(PcTest, StopTerminatesThenKillsAndLeavesNoZombie) {
  // With exec, sleep takes the shell's place, so the signal reaches the process that pc started
  // and no grandchild is left behind.
  Start("polite", "echo ready; exec sleep 30", {{"up", "(ready)"}});
  Expect("polite", "up", "ready");
  // The trap is set before "ready" is printed, so once that report is in, SIGTERM is sure to be
  // ignored and only the kill can end the loop.
  Start("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done", {{"up", "(ready)"}});
  Expect("stubborn", "up", "ready");
  Command("polite", PC_CMD_STOP);
  Expect("polite", "stop", "15");
  Command("stubborn", PC_CMD_STOP);
  Expect("stubborn", "stop", "9");  // after the grace time
  EXPECT_EQ(Children(), 0);
  Command("stubborn", PC_CMD_STOP);  // no longer known: nothing happens
  EXPECT_FALSE(Next(200));
}

TEST_F(PcTest, StartWhileRunningIsIgnoredAndAfterStopRestarts) {
  Start("daemon", "echo first; exec sleep 30", {{"up", "^(.*)$"}});
  Expect("daemon", "up", "first");
  Start("daemon", "echo second; exec sleep 30", {{"up", "^(.*)$"}});
  EXPECT_FALSE(Next(200));  // still the first one
  Command("daemon", PC_CMD_STOP);
  // Sent without waiting for the stop to finish. The start must be kept until the old process has
  // gone, which is why "stop" is expected before "third".
  Start("daemon", "echo third; exec sleep 30", {{"up", "^(.*)$"}});
  Expect("daemon", "stop", "15");
  Expect("daemon", "up", "third");
  Command("daemon", PC_CMD_STOP);
  Expect("daemon", "stop", "15");
  EXPECT_EQ(Children(), 0);
}

TEST_F(PcTest, SignalsReachTheProcessAndItsEndIsReported) {
  // A shell runs a trap only after its foreground command returns, so the short sleeps keep the
  // answer to SIGHUP prompt.
  Start("pppd", "trap 'echo got hup' HUP; echo ready; while :; do sleep 0.05; done",
        {{"up", "(ready)"}, {"hup", "got (hup)"}});
  Expect("pppd", "up", "ready");
  Command("pppd", PC_CMD_SIGNAL, SIGHUP);
  Expect("pppd", "hup", "hup");
  Command("pppd", PC_CMD_SIGNAL, SIGKILL);
  // The key is "signal" and not "stop", because the process was killed by a signal without a stop
  // having been asked for.
  Expect("pppd", "signal", "9");
}

// Reads to the end of the stream without asking for a size, which suits /proc files, and keeps NUL
// bytes. A file that cannot be opened gives an empty string, so callers can poll for one that is
// not there yet.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The journal's lines for one process.
std::vector<std::vector<std::string>> JournalOf(const std::string &root, const std::string &process) {
  std::vector<std::vector<std::string>> lines;
  for (const gw::LoggedCall &l : gw::ParseCallLog(ReadText(root + "/var/log/pc.log")))
    if (l.argv.size() >= 3 && l.argv[2] == process) lines.push_back(l.argv);
  return lines;
}

TEST_F(PcTest, DevicePathsRunFromUnderTheRootAndEverythingIsJournalled) {
  // A device path runs from under the root only, never from this machine's
  // own folders; a bare name goes through PATH.
  PCMsg_s m = StartRecord("dhcpc-0", "missing", "/no/such/program", {});
  Send(m);
  Expect("missing", "exit", "127");
  // The root has no usr/bin/echo, so this must end with 127 even where the machine itself has that
  // program.
  m = StartRecord("dhcpc-0", "hostecho", "/usr/bin/echo", {"host"});
  Send(m);
  Expect("hostecho", "exit", "127");
  m = StartRecord("dhcpc-0", "echo", "echo", {"via", "path"}, {{"line", "(.*)"}});
  Send(m);
  Expect("echo", "line", "via path");
  Expect("echo", "exit", "0");
  // The script quotes "$@", so an argument with a space stays one word. napper is a link to the
  // machine's sleep, placed under the root so that its device path resolves there.
  ASSERT_EQ(system(("mkdir -p " + root_ + "/sbin && printf '#!/bin/sh\\necho rooted \"$@\"\\n' > " +
                    root_ + "/sbin/tool && chmod +x " + root_ + "/sbin/tool && ln -s /bin/sleep " + root_ +
                    "/sbin/napper")
                       .c_str()),
            0);
  m = StartRecord("dhcpc-0", "tool", "/sbin/tool", {"a b"}, {{"line", "(.*)"}});
  Send(m);
  Expect("tool", "line", "rooted a b");
  Expect("tool", "exit", "0");
  auto tool = JournalOf(root_, "tool");
  ASSERT_EQ(tool.size(), 3u);
  // The pid differs from run to run, so it is taken from the start line and then required to be
  // the same in the end line.
  const std::string tool_pid = tool[1][3];
  EXPECT_EQ(tool_pid.rfind("pid=", 0), 0u);
  EXPECT_EQ(tool, (std::vector<std::vector<std::string>>{
                      {"record", "dhcpc-0", "tool", "start", "flags=5", "path=/sbin/tool", "arg=a b",
                       "pattern=line=(.*)"},
                      {"start", "dhcpc-0", "tool", tool_pid, "path=/sbin/tool", "resolved=" + root_ + "/sbin/tool"},
                      {"end", "dhcpc-0", "tool", tool_pid, "exit=0", "report=exit"}}));
  auto host = JournalOf(root_, "hostecho");
  // A program that could not be run still has its record, start and end lines; the start line
  // shows which path was tried.
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[1].back(), "resolved=" + root_ + "/usr/bin/echo");

  // argv[0] stays the device path; a stop shows with its signal.
  m = StartRecord("dhcpc-0", "napper", "/sbin/napper", {"30"});
  Send(m);
  std::string pid;
  // napper prints nothing and so sends no report to wait for; its start line in the journal is
  // polled for up to about 3 seconds instead.
  for (int i = 0; i < 300 && pid.empty(); i++) {
    auto j = JournalOf(root_, "napper");
    // Drops the "pid=" in front of the number.
    if (j.size() >= 2) pid = j[1][3].substr(4);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  // 12 characters of path, 2 of argument and a NUL after each make 16. The literal is split
  // because "\030" would be read as a single octal escape.
  const std::string argv = std::string("/sbin/napper\0" "30\0", 16);
  // Between fork and exec the child still shows the controller's own command line, so the expected
  // one is waited for.
  for (int i = 0; i < 300 && ReadText("/proc/" + pid + "/cmdline") != argv; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadText("/proc/" + pid + "/cmdline"), argv);
  Command("napper", PC_CMD_STOP);
  Expect("napper", "stop", "15");
  auto j = JournalOf(root_, "napper");
  // The five lines are the start record, the start, the stop record, the stop and the end.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[2], (std::vector<std::string>{"record", "dhcpc-0", "napper", "stop"}));
  EXPECT_EQ(j[3], (std::vector<std::string>{"stop", "dhcpc-0", "napper", "pid=" + pid, "signal=15"}));
  EXPECT_EQ(j[4], (std::vector<std::string>{"end", "dhcpc-0", "napper", "pid=" + pid, "signal=15", "report=stop"}));
}

TEST_F(PcTest, NetworkProgramsRunOnlyInTheRootsOwnNamespace) {
  // The root names another network namespace than pc's: a program that
  // changes a network is refused before it is started, any other still runs.
  ASSERT_EQ(system(("mkdir -p " + root_ + "/etc").c_str()), 0);
  std::ofstream(root_ + "/etc/netns.inode") << "1\n";
  // The link leads to a harmless program, so even a wrongly permitted start would change no
  // network.
  ASSERT_EQ(system(("mkdir -p " + root_ + "/sbin && ln -sf /bin/true " + root_ + "/sbin/udhcpc").c_str()), 0);
  PCMsg_s m = StartRecord("dhcpc-0", "udhcpc", "/sbin/udhcpc", {"-i", "eth4"});
  Send(m);
  // The record line is written before the outcome, so the wait goes on until some later line is
  // the last one.
  ASSERT_TRUE(gw::WaitUntil([&] { return !JournalOf(root_, "udhcpc").empty() &&
                                         JournalOf(root_, "udhcpc").back()[0] != "record"; },
                            5000));
  auto j = JournalOf(root_, "udhcpc");
  EXPECT_EQ(j.back()[0], "start-failed");
  for (const auto &line : j) EXPECT_NE(line[0], "start");
  m = StartRecord("dhcpc-0", "echo", "echo", {"still"}, {{"line", "(.*)"}});
  Send(m);
  // As Expect takes the next report, this also shows that the refused start sent none.
  Expect("echo", "line", "still");
}

TEST_F(PcTest, RefusesRecordsNotFromOrchAndMalformedOnes) {
  const char *bad = "echo bad";
  std::vector<std::pair<const char *, const char *>> pats = {{"seen", "(.*)"}};
  // A bound endpoint that is not orch, even claiming to be "devmgr".
  int other = -1;
  ASSERT_EQ(CommOpen(&other, "intruder"), 0);
  PCMsg_s m = StartRecord("dhcpc-0", "a", "/bin/sh", {"-c", bad}, pats);
  Send(m, other, "devmgr");
  CommClose(other, "intruder");
  // From orch's socket but with another source name.
  m = StartRecord("dhcpc-0", "b", "/bin/sh", {"-c", bad}, pats);
  Send(m, orch_, "cli");
  // Malformed records.
  std::vector<PCMsg_s> broken;
  broken.push_back(StartRecord("dhcpc-0", "c", "/bin/sh", {"-c", bad}, pats));
  // One above the 32 arguments that a record holds; the argument texts themselves stay valid.
  gw_put_be32(broken.back().u.start.argc, 33);
  broken.push_back(StartRecord("dhcpc-0", "d", "/bin/sh", {"-c", bad}, pats));
  gw_put_be32(broken.back().u.start.pattern_count, 17);
  broken.push_back(StartRecord("dhcpc-0", "e", "/bin/sh", {"-c", bad}, pats));
  // Fills the whole field so that no terminator is left; argc is 2, so this argument is really
  // read.
  memset(broken.back().u.start.argv[1], 'x', PC_ARG_SIZE);  // unterminated
  broken.push_back(StartRecord("dhcpc-0", "f", "/bin/sh", {"-c", bad}, pats));
  memset(broken.back().instance, 'i', PC_INSTANCE_SIZE);
  broken.push_back(StartRecord("no instance", "g", "/bin/sh", {"-c", bad}, pats));
  broken.push_back(StartRecord("dhcpc-0", "", "/bin/sh", {"-c", bad}, pats));
  broken.push_back(StartRecord("dhcpc-0", "h", "/bin/sh", {"-c", bad}, pats));
  gw_put_be32(broken.back().command, 77);
  broken.push_back(Record("dhcpc-0", "i", PC_CMD_SIGNAL));  // signal 0
  for (auto &b : broken) Send(b);
  // Bytes that are no datagram of the protocol at all, and a key list.
  char path[256];
  ASSERT_TRUE(CommEndpointPath(path, sizeof path, "pc"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(strlen(path), sizeof sa.sun_path);
  memcpy(sa.sun_path, path, strlen(path) + 1);
  // The record starts at byte 76 of a datagram. These lengths are a single byte, one byte short of
  // that offset, a record cut off after 10 bytes, and a full record with one byte too many.
  for (size_t len : {1, 75, 76 + 10, 76 + PCMSG_SIZE + 1}) {
    std::vector<uint8_t> junk(len, 0xff);
    sendto(orch_, junk.data(), junk.size(), 0, (sockaddr *)&sa, sizeof sa);
  }
  // This datagram carries the well-formed start record of "b" under the name "devmgr", but its
  // socket was never bound and so gives the receiver no address to recognise.
  int unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
  std::vector<uint8_t> dgram(76 + PCMSG_SIZE, 0);
  strcpy((char *)dgram.data() + 4, "devmgr");
  gw_put_be32(dgram.data() + 68, 1);
  memcpy(dgram.data() + 76, &m, sizeof m);
  sendto(unbound, dgram.data(), dgram.size(), 0, (sockaddr *)&sa, sizeof sa);
  close(unbound);
  // Comes from the right socket with the right source name, and is to be refused because it
  // carries keys where a record is expected.
  UIKeyList_s keys{nullptr, nullptr};
  UIUtilsAddKey(&keys, UIKEY_COMMAND, "x-0:start", "1");
  CommPacket_s kp;
  memset(&kp, 0, sizeof kp);
  strcpy(kp.source, "devmgr");
  strcpy(kp.destination, "pc");
  kp.keys = &keys;
  EXPECT_EQ(CommSendPacket(orch_, &kp), 0);
  UIUtilsFreeKeys(&keys);
  // Still serving, and nothing of the above was run.
  Start("good", "echo good", pats);
  Expect("good", "seen", "good");
  Expect("good", "exit", "0");
  EXPECT_FALSE(Next(300));
  // Each refusal is journalled; only "good" started.
  int refused = 0, started = 0;
  for (const gw::LoggedCall &l : gw::ParseCallLog(ReadText(root_ + "/var/log/pc.log"))) {
    refused += l.argv[0] == "refused";
    started += l.argv[0] == "start";
  }
  // Two wrong senders, eight malformed records, four junk datagrams, then the unbound sender and
  // the key list: 16 in all.
  EXPECT_EQ(refused, 2 + 8 + 4 + 2);
  EXPECT_EQ(started, 1);

  // The most arguments a record holds all reach the program (33 were refused above).
  std::vector<const char *> full = {"-c", "echo $# $3 ${29}", "x"};
  std::vector<std::string> words;
  for (int i = 1; i <= PC_MAX_ARGS - 3; i++) words.push_back("w" + std::to_string(i));
  // The pointers are taken in a second loop, once words has stopped growing: a reallocation moves
  // the strings and would leave earlier pointers dangling.
  for (const std::string &w : words) full.push_back(w.c_str());
  ASSERT_EQ(full.size(), static_cast<size_t>(PC_MAX_ARGS));
  m = StartRecord("dhcpc-0", "full", "sh", full, pats);
  Send(m);
  Expect("full", "seen", "29 w3 w29");
  Expect("full", "exit", "0");
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Closing the
  // socket gives the port up again so that pc can listen on it.
  bind(s, (sockaddr *)&sa, sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, (sockaddr *)&sa, &len);
  close(s);
  return ntohs(sa.sin_port);
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Returns at the first newline, at the end of the stream, on an error, or after ms without data.
// The time limit applies to each wait and not to the whole call. An empty result means that
// nothing was sent.
std::string ReadAll(int s, int ms = 3000) {
  std::string out;
  pollfd p{s, POLLIN, 0};
  char buf[256];
  while (poll(&p, 1, ms) == 1) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

TEST_F(PcTest, ServiceRunsTheProgramPerConnectionWithinItsLimit) {
  if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
  int port = FreePort();
  PCMsg_s m = Record("conn-0", "telnet", PC_CMD_ENABLE);
  gw_put_be32(m.u.service.proto, 0);
  gw_put_be32(m.u.service.port, port);
  gw_put_be32(m.u.service.maxconn, 1);
  pcmsg_put_text(m.u.service.path, PC_PATH_SIZE, "sh");
  gw_put_be32(m.u.service.argc, 2);
  pcmsg_put_text(m.u.service.argv[0], PC_ARG_SIZE, "-c");
  // The read keeps the first program, and with it the only allowed connection, alive until the
  // test writes a line.
  pcmsg_put_text(m.u.service.argv[1], PC_ARG_SIZE, "echo hello; read x; echo bye $x");
  Send(m);
  int first = -1;
  // Sending the record does not wait for pc to listen, so early connections may fail; they are
  // retried for about 2 seconds.
  for (int i = 0; i < 100 && first < 0; i++) {
    first = Connect(port);
    if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(first, 0);
  EXPECT_EQ(ReadAll(first), "hello\n");
  // The kernel completes the connection before pc accepts it, so connecting still works above the
  // limit and the refusal shows as an empty read.
  int second = Connect(port);  // above the limit: closed at once
  ASSERT_GE(second, 0);
  EXPECT_EQ(ReadAll(second), "");
  close(second);
  ASSERT_EQ(write(first, "you\n", 4), 4);
  EXPECT_EQ(ReadAll(first), "bye you\n");
  close(first);
  std::string again;
  // Until pc has reaped the first one (a connection before that is closed
  // at once), under a deadline rather than a count of tries.
  gw::WaitUntil(
      [&] {
        int s = Connect(port);
        again = s < 0 ? "" : ReadAll(s, 500);
        if (s >= 0) close(s);
        return !again.empty();
      },
      10000, 20);
  EXPECT_EQ(again, "hello\n");
  PCMsg_s off = Record("conn-0", "telnet", PC_CMD_DISABLE);
  Send(off);
  int refused = 0;
  // Disabling takes effect some time after the send, so connections are tried until one fails,
  // which shows that nothing listens on the port any more.
  for (int i = 0; i < 100 && !refused; i++) {
    int s = Connect(port);
    if (s < 0) refused = 1;
    else {
      close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(Next(100));  // services send no reports
}

}  // namespace
