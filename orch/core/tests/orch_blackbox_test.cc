// The real orch in a temporary device root, driven over its socket.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "gw/testtime.h"
#include "orch_fixture.h"
#include "pcmsg.h"
#include "gw/testkill.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(OrchStart, WithoutSocketFolderExitsWithOne) {
  OrchRoot &root = SharedRoot();
  ASSERT_EQ(rmdir((root.Root() + "/var/socks").c_str()), 0);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(root.Start(ORCH_BIN, false));
    EXPECT_EQ(root.Wait(20000), 1);
    EXPECT_NE(root.Out().find("COULDN'T OPEN COMM SOCKET"), std::string::npos);
  }
  // Every start appends the header line.
  EXPECT_EQ(count_of(root.Read("/var/exec_cmd.times"), "exec_time(ms) 'command' file[line]\n"), 2u);
}

TEST(OrchStart, WithoutProductIdBlinksAndServes) {
  OrchRoot root(true, nullptr);
  ASSERT_TRUE(root.Start(ORCH_BIN));
  std::string out = root.Out();
  EXPECT_NE(out.find("\n\n\n****************************\n\n\n Bootloader variable  PRODUCT_ID is not set\n\n\n"),
            std::string::npos);
  EXPECT_EQ(root.Read("/var/log/ledctl.log"), "blinkon power\n");
  Client c("cli");
  EXPECT_EQ(c.Request({Q("msgmgr-0:islocked")}).status, 0);
}

// One argument names the configuration file; with two or more the
// default stays. "save" writes the file the daemon was started with.
TEST(OrchStart, ConfigFileFromTheOnlyArgument) {
  const std::vector<std::string> none, alt{"/tmp/alt.xml"}, two{"/tmp/alt.xml", "x"};
  for (const auto *args : {&none, &alt, &two}) {
    SCOPED_TRACE(args->size());
    OrchRoot &root = SharedRoot();
    ASSERT_TRUE(root.Start(ORCH_BIN, true, *args));
    Client c("cli");
    c.Request({C("cfgmgr-0:save")});
    root.Stop();
    bool alt_used = args->size() == 1;
    EXPECT_EQ(root.Read("/tmp/alt.xml").empty(), !alt_used);
    EXPECT_EQ(root.Read("/var/config.xml").empty(), alt_used);
  }
}

// The cases share one orch-probe, started once; each begins with the
// probe's records cleared and leaves no lock behind.
class OrchRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = &SharedRoot(); }
  void SetUp() override {
    // Started again after a case that ended it.
    root_.Wait(0);
    if (root_.Pid() <= 0) {
      root_.Restore();
      ASSERT_TRUE(root_.Start(ORCH_PROBE_BIN));
    }
    Client c("setup");
    ASSERT_EQ(c.Request({C("probe-0:clear")}).status, 0);
  }
  // Lines of orch's log store that contain text.
  size_t LogLines(Client &c, const std::string &text) {
    Answer log = c.Request({Q("logger-0:getlog", "200")});
    size_t n = 0;
    for (auto &item : log.items) n += item.second.find(text) != std::string::npos;
    return n;
  }
  static OrchRoot *shared_;
  OrchRoot &root_ = *shared_;
};
OrchRoot *OrchRequests::shared_ = nullptr;

// A second orch on the same root must not take the running one's name (and
// with it the requests and the controller's reports).
TEST_F(OrchRequests, SecondOrchLeavesTheNameToTheFirst) {
  pid_t second = fork();
  if (second == 0) {
    int out = open((root_.Root() + "/tmp/orch2.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execl(ORCH_BIN, ORCH_BIN, static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(second, 0);
  int st = 0;
  pid_t done = 0;
  gw::WaitUntil([&] { return (done = waitpid(second, &st, WNOHANG)) != 0; }, 60000);
  if (done == 0) {
    gw::SignalChild(second, SIGKILL);
    waitpid(second, &st, 0);
  }
  ASSERT_EQ(done, second) << "the second orch kept running";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  std::string out = root_.Read("/tmp/orch2.out");
  EXPECT_NE(out.find("COULDN'T OPEN COMM SOCKET"), std::string::npos) << out;
  EXPECT_NE(out.find("is taken"), std::string::npos) << out;
  Client c("cli");
  EXPECT_EQ(c.Request({Q("msgmgr-0:islocked")}).status, 0);
}

// A requester that sends and never reads its answers fills its own queue;
// orch drops the answers it cannot deliver and goes on serving the others,
// and its timers go on firing.
TEST_F(OrchRequests, AClientThatNeverReadsStallsNobody) {
  Client stuck("stuck"), other("other");
  // Sends give up rather than hang the test if orch stands still.
  timeval limit{10, 0};
  for (Client *c : {&stuck, &other}) ASSERT_EQ(setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  // Held by "other" for one second: only its timer frees it again.
  ASSERT_EQ(other.Request({C("msgmgr-0:lock", "1000")}).status, 0);
  int sent = 0;
  for (uint32_t i = 1; i <= 50 && stuck.Send(i, {Q("msgmgr-0:islocked")}); i++) sent++;
  EXPECT_EQ(sent, 50);
  Answer a = other.Request({Q("tmrmgr-0:list")}, 5000);
  ASSERT_TRUE(a.got) << "orch stands still";
  EXPECT_EQ(a.status, 0);
  Answer q;
  gw::WaitUntil([&] { return (q = other.Request({Q("msgmgr-0:islocked")})).got && q.items.size() == 1; }, 30000, 50);
  EXPECT_EQ(q.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}))
      << "the lock's timer did not fire";
  EXPECT_EQ(LogLines(other, "Answer to stuck dropped: its queue is full"), 1u);
}

// An answer larger than one datagram carries the items that fit and a status
// of its own, so the requester is not left waiting for nothing.
TEST_F(OrchRequests, AnswerLargerThanADatagramIsCut) {
  Client c("cli");
  Answer fits = c.Request({Q("probe-0:fill", "20")});
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.items.size(), 20u);
  Answer cut = c.Request({Q("probe-0:fill", "40")});
  ASSERT_TRUE(cut.got);
  EXPECT_EQ(static_cast<uint32_t>(cut.status), COMM_STATUS_ANSWER_CUT);
  EXPECT_GE(cut.items.size(), 30u);
  EXPECT_LT(cut.items.size(), 33u);
  // A failing item keeps its own status.
  Answer failed = c.Request({Q("probe-0:fill", "40"), Q("tmrmgr-0:bogus")});
  ASSERT_TRUE(failed.got);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.items.size(), cut.items.size());
}

// The request lock belongs to clients: a command queued inside orch (which
// runs as "core-0") cannot take it, and no client may call itself after an
// instance.
TEST_F(OrchRequests, LockAndNamesOfInstancesStayWithOrch) {
  Client c("cli");
  ASSERT_EQ(c.Request({C("devmgr-0:async_cmd", "msgmgr-0:lock:60000"), C("probe-0:chain", "1")}).status, 0);
  // The chain's event comes after the queued command's.
  Answer seen;
  gw::WaitUntil([&] { return (seen = c.Request({Q("probe-0:seen")})).status != 0 || !seen.items.empty(); }, 20000, 20);
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.items.size(), 1u);
  for (const char *name : {"core-0", "devmgr-0", "msgmgr-0", "probe-0", "probe-7"}) {
    SCOPED_TRACE(name);
    Client impostor(name);
    Answer a = impostor.Request({C("msgmgr-0:lock", "60000")});
    EXPECT_EQ(a.status, 1);
    EXPECT_TRUE(a.items.empty());
  }
  Answer free_lock = c.Request({Q("msgmgr-0:islocked")});
  EXPECT_EQ(free_lock.status, 0);
  EXPECT_EQ(free_lock.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
  // Names that only look alike are clients.
  for (const char *name : {"tr069-client", "probe", "4711", "probe-x"}) {
    Client other(name);
    EXPECT_EQ(other.Request({Q("msgmgr-0:islocked")}).status, 0) << name;
  }
}

TEST_F(OrchRequests, Table) {
  EXPECT_EQ(root_.Read("/var/log/ledctl.log"), ""); // PRODUCT_ID is set
  struct Case {
    std::vector<Item> items;
    int status;
    std::vector<std::pair<std::string, std::string>> answer;
  };
  const std::vector<Case> cases = {
      {{}, 0, {}},
      {{Q("unknown-0:x"), C("probe-0:status", "0")}, 1, {}},
      {{Q("unknown-0:x"), Q("tmrmgr-0:list"), Q("msgmgr-0:islocked")}, 1, {}},
      {{Q("nocolon")}, 2, {}},
      {{{UIKEY_INVALID, "tmrmgr-0:list", ""}}, 1, {}},
      {{{UIKEY_RESPONSE, "tmrmgr-0:list", ""}}, 1, {}},
      {{Q("msgmgr-0:islocked")}, 0, {{"msgmgr-0:LockOwner:", ""}}},
      {{Q("core-0:anything")}, 4, {}},
      {{Q("event-0:events_of")}, 22, {}},
      {{Q("probe-0:nothing")}, 1, {}},
      {{C("probe-0:status", "4"), Q("msgmgr-0:islocked")}, 0, {{"msgmgr-0:LockOwner:", ""}}},
      // Items before the failing one keep their answers.
      {{Q("msgmgr-0:islocked"), Q("tmrmgr-0:bogus"), Q("msgmgr-0:islocked")}, 1, {{"msgmgr-0:LockOwner:", ""}}},
  };
  Client c("cli");
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    Answer a = c.Request(cases[i].items);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.status, cases[i].status);
    EXPECT_EQ(a.items, cases[i].answer);
  }
  // The answer to an empty list is a bare header.
  ASSERT_TRUE(c.Send(77, {}));
  unsigned char buf[512];
  ssize_t n = -1;
  gw::WaitUntil([&] { return (n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT)) >= 0; }, 20000, 20);
  EXPECT_EQ(n, 76);
}

// A misspelt command is refused with its reason, not answered as done:
// nothing was committed, saved or locked.
TEST_F(OrchRequests, UnknownCommandsAreRefused) {
  Client c("cli");
  const Item set = {UIKEY_SET, "dhcps-0:leasetime", "7200"};
  ASSERT_EQ(c.Request({C("cfgmgr-0:begin_transaction", "dhcps-0"), set}).status, 0);
  const struct {
    const char *key, *value;
  } misspelt[] = {
      {"cfgmgr-0:Commit", "dhcps-0"}, {"cfgmgr-0:comit", "dhcps-0"}, {"cfgmgr-0:Save", ""},
      {"msgmgr-0:Lock", "20000"},     {"logger-0:Aply", ""},        {"lan-0:Aply", ""},
      {"devmgr-0:creat_inst", "ddns"}, {"captive_portal-0:Apply", ""}, {"warranty-0:aply", ""},
      {"tr143-0:aply", ""},
  };
  for (const auto &m : misspelt) {
    SCOPED_TRACE(m.key);
    Answer a = c.Request({C(m.key, m.value)});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"refusal", "unknown command"}}));
  }
  Answer after = c.Request({C("cfgmgr-0:end_transaction", "dhcps-0"), Q("msgmgr-0:islocked"),
                            C("cfgmgr-0:begin_transaction", "dhcps-0"), {UIKEY_GET, "dhcps-0:settings", ""},
                            C("cfgmgr-0:end_transaction", "dhcps-0")});
  EXPECT_EQ(after.status, 0);
  ASSERT_FALSE(after.items.empty());
  EXPECT_EQ(after.items[0], (std::pair<std::string, std::string>{"msgmgr-0:LockOwner:", ""}));
  for (const auto &item : after.items) EXPECT_NE(item, (std::pair<std::string, std::string>{"dhcps-0:leasetime", "7200"}));
}

// A set a manager would not act on, or whose value it would read back as
// something else, is refused with its reason instead of answered 0; the
// transaction copy keeps what it had, so a commit after it stores nothing.
// The factory's own values are still taken.
TEST_F(OrchRequests, SetsAManagerCannotUseAreRefused) {
  const struct {
    const char *inst, *key, *value;
    int status;
    const char *reason;
  } cases[] = {
      {"wan-0", "linktype", "PPPoE", 22, "not one of bridge, pppoe, pppoa, static, dhcp, vpn, l2tp, russian_pppoe"},
      {"wan-0", "type", "", 22, "not one of bridge, pppoe, pppoa, static, dhcp, vpn, l2tp, russian_pppoe"},
      {"wan-0", "l2type", "ETH", 22, "not one of dsl, eth"},
      {"wan-0", "l2type", "serial", 22, "not one of dsl, eth"},
      {"wan-0", "linktype", "dhcp", 0, nullptr},
      {"wan-0", "l2type", "dsl", 0, nullptr},
      {"bridge_vlan-0", "vlanId", "5", 1, "unknown key"},
      {"bridge_vlan-0", "vlanid", "abc", 22, "not a whole number from 0 to 4094"},
      {"bridge_vlan-0", "vlanid", "4095", 22, "not a whole number from 0 to 4094"},
      {"bridge_vlan-0", "vlanid", "1", 0, nullptr},
      {"port_vlan-0", "pvid", "5", 1, "unknown key"},
      {"port_vlan-0", "port_pvid", "eth-9/5", 22, "no port eth-9 in the table (a port is added while it is up)"},
      {"port_vlan-0", "port_bogus", "eth-1/5", 1, "unknown key"},
      {"port_vlan-0", "port_pvid", "eth-1/1", 0, nullptr},
      {"route-0", "metric", "5", 22, "not INDEX:VALUE"},
      {"route-0", "gw", "99:10.0.0.1", 22, "no entry with index 99"},
      {"route-0", "default_gw", "wan-1", 22, "no connection instance wan-1"},
      {"route-0", "default_gw", "wan-0,wan-9", 22, "no connection instance wan-9"},
      {"route-0", "default_gw", "lan-0", 22, "no connection instance lan-0"},
      {"route-0", "default_gw", "wan-0", 0, nullptr},
      {"eth-0", "switch", "bogus", 22, "not one of none, rtl8306, ar8216, icplus, bcm5325e, bcm6829, bcm53125"},
      {"eth-0", "switch", "BCM6829", 22, "not one of none, rtl8306, ar8216, icplus, bcm5325e, bcm6829, bcm53125"},
      {"eth-0", "txqueuelen", "abc", 22, "not a whole number from 0 to 4294967295"},
      {"eth-0", "switch", "none", 0, nullptr},
      {"tr069-0", "PERIODICINFORMINTERVAL", "abc", 22, "not a whole number from 0 to 2147483647"},
      {"tr069-0", "PERIODICINFORMINTERVAL", "86400", 0, nullptr},
      {"wireless_ap-0", "beacon_int", "abc", 22, "not a whole number from 1 to 65535"},
      {"wireless_ap-0", "beacon_int", "100", 0, nullptr},
      {"pvc-0", "vpi", "abc", 22, "not a whole number from 0 to 255"},
      {"pvc-0", "vci", "3x", 22, "not a whole number from 0 to 4294967295"},
      {"pvc-0", "vpi", "8", 0, nullptr},
      {"dsl-0", "annex", "zz", 22, "not one of a, b"},
      {"dsl-0", "annex", "a", 0, nullptr},
      {"rfc2684-0", "encaps", "bogus", 22, "not one of LLC, VCMUX"},
      {"rfc2684-0", "encaps", "llc", 22, "not one of LLC, VCMUX"},
      {"rfc2684-0", "encaps", "LLC", 0, nullptr},
      {"product-0", "router_mode", "bogus", 22, "not one of router, ap"},
      {"product-0", "router_mode", "router", 0, nullptr},
      {"lan-0", "type", "bogus", 22, "not one of dhcpc, static, none"},
      {"lan-0", "type", "static", 0, nullptr},
  };
  Client c("cli");
  ASSERT_EQ(c.Request({C("cfgmgr-0:save")}).status, 0);
  const std::string before = root_.Read("/var/config.xml");
  ASSERT_NE(before.find("<wan-0>"), std::string::npos);
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The refused first, then the factory's values (which would hide a
  // refused value that was stored all the same).
  for (bool refused : {true, false}) {
    for (const auto &k : cases) {
      if ((k.status != 0) != refused) continue;
      const std::string key = std::string(k.inst) + ":" + k.key;
      SCOPED_TRACE(key + " " + k.value);
      Answer a = c.Request({C("cfgmgr-0:begin_transaction", k.inst), {UIKEY_SET, key, k.value}});
      ASSERT_TRUE(a.got);
      EXPECT_EQ(a.status, k.status);
      EXPECT_EQ(a.items, (k.reason ? Items{{"refusal", k.reason}} : Items{}));
      EXPECT_EQ(c.Request({C("cfgmgr-0:commit", k.inst), C("cfgmgr-0:end_transaction", k.inst)}).status, 0);
    }
    ASSERT_EQ(c.Request({C("cfgmgr-0:save")}).status, 0);
    EXPECT_EQ(root_.Read("/var/config.xml"), before) << (refused ? "after the refused sets" : "after the factory's");
  }
  // A state the radio does not know changes nothing.
  for (const char *state : {"UP", "Down", ""}) {
    SCOPED_TRACE(state);
    Answer a = c.Request({C("wireless_core-0:change_state", state)});
    EXPECT_EQ(a.status, 22);
    EXPECT_EQ(a.items, (Items{{"refusal", "not one of up, load, down"}}));
  }
}

// Every client may ask who holds the lock; anything else of theirs is
// refused while it is held. A lock ends with its owner: a client named by
// its process id that closed its endpoint cannot unlock it, so the next
// request of another client frees it (with its timer).
TEST_F(OrchRequests, LockOwnerAndTimeout) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  const Items held = {{"msgmgr-0:LockOwner:", "alice"}, {"msgmgr-0:TimeOut:", "2147482000"}};
  Client b("bob");
  {
    Client a("alice");
    EXPECT_EQ(a.Request({C("msgmgr-0:lock", "2147482000")}).status, 0);
    Answer q = a.Request({Q("msgmgr-0:islocked")});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.items, held);
    Answer r = b.Request({Q("msgmgr-0:islocked"), Q("msgmgr-0:islocked")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.items.size(), 4u);
    for (const auto &items : {std::vector<Item>{Q("tmrmgr-0:list", "41")},
                              std::vector<Item>{Q("msgmgr-0:islocked"), Q("tmrmgr-0:list", "41")},
                              std::vector<Item>{C("msgmgr-0:unlock")}}) {
      r = b.Request(items);
      EXPECT_EQ(r.status, 1) << items.back().key;
      EXPECT_TRUE(r.items.empty()) << items.back().key;
    }
    EXPECT_EQ(a.Request({C("msgmgr-0:unlock")}).status, 0);
  }
  EXPECT_EQ(b.Request({Q("msgmgr-0:islocked")}).items, (Items{{"msgmgr-0:LockOwner:", ""}}));
  // The second leaves its socket file behind, as a killed process does.
  for (const char *owner : {"4711", "4712"}) {
    {
      Client gone(owner);
      ASSERT_EQ(gone.Request({C("msgmgr-0:lock", "2147482000")}).status, 0);
      EXPECT_EQ(b.Request({Q("tmrmgr-0:list", "41")}).status, 1) << owner;
    }
    int left = -1;
    if (owner[3] == '2') {
      ASSERT_EQ(CommOpen(&left, owner), COMM_OK);
    }
    if (left >= 0) close(left);
    Answer served = b.Request({Q("tmrmgr-0:list", "41"), Q("msgmgr-0:islocked")});
    EXPECT_EQ(served.status, 0) << owner;
    EXPECT_EQ(served.items, (Items{{"msgmgr-0:LockOwner:", ""}})) << owner;
  }
  EXPECT_EQ(LogLines(b, "msgmgr-0: lock of 4711 ended: its endpoint is closed"), 1u);
  EXPECT_EQ(LogLines(b, "msgmgr-0: lock of 4712 ended: its endpoint is closed"), 1u);
  CommClose(-1, "4712");
}

TEST_F(OrchRequests, ConcurrentClientsGetTheirOwnAnswers) {
  const int kClients = 4, kEach = 250, kWindow = 8;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; t++) {
    threads.emplace_back([&, t] {
      Client c("load" + std::to_string(t));
      std::vector<bool> seen(kEach + 1, false);
      int sent = 0, got = 0;
      while (got < kEach) {
        while (sent < kEach && sent - got < kWindow) {
          sent++;
          if (!c.Send(static_cast<uint32_t>(sent), {C("probe-0:status", "0"), Q("msgmgr-0:islocked")})) bad++;
        }
        Answer a = c.Receive(5000);
        if (!a.got) {
          bad++;
          return;
        }
        got++;
        if (a.sequence >= 1 && a.sequence <= static_cast<uint32_t>(kEach) && !seen[a.sequence] && a.status == 0 &&
            a.items.size() == 1)
          seen[a.sequence] = true, good++;
        else
          bad++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(good.load(), kClients * kEach);
  EXPECT_EQ(bad.load(), 0);
}

// Children of pid that are zombies.
int zombies_of(pid_t pid) {
  int n = 0;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z') n++;
  }
  if (d) closedir(d);
  return n;
}

TEST_F(OrchRequests, NoZombiesAfterTimedCommands) {
  Client c("cli");
  Answer a = c.Request({C("probe-0:exec", "100")}, 60000);
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.status, 0);
  int z = -1;
  gw::WaitUntil([&] { return (z = zombies_of(root_.Pid())) == 0; }, 20000, 20);
  EXPECT_EQ(z, 0);
  // Commands ran, and orch still serves.
  EXPECT_EQ(c.Request({C("probe-0:status", "7")}).status, 0);
}

TEST_F(OrchRequests, SpoofedSourceIsDropped) {
  Client victim("victim"), evil("evil");
  // Sent twice: dropped twice, logged once.
  ASSERT_TRUE(evil.Send(5, {C("msgmgr-0:lock", "60000")}, "victim"));
  ASSERT_TRUE(evil.Send(6, {C("msgmgr-0:lock", "60000")}, "victim"));
  // Nothing answers either endpoint, and no lock was taken.
  EXPECT_FALSE(victim.Receive(300).got);
  EXPECT_FALSE(evil.Receive(10).got);
  Answer a = evil.Request({Q("msgmgr-0:islocked")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"msgmgr-0:LockOwner:", ""}}));
  // An unbound sender is dropped too.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  unsigned char pkt[76] = {0, 0, 0, 9};
  std::memcpy(pkt + 4, "victim", 6);
  std::memcpy(pkt + 36, "devmgr", 6);
  sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s/var/socks/comm_devmgr.sock", root_.Root().c_str());
  EXPECT_EQ(sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 76);
  close(fd);
  EXPECT_FALSE(victim.Receive(300).got);
  Answer log = evil.Request({Q("logger-0:getlog", "100")});
  ASSERT_EQ(log.status, 0);
  size_t spoofed = 0, unbound = 0;
  for (auto &item : log.items) {
    spoofed += item.second.find("Dropped datagram from " + root_.Root() + "/var/socks/comm_evil.sock claiming to be victim") != std::string::npos;
    unbound += item.second.find("Dropped datagram from (unbound) claiming to be victim") != std::string::npos;
  }
  EXPECT_EQ(spoofed, 1u);
  EXPECT_EQ(unbound, 1u);
}

// Reports of daemons are taken from the process controller only.
TEST_F(OrchRequests, ReportsOnlyFromTheProcessController) {
  for (const char *name : {"evil", "pc"}) {
    int fd = -1;
    ASSERT_EQ(CommOpen(&fd, name), COMM_OK);
    PCMsg_s msg;
    std::memset(&msg, 0, sizeof msg);
    std::snprintf(msg.instance, sizeof msg.instance, "probe-0");
    std::snprintf(msg.process, sizeof msg.process, "daemon");
    gw_put_be32(msg.command, PC_CMD_REPORT);
    std::snprintf(msg.u.report.key, sizeof msg.u.report.key, "exit");
    CommPacket_s p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.source, sizeof p.source, "%s", name);
    std::snprintf(p.destination, sizeof p.destination, "devmgr");
    p.kind = COMM_KIND_PCMSG;
    p.pcmsg = reinterpret_cast<struct PCMsg_s *>(&msg);
    EXPECT_EQ(CommSendPacket(fd, &p), COMM_OK);
    CommClose(fd, name);
  }
  // Served in arrival order: the answer comes after both records.
  Client c("cli");
  Answer a = c.Request({Q("probe-0:seen")});
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"probe-0:seen0", "report daemon exit"}}));
}

TEST_F(OrchRequests, BroadcastsReachSubscribersOnly) {
  Client c("cli");
  EXPECT_EQ(c.Request({C("probe-0:subscribe", "100"), C("probe-0:broadcast", "101"),
                       C("probe-0:broadcast", "100")})
                .status,
            0);
  Answer a;
  gw::WaitUntil([&] { return !(a = c.Request({Q("probe-0:seen")})).items.empty(); }, 20000, 20);
  EXPECT_EQ(a.items, (std::vector<std::pair<std::string, std::string>>{{"probe-0:seen0", "100 probe-0"}}));
}

// While events are queued the loop does not wait in select: a chain of
// events, each sent by the handler of the one before, runs out at once,
// with no datagram arriving meanwhile to wake the loop.
TEST_F(OrchRequests, QueuedEventsDoNotWait) {
  Client c("cli");
  EXPECT_EQ(c.Request({C("probe-0:chain", "5")}).status, 0);
  // Well below the loop's longest wait in select (5 s).
  Answer a;
  gw::WaitUntil([&] { return (a = c.Request({Q("probe-0:seen")})).items.size() >= 5; }, 1000, 20);
  EXPECT_EQ(a.items.size(), 5u);
}

} // namespace
