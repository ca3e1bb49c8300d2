// The web UI and captive portal managers from outside: orch-probe and the
// stand-in process controller in a namespace box; sessions and passwords
// over requests, the language files and flash, httpd in pc's journal and
// the wrapper's call log, pages fetched with curl from a peer namespace,
// and the events to the instances the configuration leaves out through the
// probe's tap.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gw/testtime.h"
#include "nvs.h"
#include "services_gateway.h"
#include "timer.h"
#include "webui_orch.h"
#include "gw/testkill.h"

namespace {

const std::string kLong42(42, 'u'), kLong43(43, 'v');
const char kSecret[] = "S3cr3t.Web";

std::string IpHex(const char *addr) {
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ip, sizeof ip.ip, addr);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "br0.1");
  return lantest::Hex(ip);
}

const std::vector<std::string> kNormal = {"-f", "-h", "/webs"};
const std::vector<std::string> kEco = {"-f", "-h", "/webs", "-c", "/var/httpd.conf", "-a", "192.168.5.1"};

// Each case has a gateway of its own, so that it passes alone and in any
// order; the tap's start-up events are kept aside for the case that reads
// them.
class WebUI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv(ORCH_TIMER_SCALE_ENV, "10", 1); }
  static void TearDownTestSuite() { unsetenv(ORCH_TIMER_SCALE_ENV); }
  void SetUp() override {
    g_ = new svctest::Gateway(
        "<webui><webui-0><settings><users><user><name>admin</name><password></password></user>"
        "<user><name>" + kLong42 + "</name><password>pw</password></user>"
        "<user><name>" + kLong43 + "</name><password>pw</password></user></users></settings></webui-0></webui>"
        "<captive_portal><captive_portal-0><settings><enabled>1</enabled></settings></captive_portal-0>"
        "</captive_portal>");
    ASSERT_TRUE(g_->ready());
    g_->Settle();
    start_tap_ = Tap();
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGKILL);
      host_ = -1;
    }
    delete g_;
    g_ = nullptr;
  }

  // The items a command answers, as "key=value" lines.
  static std::vector<std::string> Items(const std::string &key, const std::string &value = "") {
    Answer a = g_->Req({C("webui-0:" + key, value)});
    std::vector<std::string> out;
    if (a.status != 0) out.push_back("status " + std::to_string(a.status));
    for (auto &kv : a.items) out.push_back(kv.first + "=" + kv.second);
    return out;
  }
  static std::string One(const std::string &key, const std::string &value = "") {
    std::vector<std::string> i = Items(key, value);
    return i.size() == 1 ? i[0] : "<" + std::to_string(i.size()) + " items>";
  }
  static std::string Login(const std::string &value) { return One("create_session", value); }
  static int Set(const std::string &inst, const std::string &key, const std::string &value, bool commit = true) {
    return g_->Tx(inst, {{UIKEY_SET, inst + ":" + key, value}}, commit).status;
  }
  static bool Logged(const std::string &text) { return g_->Log().find(text) != std::string::npos; }
  // The argument vectors of pc's httpd start records, in order.
  static std::vector<std::vector<std::string>> HttpdStarts() {
    std::vector<std::vector<std::string>> out;
    for (auto &r : g_->Pc("record", "httpd")) {
      if (r.argv.size() < 4 || r.argv[3] != "start") continue;
      std::vector<std::string> args;
      for (auto &f : r.argv)
        if (f.rfind("arg=", 0) == 0) args.push_back(f.substr(4));
      out.push_back(args);
    }
    return out;
  }
  static bool StartsAre(size_t n, const std::vector<std::string> &last) {
    auto s = HttpdStarts();
    return s.size() == n && s.back() == last;
  }
  // Processes of the box that are httpd: the wrapper in front, or busybox
  // serving a connection.
  static int HttpdRunning() {
    int n = 0;
    for (pid_t pid : g_->box().Processes()) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      n += argv0 == "httpd" || argv0 == "/sbin/httpd";
    }
    return n;
  }
  static std::vector<std::string> Tap() {
    std::vector<std::string> t = g_->Recorded("tap");
    g_->Cmd("probe-0:clear");
    return t;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // What a browser on the LAN host's wire ends on for http://example.com/
  // + path when every name resolves to the gateway: the page's text, a
  // line break and the address it was read from.
  static std::string Browse(const std::string &path) {
    if (host_ <= 0) return "<no LAN host>";
    return g_->box()
        .Run({"nsenter", "-t", std::to_string(gw::NsBox::InnerPid(host_)), "-n", "curl", "-s", "-L", "-m", "5",
              "--resolve", "example.com:80:192.168.5.1", "-w", "\n%{url_effective}", "http://example.com/" + path},
             20000)
        .out;
  }
  // A command in the LAN host's network.
  static gw::NsResult There(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(gw::NsBox::InnerPid(host_)), "-n"});
    return g_->box().Run(argv, 20000);
  }
  // A LAN host on a wire of its own (a network namespace inside the box) at
  // 192.168.5.2, and the LAN's address 192.168.5.1 told to the managers:
  // httpd listens there from the next start on.
  static void LanHost() {
    gw::NsBox &box = g_->box();
    const size_t starts = HttpdStarts().size();
    host_ = box.Spawn({"unshare", "-n", "sleep", "infinity"});
    ASSERT_GT(host_, 0);
    std::string in = std::to_string(gw::NsBox::InnerPid(host_));
    ASSERT_TRUE(gw::WaitUntil([&] { return There({"true"}).status == 0; }, 10000, 20));
    ASSERT_EQ(box.Run({"ip", "link", "add", "web0", "type", "veth", "peer", "name", "eth0", "netns", in}).status, 0);
    ASSERT_EQ(box.Run({"ip", "addr", "add", "192.168.5.1/24", "dev", "web0"}).status, 0);
    ASSERT_EQ(box.Run({"ip", "link", "set", "web0", "up"}).status, 0);
    ASSERT_EQ(There({"ip", "addr", "add", "192.168.5.2/24", "dev", "eth0"}).status, 0);
    ASSERT_EQ(There({"ip", "link", "set", "eth0", "up"}).status, 0);
    ASSERT_EQ(There({"ip", "link", "set", "lo", "up"}).status, 0);
    ASSERT_EQ(g_->Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("192.168.5.1")), 0);
    ASSERT_TRUE(gw::WaitUntil([&] { return StartsAre(starts + 1, kNormal); }, 15000, 20));
  }
  static svctest::Gateway *g_;
  static pid_t host_;  // the LAN host's namespace, held by a sleep
  std::vector<std::string> start_tap_;
};
svctest::Gateway *WebUI::g_ = nullptr;
pid_t WebUI::host_ = -1;


TEST_F(WebUI, AdminPasswordIsHashedAndChecked) {
  EXPECT_EQ(g_->Query("webui-0:is_default_pwd"), "true");
  EXPECT_EQ(One("check_admin_password", ""), "webui-0:admin_password=ok");
  EXPECT_EQ(One("check_admin_password", "x"), "webui-0:admin_password=err");

  ASSERT_EQ(Set("webui-0", "password", kSecret), 0);
  EXPECT_EQ(g_->Query("webui-0:is_default_pwd"), "false");
  EXPECT_EQ(One("check_admin_password", kSecret), "webui-0:admin_password=ok");
  EXPECT_EQ(One("check_admin_password", "x"), "webui-0:admin_password=err");
  EXPECT_TRUE(Logged("WEB Password Error:1"));
  Answer get = g_->Tx("webui-0", {{UIKEY_GET, "webui-0:password", ""}});
  ASSERT_EQ(get.status, 0);
  ASSERT_EQ(get.items.size(), 1u);
  EXPECT_EQ(get.items[0], std::make_pair(std::string("webui-0:password"), std::string("")));

  // The stored form is a hash; the secret reaches neither the saved
  // configuration nor a log.
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  std::string saved = g_->Read("/var/config.xml");
  EXPECT_NE(saved.find("<password>$6$"), std::string::npos);
  EXPECT_EQ(saved.find(kSecret), std::string::npos);
  EXPECT_EQ(g_->Run({"grep", "-rlF", "--", kSecret, g_->R("/var/log"), g_->R("/tmp/orch.out"), g_->R("/tmp/orch.err")}),
            "");

  // The whole value is the password, a colon included; the login splits
  // at the colons, so such a password cannot log in.
  ASSERT_EQ(Set("webui-0", "password", "a:b"), 0);
  EXPECT_EQ(One("check_admin_password", "a:b"), "webui-0:admin_password=ok");
  EXPECT_EQ(Login("admin:a:b:192.168.1.2:51000:7"), "webui-0:session_err=");
  ASSERT_EQ(Set("webui-0", "password", "pw"), 0);
}

TEST_F(WebUI, SessionCookieCarries128RandomBitsAndChecksInOrder) {
  ASSERT_EQ(Set("webui-0", "password", "pw"), 0);
  const std::regex form("^webui-0:session_ok=ZIDARIDAZIVEVE=00C0A80102C738[0-9A-F]{32}([0-9A-F]{8})61646D696E07$");
  std::string first = Login("admin:pw:192.168.1.2:51000:7");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  long t = std::stol(m[1].str(), nullptr, 16);
  EXPECT_LE(std::labs(t - static_cast<long>(std::time(nullptr))), 2);
  EXPECT_TRUE(Logged("WEB Login OK"));
  EXPECT_EQ(Login("admin:nope:192.168.1.2:51000:7"), "webui-0:session_err=");
  EXPECT_EQ(Login("admin:pw:192.168.1.2:51000"), "webui-0:session_err=");
  EXPECT_TRUE(Logged("WEB Login Error"));

  // A legacy plain password still logs in; a name of 43 bytes would not fit
  // the cookie.
  std::string long42 = Login(kLong42 + ":pw:10.0.0.1:80:255");
  EXPECT_EQ(long42.size(), std::string("webui-0:session_ok=").size() + 155) << long42;
  EXPECT_EQ(Login(kLong43 + ":pw:10.0.0.1:80:255"), "webui-0:session_err=");

  // 1000 logins, 1000 different random fields.
  std::set<std::string> randoms;
  for (int batch = 0; batch < 50; batch++) {
    std::vector<Item> items(20, C("webui-0:create_session", "admin:pw:192.168.1.2:51000:7"));
    Answer a = g_->Req(items);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.items.size(), 20u);
    for (auto &kv : a.items) randoms.insert(kv.second.substr(15 + 14, 32));
  }
  EXPECT_EQ(randoms.size(), 1000u);

  std::string cookie = Login("admin:pw:192.168.1.2:51000:7").substr(std::string("webui-0:session_ok=").size());
  std::string other = cookie;
  other[15 + 1] = 'A';
  std::string g = cookie;
  g[15 + 1] = 'G';
  struct Row {
    std::string value;
    int code;
  } rows[] = {{cookie, 0}, {cookie.substr(15), 1}, {g, 2}, {other, 3}, {"x" + cookie, 5}};
  for (const Row &r : rows) {
    std::string got = One("check_session", r.value);
    EXPECT_EQ(got, r.code == 0 ? "webui-0:session_ok=" : "webui-0:session_err=") << r.code;
    if (r.code) {
      EXPECT_TRUE(Logged("WEB Session Error:" + std::to_string(r.code))) << r.code;
    }
  }
  // A second login replaces the first session; after a delete none is left.
  std::string second = Login("admin:pw:192.168.1.2:51001:7").substr(std::string("webui-0:session_ok=").size());
  EXPECT_EQ(One("check_session", cookie), "webui-0:session_err=");
  EXPECT_EQ(One("check_session", second), "webui-0:session_ok=");
  EXPECT_EQ(Items("delete_session"), std::vector<std::string>{});
  EXPECT_EQ(One("check_session", second), "webui-0:session_err=");
  EXPECT_TRUE(Logged("WEB Session Error:4"));
}

// Thirty idle minutes end a session to the second, on uptimes of the
// checker's own choosing.
TEST(WebUISessionIdle, ExpiresAtExactlyThirtyIdleMinutes) {
  struct Row {
    int32_t last, now;
    bool idle;
  } rows[] = {{1000, 1000, false}, {1000, 2799, false}, {1000, 2800, true}, {1000, 90000, true},
              {INT32_MAX - 10, INT32_MAX, false}};
  for (const Row &r : rows) EXPECT_EQ(WebUISessionIdle(r.last, r.now), r.idle) << r.last << " " << r.now;
}

TEST_F(WebUI, LanguageLinksItsFileStoresItAndTellsTheSecurityManager) {
  // The factory configuration's start took /etc/default_lang's code.
  EXPECT_EQ(g_->Read("/var/asd/current_lang"), "en");
  char target[PATH_MAX] = {0};
  ASSERT_GT(readlink(g_->R("/var/lang.js").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), g_->R("/webs/lang/lang_en.js"));
  const std::vector<std::string> &start = start_tap_;
  EXPECT_NE(std::find(start.begin(), start.end(), lantest::Rec("EVT_CUR_LANG", "webui-0", "security-0", "656e0000")),
            start.end());

  ASSERT_EQ(Set("webui-0", "language", "ru", false), 0);
  std::memset(target, 0, sizeof target);
  ASSERT_GT(readlink(g_->R("/var/lang.js").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), g_->R("/webs/lang/lang_ru.js"));
  EXPECT_EQ(access(target, R_OK), 0);
  EXPECT_EQ(g_->Read("/var/asd/current_lang"), "ru");
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{lantest::Rec("EVT_CUR_LANG", "webui-0", "security-0", "72750000")});
  // The flash's ASD area holds it.
  ASSERT_EQ(unlink(g_->R("/var/asd/current_lang").c_str()), 0);
  ASSERT_EQ(ASDLoad(), 0);
  EXPECT_EQ(g_->Read("/var/asd/current_lang"), "ru");

  EXPECT_EQ(Set("webui-0", "language", "de", false), 3);
  EXPECT_EQ(g_->Read("/var/asd/current_lang"), "ru");
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{});
  Answer get = g_->Tx("webui-0", {{UIKEY_GET, "webui-0:language", ""}});
  ASSERT_EQ(get.items.size(), 1u);
  EXPECT_EQ(get.items[0].second, "ru");

  ASSERT_EQ(g_->Cmd("probe-0:subscribe", "type=EVT_UI_LANG_CHANGED"), 0);
  ASSERT_EQ(g_->Cmd("webui-0:apply_lang"), 0);
  EXPECT_EQ(g_->Events(), std::vector<std::string>{lantest::Rec("EVT_UI_LANG_CHANGED", "webui-0", "", "727500")});
  ASSERT_EQ(g_->Cmd("probe-0:unsubscribe", "type=EVT_UI_LANG_CHANGED"), 0);
}

TEST_F(WebUI, HttpdFollowsTheLanAddressAndTheErrorPageMode) {
  EXPECT_EQ(g_->Query("webui-0:fwupgrade_duration"), "180000");
  EXPECT_EQ(g_->Query("webui-0:reboot_duration"), "70000");
  EXPECT_EQ(g_->Query("webui-0:username_extension"), "");
  EXPECT_EQ(g_->Req({Q("webui-0:nosuchquery")}).status, 1);
  EXPECT_EQ(g_->Cmd("webui-0:nosuchcommand"), 1);

  ASSERT_TRUE(gw::WaitUntil([] { return StartsAre(1, kNormal) && HttpdRunning() == 1; }, 15000, 20));
  gw::NsBox &box = g_->box();
  ASSERT_NO_FATAL_FAILURE(LanHost());
  auto there = [](const std::vector<std::string> &argv) { return There(argv); };
  ASSERT_EQ(g_->Send("type=EVT_RESTART_WEBUI from=captive_portal-0 to=webui-0 data=01"), 0);
  ASSERT_TRUE(gw::WaitUntil([] { return StartsAre(3, kEco); }, 15000, 20));
  // Each restart is a stop, then a start once the end was reported: one
  // httpd runs.
  EXPECT_GE(g_->Pc("stop", "httpd").size(), 2u);
  ASSERT_TRUE(gw::WaitUntil([] { return g_->Pc("start", "httpd").size() == 3 && HttpdRunning() == 1; }, 15000, 20));
  // The wrapper logs its call as it starts, a moment after pc saw it run.
  std::vector<std::string> want = {"/sbin/httpd"}, logged;
  want.insert(want.end(), kEco.begin(), kEco.end());
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        auto calls = g_->Calls("httpd.calls");
        return !calls.empty() && (logged = calls.back().argv) == want;
      },
      15000, 20))
      << logged.size();

  // A browser on the LAN wire gets the page set; the error configuration
  // serves the start page for a page that is not there.
  const std::string index = g_->Read("/webs/index.html");
  ASSERT_FALSE(index.empty());
  std::string page;
  EXPECT_TRUE(gw::WaitUntil([&] { return (page = there({"curl", "-s", "-m", "5", "http://192.168.5.1/"}).out) == index; },
                            15000, 50))
      << page;
  EXPECT_EQ(there({"curl", "-s", "-m", "5", "http://192.168.5.1/no/such/page"}).out, index);

  // The wireless core's captive pages run the same wrapper on port 82,
  // without a configuration file of their own.
  pid_t wl = box.Spawn({g_->R("/sbin/httpd"), "-f", "-h", "/webs/wireless/maxuser", "-p", "82", "-c",
                        "/var/httpd_ovrix.conf"});
  ASSERT_GT(wl, 0);
  const std::string maxuser = g_->Read("/webs/wireless/maxuser/index.html");
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return (page = there({"curl", "-s", "-m", "5", "http://192.168.5.1:82/"}).out) == maxuser; }, 15000, 50))
      << page;
  gw::SignalChild(wl, SIGTERM);
  want = {"-f", "-h", "/webs/wireless/maxuser", "-p", "82", "-c", "/var/httpd_ovrix.conf"};
  std::vector<std::string> got = g_->Calls("httpd.calls").back().argv;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);

  // Back to the normal mode for the cases that follow.
  ASSERT_EQ(g_->Send("type=EVT_RESTART_WEBUI from=captive_portal-0 to=webui-0 data=00"), 0);
  ASSERT_TRUE(gw::WaitUntil([] { return StartsAre(4, kNormal); }, 15000, 20));

  // The steps while httpd is on its way down: a second stop and a second
  // restart only say so, a restart makes the stop a restart.
  ASSERT_EQ(g_->Req({C("webui-0:stop"), C("webui-0:stop"), C("webui-0:restart"), C("webui-0:restart")}).status, 0);
  ASSERT_TRUE(gw::WaitUntil([] { return StartsAre(5, kNormal) && HttpdRunning() == 1; }, 15000, 20));
  EXPECT_TRUE(Logged("HTTPD is already being stopped."));
  EXPECT_TRUE(Logged("HTTPD is already stopping"));
  EXPECT_TRUE(Logged("HTTPD is being restarted, do nothing"));
}

std::string Redirect(const std::string &addr, const std::string &page) {
  return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
         "<META http-equiv=\"Pragma\" CONTENT=\"no-cache\">\n"
         "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n"
         "<script type=\"text/javascript\">window.location.href=\"http://" +
         addr + "/" + page + "\";</script>\n";
}

TEST_F(WebUI, CaptivePortalTurnsHttpdIntoTheRedirectorWhileTheWanIsAway) {
  ASSERT_NO_FATAL_FAILURE(LanHost());
  const std::string wan_down = "errors/auto_wan_down/index.html";
  // Activation writes httpd's error configuration whole, owner-writable only.
  std::ofstream(g_->R("/var/httpd.conf")) << std::string(100, '#');
  chmod(g_->R("/var/httpd.conf").c_str(), 0666);
  ASSERT_EQ(g_->Cmd("captive_portal-0:apply"), 0);
  EXPECT_EQ(g_->Read("/var/httpd.conf"), "E404:index.html");
  struct stat st;
  ASSERT_EQ(stat(g_->R("/var/httpd.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{lantest::Rec("EVT_QUERY_WAN_PORT_ID", "captive_portal-0", "wan_vlan-0", "")});

  size_t starts = HttpdStarts().size();
  auto printed = [](const char *state) { return Count(g_->root().Out(), std::string("--Captive Portal State = ") + state + "\n"); };
  std::vector<std::string> eco = kEco;

  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_RELEASED from=route-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return StartsAre(starts + 1, eco); }, 15000, 20));
  EXPECT_EQ(g_->Read("/var/invalid_host.html"), Redirect("192.168.2.1", wan_down));
  EXPECT_EQ(g_->Run({"xmllint", "--html", "--noout", g_->R("/var/invalid_host.html")}), "");
  EXPECT_EQ(printed("WAN_DOWN"), 1u);
  EXPECT_EQ(Tap(), std::vector<std::string>{lantest::Rec("EVT_WRITE_ECO_0146_DNS", "captive_portal-0", "lan-0", "")});
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_RELEASED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{});
  EXPECT_EQ(HttpdStarts().size(), starts + 1);

  // A new LAN address while the WAN is down: the page follows it.
  ASSERT_EQ(g_->Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("192.168.5.1")), 0);
  g_->Settle();
  EXPECT_EQ(g_->Read("/var/invalid_host.html"), Redirect("192.168.5.1", wan_down));
  // Any name, any page: the browser is led to the error page; the
  // gateway's own address still serves its own pages.
  const std::string down = g_->Read("/webs/errors/auto_wan_down/index.html") + "\nhttp://192.168.5.1/" + wan_down;
  std::string page;
  EXPECT_TRUE(gw::WaitUntil([&] { return (page = Browse("some/page?q=1")) == down; }, 15000, 50)) << page;
  EXPECT_EQ(Browse(""), down);
  // A client that keeps sending after its redirect does not hold the
  // server's process for ever: its connection ends within seconds.
  static const char kTrickle[] =
      "import socket, sys, time\n"
      "s = socket.create_connection(('192.168.5.1', 80), 5)\n"
      "s.sendall(b'GET / HTTP/1.1\\r\\nHost: example.com\\r\\n\\r\\n')\n"
      "s.settimeout(5)\n"
      "got = b''\n"
      "while True:\n"
      "    d = s.recv(4096)\n"
      "    if not d: break\n"
      "    got += d\n"
      "if not got.startswith(b'HTTP/1.1 302 '): sys.exit('no redirect: %r' % got[:40])\n"
      "end = time.monotonic() + float(sys.argv[1])\n"
      "try:\n"
      "    while time.monotonic() < end:\n"
      "        s.send(b'x')\n"
      "        time.sleep(0.5)\n"
      "except OSError:\n"
      "    print('closed')\n"
      "    sys.exit()\n"
      "print('still open')\n";
  EXPECT_EQ(g_->box()
                .Run({"nsenter", "-t", std::to_string(gw::NsBox::InnerPid(host_)), "-n", "/usr/bin/python3", "-c",
                      kTrickle, std::to_string(gw::Scaled(20000) / 1000)},
                     gw::Scaled(40000))
                .out,
            "closed\n");
  const std::string index = g_->Read("/webs/index.html");
  EXPECT_EQ(g_->box()
                .Run({"nsenter", "-t", std::to_string(gw::NsBox::InnerPid(host_)), "-n", "curl", "-s", "-m", "5",
                      "http://192.168.5.1/"})
                .out,
            index);

  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return HttpdStarts().back() == kNormal; }, 15000, 20));
  EXPECT_EQ(printed("NORMAL"), 1u);
  starts = HttpdStarts().size();
  // Back in the normal mode a name's page is no longer the error page.
  EXPECT_TRUE(gw::WaitUntil([&] { return (page = Browse("")) == index + "\nhttp://example.com/"; }, 15000, 50))
      << page;

  // An upgrade warning shows its page but leaves the state NORMAL: the
  // next assignment sends nothing.
  ASSERT_EQ(g_->Send("type=EVT_FWUPGRADE_WARNING from=warranty-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return StartsAre(starts + 1, eco); }, 15000, 20));
  EXPECT_EQ(g_->Read("/var/invalid_host.html"), Redirect("192.168.5.1", "errors/upgrade_warning/index.html"));
  EXPECT_EQ(printed("FW_UPGRADE"), 1u);
  const std::string upgrade = g_->Read("/webs/errors/upgrade_warning/index.html") +
                              "\nhttp://192.168.5.1/errors/upgrade_warning/index.html";
  EXPECT_TRUE(gw::WaitUntil([&] { return (page = Browse("news")) == upgrade; }, 15000, 50)) << page;
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{lantest::Rec("EVT_START_ECO0146_DNS", "captive_portal-0", "resolver-0", "")});
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(HttpdStarts().size(), starts + 1);
  EXPECT_EQ(printed("NORMAL"), 1u);

  // DSL line down without an Ethernet WAN: DSL_DOWN once.
  ASSERT_EQ(g_->Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  ASSERT_EQ(g_->Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("DSL_DOWN"), 1u);
  EXPECT_EQ(Tap(), std::vector<std::string>{lantest::Rec("EVT_WRITE_ECO_0146_DNS", "captive_portal-0", "lan-0", "")});
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("NORMAL"), 2u);

  // The WAN port: its number answered, the queries after timer 61, and its
  // instance's link events only.
  ASSERT_EQ(g_->Send("type=EVT_RESP_WAN_PORT_ID from=eth-2 to=captive_portal-0 data=02000000"), 0);
  std::vector<std::string> queries = {lantest::Rec("EVT_QUERY_DSL_LINK", "captive_portal-0", "dsl-0", ""),
                                      lantest::Rec("EVT_QUERY_IP_ADDR", "captive_portal-0", "lan-0", ""),
                                      lantest::Rec("EVT_QUERY_IFACE", "captive_portal-0", "eth-2", "")};
  std::vector<std::string> seen;
  EXPECT_TRUE(gw::WaitUntil([&] { return (seen = g_->Recorded("tap")) == queries; }, 15000, 50)) << seen.size();
  Tap();
  const std::string link = lantest::Hex(lantest::Iface("eth3"));
  ASSERT_EQ(g_->Send("type=EVT_LINKSTATE_DOWN from=eth-3 data=" + link), 0);
  g_->Settle();
  EXPECT_EQ(printed("ETH_UNPLUGGED"), 0u);
  ASSERT_EQ(g_->Send("type=EVT_LINKSTATE_DOWN from=eth-2 data=" + lantest::Hex(lantest::Iface("eth2"))), 0);
  g_->Settle();
  EXPECT_EQ(printed("ETH_UNPLUGGED"), 1u);
  // The port up again with the gateway up: NORMAL; then the DSL line going
  // down with the Ethernet WAN up and no gateway is WAN_DOWN.
  ASSERT_EQ(g_->Send("type=EVT_LINKSTATE_UP from=eth-2 data=" + lantest::Hex(lantest::Iface("eth2"))), 0);
  g_->Settle();
  EXPECT_EQ(printed("NORMAL"), 3u);
  ASSERT_EQ(g_->Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("NORMAL"), 3u);
  EXPECT_EQ(printed("WAN_DOWN"), 1u);
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_RELEASED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("WAN_DOWN"), 2u);
  ASSERT_EQ(g_->Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("WAN_DOWN"), 3u);
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(printed("NORMAL"), 4u);
  Tap();

  // Settings: "enabled" takes "0" or "1" only.
  EXPECT_EQ(Set("captive_portal-0", "enabled", "2"), 22);
  EXPECT_EQ(Set("captive_portal-0", "enabled", "10"), 22);
  EXPECT_EQ(Set("captive_portal-0", "enable", "1"), 21);
  EXPECT_EQ(Set("captive_portal-0", "enabled", "1"), 0);
}

TEST_F(WebUI, CaptivePortalStopCompletes) {
  ASSERT_EQ(g_->Cmd("devmgr-0:stop_inst", "captive_portal-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return g_->Cmd("captive_portal-0:apply") == 3; }, 10000, 20));
  // It watches nothing any more.
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_RELEASED from=route-0"), 0);
  g_->Settle();
  EXPECT_EQ(Tap(), std::vector<std::string>{});
}

// Last: restarts orch on the stored configuration.
TEST_F(WebUI, LanguageAtStartIsTheStoredKnownCodeElseTheFactoryOne) {
  ASSERT_EQ(Set("webui-0", "language", "gr", false), 0);
  ASSERT_EQ(g_->Cmd("cfgmgr-0:save"), 0);
  ASSERT_TRUE(g_->Restart());
  char target[PATH_MAX] = {0};
  ASSERT_GT(readlink(g_->R("/var/lang.js").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), g_->R("/webs/lang/lang_gr.js"));

  // An unknown stored code counts as no file: the factory code is taken and
  // stored.
  std::ofstream(g_->R("/var/asd/current_lang")) << "xx";
  ASSERT_GE(ASDStore(), 0);
  ASSERT_TRUE(g_->Restart());
  std::memset(target, 0, sizeof target);
  ASSERT_GT(readlink(g_->R("/var/lang.js").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), g_->R("/webs/lang/lang_en.js"));
  EXPECT_EQ(g_->Read("/var/asd/current_lang"), "en");
}

}  // namespace
