// LANDevice, Layer2Bridging and ManageableDevice through devcall against the
// real LAN managers: orch-probe with the factory's Ethernet port, LAN,
// static address, bridge, port table, DHCP server and dnsmasq, the stand-in
// process controller, and lanhost on eth0's wire taking a real lease with
// busybox udhcpc. One gateway for every case, each leaving it as the next
// expects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "getter_sweep.h"
#include "gw/testtime.h"
#include "lease_renewals.h"
#include "orch_fixture.h"

namespace {

// The host's lease script: prints the lease and takes the address.
const char kLeaseScript[] =
    "#!/bin/sh\n"
    "[ \"$1\" = bound ] || exit 0\n"
    "echo \"lease $ip $subnet $router $lease $dns\"\n"
    "ip addr flush dev \"$interface\"\n"
    "ip addr add \"$ip/24\" dev \"$interface\"\n";

class LanInOrch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ORCH_TIMER_SCALE", "10", 1);
    root_ = new OrchRoot(true, "TESTPROD", false, {"lanhost"});
    if (!root_->Made()) return;
    // The LAN side of the factory configuration, whole elements: a
    // manager's name may also be a tag inside another's.
    std::string factory = root_->Root() + "/etc/config.xml";
    std::string lan = ShellOutput("xmllint --xpath '/config/logger|/config/sysmgr|/config/lan|"
                                  "/config/static[static-0]|/config/bridge_vlan|/config/port_vlan|"
                                  "/config/dnsmasq_dhcps|/config/dhcps' '" + factory + "'");
    // The factory's first port only, and a second port of the test's own,
    // outside every bridge until a case puts it in one (a bridge port could
    // not carry the tagged link of a new bridge where 802.1Q is stood in).
    lan = std::regex_replace(lan, std::regex("<iface index=\"[0-9]+\">eth-[1-9]</iface>"), "");
    lan = std::regex_replace(lan, std::regex("<port>\\s*<iface>eth-[1-9]</iface>[\\s\\S]*?</port>"), "");
    lan += "<eth>" + ShellOutput("xmllint --xpath '/config/eth/eth-0' '" + factory + "'") +
           "<eth-1><settings><name>eth1</name><checklink>1</checklink><switch>none</switch></settings></eth-1></eth>";
    std::ofstream(factory) << "<?xml version=\"1.0\"?>\n<config>" << lan << "</config>\n";
    std::ofstream(root_->Root() + "/proc/linkstatus") << "eth0\tLinkUp\t1000Mbps\tFullDuplex\n"
                                                      << "eth1\tLinkUp\t1000Mbps\tFullDuplex\n";
    for (auto &argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "wire1"}, {"ip", "link", "set", "wire1", "up"}})
      if (root_->Box().Run(argv).status != 0) return;
    std::string script = root_->Root() + "/tmp/lease.sh";
    std::ofstream(script) << kLeaseScript;
    chmod(script.c_str(), 0755);
    if (!root_->Box().Veth("eth0", "lanhost", "eth0")) return;
    ready_ = root_->StartPc() && root_->Start(ORCH_PROBE_BIN) &&
             gw::WaitUntil([] { return Sh("ip -o addr show br0.1").find("inet 192.168.1.1/24") != std::string::npos &&
                                       Sh("ip -o link show eth0").find("master br0.1") != std::string::npos; },
                           60000, 50);
  }
  static void TearDownTestSuite() {
    if (root_) {
      root_->Stop();
      root_->StopPc();
    }
    delete root_;
    root_ = nullptr;
    unsetenv("ORCH_TIMER_SCALE");
  }
  void SetUp() override { ASSERT_TRUE(ready_) << (root_ ? root_->Err() + root_->Read("/tmp/pc.err") : ""); }

  static std::string Sh(const std::string &line, const std::string &peer = "") {
    return root_->Box().Run({"sh", "-c", line}, gw::Scaled(60000), peer).out;
  }
  // devcall in the gateway's namespaces (its pings leave from there).
  static std::string Devcall(const std::string &script) {
    std::string path = root_->Root() + "/tmp/devcall.script";
    std::ofstream(path) << script;
    gw::NsResult r = root_->Box().Run({DEVCALL_BIN, path}, gw::Scaled(120000));
    return r.out + r.err;
  }
  // lanhost's lease: "lease IP MASK ROUTER SECONDS DNS", or what went wrong.
  static std::string Lease() {
    std::string out;
    gw::WaitUntil([&] {
      gw::NsResult r = root_->Box().Run({"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1",
                                         "-s", root_->Root() + "/tmp/lease.sh"},
                                        gw::Scaled(30000), "lanhost");
      out = r.out + r.err;
      return out.find("lease ") != std::string::npos;
    }, 90000, 100);
    size_t at = out.find("lease ");
    return at == std::string::npos ? "none: " + out : out.substr(at, out.find('\n', at) - at);
  }
  static std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) w.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    return w;
  }
  // devcall's output while the lease file holds lines (dnsmasq stopped
  // meanwhile, the file and the daemon brought back after). With renewals,
  // the clients renew one after another while devcall runs (each renewal
  // moving its line to the file's end), *renewals how many did.
  static std::string DevcallOnLeases(const std::string &lines, const std::string &script,
                                     size_t *renewals = nullptr) {
    Client c("cli");
    EXPECT_EQ(c.Request({C("dnsmasq_dhcps-0:stop")}, gw::Scaled(30000)).status, 0);
    std::string file = root_->Root() + "/var/lib/misc/dnsmasq.leases";
    std::string kept = root_->Read("/var/lib/misc/dnsmasq.leases");
    std::ofstream(file, std::ios::trunc) << lines;
    // The hosts read are then the file's alone: the LAN host's entry in the
    // kernel's neighbour table (left by an earlier case, maybe at another
    // LAN address) would be counted beside them.
    Sh("ip neigh flush dev br0.1");
    std::string out;
    if (renewals) {
      std::vector<std::string> each;
      std::istringstream in(lines);
      for (std::string l; std::getline(in, l);) each.push_back(l + "\n");
      lantest::Renewals renewing(file, each);
      const size_t before = renewing.written();
      out = Devcall(script);
      *renewals = renewing.written() - before;
    } else {
      out = Devcall(script);
    }
    std::ofstream(file, std::ios::trunc) << kept;
    EXPECT_EQ(c.Request({C("dnsmasq_dhcps-0:restart")}, gw::Scaled(30000)).status, 0);
    return out;
  }
  static std::string Has(const std::string &out, const std::string &want) {
    return out.find(want) != std::string::npos ? "" : "missing: " + want + "\n" + out;
  }
  static std::vector<std::pair<std::string, std::string>> Query(const std::string &key, const std::string &value) {
    Client c("cli");
    return c.Request({Q(key, value)}, gw::Scaled(30000)).items;
  }

  inline static OrchRoot *root_ = nullptr;
  inline static bool ready_ = false;
};

TEST_F(LanInOrch, ALeasedHostInTheHostsTable) {
  std::string lease = Lease();
  auto w = Words(lease);
  ASSERT_EQ(w.size(), 6u) << lease;
  std::string mac = Sh("cat /sys/class/net/eth0/address", "lanhost");
  mac = mac.substr(0, mac.find('\n'));
  ASSERT_NE(Sh("ip -4 -o addr show eth0", "lanhost").find("inet " + w[1] + "/"), std::string::npos);
  std::string out;
  ASSERT_TRUE(gw::WaitUntil([&] {
    out = Devcall("@locate 1 1 0 0\nint dev_LAN_Hosts_Hostnum get\n");
    return out.find("dev_LAN_Hosts_Hostnum = 0 value = 1 ") != std::string::npos;
  }, 30000, 200)) << out;
  out = Devcall("@locate 1 1 0 0\ntext dev_LAN_Hosts_Host_MACAddress get\ntext dev_LAN_Hosts_Host_IPAddress get\n"
                "text dev_LAN_Hosts_Host_AddrSource get\nint dev_LAN_Hosts_Host_LeaseTime get\n"
                "text dev_LAN_Hosts_Host_IfType get\nint dev_LAN_Hosts_Host_Active get\ninst get_lanhosts_instance\n");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_MACAddress = 0 value = \"" + mac + "\"\n"), "");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_IPAddress = 0 value = \"" + w[1] + "\"\n"), "");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_AddrSource = 0 value = \"DHCP\"\n"), "");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_IfType = 0 value = \"Ethernet\"\n"), "");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_Active = 0 value = 1 "), "");
  EXPECT_EQ(Has(out, "get_lanhosts_instance = 0 list = 1\n"), "");
  size_t at = out.find("dev_LAN_Hosts_Host_LeaseTime = 0 value = ");
  ASSERT_NE(at, std::string::npos) << out;
  long left = std::stol(out.substr(at + 41));
  EXPECT_GT(left, 0) << out;
  EXPECT_LE(left, std::stol(w[4])) << out;
  // A host that does not answer is not active.
  Sh("ip link set eth0 down", "lanhost");
  out = Devcall("@locate 1 1 0 0\nint dev_LAN_Hosts_Host_Active get\n");
  Sh("ip link set eth0 up", "lanhost");
  EXPECT_EQ(Has(out, "dev_LAN_Hosts_Host_Active = 0 value = 0 "), "");
}

// Every getter bound under the objects of the LAN host configuration, Hosts,
// the Ethernet interfaces, the counts and the bridges answers on the
// factory configuration (with lanhost's lease from the case before).
TEST_F(LanInOrch, EveryBoundGetterAnswers) {
  std::string params = ShellOutput(
      "xmllint --xpath '//obj[@name=\"LANDevice\"]/obj/param|//obj[@name=\"LANHostConfigManagement\"]//param|"
      "//obj[@name=\"Hosts\"]//param|//obj[@name=\"LANEthernetInterfaceConfig\"]//param|"
      "//obj[@name=\"Layer2Bridging\"]//param' '" PARAM_XML "'");
  int calls = 0;
  std::string script = "@locate 1 1 1 0\n" + devtest::GetterScript(params, &calls);
  ASSERT_GT(calls, 30) << params;
  script += "inst get_ipinterface_instance\ninst get_lanhosts_instance\ninst get_LANEthIntances\n"
            "inst get_LANEthInterfaceConfig\ninst get_layer2Bridge_instance\ninst get_layer2BridgePort_instance\n"
            "inst get_manageables_instance\n";
  std::string out = Devcall(script);
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  for (const char *want :
       {"dev_LH_IPInterface_IPAddress = 0 value = \"192.168.1.1\"\n", "dev_LANHost_MinAddress = 0 value = \"192.168.1.2\"\n",
        "dev_LANHost_DHCPServerEnable = 0 value = 1 ", "dev_LANDevice_Ethnum = 0 value = 1 ",
        "dev_LANEthIfCfg_Status = 0 value = \"Up\"\n", "dev_EthIfCfg_Name = 0 value = \"eth0\"\n",
        "dev_EthIfCfg_MACAddr = 0 value = \"00:1A:2B:3C:4D:50\"\n", "dev_Layer2Bridge_VLANID = 0 value = 1 ",
        "dev_Layer2Bridge_PortAssign = 0 value = \"eth-0\"\n", "get_layer2Bridge_instance = 0 list = 1\n",
        "get_ipinterface_instance = 0 list = 1\n", "get_layer2BridgePort_instance = 0 list = 1"})
    EXPECT_EQ(Has(out, want), "");
}

TEST_F(LanInOrch, VendorLeasesAreManageableDevices) {
  const std::string expiry = std::to_string(time(nullptr) + 3600);
  std::string out = DevcallOnLeases(expiry + " 02:00:00:00:aa:00 192.168.1.50 dev0 * vendor 1:00D09E 2:SN0 3:IGD 5\n" +
                                        expiry + " 02:00:00:00:aa:01 192.168.1.51 dev1 * vendor 1:* 2:* 3:* 5\n" +
                                        expiry + " 02:00:00:00:aa:02 192.168.1.52 dev2 * vendor 1:0A1B2C 2:SN2 3:STB 5\n" +
                                        expiry + " 02:00:00:00:aa:03 192.168.1.53 dev3 * vendor 1:X 2:SN3 3:STB 5\n",
                                    "inst get_manageables_instance\n@locate 5 0 0 0\ntext dev_manageables_oui get\n"
                                    "text dev_manageables_serial get\ntext dev_manageables_class get\n"
                                    "text dev_manageables_host get\n");
  for (const char *want : {"get_manageables_instance = 0 list = 1 5\n", "dev_manageables_oui = 0 value = \"0A1B2C\"\n",
                           "dev_manageables_serial = 0 value = \"SN2\"\n", "dev_manageables_class = 0 value = \"STB\"\n",
                           "dev_manageables_host = 0 value = \"InternetGatewayDevice.LANDevice.1.Hosts.Host.3\"\n"})
    EXPECT_EQ(Has(out, want), "");
}

// 250 leases, more than one answer of dhcps-0 holds: the Hosts table and
// the manageable devices read the whole list.
TEST_F(LanInOrch, LongLeaseListsAreReadWhole) {
  std::string lines;
  char line[128];
  for (int i = 0; i < 250; i++) {
    std::snprintf(line, sizeof line, "%ld 02:00:00:00:bb:%02x 192.168.1.%d host-%d * vendor %s 5\n",
                  static_cast<long>(time(nullptr)) + 3600, i, i + 2, i,
                  i == 230 ? "1:0A1B2C 2:SN230 3:STB" : "1:* 2:* 3:*");
    lines += line;
  }
  std::string out = DevcallOnLeases(lines, "@locate 1 1 0 0\nint dev_LAN_Hosts_Hostnum get\n@locate 1 250 0 0\n"
                                           "text dev_LAN_Hosts_Host_MACAddress get\ninst get_manageables_instance\n"
                                           "@locate 461 0 0 0\ntext dev_manageables_serial get\n");
  for (const char *want : {"dev_LAN_Hosts_Hostnum = 0 value = 250 ",
                           "dev_LAN_Hosts_Host_MACAddress = 0 value = \"02:00:00:00:bb:f9\"\n",
                           "get_manageables_instance = 0 list = 461\n", "dev_manageables_serial = 0 value = \"SN230\"\n"})
    EXPECT_EQ(Has(out, want), "");
}

// 250 clients renew while the Hosts table is read whole again and again,
// as a GetParameterValues of the whole tree reads it (the instances, the
// count, then each Host's MAC): every read lists each client once, as many
// as the instances and the count say.
TEST_F(LanInOrch, EveryHostOnceWhileLeasesRenew) {
  const int hosts = 250, reads = 3;
  std::string lines;
  char line[128];
  for (int i = 0; i < hosts; i++) {
    std::snprintf(line, sizeof line, "%ld 02:00:00:00:cc:%02x 192.168.1.%d host-%d * vendor 1:* 2:* 3:* 5\n",
                  static_cast<long>(time(nullptr)) + 3600, i, i + 2, i);
    lines += line;
  }
  std::string read =
      "@gigd on\n@locate 1 0 0 0\ninst get_lanhosts_instance\n@locate 1 1 0 0\nint dev_LAN_Hosts_Hostnum get\n";
  for (int k = 1; k <= hosts; k++)
    read += "@locate 1 " + std::to_string(k) + " 0 0\ntext dev_LAN_Hosts_Host_MACAddress get\n";
  read += "@gigd off\n";
  std::string script;
  for (int r = 0; r < reads; r++) script += read;
  size_t renewals = 0;
  std::string out = DevcallOnLeases(lines, script, &renewals);
  EXPECT_GT(renewals, static_cast<size_t>(reads)) << out;

  struct Read {
    int instances = -1, count = -1;
    std::map<std::string, int> macs;
  };
  std::vector<Read> got;
  const std::regex instances("get_lanhosts_instance = 0 list =(( [0-9]+)*)"),
      count("dev_LAN_Hosts_Hostnum = 0 value = ([0-9]+) "),
      mac("dev_LAN_Hosts_Host_MACAddress = 0 value = \"(02:00:00:00:cc:[0-9a-f]{2})\"");
  // A trace without its line feed may come before a result.
  std::smatch m;
  std::istringstream lines_out(out);
  for (std::string l; std::getline(lines_out, l);) {
    if (std::regex_search(l, m, instances)) {
      got.emplace_back();
      got.back().instances = static_cast<int>(Words(m[1]).size());
    } else if (got.empty()) {
      continue;
    } else if (std::regex_search(l, m, count)) {
      got.back().count = std::stoi(m[1]);
    } else if (std::regex_search(l, m, mac)) {
      got.back().macs[m[1]]++;
    }
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(reads)) << out;
  for (size_t r = 0; r < got.size(); r++) {
    SCOPED_TRACE("read " + std::to_string(r));
    EXPECT_EQ(got[r].instances, hosts);
    EXPECT_EQ(got[r].count, hosts);
    EXPECT_EQ(got[r].macs.size(), static_cast<size_t>(hosts));
    for (auto &kv : got[r].macs) EXPECT_EQ(kv.second, 1) << kv.first;
  }
}

// Echo replies from addresses of a peer, each sent its own delay after the
// request, in place of the peer's kernel (which answers none meanwhile).
class EchoAnswers {
 public:
  EchoAnswers(gw::NsBox &box, const std::string &peer, const std::vector<std::pair<std::string, int>> &delays_ms)
      : box_(box), peer_(peer) {
    ok_ = pipe2(stop_, O_CLOEXEC) == 0 && Ignore("1");
    for (const auto &d : delays_ms) {
      int fd = ok_ ? box_.Socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP, peer_) : -1;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ok_ = fd >= 0 && inet_pton(AF_INET, d.first.c_str(), &at.sin_addr) == 1 &&
            bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
      if (fd >= 0) threads_.emplace_back(&EchoAnswers::Answer, this, fd, d.second);
    }
  }
  ~EchoAnswers() {
    if (stop_[1] >= 0) close(stop_[1]);  // wakes every thread
    for (auto &t : threads_) t.join();
    if (stop_[0] >= 0) close(stop_[0]);
    Ignore("0");
  }
  bool ok() const { return ok_; }

 private:
  bool Ignore(const char *on) {
    return box_.Run({"sh", "-c", std::string("echo ") + on + " >/proc/sys/net/ipv4/icmp_echo_ignore_all"},
                    gw::Scaled(30000), peer_)
               .status == 0;
  }
  // Every echo request fd receives, answered delay_ms later (none once the
  // answers stop).
  void Answer(int fd, int delay_ms) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if ((poll(p, 2, -1) < 0 && errno != EINTR) || p[1].revents) break;
      uint8_t in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = (p[0].revents & POLLIN) ? recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len)
                                            : -1;
      const size_t ip = got > 0 ? static_cast<size_t>(in[0] & 0x0f) * 4 : 0;
      if (got <= 0 || static_cast<size_t>(got) < ip + 8 || in[ip] != 8) continue;
      // The host's delay; the stop ends it at once.
      pollfd stop = {stop_[0], POLLIN, 0};
      if (poll(&stop, 1, delay_ms) > 0) break;
      uint8_t *icmp = in + ip;
      const size_t n = static_cast<size_t>(got) - ip;
      icmp[0] = 0;  // echo reply
      icmp[2] = icmp[3] = 0;
      uint32_t sum = 0;
      for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(icmp[i] << 8 | (i + 1 < n ? icmp[i + 1] : 0));
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      icmp[2] = static_cast<uint8_t>(~sum >> 8);
      icmp[3] = static_cast<uint8_t>(~sum);
      sendto(fd, icmp, n, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
    close(fd);
  }

  gw::NsBox &box_;
  std::string peer_;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::vector<std::thread> threads_;
};

// One GetParameterValues of the hosts' Active values: every leased host
// asked in one round of echo requests, each read as it answered (lanhost
// answers on .61 at once and on .62 400 ms late, as a slow host may, within
// the round's second; nothing is at .70 and .71).
TEST_F(LanInOrch, ActiveHostsAskedInOneRound) {
  const char *answering[] = {"192.168.1.61", "192.168.1.62"};
  Sh("ip link set eth0 up", "lanhost");
  for (const char *a : answering) Sh(std::string("ip addr add ") + a + "/24 dev eth0", "lanhost");
  std::string lines, script = "@request on\n";
  const char *hosts[] = {"192.168.1.61", "192.168.1.70", "192.168.1.62", "192.168.1.71"};
  for (int k = 1; k <= 4; k++) {
    lines += std::to_string(time(nullptr) + 3600) + " 02:00:00:00:dd:0" + std::to_string(k) + " " + hosts[k - 1] +
             " host * vendor 1:* 2:* 3:* 5\n";
    script += "@locate 1 " + std::to_string(k) + " 0 0\nint dev_LAN_Hosts_Host_Active get\n";
  }
  std::string out;
  {
    EchoAnswers answers(root_->Box(), "lanhost", {{answering[0], 0}, {answering[1], 400}});
    EXPECT_TRUE(answers.ok());
    if (answers.ok()) out = DevcallOnLeases(lines, script + "@request off\n");
  }
  for (const char *a : answering) Sh(std::string("ip addr del ") + a + "/24 dev eth0", "lanhost");
  const std::regex active("dev_LAN_Hosts_Host_Active = 0 value = ([01]) ");
  std::string got;
  for (std::sregex_iterator it(out.begin(), out.end(), active), end; it != end; ++it) got += (*it)[1];
  EXPECT_EQ(got, "1010") << out;
  const std::string round = "@@@ Hosts of dhcps-0: 4 echo requests in one round, 2 answered\n";
  EXPECT_EQ(Has(out, round), "");
  size_t rounds = 0;
  for (size_t at = out.find(" in one round"); at != std::string::npos; at = out.find(" in one round", at + 1)) rounds++;
  EXPECT_EQ(rounds, 1u) << out;
}

TEST_F(LanInOrch, EthernetEnableAndBridgeObjects) {
  // Enable reads the port's admin state, Status its link (up here).
  std::string out = Devcall("@locate 1 1 0 0\nint dev_EthIfCfg_Enable set 0\nint dev_EthIfCfg_Enable done 1\n"
                            "int dev_EthIfCfg_Enable get\ntext dev_LANEthIfCfg_Status get\n");
  EXPECT_EQ(Has(out, "dev_EthIfCfg_Enable = 0 value = 1 "), "");
  EXPECT_EQ(Has(out, "dev_EthIfCfg_Enable = 0 value = 0 unsigned = 0"), "");
  EXPECT_EQ(Has(out, "dev_LANEthIfCfg_Status = 0 value = \"Up\""), "");
  std::string link = Sh("ip -o link show eth0");
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  out = Devcall("@locate 1 1 0 0\nint dev_EthIfCfg_Enable set 1\nint dev_EthIfCfg_Enable done 1\n");
  EXPECT_TRUE(gw::WaitUntil([] { return Sh("ip -o link show eth0").find("master br0.1") != std::string::npos; }, 30000,
                            50))
      << Sh("ip -o link show eth0");
  auto bridges = [] {
    std::string text = Sh("ip -o link show type bridge");
    return std::count(text.begin(), text.end(), '\n');
  };
  auto before = bridges();
  auto insts = Query("devmgr-0:inst_list", "bridge_vlan");
  out = Devcall("obj dev_obj_layer2Bridge add\n@end_session\n");
  size_t at = out.find("dev_obj_layer2Bridge = 0 number = ");
  ASSERT_NE(at, std::string::npos) << out;
  int number = std::stoi(out.substr(at + 34));
  EXPECT_TRUE(gw::WaitUntil([&] { return bridges() == before + 1; }, 30000, 50)) << Sh("ip -o link show type bridge");
  out = Devcall("@locate " + std::to_string(number) + " 0 0 0\nobj dev_obj_layer2Bridge del " + std::to_string(number) +
                "\n@end_session\n");
  EXPECT_EQ(Has(out, "dev_obj_layer2Bridge = 0 "), "");
  EXPECT_TRUE(gw::WaitUntil([&] { return bridges() == before; }, 30000, 50)) << Sh("ip -o link show type bridge");
  EXPECT_EQ(Query("devmgr-0:inst_list", "bridge_vlan"), insts);
}

// A bridge added with VLAN 10 and a tagged port on eth-1: the port joins
// as its 802.1Q link eth1.10 (vconfig's placeholder where the kernel has
// no 802.1Q; the bed runs this case again on a kernel that has it).
TEST_F(LanInOrch, TaggedPortOfANewBridge) {
  std::string out = Devcall("obj dev_obj_layer2Bridge add\n@locate 2 0 0 0\nint dev_Layer2Bridge_VLANID set 10\n"
                            "obj dev_obj_layer2Bridge_port add\n@locate 2 1 0 0\n"
                            "text dev_Layer2Bridge_PortAssign set eth-1\nint dev_Layer2Bridge_PortTagging set 1\n"
                            "int dev_Layer2Bridge_PortTagging get\n@end_session\n");
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  for (const char *want : {"dev_obj_layer2Bridge = 0 number = 2\n", "dev_obj_layer2Bridge_port = 0 number = 1\n",
                           "dev_Layer2Bridge_PortTagging = 0 value = 1 ",
                           "@@@ Command to be applied to module : bridge_vlan-1 \n"})
    EXPECT_EQ(Has(out, want), "");
  EXPECT_TRUE(gw::WaitUntil([] { return Sh("ip -o link show master br1.10").find("eth1.10@eth1") != std::string::npos; },
                            30000, 50))
      << Sh("ip -o link show") << root_->Out().substr(0, 4000);
  std::string sub = Sh("ip -d link show eth1.10");
  if (std::getenv("GW_BED")) {
    EXPECT_NE(sub.find("vlan protocol 802.1Q id 10"), std::string::npos) << sub;
  } else {
    EXPECT_TRUE(sub.find("vlan protocol 802.1Q id 10") != std::string::npos || sub.find("macvlan") != std::string::npos)
        << sub;
  }
  out = Devcall("@locate 2 0 0 0\nobj dev_obj_layer2Bridge del 2\n@end_session\n");
  EXPECT_EQ(Has(out, "dev_obj_layer2Bridge = 0 number = 2\n"), "");
}

// Pool addresses dhcps-0 refuses are wrong values (-2), never failures of
// the device, and none of them is stored: a pool value is kept by its set
// and judged with the request's others when they are all in (done 1), by
// dhcps-0's commit.
TEST_F(LanInOrch, RefusedPoolAddressesAreWrongValues) {
  std::string out = Devcall("@locate 1 1 0 0\ntext dev_LANHost_MinAddress set 1.2.3.4;touch\\x20/tmp/x\n"
                            "int dev_LANHost_MinAddress done 1\n"
                            "text dev_LANHost_MaxAddress set 192.168.1.300\nint dev_LANHost_MaxAddress done 1\n"
                            "text dev_LANHost_MaxAddress set $(touch\\x20/tmp/x)\nint dev_LANHost_MaxAddress done 1\n"
                            "text dev_LANHost_MinAddress set 10.9.9.9\nint dev_LANHost_MinAddress done 1\n"
                            "text dev_LANHost_SubnetMask set 255.255.255.252\nint dev_LANHost_SubnetMask done 1\n"
                            "text dev_LANHost_MinAddress get\ntext dev_LANHost_MaxAddress get\n"
                            "text dev_LANHost_SubnetMask get\n");
  auto count = [&](const std::string &line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("dev_LANHost_MinAddress = -2 value = 1 "), 2u) << out;
  EXPECT_EQ(count("dev_LANHost_MaxAddress = -2 value = 1 "), 2u) << out;
  EXPECT_EQ(count("dev_LANHost_SubnetMask = -2 value = 1 "), 1u) << out;
  EXPECT_EQ(Has(out, "dev_LANHost_MinAddress = 0 value = \"192.168.1.2\"\n"
                     "dev_LANHost_MaxAddress = 0 value = \"192.168.1.254\"\n"
                     "dev_LANHost_SubnetMask = 0 value = \"255.255.255.0\"\n"),
            "");
}

// SetParameterValues' check of its values (dev_set_probe) judges the pool
// the kept values make, with nothing stored: dhcps-0's "check_pool" over
// its committed settings, so a bad pool value is named beside a request's
// other faults. The values are judged together: a renumbering passes in
// any order, each bad value is named (and no good one), the sets' own
// judgement names the same, and the LAN stays as it was.
TEST_F(LanInOrch, TheCheckJudgesThePoolWholeWithNothingStored) {
  const std::string reads =
      "text dev_LH_IPInterface_IPAddress get\ntext dev_LANHost_SubnetMask get\n"
      "text dev_LANHost_MinAddress get\ntext dev_LANHost_MaxAddress get\n";
  const std::string before = Devcall("@locate 1 1 0 0\n" + reads);
  ASSERT_EQ(before.find(" = -"), std::string::npos) << before;
  const std::string lan = Sh("ip -4 -o addr show br0.1");
  // The engine's order: the sets checked, every kept value judged (done
  // 1), the check ended, then the drop (done 0).
  // Without the check, the sets' own judgement (a refused pool writes
  // nothing).
  // A value as it reads is taken by its set and kept for nothing (kAsRead:
  // no judgement of its own).
  constexpr int kAsRead = 100;
  auto check = [&](const std::vector<std::pair<std::string, std::string>> &sets, const std::vector<int> &verdicts,
                   bool probe) {
    std::string script = probe ? "@locate 1 1 0 0\n@probe on\n" : "@locate 1 1 0 0\n";
    for (const auto &kv : sets) script += "text " + kv.first + " set " + kv.second + "\n";
    for (size_t i = 0; i < sets.size(); ++i)
      if (verdicts[i] != kAsRead) script += "int " + sets[i].first + " done 1\n";
    if (probe) script += "@probe off\n";
    for (size_t i = 0; i < sets.size(); ++i)
      if (verdicts[i] != kAsRead) script += "int " + sets[i].first + " done 0\n";
    return Devcall(script);
  };
  const std::pair<std::string, std::string> gw = {"dev_LH_IPInterface_IPAddress", "192.168.70.1"},
                                            mask = {"dev_LANHost_SubnetMask", "255.255.255.128"},
                                            min = {"dev_LANHost_MinAddress", "192.168.70.2"},
                                            max = {"dev_LANHost_MaxAddress", "192.168.70.100"},
                                            bad_min = {"dev_LANHost_MinAddress", "10.9.9.10"},
                                            bad_max = {"dev_LANHost_MaxAddress", "10.9.9.20"};
  // The LAN's address as it is, and another of its subnet (.3).
  const std::string at = "dev_LH_IPInterface_IPAddress = 0 value = \"";
  ASSERT_NE(before.find(at), std::string::npos) << before;
  const size_t from = before.find(at) + at.size();
  const std::string address = before.substr(from, before.find('"', from) - from);
  const std::pair<std::string, std::string> same_gw = {"dev_LH_IPInterface_IPAddress", address},
                                            near_gw = {"dev_LH_IPInterface_IPAddress",
                                                       address.substr(0, address.rfind('.')) + ".3"};
  const struct {
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<int> verdicts;  // of the done 1 calls, in order
  } cases[] = {
      {{bad_min}, {-2}},
      {{bad_max, bad_min}, {-2, -2}},
      {{same_gw, bad_min}, {kAsRead, -2}},
      {{near_gw, bad_min}, {0, -2}},
      {{bad_min, near_gw}, {-2, 0}},
      {{{"dev_LH_IPInterface_IPAddress", "10.5.5.1"}}, {-2}},
      {{gw, mask, min, max}, {0, 0, 0, 0}},
      {{max, min, mask, gw}, {0, 0, 0, 0}},
      {{min, gw, max}, {0, 0, 0}},
      {{min, max}, {-2, -2}},
      {{max, {"dev_LANHost_MinAddress", "192.168.70.101"}, gw}, {-2, -2, 0}},
  };
  for (const auto &c : cases) {
    // The sets write a pool they do not refuse: those are checked only.
    const bool refused = std::any_of(c.verdicts.begin(), c.verdicts.end(), [](int v) { return v != 0; });
    for (bool probe : {true, false}) {
      if (!probe && !refused) continue;
      std::string out = check(c.sets, c.verdicts, probe);
      SCOPED_TRACE(out);
      for (size_t i = 0; i < c.sets.size(); ++i) {
        if (c.verdicts[i] == kAsRead) {
          EXPECT_EQ(Has(out, c.sets[i].first + " = 0\n"), "");
          continue;
        }
        EXPECT_EQ(Has(out, c.sets[i].first + " = 4\n"), "");
        EXPECT_EQ(Has(out, c.sets[i].first + " = " + std::to_string(c.verdicts[i]) + " value = 1 "), "");
        EXPECT_EQ(Has(out, c.sets[i].first + " = 0 value = 0 "), "");
      }
    }
  }
  EXPECT_EQ(Devcall("@locate 1 1 0 0\n" + reads), before);
  EXPECT_EQ(Sh("ip -4 -o addr show br0.1"), lan);
}

// Every value of the LAN's host configuration sent back as it reads, in
// one request as the engine runs it (checked, then set): each is taken and
// none is written or queues an apply, so neither the DHCP server nor the
// LAN's address restarts at the session's end.
TEST_F(LanInOrch, ValuesAsReadQueueNoApply) {
  const std::vector<std::pair<std::string, std::string>> params = {
      {"text", "dev_LH_IPInterface_IPAddress"}, {"text", "dev_LH_IPInterface_SubnetMask"},
      {"int", "dev_LANHost_DHCPServerEnable"},  {"text", "dev_LANHost_MinAddress"},
      {"text", "dev_LANHost_MaxAddress"},       {"text", "dev_LANHost_SubnetMask"}};
  std::string reads = "@locate 1 1 0 0\n";
  for (const auto &p : params) reads += p.first + " " + p.second + " get\n";
  const std::string before = Devcall(reads);
  std::string sets;
  for (const auto &p : params) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(before, m, std::regex(p.second + " = 0 value = (\"([^\"]*)\"|(-?[0-9]+))")))
        << before;
    sets += p.first + " " + p.second + " set " + (m[2].matched ? m[2].str() : m[3].str()) + "\n";
  }
  const std::string out = Devcall("@locate 1 1 0 0\n@probe on\n" + sets + "@probe off\n" + sets + "@end_session\n");
  for (const auto &p : params) {
    const std::string taken = p.second + " = 0";
    size_t n = 0;
    for (size_t at = out.find(taken); at != std::string::npos; at = out.find(taken, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << taken << out;
  }
  EXPECT_EQ(out.find("Command to be applied"), std::string::npos) << out;
  EXPECT_EQ(Devcall(reads), before);
}

// Last: the LAN moves to another subnet, its values in two orders. The
// pool's values and the LAN's address are kept by their sets and written
// together once all are in (done 1): dhcps-0 judges the pool whole at its
// commit, so the order of the parameters does not matter.
// The LAN renumbered stays so: its case has a gateway of its own, so the
// other cases keep the factory's 192.168.1.0/24 in any order.
class LanRenumbered : public LanInOrch {};

TEST_F(LanRenumbered, NewLanAddressReachesBridgeAndDhcp) {
  std::string out = Devcall("@locate 1 1 0 0\ntext dev_LH_IPInterface_IPAddress set 192.168.60.1\n"
                            "text dev_LANHost_MinAddress set 192.168.60.2\n"
                            "text dev_LANHost_MaxAddress set 192.168.60.200\n"
                            "int dev_LANHost_MaxAddress done 1\n"
                            "text dev_LANHost_MinAddress get\n");
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  EXPECT_EQ(out.find(" = -2"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_LANHost_MinAddress = 0 value = \"192.168.60.2\""), std::string::npos) << out;
  out = Devcall("@locate 1 1 0 0\ntext dev_LANHost_MaxAddress set 192.168.50.200\n"
                "text dev_LH_IPInterface_IPAddress set 192.168.50.1\n"
                "text dev_LANHost_MinAddress set 192.168.50.2\n"
                "int dev_LANHost_MinAddress done 1\n"
                "@end_session\n");
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  EXPECT_EQ(out.find(" = -2"), std::string::npos) << out;
  EXPECT_TRUE(gw::WaitUntil([] { return Sh("ip -o addr show br0.1").find("inet 192.168.50.1/24") != std::string::npos; },
                            30000, 50))
      << Sh("ip -o addr show br0.1");
  auto w = Words(Lease());
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[3], "192.168.50.1");
  // The DNS server handed out was the router's address: it moved with it.
  EXPECT_EQ(w[5], "192.168.50.1");
  EXPECT_EQ(w[1].rfind("192.168.50.", 0), 0u) << w[1];
}

}  // namespace
