// The firmware update and warranty managers from outside: orch-probe in a
// namespace box with a scripted python update server on the box's
// 127.0.0.1:80, the upgrade tool's call log, /var/config.xml and the flash
// configuration area; and the update client's reply reader and URL splitter
// over a socket pair in this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gw/be.h"
#include "gw/testtime.h"
#include "log.h"
#include "nvs.h"
#include "services_gateway.h"
#include "timer.h"
#include "update_client.h"

namespace {

// One timer minute passes in three seconds; the poll's 30 s in 1.5 s.
constexpr int kScale = 20;
const std::string kServer = GW_SOURCE_DIR "/orch/services/tests/update_server.py";
const std::string kSerial = "SN0001", kMac = "00:11:22:33:44:55", kModel = "TESTPROD";
const std::string kFw = "1.0.0.11";

std::string Config() {
  return "<sysmgr><sysmgr-0><settings><users><user><name>root</name><password></password></user></users></settings>"
         "</sysmgr-0></sysmgr>"
         "<http_upgrade><http_upgrade-0><log><level>debug</level></log><settings><enable>1</enable>"
         "<updateserver>http://127.0.0.1/</updateserver><backoffinmin>1</backoffinmin>"
         "<nextupdatetime></nextupdatetime><defercount>10</defercount></settings></http_upgrade-0></http_upgrade>"
         "<warranty><warranty-0><settings><name>Ann</name><email>ann@example.org</email><phone>123</phone>"
         "<token>tok</token><usertoken>ut</usertoken><timestamp>ts</timestamp></settings></warranty-0></warranty>";
}

std::string Reply(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A reply document for the product: attributes and elements only where
// given.
std::string Doc(const std::string &model, const std::string &version, const std::string &src,
                const std::string &next) {
  std::string d = "<?xml version=\"1.0\"?><Quelmar version=\"4\" lang=\"en\"><product model=\"" + model + "\">";
  if (!version.empty()) d += "<version>" + version + "</version>";
  if (!src.empty()) d += "<src>" + src + "</src>";
  if (!next.empty()) d += "<nextupdate>" + next + "</nextupdate>";
  return d + "<message>hi</message></product></Quelmar>";
}

std::string HexText(const std::string &in) {
  std::string out;
  char two[3];
  for (unsigned char c : in) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

std::string XmlEscape(const std::string &in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

class HttpUpgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    g_ = new svctest::Gateway(Config());
    if (!g_->ready()) return;
    // Every level, and room for a whole poll's lines.
    g_->Tx("logger-0", {{UIKEY_SET, "logger-0:global.level", "debug"}, {UIKEY_SET, "logger-0:settings.count", "2000"}},
           true);
    g_->Cmd("logger-0:apply");
    SetBootVar("SERIAL_NUMBER", kSerial.c_str());
    SetBootVar("MAC_ETH_0", kMac.c_str());
    mkdir(g_->R("/tmp/upd").c_str(), 0755);
    server_ = g_->box().Spawn({"/usr/bin/python3", kServer, g_->R("/tmp/upd")});
    gw::WaitUntil([] { return access(g_->R("/tmp/upd/ready").c_str(), F_OK) == 0; }, 10000, 20);
  }
  static void TearDownTestSuite() {
    if (server_ > 0) kill(server_, SIGKILL);
    if (g_ && g_->ready()) {
      g_->root().Stop();  // the sanitizers report at orch's exit
      std::string err = g_->root().Err();
      if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
        ADD_FAILURE() << err;
    }
    delete g_;
    g_ = nullptr;
    unsetenv(ORCH_TIMER_SCALE_ENV);
  }
  void SetUp() override {
    ASSERT_TRUE(g_->ready());
    ASSERT_EQ(access(g_->R("/tmp/upd/ready").c_str(), F_OK), 0);
  }

  static void Play(const std::string &mode, const std::string &payload) {
    std::ofstream(g_->R("/tmp/upd/reply.tmp"), std::ios::binary) << mode << "\n" << payload;
    rename(g_->R("/tmp/upd/reply.tmp").c_str(), g_->R("/tmp/upd/reply").c_str());
  }
  static int Posts() {
    int n = 0;
    while (access(g_->R("/tmp/upd/post" + std::to_string(n + 1)).c_str(), F_OK) == 0) n++;
    return n;
  }
  static std::string Post(int n) { return g_->Read("/tmp/upd/post" + std::to_string(n)); }
  static std::string Parsed(int n) { return g_->Read("/tmp/upd/post" + std::to_string(n) + ".parsed"); }
  // "updatefw" and the POST it makes; then orch is past the poll. The
  // POST's number, or 0 when none came.
  static int UpdateFw() {
    int before = Posts();
    if (g_->Cmd("http_upgrade-0:updatefw") != 0) return 0;
    if (!gw::WaitUntil([&] { return Posts() > before; }, 6000, 10)) return 0;
    g_->Settle();
    return Posts();
  }
  static int Set(const std::string &inst, const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<Item> items;
    for (auto &p : kv) items.push_back({UIKEY_SET, inst + ":" + p.first, p.second});
    return g_->Tx(inst, items, true).status;
  }
  static void Restart(const std::string &inst) {
    EXPECT_EQ(g_->Cmd("devmgr-0:stop_inst", inst), 0);
    g_->Settle();
    EXPECT_EQ(g_->Cmd("devmgr-0:start_inst", inst), 0);
  }
  static std::string Token(const std::string &token) {
    EXPECT_EQ(Set("warranty-0", {{"token", token}}), 0);
    EXPECT_EQ(g_->Cmd("warranty-0:apply"), 0);
    return token;
  }
  static std::vector<gw::LoggedCall> Upgrades() { return g_->Calls("http_upgrade.calls"); }
  static size_t Warnings() {
    size_t n = 0;
    for (auto &e : g_->Recorded("tap")) n += e.find("type=EVT_FWUPGRADE_WARNING generator=http_upgrade-0 destination=captive_portal-0") == 0;
    return n;
  }
  // The configuration in the flash configuration area.
  static std::string Flash() {
    unsigned char head[16];
    if (NVSConfigRead(head, 0, sizeof head) != static_cast<int>(sizeof head)) return "";
    uint32_t n = gw_get_be32(head + 4);
    std::string body(n, '\0');
    if (n > (1u << 20) || NVSConfigRead(&body[0], 16, n) != static_cast<int>(n)) return "";
    return body;
  }
  static std::string Status() { return g_->Query("http_upgrade-0:checkstatus"); }
  static long Rss() {
    for (pid_t pid : g_->box().Processes()) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      if (argv0.find("orch-probe") == std::string::npos) continue;
      std::ifstream st("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(st, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

  static svctest::Gateway *g_;
  static pid_t server_;
};
svctest::Gateway *HttpUpgrade::g_ = nullptr;
pid_t HttpUpgrade::server_ = -1;

TEST_F(HttpUpgrade, PostCarriesTheDocumentAndKeepsTheTokenOutOfEveryLog) {
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  struct Row {
    std::string token;
    bool sent;
  };
  const Row rows[] = {{"a<b&\"c", true}, {"", false}, {"0123456789abcdefghijklmnopqrstuv", true}};
  for (const Row &r : rows) {
    Token(r.token);
    int n = UpdateFw();
    ASSERT_GT(n, 0) << r.token;
    std::string doc = "<?xml version=\"1.0\"?><Quelmar version=\"4\"><cpe><model>" + kModel + "</model><version>" +
                      kFw + "</version>" + (r.sent ? "<token>" + XmlEscape(r.token) + "</token>" : "") +
                      "<serial>" + kSerial + "</serial><mac>" + kMac + "</mac></cpe></Quelmar>";
    EXPECT_EQ(Post(n), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
                       "Content-Type: text/plain\r\nContent-Length: " +
                           std::to_string(doc.size()) + "\r\n\r\n" + doc + "\r\n");
    EXPECT_EQ(Parsed(n), "root=Quelmar\nversion=4\nmodel=" + kModel + "\nversion=" + kFw + "\n" +
                             (r.sent ? "token=" + r.token + "\n" : "") + "serial=" + kSerial + "\nmac=" + kMac + "\n");
  }
  std::string log = g_->Log(), out = g_->root().Out(), err = g_->root().Err();
  EXPECT_NE(log.find("send:"), std::string::npos);
  for (const Row &r : rows) {
    if (r.token.empty()) continue;
    for (const std::string &t : {r.token, XmlEscape(r.token)}) {
      EXPECT_EQ(log.find(t), std::string::npos) << t;
      EXPECT_EQ(out.find(t), std::string::npos) << t;
      EXPECT_EQ(err.find(t), std::string::npos) << t;
    }
  }
  Token("tok");
}

TEST_F(HttpUpgrade, ServerUrlGivesHostAndPathAndHttpsIsRefused) {
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  ASSERT_EQ(Set("http_upgrade-0", {{"updateserver", "127.0.0.1/fw/"}}), 0);
  Restart("http_upgrade-0");
  int n = UpdateFw();
  ASSERT_GT(n, 0);
  EXPECT_EQ(Post(n).substr(0, Post(n).find("\r\n")), "POST /fw/ HTTP/1.1");
  std::string log = g_->Log();
  EXPECT_NE(log.find("There is no \"http://\" in given url."), std::string::npos);
  EXPECT_NE(log.find("There is no \"https://\" in given url."), std::string::npos);

  ASSERT_EQ(Set("http_upgrade-0", {{"updateserver", "https://127.0.0.1/"}}), 0);
  Restart("http_upgrade-0");
  ASSERT_EQ(g_->Cmd("http_upgrade-0:updatefw"), 0);
  EXPECT_TRUE(g_->WaitQuery("http_upgrade-0:checkstatus", "fail"));
  EXPECT_EQ(Posts(), n);
  EXPECT_NE(g_->Log().find("Refused update server url https://127.0.0.1/"), std::string::npos);

  ASSERT_EQ(Set("http_upgrade-0", {{"updateserver", "http://127.0.0.1/"}}), 0);
  Restart("http_upgrade-0");
}

TEST_F(HttpUpgrade, DecisionStoresTheNextUpdateAndUpgradesOnlyAnotherVersion) {
  ASSERT_EQ(g_->Cmd("probe-0:clear"), 0);
  size_t upgrades = Upgrades().size();
  // Another product's answer: nothing stored, nothing run.
  Play("raw", Reply(Doc("OTHERPROD", "2.0.0.1", "http://127.0.0.1/fw.bin", "2031-01-01T00:00:00Z")));
  ASSERT_GT(UpdateFw(), 0);
  EXPECT_NE(g_->Log().find("Models are not same...acModel:TESTPROD pcModelOTHERPROD"), std::string::npos);
  EXPECT_EQ(g_->Read("/var/config.xml").find("2031-01-01"), std::string::npos);

  // The same version: the next update time is stored and saved, no warning.
  Play("raw", Reply(Doc(kModel, kFw, "http://127.0.0.1/fw.bin", "2030-01-01T00:00:00Z")));
  ASSERT_GT(UpdateFw(), 0);
  EXPECT_NE(g_->Read("/var/config.xml").find("<nextupdatetime>2030-01-01T00:00:00Z</nextupdatetime>"),
            std::string::npos);
  EXPECT_NE(Flash().find("<nextupdatetime>2030-01-01T00:00:00Z</nextupdatetime>"), std::string::npos);
  EXPECT_EQ(g_->Query("http_upgrade-0:nextUpdateTime"), "<none>");  // no transaction open
  // No next update in the reply empties it.
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  ASSERT_GT(UpdateFw(), 0);
  EXPECT_EQ(g_->Read("/var/config.xml").find("2030-01-01"), std::string::npos);
  EXPECT_EQ(Flash().find("2030-01-01"), std::string::npos);
  EXPECT_EQ(Warnings(), 0u);
  EXPECT_EQ(Upgrades().size(), upgrades);

  // Another version: the warning, then the tool with the URL as one word.
  const std::string srcs[] = {"http://127.0.0.1/a b\"c';d.bin", "http://u:secret@127.0.0.1/fw.bin"};
  for (const std::string &src : srcs) {
    Play("raw", Reply(Doc(kModel, "0.9.0.1", XmlEscape(src), "")));
    ASSERT_GT(UpdateFw(), 0);
    EXPECT_TRUE(gw::WaitUntil([&] { return Upgrades().size() > upgrades; }, 15000, 20)) << src;
    ASSERT_EQ(Upgrades().size(), upgrades + 1);
    EXPECT_EQ(Upgrades().back().argv, (std::vector<std::string>{"http_upgrade", "/var/tmp/fw.bin", src}));
    upgrades++;
  }
  EXPECT_EQ(Warnings(), 2u);
  for (const char *f : {"/var/exec_cmd.times", "/tmp/orch.out", "/tmp/orch.err"})
    EXPECT_EQ(g_->Read(f).find("secret"), std::string::npos) << f;
  EXPECT_EQ(g_->Log().find("secret"), std::string::npos);
}

TEST_F(HttpUpgrade, ImageUrlTooLongForTheCommandIsRefused) {
  ASSERT_EQ(g_->Cmd("probe-0:clear"), 0);
  size_t upgrades = Upgrades().size();
  Play("raw", Reply(Doc(kModel, "0.9.0.1", "http://127.0.0.1/" + std::string(480, 'a'), "")));
  ASSERT_GT(UpdateFw(), 0);
  EXPECT_NE(g_->Log().find("Upgrade refused: image url does not fit the upgrade command"), std::string::npos);
  EXPECT_EQ(Warnings(), 0u);
  gw::WaitUntil([] { return false; }, 6000 / kScale + 500, 50);  // timer 75 would have run by now
  EXPECT_EQ(Upgrades().size(), upgrades);
}

TEST_F(HttpUpgrade, MissingSerialFailsWithoutARequest) {
  ASSERT_TRUE(SetBootVar("SERIAL_NUMBER", ""));
  int before = Posts();
  ASSERT_EQ(g_->Cmd("http_upgrade-0:updatefw"), 0);
  // "updatefw" leaves the status as it was; the failed poll sets "fail".
  EXPECT_TRUE(g_->WaitQuery("http_upgrade-0:checkstatus", "fail"));
  g_->Settle();
  EXPECT_EQ(Posts(), before);
  ASSERT_TRUE(SetBootVar("SERIAL_NUMBER", kSerial.c_str()));
}

TEST_F(HttpUpgrade, ManualCheckReportsTheVersionAndNeverUpgrades) {
  ASSERT_EQ(g_->Cmd("probe-0:clear"), 0);
  size_t upgrades = Upgrades().size();
  Play("raw", Reply(Doc(kModel, "2.0.0.1", "http://127.0.0.1/fw.bin", "")));
  int before = Posts();
  Answer a = g_->Req({Q("http_upgrade-0:checkforupdate")});
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.items.empty());
  EXPECT_EQ(Status(), "checking");
  EXPECT_TRUE(g_->WaitQuery("http_upgrade-0:checkstatus", "ok"));
  EXPECT_EQ(Posts(), before + 1);
  EXPECT_EQ(g_->Query("http_upgrade-0:checkfwversion"), "2.0.0.1");
  EXPECT_EQ(Status(), "");
  // The clock's announcement polls after one back-off minute: still a query.
  ASSERT_EQ(g_->Send("type=EVT_SNTP_UPDATE from=sntp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Posts() == before + 2; }, 20000, 20));
  EXPECT_TRUE(g_->WaitQuery("http_upgrade-0:checkstatus", "ok"));
  gw::WaitUntil([] { return false; }, 6000 / kScale + 500, 50);
  EXPECT_EQ(Warnings(), 0u);
  EXPECT_EQ(Upgrades().size(), upgrades);
  // "updatefw" ends the query mode.
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  ASSERT_GT(UpdateFw(), 0);
}

// The timer ids of http_upgrade-0 with their periods (seconds).
std::vector<std::pair<std::string, std::string>> Timers(svctest::Gateway &g) {
  std::vector<std::pair<std::string, std::string>> out;
  Answer a = g.Req({Q("tmrmgr-0:list")});
  std::string owner, id;
  for (auto &kv : a.items) {
    std::string field = kv.first.substr(kv.first.find('.') + 1);
    if (field == "module_id") owner = kv.second;
    if (field == "timer_id") id = kv.second;
    if (field == "period" && owner == "http_upgrade-0") out.push_back({id, kv.second});
  }
  return out;
}

bool HasTimer(svctest::Gateway &g, const std::string &period) {
  for (auto &t : Timers(g))
    if (t.first == "54" && t.second == period) return true;
  return false;
}

TEST_F(HttpUpgrade, ClockAnnouncementAndStoredNextUpdateScheduleThePoll) {
  int before = Posts();
  ASSERT_EQ(Set("http_upgrade-0", {{"nextUpdateTime", "2999-01-01T00:00:00Z"}}), 0);
  Restart("http_upgrade-0");
  ASSERT_EQ(g_->Send("type=EVT_SNTP_UPDATE from=sntp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return HasTimer(*g_, "60"); }, 5000, 20));
  // Once it expired, the stored time ahead puts the poll off by 10 back-offs.
  EXPECT_TRUE(gw::WaitUntil([] { return HasTimer(*g_, "600"); }, 20000, 50));
  EXPECT_EQ(Posts(), before);

  // 5000 minutes: 300000 s after the clock, and the put-off clamped rather
  // than wrapped.
  ASSERT_EQ(g_->Send("type=EVT_SNTP_UPDATE from=sntp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return HasTimer(*g_, "60"); }, 5000, 20));
  ASSERT_EQ(Set("http_upgrade-0", {{"backOffTimeInMin", "5000"}}), 0);
  Restart("http_upgrade-0");
  EXPECT_TRUE(gw::WaitUntil([] { return HasTimer(*g_, "2147483"); }, 20000, 50));
  ASSERT_EQ(g_->Send("type=EVT_SNTP_UPDATE from=sntp-0"), 0);
  EXPECT_TRUE(gw::WaitUntil([] { return HasTimer(*g_, "300000"); }, 5000, 20));
  EXPECT_EQ(Posts(), before);

  ASSERT_EQ(Set("http_upgrade-0", {{"nextUpdateTime", ""}, {"backOffTimeInMin", "1"}}), 0);
  Restart("http_upgrade-0");
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  ASSERT_GT(UpdateFw(), 0);
}

TEST_F(HttpUpgrade, HostileServersEndThePollWithinItsDeadline) {
  const long rss = Rss();
  struct Row {
    const char *what, *mode;
    std::string payload;
    bool getcontent;
  };
  const Row rows[] = {
      {"trickled length", "trickle", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", true},
      {"huge chunk", "trickle", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", true},
      {"negative length", "raw", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", true},
      {"endless headers", "endless", "HTTP/1.1 200 OK\r\n", false},
      {"silent", "silent", "", false},
      {"trickled body", "trickle", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false},
  };
  const int deadline_ms = UPDATE_POLL_DEADLINE_MS / kScale;
  for (const Row &r : rows) {
    Play(r.mode, r.payload);
    int before = Posts();
    ASSERT_EQ(g_->Cmd("http_upgrade-0:updatefw"), 0) << r.what;
    ASSERT_TRUE(gw::WaitUntil([&] { return Posts() > before; }, 6000, 5)) << r.what;
    auto start = std::chrono::steady_clock::now();
    Answer up = g_->Req({Q("sysmgr-0:uptime")});
    long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(up.status, 0) << r.what;
    EXPECT_LT(took, deadline_ms + gw::Scaled(3000)) << r.what;
    EXPECT_EQ(Status(), "fail") << r.what;
    if (r.getcontent) {
      EXPECT_NE(g_->Log().find("getcontent error"), std::string::npos) << r.what;
    }
  }
  EXPECT_LT(Rss() - rss, 16 * 1024) << "kB";
  Play("raw", Reply(Doc(kModel, kFw, "", "")));
  ASSERT_GT(UpdateFw(), 0);
}

TEST_F(HttpUpgrade, WarrantyKeysTokenAnswerAndNoPollWithoutIt) {
  const std::vector<std::pair<std::string, std::string>> want = {{"name", "Ann"}, {"email", "ann@example.org"},
                                                                 {"phone", "123"}, {"token", "tok"},
                                                                 {"usertoken", "ut"}, {"timestamp", "ts"}};
  std::vector<Item> gets;
  for (auto &kv : want) gets.push_back({UIKEY_GET, "warranty-0:" + kv.first, ""});
  gets.push_back({UIKEY_GET, "warranty-0:address", ""});
  Answer a = g_->Tx("warranty-0", gets);
  EXPECT_NE(a.status, 0);  // the unknown key
  ASSERT_GE(a.items.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(a.items[i], std::make_pair("warranty-0:" + want[i].first, want[i].second));

  // The token answer carries the record's token whole, with its terminator.
  const std::string token = "0123456789ABCDEF0123456789abcdef";
  ASSERT_EQ(Set("warranty-0", {{"name", "Bob"}, {"token", token}}), 0);
  ASSERT_EQ(g_->Cmd("warranty-0:apply"), 0);
  ASSERT_EQ(g_->Cmd("probe-0:clear"), 0);
  ASSERT_EQ(g_->Send("type=EVT_QUERY_CPE_TOKEN from=probe-0 to=warranty-0"), 0);
  std::vector<std::string> ev = g_->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], lantest::Rec("EVT_WARRANTY_RESP", "warranty-0", "probe-0", HexText(token + '\0')));

  // Without the warranty instance the token query goes unanswered: no poll.
  ASSERT_EQ(g_->Cmd("devmgr-0:stop_inst", "warranty-0"), 0);
  int before = Posts();
  ASSERT_EQ(g_->Cmd("http_upgrade-0:updatefw"), 0);
  gw::WaitUntil([] { return false; }, 5000 / kScale + 1500, 50);
  g_->Settle();
  EXPECT_EQ(Posts(), before);
  ASSERT_EQ(g_->Cmd("devmgr-0:start_inst", "warranty-0"), 0);
  Token("tok");
}

// The reply reader over a socket pair: the server's bytes, then its close.
struct ReplyCase {
  const char *what;
  std::string bytes;
  bool body;  // a body comes back
  std::string want;
  const char *logged;  // a log line that must appear, or nullptr
};

std::vector<std::string> gLogged;
void Tap(int, const char *text) { gLogged.push_back(text); }

bool Logged(const char *text) {
  for (auto &l : gLogged)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The server writes beside the reader, as a reply may be larger than the
// socket's buffer; a reader that refused early closes its end on it.
char *ReadReply(const std::string &bytes) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  std::thread server([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(sv[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(sv[0]);
  });
  Socket_s s{SOCK_STREAM, sv[1]};
  char *body = UpdateReadReply(&s);
  close(sv[1]);
  server.join();
  return body;
}

TEST(UpdateClientReply, HeadersAndBothBodyForms) {
  const std::string doc = "<a>" + std::string(113, 'x') + "</a>";  // 120 bytes
  const ReplyCase cases[] = {
      {"chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\n<a>12\r\n4\r\n</a>\r\n0\r\n\r\n",
       true, "<a>12</a>", "chunked receive data with 0"},
      {"quoted length", "HTTP/1.1 200 OK\r\nContent-Length:  \"120\" \r\n\r\n" + doc, true, doc, "response is fine"},
      {"long header line", "HTTP/1.1 404 Not Found\r\nX-Long: " + std::string(4992, 'y') + "\r\nContent-Length: 3\r\n\r\nabc",
       true, "abc", nullptr},
      {"CR inside lines", "HTTP/1.1 200 OK\r\nContent-\rLength: 3\r\r\n\r\nabc", true, "abc", nullptr},
      {"close before the length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<a>", true, "<a>", "getcontent error\n"},
      {"neither length nor chunks", "HTTP/1.1 200 OK\r\n\r\n<a/>", true, "", nullptr},
      {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n<a/>", false, "", "getcontent error\n"},
      // Each chunk within the cap, every byte sent: only the total refuses.
      {"chunks over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'z') + "\r\n8001\r\n" +
           std::string(0x8001, 'z') + "\r\n0\r\n\r\n",
       false, "", "getcontent error\n"},
      {"chunks at the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'z') + "\r\n8000\r\n" +
           std::string(0x8000, 'y') + "\r\n0\r\n\r\n",
       true, std::string(0x8000, 'z') + std::string(0x8000, 'y'), nullptr},
      {"no data chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "", nullptr},
  };
  OrchLogSetTap(Tap);
  for (const ReplyCase &c : cases) {
    gLogged.clear();
    char *body = ReadReply(c.bytes);
    EXPECT_EQ(body != nullptr, c.body) << c.what;
    if (body) {
      EXPECT_TRUE(std::string(body) == c.want) << c.what << ": " << std::strlen(body) << " bytes";
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.what;
    }
    std::free(body);
  }
  OrchLogSetTap(nullptr);
  EXPECT_EQ(ParseBuffer(""), nullptr);  // the empty body: "parse empty" for the manager
}

TEST(UpdateClientReply, LineReaderCutsLongLinesAndDropsCarriageReturns) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string bytes = std::string(5000, 'l') + "\r\nne\rxt\r\n";
  ASSERT_EQ(write(sv[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(sv[0]);
  Socket_s s{SOCK_STREAM, sv[1]};
  char line[UPDATE_LINE_SIZE];
  EXPECT_EQ(gena_getline(&s, 1000, line, sizeof line), UPDATE_LINE_SIZE - 1);
  EXPECT_EQ(std::string(line), std::string(UPDATE_LINE_SIZE - 1, 'l'));
  EXPECT_EQ(gena_getline(&s, 1000, line, sizeof line), 4);
  EXPECT_STREQ(line, "next");
  int ev = 0;
  EXPECT_EQ(gena_getline(&s, 1000, line, sizeof line), 0);  // end of stream
  close(sv[1]);
  Socket_s closed{SOCK_STREAM, sv[1]};
  EXPECT_EQ(socket_poll(&closed, SOCKET_EV_READ, &ev, 0), 1);
  EXPECT_EQ(ev, SOCKET_EV_ERROR);
  char trimmed[] = " \t\"'120'\" \t";
  EXPECT_STREQ(gena_trim(trimmed), "120");
}

TEST(UpdateClientUrl, HostAndPath) {
  struct Row {
    const char *url;
    int result;
    const char *host, *path;
    bool no_http, no_https;
  };
  const Row rows[] = {
      {"http://192.0.2.10/", 0, "192.0.2.10", "/", false, false},
      {"192.0.2.10/fw/", 0, "192.0.2.10", "/fw/", true, true},
      {"http://192.0.2.10", 0, "192.0.2.10", "/", false, false},
      {"https://192.0.2.10/", -1, "", "", true, false},
      {"", -1, "", "", false, false},
  };
  OrchLogSetTap(Tap);
  for (const Row &r : rows) {
    gLogged.clear();
    char host[256] = "", path[256] = "";
    EXPECT_EQ(split_server_url(r.url, host, path, sizeof host), r.result) << r.url;
    if (r.result == 0) {
      EXPECT_STREQ(host, r.host) << r.url;
      EXPECT_STREQ(path, r.path) << r.url;
    }
    EXPECT_EQ(Logged("There is no \"http://\" in given url.\n"), r.no_http) << r.url;
    EXPECT_EQ(Logged("There is no \"https://\" in given url.\n"), r.no_https) << r.url;
  }
  OrchLogSetTap(nullptr);
}

}  // namespace
