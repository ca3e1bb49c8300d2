// The vpn manager and its PPTP driver from outside: orch-probe (timers on a
// faster clock) and the stand-in controller in a namespace box, the probe
// standing in for the WAN entity and route-0, the pppd stand-in playing the
// server, Debian's dnsmasq answering for the server's name.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"
#include "timer.h"
#include "gw/testkill.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

const int kScale = 2;  // the 2 s link wait stays longer than a quick end
const char kServer[] = "vpn.example.test";
const char kServerAddr[] = "192.0.2.7";

std::string Vpn(const std::string &name, const std::string &leaves) {
  return "<" + name + "><settings>" + leaves + "</settings></" + name + ">";
}

class VpnGateway {
 public:
  VpnGateway() {
    if (!root_.Made()) return;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    const std::string common = "<server>" + std::string(kServer) + "</server><defaultroute>1</defaultroute>"
                               "<dnsprio>5</dnsprio>";
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << logger << "<vpn>"
        << Vpn("vpn-0", "<enabled>1</enabled><type>pptp</type>" + common +
                            "<mtu>1400</mtu><users><user><username>u</username><password>p</password></user></users>"
                            "<options><option id=\"refuse-eap\">1</option><option id=\"novj\">0</option>"
                            "<option id=\"plugin\">1</option></options>")
        << Vpn("vpn-1", "<enabled>1</enabled><type>l2tp</type>" + common + "<users/><options/>")
        << Vpn("vpn-2", "<enabled>0</enabled><type>pptp</type>" + common + "<mtu>1500</mtu><users/><options/>")
        << "</vpn></config>\n";
    mkdir((root_.Root() + "/var/pppd").c_str(), 0755);
    Scenario("local=10.8.0.2\nremote=10.8.0.1\ndns1=10.8.0.53\ndns2=10.8.0.54\n");
    // The gateway's DNS server for the server's name.
    dns_ = root_.Box().Spawn({"/usr/sbin/dnsmasq", "-k", "--port=53", "--listen-address=127.0.0.2", "--bind-interfaces",
                              "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                              std::string("--address=/") + kServer + "/" + kServerAddr});
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(kScale).c_str(), 1);
    ready_ = dns_ > 0 && root_.StartPc() && root_.Start(ORCH_PROBE_BIN);
    unsetenv(ORCH_TIMER_SCALE_ENV);
  }
  ~VpnGateway() {
    root_.Stop();
    root_.StopPc();
    if (dns_ > 0) {
      kill(dns_, SIGTERM);
      waitpid(dns_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  void Scenario(const std::string &text) { std::ofstream(root_.Root() + "/var/pppd/" + kServerAddr + ".scenario") << text; }
  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(15000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  std::string Status(const char *inst = "vpn-0") {
    Answer a = Req({Q(std::string(inst) + ":status")});
    return a.items.size() == 1 ? a.items[0].second : "<" + std::to_string(a.status) + ">";
  }
  // Sets in one transaction on inst (committed); the status.
  int Set(const char *inst, const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", inst)};
    for (auto &p : kv) all.push_back({UIKEY_SET, std::string(inst) + ":" + p.first, p.second});
    all.push_back(C("cfgmgr-0:commit", inst));
    int status = Req(all).status;
    Cmd("cfgmgr-0:end_transaction", inst);
    return status;
  }
  Items Get(const char *inst, const std::vector<std::pair<std::string, std::string>> &kv, int *status) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", inst)};
    for (auto &p : kv) all.push_back({UIKEY_GET, std::string(inst) + ":" + p.first, p.second});
    all.push_back(C("cfgmgr-0:end_transaction", inst));
    Answer a = Req(all);
    *status = a.status;
    if (a.status != 0) Cmd("cfgmgr-0:end_transaction", inst);
    return a.items;
  }
  // The controller's lines of a kind ("record", "start", "end") for vpn-0.
  std::vector<gw::LoggedCall> Pc(const std::string &kind) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log")))
      if (l.argv.size() > 2 && l.argv[0] == kind && l.argv[1] == "vpn-0") out.push_back(l);
    return out;
  }
  std::vector<gw::LoggedCall> WaitPc(const std::string &kind, size_t n, int ms = 15000) {
    std::vector<gw::LoggedCall> got;
    gw::WaitUntil([&] { return (got = Pc(kind)).size() >= n; }, ms, 20);
    return got;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:events")}).items) out.push_back(kv.second);
    return out;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  pid_t dns_ = -1;
  bool ready_ = false;
};

// Each case its own gateway: the tunnel's names and records count from its start.
class VpnMgr : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_.ready()); }
  VpnGateway g_;
};

// How often orch's trace shows the command line.
size_t Count(const std::string &out, const std::string &command) {
  size_t n = 0;
  for (auto &c : orchtest::Commands(out)) n += c == command;
  return n;
}

// The driver's link record of the tunnel the scenario brings up.
VpnInfo_s Link(uint32_t state) {
  VpnInfo_s l;
  std::memset(&l, 0, sizeof l);
  l.link.kind = VPN_KIND_PPTP;
  l.link.link_state = state;
  PayloadSetIp(&l.link.ip, "ppp0", "10.8.0.2", "255.255.255.255", "10.8.0.1", "10.8.0.53", "10.8.0.54", IP_ORIGIN_WAN);
  PayloadSetText(l.link.server, sizeof l.link.server, kServer);
  l.link.dns_priority = 5;
  return l;
}

std::string Rec(const char *type, const std::string &hex) {
  return std::string("type=") + type + " generator=vpn-0 destination= size=" + std::to_string(hex.size() / 2) +
         " data=" + hex;
}

// The probe takes vpn-0's announcements; the WAN entity gives vpn-0 the
// server's address and route-0 the default gateway: vpn-0 starts its pppd.
void Connect(VpnGateway &g) {
  for (const char *t : {"EVT_VPN", "EVT_IFACE_UP", "EVT_IP_ASSIGNED"})
    ASSERT_EQ(g.Cmd("probe-0:subscribe", std::string("type=") + t + " from=vpn-0"), 0);
  EXPECT_EQ(g.Status(), "0");  // no route yet
  VpnInfo_s wan;
  std::memset(&wan, 0, sizeof wan);
  wan.config.kind = VPN_KIND_CONFIG;
  PayloadSetText(wan.config.server, sizeof wan.config.server, kServer);
  PayloadSetText(wan.config.server_addr, sizeof wan.config.server_addr, kServerAddr);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED_VPN from=wan-1 to=vpn-0 data=" + orchtest::Hex(wan)), 0);
  IpInfo_s gw;
  PayloadSetIp(&gw, "nas0", "10.0.0.2", "255.255.255.0", "10.0.0.1", "127.0.0.2", "", IP_ORIGIN_WAN);
  ASSERT_EQ(g.Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0 to=vpn-0 data=" + orchtest::Hex(gw)), 0);
}

TEST_F(VpnMgr, KeysTypesAndOptions) {
  VpnGateway &g = g_;
  // l2tp has no driver: vpn-1 did not start.
  EXPECT_EQ(g.Status("vpn-1"), "<3>");
  EXPECT_EQ(g.Status("vpn-2"), "0");  // disabled
  EXPECT_EQ(g.Req({Q("vpn-2:net_dev_stats")}).status, 0);
  EXPECT_EQ(g.Req({Q("vpn-2:bogus")}).status, -1);

  struct Case {
    const char *key, *value;
    int status;
  };
  const Case cases[] = {
      {"enabled", "2", 22},        {"enabled", "1", 0},        {"enabled", "0", 0},       {"defaultroute", "3", 293},
      {"defaultroute", "", 0},     {"defaultroute", "2", 0},   {"dnsprio", "-1", 22},     {"dnsprio", "x", 22},
      {"dnsprio", "7", 0},         {"mtu", "1600", 0},         {"addoption", "refuse-eap", 0},
      {"addoption", "plugin", 22}, {"addoption", "/tmp/x.so", 22}, {"addoption", "connect", 22},
      {"setoption", "refuse-eap:0", 0}, {"setoption", "plugin:1", 22}, {"setoption", "novj:1", 22},
      {"adduser", "", 0},          {"username-0", "alice", 0}, {"password-0", "s3cret", 0}, {"username-1", "x", 22},
      {"bogus", "1", 21},
      // The server: a host name or a dotted address, nothing a DNS proxy
      // could read as more than one domain.
      {"server", "vpn.example.test/com", 22}, {"server", "a b", 22}, {"server", "", 22},
      {"server", "10.8.0.1", 0},   {"server", "vpn-1.example.test", 0}, {"server", kServer, 0},
      // A text ending in digits is an address or nothing.
      {"server", "999.1.1.1", 22}, {"server", "010.0.0.1", 22}, {"server", "vpn.example.123", 22},
      {"server", "192.0.2.7", 0},  {"server", "10.8.0.1x", 0},  {"server", kServer, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(g.Set("vpn-2", {{c.key, c.value}}), c.status) << c.key << " " << c.value;
  int status = -1;
  Items got = g.Get("vpn-2",
                    {{"mtu", ""}, {"defaultroute", ""}, {"dnsprio", ""}, {"option", "refuse-eap"}, {"alloptions", ""},
                     {"username-0", ""}, {"password-0", ""}},
                    &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, (Items{{"vpn-2:mtu", "1496"},
                        {"vpn-2:defaultroute", "2"},
                        {"vpn-2:dnsprio", "7"},
                        {"vpn-2:refuse-eap", "0"},
                        {"vpn-2:refuse-eap", "0"},
                        {"vpn-2:username-0", "alice"},
                        {"vpn-2:password-0", ""}}));
  g.Get("vpn-2", {{"username-1", ""}}, &status);
  EXPECT_EQ(status, 22);
  g.Get("vpn-2", {{"bogus", ""}}, &status);
  EXPECT_EQ(status, 21);
  EXPECT_EQ(g.Set("vpn-2", {{"deloption", "refuse-eap"}, {"deleteuser-0", ""}}), 0);
  EXPECT_EQ(g.Set("vpn-2", {{"deloption", "refuse-eap"}}), 22);
  // A type without a driver: the read fails.
  EXPECT_EQ(g.Set("vpn-2", {{"type", "l2tp"}}), 0);
  EXPECT_EQ(g.Cmd("vpn-2:apply"), 1);
  EXPECT_EQ(g.root().Read("/var/log/pc.log").find("s3cret"), std::string::npos);
}

TEST_F(VpnMgr, TunnelComesUpAnnouncesAndRoutes) {
  VpnGateway &g = g_;
  ASSERT_NO_FATAL_FAILURE(Connect(g));
  auto recs = g.WaitPc("record", 1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].argv[2], "pptp_2");
  Words args, patterns;
  std::string path;
  for (size_t i = 4; i < recs[0].argv.size(); i++) {
    const std::string &f = recs[0].argv[i];
    if (f.rfind("arg=", 0) == 0) args.push_back(f.substr(4));
    if (f.rfind("path=", 0) == 0) path = f.substr(5);
    if (f.rfind("pattern=", 0) == 0) patterns.push_back(f.substr(8, f.find('=', 8) - 8));
  }
  const std::string secret = "/var/pptp_vpn-0.options";
  EXPECT_EQ(path, "/var/pptp_vpn-0");
  EXPECT_EQ(args, (Words{"noauth", "name", "u", "file", secret, "remotename", "PPTP", "plugin", "pptp", "pptp_server",
                         kServerAddr, "nodetach", "refuse-eap"}));
  EXPECT_EQ(patterns, (Words{"pppname", "ppplocalip", "pppremoteip", "ppppriDNS", "pppsecDNS", "pppoe_sid"}));
  char target[64] = {0};
  EXPECT_GT(readlink((g.root().Root() + path).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../bin/pppd");
  EXPECT_EQ(g.root().Read(secret), "password \"p\"\n");
  std::vector<std::string> modules;
  for (auto &l : gw::ParseCallLog(g.root().Read("/var/log/insmod.calls")))
    if (l.argv.size() > 1) modules.push_back(l.argv[1]);
  EXPECT_EQ(modules, (Words{"/lib/modules/ppp_mppe.o", "/lib/modules/ppp_mppe.ko", "/lib/modules/pptp.o",
                            "/lib/modules/pptp.ko"}));

  EXPECT_TRUE(gw::WaitUntil([&] { return g.Status() == "2"; }, 15000, 20)) << g.Status();
  const VpnInfo_s up = Link(VPN_LINK_UP);
  IfaceInfo_s iface;
  std::memset(&iface, 0, sizeof iface);
  PayloadSetText(iface.ifname, sizeof iface.ifname, "ppp0");
  iface.wan = 1;
  IpInfo_s ip = up.link.ip;
  PayloadSetText(ip.server, sizeof ip.server, kServer);
  ip.vpn_route_mode = VPN_ROUTE_DEFAULT;
  const std::vector<std::string> want = {Rec("EVT_VPN", orchtest::Hex(up)), Rec("EVT_IFACE_UP", orchtest::Hex(iface)),
                                         Rec("EVT_IP_ASSIGNED", orchtest::Hex(ip))};
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Events() == want; }, 5000, 20)) << g.Events().size();
  EXPECT_EQ(Count(g.root().Out(), "ip route add 192.0.2.7 via 10.0.0.1"), 1u);
  EXPECT_NE(g.root().Box().Run({"ip", "link", "show", "ppp0"}).out.find(" mtu 1400 "), std::string::npos);
}

TEST_F(VpnMgr, EndsRestartLaterAndStopKillsOnlyItsOwn) {
  VpnGateway &g = g_;
  // The tunnel up, its three announcements made.
  ASSERT_NO_FATAL_FAILURE(Connect(g));
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Status() == "2" && g.Events().size() >= 3; }, 15000, 20)) << g.Status();
  ASSERT_EQ(g.Cmd("probe-0:clear"), 0);
  // Each pppd now connects and ends at once, before the 2 s of the link.
  g.Scenario("local=10.8.0.2\nremote=10.8.0.1\nnoecho=0\n");
  ASSERT_EQ(g.Cmd("vpn-0:restart"), 0);
  auto starts = g.WaitPc("record", 5, 30000);
  ASSERT_EQ(starts.size(), 5u);
  auto ends = g.WaitPc("end", 5, 15000);
  ASSERT_GE(ends.size(), 4u);
  // pptp_2 ran; the restart killed it (pptp_3 was the stop's name), then
  // pptp_4 and its restarts after 2, 3 and 5 s of the faster clock.
  EXPECT_EQ(starts[1].argv[2], "pptp_4");
  EXPECT_EQ(starts[4].argv[2], "pptp_7");
  const int delays[] = {2, 3, 5};
  for (int i = 0; i < 3; i++) {
    double gap = starts[i + 2].time - ends[i + 1].time;
    EXPECT_GE(gap, (delays[i] - 1.0) / kScale) << i;  // whole seconds of the timer clock
    EXPECT_LE(gap, gw::Scaled(delays[i] * 1000 + 5000) / 1000.0) << i;
  }
  // The restart's link-down record first, and no end left the link up: on
  // a loaded machine a pppd may outlive the link's wait, and then its end
  // takes the link it brought up down again.
  std::vector<std::string> vpn;
  for (auto &e : g.Events())
    if (e.rfind("type=EVT_VPN ", 0) == 0) vpn.push_back(e);
  const std::string down = Rec("EVT_VPN", orchtest::Hex(Link(VPN_LINK_DOWN)));
  ASSERT_FALSE(vpn.empty());
  EXPECT_EQ(vpn.size() % 2, 1u) << vpn.size();
  for (size_t i = 0; i < vpn.size(); i++) {
    if (i % 2 == 0)
      EXPECT_EQ(vpn[i], down) << i;
    else
      EXPECT_NE(vpn[i], down) << i;
  }

  // A process of the same name under another device root.
  gw::NsSpawn io;
  io.env = {"GW_ROOT=/tmp/another-root"};
  pid_t other = g.root().Box().Spawn({"bash", "-c", "exec -a pptp_vpn-0 sleep 120"}, io);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        std::ifstream cmd("/proc/" + std::to_string(other) + "/cmdline");
        std::string argv0;
        std::getline(cmd, argv0, '\0');
        return argv0 == "pptp_vpn-0";
      },
      5000, 10));
  ASSERT_EQ(g.Cmd("vpn-0:stop"), 0);
  EXPECT_EQ(g.Status(), "0");
  EXPECT_EQ(Count(g.root().Out(), "killall -9 pptp_vpn-0"), 2u);  // the restart's and this one
  EXPECT_EQ(kill(other, 0), 0);
  gw::SignalChild(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // Nothing is started again, whatever ends late.
  const size_t records = g.Pc("record").size();
  EXPECT_EQ(g.Cmd("cfgmgr-0:save"), 0);
  EXPECT_EQ(g.Pc("record").size(), records);
  EXPECT_EQ(g.Status(), "0");
}

}  // namespace
