// The manager "eth" from outside: orch-probe in a namespace box with veth
// pairs as eth0 and eth1, the board's MAC address in the boot environment,
// the switch driver's /proc/linkstatus as a file the cases write, and the
// stand-ins insmod and ethswctl logging their calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "fwimage.h"
#include "lan_gateway.h"
#include "timer.h"

namespace {

using lantest::Gateway;
using lantest::Hex;
using lantest::Iface;

const int kScale = 10;  // the 10 s link poll every second

std::string Eth(int n, const std::string &ifname, const std::string &checklink, const std::string &sw) {
  std::string e = "eth-" + std::to_string(n);
  return "<" + e + "><settings><name>" + ifname + "</name><checklink>" + checklink + "</checklink><switch>" + sw +
         "</switch></settings></" + e + ">";
}

// Each case its own gateway: what start did, and the link state the polls
// last saw, are the case's own.
class EthManager : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    setenv("ORCH_PROBE_SUBSCRIBE", "EVT_IFACE_UP EVT_IFACE_DOWN EVT_LINKSTATE_UP EVT_LINKSTATE_DOWN", 1);
    std::string config = "<eth>" + Eth(0, "eth0", "1", "bcm6829") + Eth(1, "eth1", "0", "bcm53125") +
                         Eth(2, "eth2;reboot", "0", "none") + "</eth>" +
                         "<bridge_vlan><bridge_vlan-0><settings><vlanid>1</vlanid><name>lan</name><active>1</active>"
                         "<ismgmt>1</ismgmt><ifaces><iface index=\"0\">eth-0</iface></ifaces></settings>"
                         "</bridge_vlan-0></bridge_vlan>";
    char code[32] = "";
    fw_env_access_code(code, sizeof code);
    std::vector<std::vector<std::string>> setup = {
        {"env_test", code, "setenv", "MAC_ETH_0", "02:00:00:00:00:01"},
        {"env_test", code, "saveenv"},
        {"sh", "-c", "printf 'eth0\\tLinkDown\\t0Mbps\\tHalfDuplex\\n' >\"$GW_ROOT/proc/linkstatus\""}};
    for (const char *n : {"0", "1"}) {
      setup.push_back({"ip", "link", "add", std::string("eth") + n, "type", "veth", "peer", "name", std::string("peer") + n});
      setup.push_back({"ip", "link", "set", std::string("peer") + n, "up"});
    }
    g_ = new Gateway(config, "", setup);
    ASSERT_TRUE(g_->ready());
  }
  void TearDown() override {
    delete g_;
    g_ = nullptr;
    unsetenv("ORCH_PROBE_SUBSCRIBE");
    unsetenv(ORCH_TIMER_SCALE_ENV);
  }
  static std::string Path(const std::string &abs) { return g_->root().Root() + abs; }
  static void LinkFile(const std::string &text) { std::ofstream(Path("/proc/linkstatus"), std::ios::trunc) << text; }
  static std::string Query(const std::string &key) {
    Answer a = g_->Req({Q(key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "status " + std::to_string(a.status);
  }
  static std::vector<std::vector<std::string>> Calls(const char *tool) {
    std::ifstream in(Path(std::string("/var/log/") + tool + ".calls"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> out;
    for (auto &c : gw::ParseCallLog(text)) out.emplace_back(c.argv.begin() + (c.argv.empty() ? 0 : 1), c.argv.end());
    return out;
  }
  static int Set(const std::string &inst, const std::string &key, const std::string &value) {
    return g_->Tx(inst, {{UIKEY_SET, inst + ":" + key, value}}).status;
  }
  // Waits for a recorded event holding all the words; the events seen so far.
  static bool WaitEvent(const std::string &want, std::vector<std::string> *seen, int ms = 10000) {
    return gw::WaitUntil(
        [&] {
          *seen = g_->Recorded("events");
          for (auto &e : *seen)
            if (e.find(want) != std::string::npos) return true;
          return false;
        },
        ms, 50);
  }

  static Gateway *g_;
};
Gateway *EthManager::g_ = nullptr;

const std::string kEth0 = Hex(Iface("eth0"));

TEST_F(EthManager, StartBringsUpTheInterfaceAndTheSwitch) {
  g_->Settle();
  std::string link = g_->Run({"ip", "link", "show", "eth0"});
  EXPECT_NE(link.find("link/ether 02:00:00:00:00:01"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(g_->Run({"ip", "-o", "link", "show", "master", "br0.1"}).find(" eth0"), std::string::npos);
  std::string lo = g_->Run({"ip", "addr", "show", "lo"});
  EXPECT_NE(lo.find("inet 127.0.0.1/8"), std::string::npos) << lo;
  EXPECT_NE(lo.find(",UP"), std::string::npos) << lo;
  EXPECT_EQ(g_->Count("route add -net 127.0.0.0 netmask 255.0.0.0 lo"), 2u);  // each started instance

  size_t ups = 0;
  for (auto &e : g_->Recorded("events"))
    ups += e == lantest::Rec("EVT_IFACE_UP", "eth-0", "", kEth0);
  EXPECT_EQ(ups, 1u);
  std::string tap;
  for (auto &e : g_->Recorded("tap")) tap += e + "\n";
  // The switch's event goes to product-0, whose manager takes it: nothing
  // undelivered is left of it.
  EXPECT_EQ(tap.find("type=EVT_ETH_SWITCH_UP generator=eth-0 destination=product-0"), std::string::npos) << tap;
  EXPECT_EQ(g_->Log().find("Invalid destination module product-0"), std::string::npos);
  EXPECT_EQ(Query("eth-0:mac_addr"), "02-00-00-00-00-01");
  EXPECT_EQ(Query("eth-1:name"), "eth1");
  // A name that is no interface name never reaches a command line.
  EXPECT_NE(g_->Log().find("Couldn't find instance(eth-2)'s config!"), std::string::npos);

  // The module lines byte for byte; insmod gets each module of both types.
  EXPECT_EQ(g_->Count("insmod /lib/modules/quelmar/qswdrv.ko      &&insmod /lib/modules/quelmar/bcm6328_mii.ko "
                      "&&insmod /lib/modules/quelmar/bcm_6829.ko"),
            1u);
  for (const char *line : {"insmod /lib/modules/quelmar/qswdrv.ko", "insmod /lib/modules/quelmar/bcm4718_mii.ko",
                           "insmod /lib/modules/quelmar/bcm_53115.ko g_dev_name=eth0 g_mii_dev=\"Broadcom BCM4718 MII "
                           "Bus\""})
    EXPECT_EQ(g_->Count(line), 1u) << line;
  auto insmod = Calls("insmod");
  ASSERT_EQ(insmod.size(), 6u);
  std::vector<std::string> last{"/lib/modules/quelmar/bcm_53115.ko", "g_dev_name=eth0",
                                "g_mii_dev=Broadcom BCM4718 MII Bus"};
  EXPECT_NE(std::find(insmod.begin(), insmod.end(), last), insmod.end());

  // Start takes the link as up: the first poll announces that it is down.
  std::vector<std::string> seen;
  EXPECT_TRUE(WaitEvent(lantest::Rec("EVT_LINKSTATE_DOWN", "eth-0", "", kEth0), &seen)) << ::testing::PrintToString(seen);

  // Only the instance with checklink polls.
  std::string timers;
  for (auto &kv : g_->Req({Q("tmrmgr-0:list")}).items) timers += kv.second + "\n";
  EXPECT_NE(timers.find("eth-0"), std::string::npos) << timers;
  EXPECT_EQ(timers.find("eth-1"), std::string::npos) << timers;
}

TEST_F(EthManager, LinkTable) {
  struct Case {
    const char *file;  // nullptr: no file
    const char *status, *state, *mode, *speed, *log;
  } cases[] = {
      {"eth1\tLinkUp\t100Mbps\tFullDuplex\n", "Up", "1", "100TX", "100Mbps", ""},
      {"eth0\tLinkDown\t0Mbps\tHalfDuplex\neth1\tLinkUp\t1000Mbps\tFullDuplex\n", "Up", "1", "1000T", "1Gbps", ""},
      {"eth1\tLinkUp\t10Mbps\tHalfDuplex\n", "Up", "1", "10T", "10Mbps", ""},
      {"eth1\tLinkUp\t2500Mbps\tFullDuplex\n", "Up", "1", "", "2Gbps", ""},
      {"eth1\tLinkDown\t0Mbps\tHalfDuplex\n", "NoLink", "0", "N/A", "0", ""},
      {nullptr, "NoLink", "0", "N/A", "0", "fopen failed for /proc/linkstatus"},
      {"eth10\tLinkUp\t100Mbps\tFullDuplex\n", "NoLink", "0", "N/A", "0",
       "EthNetlibCheckLinkState: eth1 not found int /proc/linkstatus"},
      {"eth1\tLinkUp\tfastMbps\tFullDuplex\n", "NoLink", "0", "N/A", "0",
       "EthNetlibCheckLinkState: could not parse /proc/linkstatus"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    if (c.file) LinkFile(c.file);
    else std::remove(Path("/proc/linkstatus").c_str());
    EXPECT_EQ(Query("eth-1:linkstatus"), c.status);
    EXPECT_EQ(Query("eth-1:linkstate"), c.state);
    EXPECT_EQ(Query("eth-1:switch_port_status"), c.state);
    EXPECT_EQ(Query("eth-1:linemode"), c.mode);
    EXPECT_EQ(Query("eth-1:linkspeed"), c.speed);
    if (*c.log) {
      EXPECT_NE(g_->Log().find(c.log), std::string::npos);
    }
  }
  // The reader's own lines on standard output; the first read finds the link
  // up after eth-0's polls saw no link, so it prints the up line.
  const std::string out = g_->root().Out();
  EXPECT_NE(out.find("EthNetlibCheckLinkState LOG: dev=eth1 LinkState=LinkUp Speed=100Mbps Full\n"), std::string::npos);
  EXPECT_NE(out.find("EthNetlibCheckLinkState: eth1 not found int /proc/linkstatus\n"), std::string::npos);
  EXPECT_NE(out.find("EthNetlibCheckLinkState: could not parse /proc/linkstatus\n"), std::string::npos);
  EXPECT_EQ(g_->Req({Q("eth-1:nothing")}).status, 1);
  EXPECT_NE(g_->Log().find("Query-eth-1: Invalid key nothing"), std::string::npos);
}

TEST_F(EthManager, PortSettings) {
  size_t before = Calls("ethswctl").size();
  auto line = [](const char *x, const char *y, const char *z) {
    return std::vector<std::string>{"-c", "setlinkstatus", "-n", "0", "-p", "0", "-x", x, "-y", y, "-z", z};
  };
  LinkFile("eth0\tLinkUp\t100Mbps\tFullDuplex\n");
  EXPECT_EQ(Set("eth-0", "duplexmode", "Half"), 0);
  LinkFile("eth0\tLinkUp\t100Mbps\tFullDuplex\n");
  EXPECT_EQ(Set("eth-0", "duplexmode", "Auto"), 0);
  EXPECT_EQ(Set("eth-0", "maxbitrate", "1000"), -1);
  EXPECT_EQ(Set("eth-0", "duplexmode", "Twice"), -1);
  // A duplex word the reader does not know updates the speed only.
  LinkFile("eth0\tLinkUp\t100Mbps\tHalfDuplex\n");
  EXPECT_EQ(Set("eth-0", "maxbitrate", "10"), 0);
  EXPECT_EQ(Query("eth-0:linkspeed"), "10Mbps");
  LinkFile("eth0\tLinkUp\t1000Mbps\tUnknownDuplex\n");
  EXPECT_EQ(Set("eth-0", "maxbitrate", "100"), 0);
  LinkFile("eth0\tLinkUp\t1000Mbps\tUnknownDuplex\n");
  EXPECT_EQ(Set("eth-0", "duplexmode", "Full"), 0);
  // An instance that never started has no port to set or read.
  EXPECT_EQ(Set("eth-2", "duplexmode", "Half"), 1);
  EXPECT_EQ(Set("eth-2", "maxbitrate", "10"), 1);
  auto calls = Calls("ethswctl");
  ASSERT_EQ(calls.size(), before + 10);
  std::vector<std::vector<std::string>> want = {
      line("0", "100", "0"), line("1", "100", "0"), line("0", "100", "1"),  line("1", "100", "1"),
      line("0", "10", "0"),  line("1", "10", "0"),  line("0", "100", "0"),  line("1", "100", "0"),
      line("0", "1000", "1"), line("1", "1000", "1")};
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  EXPECT_EQ(calls, want);

  // A switch it does not know (the names are lower case) or a queue length
  // that is no number is refused, not stored as something else.
  for (auto &[key, bad] : std::vector<std::pair<std::string, std::string>>{
           {"switch", "BCM6829"}, {"switch", "bogus"}, {"txqueuelen", "abc"}, {"txqueuelen", "-1"}}) {
    SCOPED_TRACE(key + "=" + bad);
    Answer refused = g_->Tx("eth-0", {{UIKEY_SET, "eth-0:" + key, bad}}, true);
    EXPECT_EQ(refused.status, 22);
    ASSERT_EQ(refused.items.size(), 1u);
    EXPECT_EQ(refused.items[0].first, "refusal");
  }
  Answer a = g_->Tx("eth-0", {{UIKEY_GET, "eth-0:switch", ""},
                              {UIKEY_GET, "eth-0:duplexmode", ""}, {UIKEY_GET, "eth-0:maxbitrate", ""}});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].second, "bcm6829");
  EXPECT_EQ(a.items[1].second, "Auto");
  EXPECT_EQ(a.items[2].second, "100");
  EXPECT_EQ(g_->Tx("eth-1", {{UIKEY_GET, "eth-1:txqueuelen", ""}}).status, 2);
}

TEST_F(EthManager, LinkPoll) {
  std::vector<std::string> seen;
  // The link file says down from the start; the first poll finds it so.
  EXPECT_TRUE(WaitEvent(lantest::Rec("EVT_LINKSTATE_DOWN", "eth-0", "", kEth0), &seen)) << ::testing::PrintToString(seen);
  g_->Events();
  LinkFile("eth0\tLinkUp\t100Mbps\tFullDuplex\n");
  EXPECT_TRUE(WaitEvent(lantest::Rec("EVT_LINKSTATE_UP", "eth-0", "", kEth0), &seen)) << ::testing::PrintToString(seen);
  g_->Events();

  EXPECT_EQ(Query("eth-0:adminstate"), "1");
  EXPECT_EQ(g_->Cmd("eth-0:down"), 0);
  LinkFile("eth0\tLinkDown\t0Mbps\tHalfDuplex\n");
  // The admin state is the command's, the link state the cable's.
  EXPECT_EQ(Query("eth-0:adminstate"), "0");
  EXPECT_EQ(Query("eth-0:linkstate"), "0");
  // Two poll periods pass with nothing sent.
  gw::WaitUntil([] { return false; }, 2 * 10000 / kScale, 100);
  EXPECT_EQ(g_->Send("type=EVT_QUERY_IFACE from=probe-0 to=eth-0"), 0);
  EXPECT_EQ(g_->Events(), (std::vector<std::string>{lantest::Rec("EVT_IFACE_DOWN", "eth-0", "", kEth0)}));

  EXPECT_EQ(g_->Cmd("eth-0:up"), 0);
  EXPECT_EQ(g_->Cmd("eth-0:up"), 0);
  EXPECT_NE(g_->Log().find("Ethernet is in the same state 1"), std::string::npos);
  EXPECT_EQ(Query("eth-0:adminstate"), "1");
  EXPECT_EQ(Query("eth-0:linkstate"), "0");
  EXPECT_EQ(g_->Send("type=EVT_QUERY_IFACE from=probe-0 to=eth-0"), 0);
  EXPECT_EQ(g_->Events(), (std::vector<std::string>{lantest::Rec("EVT_IFACE_UP", "eth-0", "", kEth0),
                                                    lantest::Rec("EVT_IFACE_UP", "eth-0", "probe-0", kEth0)}));
  EXPECT_EQ(g_->Cmd("eth-0:sideways"), 1);
}

// eth-0 started again: the first poll comes one poll period after the
// start, not before it and not much later.
TEST_F(EthManager, FirstPollOnePeriodAfterStart) {
  const auto period = std::chrono::milliseconds(10000 / kScale);
  ASSERT_EQ(g_->Cmd("devmgr-0:stop_inst", "eth-0"), 0);
  LinkFile("eth0\tLinkDown\t0Mbps\tHalfDuplex\n");
  g_->Events();
  const std::string down = lantest::Rec("EVT_LINKSTATE_DOWN", "eth-0", "", kEth0);
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(g_->Cmd("devmgr-0:start_inst", "eth-0"), 0);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        seen = g_->Recorded("events");
        return std::find(seen.begin(), seen.end(), down) != seen.end();
      },
      5000, 5))
      << ::testing::PrintToString(seen);
  auto at = std::chrono::steady_clock::now();
  // The timer clock counts whole seconds, the start's rounded up: the
  // period can end up to one of its seconds early.
  EXPECT_GE(at - before, period - std::chrono::milliseconds(1000 / kScale));
  // One poll period and a fifth, the fifth stretched on a slow machine.
  EXPECT_LE(at - started, period + std::chrono::milliseconds(gw::Scaled(10000 / kScale / 5)));
}

}  // namespace
