// The system manager from outside: orch-probe and the stand-in process
// controller in a namespace box; the password file checked against
// openssl, the queries against /proc/uptime and date, the reboot through
// the reboot stand-in's call log, the LEDs and pppd's signal, and the
// product class through env_test and the boot environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fwversion.h"
#include "gw/testtime.h"
#include "ledlib.h"
#include "nvs.h"
#include "passwd_hash.h"
#include "services_gateway.h"
#include "timer.h"
#include "gw/testkill.h"

namespace {

constexpr int kScale = 10;

// A process of the box that lives: not gone and not a zombie.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SystemMgr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    // The factory's root password is a plain text, as older configurations
    // hold it.
    g_ = new svctest::Gateway(
        "<sysmgr><sysmgr-0><settings><users><user><name>admin</name><password>x</password></user>"
        "<user><name>root</name><password>Plain1</password></user></users>"
        "<productname>Override</productname></settings></sysmgr-0></sysmgr>");
  }
  static void TearDownTestSuite() {
    delete g_;
    g_ = nullptr;
    unsetenv(ORCH_TIMER_SCALE_ENV);
  }
  void SetUp() override { ASSERT_TRUE(g_->ready()); }

  static int SetPassword(const std::string &value) {
    return g_->Tx("sysmgr-0", {{UIKEY_SET, "sysmgr-0:password", value}}, true).status;
  }
  // openssl's sha512crypt of plain with the salt of hash.
  static std::string OpensslHash(const std::string &plain, const std::string &hash) {
    std::string salt = hash.substr(3, hash.find('$', 3) - 3);
    std::string out = g_->box().Run({"openssl", "passwd", "-6", "-salt", salt, plain}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string RootHash() {
    std::string f = g_->Read("/var/passwd");
    size_t a = f.find(':'), b = f.find(':', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : f.substr(a + 1, b - a - 1);
  }
  static svctest::Gateway *g_;
};
svctest::Gateway *SystemMgr::g_ = nullptr;

TEST_F(SystemMgr, PasswordFileHoldsASha512HashOpensslReproduces) {
  const std::regex line1(R"(^root:\$6\$[./0-9A-Za-z]+\$[./0-9A-Za-z]{86}:0:0:Admin:/tmp:/bin/sh$)");
  // The plain factory password gave a working hash at start.
  std::string start = RootHash();
  ASSERT_EQ(start.rfind("$6$", 0), 0u) << g_->Read("/var/passwd");
  EXPECT_EQ(OpensslHash("Plain1", start), start);

  ASSERT_EQ(SetPassword("S3cret!"), 0);
  ASSERT_EQ(g_->Cmd("sysmgr-0:apply_user_info"), 0);
  std::string f = g_->Read("/var/passwd");
  const std::string nobody = "nobody::99:99:nobody:/tmp:/bin/false";
  ASSERT_GT(f.size(), nobody.size());
  EXPECT_EQ(f.substr(f.size() - nobody.size()), nobody);
  EXPECT_TRUE(std::regex_match(f.substr(0, f.find('\n')), line1)) << f;
  std::string hash = RootHash();
  EXPECT_EQ(OpensslHash("S3cret!", hash), hash);
  struct stat st;
  ASSERT_EQ(stat(g_->R("/var/passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second Set salts afresh; applying the stored hash again keeps it.
  ASSERT_EQ(SetPassword("S3cret!"), 0);
  ASSERT_EQ(g_->Cmd("sysmgr-0:apply_user_info"), 0);
  std::string again = RootHash();
  EXPECT_NE(again, hash);
  EXPECT_EQ(OpensslHash("S3cret!", again), again);
  ASSERT_EQ(g_->Cmd("sysmgr-0:apply_user_info"), 0);
  EXPECT_EQ(RootHash(), again);

  // Neither the stored configuration nor Get gives the password away.
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  std::string saved = g_->Read("/var/config.xml");
  EXPECT_NE(saved.find("$6$"), std::string::npos);
  EXPECT_EQ(saved.find("S3cret!"), std::string::npos);
  // Nor does any log or recorded command.
  std::string logged = g_->box()
                           .Run({"grep", "-rlF", "--", "S3cret!", g_->R("/var/log"), g_->R("/var/exec_cmd.times"),
                                 g_->R("/tmp/orch.out"), g_->R("/tmp/orch.err"), g_->R("/tmp/pc.err")})
                           .out;
  EXPECT_EQ(logged, "");
  Answer get = g_->Tx("sysmgr-0", {{UIKEY_GET, "sysmgr-0:password", ""}});
  ASSERT_EQ(get.status, 0);
  ASSERT_EQ(get.items.size(), 1u);
  EXPECT_EQ(get.items[0].second, "");

  // No password locks the login rather than opening it.
  ASSERT_EQ(SetPassword(""), 0);
  ASSERT_EQ(g_->Cmd("sysmgr-0:apply_user_info"), 0);
  EXPECT_EQ(g_->Read("/var/passwd"), "root:!:0:0:Admin:/tmp:/bin/sh\n" + nobody);
}

TEST_F(SystemMgr, QueriesAnswerBoardIdentityVersionAndTimes) {
  auto items = [](const std::string &key, const std::string &value = "") {
    return g_->Req({Q("sysmgr-0:" + key, value)});
  };
  Answer a = items("getenv", "PRODUCT_ID");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].first, "sysmgr-0:PRODUCT_ID");
  EXPECT_EQ(a.items[0].second, "TESTPROD");
  a = items("getenv", "NO_SUCH_VARIABLE");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].first, "sysmgr-0:NO_SUCH_VARIABLE");
  EXPECT_EQ(a.items[0].second, "");
  EXPECT_EQ(items("getenv").status, 1);

  EXPECT_EQ(g_->Query("sysmgr-0:productid"), "TESTPROD");
  EXPECT_EQ(g_->Query("sysmgr-0:productname"), "Override");

  // fwversion: /etc/updatedversion first, then /etc/buildversion.
  unlink(g_->R("/etc/updatedversion").c_str());
  std::ofstream(g_->R("/etc/buildversion")) << "2.3.1 build 7\n";
  EXPECT_EQ(g_->Query("sysmgr-0:fwversion"), "2.3.1");
  std::ofstream(g_->R("/etc/updatedversion")).close();
  EXPECT_EQ(g_->Query("sysmgr-0:fwversion"), BACKUP_FIRMWARE);
  EXPECT_STREQ(BACKUP_FIRMWARE, "1.0.0.11");
  unlink(g_->R("/etc/buildserver").c_str());
  EXPECT_EQ(g_->Query("sysmgr-0:buildserver"), "N/A");

  a = items("uptime");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 4u);
  double up = std::stod(g_->Sh("cut -d' ' -f1 /proc/uptime"));
  const char *names[] = {"uptime.days", "uptime.hours", "uptime.minutes", "uptime.seconds"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(a.items[i].first, std::string("sysmgr-0:") + names[i]);
    EXPECT_EQ(a.items[i].second.size(), 2u) << a.items[i].second;
  }
  long s = std::stol(a.items[0].second) * 86400 + std::stol(a.items[1].second) * 3600 +
           std::stol(a.items[2].second) * 60 + std::stol(a.items[3].second);
  EXPECT_NEAR(static_cast<double>(s), up, 1.5);

  // currtime against date, taken on either side so that a second that
  // turns between them still matches one of the two.
  std::string before = g_->Sh("date +%H%M%S%d%m%Y");
  a = items("currtime");
  std::string after = g_->Sh("date +%H%M%S%d%m%Y");
  ASSERT_EQ(a.items.size(), 6u);
  std::string got;
  for (auto &kv : a.items) got += kv.second;
  EXPECT_TRUE(before.find(got) == 0 || after.find(got) == 0) << got << " " << before;
  EXPECT_EQ(a.items[5].first, "sysmgr-0:currtime.year");

  EXPECT_EQ(g_->Query("sysmgr-0:reboot_req"), "0");
  ASSERT_EQ(g_->Send("type=EVT_REBOOT_REQUIRED from=pvc-0 to=sysmgr-0"), 0);
  EXPECT_TRUE(g_->WaitQuery("sysmgr-0:reboot_req", "1"));

  a = items("feature", "x");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].first, "sysmgr-0:x");
  EXPECT_EQ(a.items[0].second, "");
  EXPECT_EQ(items("feature").status, 1);
  EXPECT_EQ(items("nosuchquery").status, 1);
}

TEST_F(SystemMgr, RebootAfterTimer77SignalsOnlyARealPppd) {
  // A plain sleep whose pid a stale pid file holds is left alone.
  std::string dir = g_->R("/tmp/bin");
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(g_->box().Run({"cp", "/bin/sleep", dir + "/pppd"}).status, 0);
  pid_t sleeper = g_->box().Spawn({"/bin/sleep", "600"});
  ASSERT_GT(sleeper, 0);
  std::ofstream(g_->R("/var/run/pppd.pid")) << gw::NsBox::InnerPid(sleeper) << "\n";
  ASSERT_EQ(g_->Cmd("sysmgr-0:reboot"), 0);
  EXPECT_EQ(g_->Calls("reboot.calls").size(), 0u);  // answered before the timer
  ASSERT_TRUE(gw::WaitUntil([] { return g_->Calls("reboot.calls").size() == 1; }, 20000, 50));
  EXPECT_TRUE(Alive(sleeper));
  gw::SignalChild(sleeper, SIGKILL);

  int lit = 0, blinking = 0;
  ASSERT_EQ(LEDGetState(7, &lit, &blinking), 0);
  EXPECT_EQ(lit, 0);
  ASSERT_EQ(LEDGetState(0, &lit, &blinking), 0);
  EXPECT_EQ(lit, 1);
  std::vector<gw::LoggedCall> led = g_->Calls("ledlib.calls");
  ASSERT_GE(led.size(), 3u);
  EXPECT_EQ(led[led.size() - 3].argv, (std::vector<std::string>{"LEDTurnOff", "0"}));
  EXPECT_EQ(led[led.size() - 2].argv, (std::vector<std::string>{"LEDTurnOff", "7"}));
  EXPECT_EQ(led[led.size() - 1].argv, (std::vector<std::string>{"LEDTurnOn", "0", "6"}));

  // A process named pppd gets SIGTERM.
  pid_t pppd = g_->box().Spawn({dir + "/pppd", "600"});
  ASSERT_GT(pppd, 0);
  std::ofstream(g_->R("/var/run/pppd.pid")) << gw::NsBox::InnerPid(pppd) << "\n";
  ASSERT_EQ(g_->Cmd("sysmgr-0:reboot"), 0);
  ASSERT_TRUE(gw::WaitUntil([] { return g_->Calls("reboot.calls").size() == 2; }, 20000, 50));
  EXPECT_TRUE(gw::WaitUntil([&] { return !Alive(pppd); }, 5000, 20));
  unlink(g_->R("/var/run/pppd.pid").c_str());
}

TEST_F(SystemMgr, ProductClassIsOneArgumentAndTheCodeStaysSecret) {
  const std::string value = "abc;touch /tmp/Q";
  ASSERT_EQ(g_->Tx("sysmgr-0", {{UIKEY_SET, "sysmgr-0:PRODUCT_CLASS", value}}).status, 0);
  bool one = false;
  for (auto &c : g_->Commands()) one |= c.find("setenv PRODUCT_CLASS 'abc;touch /tmp/Q'") != std::string::npos;
  EXPECT_TRUE(one) << g_->root().Out();
  EXPECT_NE(access(g_->R("/tmp/Q").c_str(), F_OK), 0);
  EXPECT_NE(access("/tmp/Q", F_OK), 0);
  Answer a = g_->Req({Q("sysmgr-0:getenv", "PRODUCT_CLASS")});
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].second, value);
  // A value that is not one line of printable text sets nothing.
  ASSERT_EQ(g_->Tx("sysmgr-0", {{UIKEY_SET, "sysmgr-0:PRODUCT_CLASS", "a\nFACTORY=1"}}).status, 0);
  a = g_->Req({Q("sysmgr-0:getenv", "PRODUCT_CLASS")});
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].second, value);
  // The boot variable holds 63 characters: 63 are set, 64 set nothing.
  const std::string c63(63, 'c');
  for (const std::string &v : {c63, std::string(64, 'd')}) {
    ASSERT_EQ(g_->Tx("sysmgr-0", {{UIKEY_SET, "sysmgr-0:PRODUCT_CLASS", v}}).status, 0);
    a = g_->Req({Q("sysmgr-0:getenv", "PRODUCT_CLASS")});
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].second, c63) << v.size();
  }

  const std::string code = NVSEnvAccessCode();
  ASSERT_FALSE(code.empty());
  std::string found = g_->box()
                          .Run({"grep", "-rlF", "--", code, g_->R("/var/log"), g_->R("/var/exec_cmd.times"),
                                g_->R("/tmp/orch.out"), g_->R("/tmp/orch.err"), g_->R("/tmp/pc.err")})
                          .out;
  EXPECT_EQ(found, "");

  // The button tools started once each at start-up.
  EXPECT_EQ(g_->Pc("start", "resetwatch").size(), 1u);
  EXPECT_EQ(g_->Pc("start", "radioswitch").size(), 1u);
  std::vector<gw::LoggedCall> rec = g_->Pc("record", "resetwatch");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].argv, (std::vector<std::string>{"record", "sysmgr-0", "resetwatch", "start", "flags=5",
                                                   "path=/usr/bin/resetwatch"}));
}

// A stored value is kept as it is only when it is a hash; anything else,
// one shaped to add a line to the password file included, is hashed.
TEST(SystemPasswordStore, OnlyAHashIsKeptAsItIs) {
  const std::string hash = PasswordHash("S3cret!");
  ASSERT_EQ(hash.rfind("$6$", 0), 0u);
  EXPECT_EQ(PasswordForStore(hash.c_str()), hash);
  EXPECT_EQ(PasswordForStore(""), "");
  for (const char *plain : {"Plain1", "$6$x$\nevil::0:0::/:/bin/sh", "$6$x$y:0:0", "$6$x$y\n"}) {
    std::string kept = PasswordForStore(plain);
    EXPECT_EQ(kept.rfind("$6$", 0), 0u) << plain;
    EXPECT_NE(kept, plain);
    EXPECT_EQ(kept.find_first_of(":\n"), std::string::npos) << kept;
  }
}

}  // namespace
