// The multicast proxy on a kernel that routes multicast, in the bed
// (scripts/kguest bed): igmpproxy-0, upstream on the provider's link eth4
// and downstream br0.1 holding the LAN port, has the wrapper run Debian's
// igmpproxy on the manager's file; a datagram to 239.1.2.3 sent in isp
// reaches the LAN host that joined the group. Elsewhere it skips itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bed_check.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

using bed::InBed;

const char kConfig[] =
    "<?xml version=\"1.0\"?>\n<config><igmpproxy><igmpproxy-0><settings><enabled>1</enabled>"
    "<quickleave>1</quickleave><upifinst>wan-0</upifinst><upthreshold>1</upthreshold><upratelimit>0</upratelimit>"
    "<acl><altnet>10.65.0.0/24</altnet></acl><downifaces><iface index=\"1\"><downifinst>bridge_vlan-0</downifinst>"
    "<downthreshold>1</downthreshold><downratelimit>0</downratelimit></iface></downifaces></settings>"
    "</igmpproxy-0></igmpproxy></config>\n";

// A file that is missing or can't be opened reads as an empty string, so a poll can call this
// before there is anything to read.
std::string Slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(IgmpBed, GroupFromTheProviderReachesAJoinedLanHost) {
  if (!InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  OrchRoot root(true, "TESTPROD", false, {"isp", "lanhost0"});
  ASSERT_TRUE(root.Made());
  gw::NsBox &box = root.Box();
  ASSERT_TRUE(box.Veth("eth4", "isp", "eth0"));
  ASSERT_TRUE(box.Veth("eth0", "lanhost0", "eth0"));
  // Snooping is off so that br0.1 floods group traffic to its ports instead of filtering it by the
  // memberships it has learnt.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"iptables", "-N", "igmp_filter"},
        {"ip", "addr", "add", "10.65.0.1/24", "dev", "eth4"},
        {"ip", "link", "set", "eth4", "up"},
        {"ip", "link", "add", "br0.1", "type", "bridge", "mcast_snooping", "0"},
        {"ip", "link", "set", "eth0", "master", "br0.1"},
        {"ip", "link", "set", "eth0", "up"},
        {"ip", "addr", "add", "192.168.1.1/24", "dev", "br0.1"},
        {"ip", "link", "set", "br0.1", "up"}})
    ASSERT_EQ(box.Run(argv).status, 0) << argv[0] << " " << argv[1];
  for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "addr", "add", "10.65.0.2/24", "dev", "eth0"},
                                        {"ip", "link", "set", "eth0", "up"},
                                        {"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}})
    ASSERT_EQ(box.Run(argv, 10000, "isp").status, 0) << argv[1];
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"ip", "addr", "add", "192.168.1.10/24", "dev", "eth0"},
        {"ip", "link", "set", "eth0", "up"},
        {"ip", "route", "add", "default", "via", "192.168.1.1"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}})
    ASSERT_EQ(box.Run(argv, 10000, "lanhost0").status, 0) << argv[1];

  // The configuration has to be in place before the processes start.
  std::ofstream(root.Root() + "/etc/config.xml") << kConfig;
  ASSERT_TRUE(root.StartPc());
  ASSERT_TRUE(root.Start(ORCH_PROBE_BIN));
  Client c("cli");
  IpInfo_s ip;
  PayloadSetIp(&ip, "eth4", "10.65.0.1", "255.255.255.0", "10.65.0.2", "", "", 0);
  IfaceInfo_s br;
  // The whole struct is sent as hex, so the fields not set below must go out as zeros.
  std::memset(&br, 0, sizeof br);
  br.vlan_id = 1;
  PayloadSetText(br.ifname, sizeof br.ifname, "br0.1");
  // The probe plays both interfaces: the events carry the names wan-0 and bridge_vlan-0 as their
  // senders.
  ASSERT_EQ(c.Request({C("probe-0:send", "type=EVT_IP_ASSIGNED from=wan-0 data=" + orchtest::Hex(&ip, sizeof ip)),
                       C("probe-0:send", "type=EVT_IFACE_UP from=bridge_vlan-0 data=" + orchtest::Hex(&br, sizeof br))},
                      gw::Scaled(5000))
                .status,
            0);

  std::string vifs;
  // The kernel lists an interface in ip_mr_vif once a multicast routing daemon has registered it,
  // so both names together show that the proxy has taken up its two sides.
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        vifs = box.Run({"cat", "/proc/net/ip_mr_vif"}).out;
        return vifs.find("eth4") != std::string::npos && vifs.find("br0.1") != std::string::npos;
      },
      20000, 200))
      << vifs << Slurp(root.Root() + "/var/igmpproxy.conf") << root.Read("/var/log/pc.log");

  // The LAN host joins and writes what it receives to its standard output.
  std::string got = root.Root() + "/tmp/igmp.got";
  int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  gw::NsSpawn io;
  io.out = out;
  ASSERT_GT(box.Spawn({"socat", "-u", "UDP4-RECV:5001,ip-add-membership=239.1.2.3:192.168.1.10,reuseaddr", "-"}, io,
                      "lanhost0"),
            0);
  // The spawned socat writes through its own copy of the descriptor.
  close(out);
  // UDP is not resent and the join takes time to take effect, so each try sends a fresh datagram
  // until one arrives.
  bool reached = gw::WaitUntil(
      [&] {
        // Multicast leaves with a TTL of 1 by default and would die at the router; 8 leaves 7
        // after the hop.
        box.Run({"sh", "-c",
                 "echo hello | socat -u - UDP4-DATAGRAM:239.1.2.3:5001,ip-multicast-ttl=8,ip-multicast-if=10.65.0.2"},
                5000, "isp");
        return Slurp(got).find("hello") != std::string::npos;
      },
      30000, 500);
  // The kernel's forwarding entries help tell a missing route from a datagram lost after routing.
  EXPECT_TRUE(reached) << box.Run({"cat", "/proc/net/ip_mr_cache"}).out;
}

}  // namespace
