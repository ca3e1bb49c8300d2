// The SNTP manager from outside: orch-probe and the stand-in process
// controller in a namespace box, msntp over Debian's ntpdig against a small
// python SNTP responder on the box's UDP port 123; the time-zone file
// checked with date, the clock announcements with the probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gw/testtime.h"
#include "msgclient.h"
#include "services_gateway.h"
#include "sntp_orch.h"
#include "timer.h"

namespace {

// One timer minute passes in one second.
constexpr int kScale = 60;
const std::string kResponder = GW_SOURCE_DIR "/orch/services/tests/sntp_responder.py";

std::string Settings(const std::string &prim, const std::string &tert, const std::string &poll,
                     const std::string &zone) {
  return "<sntp><sntp-0><settings><status>1</status><prim_server>" + prim +
         "</prim_server><secn_server></secn_server><tert_server>" + tert +
         "</tert_server><timeout>10</timeout><retry_count>1</retry_count><poll_interval>" + poll +
         "</poll_interval><timezone>" + zone + "</timezone><daylight>0</daylight></settings></sntp-0></sntp>";
}

// Each case has a gateway of its own, so it passes alone and in any order.
class Sntp : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    g_ = new svctest::Gateway(Settings("127.0.0.1", "-bad", "60", "GMT+05:30"));
    ASSERT_TRUE(g_->ready());
    // The responder answers only once the test has looked at the waiting
    // client.
    responder_ = g_->box().Spawn({"/usr/bin/python3", kResponder, g_->R("/tmp/sntp.ready"), g_->R("/tmp/sntp.go")});
    gw::WaitUntil([] { return access(g_->R("/tmp/sntp.ready").c_str(), F_OK) == 0; }, 10000, 20);
    ASSERT_EQ(access(g_->R("/tmp/sntp.ready").c_str(), F_OK), 0);
  }
  void TearDown() override {
    if (responder_ > 0) kill(responder_, SIGKILL);
    responder_ = -1;
    delete g_;
    g_ = nullptr;
    unsetenv(ORCH_TIMER_SCALE_ENV);
  }
  // The default gateway is there: msntp has been started.
  static void Online() {
    ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
    ASSERT_TRUE(gw::WaitUntil([] { return Starts() > 0; }, 15000, 20));
  }

  static int Set(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<Item> items;
    for (auto &p : kv) items.push_back({UIKEY_SET, "sntp-0:" + p.first, p.second});
    return g_->Tx("sntp-0", items, true).status;
  }
  static size_t Starts() { return g_->Pc("start", "msntp").size(); }
  static std::string Offset() { return g_->Read("/proc/iTimezoneForProc"); }
  static svctest::Gateway *g_;
  static pid_t responder_;
};
svctest::Gateway *Sntp::g_ = nullptr;
pid_t Sntp::responder_ = -1;

// The running msntp's environment, read while it waits for its answer.
std::string MsntpEnvironment(gw::NsBox &box) {
  for (pid_t pid : box.Processes()) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0 != "/usr/bin/msntp") continue;
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
    return std::string(std::istreambuf_iterator<char>(env), {});
  }
  return "";
}

TEST_F(Sntp, DefaultGatewayStartsMsntpAndAnAnswerAnnouncesTheClock) {
  EXPECT_EQ(g_->Query("sntp-0:number_of_servers"), "3");
  EXPECT_EQ(g_->Query("sntp-0:internet_connection"), "0");
  EXPECT_EQ(Starts(), 0u);  // nothing before the default gateway
  ASSERT_EQ(g_->Cmd("probe-0:subscribe", "type=EVT_SNTP_UPDATE from=sntp-0"), 0);
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);

  ASSERT_TRUE(gw::WaitUntil([] { return !g_->Pc("record", "msntp").empty(); }, 15000, 20));
  std::vector<std::string> want = {"record", "sntp-0", "msntp", "start", "flags=5", "path=/usr/bin/msntp",
                                   "arg=-r", "arg=1", "arg=-t", "arg=10", "arg=-p", "arg=60", "arg=-s",
                                   "arg=127.0.0.1", "arg=", "arg=",  // no name, and one that is no host name
                                   "pattern=MSNTPUpdate=MSNTPUpdating (.*)",
                                   "pattern=MSNTPNoUpdate=MSNTPNoUpdate (.*)"};
  EXPECT_EQ(g_->Pc("record", "msntp")[0].argv, want);
  EXPECT_EQ(g_->Read("/var/tmp/TZ"), "IST-05:30\n");
  std::string env;
  ASSERT_TRUE(gw::WaitUntil([&] { return !(env = MsntpEnvironment(g_->box())).empty(); }, 15000, 10));
  EXPECT_NE(env.find(std::string("TZ=IST-05:30") + '\0'), std::string::npos);

  std::ofstream(g_->R("/tmp/sntp.go")).close();
  ASSERT_TRUE(g_->WaitQuery("sntp-0:internet_connection", "1", 30000));
  // pc journals the stop and the signal as their records reach it.
  EXPECT_TRUE(gw::WaitUntil([] { return g_->Pc("stop", "msntp").size() == 1; }, 15000, 20));
  std::vector<gw::LoggedCall> hup;
  gw::WaitUntil([&] { return !(hup = g_->Pc("record", "dnsmasq_dhcps")).empty(); }, 15000, 20);
  ASSERT_EQ(hup.size(), 1u);
  EXPECT_EQ(hup[0].argv, (std::vector<std::string>{"record", "dnsmasq_dhcps-0", "dnsmasq_dhcps", "signal", "signal=1"}));
  EXPECT_EQ(Offset(), "330\n");
  g_->Settle();
  std::vector<std::string> tap = g_->Recorded("tap"), events = g_->Recorded("events");
  EXPECT_EQ(std::count(tap.begin(), tap.end(),
                       "type=EVT_SNTP_UPDATE generator=sntp-0 destination=security-0 size=0 data="),
            1);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "type=EVT_SNTP_UPDATE generator=sntp-0 destination= size=0 data="),
            1);
  EXPECT_NE(g_->Read("/tmp/pc.err").find("MSNTPUpdating 127.0.0.1 "), std::string::npos);
  std::vector<gw::LoggedCall> calls = g_->Calls("msntp.calls");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].argv.size(), 11u);
}

TEST_F(Sntp, OffsetIsTheZonesDistanceFromUtcInMinutes) {
  // The offset is written when a server has answered.
  Online();
  std::ofstream(g_->R("/tmp/sntp.go")).close();
  ASSERT_TRUE(g_->WaitQuery("sntp-0:internet_connection", "1", 30000));
  for (const auto &row : std::vector<std::pair<std::string, std::string>>{{"GMT+03:00", "180"}, {"GMT-05:00", "300"}}) {
    const std::string &zone = row.first, &minutes = row.second;
    ASSERT_EQ(Set({{"timezone", zone}}), 0);
    ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
    EXPECT_TRUE(gw::WaitUntil([&] { return Offset() == minutes + "\n"; }, 30000, 20)) << zone << ": " << Offset();
  }
}

TEST_F(Sntp, NoAnswerReportsNoUpdateAndSendsNoEvent) {
  Online();
  g_->Settle();
  ASSERT_EQ(g_->Cmd("probe-0:clear"), 0);
  ASSERT_EQ(Set({{"prim_server", ""}}), 0);
  size_t before = Starts();
  const size_t hups = g_->Pc("record", "dnsmasq_dhcps").size();
  ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Starts() > before; }, 15000, 20));
  // The report was handled (dnsmasq is told after each one): no server
  // answered, so no connection.
  ASSERT_TRUE(gw::WaitUntil([&] { return g_->Pc("record", "dnsmasq_dhcps").size() > hups; }, 15000, 20));
  EXPECT_EQ(g_->Query("sntp-0:internet_connection"), "0");
  EXPECT_NE(g_->Read("/tmp/pc.err").find("MSNTPNoUpdate no server"), std::string::npos);
  g_->Settle();
  for (auto &e : g_->Recorded("events")) EXPECT_EQ(e.find("EVT_SNTP_UPDATE"), std::string::npos) << e;
  for (auto &e : g_->Recorded("tap")) EXPECT_EQ(e.find("EVT_SNTP_UPDATE"), std::string::npos) << e;

  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_RELEASED from=route-0"), 0);
  EXPECT_TRUE(g_->WaitQuery("sntp-0:internet_connection", "0"));
}

TEST_F(Sntp, PollIntervalZeroStartsMsntpAtMostOncePerMinute) {
  Online();
  ASSERT_EQ(Set({{"poll_interval", "0"}, {"prim_server", ""}}), 0);
  ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
  size_t first = Starts();
  // Three timer minutes.
  gw::WaitUntil([] { return false; }, 3000 / gw::TimeScale() + 1, 100);
  size_t later = Starts();
  EXPECT_LE(later - first, 4u);
  EXPECT_GE(later - first, 1u);
  std::string poll;
  for (auto &r : g_->Pc("record", "msntp"))
    if (r.argv.size() > 11 && r.argv[3] == "start") poll = r.argv[11];
  EXPECT_EQ(poll, "arg=0");  // -p stays as configured
}

TEST_F(Sntp, StatusZeroRunsNothing) {
  ASSERT_EQ(Set({{"status", "0"}, {"poll_interval", "1"}}), 0);
  ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
  EXPECT_TRUE(g_->WaitQuery("sntp-0:internet_connection", "N/A"));
  // A start asked for just before the apply may still be on its way to pc:
  // every start record has ended, one timer minute later too.
  auto ended = [] {
    size_t asked = 0;
    for (auto &r : g_->Pc("record", "msntp")) asked += r.argv[3] == "start";
    return g_->Pc("end", "msntp").size() == asked;
  };
  ASSERT_TRUE(gw::WaitUntil(ended, 15000, 20));
  gw::WaitUntil([] { return false; }, 1000 / gw::TimeScale() + 1, 100);
  ASSERT_TRUE(gw::WaitUntil(ended, 15000, 20));
  size_t before = Starts();
  ASSERT_EQ(g_->Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0"), 0);
  g_->Settle();
  gw::WaitUntil([] { return false; }, 2500 / gw::TimeScale() + 1, 100);  // two timer minutes
  EXPECT_EQ(Starts(), before);
  Answer a = g_->Req({Q("tmrmgr-0:list")});
  for (auto &kv : a.items) EXPECT_EQ(kv.second.find("sntp-0"), std::string::npos) << kv.second;
}

// Every row of the table, in both seasons, as glibc's date reads the file.
TEST_F(Sntp, TimeZoneFileGivesEachRowsOffsets) {
  struct Row {
    const char *zone, *std_jan, *std_jul, *dst_jan, *dst_jul;
  };
  const Row rows[] = {
      {"GMT-12:00", "-1200", "-1200", "-1200", "-1200"}, {"GMT-11:00", "-1100", "-1100", "-1100", "-1100"},
      {"GMT-10:00", "-1000", "-1000", "-1000", "-0900"}, {"GMT-09:00", "-0900", "-0900", "-0900", "-0800"},
      {"GMT-08:00", "-0800", "-0800", "-0800", "-0700"}, {"GMT-07:00", "-0700", "-0700", "-0700", "-0600"},
      {"GMT-06:00", "-0600", "-0600", "-0600", "-0500"}, {"GMT-05:00", "-0500", "-0500", "-0500", "-0400"},
      {"GMT-04:00", "-0400", "-0400", "-0400", "-0300"}, {"GMT-03:00", "-0300", "-0300", "-0200", "-0300"},
      {"GMT-02:00", "-0200", "-0200", "-0200", "-0200"}, {"GMT-01:00", "-0100", "-0100", "-0100", "-0100"},
      {"GMT+01:00", "+0100", "+0100", "+0100", "+0200"}, {"GMT+02:00", "+0200", "+0200", "+0200", "+0300"},
      {"GMT+03:00", "+0300", "+0300", "+0300", "+0400"}, {"GMT+04:00", "+0400", "+0400", "+0400", "+0400"},
      {"GMT+05:00", "+0500", "+0500", "+0500", "+0500"}, {"GMT+05:30", "+0530", "+0530", "+0530", "+0530"},
      {"GMT+06:00", "+0600", "+0600", "+0600", "+0600"}, {"GMT+07:00", "+0700", "+0700", "+0700", "+0700"},
      {"GMT+08:00", "+0800", "+0800", "+0800", "+0800"}, {"GMT+09:00", "+0900", "+0900", "+0900", "+0900"},
      {"GMT+09:30", "+0930", "+0930", "+1030", "+0930"}, {"GMT+10:00", "+1000", "+1000", "+1100", "+1000"},
      {"GMT+11:00", "+1100", "+1100", "+1100", "+1100"}, {"GMT+12:00", "+1200", "+1200", "+1300", "+1200"},
      {"GMT+00:00", "+0000", "+0000", "+0000", "+0100"},
  };
  Online();
  ASSERT_EQ(Set({{"status", "1"}, {"prim_server", ""}, {"poll_interval", "60"}}), 0);
  const std::string date = "TZ=\"$(cat \"$GW_ROOT/var/tmp/TZ\")\" date -d '2024-01-15 12:00Z' +%z; "
                           "TZ=\"$(cat \"$GW_ROOT/var/tmp/TZ\")\" date -d '2024-07-15 12:00Z' +%z";
  for (const Row &r : rows) {
    for (const char *daylight : {"0", "1"}) {
      ASSERT_EQ(Set({{"timezone", r.zone}, {"daylight", daylight}}), 0);
      ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
      std::string want = std::string(SntpZoneRule(r.zone, daylight[0] == '1')) + "\n";
      ASSERT_TRUE(gw::WaitUntil([&] { return g_->Read("/var/tmp/TZ") == want; }, 15000, 10)) << r.zone;
      bool dst = daylight[0] == '1';
      EXPECT_EQ(g_->Sh(date), std::string(dst ? r.dst_jan : r.std_jan) + "\n" + (dst ? r.dst_jul : r.std_jul) + "\n")
          << r.zone << " daylight " << daylight << ": " << want;
    }
  }
  EXPECT_STREQ(SntpZoneRule("GMT+02:00", 1), "EET-02:00EEST,J86,J304");
  // A zone the table does not hold is refused; the configuration and the
  // file keep the last one.
  std::string was = g_->Read("/var/tmp/TZ");
  size_t before = Starts();
  for (const char *zone : {"GMT+13:00", "Mars/Olympus", "", "gmt+00:00"}) {
    Answer r = g_->Tx("sntp-0", {{UIKEY_SET, "sntp-0:timezone", zone}}, true);
    EXPECT_EQ(r.status, 22) << zone;
    EXPECT_TRUE(!r.items.empty() &&
                r.items.back() == std::make_pair(std::string(COMM_REFUSAL_KEY),
                                                 std::string("not a time zone of the table (GMT-12:00 to GMT+12:00 "
                                                             "as listed, or GMT+00:00)")))
        << zone << ": " << ::testing::PrintToString(r.items);
  }
  // daylight takes 0 and 1 only: any other text would select the daylight
  // rule.
  for (const char *daylight : {"maybe", "", "2", "01", "yes"}) {
    Answer r = g_->Tx("sntp-0", {{UIKEY_SET, "sntp-0:daylight", daylight}}, true);
    EXPECT_EQ(r.status, 22) << daylight;
    EXPECT_TRUE(!r.items.empty() && r.items.back() == std::make_pair(std::string(COMM_REFUSAL_KEY),
                                                                     std::string("not a boolean (0 or 1)")))
        << daylight << ": " << ::testing::PrintToString(r.items);
  }
  Answer a = g_->Tx("sntp-0", {{UIKEY_GET, "sntp-0:settings", ""}});
  ASSERT_EQ(a.items.size(), 9u);
  EXPECT_EQ(a.items[7], std::make_pair(std::string("sntp-0:timezone"), std::string("GMT+00:00")));
  EXPECT_EQ(a.items[8], std::make_pair(std::string("sntp-0:daylight"), std::string("1")));
  ASSERT_EQ(g_->Cmd("sntp-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Starts() > before; }, 15000, 10));
  EXPECT_EQ(g_->Read("/var/tmp/TZ"), was);
}

}  // namespace
