// The logger against a real configuration, a fake process controller, the
// real util-linux logger, the stand-in klogd, a UDP listener and its files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/testroot.h"
#include "log.h"
#include "logger.h"
#include "orch.h"
#include "pcclient.h"
#include "request.h"

namespace {

// The remote output test sends UDP: the test program first moves into a
// network namespace of its own.
bool g_netns = [] {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return system("ip link set lo up") == 0;
}();

using Settings = std::map<std::string, std::string>;

// The logger's configuration with the defaults of these tests; keys are
// paths below logger-0, as the set keys name them.
std::string ConfigXml(Settings over) {
  // Apart from log/level these are short names for ConfigXml and Boot alone. Apply takes the tree
  // path instead, so k.enable here is settings/input/kernelLog/enable there.
  Settings s = {{"log/level", "info"},
                {"count", "50"},
                {"fs.enable", "0"},
                {"fs.path", "/var/log/messages"},
                {"fs.size", "1000"},
                {"rs.enable", "0"},
                {"rs.ip", "127.0.0.1"},
                {"rs.port", "514"},
                {"con.enable", "0"},
                {"con.dev", "/dev/console"},
                {"in.enable", "1"},
                {"in.level", "debug"},
                {"k.enable", "1"},
                {"k.level", "info"}};
  // A name missing from the defaults is added to the map but never reaches the XML, so a misspelt
  // override changes nothing and raises no error.
  for (auto &kv : over) s[kv.first] = kv.second;
  std::ostringstream x;
  // Values go in unescaped, so they must not contain XML special characters. The svc, odd and caps
  // sections are fixed because the level test depends on them: emerg on a second instance, a name
  // that is no level, and a level in another letter case.
  x << "<config><logger><logger-0><log><level>" << s["log/level"] << "</level></log><settings>"
    << "<count>" << s["count"] << "</count><output>"
    << "<fileSystem><enable>" << s["fs.enable"] << "</enable><path>" << s["fs.path"]
    << "</path><sizeinbytes>" << s["fs.size"] << "</sizeinbytes></fileSystem>"
    << "<syslog><enable>" << s["rs.enable"] << "</enable><serverIP>" << s["rs.ip"]
    << "</serverIP><serverPort>" << s["rs.port"] << "</serverPort></syslog>"
    << "<console><enable>" << s["con.enable"] << "</enable><device>" << s["con.dev"]
    << "</device></console></output><input>"
    << "<syslogServer><enable>" << s["in.enable"] << "</enable><level>" << s["in.level"]
    << "</level></syslogServer>"
    << "<kernelLog><enable>" << s["k.enable"] << "</enable><level>" << s["k.level"]
    << "</level></kernelLog></input></settings></logger-0></logger>"
    << "<svc><svc-0><log><level>info</level></log></svc-0><svc-1><log><level>emerg</level></log></svc-1></svc>"
    << "<odd><odd-0><log><level>Verbose</level></log></odd-0></odd>"
    << "<caps><caps-0><log><level>Debug</level></log></caps-0></caps>"
    << "</config>";
  return x.str();
}

// Marks the instance running at once and starts no process, so the controller socket carries only
// what the logger itself sends.
uint32_t Started(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

std::vector<std::string> g_events;
// Builds one line per event, such as "svc-0 93 from logger-0", so a test can compare the receiver,
// type and sender in one go.
int32_t Heard(Manager_s *, Instance_s *inst, Event_s *e) {
  g_events.push_back(std::string(inst->name) + " " + std::to_string(e->type) + " from " + e->generator);
  return 0;
}

// Each test runs the real logger in this process. Boot has to come first, since it loads the
// configuration and starts the instances; then messages go in through Log, LogAdd or the syslog
// socket and come back through GetLog. The test holds the controller's end of the socket, pc_, and
// reads there what the logger asks for.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    OrchResetForTests();
    LoggerResetForTests();
    g_events.clear();
    // Both sockets must be open before Boot, because starting the logger already sends a record to
    // the controller, and Records reads it from pc_.
    ASSERT_EQ(CommOpen(&giUIFileDesc, "devmgr"), 0);
    ASSERT_EQ(CommOpen(&pc_, "pc"), 0);
    for (const char *name : {"svc", "odd", "caps"}) {
      Manager_s *m = OrchAllocate(name);
      m->StartInst = Started;
      m->EventHnd = Heard;
      ASSERT_EQ(OrchAddToList(m), 0u);
    }
    ASSERT_EQ(OrchAddToList(CreateLoggerOrch()), 0u);
  }
  void TearDown() override {
    // The value is -1 unless a test forked klogd, and kill with -1 would signal every process it
    // may reach, so the check must stay. Waiting afterwards leaves no zombie behind.
    if (klogd_ > 0) {
      kill(klogd_, SIGTERM);
      waitpid(klogd_, nullptr, 0);
    }
    // The copy has to go while the instance can still be found, so this comes before
    // OrchResetForTests. Only the logger's copy is handled here; a test that gives svc-0 one frees
    // it itself.
    Instance_s *l = nullptr;
    if (FindInstanceById(LOGGER_INSTANCE, &l) == 0 && l->transaction) ConfigFree(l->transaction);
    if (l) l->transaction = nullptr;
    UIUtilsFreeKeys(&answer_);
    LoggerResetForTests();
    OrchResetForTests();
    ConfigResetForTests();
    CommClose(pc_, "pc");
    CommClose(giUIFileDesc, "devmgr");
    // The descriptor is a global that outlives the fixture, so it must not keep the number of a
    // closed socket.
    giUIFileDesc = -1;
  }

  // The file is written below the test root but parsed by its path without the root. A failed
  // assertion in here leaves only Boot, not the test that called it.
  void Boot(Settings over = {}) {
    std::ofstream(root_ + "/var/config.xml") << ConfigXml(over);
    ASSERT_EQ(ParseConfig("/var/config.xml"), 0);
    // These four exist before the logger starts. The name loose-0 is left out on purpose: the
    // level test needs a module that was never configured.
    for (const char *i : {"svc-0", "svc-1", "odd-0", "caps-0"}) {
      ASSERT_NE(CreateInstance(i), nullptr);
      ExecuteStartInst(i);
    }
    ASSERT_NE(CreateInstance(LOGGER_INSTANCE), nullptr);
    ASSERT_EQ(ExecuteStartInst(LOGGER_INSTANCE), 0u);
  }
  // Changes the running configuration below logger-0 and applies it.
  void Apply(Settings paths) {
    // All paths are changed before the single apply, so the logger sees several changes as one
    // step, such as the kernel log going on while the syslog input goes off.
    for (auto &kv : paths)
      ASSERT_EQ(TreeSetKeyContent(ConfigGetRoot(), ("config/logger/logger-0/" + kv.first).c_str(),
                                  kv.second.c_str()),
                0)
          << kv.first;
    ASSERT_EQ(ExecuteCommandHandler(LOGGER_INSTANCE, nullptr, "apply", ""), 0u);
  }

  // Records as the controller receives them.
  std::vector<PCMsg_s> Records(int ms = 200) {
    // Collects until the socket has been quiet for ms milliseconds; the wait starts afresh after
    // each packet. Reading empties the socket, so a second call returns only what was sent since
    // the first.
    std::vector<PCMsg_s> out;
    pollfd p{pc_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      CommPacket_s pkt;
      // Zeroed so that the check of pcmsg and the freeing below never see stray pointers when
      // receiving fails. The message is copied out before its packet is freed.
      memset(&pkt, 0, sizeof pkt);
      if (CommRecvPacket(pc_, &pkt) == 0 && pkt.pcmsg)
        out.push_back(*reinterpret_cast<PCMsg_s *>(pkt.pcmsg));
      CommFreePacket(&pkt);
    }
    return out;
  }

  // Logs in the name of the given instance and then switches back to the core, so that later
  // messages are not put down to that module. The text goes through "%s", so percent signs in it
  // stay plain text.
  void Log(const char *inst, int level, const std::string &text) {
    Orch_SetInst(inst);
    OrchLog(level, "%s", text.c_str());
    Orch_SetCore();
  }
  // Returns the lines oldest first and checks that their keys count up from Log0 without a gap.
  // The key list stays in answer_ until the next query or TearDown frees it; the datagram test
  // serializes it from there.
  std::vector<std::string> GetLog(const char *n) {
    UIUtilsFreeKeys(&answer_);
    EXPECT_EQ(ExecuteQueryHandler(LOGGER_INSTANCE, &answer_, "getlog", n), 0u);
    std::vector<std::string> out;
    int i = 0;
    for (UIKey_s *k = answer_.head; k; k = k->next, i++) {
      EXPECT_EQ(std::string(k->key), "logger-0:Log" + std::to_string(i));
      out.push_back(k->value);
    }
    return out;
  }
  // Cuts out what lies between the last tab-colon and the closing newline. For "x\t:abc\n" the
  // size is 7 and the find is at 1, so 7 - 1 - 3 = 3 characters from position 3 give "abc". The
  // last find counts, so a text that itself holds a tab and colon would come back shortened.
  static std::string TextOf(const std::string &line) {
    size_t at = line.rfind("\t:");
    return at == std::string::npos ? "" : line.substr(at + 2, line.size() - at - 3);
  }
  // An empty result can mean no record at all or a record with empty text, so tests compare it
  // with a text of their own.
  std::string Newest() {
    auto lines = GetLog("1");
    return lines.empty() ? "" : TextOf(lines.back());
  }
  // One turn of orch's select loop for the logger's input.
  void Pump(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // The sets are built anew on each turn because select overwrites them with the descriptors
      // that are ready.
      fd_set rd, a, b;
      FD_ZERO(&rd);
      FD_ZERO(&a);
      FD_ZERO(&b);
      // The wait starts above the 2000 expected below, so the check passes only if a PreSelect
      // handler lowers it. The select itself uses 20 ms of its own, which lets the loop end close
      // to the requested time.
      int highest = 0, wait = 5000;
      CallAllOrchPreSelect(&rd, &a, &b, &highest, &wait);
      EXPECT_LE(wait, 2000);
      timeval tv{0, 20000};
      if (select(highest + 1, &rd, nullptr, nullptr, &tv) > 0) CallAllOrchPostSelect(&rd, &a, &b);
    }
  }
  // A file that does not exist reads as an empty string, so the size checks on log files also pass
  // before a file has been created.
  std::string Slurp(const std::string &dev_path) {
    std::ifstream f(root_ + dev_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  gw::TestRoot tmp_{"logger", {"/var/socks", "/var/log", "/proc", "/dev"}};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.path();
  int pc_ = -1;
  pid_t klogd_ = -1;
  UIKeyList_s answer_{nullptr, nullptr};
};

TEST_F(Logger, StartRunsKlogdInTheForegroundThroughTheController) {
  Boot();
  auto recs = Records();
  // Asserted rather than expected, because the next line takes the first element.
  ASSERT_EQ(recs.size(), 1u);
  const PCMsg_s &m = recs[0];
  EXPECT_STREQ(m.instance, "logger-0");
  EXPECT_STREQ(m.process, "ktp_klog");
  // Numbers in the record are big-endian on the wire and need converting before they are compared.
  EXPECT_EQ(gw_get_be32(m.command), 0u);
  EXPECT_STREQ(m.u.start.path, "/sbin/klogd");
  // The count covers the arguments alone: the program's path has its own field, so argv[0] is
  // already the "-n" option.
  EXPECT_EQ(gw_get_be32(m.u.start.argc), 1u);
  EXPECT_STREQ(m.u.start.argv[0], "-n");
  EXPECT_EQ(gw_get_be32(m.u.start.pattern_count), 0u);
}

TEST_F(Logger, KlogdFollowsBothInputsAcrossApply) {
  Boot({{"k.enable", "0"}});
  EXPECT_TRUE(Records().empty());
  // Without this subscription svc-0 would not hear of the update, and g_events would stay empty.
  ASSERT_EQ(EMgrSubcribeToEvent(EVT_LOGGER_UPDATED, LOGGER_INSTANCE, "svc-0"), 0);
  Apply({{"settings/input/kernelLog/enable", "1"}});
  // Events wait in a queue after Apply, and Heard runs only when they are processed here.
  while (EMgrProcessNextEvent()) {
  }
  EXPECT_EQ(g_events, (std::vector<std::string>{"svc-0 93 from logger-0"}));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(gw_get_be32(recs[0].command), (uint32_t)PC_CMD_START);
  EXPECT_STREQ(recs[0].u.start.argv[0], "-n");  // restarted in the foreground too
  Apply({{"settings/input/kernelLog/enable", "0"}});
  recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(gw_get_be32(recs[0].command), (uint32_t)PC_CMD_STOP);
  EXPECT_STREQ(recs[0].process, "ktp_klog");
  // Kernel log on but the syslog input off: klogd would have nowhere to
  // write, so it is not started.
  Apply({{"settings/input/kernelLog/enable", "1"}, {"settings/input/syslogServer/enable", "0"}});
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(access((root_ + "/var/log/log").c_str(), F_OK), 0);  // file stays, socket closed
  // Only the syslog input is switched on here. The kernel log was left enabled by the step before,
  // so both conditions now hold and klogd starts.
  Apply({{"settings/input/syslogServer/enable", "1"}});
  recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(gw_get_be32(recs[0].command), (uint32_t)PC_CMD_START);
}

TEST_F(Logger, LevelsPerModuleAndGlobal) {
  // The global level is opened fully, so the outcome of each case rests on the module's own level.
  Boot({{"log/level", "debug"}});
  struct Case {
    const char *inst;
    int level;
    bool kept;
  } cases[] = {
      {"svc-0", 7, false},  {"svc-0", 6, true},
      {"svc-1", 7, true},   // only a manager's first instance sets a level
      {"odd-0", 0, false},  // unknown level name: nothing passes
      {"caps-0", 7, true},  // "Debug" counts as debug
      {"loose-0", 7, true}, // no entry of its own: 7
  };
  // Puts one record in that is certain to be kept, so the first comparison has an older text to
  // find.
  Log("caps-0", 7, "seed");
  int n = 0;
  for (auto &c : cases) {
    // Each text is unique: a kept message becomes the newest record, while a dropped one leaves an
    // earlier text there.
    std::string text = "case " + std::to_string(n++);
    Log(c.inst, c.level, text);
    EXPECT_EQ(Newest() == text, c.kept) << c.inst << " level " << c.level;
  }
  // A message must pass both limits. Smaller numbers are more severe, so with the global level at
  // warning, 4, a 5 from caps-0 is dropped although the module itself allows 7.
  Apply({{"log/level", "warning"}});
  Log("caps-0", 5, "above global");
  EXPECT_NE(Newest(), "above global");
  Log("caps-0", 4, "within global");
  EXPECT_EQ(Newest(), "within global");
}

TEST_F(Logger, GetlogAnswersTheNewestOldestFirst) {
  Boot({{"count", "3"}});
  UIUtilsFreeKeys(&answer_);
  // While nothing has been logged, even an unknown query name gets code 0 and one empty item. The
  // same name at the end of the test, with records present, gets 1.
  EXPECT_EQ(ExecuteQueryHandler(LOGGER_INSTANCE, &answer_, "anything", ""), 0u);
  ASSERT_NE(answer_.head, nullptr);
  EXPECT_STREQ(answer_.head->key, "logger-0:Log");
  EXPECT_STREQ(answer_.head->value, "");
  // Four messages go into room for three, so "message 1" is pushed out. Asking for ten then gives
  // messages 2, 3 and 4, which is why the index is compared with i + 2.
  for (int i = 1; i <= 4; i++) Log("svc-0", 6, "message " + std::to_string(i));
  auto lines = GetLog("10");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(TextOf(lines[i]), "message " + std::to_string(i + 2));
  // A request for zero lines still answers with one.
  EXPECT_EQ(GetLog("0").size(), 1u);
  EXPECT_EQ(GetLog("2").size(), 2u);
  UIUtilsFreeKeys(&answer_);
  EXPECT_EQ(ExecuteQueryHandler(LOGGER_INSTANCE, &answer_, "anything", ""), 1u);
}

TEST_F(Logger, FullGetlogKeepsTheNewestLinesThatFitTheDatagram) {
  Boot({{"count", "3000"}});
  // Each text is at least 67 characters long, so 3000 of them come to more than 200,000 bytes and
  // the answer has to be cut.
  for (int i = 0; i < 3000; i++) Log("svc-0", 6, "entry " + std::to_string(i) + std::string(60, '.'));
  auto lines = GetLog("3000");
  ASSERT_GT(lines.size(), 100u);
  ASSERT_LT(lines.size(), 3000u);
  // The number of the oldest entry that should be present. If 500 lines came back it is 2500, and
  // the loop then demands entries 2500 to 2999 without a gap, so the cut may fall only on the old
  // end.
  size_t first = 3000 - lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    ASSERT_EQ(TextOf(lines[i]), "entry " + std::to_string(first + i) + std::string(60, '.'));
  // The answer really leaves as one datagram.
  CommPacket_s pkt;
  memset(&pkt, 0, sizeof pkt);
  // The packet only borrows the list from answer_, so it is not freed through CommFreePacket.
  pkt.keys = &answer_;
  std::vector<unsigned char> buf(COMM_MAX_DATAGRAM);
  EXPECT_GT(PacketSerialize(buf.data(), buf.size(), &pkt), 0);
  // And one more line would not have fitted.
  size_t key = strlen("logger-0:Log") + std::to_string(lines.size()).size();
  // Adds what one further line would take. Keys count from 0, so its number equals the present
  // line count: after 500 lines it would be logger-0:Log500, 15 characters. The oldest line
  // returned serves as the measure for the length of the value.
  EXPECT_GT(PacketSerialize(buf.data(), buf.size(), &pkt) + 12 + 8 + key + lines[0].size(),
            (size_t)COMM_MAX_DATAGRAM)
      << lines.size();
}

TEST_F(Logger, SyslogDatagramsOfOtherProgramsAndTheKernelAreKept) {
  Boot();
  std::string sock = root_ + "/var/log/log";
  // The command finishes before anything reads the socket. The datagram waits in the socket's
  // queue until Pump lets the logger take it.
  ASSERT_EQ(system(("logger -u " + sock + " -d -p daemon.info -t dnsmasq started").c_str()), 0);
  Pump(300);
  auto lines = GetLog("1");
  ASSERT_EQ(lines.size(), 1u);
  regex_t re;
  ASSERT_EQ(regcomp(&re,
                    "^[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]:"
                    "KTP_THIRDPARTY\tISYSLOG\t\\(daemon\\)info\t:started\n$",
                    REG_EXTENDED | REG_NOSUB),
            0);
  EXPECT_EQ(regexec(&re, lines[0].c_str(), 0, nullptr, 0), 0) << lines[0];
  regfree(&re);
  char today[16];
  time_t now = time(nullptr);
  // The %e pads a one-digit day with a space, as in "Dec  4", so month and day take up the first
  // six characters on any date.
  strftime(today, sizeof today, "%b %e", localtime(&now));
  EXPECT_EQ(lines[0].substr(0, 6), today);

  // The kernel log through the stand-in klogd.
  std::ofstream(root_ + "/proc/kmsg") << "<6>eth0: link up\n<7>too verbose\n";
  // The controller in this test only receives records and starts nothing, so the test runs klogd
  // itself. Its process number goes into the fixture, so that TearDown stops it even after a
  // failed assertion.
  klogd_ = fork();
  if (klogd_ == 0) {
    execl(GW_BIN_DIR "/klogd", "klogd", "-n", (char *)nullptr);
    // Reached only if the program cannot be run. _exit keeps the child from running the exit
    // handlers it shares with the test program.
    _exit(127);
  }
  // Pumps until the line shows up, at most 50 turns of 50 ms, about two and a half seconds.
  for (int i = 0; i < 50 && Newest() != "eth0: link up"; i++) Pump(50);
  lines = GetLog("1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":KTP_KERNEL\tIKERNEL\t(kern)info\t:eth0: link up\n"), std::string::npos)
      << lines[0];
  // Opened for appending, so the lines already there stay and the new one follows them.
  std::ofstream(root_ + "/proc/kmsg", std::ios::app) << "<3>disk error\n";
  for (int i = 0; i < 50 && Newest() != "disk error"; i++) Pump(50);
  EXPECT_EQ(Newest(), "disk error");
  EXPECT_EQ(GetLog("3").size(), 3u);  // the debug line stayed out (kernel level info)
}

// select watches descriptors below FD_SETSIZE only: a syslog input opened
// beyond them is left out of the set instead of written past its end.
TEST_F(Logger, SyslogInputBeyondTheSelectSetStaysOutOfIt) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Copies the hard limit along with the soft one, so only the soft limit is raised, which needs
  // no privilege. The first values stay in lim to be restored at the end.
  rlimit more = lim;
  more.rlim_cur = FD_SETSIZE + 64;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < more.rlim_cur) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  // Every free descriptor below FD_SETSIZE taken, so the input lands above.
  std::vector<int> fillers;
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // A failing F_GETFD means the number is free, and dup2 then takes exactly that number. Only
  // numbers taken this way are noted, so closing the fillers leaves the descriptors of others
  // alone.
  for (int fd = 0; fd < FD_SETSIZE; fd++)
    if (fcntl(fd, F_GETFD) < 0 && dup2(null, fd) == fd) fillers.push_back(fd);
  Boot();
  // Closing the fillers after Boot does not move the input, which keeps its high number. With
  // FD_SETSIZE at 1024, that number is 1024 or more.
  for (int fd : fillers) close(fd);
  close(null);
  // The bytes directly behind the set show a write past its end. 256 bytes have room for 2048 more
  // descriptors, well beyond the 64 that the raised limit allows.
  struct {
    fd_set set;
    unsigned char after[256];
  } rd;
  memset(&rd, 0, sizeof rd);
  fd_set a, b;
  FD_ZERO(&a);
  FD_ZERO(&b);
  int highest = 0, wait = 5000;
  CallAllOrchPreSelect(&rd.set, &a, &b, &highest, &wait);
  EXPECT_EQ(std::count(rd.after, rd.after + sizeof rd.after, 0), static_cast<long>(sizeof rd.after))
      << "written past the set";
  EXPECT_LT(highest, FD_SETSIZE);
  // Runs on the set as PreSelect left it, with no select in between, so this side too has to cope
  // with an input above the range.
  CallAllOrchPostSelect(&rd.set, &a, &b);
  // The limit belongs to the whole process, so later tests would inherit the raised one.
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(Logger, RemoteServerGetsOneDatagramPerKeptMessage) {
  if (!g_netns) GTEST_SKIP() << "no network namespace (needs root)";
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed port asks the kernel for any free one, and getsockname then tells which it was.
  // This comes before Boot because the port goes into the configuration, and so that the listener
  // is ready for the first message.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, (sockaddr *)&sa, sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(udp, (sockaddr *)&sa, &len);
  Boot({{"rs.enable", "1"}, {"rs.port", std::to_string(ntohs(sa.sin_port))}});
  Log("svc-0", 6, "one");
  // Level 7 is beyond the info level of svc-0, so this message must show up neither in the log nor
  // on the wire.
  Log("svc-0", 7, "dropped");
  Log("svc-0", 3, "two");
  auto lines = GetLog("2");
  std::vector<std::string> got;
  pollfd p{udp, POLLIN, 0};
  char buf[6000];
  // Reads on until 200 ms pass in silence, so a surplus datagram would be noticed as well as a
  // lost one.
  while (poll(&p, 1, 200) == 1) {
    ssize_t n = recv(udp, buf, sizeof buf, 0);
    got.emplace_back(buf, n > 0 ? n : 0);
  }
  close(udp);
  // Each datagram has to equal the whole line, time stamp and newline included, and they have to
  // come in the same order.
  EXPECT_EQ(got, lines);
}

TEST_F(Logger, FilesAlternateWithinHalfTheSize) {
  Boot({{"fs.enable", "1"}, {"fs.size", "1000"}});
  // Lines of exactly 100 bytes.
  const size_t prefix = strlen("Mmm dd hh:mm:ss:KTP_THIRDPARTY\tISYSLOG\t(daemon)info\t:") + 1;
  std::vector<std::string> texts;
  for (int i = 0; i < 11; i++) {
    std::string t = "line " + std::to_string(i);
    t += std::string(100 - prefix - t.size(), '-');
    texts.push_back(t);
    LogAdd(LOG_SOURCE_SYSLOG, 6, 3, "ISYSLOG", &t[0]);
    // Each file may hold half of the 1000 bytes, which is exactly five of these lines. The check
    // runs after every message, since a file could be too large for a moment and then be emptied.
    EXPECT_LE(Slurp("/var/log/messages-01.log").size(), 500u);
    EXPECT_LE(Slurp("/var/log/messages-02.log").size(), 500u);
  }
  auto lines = GetLog("11");
  ASSERT_EQ(lines.size(), 11u);
  for (auto &l : lines) ASSERT_EQ(l.size(), 100u);
  EXPECT_EQ(Slurp("/var/log/messages-02.log"), lines[5] + lines[6] + lines[7] + lines[8] + lines[9]);
  EXPECT_EQ(Slurp("/var/log/messages-01.log"), lines[10]);
}

TEST_F(Logger, FilesAndConsoleOnlyWhereALogBelongs) {
  Instance_s *l = nullptr;
  Boot({{"con.enable", "1"}});
  ASSERT_EQ(FindInstanceById(LOGGER_INSTANCE, &l), 0u);
  // Set and get work on this copy, not on the running configuration, so the test has to supply
  // one. TearDown frees it.
  l->transaction = ConfigReadInstance(LOGGER_INSTANCE, "");
  ASSERT_NE(l->transaction, nullptr);
  // Code 0 is accepted, 2 a refused value and 1 an unknown key. A log path needs a name below
  // /var/log/, with no step upwards and no doubled slash; /var/logx/a shows that sharing the first
  // letters is not enough.
  struct Case {
    const char *key, *value;
    uint32_t code;
  } cases[] = {
      {"fileSystem.path", "/var/log/messages", 0},      {"fileSystem.path", "/var/log/sub/dir", 0},
      {"fileSystem.path", "/etc/passwd", 2},            {"fileSystem.path", "/var/log/../../etc/x", 2},
      {"fileSystem.path", "/var/log/", 2},              {"fileSystem.path", "/var/logx/a", 2},
      {"fileSystem.path", "var/log/a", 2},              {"fileSystem.path", "/var/log//a", 2},
      {"console.device", "/dev/console", 0},            {"console.device", "/dev/ttyS1", 0},
      {"console.device", "/dev/sda", 2},                {"console.device", "/dev/ttyS1/../../etc/x", 2},
      {"console.device", "/var/log/messages", 2},       {"syslog.serverPort", "1514", 0},
      {"no.such.key", "1", 1},
  };
  for (auto &c : cases)
    EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, c.key, c.value), c.code) << c.key << " " << c.value;
  EXPECT_EQ(ExecuteGetHandler(LOGGER_INSTANCE, &answer_, "syslog", nullptr), 0u);
  std::vector<std::string> got;
  for (UIKey_s *k = answer_.head; k; k = k->next) got.push_back(std::string(k->key) + "=" + k->value);
  // The port is still 1514 from the last accepted case above. The answer spells the key
  // serverport, although it is set as serverPort.
  EXPECT_EQ(got, (std::vector<std::string>{"logger-0:syslog.enable=0", "logger-0:syslog.serverIP=127.0.0.1",
                                           "logger-0:syslog.serverport=1514"}));
  // The console gets the line; a configuration naming other places is not
  // written to at all.
  std::ofstream(root_ + "/dev/console").flush();
  // The sets above changed only the copy, so the running configuration still has the console
  // enabled.
  Log("svc-0", 6, "to the console");
  Log("svc-0", 6, "and on");
  const std::string console = Slurp("/dev/console");
  const size_t first = console.find("to the console\n"), second = console.find("and on\n");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << console;
  Apply({{"settings/output/console/device", "/etc/shadow"},
         {"settings/output/fileSystem/enable", "1"},
         {"settings/output/fileSystem/path", "/etc/passwd"}});
  // Neither place is acceptable, yet the message must still be kept in memory.
  Log("svc-0", 6, "nowhere");
  EXPECT_EQ(Newest(), "nowhere");
  // The test root was created without an etc directory, so its presence would betray a write
  // there.
  EXPECT_NE(access((root_ + "/etc").c_str(), F_OK), 0);
  // The old console must not get the line either: a refused device does not leave the former one
  // in use.
  EXPECT_EQ(Slurp("/dev/console").find("nowhere"), std::string::npos);
}

TEST_F(Logger, GetAndSetKeysAndTheirRefusals) {
  Boot({{"rs.port", "1514"}});
  Instance_s *l = nullptr, *svc = nullptr;
  ASSERT_EQ(FindInstanceById(LOGGER_INSTANCE, &l), 0u);
  ASSERT_EQ(FindInstanceById("svc-0", &svc), 0u);
  // The logger and svc-0 get a copy, and svc-1 is left without one. That difference is what the
  // rows with code 2 for svc-1 test.
  l->transaction = ConfigReadInstance(LOGGER_INSTANCE, "");
  svc->transaction = ConfigReadInstance("svc-0", "");
  ASSERT_NE(l->transaction, nullptr);
  ASSERT_NE(svc->transaction, nullptr);
  // Frees the previous answer first, then joins the items in their order as "key=value;", so one
  // string comparison covers names, values, order and number.
  auto get = [&](const char *key, const char *value, uint32_t *code) {
    UIUtilsFreeKeys(&answer_);
    *code = ExecuteGetHandler(LOGGER_INSTANCE, &answer_, key, value);
    std::string out;
    for (UIKey_s *k = answer_.head; k; k = k->next) out += std::string(k->key) + "=" + k->value + ";";
    return out;
  };
  // Keys are found whatever their letter case: "filesystem" is answered as fileSystem. For
  // moduleLog the value names the instance, with code 1 if there is none and 2 if it has no copy.
  struct {
    const char *key, *value;
    uint32_t code;
    std::string items;
  } gets[] = {
      {"filesystem", "", 0,
       "logger-0:fileSystem.enable=0;logger-0:fileSystem.path=/var/log/messages;"
       "logger-0:fileSystem.sizeinbytes=1000;"},
      {"syslog", "", 0, "logger-0:syslog.enable=0;logger-0:syslog.serverIP=127.0.0.1;logger-0:syslog.serverport=1514;"},
      {"console", "", 0, "logger-0:console.enable=0;logger-0:console.device=/dev/console;"},
      {"count", "", 0, "logger-0:settings.count=50;"},
      {"syslogServer", "", 0, "logger-0:syslogServer.enable=1;logger-0:syslogServer.level=debug;"},
      {"kernelLog", "", 0, "logger-0:kernelLog.enable=1;logger-0:kernelLog.level=info;"},
      {"moduleLog", "svc-0", 0, "logger-0:svc-0.loglevel=info;"},
      {"moduleLog", "nosuch-0", 1, ""},
      {"moduleLog", "svc-1", 2, ""},  // no transaction copy
      {"nokey", "", 1, ""},
  };
  for (auto &g : gets) {
    uint32_t code = 99;
    EXPECT_EQ(get(g.key, g.value, &code), g.items) << g.key << " " << g.value;
    EXPECT_EQ(code, g.code) << g.key << " " << g.value;
  }
  // Refusals are logged (at levels this logger keeps) in these words, each
  // line ending once.
  struct {
    char kind;  // g get, s set, c command
    const char *key, *value;
    uint32_t code;
    const char *line;
  } refusals[] = {
      {'g', "nokey", "", 1, "Get-logger-0: Invalid key nokey"},
      {'g', "moduleLog", "nosuch-0", 1, "Instance(nosuch-0) not found"},
      {'g', "moduleLog", "svc-1", 2,
       "Temp. configuration for instance(svc-1) not found. Check if transaction is started."},
      {'s', "no.such.key", "1", 1, "Set-logger-0: Invalid key no.such.key"},
      {'s', "moduleLog.level", "svc-0", 2, "Set-logger-0: Couldn't Set key-value:moduleLog.level-svc-0 "},
      {'s', "moduleLog.level", "svc-1:debug", 2,
       "Temp. configuration for instance(svc-1) not found. Check if transaction is started."},
      {'c', "bogus", "", 2, "logger-0: unsupported command bogus"},
  };
  // The refusal has to be the newest record, so nothing may be logged after it. The svc-1 text
  // occurs in two rows, but others lie between them, so an old record cannot pass for a new one.
  for (auto &r : refusals) {
    uint32_t code = r.kind == 'g'   ? ExecuteGetHandler(LOGGER_INSTANCE, &answer_, r.key, r.value)
                    : r.kind == 's' ? ExecuteSetHandler(LOGGER_INSTANCE, nullptr, r.key, r.value)
                                    : ExecuteCommandHandler(LOGGER_INSTANCE, nullptr, r.key, r.value);
    EXPECT_EQ(code, r.code) << r.key << " " << r.value;
    EXPECT_EQ(Newest(), r.line) << r.key << " " << r.value;
  }
  // A level set for another instance lands in that instance's copy.
  EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, "moduleLog.level", "svc-0:debug"), 0u);
  uint32_t code = 99;
  // The value "svc-0:debug" was split at the colon into instance and level; reading the level back
  // shows that it reached the copy of svc-0.
  EXPECT_EQ(get("moduleLog", "svc-0", &code), "logger-0:svc-0.loglevel=debug;");
  EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, "settings.count", "7"), 0u);
  EXPECT_EQ(get("count", "", &code), "logger-0:settings.count=7;");
  // TearDown frees only the logger's copy, so this one is freed here and its pointer cleared.
  ConfigFree(svc->transaction);
  svc->transaction = nullptr;
}

// A value the settings cannot take is refused with the tree's code and
// leaves the copy as it was: a level that is no level name would drop every
// message, a count that is no positive number would keep one record.
TEST_F(Logger, SetRefusesValuesTheSettingsCannotTake) {
  Boot();
  Instance_s *l = nullptr, *svc = nullptr;
  ASSERT_EQ(FindInstanceById(LOGGER_INSTANCE, &l), 0u);
  ASSERT_EQ(FindInstanceById("svc-0", &svc), 0u);
  l->transaction = ConfigReadInstance(LOGGER_INSTANCE, "");
  svc->transaction = ConfigReadInstance("svc-0", "");
  // The path lets the test read the copy directly instead of through the get handler. The refused
  // values sit near the edges: "info " has a trailing space, 65536 is one above the highest port,
  // and 0 is refused as a count but taken as a size.
  struct {
    const char *key, *path;  // path below the copy
    std::vector<const char *> refused, taken;
  } cases[] = {
      {"global.level", "log/level", {"verbose", "", "7", "info ", "debugx"}, {"Debug", "warning", "info"}},
      {"syslogServer.level", "settings/input/syslogServer/level", {"loud", ""}, {"err", "debug"}},
      {"kernelLog.level", "settings/input/kernelLog/level", {"-1"}, {"EMERG", "info"}},
      {"settings.count", "settings/count", {"many", "-5", "0", "", "12x", "99999999999"}, {"1", "3000", "50"}},
      {"fileSystem.sizeinbytes", "settings/output/fileSystem/sizeinbytes", {"big", "-1"}, {"0", "1000"}},
      {"syslog.serverPort", "settings/output/syslog/serverPort", {"65536", "http"}, {"1514", "514"}},
      {"syslog.enable", "settings/output/syslog/enable", {"on"}, {"1", "0"}},
  };
  for (auto &c : cases) {
    // Held as a string of its own, so the comparison does not depend on a node whose content a set
    // may replace.
    const std::string before = TreeGetKeyContent(l->transaction->child, c.path);
    for (const char *v : c.refused) {
      EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, c.key, v), 2u) << c.key << " " << v;
      EXPECT_EQ(TreeGetKeyContent(l->transaction->child, c.path), before) << c.key << " " << v;
    }
    for (const char *v : c.taken) {
      EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, c.key, v), 0u) << c.key << " " << v;
      // The value is stored as it was written, so "Debug" keeps its capital. Each list ends with
      // the value Boot had set, which leaves the copy with its first settings for the commit
      // below.
      EXPECT_STREQ(TreeGetKeyContent(l->transaction->child, c.path), v);
    }
  }
  // The level is also checked when it is meant for another instance, and the refusal leaves that
  // instance's copy alone.
  EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, "moduleLog.level", "svc-0:verbose"), 2u);
  EXPECT_STREQ(TreeGetKeyContent(svc->transaction->child, "log/level"), "info");
  EXPECT_EQ(ExecuteSetHandler(LOGGER_INSTANCE, nullptr, "moduleLog.level", "svc-0:notice"), 0u);
  EXPECT_STREQ(TreeGetKeyContent(svc->transaction->child, "log/level"), "notice");

  // The copy, committed and applied, still keeps messages, more than one.
  ASSERT_EQ(ConfigUpdateInstance(LOGGER_INSTANCE, l->transaction), 0);
  // The commit above put the copy into the configuration, and only this apply makes the logger
  // take it up.
  ASSERT_EQ(ExecuteCommandHandler(LOGGER_INSTANCE, nullptr, "apply", ""), 0u);
  Log("caps-0", 6, "first");
  Log("caps-0", 6, "second");
  EXPECT_EQ(GetLog("2").size(), 2u);
  ConfigFree(svc->transaction);
  svc->transaction = nullptr;
}

TEST_F(Logger, LineNamesSourceModuleFacilityAndLevel) {
  Boot({{"log/level", "debug"}});
  // The facility numbers are those of syslog: 17 is local1, 11 is ftp and 23 is local7. An empty
  // module name is written as UNKNOWN, while an unknown source such as 9 leaves its field empty.
  struct {
    uint32_t source, facility;
    int level;
    const char *module, *fields;
  } cases[] = {
      {2, 17, 6, "", ":KTP_MANAGER\tUNKNOWN\t(local1)info\t:"},
      {0, 0, 0, "IKERNEL", ":KTP_KERNEL\tIKERNEL\t(kern)emerg\t:"},
      {1, 11, 4, "ISYSLOG", ":KTP_THIRDPARTY\tISYSLOG\t(ftp)warning\t:"},
      {9, 23, 7, "m", ":\tm\t(local7)debug\t:"},
  };
  int n = 0;
  for (auto &c : cases) {
    std::string text = "fields " + std::to_string(n++);
    LogAdd(c.source, c.level, c.facility, c.module, &text[0]);
    auto lines = GetLog("1");
    ASSERT_EQ(lines.size(), 1u);
    // The time stamp "Mmm dd hh:mm:ss" is 15 characters long and changes from run to run, so the
    // comparison begins after it.
    EXPECT_EQ(lines[0].substr(15), c.fields + text + "\n") << c.fields;
  }
  // Most messages end in a newline: it ends the line, no blank line follows.
  Log("svc-0", 6, "Couldn't find instance x\n");
  auto lines = GetLog("1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(15), ":KTP_MANAGER\tsvc-0\t(local1)info\t:Couldn't find instance x\n");
}

// The local syslog input's reading of a datagram.
TEST(SyslogLine, PriorityTimeStampTagAndMessage) {
  // A priority is facility times 8 plus level, so 30 is daemon, 3, with info, 6. Only the exact
  // tag "kernel" marks a kernel line. After a tag the colon and one more character are skipped,
  // whatever it is, so "tag:x" leaves an empty message. By the same rule the tag "Dec 14 09" loses
  // ":0" and leaves "5:01 ".
  struct {
    const char *datagram;
    int priority;  // 0: dropped
    int kernel;
    const char *message;
  } cases[] = {
      {"<30>Dec 14 09:05:01 dnsmasq[12]: started", 30, 0, "started"},
      {"<6>kernel: eth0: link up", 6, 1, "eth0: link up"},
      {"<6>Dec  4 09:05:01 kernel: oops", 6, 1, "oops"},
      {"<14>kernels: no", 14, 0, "no"},
      {"<13>no tag at all", 13, 0, "no tag at all"},
      {"<13>tag:", 13, 0, ""},
      {"<13>tag:x", 13, 0, ""},
      {"<13>tag: ", 13, 0, ""},
      {"<13>Dec 14 09:05:01 x", 13, 0, "x"},
      {"<13>Dec 14 09:05:01 ", 13, 0, "5:01 "},  // too short for a time stamp: tag "Dec 14 09"
      {"<0>tag: priority zero", 0, 0, nullptr},
      {"<>tag: x", 0, 0, nullptr},
      {"13>tag: x", 0, 0, nullptr},
      {"<13 tag: x", 0, 0, nullptr},
      {"<13", 0, 0, nullptr},
  };
  for (auto &c : cases) {
    SyslogLine_s line;
    // The length leaves out the terminating zero, as with a datagram from the socket.
    int rc = SyslogParseLine(c.datagram, strlen(c.datagram), &line);
    // For a dropped row only the return code counts. Its message is null, and the string
    // comparison below must not get that.
    if (!c.priority) {
      EXPECT_EQ(rc, -1) << c.datagram;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.datagram;
    EXPECT_EQ(line.priority, c.priority) << c.datagram;
    EXPECT_EQ(line.kernel, c.kernel) << c.datagram;
    // The message is a pointer and a length, so the string is built from both.
    EXPECT_EQ(std::string(line.message, line.message_len), c.message) << c.datagram;
  }
}

}  // namespace
