// The LAN's DHCP and DNS services from outside: orch-probe and the stand-in
// process controller in a namespace box, the real dnsmasq (through the
// device's wrapper) serving a LAN host joined by a veth, which takes its
// lease with busybox udhcpc and asks the DNS proxy with busybox nslookup;
// an upstream dnsmasq in a provider namespace answers beyond the WAN. The
// LAN entity's and the WAN's events come from the probe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "dhcps_orch.h"
#include "gw/oui.h"
#include "gw/testtime.h"
#include "lan_gateway.h"
#include "netpayload.h"

namespace {

using Words = std::vector<std::string>;
using lantest::Hex;

const char kTimerScale[] = "10";

const char kConfig[] =
    "<dhcps>"
    "<dhcps-0><settings><name>LAN</name><enabled>1</enabled><iface>lan-0</iface>"
    "<startip>192.168.1.2</startip><endip>192.168.1.254</endip><subnet>255.255.255.0</subnet>"
    "<gw>192.168.1.1</gw><dns>192.168.1.1</dns><leasetime>86400</leasetime>"
    "<options><option id=\"42\"><name>ntp</name><value>192.168.1.1</value></option></options>"
    "<clients><client><hostname>fixed</hostname><mac>02:00:00:00:51:01</mac><ip>192.168.1.77</ip></client>"
    "<client><hostname>broken</hostname><mac>02:00:00:00:51</mac><ip>192.168.1.78</ip></client>"
    "</clients></settings></dhcps-0>"
    "<dhcps-1><settings><enabled>1</enabled><iface>lan-1</iface>"
    "<startip>192.168.2.2</startip><endip>192.168.2.9</endip><subnet>255.255.255.0</subnet>"
    "<gw>192.168.2.1</gw><dns>192.168.2.1</dns><leasetime>3600</leasetime>"
    "<options><option id=\"0\"><name>x</name><value>1</value></option>"
    "<option id=\"44\"><name>y</name><value>192.168.2.1</value></option></options><clients/></settings></dhcps-1>"
    // Stored by an earlier release: a range outside its router's subnet.
    "<dhcps-2><settings><enabled>1</enabled><iface>lan-2</iface>"
    "<startip>192.168.3.2</startip><endip>192.168.3.9</endip><subnet>255.255.255.0</subnet>"
    "<gw>10.1.1.1</gw><dns>10.1.1.1</dns><leasetime>3600</leasetime><options/><clients/></settings></dhcps-2>"
    "</dhcps>"
    "<dnsmasq_dhcps><dnsmasq_dhcps-0/></dnsmasq_dhcps>"
    "<resolver><resolver-0><settings><useISPDNS>1</useISPDNS><nameserver1/><nameserver2/><nameserver3/>"
    "<public_dns>9.9.9.9</public_dns></settings></resolver-0></resolver>"
    "<dhcprelay><dhcprelay-0><settings><state>1</state><connection_lan>lan-0</connection_lan>"
    "<connection_wan>wan-0</connection_wan><server_ip>10.0.0.1</server_ip></settings></dhcprelay-0>"
    "<dhcprelay-1><settings><state>1</state><connection_lan>lan-1</connection_lan>"
    "<connection_wan>wan-0</connection_wan><server_ip>10.9.0.53 -x</server_ip></settings></dhcprelay-1>"
    "<dhcprelay-3><settings><state>0</state></settings></dhcprelay-3></dhcprelay>";

// The LAN host's udhcpc script: one line per lease.
const char kLeaseScript[] =
    "#!/bin/sh\n"
    "[ \"$1\" = bound ] && echo \"lease $ip $subnet $router $dns\"\n"
    "exit 0\n";

// Each case has a gateway of its own, made at its first use and ended with
// the case, so that every case passes alone and in any order.
lantest::Gateway *g_gateway = nullptr;
struct EndGatewayWithCase : ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &) override {
    delete g_gateway;
    g_gateway = nullptr;
  }
};
const bool g_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndGatewayWithCase);
  return true;
}();

lantest::Gateway &Gw() {
  if (!g_gateway) g_gateway = [] {
    setenv("ORCH_TIMER_SCALE", kTimerScale, 1);
    // dhcps-1 holds 21 options, as an earlier release may have stored
    // them (its first, code 0, ends the list dnsmasq is given).
    std::string config = kConfig, stored;
    for (int id = 150; id < 169; id++)
      stored += "<option id=\"" + std::to_string(id) + "\"><name>n</name><value>v</value></option>";
    config.insert(config.find("</options><clients/></settings></dhcps-1>"), stored);
    auto *gw = new lantest::Gateway(config, "",
                                    {{"ip", "link", "add", "br0.1", "type", "bridge"},
                                     {"ip", "addr", "add", "192.168.1.1/24", "dev", "br0.1"},
                                     {"ip", "link", "set", "br0.1", "up"},
                                     {"ip", "link", "add", "br0.2", "type", "bridge"},
                                     {"ip", "link", "set", "br0.2", "up"}},
                                    true, {"lanhost", "isp"});
    if (!gw->ready()) return gw;
    gw::NsBox &box = gw->box();
    box.Veth("lan0", "lanhost", "eth0");
    box.Run({"ip", "link", "set", "lan0", "master", "br0.1"});
    box.Veth("wan0", "isp", "eth0");
    box.Run({"ip", "addr", "add", "10.9.0.1/24", "dev", "wan0"});
    box.Run({"ip", "addr", "add", "10.9.0.53/24", "dev", "eth0"}, 10000, "isp");
    box.Run({"ip", "route", "add", "192.168.1.0/24", "via", "10.9.0.1"}, 10000, "isp");
    std::string script = gw->root().Root() + "/tmp/lease.sh";
    std::ofstream(script) << kLeaseScript;
    chmod(script.c_str(), 0755);
    for (const char *t : {"EVT_DHCPS_LEASES_CHANGED", "EVT_INST_STOPPED"}) gw->Cmd("probe-0:subscribe", std::string("type=") + t);
    return gw;
  }();
  return *g_gateway;
}

std::string IpHex(const char *ifname, const char *ip, const char *dns1 = "", const char *dns2 = "") {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, "255.255.255.0", "", dns1, dns2, 0);
  return Hex(r);
}

std::vector<Words> Starts(const std::string &inst, std::vector<double> *times = nullptr) {
  return Gw().PcStarts(inst, times);
}

std::vector<Words> WaitStarts(const std::string &inst, size_t n, int ms = 15000) {
  std::vector<Words> got;
  gw::WaitUntil([&] { return (got = Starts(inst)).size() >= n; }, ms, 50);
  return got;
}

std::string LastRecord(const std::string &inst) { return Gw().PcLastStart(inst); }

size_t Ends(const std::string &inst) { return Gw().PcEnds(inst); }

// A lease for the LAN host: "lease IP MASK ROUTER DNS", or what went wrong.
std::string Lease(const std::vector<std::string> &extra = {}) {
  Words argv = {"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "8", "-T", "1",
                "-s", Gw().root().Root() + "/tmp/lease.sh"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  gw::NsResult r = Gw().box().Run(argv, gw::Scaled(30000), "lanhost");
  size_t at = r.out.find("lease ");
  return at == std::string::npos ? "none: " + r.out + r.err : r.out.substr(at, r.out.find('\n', at) - at);
}

std::string Lookup(const std::string &name) {
  return Gw().box().Run({"busybox", "nslookup", name, "192.168.1.1"}, gw::Scaled(20000), "lanhost").out;
}

// The proxy's answer to one question of a type, as "RCODE ANSWERS", asked by
// a LAN host over UDP; "timeout" when none came within 5 s.
std::string Ask(const std::string &name, const std::string &type) {
  std::string out = Gw().box()
                        .Run({"/usr/bin/python3", GW_SOURCE_DIR "/orch/lan/tests/dns_query.py", "192.168.1.1", name,
                              type, "5"},
                             gw::Scaled(20000), "lanhost")
                        .out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, std::string> Items(const Answer &a) {
  std::map<std::string, std::string> m;
  for (auto &kv : a.items) m[kv.first] = kv.second;
  return m;
}

std::string Conf() { return Gw().root().Read("/var/dnsmasq_dhcps.conf"); }

// The provider's dnsmasq: names of example.test, and leases from
// 192.168.1.100-150 for the relay.
pid_t Upstream() {
  lantest::Gateway &g = Gw();
  return g.box().Spawn({"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-h", "--no-resolv",
                        "--address=/example.test/10.9.9.9", "--listen-address=10.9.0.53", "--bind-interfaces",
                        "--dhcp-range=192.168.1.100,192.168.1.150,255.255.255.0,1h",
                        "--dhcp-leasefile=" + g.root().Root() + "/tmp/isp.leases",
                        "--log-facility=" + g.root().Root() + "/tmp/isp-dnsmasq.log"},
                       {}, "isp");
}

// lan-0's address told, as the LAN entity does at its start: dhcps-0's pool
// reaches dnsmasq (and the resolver its captive mode); with a lease, the LAN
// host holds one.
void Served(bool lease = false) {
  lantest::Gateway &g = Gw();
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  ASSERT_GE(WaitStarts("dnsmasq_dhcps-0", 1).size(), 1u);
  if (lease) {
    ASSERT_EQ(Lease().rfind("lease 192.168.1.", 0), 0u);
  }
}

TEST(Dhcps, PoolsReachDnsmasqAndAHostGetsALease) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  auto starts = WaitStarts("dnsmasq_dhcps-0", 1);
  ASSERT_EQ(starts.size(), 1u) << g.root().Out();
  EXPECT_EQ(starts[0], (Words{"-d", "-k", "-p", "0", "-C", "/var/dnsmasq_dhcps.conf"}));
  const std::string rec = LastRecord("dnsmasq_dhcps-0");
  EXPECT_NE(rec.find("|dnsmasq_dhcps|start|"), std::string::npos) << rec;
  EXPECT_NE(rec.find("|flags=5|"), std::string::npos) << rec;
  EXPECT_NE(rec.find("|path=/usr/bin/dnsmasq|"), std::string::npos) << rec;

  const std::string conf = Conf();
  const std::string header = g.box().Run({"sh", "-c", "printf 'filterwin2k\\nuser=root\\ngroup=root\\n"
                                                      "dhcp-authoritative\\ndhcp-option=19,0\\ndhcp-option=45,0.0.0.0\\n"
                                                      "dhcp-option=46,8\\ndhcp-option=47\\n\\n'"}).out;
  ASSERT_EQ(header.size(), 125u);
  EXPECT_EQ(conf.substr(0, 125), header);
  EXPECT_EQ(conf.substr(125),
            "dhcp-range=vlan1,192.168.1.2,192.168.1.254,255.255.255.0,86400s\n"
            "dhcp-option=vlan1,6,192.168.1.1\ndhcp-option=vlan1,3,192.168.1.1\ndhcp-option=vlan1,42,192.168.1.1\n\n"
            "dhcp-host=02:00:00:00:51:01,192.168.1.77\n"
            "\ndhcp-host=00:1A:2B:3C:4D:50,192.168.1.1\n\n"
            "dhcp-option=cpewan-id,vi-encap:3561,6,Qor8163\n"
            "dhcp-option=cpewan-id,vi-encap:3561,5,QM8163000001\n"
            "dhcp-option=cpewan-id,vi-encap:3561,4," GW_MANUFACTURER_OUI "\n\n");
  // The stored client whose MAC is none stays out; the pool is served.
  EXPECT_NE(g.Log().find("dhcps-0: client 02:00:00:00:51 left out of the pool"), std::string::npos);
  gw::NsResult check = g.box().Run({"/usr/sbin/dnsmasq", "--test", "-C", g.root().Root() + "/var/dnsmasq_dhcps.conf"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // A host in range, with the pool's router and DNS server and the
  // identity it sent (option 125 of enterprise 3561: OUI, serial, class).
  const auto asked = std::chrono::steady_clock::now();
  const std::string lease = Lease({"-x", "0x7d:00000de912010641424344454602" "03534e310303436c73"});
  ASSERT_EQ(lease.rfind("lease 192.168.1.", 0), 0u) << lease << g.root().Read("/tmp/orch.out");
  std::istringstream words(lease);
  std::string w, ip, mask, router, dns;
  words >> w >> ip >> mask >> router >> dns;
  unsigned long host = std::strtoul(ip.substr(ip.rfind('.') + 1).c_str(), nullptr, 10);
  EXPECT_TRUE(host >= 2 && host <= 254) << ip;
  EXPECT_EQ(mask, "255.255.255.0");
  EXPECT_EQ(router, "192.168.1.1");
  EXPECT_EQ(dns, "192.168.1.1");

  Answer a;
  ASSERT_TRUE(gw::WaitUntil([&] { return Items(a = g.Req({Q("dhcps-0:leases")})).count("dhcps-0:lease0.ip"); },
                            10000, 50));
  auto m = Items(a);
  // The lease was given after `asked`: its time left is the lease time less
  // at most the seconds since (and one for the clock's whole seconds).
  const long since = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(m["dhcps-0:lease0.ip"], ip);
  EXPECT_EQ(m["dhcps-0:lease0.code1"], "ABCDEF");
  EXPECT_EQ(m["dhcps-0:lease0.code2"], "SN1");
  EXPECT_EQ(m["dhcps-0:lease0.code3"], "Cls");

  // A pool that reaches the process manager directly with a client address
  // that is none is refused whole: no file, no restart.
  {
    DhcpsPool_s pool;
    std::memset(&pool, 0, sizeof pool);
    std::strcpy(pool.ifname, "br0.1");
    for (char *t : {pool.address, pool.gw, pool.dns}) std::strcpy(t, "192.168.1.1");
    std::strcpy(pool.startip, "192.168.1.2");
    std::strcpy(pool.endip, "192.168.1.254");
    std::strcpy(pool.subnet, "255.255.255.0");
    pool.leasetime = 86400;
    std::strcpy(pool.clients[0].mac, "02:00:00:00:51:09");
    std::strcpy(pool.clients[0].ip, "192.168.1.9\ndhcp-script=/tmp/x");
    const std::string conf_before = Conf();
    const size_t starts = Starts("dnsmasq_dhcps-0").size();
    ASSERT_EQ(g.Send("type=EVT_DHCPS_READY from=dhcps-0 to=dnsmasq_dhcps-0 data=" + Hex(pool)), 0);
    EXPECT_TRUE(gw::WaitUntil([&] {
      return g.Log().find("dnsmasq_dhcps-0: the pool of dhcps-0 holds a value that is no address, refused") !=
             std::string::npos;
    }, 10000, 50));
    g.Settle();
    EXPECT_EQ(Conf(), conf_before);
    EXPECT_EQ(Starts("dnsmasq_dhcps-0").size(), starts);
  }
  int h = 0, mi = 0, s = 0;
  ASSERT_EQ(std::sscanf(m["dhcps-0:lease0.expire_hours"].c_str(), "%d:%d:%d", &h, &mi, &s), 3);
  long left = std::atol(m["dhcps-0:lease0.expire_days"].c_str()) * 86400 + h * 3600 + mi * 60 + s;
  EXPECT_GE(left, 86400 - 2 - since);
  EXPECT_LE(left, 86400);
  EXPECT_EQ(Items(g.Req({Q("dhcps-0:lease")}))["dhcps-0:lease0.ip"], ip);

  // A restart replays dnsmasq's leases, which keep no vendor items: the
  // identity the host told stays. dnsmasq may replay a lease twice in a
  // row, and the second rename can give the file its first inode number
  // back: a rewrite shows in the inode or the modification time.
  struct stat before;
  ASSERT_EQ(stat((g.root().Root() + DHCPS_LEASE_FILE).c_str(), &before), 0);
  const size_t starts_before = Starts("dnsmasq_dhcps-0").size();
  ASSERT_EQ(g.Cmd("dnsmasq_dhcps-0:restart"), 0);
  ASSERT_EQ(WaitStarts("dnsmasq_dhcps-0", starts_before + 1).size(), starts_before + 1);
  EXPECT_TRUE(gw::WaitUntil([&] {
    struct stat now;
    return stat((g.root().Root() + DHCPS_LEASE_FILE).c_str(), &now) == 0 &&
           (now.st_ino != before.st_ino || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
  }, 15000, 50)) << "the lease was not replayed";
  m = Items(g.Req({Q("dhcps-0:leases")}));
  EXPECT_EQ(m["dhcps-0:lease0.ip"], ip);
  EXPECT_EQ(m["dhcps-0:lease0.code1"], "ABCDEF") << g.root().Read(DHCPS_LEASE_FILE);
  EXPECT_EQ(m["dhcps-0:lease0.code2"], "SN1");
  EXPECT_EQ(m["dhcps-0:lease0.code3"], "Cls");
  // What the device tells anew replaces what was kept (serial SN2 now).
  EXPECT_EQ(Lease({"-x", "0x7d:00000de912010641424344454602" "03534e320303436c73"}).rfind("lease " + ip + " ", 0), 0u);
  EXPECT_TRUE(gw::WaitUntil([&] { return Items(g.Req({Q("dhcps-0:leases")}))["dhcps-0:lease0.code2"] == "SN2"; },
                            10000, 50))
      << g.root().Read(DHCPS_LEASE_FILE);

  // The fixed client gets its address; a second lease line, both listed
  // (in the order of their MACs: the fixed client's comes first).
  ASSERT_EQ(g.box().Run({"ip", "link", "set", "eth0", "address", "02:00:00:00:51:01"}, 10000, "lanhost").status, 0);
  EXPECT_EQ(Lease().rfind("lease 192.168.1.77 ", 0), 0u);
  ASSERT_TRUE(gw::WaitUntil([&] { return Items(g.Req({Q("dhcps-0:leases")})).count("dhcps-0:lease1.ip"); },
                            10000, 50));
  m = Items(g.Req({Q("dhcps-0:leases")}));
  const std::string fixed = m["dhcps-0:lease0.ip"] == "192.168.1.77" ? "0" : "1";
  EXPECT_EQ(m["dhcps-0:lease" + fixed + ".mac"], "02:00:00:00:51:01");
  EXPECT_EQ(m["dhcps-0:lease" + fixed + ".code1"], "*");
}

TEST(Dhcps, LeaseWatchAndQuery) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  ASSERT_NO_FATAL_FAILURE(Served());
  const std::string file = g.root().Root() + DHCPS_LEASE_FILE;
  ASSERT_TRUE(gw::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; }, 10000, 50));
  std::ofstream(file, std::ios::trunc) << "1900000000 02:00:00:00:20:01 192.168.1.60 one * * 1:* 2:* 3:* 5\n"
                                          "1900000000 02:00:00:00:20:02 192.168.1.61 two * * 1:* 2:* 3:* 5\n";
  // Each change of the file gives one broadcast of the count, no array.
  g.Events();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The watch's first look only notes the file: touched again until a look
  // after it sees the change.
  std::vector<std::string> got;
  int touches = 0;
  ASSERT_TRUE(gw::WaitUntil([&] {
    g.box().Run({"touch", "-d", "@" + std::to_string(st.st_mtime + 100 + touches++), file});
    for (auto &e : g.Recorded("events"))
      if (e.find("type=EVT_DHCPS_LEASES_CHANGED generator=dhcps-0") != std::string::npos) got.push_back(e);
    return !got.empty();
  }, 10000, 50));
  DhcpsLeaseList_s changed;
  std::memset(&changed, 0, sizeof changed);
  changed.count = 2;
  const std::string two = lantest::Rec("EVT_DHCPS_LEASES_CHANGED", "dhcps-0", "", Hex(changed));
  EXPECT_EQ(got[0], two);
  // A touch the loop made after the look it saw may be seen by a later
  // look, on a loaded machine after the next steps began: that broadcast
  // of the two leases is left out of what they judge.
  auto events = [&] {
    std::vector<std::string> ev = g.Events();
    ev.erase(std::remove(ev.begin(), ev.end(), two), ev.end());
    return ev;
  };

  // A query gets the lease list (the probe frees its array).
  events();
  ASSERT_EQ(g.Send("type=EVT_QUERY_LEASES from=probe-0 to=dhcps-0"), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find("type=EVT_DHCPS_LEASES generator=dhcps-0 destination=probe-0 size=16 data=02000000"),
            std::string::npos) << ev[0];

  // No lease, no answer and no broadcast.
  std::string kept = g.root().Read(DHCPS_LEASE_FILE);
  std::ofstream(file, std::ios::trunc).close();
  ASSERT_EQ(g.Send("type=EVT_QUERY_LEASES from=probe-0 to=dhcps-0"), 0);
  g.Settle();
  EXPECT_TRUE(events().empty());

  // 250 leases: each answer holds whole leases only, quickly, and names
  // the key (MAC and address) the next starts from; read from there on,
  // the answers give the whole list in the order of the MACs.
  std::vector<std::string> lines;
  auto mac = [](int i) {
    char m[18];
    std::snprintf(m, sizeof m, "02:00:00:00:10:%02x", i);
    return std::string(m);
  };
  for (int i = 0; i < 250; i++)
    lines.push_back("1900000000 " + mac(i) + " 192.168.1." + std::to_string(i + 2) + " host-with-a-longer-name-" +
                    std::to_string(i) + " * vendor 1:* 2:* 3:* 5\n");
  {
    std::ofstream out(file, std::ios::trunc);
    for (size_t i = lines.size(); i-- > 0;) out << lines[i];  // the file's order is not the list's
  }
  std::vector<std::string> ips;
  std::string from;
  int answers = 0;
  while (answers++ < 20) {
    auto t0 = std::chrono::steady_clock::now();
    Answer a = g.Req({Q("dhcps-0:leases", from)});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(a.status, 0);
    EXPECT_LT(secs, gw::Scaled(10000) / 1000.0);
    ASSERT_FALSE(a.items.empty());
    std::string next;
    if (a.items.back().first == "dhcps-0:leases.next") {
      next = a.items.back().second;
      a.items.pop_back();
    }
    EXPECT_EQ(a.items.size() % 8, 0u);
    for (auto &kv : a.items)
      if (kv.first.find(".ip") != std::string::npos) {
        EXPECT_EQ(kv.first, "dhcps-0:lease" + std::to_string(ips.size()) + ".ip");
        ips.push_back(kv.second);
      }
    if (next.empty()) break;
    const int n = static_cast<int>(ips.size());
    EXPECT_EQ(next, mac(n) + ",192.168.1." + std::to_string(n + 2));
    from = next;
  }
  EXPECT_GT(answers, 2);
  ASSERT_EQ(ips.size(), 250u);
  EXPECT_EQ(ips.front(), "192.168.1.2");
  EXPECT_EQ(ips.back(), "192.168.1.251");
  EXPECT_NE(g.Log().find("leases left out of the answer, which holds one datagram; the next answer starts at "
                         "02:00:00:00:10:"),
            std::string::npos);
  // A start beyond the last key: nothing; a start between two keys: the
  // later one, numbered by its place in the whole list.
  EXPECT_EQ(g.Req({Q("dhcps-0:leases", "02:00:00:00:10:fa")}).items, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(Items(g.Req({Q("dhcps-0:leases", "02:00:00:00:10:04,9")}))["dhcps-0:lease5.ip"], "192.168.1.7");

  // The clients renew while the list is read again and again, each renewal
  // moving a line to the file's end: every read lists each MAC once.
  {
    lantest::Renewals renewing(g.root().Root() + DHCPS_LEASE_FILE, lines);
    const size_t written = renewing.written();
    for (int read = 0; read < 12; read++) {
      std::map<std::string, int> seen;
      for (auto &kv : lantest::ReadParts(g, "dhcps-0:leases", "dhcps-0:leases.next"))
        if (kv.first.size() > 4 && kv.first.compare(kv.first.size() - 4, 4, ".mac") == 0) seen[kv.second]++;
      EXPECT_EQ(seen.size(), 250u) << "read " << read;
      for (auto &m : seen) EXPECT_EQ(m.second, 1) << m.first << " in read " << read;
    }
    EXPECT_GT(renewing.written(), written + 12);
  }
  std::ofstream(file, std::ios::trunc) << kept;
}

TEST(Dhcps, PoolsOrderAndStop) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  ASSERT_NO_FATAL_FAILURE(Served(true));
  const size_t before = Starts("dnsmasq_dhcps-0").size();
  // dhcps-1 comes second: vlan2; its option list starts with code 0.
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-1 data=" + IpHex("br0.2", "192.168.2.1")), 0);
  ASSERT_EQ(WaitStarts("dnsmasq_dhcps-0", before + 1).size(), before + 1);
  std::string conf = Conf();
  EXPECT_NE(conf.find("dhcp-range=vlan2,192.168.2.2,192.168.2.9,255.255.255.0,3600s\n"
                      "dhcp-option=vlan2,6,192.168.2.1\ndhcp-option=vlan2,3,192.168.2.1\n\n"),
            std::string::npos) << conf;
  EXPECT_EQ(conf.find("vlan2,44"), std::string::npos);
  // dhcps-0 announced again moves to the end.
  ASSERT_EQ(g.Cmd("dhcps-0:restart"), 0);
  ASSERT_EQ(WaitStarts("dnsmasq_dhcps-0", before + 2).size(), before + 2);
  conf = Conf();
  EXPECT_NE(conf.find("dhcp-range=vlan1,192.168.2.2"), std::string::npos) << conf;
  EXPECT_NE(conf.find("dhcp-range=vlan2,192.168.1.2"), std::string::npos) << conf;
  EXPECT_NE(conf.find("dhcp-option=vlan2,42,192.168.1.1"), std::string::npos) << conf;

  // "stop" answers 0 and the request goes on; the last pool's stop ends
  // the process and leaves the file.
  Answer a = g.Req({C("dhcps-1:stop"), Q("dhcps-0:lease")});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.items.size() % 8, 0u);
  EXPECT_FALSE(a.items.empty());
  ASSERT_EQ(WaitStarts("dnsmasq_dhcps-0", before + 3).size(), before + 3);
  conf = Conf();
  const size_t ends = Ends("dnsmasq_dhcps-0");
  EXPECT_EQ(g.Cmd("dhcps-0:stop"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ends("dnsmasq_dhcps-0") > ends; }, 10000, 50));
  g.Settle();
  EXPECT_EQ(Starts("dnsmasq_dhcps-0").size(), before + 3);
  EXPECT_EQ(Conf(), conf);
  ASSERT_EQ(g.Cmd("dhcps-0:restart"), 0);
  EXPECT_EQ(WaitStarts("dnsmasq_dhcps-0", before + 4).size(), before + 4);

  // Board values unset: the model name as class, the gateway's own host
  // line without a MAC.
  auto bootenv = [&](const std::string &file) {
    return g.box()
        .Run({"env", "GW_BIN=" GW_BIN_DIR, "bash", GW_SOURCE_DIR "/scripts/mkroot", "--bootenv", g.root().Root(), file},
             gw::Scaled(60000))
        .status;
  };
  const std::string env = g.root().Root() + "/tmp/bootenv.unset";
  {
    std::ifstream def(GW_SOURCE_DIR "/scripts/bootenv.default");
    std::ofstream out(env);
    for (std::string line; std::getline(def, line);)
      if (line.rfind("PRODUCT_CLASS=", 0) != 0 && line.rfind("MAC_ETH_0=", 0) != 0) out << line << "\n";
  }
  ASSERT_EQ(bootenv(env), 0);
  ASSERT_EQ(g.Cmd("dnsmasq_dhcps-0:restart"), 0);
  EXPECT_EQ(WaitStarts("dnsmasq_dhcps-0", before + 5).size(), before + 5);
  conf = Conf();
  EXPECT_NE(conf.find("\ndhcp-host=,192.168.1.1\n\ndhcp-option=cpewan-id,vi-encap:3561,6,Qor8163\n"), std::string::npos)
      << conf;
  EXPECT_EQ(bootenv(GW_SOURCE_DIR "/scripts/bootenv.default"), 0);
}

TEST(Dhcps, SetTable) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  const struct {
    const char *key, *value;
    int status;
    const char *why;  // the refusal orch gives the requester, or nullptr
  } cases[] = {
      {"leasetime", "119", 22, nullptr},
      {"leasetime", "120", 0, nullptr},
      {"leasetime", "12o", 22, nullptr},
      {"enabled", "10", 22, nullptr},
      {"enabled", "1", 0, nullptr},
      {"startip", "192.168.1.2 x", 22, nullptr},
      {"startip", "192.168.1.2\ndhcp-script=/tmp/x", 22, nullptr},
      {"dns", "192.168.1.1", 0, nullptr},
      {"add_option", "42,ntp,1.2.3.4", 22, nullptr},
      {"add_option", "256,x,1", 22, nullptr},
      {"add_option", "0,x,1", 22, nullptr},
      {"add_option", "1,mask,255.255.255.0", 0, nullptr},
      {"add_option", "43,x,1\nlog-queries", 22, nullptr},
      {"add_option", "43,vendor,abc", 0, nullptr},
      {"optionval", "99,def", 22, nullptr},
      {"add_client", "pc,02:00:00:00:00:09\ndhcp-script=/x,192.168.1.9", 22, nullptr},
      {"add_client", "pc,02:00:00:00:00:09,192.168.1.9 x", 22, nullptr},
      {"add_client", "pc,02:00:00:00:00:09,192.168.1.9", 0, nullptr},
      {"del_client", "02:00:00:00:00:08", 22, nullptr},
      {"no_such_key", "x", 1, "unknown key"},
      {"enabled", "7", 22, "not a boolean (0 or 1)"},
      {"dns", "10.9.9", 22, "not an IPv4 address"},
      {"subnet", "255.0.255.0", 22, "not a netmask (one bits from the top, such as 255.255.255.0)"},
      {"subnet", "255.255.255.252", 0, nullptr},
      // How the addresses fit together is judged at the commit
      // (PoolIsJudgedWholeAtTheCommit).
      {"endip", "10.9.9.9", 0, nullptr},
      {"gw", "10.1.1.1", 0, nullptr},
  };
  for (const auto &c : cases) {
    Answer a = g.Tx("dhcps-0", {{UIKEY_SET, std::string("dhcps-0:") + c.key, c.value}});
    EXPECT_EQ(a.status, c.status) << c.key << "=" << c.value;
    if (c.why) {
      EXPECT_TRUE(!a.items.empty() && a.items.back() == std::make_pair(std::string(COMM_REFUSAL_KEY), std::string(c.why)))
          << c.key << "=" << c.value << ": " << ::testing::PrintToString(a.items);
    }
  }
  EXPECT_EQ(g.Tx("dhcps-0", {{UIKEY_SET, "dhcps-0:add_option", "43,vendor,abc"}, {UIKEY_SET, "dhcps-0:optionval", "43,d"},
                             {UIKEY_SET, "dhcps-0:optionval", "43,d\nx"}}).status,
            22);
  // A new id, however written, may not be one another option has (42 is
  // stored).
  const struct {
    std::vector<Item> items;
    int status;
    const char *why;
  } renumbered[] = {
      {{{UIKEY_SET, "dhcps-0:add_option", "43,vendor,abc"}, {UIKEY_SET, "dhcps-0:optionid", "43,42"}},
       22,
       "an option with that id is listed already"},
      {{{UIKEY_SET, "dhcps-0:add_option", "042,ntp,1.2.3.4"}}, 22, "an option with that id is listed already"},
      // Stored as written: "044" is 44 as well.
      {{{UIKEY_SET, "dhcps-0:add_option", "044,x,1"}, {UIKEY_SET, "dhcps-0:add_option", "44,y,1"}},
       22,
       "an option with that id is listed already"},
      {{{UIKEY_SET, "dhcps-0:add_option", "43,vendor,abc"}, {UIKEY_SET, "dhcps-0:optionid", "43,0042"}},
       22,
       "an option with that id is listed already"},
      {{{UIKEY_SET, "dhcps-0:optionid", "42,256"}}, 22, "not an id of 1 to 255"},
      {{{UIKEY_SET, "dhcps-0:optionid", "42,42"}}, 0, nullptr},
      {{{UIKEY_SET, "dhcps-0:optionid", "42,43"}}, 0, nullptr},
  };
  for (const auto &r : renumbered) {
    Answer a = g.Tx("dhcps-0", r.items);
    EXPECT_EQ(a.status, r.status) << r.items.back().value;
    if (r.why) {
      EXPECT_EQ(a.items.empty() ? "" : a.items.back().second, r.why) << r.items.back().value;
    }
  }
  EXPECT_EQ(g.Tx("dhcps-0", {{UIKEY_SET, "dhcps-0:add_client", "pc,02:00:00:00:00:09,192.168.1.9"},
                             {UIKEY_SET, "dhcps-0:add_client", "pc2,02:00:00:00:00:09,192.168.1.10"}}).status,
            22);
  std::string big(256, 'v');
  EXPECT_EQ(g.Tx("dhcps-0", {{UIKEY_SET, "dhcps-0:add_option", "50,x," + big}}).status, 22);
  // Twenty options at most, as many as dnsmasq is given: each one answered
  // 0 reaches its file, the 21st is refused. In a pool stored with more, a
  // duplicate of any of them is refused as such.
  std::vector<Item> adds;
  for (int id = 100; id < 119; id++) adds.push_back({UIKEY_SET, "dhcps-0:add_option", std::to_string(id) + ",o,v"});
  adds.push_back({UIKEY_SET, "dhcps-0:add_client", "pc,02:00:00:00:00:09,192.168.1.9"});
  adds.push_back({UIKEY_SET, "dhcps-0:leasetime", "120"});
  ASSERT_EQ(g.Tx("dhcps-0", adds, true).status, 0);
  const std::string kOptionsFull = "the pool holds 20 options already, the most it serves";
  const struct {
    const char *inst, *value, *why;
  } one_more[] = {{"dhcps-0", "119,o,v", kOptionsFull.c_str()},
                  {"dhcps-1", "168,o,v", "an option with that id is listed already"},
                  {"dhcps-1", "169,o,v", kOptionsFull.c_str()}};
  for (const auto &m : one_more) {
    Answer refused = g.Tx(m.inst, {{UIKEY_SET, std::string(m.inst) + ":add_option", m.value}}, true);
    EXPECT_EQ(refused.status, 22) << m.inst << " " << m.value;
    EXPECT_EQ(refused.items.empty() ? "" : refused.items.back().second, m.why) << m.inst << " " << m.value;
  }
  auto opts = Items(g.Tx("dhcps-0", {{UIKEY_GET, "dhcps-0:options", ""}}));
  EXPECT_EQ(opts["dhcps-0:id19"], "118");
  EXPECT_EQ(opts.count("dhcps-0:id20"), 0u);
  const size_t before = Starts("dnsmasq_dhcps-0").size();
  ASSERT_EQ(g.Cmd("dhcps-0:apply"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  // Two announcements: the first restart writes what the second left, or
  // the second restarts it again.
  ASSERT_GE(WaitStarts("dnsmasq_dhcps-0", before + 1).size(), before + 1);
  std::string conf;
  EXPECT_TRUE(gw::WaitUntil([&] { return (conf = Conf()).find(",192.168.1.1\n\n") != std::string::npos; }, 10000, 50));
  for (int id = 100; id < 119; id++)
    EXPECT_NE(conf.find("dhcp-option=vlan1," + std::to_string(id) + ",v\n"), std::string::npos) << id << conf;
  EXPECT_NE(conf.find("dhcp-host=02:00:00:00:00:09,192.168.1.9\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find(",120s\n"), std::string::npos) << conf;

  // Twenty static clients at most, as many as dnsmasq is given: the 21st
  // is refused, in a transaction of its own or beside the others.
  std::vector<Item> clients;
  while (clients.size() < 17)
    clients.push_back({UIKEY_SET, "dhcps-0:add_client",
                       "h,02:00:00:00:52:" + std::to_string(10 + clients.size()) + ",192.168.1." +
                           std::to_string(100 + clients.size())});
  const Item last = {UIKEY_SET, "dhcps-0:add_client", "h,02:00:00:00:52:99,192.168.1.199"};
  clients.push_back(last);
  Answer a = g.Tx("dhcps-0", clients, true);
  EXPECT_EQ(a.status, 22);
  const std::string full = "the pool holds 20 static clients already, the most it serves";
  EXPECT_EQ(a.items.empty() ? "" : a.items.back().second, full);
  clients.pop_back();
  ASSERT_EQ(g.Tx("dhcps-0", clients, true).status, 0);
  a = g.Tx("dhcps-0", {last}, true);
  EXPECT_EQ(a.status, 22);
  EXPECT_EQ(a.items.empty() ? "" : a.items.back().second, full);
  EXPECT_EQ(Items(g.Tx("dhcps-0", {{UIKEY_GET, "dhcps-0:clients", ""}})).count("dhcps-0:mac20"), 0u);
}

// Router address, mask, start and end are judged together at the commit,
// whichever key changed: each set alone takes any address, a pool dnsmasq
// would refuse is refused with the reason and nothing of it is stored (the
// running pool stays), and a renumbering holds in every order of its keys.
// "apply" still refuses a stored pool no commit judged.
TEST(Dhcps, PoolIsJudgedWholeAtTheCommit) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  using Keys = std::vector<std::pair<std::string, std::string>>;
  const Keys lan = {{"gw", "192.168.1.1"}, {"subnet", "255.255.255.0"}, {"startip", "192.168.1.2"},
                    {"endip", "192.168.1.254"}};
  // The keys set in one transaction and committed.
  auto together = [&](const std::string &inst, const Keys &keys) {
    std::vector<Item> items;
    for (const auto &kv : keys) items.push_back({UIKEY_SET, inst + ":" + kv.first, kv.second});
    return g.Tx(inst, items, true);
  };
  // Each key committed in its own transaction, as set_config does.
  auto commit = [&](const Keys &keys) {
    for (const auto &kv : keys) {
      Answer a = g.Tx("dhcps-0", {{UIKEY_SET, "dhcps-0:" + kv.first, kv.second}}, true);
      if (a.status != 0) return kv.first + "=" + kv.second + ": status " + std::to_string(a.status);
    }
    return std::string();
  };
  auto stored = [&](const std::string &inst) {
    auto m = Items(g.Tx(inst, {{UIKEY_GET, inst + ":settings", ""}}));
    return m[inst + ":gw"] + " " + m[inst + ":subnet"] + " " + m[inst + ":startip"] + " " + m[inst + ":endip"];
  };
  auto apply = [&](const char *inst) { return g.Req({C((std::string(inst) + ":apply").c_str())}); };
  auto refusal = [](const Answer &a) { return a.items.empty() ? std::string() : a.items.back().second; };
  auto runs = [&](const std::string &range) {
    return gw::WaitUntil([&] { return Conf().find(range) != std::string::npos; }, gw::Scaled(15000), 50);
  };
  // The fixture's pool announced again, and dnsmasq restarted for the last
  // announcement (orch handled them all, the controller's last record is
  // a start): the next case counts the starts from here.
  auto lan_pool = [&] {
    together("dhcps-0", lan);
    g.Cmd("dhcps-0:apply");
    g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1"));
    g.Settle();
    return gw::WaitUntil([&] {
      std::string last;
      for (auto &l : gw::ParseCallLog(g.root().Read("/var/log/pc.log")))
        if (l.argv.size() > 3 && l.argv[0] == "record" && l.argv[1] == "dnsmasq_dhcps-0") last = l.argv[3];
      return last == "start" && Conf().find(",192.168.1.2,192.168.1.254,255.255.255.0,") != std::string::npos &&
             Conf().find("\ndhcp-host=00:1A:2B:3C:4D:50,192.168.1.1\n") != std::string::npos;
    }, gw::Scaled(15000), 50);
  };
  // On every way out.
  struct Back {
    std::function<bool()> f;
    ~Back() { f(); }
  } back{lan_pool};
  ASSERT_TRUE(lan_pool()) << Conf();

  // An end equal to the committed start is a pool of one; one below it is
  // refused.
  ASSERT_EQ(commit({{"startip", "192.168.1.100"}, {"endip", "192.168.1.100"}}), "");
  EXPECT_EQ(apply("dhcps-0").status, 0);
  EXPECT_TRUE(runs(",192.168.1.100,192.168.1.100,255.255.255.0,")) << Conf();

  const struct {
    Keys keys;
    const char *why;
  } refused[] = {
      {{{"endip", "192.168.1.99"}}, "the end address 192.168.1.99 is below the start address 192.168.1.100"},
      {{{"gw", "10.1.1.1"}}, "the start address 192.168.1.100 is outside the LAN's subnet 10.1.1.0/255.255.255.0"},
      {{{"gw", "10.1.1.1"}, {"subnet", "255.255.255.252"}},
       "the start address 192.168.1.100 is outside the LAN's subnet 10.1.1.0/255.255.255.252"},
      {{{"subnet", "255.255.255.252"}},
       "the start address 192.168.1.100 is outside the LAN's subnet 192.168.1.0/255.255.255.252"},
      {{{"startip", "192.168.1.0"}}, "the start address 192.168.1.0 is the LAN's network address"},
      {{{"endip", "192.168.1.255"}}, "the end address 192.168.1.255 is the LAN's broadcast address"},
      {{{"startip", "192.168.1.1"}}, "the start address 192.168.1.1 is the gateway's own address"},
      {{{"startip", "192.168.1.2"}, {"endip", "192.168.1.1"}}, "the end address 192.168.1.1 is the gateway's own address"},
      {{{"gw", "192.168.1.129"}, {"subnet", "255.255.255.128"}},
       "the start address 192.168.1.100 is outside the LAN's subnet 192.168.1.128/255.255.255.128"},
      {{{"gw", "192.168.1.97"}, {"subnet", "255.255.255.252"}},
       "the start address 192.168.1.100 is outside the LAN's subnet 192.168.1.96/255.255.255.252"},
      {{{"gw", "192.168.1.98"}, {"subnet", "255.255.255.252"}, {"startip", "192.168.1.99"}, {"endip", "192.168.1.99"}},
       "the start address 192.168.1.99 is the LAN's broadcast address"},
      {{{"startip", "192.168.1.149"}, {"endip", "192.168.1.151"}, {"gw", "192.168.1.150"}},
       "the router address 192.168.1.150 is inside the pool 192.168.1.149-192.168.1.151"},
      {{{"endip", "192.168.1.200"}, {"gw", "192.168.1.150"}},
       "the router address 192.168.1.150 is inside the pool 192.168.1.100-192.168.1.200"},
  };
  const Keys pool = {{"gw", "192.168.1.1"}, {"subnet", "255.255.255.0"}, {"startip", "192.168.1.100"},
                     {"endip", "192.168.1.100"}};
  const std::string kept = "192.168.1.1 255.255.255.0 192.168.1.100 192.168.1.100";
  ASSERT_EQ(stored("dhcps-0"), kept);
  for (const auto &r : refused) {
    g.Settle();
    // The file as the last apply left it (read whole: the wrapper may be
    // writing it still).
    std::string conf;
    ASSERT_TRUE(gw::WaitUntil([&] { return !(conf = Conf()).empty(); }, 15000, 50)) << r.why;
    Answer a = together("dhcps-0", r.keys);
    EXPECT_EQ(a.status, 22) << r.why;
    EXPECT_EQ(refusal(a), r.why);
    EXPECT_EQ(stored("dhcps-0"), kept) << r.why;
    EXPECT_EQ(apply("dhcps-0").status, 0) << r.why;
    g.Settle();
    std::string now;
    EXPECT_TRUE(gw::WaitUntil([&] { return (now = Conf()) == conf; }, 15000, 50)) << r.why << "\n" << now;
  }
  EXPECT_NE(g.Log().find("dhcps-0: commit refused, nothing stored: the end address 192.168.1.99 is below"),
            std::string::npos);
  // One key at a time as set_config writes them: the second is refused.
  EXPECT_EQ(commit({{"gw", "192.168.1.1"}, {"subnet", "255.255.255.252"}}), "subnet=255.255.255.252: status 22");
  EXPECT_EQ(stored("dhcps-0"), kept);

  // A stored pool dnsmasq would refuse (an earlier release's) is not handed
  // out from the start, and "apply" refuses it with the reason; a commit
  // that leaves its pool as it is goes through, one that changes it is
  // judged.
  {
    ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-2 data=" + IpHex("br0.2", "10.1.1.1")), 0);
    // dnsmasq restarted after it, for a change of dhcps-0, serves every
    // pool handed out by then: read at once, a restart for dhcps-2 could
    // still be on its way.
    ASSERT_EQ(together("dhcps-0", {{"leasetime", "43200"}}).status, 0);
    ASSERT_EQ(apply("dhcps-0").status, 0);
    EXPECT_TRUE(runs(",43200s\n")) << Conf();
    EXPECT_EQ(Conf().find("192.168.3.2"), std::string::npos) << Conf();
    EXPECT_EQ(together("dhcps-2", {{"leasetime", "7200"}}).status, 0);
    Answer a = apply("dhcps-2");
    EXPECT_EQ(a.status, 22);
    EXPECT_EQ(refusal(a),
              "the start address 192.168.3.2 is outside the LAN's subnet 10.1.1.0/255.255.255.0; the running pool stays");
    EXPECT_EQ(together("dhcps-2", {{"endip", "192.168.3.8"}}).status, 22);
    EXPECT_EQ(stored("dhcps-2"), "10.1.1.1 255.255.255.0 192.168.3.2 192.168.3.9");
  }

  // A renumbering to 10.1.1.0/29 and a pool of .2 to .6 in one
  // transaction, its keys in several orders: committed, and the same pool
  // runs.
  const Keys renumber = {{"gw", "10.1.1.1"}, {"subnet", "255.255.255.248"}, {"startip", "10.1.1.2"}, {"endip", "10.1.1.6"}};
  for (const std::vector<int> &order : std::vector<std::vector<int>>{{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}}) {
    Keys keys;
    for (int i : order) keys.push_back(renumber[static_cast<size_t>(i)]);
    ASSERT_EQ(together("dhcps-0", keys).status, 0) << keys[0].first;
    EXPECT_EQ(stored("dhcps-0"), "10.1.1.1 255.255.255.248 10.1.1.2 10.1.1.6");
    EXPECT_EQ(apply("dhcps-0").status, 0) << keys[0].first;
    EXPECT_TRUE(runs(",10.1.1.2,10.1.1.6,255.255.255.248,")) << Conf();
    ASSERT_EQ(together("dhcps-0", pool).status, 0);
    EXPECT_EQ(apply("dhcps-0").status, 0);
    // The next order is read from the pool running again, not this one's.
    EXPECT_TRUE(runs(",192.168.1.100,192.168.1.100,255.255.255.0,")) << Conf();
  }
  // A router address just below the pool is no fault.
  EXPECT_EQ(together("dhcps-0", {{"gw", "192.168.1.100"}, {"startip", "192.168.1.101"}, {"endip", "192.168.1.200"}}).status,
            0);
  EXPECT_EQ(stored("dhcps-0"), "192.168.1.100 255.255.255.0 192.168.1.101 192.168.1.200");
}

// "check_pool" judges the pool that values meant to be set together would
// make with the committed settings, as the commit would, and stores
// nothing: a renumbering passes in any order of its keys, a bad pool is
// refused with the commit's reason, and what is not a pool value is
// refused as such.
TEST(Dhcps, PoolCheckJudgesCandidatesAndStoresNothing) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  auto stored = [&](const std::string &inst) { return Items(g.Tx(inst, {{UIKEY_GET, inst + ":settings", ""}})); };
  const auto had0 = stored("dhcps-0"), had2 = stored("dhcps-2");
  const struct {
    const char *inst, *candidates;
    int status;
    const char *why;   // the refusal, for status 22
    const char *keys;  // the keys a refused pool's fault lies with
  } cases[] = {
      {"dhcps-0", "", 0, nullptr, nullptr},
      {"dhcps-0", "gw=10.1.1.1,subnet=255.255.255.248,startip=10.1.1.2,endip=10.1.1.6", 0, nullptr, nullptr},
      {"dhcps-0", "endip=10.1.1.6,startip=10.1.1.2,subnet=255.255.255.248,gw=10.1.1.1", 0, nullptr, nullptr},
      {"dhcps-0", "startip=192.168.1.100,endip=192.168.1.100", 0, nullptr, nullptr},
      {"dhcps-0", "enabled=0,startip=10.9.9.10", 0, nullptr, nullptr},
      {"dhcps-0", "startip=10.9.9.10", 22,
       "the start address 10.9.9.10 is outside the LAN's subnet 192.168.1.0/255.255.255.0", "startip"},
      // A good value beside a bad one is not named; each bad one is.
      {"dhcps-0", "gw=192.168.1.1,startip=10.9.9.10", 22,
       "the start address 10.9.9.10 is outside the LAN's subnet 192.168.1.0/255.255.255.0", "startip"},
      {"dhcps-0", "gw=192.168.1.5,startip=10.9.9.10", 22,
       "the start address 10.9.9.10 is outside the LAN's subnet 192.168.1.0/255.255.255.0", "startip"},
      {"dhcps-0", "endip=10.9.9.20,startip=10.9.9.10", 22,
       "the start address 10.9.9.10 is outside the LAN's subnet 192.168.1.0/255.255.255.0", "startip,endip"},
      // The range left as stored: the router address and mask that moved.
      {"dhcps-0", "gw=10.1.1.1,subnet=255.255.255.248", 22,
       "the start address 192.168.1.2 is outside the LAN's subnet 10.1.1.0/255.255.255.248", "subnet,gw"},
      {"dhcps-0", "gw=192.168.1.2", 22, "the start address 192.168.1.2 is the gateway's own address", "gw"},
      {"dhcps-0", "startip=192.168.1.1", 22, "the start address 192.168.1.1 is the gateway's own address", "startip"},
      // A range turned round: the end that changed, or both.
      {"dhcps-0", "endip=192.168.1.1", 22, "the end address 192.168.1.1 is the gateway's own address", "endip"},
      {"dhcps-0", "startip=192.168.1.100,endip=192.168.1.99", 22,
       "the end address 192.168.1.99 is below the start address 192.168.1.100", "startip,endip"},
      {"dhcps-0", "subnet=255.0.255.0", 22, "the subnet mask 255.0.255.0 is not a netmask", "subnet"},
      // A router address inside the range, whichever key brought it there.
      {"dhcps-0", "gw=192.168.1.150", 22, "the router address 192.168.1.150 is inside the pool 192.168.1.2-192.168.1.254",
       "gw"},
      {"dhcps-0", "startip=192.168.1.149,endip=192.168.1.151,gw=192.168.1.150", 22,
       "the router address 192.168.1.150 is inside the pool 192.168.1.149-192.168.1.151", "gw"},
      {"dhcps-0", "gw=192.168.1.100,startip=192.168.1.101,endip=192.168.1.200", 0, nullptr, nullptr},
      {"dhcps-0", "endip=192.168.1.300", 22, "endip: not an IPv4 address", nullptr},
      {"dhcps-0", "startip=192.168.1.2\ndhcp-script=/tmp/x", 22, "startip: not an IPv4 address", nullptr},
      {"dhcps-0", "enabled=7", 22, "not a boolean (0 or 1)", nullptr},
      {"dhcps-0", "dns=192.168.1.1", 22, "not KEY=VALUE of startip, endip, subnet, gw or enabled: dns=192.168.1.1",
       nullptr},
      // A stored pool no commit judged: left as it is it passes (the
      // commit leaves it to "apply"), changed it is judged, and its fault
      // told on what changed.
      {"dhcps-2", "", 0, nullptr, nullptr},
      {"dhcps-2", "endip=192.168.3.8", 22,
       "the start address 192.168.3.2 is outside the LAN's subnet 10.1.1.0/255.255.255.0", "endip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.inst) + " " + c.candidates);
    Answer a = g.Req({Q(std::string(c.inst) + ":check_pool", c.candidates)});
    EXPECT_EQ(a.status, c.status);
    if (c.why) {
      EXPECT_TRUE(!a.items.empty() && a.items.back() == std::make_pair(std::string(COMM_REFUSAL_KEY), std::string(c.why)))
          << ::testing::PrintToString(a.items);
    }
    const auto items = Items(a);
    const auto keys = items.find(std::string(c.inst) + ":fault_keys");
    EXPECT_EQ(keys == items.end() ? "-" : keys->second, c.keys ? c.keys : "-");
  }
  EXPECT_EQ(stored("dhcps-0"), had0);
  EXPECT_EQ(stored("dhcps-2"), had2);
}

TEST(Resolver, ProxyFilesArgumentsAndUpstream) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  ASSERT_NO_FATAL_FAILURE(Served());
  struct stat st;
  ASSERT_EQ(stat((g.root().Root() + "/var/resolv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(g.root().Read("/var/resolv.conf"), "nameserver 127.0.0.1\n");
  EXPECT_EQ(g.root().Read("/etc/dproxy.conf"), "nameserver 9.9.9.9\n");
  // lan-0's address started the captive proxy.
  auto starts = WaitStarts("resolver-0", 1);
  ASSERT_GE(starts.size(), 1u);
  const Words fixed = {"-h", "-k", "-u", "root", "-g", "root", "-r", "/etc/dproxy.conf", "-n", "--all-servers"};
  Words want = {"--address=/#/192.168.1.1", "--local=/#/", "--no-resolv"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(starts[0], want);
  EXPECT_NE(LastRecord("resolver-0").find("|dnsmasq|start|flags=5|"), std::string::npos) << LastRecord("resolver-0");
  ASSERT_EQ(g.box().Run({"ip", "addr", "add", "192.168.1.250/24", "dev", "eth0"}, 10000, "lanhost").status, 0);
  std::string answer;
  EXPECT_TRUE(gw::WaitUntil([&] { return (answer = Lookup("anything.example")).find("192.168.1.1") != std::string::npos; },
                            15000, 200)) << answer;
  // Captive: every name is the gateway's, every other type answered here
  // with no data.
  for (const char *type : {"AAAA", "MX", "TXT"}) EXPECT_EQ(Ask("anything.example", type), "NOERROR 0") << type;
  EXPECT_EQ(Ask("anything.example", "A"), "NOERROR 1");
  // The same address again starts nothing.
  const size_t n = Starts("resolver-0").size();
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  g.Settle();
  EXPECT_EQ(Starts("resolver-0").size(), n);

  // A default gateway: normal mode, names through the upstream server.
  ASSERT_GT(Upstream(), 0);
  IpInfo_s gwip;
  PayloadSetIp(&gwip, "wan0", "10.9.0.1", "255.255.255.0", "10.9.0.254", "10.9.0.53", "0.0.0.0", 1);
  ASSERT_EQ(g.Send("type=EVT_DEFAULT_GW_ASSIGNED from=route-0 data=" + Hex(gwip)), 0);
  auto again = WaitStarts("resolver-0", n + 1);
  ASSERT_EQ(again.size(), n + 1);
  want = {"--address=/modem/192.168.1.1", "--local=/modem/"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(again[n], want);
  EXPECT_EQ(g.root().Read("/etc/dproxy.conf"), "nameserver 10.9.0.53\n");
  EXPECT_EQ(g.root().Read("/var/resolv.conf"), "nameserver 10.9.0.53\n");
  EXPECT_TRUE(gw::WaitUntil([&] { return (answer = Lookup("www.example.test")).find("10.9.9.9") != std::string::npos; },
                            15000, 200)) << answer;
  EXPECT_NE(Lookup("modem").find("192.168.1.1"), std::string::npos);
  // The gateway's own name never goes upstream (which refuses it), whatever
  // the type.
  EXPECT_EQ(Ask("modem", "A"), "NOERROR 1");
  for (const char *type : {"AAAA", "MX", "TXT", "SRV"}) EXPECT_EQ(Ask("modem", type), "NOERROR 0") << type;
  EXPECT_EQ(Items(g.Req({Q("resolver-0:nameserver1")}))["resolver-0:nameserver1"], "10.9.0.53");

  // VPNs around the gateway by priority; their own "-S" pairs; a server
  // name with one dot gives none, nor one that is no host name.
  auto vpn = [&](const char *inst, int prio, const char *server, const char *d1, const char *d2) {
    VpnLinkInfo_s v;
    std::memset(&v, 0, sizeof v);
    PayloadSetIp(&v.ip, "ppp9", "10.50.0.2", "255.255.255.255", "10.50.0.1", d1, d2, 1);
    PayloadSetText(v.server, sizeof v.server, server);
    v.dns_priority = prio;
    return g.Send(std::string("type=EVT_VPN from=") + inst + " data=" + Hex(v));
  };
  size_t k = Starts("resolver-0").size();
  // A server name that is no host name gives its servers no domain, nor an
  // address or a text ending in digits.
  ASSERT_EQ(vpn("vpn-4", 30, "vpn.example.test/com", "10.80.0.53", ""), 0);
  ASSERT_EQ(vpn("vpn-5", 40, "192.0.2.7", "10.81.0.53", ""), 0);
  ASSERT_EQ(vpn("vpn-6", 50, "999.1.1.1", "10.82.0.53", ""), 0);
  ASSERT_EQ(vpn("vpn-1", 5, "gw.corp.example.com", "10.50.0.53", "0.0.0.0"), 0);
  ASSERT_EQ(vpn("vpn-2", 20, "far.net", "10.60.0.53", "10.60.0.54"), 0);
  ASSERT_EQ(vpn("vpn-3", 10, "a.b.home.org", "10.70.0.53", ""), 0);
  // Each event restarts the proxy; the last start holds all three.
  const Words pairs = {"-S", "/example.com/10.50.0.53", "-S", "/home.org/10.70.0.53"};
  std::vector<Words> all;
  Words tail;
  EXPECT_TRUE(gw::WaitUntil([&] {
    all = Starts("resolver-0");
    tail = all.size() > k && all.back().size() >= 12 ? Words(all.back().begin() + 12, all.back().end()) : Words{};
    return tail == pairs;
  }, 15000, 50)) << testing::PrintToString(tail);
  EXPECT_EQ(g.root().Read("/etc/dproxy.conf"),
            "nameserver 10.50.0.53\nnameserver 10.9.0.53\nnameserver 10.70.0.53\n"
            "nameserver 10.60.0.53\nnameserver 10.60.0.54\nnameserver 10.80.0.53\nnameserver 10.81.0.53\n"
            "nameserver 10.82.0.53\n");

  // Configured servers: no "-S"; a line break is refused.
  EXPECT_EQ(g.Tx("resolver-0", {{UIKEY_SET, "resolver-0:nameserver1", "1.1.1.1\noptions debug"}}).status, 22);
  ASSERT_EQ(g.Tx("resolver-0",
                 {{UIKEY_SET, "resolver-0:nameserver1", "1.1.1.1"},
                  {UIKEY_SET, "resolver-0:nameserver2", "0.0.0.0"},
                  {UIKEY_SET, "resolver-0:useispdns", "0"}},
                 true).status,
            0);
  k = Starts("resolver-0").size();
  ASSERT_EQ(g.Cmd("resolver-0:apply"), 0);
  all = WaitStarts("resolver-0", k + 1);
  ASSERT_GT(all.size(), k);
  EXPECT_EQ(all.back().size(), 12u);
  EXPECT_EQ(g.root().Read("/etc/dproxy.conf"), "nameserver 1.1.1.1\n");
  ASSERT_EQ(g.Tx("resolver-0", {{UIKEY_SET, "resolver-0:useispdns", "1"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("resolver-0:apply"), 0);
}

TEST(Relay, StartsWithBothInterfacesAndRelaysALease) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  ASSERT_NO_FATAL_FAILURE(Served());
  ASSERT_GT(Upstream(), 0);
  // The gateway's own DHCP server goes: dhcrelay and dnsmasq would share
  // port 67.
  size_t ends = Ends("dnsmasq_dhcps-0");
  ASSERT_EQ(g.Tx("dhcps-0", {{UIKEY_SET, "dhcps-0:enabled", "0"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("dhcps-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Ends("dnsmasq_dhcps-0") > ends; }, 10000, 50));
  // lan-0's address alone started and logged nothing.
  EXPECT_TRUE(Starts("dhcprelay-0").empty());
  EXPECT_EQ(g.Log().find("An iface or server IP is not set"), std::string::npos);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=wan-0 data=" + IpHex("wan0", "10.9.0.1")), 0);
  auto starts = WaitStarts("dhcprelay-0", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (Words{"br0.1", "wan0", "10.0.0.1"}));
  EXPECT_NE(LastRecord("dhcprelay-0").find("|dhcprelay|start|flags=5|path=/sbin/dhcprelay|"), std::string::npos)
      << LastRecord("dhcprelay-0");
  // A second address event: stopped and started once.
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=wan-0 data=" + IpHex("wan0", "10.9.0.1")), 0);
  EXPECT_EQ(WaitStarts("dhcprelay-0", 2).size(), 2u);
  g.Settle();
  EXPECT_EQ(Starts("dhcprelay-0").size(), 2u);
  // dhcprelay-1's stored server is no address: left out at the read, so
  // that relay never starts although both its interfaces are known. Read
  // again by an apply: the start's line may have left the log's window.
  ASSERT_EQ(g.Cmd("dhcprelay-1:apply"), 0);
  EXPECT_NE(g.Log().find("dhcprelay-1: settings/server_ip is not an IPv4 address, left out"), std::string::npos);
  EXPECT_TRUE(Starts("dhcprelay-1").empty());

  for (const char *bad : {"2", "10", "x"})
    EXPECT_EQ(g.Tx("dhcprelay-0", {{UIKEY_SET, "dhcprelay-0:state", bad}}).status, 22) << bad;
  EXPECT_EQ(g.Tx("dhcprelay-0", {{UIKEY_SET, "dhcprelay-0:server_ip", "10.9.0.53 -x"}}).status, 22);

  // The server beyond the WAN answers the LAN host through dhcrelay.
  ASSERT_EQ(g.Tx("dhcprelay-0", {{UIKEY_SET, "dhcprelay-0:server_ip", "10.9.0.53"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("dhcprelay-0:apply"), 0);
  // The interfaces come again with the answers to the relay's queries.
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=wan-0 data=" + IpHex("wan0", "10.9.0.1")), 0);
  starts = WaitStarts("dhcprelay-0", 3);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], (Words{"br0.1", "wan0", "10.9.0.53"}));
  ASSERT_EQ(g.box().Run({"ip", "link", "set", "eth0", "address", "02:00:00:00:61:01"}, 10000, "lanhost").status, 0);
  std::string lease = Lease();
  EXPECT_EQ(lease.rfind("lease 192.168.1.1", 0), 0u) << lease << g.root().Read("/tmp/isp-dnsmasq.log");
  unsigned long host = std::strtoul(lease.substr(lease.find("192.168.1.") + 10).c_str(), nullptr, 10);
  EXPECT_TRUE(host >= 100 && host <= 150) << lease;

  // stop_inst answers at once, the relay ends, and a new start reads the
  // instance afresh (EVT_INST_STOPPED goes to devmgr-0 alone: the probe
  // does not see it).
  ends = Ends("dhcprelay-0");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "dhcprelay-0"), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), gw::Scaled(2000) / 1000.0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ends("dhcprelay-0") > ends; }, 10000, 50));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Log().find("DHCPRelay exited with") != std::string::npos; }, 10000, 50));
  g.Settle();
  ASSERT_EQ(g.Cmd("devmgr-0:start_inst", "dhcprelay-0"), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
  ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=wan-0 data=" + IpHex("wan0", "10.9.0.1")), 0);
  ASSERT_EQ(WaitStarts("dhcprelay-0", 4).size(), 4u);

  // "apply" with state 0 stops it.
  ends = Ends("dhcprelay-0");
  ASSERT_EQ(g.Tx("dhcprelay-0", {{UIKEY_SET, "dhcprelay-0:state", "0"}}, true).status, 0);
  ASSERT_EQ(g.Cmd("dhcprelay-0:apply"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ends("dhcprelay-0") > ends; }, 10000, 50));
  g.Settle();
  EXPECT_EQ(Starts("dhcprelay-0").size(), 4u);
}

// A daemon that ends at once is started again after 2, 4, 8 s (scaled).
TEST(Supervision, DaemonsThatEndAtOnceBackOff) {
  lantest::Gateway &g = Gw();
  ASSERT_TRUE(g.ready());
  // The daemons as a running LAN has them: started once, by lan-0's address.
  ASSERT_NO_FATAL_FAILURE(Served());
  for (const char *path : {"/usr/bin/dnsmasq", "/sbin/dhcprelay"}) {
    const std::string prog = g.root().Root() + path;
    unlink(prog.c_str());
    std::ofstream(prog) << "#!/bin/sh\nexit 1\n";
    chmod(prog.c_str(), 0755);
  }
  for (const char *inst : {"dnsmasq_dhcps-0", "resolver-0", "dhcprelay-0"}) {
    std::vector<double> times;
    Starts(inst, &times);
    const size_t n = times.size();
    if (std::string(inst) == "dhcprelay-0") {
      // The relay (stopped by the previous case) starts on "apply".
      ASSERT_EQ(g.Tx(inst, {{UIKEY_SET, "dhcprelay-0:state", "1"}}, true).status, 0);
      ASSERT_EQ(g.Cmd("dhcprelay-0:apply"), 0);
      ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=lan-0 data=" + IpHex("br0.1", "192.168.1.1")), 0);
      ASSERT_EQ(g.Send("type=EVT_IP_ASSIGNED from=wan-0 data=" + IpHex("wan0", "10.9.0.1")), 0);
    } else {
      ASSERT_EQ(g.Cmd(std::string(inst) + ":restart"), 0);
    }
    ASSERT_TRUE(gw::WaitUntil([&] {
      times.clear();
      Starts(inst, &times);
      return times.size() >= n + 4;
    }, 30000, 50)) << inst;
    const double scale = std::atof(kTimerScale);
    EXPECT_GE(times[n + 2] - times[n + 1], 3.0 / scale) << inst;
    EXPECT_GE(times[n + 3] - times[n + 2], 7.0 / scale) << inst;
    if (std::string(inst) == "dhcprelay-0") {
      ASSERT_EQ(g.Tx(inst, {{UIKEY_SET, "dhcprelay-0:state", "0"}}, true).status, 0);
      ASSERT_EQ(g.Cmd("dhcprelay-0:apply"), 0);
    } else {
      ASSERT_EQ(g.Cmd(std::string(inst) + ":stop"), 0);
    }
  }

  // With the controller down a start is refused: the daemon stays stopped
  // and its retry timer starts it once the controller is back. The stop
  // above must be complete first: an end report still on its way when the
  // controller goes leaves the daemon stopping, and a restart then waits
  // for that report. A stop of a stopped daemon says so in the log.
  ASSERT_TRUE(gw::WaitUntil([&] {
    if (g.Cmd("dnsmasq_dhcps-0:stop") != 0) return false;
    const std::string log = g.Log();
    const size_t stopped = log.rfind("DNSMASQ_DHCPS is already stopped.");
    const size_t stopping = log.rfind("DNSMASQ_DHCPS is already being stopped.");
    const size_t ended = log.rfind("DNSMASQ_DHCPS exited with code");
    return stopped != std::string::npos && (stopping == std::string::npos || stopped > stopping) &&
           (ended == std::string::npos || stopped > ended);
  }, 20000, 100)) << g.Log();
  g.root().StopPc();
  ASSERT_EQ(g.Cmd("dnsmasq_dhcps-0:restart"), 0);
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return g.Log().find("dnsmasq_dhcps-0: DNSMASQ_DHCPS could not be started") != std::string::npos; }, 10000,
      50))
      << g.Log();
  const size_t n = Starts("dnsmasq_dhcps-0").size();
  ASSERT_TRUE(g.root().StartPc());
  EXPECT_GE(WaitStarts("dnsmasq_dhcps-0", n + 1, 20000).size(), n + 1);
  ASSERT_EQ(g.Cmd("dnsmasq_dhcps-0:stop"), 0);
}

}  // namespace
