// The dhcpc manager from outside: orch-probe and the stand-in process
// controller in a namespace box. One case runs the real client (the
// udhcpc wrapper over busybox) against Debian's dnsmasq at the far end of a
// veth in a network namespace of its own; the others replace the device's
// /sbin/udhcpc by a scenario client that prints the lines the test writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boardinfo.h"
#include "calllog.h"
#include "dhcpc_orch.h"
#include "gw/oui.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "payload_hex.h"
#include "gw/testkill.h"

namespace {

using Words = std::vector<std::string>;

std::string Settings(const std::string &name, const std::string &leaves) {
  return "<" + name + "><settings>" + leaves + "</settings></" + name + ">";
}

// Prints the files var/udhcpc/<iface>.0, .1, ... in turn as they appear;
// ends at once when var/udhcpc/<iface>.exit exists. It looks every 50 ms
// for as long as the test runs, so its pause starts no process: a read
// that times out on a FIFO nobody writes to (sleep if there is none).
const char kScenarioClient[] =
    "#!/bin/bash\n"
    "IF=$4\n"
    "d=$GW_ROOT/var/udhcpc\n"
    "[ -e \"$d/$IF.exit\" ] && exit 1\n"
    "t=$d/.pause.$$\n"
    "mkfifo \"$t\" 2>/dev/null && exec 3<>\"$t\"; rm -f \"$t\"\n"
    "pause() { read -r -t 0.05 -u 3 _ 2>/dev/null; [ $? -gt 128 ] || sleep 0.05; }\n"
    "n=0\n"
    "while :; do\n"
    "  f=$d/$IF.$n\n"
    "  while [ ! -e \"$f\" ]; do pause; done\n"
    "  cat \"$f\"\n"
    "  n=$((n+1))\n"
    "done\n";

class Gateway {
 public:
  // scenario: the device's /sbin/udhcpc is the scenario client. pc: the
  // process controller starts with orch.
  Gateway(const std::string &instances, bool scenario, bool pc = true) {
    if (!root_.Made()) return;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << logger << "<dhcpc>" << instances << "</dhcpc></config>\n";
    if (scenario) {
      mkdir((root_.Root() + "/var/udhcpc").c_str(), 0755);
      std::string client = root_.Root() + "/sbin/udhcpc";
      unlink(client.c_str());
      std::ofstream(client) << kScenarioClient;
      chmod(client.c_str(), 0755);
    }
    ready_ = (!pc || root_.StartPc()) && root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(5000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  std::string Query(const std::string &key) {
    Answer a = Req({Q(key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  bool WaitQuery(const std::string &key, const std::string &want, int ms = 10000) {
    return gw::WaitUntil([&] { return Query(key) == want; }, ms, 50);
  }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  int Up(const std::string &inst, const char *ifname, uint32_t wan = 0) {
    return Send("type=EVT_IFACE_UP from=lower-0 to=" + inst + " data=" + Hex(Iface(ifname, wan)));
  }
  void Subscribe(const std::string &inst) {
    for (const char *t : {"EVT_IFACE_UP", "EVT_IFACE_DOWN", "EVT_IP_ASSIGNED", "EVT_IP_RELEASED",
                          "EVT_DHCP_ENVIRONMENT_CHANGED", "137"})
      ASSERT_EQ(Cmd("probe-0:subscribe", std::string("type=") + t + " from=" + inst), 0);
  }
  // The recorded events of a type sent by a generator, in order.
  std::vector<std::string> Events(const std::string &type, const std::string &gen) {
    std::vector<std::string> out;
    for (auto &kv : Req({Q("probe-0:events")}).items)
      if (kv.second.rfind("type=" + type + " generator=" + gen + " ", 0) == 0) out.push_back(kv.second);
    return out;
  }
  std::vector<std::string> WaitEvents(const std::string &type, const std::string &gen, size_t n, int ms = 15000) {
    std::vector<std::string> got;
    gw::WaitUntil([&] { return (got = Events(type, gen)).size() >= n; }, ms, 50);
    return got;
  }
  std::vector<gw::LoggedCall> Pc(const std::string &kind, const std::string &inst) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log")))
      if (l.argv.size() > 2 && l.argv[0] == kind && l.argv[1] == inst) out.push_back(l);
    return out;
  }
  std::vector<gw::LoggedCall> WaitPc(const std::string &kind, const std::string &inst, size_t n, int ms = 10000) {
    std::vector<gw::LoggedCall> got;
    gw::WaitUntil([&] { return (got = Pc(kind, inst)).size() >= n; }, ms, 50);
    return got;
  }
  // The scenario client of an interface prints this as its next lines.
  void Lines(const std::string &ifname, const std::string &text) {
    std::string dir = root_.Root() + "/var/udhcpc/";
    int &n = next_[ifname];
    std::string tmp = dir + "tmp." + ifname;
    std::ofstream(tmp) << text;
    std::rename(tmp.c_str(), (dir + ifname + "." + std::to_string(n++)).c_str());
  }
  std::string Sh(const std::string &line) { return box().Run({"sh", "-c", line}).out; }
  size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }
  // A veth in the box, both ends up.
  bool Wire(const std::string &ifname) {
    return box().Run({"ip", "link", "add", ifname, "type", "veth", "peer", "name", ifname + "p"}).status == 0 &&
           box().Run({"ip", "link", "set", ifname, "up"}).status == 0 &&
           box().Run({"ip", "link", "set", ifname + "p", "up"}).status == 0;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
  std::map<std::string, int> next_;
};

std::string IpHex(const char *ifname, const char *ip, const char *mask, const char *gw, const char *dns1,
                  const char *dns2, uint32_t origin) {
  IpInfo_s r;
  std::memset(&r, 0, sizeof r);
  PayloadSetText(r.ifname, sizeof r.ifname, ifname);
  PayloadSetText(r.ip, sizeof r.ip, ip);
  PayloadSetText(r.netmask, sizeof r.netmask, mask);
  PayloadSetText(r.gateway, sizeof r.gateway, gw);
  PayloadSetText(r.dns1, sizeof r.dns1, dns1);
  PayloadSetText(r.dns2, sizeof r.dns2, dns2);
  r.origin = origin;
  return Hex(r);
}

std::string Data(const std::string &event) { return event.substr(event.find(" data=") + 6); }

TEST(Dhcpc, LeaseFromDnsmasqThroughTheRealClient) {
  Gateway g(Settings("dhcpc-0", "<ifinst></ifinst>"), false);
  ASSERT_TRUE(g.ready());
  gw::NsBox &box = g.box();
  // The provider: a network namespace of its own inside the box.
  pid_t isp = box.Spawn({"unshare", "-n", "sleep", "600"});
  ASSERT_GT(isp, 0);
  const std::string inner = std::to_string(gw::NsBox::InnerPid(isp));
  const std::string box_net = g.Sh("readlink /proc/self/ns/net");
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Sh("readlink /proc/" + inner + "/ns/net") != box_net; }, 5000, 20));
  auto in_isp = [&](Words argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", inner, "-n"});
    return argv;
  };
  ASSERT_EQ(box.Run({"ip", "link", "add", "nas0", "type", "veth", "peer", "name", "far-nas0"}).status, 0);
  ASSERT_EQ(box.Run({"ip", "link", "set", "far-nas0", "netns", inner}).status, 0);
  ASSERT_EQ(box.Run({"ip", "link", "set", "nas0", "up"}).status, 0);
  ASSERT_EQ(box.Run(in_isp({"ip", "link", "set", "far-nas0", "up"})).status, 0);
  ASSERT_EQ(box.Run(in_isp({"ip", "addr", "add", "10.0.0.1/24", "dev", "far-nas0"})).status, 0);
  const std::string cap = g.root().Root() + "/tmp/dhcp.pcapng";
  pid_t dump = box.Spawn(in_isp({"dumpcap", "-q", "-i", "far-nas0", "-f", "udp port 67", "-w", cap}));
  ASSERT_GT(dump, 0);
  pid_t dnsmasq = box.Spawn(in_isp(
      {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "--leasefile-ro", "--port=0",
       "--interface=far-nas0", "--dhcp-range=10.0.0.50,10.0.0.99,255.255.255.0,1h", "--dhcp-option=3,10.0.0.1",
       "--dhcp-option=6,10.0.0.53,10.0.0.54", "--dhcp-option=121,192.168.5.0/24,10.0.0.1",
       "--dhcp-option=vi-encap:3561,4,ABCDEF", "--dhcp-option=vi-encap:3561,5,SRV123",
       "--dhcp-option=vi-encap:3561,6,SrvClass", "--log-dhcp",
       "--log-facility=" + g.root().Root() + "/var/log/dnsmasq.log"}));
  ASSERT_GT(dnsmasq, 0);
  struct stat st;
  ASSERT_TRUE(gw::WaitUntil([&] { return stat(cap.c_str(), &st) == 0 && st.st_size > 0; }, 10000, 20));

  g.Subscribe("dhcpc-0");
  EXPECT_EQ(g.Query("dhcpc-0:lastConnectionError"), "ERROR_NO_CARRIER");
  EXPECT_EQ(g.Query("dhcpc-0:localip"), "-");
  ASSERT_EQ(g.Up("dhcpc-0", "nas0", 1), 0);
  EXPECT_TRUE(g.WaitQuery("dhcpc-0:lastConnectionError", "ERROR_USER_DISCONNECT"));
  ASSERT_EQ(g.Cmd("dhcpc-0:renew"), 0);  // at once, not 20 s after the interface

  auto recs = g.WaitPc("record", "dhcpc-0", 1);
  ASSERT_EQ(recs.size(), 1u);
  Words args;
  std::string flags, path, patterns;
  for (size_t i = 3; i < recs[0].argv.size(); i++) {
    const std::string &f = recs[0].argv[i];
    if (f.rfind("arg=", 0) == 0) args.push_back(f.substr(4));
    if (f.rfind("flags=", 0) == 0) flags = f.substr(6);
    if (f.rfind("path=", 0) == 0) path = f.substr(5);
    if (f.rfind("pattern=", 0) == 0) patterns += (patterns.empty() ? "" : " ") + f.substr(8, f.find('=', 8) - 8);
  }
  // The host name conn-0 set: this box has no UTS namespace of its own, so
  // it lives under the root.
  std::string host = g.root().Read("/var/hostname");
  EXPECT_EQ(args, (Words{"-V", BSD_PRODUCT_NAME_DEFAULT, "-i", "nas0", "-f", "-h", host, "-NQM8163000001", "-LQor8163",
                         std::string("-M") + GW_MANUFACTURER_OUI, "-K3561"}));
  EXPECT_EQ(recs[0].argv[2], "udhcpc");
  EXPECT_EQ(flags, "5");
  EXPECT_EQ(path, "/sbin/udhcpc");
  EXPECT_EQ(patterns, "ip netmask default_gw opt121 opt33 opt249 dns1 dns2 prodclass serialnum manufoui");

  ASSERT_TRUE(gw::WaitUntil([&] { return g.Query("dhcpc-0:localip") != "-"; }, 20000, 50))
      << g.root().Read("/var/log/dnsmasq.log") << g.root().Out();
  const std::string ip = g.Query("dhcpc-0:localip");
  EXPECT_EQ(ip.rfind("10.0.0.", 0), 0u) << ip;
  EXPECT_TRUE(g.WaitQuery("dhcpc-0:netmask", "255.255.255.0"));
  EXPECT_TRUE(g.WaitQuery("dhcpc-0:remoteip", "10.0.0.1"));
  auto assigned = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-0", 1);
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(Data(assigned[0]), IpHex("nas0", ip.c_str(), "255.255.255.0", "10.0.0.1", "10.0.0.53", "10.0.0.54", 2));
  EXPECT_NE(g.Sh("ip -4 -o addr show nas0").find("inet " + ip + "/24"), std::string::npos);
  EXPECT_EQ(g.Query("dhcpc-0:lastConnectionError"), "ERROR_NONE");
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Sh("ip route").find("192.168.5.0/24 via 10.0.0.1 dev nas0") !=
                                         std::string::npos; }, 15000, 50));
  auto env = g.WaitEvents("EVT_DHCP_ENVIRONMENT_CHANGED", "dhcpc-0", 1);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_NE(env[0].find(" size=100 "), std::string::npos) << env[0];
  auto identity = g.WaitEvents("137", "dhcpc-0", 1);
  ASSERT_EQ(identity.size(), 1u);
  DhcpOpt125_s want;
  std::memset(&want, 0, sizeof want);
  PayloadSetText(want.product_class, sizeof want.product_class, "SrvClass");
  PayloadSetText(want.serial_number, sizeof want.serial_number, "SRV123");
  PayloadSetText(want.oui, sizeof want.oui, "ABCDEF");
  EXPECT_EQ(Data(identity[0]), Hex(want));

  // What the client sent, as tshark decodes it (the OUI text read as a
  // hexadecimal number).
  gw::SignalChild(dump, SIGTERM);
  waitpid(dump, nullptr, 0);
  gw::NsResult t = box.Run({"tshark", "-r", cap, "-Y", "dhcp.option.dhcp == 3", "-T", "fields", "-E",
                            "separator=|", "-e", "dhcp.option.vendor_class_id", "-e", "dhcp.option.hostname", "-e",
                            "dhcp.option.vi.enterprise", "-e", "dhcp.option.vi.tr111.device_manufacturer_oui", "-e",
                            "dhcp.option.vi.tr111.device_serial_number", "-e",
                            "dhcp.option.vi.tr111.device_product_class"},
                           gw::Scaled(120000));  // tshark's start alone took over 30 s on a busy machine
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
            BSD_PRODUCT_NAME_DEFAULT "|" + host + "|3561|" + std::to_string(std::strtoul(GW_MANUFACTURER_OUI, nullptr, 16)) +
                "|QM8163000001|Qor8163")
      << t.out;

  // release: the client ends and no learned route stays.
  ASSERT_EQ(g.Cmd("dhcpc-0:release"), 0);
  EXPECT_EQ(g.WaitPc("end", "dhcpc-0", 1).size(), 1u);
  EXPECT_EQ(g.Sh("ip route").find("192.168.5.0/24"), std::string::npos);
  EXPECT_EQ(g.Query("dhcpc-0:localip"), "-");
  gw::SignalChild(dnsmasq, SIGTERM);
  gw::SignalChild(isp, SIGTERM);
  waitpid(dnsmasq, nullptr, 0);
  waitpid(isp, nullptr, 0);
}

// One token of a route option, checked by the parser itself.
TEST(DhcpcRoute, TokensAreCheckedWhole) {
  const struct {
    const char *token;
    int rc;
    const char *dest, *gw;
    uint32_t prefix;
  } cases[] = {
      {"10.0.0.1-192.168.5.0/24", 0, "192.168.5.0", "10.0.0.1", 24},
      {"10.0.0.1-172.16.0.9", 0, "172.16.0.9", "10.0.0.1", 32},
      {"10.0.0.1-0.0.0.0/0", 0, "0.0.0.0", "10.0.0.1", 0},
      {"10.0.0.1-10.7.0.1/32", 0, "10.7.0.1", "10.0.0.1", 32},
      {"10.0.0.1-10.7.0.1/33", -1, "", "", 99},
      {"10.0.0.1-10.7.0.1/40", -1, "", "", 99},
      {"10.0.0.1-10.7.0.1/", -1, "", "", 99},
      {"10.0.0.1-10.7.0.1/-1", -1, "", "", 99},
      {"10.0.0.1-10.7.0.1/2x", -1, "", "", 99},
      {"10.0.0.1 10.7.0.1", -1, "", "", 99},
      {"10.0.0.1-10.7.0", -1, "", "", 99},
      {"10.0.0.1-10.7.0.1;x", -1, "", "", 99},
  };
  for (const auto &c : cases) {
    char dest[32] = "", gw[32] = "";
    uint32_t prefix = 99;
    EXPECT_EQ(DhcpcParseRoute(c.token, dest, gw, &prefix), c.rc) << c.token;
    EXPECT_STREQ(dest, c.dest) << c.token;
    EXPECT_STREQ(gw, c.gw) << c.token;
    EXPECT_EQ(prefix, c.prefix) << c.token;
  }
}

TEST(Dhcpc, ReportsRoutesAndIdentity) {
  Gateway g(Settings("dhcpc-1", "<ifinst/>") + Settings("dhcpc-2", "") + Settings("dhcpc-3", "") +
                Settings("dhcpc-4", ""),
            true);
  ASSERT_TRUE(g.ready());
  for (const char *w : {"sc1", "sc2", "sc3"}) ASSERT_TRUE(g.Wire(w));
  ASSERT_EQ(g.box().Run({"ip", "link", "add", "br9", "type", "bridge"}).status, 0);
  ASSERT_EQ(g.box().Run({"ip", "link", "set", "br9", "up"}).status, 0);
  for (const char *i : {"dhcpc-1", "dhcpc-2", "dhcpc-3", "dhcpc-4"}) g.Subscribe(i);
  ASSERT_EQ(g.Up("dhcpc-1", "sc1"), 0);
  ASSERT_EQ(g.Up("dhcpc-2", "sc2"), 0);
  ASSERT_EQ(g.Up("dhcpc-3", "sc3"), 0);
  ASSERT_EQ(g.Up("dhcpc-4", "br9"), 0);
  // The probe's events may still be on their way: a renew before its
  // interface arrived would leave the start to the 20 s timer.
  for (std::string i : {"dhcpc-1", "dhcpc-2", "dhcpc-3", "dhcpc-4"})
    ASSERT_TRUE(g.WaitQuery(i + ":lastConnectionError", "ERROR_USER_DISCONNECT")) << i;
  for (const char *i : {"dhcpc-1", "dhcpc-2", "dhcpc-3", "dhcpc-4"}) ASSERT_EQ(g.Cmd(std::string(i) + ":renew"), 0);
  for (const char *i : {"dhcpc-1", "dhcpc-2", "dhcpc-3", "dhcpc-4"}) ASSERT_EQ(g.WaitPc("start", i, 1).size(), 1u);

  // A lease: configured and announced after the netmask line.
  g.Lines("sc1", "ip: 10.0.0.5\nnetmask: 255.255.255.0\ndefault gateway: 10.0.0.1\ndns1: 10.0.0.53\n");
  auto a = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-1", 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Data(a[0]), IpHex("sc1", "10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.53", "", 2));
  EXPECT_NE(g.Sh("ip -4 -o addr show sc1").find("inet 10.0.0.5/24"), std::string::npos);
  const size_t ifconfigs = g.Count(g.root().Out(), ": ifconfig sc1 ");
  EXPECT_EQ(ifconfigs, 1u);

  // The same lease again: nothing configured or announced. Two option
  // lines: one pass of route adds, one announcement, after the second.
  const std::string dir = g.root().Root() + "/tmp";
  g.Lines("sc1", "ip: 10.0.0.5\nnetmask: 255.255.255.0\ndefault gateway: 10.0.0.1\ndns1: 10.0.0.53\n"
                 "opt121: 10.0.0.1-192.168.5.0/24,10.0.0.1-172.16.0.9\n"
                 "opt33: 10.0.0.1-1.2.3.4;touch " + dir + "/x,$(touch " + dir + "/y),10.0.0.1-10.7.0.1/40\n"
                 "opt249: 10.0.0.1-192.168.7.0/24\r\n");
  auto env = g.WaitEvents("EVT_DHCP_ENVIRONMENT_CHANGED", "dhcpc-1", 1);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_NE(env[0].find(" size=300 "), std::string::npos) << env[0];
  std::string routes = g.Sh("ip route");
  EXPECT_NE(routes.find("192.168.5.0/24 via 10.0.0.1 dev sc1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("172.16.0.9 via 10.0.0.1 dev sc1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.7.0/24 via 10.0.0.1 dev sc1"), std::string::npos) << routes;
  std::string out = g.root().Out();
  EXPECT_EQ(g.Count(out, ": route add -net 192.168.5.0/24 gw 10.0.0.1 dev sc1 "), 1u);
  EXPECT_EQ(g.Count(out, ": route add 172.16.0.9 gw 10.0.0.1 dev sc1 "), 1u);
  EXPECT_EQ(g.Count(out, ": ifconfig sc1 "), ifconfigs);
  EXPECT_EQ(g.Events("EVT_IP_ASSIGNED", "dhcpc-1").size(), 1u);
  EXPECT_NE(access((dir + "/x").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/y").c_str(), F_OK), 0);

  // An empty value drops that option's routes.
  g.Lines("sc1", "opt249: \n");
  env = g.WaitEvents("EVT_DHCP_ENVIRONMENT_CHANGED", "dhcpc-1", 2);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_NE(env[1].find(" size=200 "), std::string::npos) << env[1];
  EXPECT_EQ(g.Sh("ip route").find("192.168.7.0/24"), std::string::npos);

  // Identity: only the product class starts the announcement.
  g.Lines("sc1", "serialnumber: GW-SERIAL\nmanufactoui: 0A0B0C\nproductclass: GwClass\n");
  auto id = g.WaitEvents("137", "dhcpc-1", 1);
  ASSERT_EQ(id.size(), 1u);
  DhcpOpt125_s want;
  std::memset(&want, 0, sizeof want);
  PayloadSetText(want.product_class, sizeof want.product_class, "GwClass");
  PayloadSetText(want.serial_number, sizeof want.serial_number, "GW-SERIAL");
  PayloadSetText(want.oui, sizeof want.oui, "0A0B0C");
  EXPECT_EQ(Data(id[0]), Hex(want));

  // A renewal of the same address with another router and DNS servers: the
  // lease is announced again (nothing withdrawn). One without the second
  // DNS server (the client prints no line for it) is announced without it;
  // the same renewal once more announces nothing (the option line after it
  // shows it was read).
  const std::string renewed = "ip: 10.0.0.5\nnetmask: 255.255.255.0\ndefault gateway: 10.0.0.2\ndns1: 10.0.0.54\n";
  g.Lines("sc1", renewed + "dns2: 10.0.0.55\n");
  a = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-1", 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(Data(a[1]), IpHex("sc1", "10.0.0.5", "255.255.255.0", "10.0.0.2", "10.0.0.54", "10.0.0.55", 2));
  EXPECT_TRUE(g.Events("EVT_IP_RELEASED", "dhcpc-1").empty());
  EXPECT_TRUE(g.WaitQuery("dhcpc-1:remoteip", "10.0.0.2"));
  g.Lines("sc1", renewed);
  a = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-1", 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(Data(a[2]), IpHex("sc1", "10.0.0.5", "255.255.255.0", "10.0.0.2", "10.0.0.54", "", 2));
  g.Lines("sc1", renewed + "opt249: 10.0.0.2-192.168.8.0/24\n");
  ASSERT_EQ(g.WaitEvents("EVT_DHCP_ENVIRONMENT_CHANGED", "dhcpc-1", 3).size(), 3u);
  EXPECT_EQ(g.Events("EVT_IP_ASSIGNED", "dhcpc-1").size(), 3u);
  EXPECT_EQ(g.Events("EVT_IFACE_UP", "dhcpc-1").size(), 3u);
  EXPECT_TRUE(g.Events("EVT_IP_RELEASED", "dhcpc-1").empty());

  // A new address: the old one withdrawn at once (its routes deleted), the
  // new one announced after its netmask.
  g.Lines("sc1", "ip: 10.0.0.6\n");
  auto down = g.WaitEvents("EVT_IP_RELEASED", "dhcpc-1", 1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(Data(down[0]), IpHex("sc1", "10.0.0.5", "255.255.255.0", "10.0.0.2", "10.0.0.54", "", 2));
  EXPECT_EQ(g.Events("EVT_IFACE_DOWN", "dhcpc-1").size(), 1u);
  EXPECT_EQ(g.Sh("ip route").find("192.168.5.0/24"), std::string::npos);
  EXPECT_EQ(g.Sh("ip route").find("192.168.8.0/24"), std::string::npos);
  g.Lines("sc1", "netmask: 255.255.0.0\n");
  a = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-1", 4);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(Data(a[3]), IpHex("sc1", "10.0.0.6", "255.255.0.0", "", "", "", 2));

  // Two instances renewing at once each keep their own lease.
  g.Lines("sc2", "ip: 10.2.0.5\n");
  g.Lines("sc3", "ip: 10.3.0.5\n");
  g.Lines("sc2", "netmask: 255.255.255.0\n");
  g.Lines("sc3", "netmask: 255.255.255.0\n");
  EXPECT_EQ(g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-2", 1).size(), 1u);
  EXPECT_EQ(g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-3", 1).size(), 1u);
  EXPECT_NE(g.Sh("ip -4 -o addr show sc2").find("inet 10.2.0.5/24"), std::string::npos);
  EXPECT_NE(g.Sh("ip -4 -o addr show sc3").find("inet 10.3.0.5/24"), std::string::npos);

  // A bridge: the fallback address until a lease, then the lease with the
  // default route and the three directed announcements.
  auto fb = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-4", 1);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(Data(fb[0]), IpHex("br9", "192.168.2.254", "255.255.255.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", 2));
  EXPECT_NE(g.Sh("ip -4 -o addr show br9").find("inet 192.168.2.254/"), std::string::npos);
  g.Lines("br9", "ip: 10.9.0.5\nnetmask: 255.255.255.0\ndefault gateway: 10.9.0.1\n");
  fb = g.WaitEvents("EVT_IP_ASSIGNED", "dhcpc-4", 2);
  ASSERT_EQ(fb.size(), 2u);
  const std::string lease = IpHex("br9", "10.9.0.5", "255.255.255.0", "10.9.0.1", "", "", 2);
  EXPECT_EQ(Data(fb[1]), lease);
  auto rel = g.Events("EVT_IP_RELEASED", "dhcpc-4");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(Data(rel[0]), IpHex("br9", "192.168.2.254", "255.255.255.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", 3));
  EXPECT_NE(g.Sh("ip route show default").find("default via 10.9.0.1 dev br9"), std::string::npos);
  std::vector<std::string> tap;
  gw::WaitUntil([&] {
    tap.clear();
    for (auto &kv : g.Req({Q("probe-0:tap")}).items)
      if (kv.second.find("EVT_DEFAULT_GW_ASSIGNED") != std::string::npos) tap.push_back(kv.second);
    return tap.size() >= 3;
  }, 5000, 50);
  ASSERT_EQ(tap.size(), 3u);
  const char *order[] = {"resolver-0", "tr069-0", "sntp-0"};
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(tap[i].find("destination=" + std::string(order[i]) + " "), std::string::npos) << tap[i];
    EXPECT_EQ(Data(tap[i]), lease);
  }

  // release: the client ends, routes and lease go.
  ASSERT_EQ(g.Cmd("dhcpc-1:release"), 0);
  EXPECT_EQ(g.WaitPc("end", "dhcpc-1", 1).size(), 1u);
  EXPECT_EQ(g.Query("dhcpc-1:lastConnectionError"), "ERROR_USER_DISCONNECT");
  EXPECT_EQ(g.Query("dhcpc-1:localip"), "-");
}

// A start the process controller refused leaves the client stopped and is
// tried again from the retry timer.
TEST(Dhcpc, RefusedStartIsRetried) {
  Gateway g(Settings("dhcpc-6", ""), true, false);
  ASSERT_TRUE(g.ready());
  ASSERT_TRUE(g.Wire("sc6"));
  ASSERT_EQ(g.Up("dhcpc-6", "sc6"), 0);
  ASSERT_EQ(g.Cmd("dhcpc-6:renew"), 0);  // answered after the refused start
  auto refused = std::chrono::steady_clock::now();
  ASSERT_TRUE(g.root().StartPc());
  // The retries back off from 2 s, doubling: the next one comes at most as
  // long after the controller's start as the controller took to start. The
  // interface's EVT_IFACE_UP may reach dhcpc after the renew, and then the
  // retry is its 20 s restart instead.
  int took = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - refused).count());
  EXPECT_EQ(g.WaitPc("start", "dhcpc-6", 1, 25000 + 2 * took).size(), 1u) << g.root().Out();
  ASSERT_EQ(g.Cmd("dhcpc-6:release"), 0);
}

TEST(Dhcpc, ClientThatEndsAtOnceBacksOff) {
  Gateway g(Settings("dhcpc-5", ""), true);
  ASSERT_TRUE(g.ready());
  ASSERT_TRUE(g.Wire("sc5"));
  std::ofstream(g.root().Root() + "/var/udhcpc/sc5.exit") << "";
  ASSERT_EQ(g.Up("dhcpc-5", "sc5"), 0);
  ASSERT_EQ(g.Cmd("dhcpc-5:renew"), 0);
  auto starts = g.WaitPc("start", "dhcpc-5", 4, 40000);
  ASSERT_EQ(starts.size(), 4u);
  // 2 s, 4 s, 8 s between the starts (timers count whole seconds).
  EXPECT_GE(starts[1].time - starts[0].time, 1.0);
  EXPECT_GE(starts[2].time - starts[1].time, 3.0);
  EXPECT_GE(starts[3].time - starts[2].time, 7.0);
  EXPECT_EQ(g.Query("dhcpc-5:lastConnectionError"), "ERROR_USER_DISCONNECT");
  // release stops the retries.
  ASSERT_EQ(g.Cmd("dhcpc-5:release"), 0);
}

}  // namespace
