// Real traffic through the NAT and remote-management rules, and applies
// whose read fails, on one gateway of their own (orch-probe in a box with a
// WAN host and a LAN host as peers): a second program beside
// security_nat_test's, so the two gateways run side by side. The failed
// applies come last, as they end with a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "security_gateway.h"
#include "gw/testkill.h"

namespace {

// Each case has a gateway of its own, so it passes alone and in any order.
class Box : public ::testing::Test {
 protected:
  Gateway g{{}, false, {"wanhost", "lanhost"}};
};
using NatTraffic = Box;
using SecurityFailClosed = Box;

const char kPython[] = "/usr/bin/python3";

// UDP ports 8000 to 8005: each datagram as a line "<port> <text>" in the
// file named by the argument.
const char kUdpListener[] =
    "import select, socket, sys\n"
    "socks = []\n"
    "for port in range(8000, 8006):\n"
    "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "    s.bind(('0.0.0.0', port))\n"
    "    socks.append(s)\n"
    "out = open(sys.argv[1], 'a', buffering=1)\n"
    "while True:\n"
    "    for s in select.select(socks, [], [])[0]:\n"
    "        data = s.recv(64)\n"
    "        out.write('%d %s\\n' % (s.getsockname()[1], data.decode()))\n";

// Real connections through the box: the WAN host reaches the LAN host's
// server through the forwarded port and the gateway's own through the
// remote-management port; the LAN host's connections leave masqueraded and
// are not redirected.
TEST_F(NatTraffic, ForwardMasqueradeAndRemoteManagement) {
  ASSERT_TRUE(g.ready());
  gw::NsBox &box = g.box();
  ASSERT_TRUE(box.Veth("d0", "wanhost", "eth0"));
  ASSERT_TRUE(box.Veth("br0", "lanhost", "eth0"));
  auto run = [&](const std::vector<std::string> &argv, const std::string &peer = "") {
    return box.Run(argv, gw::Scaled(10000), peer);
  };
  ASSERT_EQ(run({"ip", "addr", "add", "10.0.0.2/24", "dev", "d0"}).status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"}).status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "10.0.0.1/24", "dev", "eth0"}, "wanhost").status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.10/24", "dev", "eth0"}, "lanhost").status, 0);
  // A second LAN host (an address of its own, the same page server) that
  // no forward names; the provider routes the LAN range to the gateway.
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.11/24", "dev", "eth0"}, "lanhost").status, 0);
  ASSERT_EQ(run({"ip", "route", "add", "default", "via", "192.168.1.1"}, "lanhost").status, 0);
  ASSERT_EQ(run({"ip", "route", "add", "192.168.1.0/24", "via", "10.0.0.2"}, "wanhost").status, 0);

  // A page server on each side and on the gateway, each saying who it is.
  std::vector<pid_t> servers;
  const std::string wan_log = g.root().Root() + "/tmp/wanhost.log";
  for (const char *who : {"wanhost", "lanhost", "gateway"}) {
    std::string dir = g.root().Root() + "/tmp/www-" + who;
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/index.html") << who << "\n";
    std::string peer = std::strcmp(who, "gateway") ? who : "";
    const char *port = std::strcmp(who, "wanhost") ? "80" : "8080";
    gw::NsSpawn io;
    int log = -1;
    if (peer == "wanhost") io.err = log = open(wan_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    servers.push_back(box.Spawn({kPython, "-m", "http.server", port, "--directory", dir}, io, peer));
    if (log >= 0) close(log);
    ASSERT_GT(servers.back(), 0) << who;
  }
  // The servers start while the gateway takes its interfaces and rules:
  // tcp 80 of the LAN host forwarded from WAN port 800 on every WAN, web
  // management on 80 reached through 8080.
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  auto set = [](const std::string &key, const std::string &value) {
    return Item{UIKEY_SET, "security-0:" + key, value};
  };
  // Forwarding rule `rule` on every WAN to the LAN host, through a new
  // application `app` of one protocol's LAN and WAN ports.
  auto forward = [&](const std::string &rule, const std::string &app, const std::string &proto, const char *lan,
                     const char *wan) {
    ASSERT_EQ(g.Tx({set("APP.new_app_rule", app), set("APP.rule." + app + "." + proto + ".ports.lan", lan),
                    set("APP.rule." + app + "." + proto + ".ports.wan", wan)}, true).status, 0);
    ASSERT_EQ(g.Cmd("APP.apply"), 0);
    ASSERT_EQ(g.Set("NAT.new_pfw_rule", rule), 0);
    const std::string r = "NAT.port_forwarding.rule." + rule;
    ASSERT_EQ(g.Tx({set(r + ".client_ip", "192.168.1.10"), set(r + ".interface.wan", "ALL"), set(r + ".app_db", app)},
                   true).status, 0);
    ASSERT_EQ(g.Cmd("NAT.apply", "pfw"), 0);
  };
  forward("1", "20", "tcp", "80", "800");
  ASSERT_EQ(g.Tx({set("REM.enabled", "1"), set("REM.services.web.enabled", "1"), set("REM.accessible_ips.all", "1")},
                 true).status, 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
  // The interface events may still be on their way: the rule comes with
  // the rebuild that knows wan-0's address.
  EXPECT_TRUE(g.ChainIs("portforwarding-dnat",
                        {"-A portforwarding-dnat ! -i br+ -p tcp -m tcp --dport 800 -j DNAT --to-destination "
                         "192.168.1.10:80"},
                        "nat"));
  auto fetch = [&](const std::string &peer, const std::string &url) {
    return run({"/usr/bin/curl", "-s", "--max-time", "3", url}, peer).out;
  };
  EXPECT_TRUE(gw::WaitUntil([&] { return fetch("wanhost", "http://10.0.0.2:800/") == "lanhost\n"; }, 20000, 100));
  EXPECT_TRUE(gw::WaitUntil([&] { return fetch("wanhost", "http://10.0.0.2:8080/") == "gateway\n"; }, 20000, 100));
  EXPECT_TRUE(gw::WaitUntil([&] { return fetch("lanhost", "http://10.0.0.1:8080/") == "wanhost\n"; }, 20000, 100));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.root().Read("/tmp/wanhost.log").find("10.0.0.2 - -") != std::string::npos; },
                            10000, 50))
      << g.root().Read("/tmp/wanhost.log");
  EXPECT_EQ(g.root().Read("/tmp/wanhost.log").find("192.168.1.10"), std::string::npos);
  // Stateful inspection drops what the WAN starts unless a rule lets it
  // through: the forward's accept reaches its client's port 80, never
  // another LAN host's.
  EXPECT_TRUE(gw::WaitUntil([&] { return fetch("wanhost", "http://192.168.1.10/") == "lanhost\n"; }, 20000, 100));
  EXPECT_EQ(run({"/usr/bin/curl", "-s", "--max-time", "2", "http://192.168.1.11/"}, "wanhost").status, 28);

  // A WAN range onto a LAN range of the same length: each port keeps its
  // offset (805 reaches 8005). Every datagram leaves from a port of its
  // own, so nothing but the rule decides where it lands.
  const std::string udp_log = g.root().Root() + "/tmp/udp.log";
  servers.push_back(box.Spawn({kPython, "-c", kUdpListener, udp_log}, gw::NsSpawn(), "lanhost"));
  ASSERT_GT(servers.back(), 0);
  forward("2", "21", "udp", "8000:8005", "800:805");
  const int order[] = {805, 803, 800, 801, 802, 804};
  std::string landed;
  auto arrived = [&](int port) { return landed.find(" p" + std::to_string(port) + "\n") != std::string::npos; };
  EXPECT_TRUE(gw::WaitUntil([&] {
    std::string send = "import socket\n";
    for (int port : order)
      if (!arrived(port))
        send += "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.sendto(b'p" + std::to_string(port) +
                "', ('10.0.0.2', " + std::to_string(port) + "))\ns.close()\n";
    run({kPython, "-c", send}, "wanhost");
    landed = g.root().Read("/tmp/udp.log");
    return std::all_of(std::begin(order), std::end(order), arrived);
  }, 20000, 200)) << landed;
  for (int port : order) {
    std::string line = std::to_string(port + 7200) + " p" + std::to_string(port) + "\n";
    EXPECT_NE(landed.find(line), std::string::npos) << line << landed;
  }
  for (pid_t pid : servers) {
    gw::SignalChild(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(g.Set("REM.enabled", "0"), 0);
  ASSERT_EQ(g.Cmd("REM.apply"), 0);
}


// An apply whose read fails keeps state and chains; a start passes the
// rule over and the rest comes up.
TEST_F(SecurityFailClosed, NatAndContentFilter) {
  ASSERT_TRUE(g.ready());
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  ASSERT_EQ(g.Set("NAT.new_pfw_rule", "7"), 0);
  ASSERT_EQ(g.Set("NAT.port_forwarding.rule.7.client_ip", "192.168.1.70"), 0);
  ASSERT_EQ(g.Set("NAT.port_forwarding.rule.7.app_db", "7"), 0);
  ASSERT_EQ(g.Cmd("NAT.apply"), 0);
  const Lines masq = {"-A nat-masquerade -o d0 -j MASQUERADE"};
  ASSERT_TRUE(g.ChainIs("nat-masquerade", masq, "nat"));
  // Waited for: an interface event of the other managers' start may be
  // rebuilding the chains, the masquerade before the forwards.
  const std::string fwd =
      "-A portforwarding-dnat -i d0 -p tcp -m tcp --dport 110 -j DNAT --to-destination 192.168.1.70:110";
  Lines pfw;
  ASSERT_TRUE(gw::WaitUntil([&] {
    pfw = g.Chain("portforwarding-dnat", "nat");
    return std::find(pfw.begin(), pfw.end(), fwd) != pfw.end();
  }, 30000, 20)) << g.Save("nat") << g.Log();
  // The content filter on, with a rule naming key list 5.
  ASSERT_EQ(g.Set("COF.new_key_list", "5"), 0);
  ASSERT_EQ(g.Set("COF.key_db.key_list.5.add_key", "ads"), 0);
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "1"), 0);
  ASSERT_EQ(g.Set("COF.http_filter.rule.1.blocked_clients.ip", "192.168.1.20"), 0);
  ASSERT_EQ(g.Set("COF.http_filter.rule.1.url_filter.key_list_id", "5"), 0);
  ASSERT_EQ(g.Set("COF.enabled", "1"), 0);
  ASSERT_EQ(g.Cmd("COF.apply"), 0);
  Lines cf;
  ASSERT_TRUE(gw::WaitUntil([&] { return (cf = g.Chain("urlfilter-forward")).size() == 2; }, 30000, 20)) << g.Save();

  ASSERT_EQ(g.Set("APP.del_app_rule", "7"), 0);
  ASSERT_EQ(g.Set("COF.del_key_list", "5"), 0);
  EXPECT_EQ(g.Cmd("NAT.apply"), 1);
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  EXPECT_TRUE(g.Logged("security-0-nat: Couldn't read config"));
  EXPECT_EQ(g.Cmd("COF.apply"), 1);
  EXPECT_TRUE(g.Logged("Unknown key list id 5"));
  EXPECT_TRUE(g.Logged("security-0-cf: Couldn't read config"));
  // The next wan-0 and lan-0 events rebuild from the state kept.
  g.Send("EVT_IP_ASSIGNED", "wan-0", IpHex("d0", "10.0.0.2"));
  g.Send("EVT_IP_ASSIGNED", "lan-0", IpHex("br0", "192.168.1.1"));
  g.Settle();
  EXPECT_EQ(g.Chain("nat-masquerade", "nat"), masq);
  EXPECT_EQ(g.Chain("portforwarding-dnat", "nat"), pfw);
  EXPECT_EQ(g.Chain("urlfilter-forward"), cf);

  ASSERT_EQ(g.Req({C("cfgmgr-0:save")}).status, 0);
  ASSERT_TRUE(g.Restart());
  EXPECT_TRUE(g.Logged("Unknown app_db rule id 7"));
  EXPECT_TRUE(g.Logged("security-0-nat: Port-forwarding rule 7 passed over"));
  EXPECT_TRUE(g.Logged("security-0-cf: Content-filter rule 1 passed over"));
  g.Up("wan-0", "d0", "10.0.0.2");
  EXPECT_TRUE(g.ChainIs("nat-masquerade", masq, "nat"));
  EXPECT_TRUE(g.HasChain("urlfilter-forward"));
}

}  // namespace

