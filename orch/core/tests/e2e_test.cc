// The gateway as a whole, the way its users meet it: the built programs (pc,
// orch, klogd and the shell tools) in a fresh device root made by
// scripts/mkroot, inside a namespace box of the gateway's own. Every
// scenario boots its own gateway, in a copy of a root made once; the helper
// stops it and removes everything it made, also when an assertion fails or
// the test program is killed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "gw/treecopy.h"
#include "msgclient.h"
#include "nsbox.h"
#include "nvs.h"
#include "gw/testkill.h"

namespace {

std::string Bin(const std::string &name) { return std::string(GW_BIN_DIR) + "/" + name; }

// The programs are built with the sanitizers: any report of theirs fails
// the scenario, whatever the program answered.
void ExpectNoSanitizerReport(const std::string &what, const std::string &output) {
  if (output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << what << ":\n" << output;
}

struct Result {
  int status = -1;
  std::string out, err;
};

// The box of the gateway being tested: every program a scenario runs runs in it.
gw::NsBox *g_box = nullptr;

// Runs a program from an argument vector (never a shell) in the gateway's
// box, collecting its output; one still running at the time-out is killed.
Result Exec(const std::vector<std::string> &args, int timeout_ms = 20000) {
  Result r;
  if (!g_box) return r;
  gw::NsResult n = g_box->Run(args, gw::Scaled(timeout_ms));
  r.status = n.status;
  r.out = n.out;
  r.err = n.err;
  ExpectNoSanitizerReport(args[0], r.err);
  return r;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments a process was started with.
std::vector<std::string> CmdlineOf(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// Every process of the gateway's box.
std::vector<pid_t> OwnProcesses() { return g_box ? g_box->Processes() : std::vector<pid_t>(); }

// A root as scripts/mkroot makes it for a boot environment and flash kind,
// made once in a box of its own (which removes it when this program ends)
// and copied into the fresh root of every gateway that asks for the same.
struct Template {
  std::string root;
  std::unique_ptr<gw::NsBox> box;
  bool made = false;
};

Template &TemplateFor(const std::string &bootenv, const std::string &flash) {
  static std::map<std::string, std::unique_ptr<Template>> made;
  std::unique_ptr<Template> &t = made[flash + "\n" + bootenv];
  if (t) return *t;
  t = std::make_unique<Template>();
  char tmpl[] = "/tmp/gw_e2e_tmpl.XXXXXX";
  if (!mkdtemp(tmpl)) return *t;
  t->root = tmpl;
  gw::NsBoxOptions o;
  o.root = t->root;
  o.own_root = true;
  t->box = std::make_unique<gw::NsBox>(o);
  if (!t->box->ok()) return *t;
  std::vector<std::string> mkroot = {"env", "GW_ROOT=" + t->root, "GW_FLASH=" + flash, "bash",
                                     GW_SOURCE_DIR "/scripts/mkroot", t->root};
  std::string envfile = t->root + "/bootenv.txt";
  if (!bootenv.empty()) {
    std::ofstream(envfile) << bootenv;
    mkroot.push_back(envfile);
  }
  gw::NsResult r = t->box->Run(mkroot, gw::Scaled(120000));
  ExpectNoSanitizerReport("mkroot", r.err);
  t->made = r.status == 0;
  if (!bootenv.empty()) unlink(envfile.c_str());
  return *t;
}

// One gateway: a device root with pc and orch running in a namespace box of
// its own. Tools are run in the box with GW_ROOT naming the root and the
// build's programs first on PATH.
class Gateway {
 public:
  // bootenv: NAME=VALUE lines for the boot environment instead of the
  // default ones; flash: the emulated flash, "nor" or "nand".
  explicit Gateway(const std::string &bootenv = "", const char *flash = "nor") {
    static const bool env_set = [] {
      const char *path = std::getenv("PATH");
      std::string search = std::string(GW_BIN_DIR) + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
      return setenv("PATH", search.c_str(), 1) == 0 && setenv("GW_BIN", GW_BIN_DIR, 1) == 0;
    }();
    char tmpl[] = "/tmp/gw_e2e.XXXXXX";
    if (!env_set || !mkdtemp(tmpl)) return;
    root_ = tmpl;
    setenv("GW_ROOT", root_.c_str(), 1);
    gw::NsBoxOptions o;
    o.root = root_;
    o.own_root = true;  // gone with the box, also if this program is killed
    o.hostname = "gateway";
    o.ipc = true;
    box_ = std::make_unique<gw::NsBox>(o);
    if (!box_->ok()) return;
    g_box = box_.get();
    // The template's files, its links moved to this root; the namespace
    // file stays the one this box wrote.
    const Template &t = TemplateFor(bootenv, flash);
    gw::TreeCopy how;
    how.skip = {"etc/netns.inode"};
    how.from_root = t.root;
    how.to_root = root_;
    made_ = t.made && gw::CopyTree(t.root, root_, how);
  }

  ~Gateway() {
    StopOrch();
    StopPc();
    for (const char *log : {"/var/log/orch.out", "/var/log/pc.out"})
      if (made_) ExpectNoSanitizerReport(log, ReadFile(Path(log)));
    g_box = nullptr;
    box_.reset();  // whatever pc left behind ends with the box, and the root goes
    unsetenv("GW_ROOT");
  }

  bool Made() const { return made_; }
  const std::string &Root() const { return root_; }
  gw::NsBox &Box() { return *box_; }
  std::string Path(const std::string &device_path) const { return root_ + device_path; }
  pid_t Pc() const { return pc_; }

  // pc, then orch, as run.sh starts them.
  bool Boot() { return made_ && StartPc() && StartOrch(); }

  bool StartPc() {
    pc_ = Spawn(Bin("pc"), "/var/log/pc.out");
    return pc_ > 0 && gw::WaitUntil([&] { return access(Path("/var/socks/comm_pc.sock").c_str(), F_OK) == 0; }, 30000);
  }

  // Ready once it answers; a socket file alone may be the last run's.
  bool StartOrch() {
    orch_ = Spawn(Bin("orch"), "/var/log/orch.out");
    return orch_ > 0 && gw::WaitUntil(
                            [&] {
                              if (orch_ > 0 && waitpid(orch_, nullptr, WNOHANG) == orch_) orch_ = -1;
                              return orch_ < 0 || Exec({Bin("cli"), "query", "devmgr-0:orch_list"}, 3000).status == 0;
                            },
                            90000, 25) &&  // the factory start runs ~60 firewall commands
           orch_ > 0;
  }

  void StopOrch() { Stop(&orch_); }
  // pc's exit status (it ends its programs first).
  int StopPc() { return Stop(&pc_); }

  bool RestartOrch() {
    StopOrch();
    return StartOrch();
  }

  // As across a power cycle: every program ends, pc's and those orch left
  // in the background (boxtrack stores the archive on its own schedule),
  // and what lives in RAM (the configuration file, the archive folder
  // /var/asd, pc's socket) is gone, so orch has only the flash.
  bool Reboot() {
    StopOrch();
    StopPc();
    auto others = [&] {
      std::vector<pid_t> left;
      for (pid_t p : box_->Processes())
        if (gw::NsBox::InnerPid(p) != 1) left.push_back(p);
      return left;
    };
    for (pid_t p : others()) gw::SignalChild(p, SIGKILL);
    if (!gw::WaitUntil([&] { return others().empty(); }, 10000)) return false;
    unlink(Path("/var/socks/comm_pc.sock").c_str());
    unlink(Path("/var/config.xml").c_str());
    if (DIR *d = opendir(Path("/var/asd").c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink(Path(std::string("/var/asd/") + e->d_name).c_str());
      closedir(d);
    }
    return StartPc() && StartOrch();
  }

 private:
  pid_t Spawn(const std::string &binary, const char *log) {
    gw::NsSpawn io;
    io.out = io.err = open(Path(log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (io.out < 0) return -1;
    pid_t pid = box_->Spawn({binary}, io);
    close(io.out);
    return pid;
  }

  static int Stop(pid_t *pid) {
    if (*pid <= 0) return -1;
    kill(*pid, SIGTERM);
    int st = 0, rc = -1;
    gw::WaitUntil(
        [&] {
          pid_t w = waitpid(*pid, &st, WNOHANG);
          if (w == *pid) rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return w != 0;
        },
        10000);
    if (rc == -1) {
      gw::SignalChild(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
    return rc;
  }

  std::string root_;
  std::unique_ptr<gw::NsBox> box_;
  bool made_ = false;
  pid_t pc_ = -1, orch_ = -1;
};

#define BOOT(gw)                                                                 \
  ASSERT_TRUE((gw).Made()) << "namespace box or scripts/mkroot failed";          \
  ASSERT_TRUE((gw).Boot()) << ReadFile((gw).Path("/var/log/orch.out"))

Result Cli(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {Bin("cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv);
}

std::string IsDefault() { return Cli({"query", "cfgmgr-0:isdefault"}).out; }
std::string Count() { return Exec({Bin("get_config"), "logger-0", "count"}).out; }
int SetCount(const char *value) { return Exec({Bin("set_config"), "logger-0", "settings.count", value}).status; }

const char kFactory[] = "cfgmgr-0:isdefault=true\n";
const char kStored[] = "cfgmgr-0:isdefault=false\n";

// Cases that leave the gateway as they found it (its processes running,
// the lock free) share one: each boot costs seconds.
class GatewayShared : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = new Gateway;
    booted_ = gw_->Made() && gw_->Boot();
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gw_->Made()) << "namespace box or scripts/mkroot failed";
    ASSERT_TRUE(booted_) << ReadFile(gw_->Path("/var/log/orch.out"));
  }
  static Gateway *gw_;
  static bool booted_;
};
Gateway *GatewayShared::gw_ = nullptr;
bool GatewayShared::booted_ = false;

TEST(Gateway, BootsAndTheLoggerRunsKlogdThroughPc) {
  Gateway gw;
  BOOT(gw);
  Result list = Cli({"query", "devmgr-0:orch_list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "devmgr-0:orch1=devmgr\ndevmgr-0:orch2=cfgmgr\ndevmgr-0:orch3=tmrmgr\ndevmgr-0:orch4=logger\n"
            "devmgr-0:orch5=msgmgr\ndevmgr-0:orch6=event\ndevmgr-0:orch7=sysmgr\ndevmgr-0:orch8=conn\n"
            "devmgr-0:orch9=dsl\ndevmgr-0:orch10=pvc\ndevmgr-0:orch11=rfc2684\ndevmgr-0:orch12=security\n"
            "devmgr-0:orch13=eth\ndevmgr-0:orch14=lan\ndevmgr-0:orch15=static\ndevmgr-0:orch16=bridge_vlan\n"
            "devmgr-0:orch17=port_vlan\ndevmgr-0:orch18=webui\ndevmgr-0:orch19=wireless_ap\ndevmgr-0:orch20=wireless_wds\n"
            "devmgr-0:orch21=wireless_core\ndevmgr-0:orch22=wan\ndevmgr-0:orch23=pppox\ndevmgr-0:orch24=qos\n"
            "devmgr-0:orch25=ddns\ndevmgr-0:orch26=upnp\ndevmgr-0:orch27=tr069\ndevmgr-0:orch28=dhcprelay\n"
            "devmgr-0:orch29=route\ndevmgr-0:orch30=resolver\ndevmgr-0:orch31=sntp\ndevmgr-0:orch32=dhcpc\n"
            "devmgr-0:orch33=wan2vlan\ndevmgr-0:orch34=dnsmasq_dhcps\ndevmgr-0:orch35=dhcps\ndevmgr-0:orch36=igmpproxy\n"
            "devmgr-0:orch37=warranty\ndevmgr-0:orch38=http_upgrade\ndevmgr-0:orch39=diagnostic\ndevmgr-0:orch40=igmpsnoop_bridge\n"
            "devmgr-0:orch41=vpn\ndevmgr-0:orch42=captive_portal\ndevmgr-0:orch43=tr143\ndevmgr-0:orch44=core\n"
            "devmgr-0:orch45=product\n");
  // The factory's WAN connection waits for its lower layers.
  Result status = Cli({"query", "wan-0:ConnectionStatus"});
  EXPECT_EQ(status.out, "wan-0:ConnectionStatus=Disconnected\n") << status.err;

  // The logger's start record reached pc, which runs our stand-in klogd in
  // the foreground, under this gateway's root.
  pid_t klogd = -1;
  gw::WaitUntil(
      [&] {
        for (pid_t p : OwnProcesses()) {
          std::vector<std::string> args = CmdlineOf(p);
          if (!args.empty() && args[0].size() >= 5 && args[0].compare(args[0].size() - 5, 5, "klogd") == 0) klogd = p;
        }
        return klogd > 0;
      },
      20000);
  ASSERT_GT(klogd, 0) << ReadFile(gw.Path("/var/log/pc.out"));
  const pid_t klogd_inner = gw::NsBox::InnerPid(klogd);
  EXPECT_EQ(CmdlineOf(klogd), (std::vector<std::string>{"/sbin/klogd", "-n"}));
  char exe[PATH_MAX] = "", built[PATH_MAX] = "";
  ssize_t n = readlink(("/proc/" + std::to_string(klogd) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) exe[n] = '\0';
  ASSERT_NE(realpath(Bin("klogd").c_str(), built), nullptr);
  EXPECT_STREQ(exe, built);
  std::string env = ReadFile("/proc/" + std::to_string(klogd) + "/environ");
  EXPECT_NE(env.find(std::string("GW_ROOT=") + gw.Root() + '\0'), std::string::npos);
  std::string stat = ReadFile("/proc/" + std::to_string(klogd) + "/stat");
  EXPECT_EQ(std::atoi(stat.substr(stat.rfind(')') + 4).c_str()), gw.Pc()) << "klogd's parent is pc";
  EXPECT_NE(ReadFile(gw.Path("/var/log/pc.out")).find("pc: started logger-0:ktp_klog pid " + std::to_string(klogd_inner)),
            std::string::npos)
      << ReadFile(gw.Path("/var/log/pc.out"));

  // A board with its product set leaves the power LED alone.
  EXPECT_EQ(Exec({Bin("ledctl"), "state", "power"}).out, "lit\n");
  EXPECT_EQ(access(gw.Path("/var/log/ledctl.log").c_str(), F_OK), -1);

  // pc ends klogd with itself and exits cleanly; its journal holds the
  // record, the device path as given and as run, and the end.
  EXPECT_EQ(gw.StopPc(), 0);
  EXPECT_FALSE(gw.Box().Contains(klogd)) << "klogd outlived pc";
  std::vector<std::vector<std::string>> journal;
  for (const gw::LoggedCall &l : gw::ParseCallLog(ReadFile(gw.Path("/var/log/pc.log"))))
    if (l.argv.size() > 3 && l.argv[2] == "ktp_klog") journal.push_back(l.argv);
  const std::string pid = "pid=" + std::to_string(klogd_inner);
  EXPECT_EQ(journal, (std::vector<std::vector<std::string>>{
                         {"record", "logger-0", "ktp_klog", "start", "flags=4", "path=/sbin/klogd", "arg=-n"},
                         {"start", "logger-0", "ktp_klog", pid, "path=/sbin/klogd", "resolved=" + gw.Root() + "/sbin/klogd"},
                         {"stop", "logger-0", "ktp_klog", pid, "signal=15"},
                         {"end", "logger-0", "ktp_klog", pid, "signal=15", "report=stop"}}));
}

TEST(Gateway, BoardWithoutProductIdBlinksThePowerLed) {
  std::string bootenv = ReadFile(GW_SOURCE_DIR "/scripts/bootenv.default");
  size_t at = bootenv.find("PRODUCT_ID=");
  ASSERT_NE(at, std::string::npos);
  bootenv.erase(at, bootenv.find('\n', at) + 1 - at);
  Gateway gw(bootenv);
  BOOT(gw);
  EXPECT_NE(ReadFile(gw.Path("/var/log/orch.out")).find("Bootloader variable  PRODUCT_ID is not set"),
            std::string::npos);
  EXPECT_EQ(ReadFile(gw.Path("/var/log/ledctl.log")), "blinkon power\n");
  Result state = Exec({Bin("ledctl"), "state", "power"});
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.out.find("blinking"), std::string::npos) << state.out;
}

TEST(Gateway, SavedSettingSurvivesRestartAndUnsavedOneDoesNot) {
  for (const char *flash : {"nor", "nand"}) {
    SCOPED_TRACE(flash);
    Gateway gw("", flash);
    BOOT(gw);
    EXPECT_EQ(IsDefault(), kFactory);
    EXPECT_EQ(Count(), "logger-0:count\n100\n");
    EXPECT_EQ(SetCount("42"), 0);
    EXPECT_EQ(Count(), "logger-0:count\n42\n");
    EXPECT_EQ(IsDefault(), kFactory) << "committed, not yet saved";

    Result save = Cli({"command", "cfgmgr-0:save"});
    EXPECT_EQ(save.status, 0) << save.err;
    EXPECT_EQ(IsDefault(), kStored);
    // The "Config" partition (mtd0) holds the header magic and the document.
    std::string image = ReadFile(gw.Path("/flash/mtd0.img"));
    ASSERT_GE(image.size(), 16u);
    EXPECT_EQ(image.substr(0, 4), std::string("\xBA\xDC\x0D\xE0", 4));
    EXPECT_NE(image.find("<count>42</count>"), std::string::npos);

    // The archive partition keeps /var/asd the same way.
    // (A name of its own: boxtrack keeps /var/asd/leases.)
    std::ofstream(gw.Path("/var/asd/e2e_kept")) << "lease one\n";
    EXPECT_EQ(Exec({Bin("nvs"), "-o", "write", "-t", "asd"}).status, 0);

    EXPECT_EQ(SetCount("43"), 0);  // committed only: lost with the restart
    ASSERT_TRUE(gw.Reboot()) << ReadFile(gw.Path("/var/log/orch.out"));
    EXPECT_EQ(Count(), "logger-0:count\n42\n");
    EXPECT_EQ(IsDefault(), kStored);
    EXPECT_EQ(ReadFile(gw.Path("/var/asd/e2e_kept")), "lease one\n");

    // A refused set says why and ends its transaction: the next one goes
    // through.
    const struct {
      const char *key, *value, *why;
      int status;
    } refusals[] = {
        {"fileSystem.path", "/etc/../x", "not a file path below /var/log/", 2},
        {"settings.count", "abc", "not a whole number from 1 to 2147483647", 2},
        {"settings.count", "-5", "not a whole number from 1 to 2147483647", 2},
        {"settings.count", "99999999999", "not a whole number from 1 to 2147483647", 2},
        {"moduleLog.level", "nosuch-0:debug", "no instance nosuch-0", 1},
        {"moduleLog.level", "cfgmgr-0:debug", "no transaction open on cfgmgr-0", 2},
    };
    for (const auto &r : refusals) {
      Result refused = Exec({Bin("set_config"), "logger-0", r.key, r.value});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err, std::string("set_config: orch refused set logger-0:") + r.key + ": status " +
                                 std::to_string(r.status) + " (refused by logger-0: " + r.why + ")\n");
    }
    EXPECT_EQ(SetCount("44"), 0);
    EXPECT_EQ(Count(), "logger-0:count\n44\n");
  }
}

TEST(Gateway, FactoryResetBringsBackTheFactoryConfiguration) {
  const std::string code = NVSEnvAccessCode();
  auto env_test = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {Bin("env_test"), code});
    return Exec(args);
  };
  struct Case {
    const char *name;
    std::function<void(Gateway &)> reset;  // ends with orch stopped
    bool factory;
  };
  const Case cases[] = {
      {"boot variable, then wipegate",
       [&](Gateway &gw) {
         EXPECT_EQ(env_test({"setenv", "factory_defaults", "1"}).status, 0);
         EXPECT_EQ(env_test({"saveenv"}).status, 0);
         gw.StopOrch();
         Result w = Exec({Bin("wipegate")});
         EXPECT_EQ(w.status, 0);
         EXPECT_EQ(w.out, "wipegate: config needs to be reset\n");
         EXPECT_EQ(env_test({"get", "factory_defaults"}).out, "0\n") << "the request is cleared";
       },
       true},
      {"nvs erase",
       [&](Gateway &gw) {
         gw.StopOrch();
         EXPECT_EQ(Exec({Bin("nvs"), "-o", "erase", "-t", "cfg", "-r", "yes"}).status, 0);
       },
       true},
      {"factory_default request",
       [&](Gateway &gw) {
         EXPECT_EQ(Cli({"command", "cfgmgr-0:factory_default"}).status, 0);
         gw.StopOrch();
       },
       true},
      {"wipegate without the request",
       [&](Gateway &gw) {
         gw.StopOrch();
         Result w = Exec({Bin("wipegate")});
         EXPECT_EQ(w.status, 0);
         EXPECT_EQ(w.out, "wipegate: config reset is not necessary\n");
       },
       false},
  };
  // One gateway for the four ways: each starts from a stored setting and
  // ends with orch started again.
  Gateway gw;
  BOOT(gw);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetCount("42"), 0);
    EXPECT_EQ(Cli({"command", "cfgmgr-0:save"}).status, 0);
    EXPECT_EQ(IsDefault(), kStored);
    c.reset(gw);
    ASSERT_TRUE(gw.StartOrch()) << ReadFile(gw.Path("/var/log/orch.out"));
    EXPECT_EQ(IsDefault(), c.factory ? kFactory : kStored);
    EXPECT_EQ(Count(), c.factory ? "logger-0:count\n100\n" : "logger-0:count\n42\n");
  }
}

TEST_F(GatewayShared, KernelInputSwitchStopsAndStartsKlogdThroughPc) {
  Gateway &gw = *gw_;
  auto klogds = [] {
    std::vector<pid_t> found;
    for (pid_t p : OwnProcesses())
      if (CmdlineOf(p) == std::vector<std::string>{"/sbin/klogd", "-n"}) found.push_back(p);
    return found;
  };
  auto wait_for = [&](size_t n) {
    std::vector<pid_t> now;
    gw::WaitUntil([&] { return (now = klogds()).size() == n; }, 20000);
    return now;
  };
  std::vector<pid_t> first = wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  const pid_t first_inner = gw::NsBox::InnerPid(first[0]);
  EXPECT_EQ(Exec({Bin("set_config"), "logger-0", "kernelLog.enable", "0"}).status, 0);
  EXPECT_EQ(Cli({"command", "logger-0:apply"}).status, 0);
  EXPECT_EQ(wait_for(0).size(), 0u);
  EXPECT_EQ(Exec({Bin("set_config"), "logger-0", "kernelLog.enable", "1"}).status, 0);
  EXPECT_EQ(Cli({"command", "logger-0:apply"}).status, 0);
  std::vector<pid_t> second = wait_for(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  std::string pc_out = ReadFile(gw.Path("/var/log/pc.out"));
  EXPECT_NE(pc_out.find("pc: logger-0:ktp_klog pid " + std::to_string(first_inner) + " ended: stop 15"),
            std::string::npos)
      << pc_out;
}

// A client of this test's own, under a fixed endpoint name.
struct Holder {
  Holder() { ok = UIFXInit("e2eholder") == 0; }
  ~Holder() { UIFXUninit(); }
  int Ask(int type, const char *key, const char *value, std::string *answer = nullptr) {
    UIKeyList_s request = {nullptr, nullptr}, reply = {nullptr, nullptr};
    UIUtilsAddKey(&request, type, key, value);
    int status = -1;
    int rc = UIFXSendRecv(&request, &status, &reply);
    for (const UIKey_s *k = reply.head; answer && k; k = k->next) *answer += std::string(k->key) + "=" + k->value + "\n";
    UIUtilsFreeKeys(&request);
    UIUtilsFreeKeys(&reply);
    return rc != 0 ? -1000 - rc : status;
  }
  bool ok;
};

TEST_F(GatewayShared, RequestLockHoldsOffOtherClients) {
  const char kFree[] = "msgmgr-0:LockOwner:=\n";
  {
    // A lock ends with its owner: one cli run (named by its process id)
    // takes the longest lock and ends; the next run is served at once and
    // finds the lock free, its timer gone.
    ASSERT_EQ(Cli({"command", "msgmgr-0:lock", "2147482000"}).status, 0);
    Result served = Cli({"query", "tmrmgr-0:list", "41"});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, "");
    EXPECT_EQ(Cli({"query", "msgmgr-0:islocked"}).out, kFree);
    // Runs under one chosen name are one owner: the lock holds between
    // them (30 s of silence would end it), and another run is told whose
    // it is.
    ASSERT_EQ(Cli({"-n", "e2eme", "command", "msgmgr-0:lock", "2147482000"}).status, 0);
    Result refused = Cli({"query", "tmrmgr-0:list", "41"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("status 1 (the request lock is held by another client (e2eme))"), std::string::npos)
        << refused.err;
    EXPECT_EQ(Cli({"-n", "e2eme", "command", "msgmgr-0:unlock"}).status, 0);
    EXPECT_EQ(Cli({"query", "msgmgr-0:islocked"}).out, kFree);
  }
  {
    Holder holder;
    ASSERT_TRUE(holder.ok);
    EXPECT_EQ(holder.Ask(UIKEY_COMMAND, "msgmgr-0:lock", ""), 0);
    std::string owner;
    EXPECT_EQ(holder.Ask(UIKEY_QUERY, "msgmgr-0:islocked", "", &owner), 0);
    EXPECT_EQ(owner, "msgmgr-0:LockOwner:=e2eholder\nmsgmgr-0:TimeOut:=30000\n");
    // Every client may ask who holds it, and is told when refused.
    Result asked = Cli({"query", "msgmgr-0:islocked"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, "msgmgr-0:LockOwner:=e2eholder\nmsgmgr-0:TimeOut:=30000\n");
    Result refused = Cli({"command", "msgmgr-0:unlock"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("status 1 (the request lock is held by another client (e2eholder))"),
              std::string::npos)
        << refused.err;
    // The lock's 30 s show as timer 41 of msgmgr-0 (one second more, for
    // the second already begun), gone with the unlock.
    std::string timers;
    EXPECT_EQ(holder.Ask(UIKEY_QUERY, "tmrmgr-0:list", "41", &timers), 0);
    EXPECT_EQ(timers.rfind("tmrmgr-0:timer0.module_id=msgmgr-0\ntmrmgr-0:timer0.timer_id=41\n"
                           "tmrmgr-0:timer0.period=31\ntmrmgr-0:timer0.left=",
                           0),
              0u)
        << timers;
    EXPECT_EQ(holder.Ask(UIKEY_COMMAND, "msgmgr-0:unlock", ""), 0);
    timers.clear();
    EXPECT_EQ(holder.Ask(UIKEY_QUERY, "tmrmgr-0:list", "41", &timers), 0);
    EXPECT_EQ(timers, "");
    Result after = Cli({"query", "msgmgr-0:islocked"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, kFree);
  }
}

TEST_F(GatewayShared, SyslogAndKernelLinesReachGetlog) {
  Gateway &gw = *gw_;
  const std::string tag = "e2e" + std::to_string(getpid());
  Result logger = Exec({"logger", "-u", gw.Path("/var/log/log"), "-p", "daemon.info", "-t", tag, "syslog " + tag});
  EXPECT_EQ(logger.status, 0) << logger.err;
  // Below the kernel input's level (warning) first, so it has been handled
  // by the time the second line shows.
  std::ofstream(gw.Path("/proc/kmsg"), std::ios::app) << "<6>quiet " << tag << "\n<3>kernel " << tag << "\n";

  const std::string syslog_line = "KTP_THIRDPARTY\tISYSLOG\t(daemon)info\t:syslog " + tag + "\n";
  const std::string kernel_line = "KTP_KERNEL\tIKERNEL\t(kern)err\t:kernel " + tag + "\n";
  std::string log;
  gw::WaitUntil(
      [&] {
        log = Cli({"query", "logger-0:getlog", "100"}).out;
        return log.find(syslog_line) != std::string::npos && log.find(kernel_line) != std::string::npos;
      },
      20000, 50);
  EXPECT_NE(log.find(syslog_line), std::string::npos) << log;
  EXPECT_NE(log.find(kernel_line), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet " + tag), std::string::npos) << log;

  // A restarted orch binds the syslog input afresh; the klogd pc kept
  // running reaches it.
  ASSERT_TRUE(gw.RestartOrch()) << ReadFile(gw.Path("/var/log/orch.out"));
  std::ofstream(gw.Path("/proc/kmsg"), std::ios::app) << "<2>again " << tag << "\n";
  const std::string again_line = "KTP_KERNEL\tIKERNEL\t(kern)crit\t:again " + tag + "\n";
  gw::WaitUntil(
      [&] { return (log = Cli({"query", "logger-0:getlog", "100"}).out).find(again_line) != std::string::npos; },
      20000, 50);
  EXPECT_NE(log.find(again_line), std::string::npos) << log;
}

TEST_F(GatewayShared, LogLinesReachTheFileAndTheRemoteServer) {
  Gateway &gw = *gw_;
  // The remote server: a UDP socket in the gateway's network.
  int server = gw.Box().Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&at), &len), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  for (auto kv : std::vector<std::pair<const char *, std::string>>{{"fileSystem.enable", "1"},
                                                                   {"syslog.enable", "1"},
                                                                   {"syslog.serverIP", "127.0.0.1"},
                                                                   {"syslog.serverPort", port}})
    EXPECT_EQ(Exec({Bin("set_config"), "logger-0", kv.first, kv.second}).status, 0) << kv.first;
  EXPECT_EQ(Cli({"command", "logger-0:apply"}).status, 0);

  const std::string tag = "e2e" + std::to_string(getpid());
  EXPECT_EQ(Exec({"logger", "-u", gw.Path("/var/log/log"), "-p", "daemon.err", "-t", tag, "out " + tag}).status, 0);
  const std::string line = "KTP_THIRDPARTY\tISYSLOG\t(daemon)err\t:out " + tag + "\n";
  std::string received;
  gw::WaitUntil(
      [&] {
        pollfd p = {server, POLLIN, 0};
        char buf[2048];
        ssize_t n = poll(&p, 1, 100) == 1 ? recv(server, buf, sizeof buf, 0) : 0;
        if (n > 0) received.append(buf, static_cast<size_t>(n));
        return received.find(line) != std::string::npos;
      },
      20000, 0);
  close(server);
  EXPECT_NE(received.find(line), std::string::npos) << received;
  std::string file;
  gw::WaitUntil([&] { return (file = ReadFile(gw.Path("/var/log/messages-01.log"))).find(line) != std::string::npos; },
                20000, 20);
  EXPECT_NE(file.find(line), std::string::npos) << file;
}

TEST(Gateway, RestoredBackupRollsBackAChangedSetting) {
  struct Case {
    const char *backup, *restore;
  };
  // One gateway for both forms: each ends rebooted with its restored setting.
  Gateway gw;
  BOOT(gw);
  for (const Case &c : {Case{"backup_file", "restore_config"},
                        Case{"backup_extracted_file", "restore_extracted_config"}}) {
    SCOPED_TRACE(c.backup);
    const std::string backup_key = std::string("cfgmgr-0:") + c.backup;
    const std::string restore_key = std::string("cfgmgr-0:") + c.restore;
    EXPECT_EQ(SetCount("42"), 0);
    EXPECT_EQ(Cli({"command", "cfgmgr-0:save"}).status, 0);
    Result backup = Cli({"command", backup_key});
    EXPECT_EQ(backup.status, 0);
    EXPECT_EQ(backup.out, backup_key + "=0\n");
    // The file is the stored document (the reduced one carrying the rules'
    // version) behind its 52-byte header.
    std::string file = ReadFile(gw.Path("/var/tmp/config.bin"));
    ASSERT_GT(file.size(), 52u);
    if (c.backup == std::string("backup_file"))
      EXPECT_EQ(file.substr(52), ReadFile(gw.Path("/var/config.xml")));
    else
      EXPECT_NE(file.find("<config e_version=\"1\">"), std::string::npos) << file;
    EXPECT_NE(file.find("<count>42</count>"), std::string::npos);

    EXPECT_EQ(SetCount("7"), 0);
    EXPECT_EQ(Cli({"command", "cfgmgr-0:save"}).status, 0);
    EXPECT_EQ(Count(), "logger-0:count\n7\n");

    // Only files in the download folders are taken, and only whole ones.
    std::string tampered = file;
    tampered[tampered.find("<count>42") + 7] = '5';
    std::ofstream(gw.Path("/var/tmp/tampered.bin"), std::ios::binary) << tampered;
    for (const char *path : {"/etc/config.xml", "/var/tmp/tampered.bin"}) {
      Result refused = Cli({"command", restore_key, path});
      EXPECT_EQ(refused.status, 200) << path;  // status -1: 200 and above share one
      EXPECT_EQ(refused.out, restore_key + "=-1\n");
    }
    Result restore = Cli({"command", restore_key, "/var/tmp/config.bin"});
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(restore.out, restore_key + "=0\n");

    ASSERT_TRUE(gw.Reboot()) << ReadFile(gw.Path("/var/log/orch.out"));
    EXPECT_EQ(Count(), "logger-0:count\n42\n");
    EXPECT_EQ(IsDefault(), kStored);
  }
}

}  // namespace
