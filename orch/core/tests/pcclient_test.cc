// The records PCStart and its siblings put on the wire, byte by byte, and the
// whole road through the stand-in controller back to a manager's report
// handler.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gw/testroot.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"
#include "tests/pc_spawn.h"

namespace {

std::vector<std::string> g_reports;
std::vector<std::string> g_logs;  // "level text" of every OrchLog line
void Tap(int level, const char *text) { g_logs.push_back(std::to_string(level) + " " + text); }

// Reads the three texts as C strings, so it relies on ProcessPCMessage having terminated them.
uint32_t Report(Manager_s *, Instance_s *inst, PCReport_s *r) {
  g_reports.push_back(std::string(inst->name) + " " + r->process + " " + r->key + "=" + r->value);
  return 0;
}
uint32_t Start(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

// A test takes either Fake, to read orch's raw datagrams itself, or RunPc, to have a separate
// process answer them.
class PcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    OrchResetForTests();
    g_reports.clear();
    Manager_s *m = OrchAllocate("svc");
    m->StartInst = Start;
    m->ReportHnd = Report;
    ASSERT_EQ(OrchAddToList(m), 0u);
    // "bare" gets no handlers, so bare-0 is set running by hand below and serves as the instance
    // that cannot take a report.
    ASSERT_EQ(OrchAddToList(OrchAllocate("bare")), 0u);
    ASSERT_NE(CreateInstance("svc-0"), nullptr);
    ASSERT_EQ(ExecuteStartInst("svc-0"), 0u);
    Instance_s *bare = CreateInstance("bare-0");
    ASSERT_NE(bare, nullptr);
    bare->state = INST_RUNNING;
    ASSERT_EQ(CommOpen(&giUIFileDesc, "devmgr"), 0);
    // Cleared and tapped last, so that g_logs holds no lines from the setup and tests can compare
    // it whole.
    g_logs.clear();
    OrchLogSetTap(Tap);
  }
  void TearDown() override {
    OrchLogSetTap(nullptr);
    if (pc_ > 0) {
      kill(pc_, SIGTERM);
      waitpid(pc_, nullptr, 0);
    }
    if (fake_ >= 0) CommClose(fake_, "pc");
    CommClose(giUIFileDesc, "devmgr");
    giUIFileDesc = -1;
    OrchResetForTests();
  }

  // Raw datagrams as "pc" receives them.
  void Fake() { ASSERT_EQ(CommOpen(&fake_, "pc"), 0); }
  // One datagram, header included; empty on timeout or a failed receive. Polling first keeps a
  // missing record from blocking the test.
  std::vector<uint8_t> Take(int ms = 1000) {
    pollfd p{fake_, POLLIN, 0};
    std::vector<uint8_t> buf(COMM_MAX_DATAGRAM);
    if (poll(&p, 1, ms) != 1) return {};
    ssize_t n = recv(fake_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }

  void RunPc() { pc_ = SpawnStandInPc(GW_BIN_DIR "/pc"); }
  // Serves orch's socket as the main loop does until n reports arrived.
  void Serve(size_t n) {
    // n is the total in g_reports since its last clear, not a number of further reports. Running
    // out of time is not a failure here; the caller's comparison shows it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_reports.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{giUIFileDesc, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) ProcessMessage(giUIFileDesc);
    }
  }
  // Counts the processes whose parent is pc_. An ended child that was not waited for still has its
  // stat entry and counts too.
  int PcChildren() {
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      // Entries that are no process drop out here: "." opens /proc/stat, whose first line has no
      // parenthesis. The last ')' is sought because a process name may itself hold blanks and
      // parentheses; "42 (a) b) S 17" still gives state S and parent 17.
      if (!std::getline(f, line) || line.rfind(')') == std::string::npos) continue;
      int ppid = 0;
      char st;
      if (sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &st, &ppid) == 2 && ppid == pc_) n++;
    }
    closedir(d);
    return n;
  }

  gw::TestRoot tmp_{"pcclient", {"/var/socks"}};
  // Must stay below tmp_, since members are initialised in the order of their declaration.
  const std::string root_ = tmp_.path();
  int fake_ = -1;
  pid_t pc_ = -1;
};

// Offsets count from the start of the record, behind the datagram's header. The size is not
// checked, so d must hold the whole record.
uint32_t Be(const std::vector<uint8_t> &d, size_t off) { return gw_get_be32(d.data() + COMM_HEADER_SIZE + off); }
std::string Text(const std::vector<uint8_t> &d, size_t off) {
  return std::string(reinterpret_cast<const char *>(d.data() + COMM_HEADER_SIZE + off));
}

TEST_F(PcClient, RecordsAreLaidOutBigEndianAtTheirOffsets) {
  Fake();
  const char *const args[] = {"-n", "-i", "wan0"};
  ReportPattern_s pats[2] = {{"state", "State: (.*)"}, {"ip", "ip=([0-9.]+)"}};
  ASSERT_EQ(PCStart("svc-0", 5, "a_long_process_name_cut", "/sbin/udhcpc", 3, args, 2, pats), 0u);
  auto d = Take();
  ASSERT_EQ(d.size(), (size_t)COMM_HEADER_SIZE + PCMSG_SIZE);
  EXPECT_EQ(std::string((const char *)d.data() + 4), "devmgr");
  EXPECT_EQ(std::string((const char *)d.data() + 36), "pc");
  EXPECT_EQ(gw_get_be32(d.data() + 68), 1u);
  EXPECT_EQ(Text(d, 0), "svc-0");
  // The field spans offsets 32 to 47, and its last byte is kept for the terminator.
  EXPECT_EQ(Text(d, 32), "a_long_process_");  // cut to 15
  EXPECT_EQ(Be(d, 48), 0u);
  EXPECT_EQ(Be(d, 52), 5u);
  EXPECT_EQ(Be(d, 56), 3u);
  EXPECT_EQ(Text(d, 60), "/sbin/udhcpc");
  EXPECT_EQ(Text(d, 92), "-n");
  // Arguments lie in slots of 128 bytes from 92 on. 32 slots end at 92 + 32 * 128 = 4188, where
  // the pattern count follows; 16 keys of 32 bytes from 4192 end at 4704, where the patterns of 80
  // bytes begin.
  EXPECT_EQ(Text(d, 92 + 2 * 128), "wan0");
  EXPECT_EQ(Text(d, 92 + 3 * 128), "");
  EXPECT_EQ(Be(d, 4188), 2u);
  EXPECT_EQ(Text(d, 4192 + 32), "ip");
  EXPECT_EQ(Text(d, 4704 + 80), "ip=([0-9.]+)");

  ASSERT_EQ(PCSignal("svc-0", "udhcpc", SIGUSR1), 0u);
  d = Take();
  EXPECT_EQ(Be(d, 48), 2u);
  // From offset 52 on the layout depends on the command: the same four bytes carry the signal here
  // and the protocol in SCEnable's record.
  EXPECT_EQ(Be(d, 52), (uint32_t)SIGUSR1);

  const char *const targs[] = {"-l", "/bin/login"};
  // The last three parameters are maxconn, proto and port, but the record holds them as proto,
  // port, maxconn.
  ASSERT_EQ(SCEnable("conn-0", "telnet", "/sbin/telnetd", 2, targs, 1, 0, 23), 0u);
  d = Take();
  EXPECT_EQ(Be(d, 48), 3u);
  EXPECT_EQ(Be(d, 52), 0u);   // proto
  EXPECT_EQ(Be(d, 56), 23u);  // port
  EXPECT_EQ(Be(d, 60), 1u);   // maxconn
  EXPECT_EQ(Be(d, 64), 2u);
  EXPECT_EQ(Text(d, 68), "/sbin/telnetd");
  EXPECT_EQ(Text(d, 100 + 128), "/bin/login");

  // Both calls run while the list is built, before the first pass of the loop, so two records are
  // already waiting and are taken in the order sent.
  for (auto [rc, cmd] : {std::pair{PCStop("svc-0", "udhcpc"), 1u}, {SCDisable("conn-0", "telnet"), 4u}}) {
    EXPECT_EQ(rc, 0u);
    d = Take();
    ASSERT_EQ(d.size(), (size_t)COMM_HEADER_SIZE + PCMSG_SIZE);
    EXPECT_EQ(Be(d, 48), cmd);
    EXPECT_TRUE(std::all_of(d.begin() + COMM_HEADER_SIZE + 52, d.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(PcClient, TooManyArgumentsOrPatternsSendNothing) {
  Fake();
  std::vector<const char *> args(33, "x");
  std::vector<ReportPattern_s> pats(17, ReportPattern_s{"k", "(.*)"});
  EXPECT_EQ(PCStart("svc-0", 5, "p", "/bin/p", 33, args.data(), 0, nullptr), 1u);
  EXPECT_EQ(PCStart("svc-0", 5, "p", "/bin/p", 0, nullptr, 17, pats.data()), 1u);
  EXPECT_EQ(SCEnable("svc-0", "s", "/bin/s", 33, args.data(), 1, 0, 23), 1u);
  EXPECT_TRUE(Take(200).empty());
  // The pattern count is refused without a line.
  EXPECT_EQ(g_logs, (std::vector<std::string>{"3 Param count(33) is greater than max value(32)\n",
                                              "3 Param count(33) is greater than max value(32)\n"}));
  g_logs.clear();
  // Exactly 32 arguments and 16 patterns, the largest counts that fit, are still sent.
  EXPECT_EQ(PCStart("svc-0", 5, "p", "/bin/p", 32, args.data(), 16, pats.data()), 0u);
  EXPECT_EQ(Take().size(), (size_t)COMM_HEADER_SIZE + PCMSG_SIZE);
  CommClose(fake_, "pc");
  // Keeps TearDown from closing the descriptor a second time.
  fake_ = -1;
  EXPECT_EQ(PCStop("svc-0", "p"), 1u);  // no controller: not sent
  EXPECT_EQ(g_logs, (std::vector<std::string>{"3 Couldn't send message to Proces Controller"}));
}

// A controller that does not read for a while holds orch up never: records
// beyond its queue are held and leave in order as room comes.
TEST_F(PcClient, RecordsWaitForABusyControllerInOrder) {
  Fake();
  const int kRecords = 40;
  for (int i = 0; i < kRecords; i++) {
    std::string proc = "p" + std::to_string(i);
    EXPECT_EQ(PCStop("svc-0", proc.c_str()), 0u);
  }
  // A result above zero means records are still held, which shows that 40 were enough to fill the
  // controller's queue.
  EXPECT_GT(PCFlushRecords(), 0u) << "the queue was never full";
  for (int i = 0; i < kRecords; i++) {
    std::vector<uint8_t> d = Take(100);
    for (int k = 0; k < 100 && d.empty(); k++) {
      // Orch's main loop does not run here, so the test itself moves held records on after each
      // Take has made room.
      PCFlushRecords();
      d = Take(50);
    }
    ASSERT_FALSE(d.empty()) << "record " << i << " lost";
    EXPECT_EQ(Text(d, 32), "p" + std::to_string(i));
  }
  EXPECT_EQ(PCFlushRecords(), 0u);
  // Logged once for the whole jam, not for each record held.
  EXPECT_EQ(std::count(g_logs.begin(), g_logs.end(), "4 Records to pc held back: its queue is full\n"), 1);
}

TEST_F(PcClient, ARecordBeyondTheHeldOnesIsAFailure) {
  // A controller that never reads: once orch's own queue of held records is
  // full too, a record that cannot be kept is answered as failure.
  Fake();
  uint32_t rc = 0;
  int sent = 0;
  while (rc == 0 && sent < 2000) rc = PCStop("svc-0", ("p" + std::to_string(sent++)).c_str());
  EXPECT_NE(rc, 0u);
  // The bound ends the loop if no call is ever refused.
  EXPECT_LT(sent, 2000);
}

TEST_F(PcClient, ReportsReachTheOwnersHandler) {
  RunPc();
  const char *const args[] = {"-c", "echo 'State: bound'; echo 'ip=10.1.2.3 up'; exit 2"};
  ReportPattern_s pats[] = {{"state", "State: (.*)"}, {"ip", "ip=([0-9.]+)"}};
  ASSERT_EQ(PCStart("svc-0", 5, "udhcpc", "sh", 2, args, 2, pats), 0u);
  // Two matched lines and the exit make three reports. The ip pattern's group stops at the blank,
  // so " up" is not part of the value.
  Serve(3);
  EXPECT_EQ(g_reports, (std::vector<std::string>{"svc-0 udhcpc state=bound", "svc-0 udhcpc ip=10.1.2.3",
                                                 "svc-0 udhcpc exit=2"}));
  g_reports.clear();
  // With exec the shell becomes the sleep, so the stop signal hits the sleeping process itself and
  // no grandchild is left over.
  const char *const sleeper[] = {"-c", "echo up; exec sleep 30"};
  ReportPattern_s up[] = {{"up", "^(up)$"}};
  ASSERT_EQ(PCStart("svc-0", 5, "sleeper", "sh", 2, sleeper, 1, up), 0u);
  // Waiting for "up" proves the process runs before it is stopped and fixes the order of the two
  // reports.
  Serve(1);
  ASSERT_EQ(PCStop("svc-0", "sleeper"), 0u);
  Serve(2);
  // A stopped process reports "stop" with the signal's number, 15 for SIGTERM, where one that ends
  // by itself reports "exit" with its status.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"svc-0 sleeper up=up", "svc-0 sleeper stop=15"}));
  EXPECT_EQ(PcChildren(), 0);
}

TEST_F(PcClient, ReportRecordsAreCheckedBeforeDelivery) {
  PCMsg_s *m = static_cast<PCMsg_s *>(calloc(1, sizeof(PCMsg_s)));
  CommPacket_s pkt;
  memset(&pkt, 0, sizeof pkt);
  auto serve = [&](const char *inst, uint32_t cmd) {
    // ProcessPCMessage frees the record it is given, so each call gets a heap copy and m stays as
    // the template.
    PCMsg_s *copy = static_cast<PCMsg_s *>(malloc(sizeof(PCMsg_s)));
    memcpy(copy, m, sizeof *m);
    pcmsg_put_text(copy->instance, sizeof copy->instance, inst);
    gw_put_be32(copy->command, cmd);
    pkt.pcmsg = copy;
    uint32_t rc = ProcessPCMessage(giUIFileDesc, &pkt);
    EXPECT_EQ(pkt.pcmsg, nullptr);  // freed by the call
    return rc;
  };
  // Texts without terminators are cut to their fields.
  memset(m->process, 'p', sizeof m->process);
  memset(m->u.report.key, 'k', sizeof m->u.report.key);
  memset(m->u.report.value, 'v', sizeof m->u.report.value);
  EXPECT_EQ(serve("svc-0", PC_CMD_REPORT), 0u);
  ASSERT_EQ(g_reports.size(), 1u);
  // All 16 bytes of the process name survive because the report's own field has room for a
  // terminator after them; key and value are cut to 511 characters.
  EXPECT_EQ(g_reports[0], "svc-0 " + std::string(16, 'p') + " " + std::string(511, 'k') + "=" + std::string(511, 'v'));
  g_logs.clear();
  // Dropping still answers 0, so the log line is what tells it from a delivery.
  EXPECT_EQ(serve("svc-0", PC_CMD_STOP), 0u);  // not a report: dropped
  EXPECT_EQ(g_logs, (std::vector<std::string>{"3 Unsupported message type(1) for orch\n"}));
  g_logs.clear();
  EXPECT_EQ(serve("bare-0", PC_CMD_REPORT), 4u);  // no report handler
  EXPECT_EQ(std::count(g_logs.begin(), g_logs.end(), "3 There is no report handler of bare-0\n"), 1)
      << testing::PrintToString(g_logs);
  // An unknown instance answers 1, unlike the 4 for a missing handler, and the count below shows
  // that neither reached Report.
  EXPECT_EQ(serve("nosuch-0", PC_CMD_REPORT), 1u);
  EXPECT_EQ(g_reports.size(), 1u);
  // A packet without a record is accepted and answers 0.
  pkt.pcmsg = nullptr;
  EXPECT_EQ(ProcessPCMessage(giUIFileDesc, &pkt), 0u);
  free(m);
}

}  // namespace
