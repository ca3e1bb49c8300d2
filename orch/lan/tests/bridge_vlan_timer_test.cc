// Every build of a bridge starts a 25-second one-shot timer whose expiry
// brings up eth0.80 and runs the 5 GHz radio module's start scripts (their
// stand-ins log each call). A program of its own, since it waits that long.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <string>
#include <vector>

#include "calllog.h"
#include "lan_gateway.h"

namespace {

double Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

TEST(BridgeVlanTimer, TwoAppliesTwoRunsAfter25Seconds) {
  lantest::Gateway g(
      "<bridge_vlan><bridge_vlan-0><settings><vlanid>1</vlanid><name/><active>0</active><ismgmt>0</ismgmt>"
      "<ifaces/></settings></bridge_vlan-0></bridge_vlan>");
  ASSERT_TRUE(g.ready());
  ASSERT_EQ(g.Tx("bridge_vlan-0", {{UIKEY_SET, "bridge_vlan-0:active", "1"}}, true).status, 0);
  std::vector<double> applied;
  for (int i = 0; i < 2; i++) {
    applied.push_back(Now());
    ASSERT_EQ(g.Cmd("bridge_vlan-0:apply"), 0);
  }
  std::vector<gw::LoggedCall> pci, telnet;
  ASSERT_TRUE(gw::WaitUntil([&] {
    telnet = gw::ParseCallLog(g.root().Read("/var/log/rc.qtntelnet.calls"));
    return telnet.size() >= 2;
  }, 40000, 200));
  pci = gw::ParseCallLog(g.root().Read("/var/log/rc.qtnpci.calls"));
  ASSERT_EQ(pci.size(), 2u);
  ASSERT_EQ(telnet.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(pci[i].argv, (std::vector<std::string>{"/etc/rc.d/rc.qtnpci", "start"}));
    EXPECT_EQ(telnet[i].argv, (std::vector<std::string>{"/etc/rc.d/rc.qtntelnet", "start"}));
    // Timers run in whole seconds of uptime: 24 to 26 s after the apply,
    // and the scripts' own start on a loaded machine after that.
    EXPECT_GE(pci[i].time - applied[i], 24.0);
    EXPECT_LE(pci[i].time - applied[i], 25.0 + 10.0 * gw::TimeScale());
    EXPECT_LE(pci[i].time, telnet[i].time);
  }
  // In orch's trace: the interface first, then the two scripts, per expiry.
  const std::string root = g.root().Root();
  std::vector<std::string> want;
  for (int i = 0; i < 2; i++) {
    want.push_back("ifconfig eth0.80 up");
    want.push_back("'" + root + "/etc/rc.d/rc.qtnpci' start");
    want.push_back("'" + root + "/etc/rc.d/rc.qtntelnet' start");
  }
  std::vector<std::string> got;
  for (auto &c : g.Commands())
    if (c.find("eth0.80") != std::string::npos || c.find("rc.qtn") != std::string::npos) got.push_back(c);
  EXPECT_EQ(got, want);
  std::string out = g.root().Out();
  size_t first = out.find("QTN HOST time expired\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("QTN HOST time expired\n", first + 1), std::string::npos);
}

}  // namespace
