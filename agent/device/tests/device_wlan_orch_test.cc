// WLANConfiguration through devcall against the real wireless managers:
// orch-probe with the LAN bridge, the wireless core and its access points on
// the emulated radio, the stand-in process controller and hostapd; one
// gateway for every case, each leaving it as the next expects.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "getter_sweep.h"
#include "gw/testtime.h"
#include "wl_bed_radios.h"
#include "wl_gateway_suite.h"

namespace {

class WlanInOrch : public wltest::GatewaySuite {
 protected:
  // The factory's LAN, bridge and wireless managers, booted once.
  bool Booted() {
    static bool booted = [this] {
      // Whole elements: a manager's name may also be a tag inside another's.
      std::string config = ShellOutput("xmllint --xpath '/config/sysmgr|/config/eth|/config/lan|"
                                       "/config/static[static-0]|/config/bridge_vlan|/config/port_vlan|/config/dhcps|"
                                       "/config/wireless_ap|/config/wireless_core' '" + gw().Path("/etc/config.xml") + "'");
      Sh("wlradioctl clear; wlradioctl set chipid 0x14E4432C; rm -f \"$GW_ROOT\"/var/asd/wireless_configured");
      return gw().Boot(config, {{"calstate", ""},
                                {"DFS_MODE", "2"},
                                {"FCC_REG", "0"},
                                {"WLAN_SEC_0", ""},
                                {"WLAN_KEY_0", ""},
                                {"MAC_WLAN_0", "02:10:18:aa:bb:cc"}}) &&
             gw::WaitUntil([this] { return Journal("start") >= 1; }, 60000, 50);
    }();
    return booted;
  }
  std::string Sh(const std::string &line) { return gw().box().Run({"sh", "-c", line}, gw::Scaled(60000)).out; }
  std::string Devcall(const std::string &script) {
    std::string path = gw().Path("/tmp/devcall.script");
    std::ofstream(path) << script;
    return ShellOutput("'" DEVCALL_BIN "' '" + path + "' 2>&1");
  }
  // Line 2 of get_config's answer: the value.
  std::string Config(const std::string &inst, const std::string &key) {
    std::string out = Sh("get_config " + inst + " " + key);
    size_t nl = out.find('\n');
    if (nl == std::string::npos) return "<" + out + ">";
    std::string value = out.substr(nl + 1);
    return value.substr(0, value.find('\n'));
  }
  // Starts or stops of wireless_ap-0's hostapd in the controller's journal.
  size_t Journal(const std::string &what) { return bed::HostapdJournal(gw().root().Root(), what); }
  void SetUp() override {
    wltest::GatewaySuite::SetUp();
    ASSERT_TRUE(Booted()) << gw().Log().substr(0, 3000);
  }
};

// Every getter the shipped tree binds under WLANConfiguration answers on the
// factory configuration, so a whole-tree read is not faulted. No station is
// associated, so AssociatedDevice has no instance to read; the traffic
// counters read conn-0, which this gateway does not run (the sandbox test
// of the device layer reads them).
TEST_F(WlanInOrch, EveryBoundGetterAnswersOnTheFactoryConfiguration) {
  std::string params = ShellOutput("xmllint --xpath '//obj[@name=\"WLANConfiguration\"]//param[not(ancestor::obj"
                                   "[@name=\"AssociatedDevice\" or @name=\"Stats\"]) and not(starts-with(@name,"
                                   "\"TotalBytes\") or starts-with(@name,\"TotalPackets\"))]' '" PARAM_XML "'");
  int calls = 0;
  std::string script = "@locate 1 1 1 0\n" + devtest::GetterScript(params, &calls);
  ASSERT_GT(calls, 30) << params;
  script += "inst get_lan_instance\ninst get_wlan_instance\ninst dev_wep_inst\ninst dev_presharedkey_inst\n"
            "inst dev_WLAN_Associations_inst\n";
  std::string out = Devcall(script);
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  for (const char *want :
       {"dev_WLAN_SSID = 0 value = \"HomeGateway\"\n", "dev_WLAN_BSSID = 0 value = \"02:10:18:aa:bb:cc\"\n",
        "dev_WLANName = 0 value = \"wl0\"\n", "dev_WLAN_Standard = 0 value = \"bgn\"\n",
        "dev_WLANAutoChanEnable = 0 value = 1 ", "dev_WLAN_AutoRateFallBack = 0 value = 1 ",
        "dev_WLANTransmitPower = 0 value = 100 ", "dev_WLAN_TransmitPowerSupported = 0 value = \"100,50,25,12\"\n",
        "dev_WLAN_BeaconType = 0 value = \"None\"\n", "dev_WLAN_TotalAssociations = 0 value = 0 ",
        "get_lan_instance = 0 list = 1\n", "get_wlan_instance = 0 list = 1\n", "dev_wep_inst = 0 list = 1 2 3 4\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST_F(WlanInOrch, SessionWritesApplyOnce) {
  size_t stops = Journal("stop"), starts = Journal("start");
  // A channel the radio does not use now: while it chooses, the one it
  // chose is the value as it reads, which changes nothing.
  const std::string used = Devcall("@locate 1 1 0 0\nint dev_WLAN_Channel get\n");
  const std::string channel = used.find("dev_WLAN_Channel = 0 value = 6 ") != std::string::npos ? "11" : "6";
  std::string out = Devcall("@locate 1 1 0 0\ntext dev_WLAN_SSID set lab-ssid\nint dev_WLAN_Channel set " + channel +
                            "\ntext dev_WLAN_BeaconType set 11i\nint dev_WLAN_BeaconType done 1\n"
                            "text dev_WLAN_KeyPassphrase set correct\\x20horse\n"
                            "@end_session\n");
  EXPECT_NE(out.find("save = 0\n@@@ Command to be applied to module : wireless_core-0 \napply = 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  EXPECT_EQ(out.find("horse"), std::string::npos) << out;
  EXPECT_EQ(Config("wireless_ap-0", "ssid"), "lab-ssid");
  EXPECT_EQ(Config("wireless_ap-0", "sec_mode"), "wpa2");
  EXPECT_EQ(Config("wireless_core-0", "channel"), channel);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Read("/var/wlan.conf").find("wl0_ssid=lab-ssid\n") != std::string::npos; },
                            30000))
      << gw().Read("/var/wlan.conf");
  // One apply however many writes: hostapd goes down once and comes back.
  ASSERT_TRUE(gw::WaitUntil([&] { return Journal("start") > starts; }, 60000)) << gw().Read("/var/log/pc.log");
  EXPECT_EQ(Journal("stop"), stops + 1) << gw().Read("/var/log/pc.log");
  EXPECT_NE(gw().Read("/var/hostapd.conf.wl0").find("ssid=lab-ssid"), std::string::npos);
  // The factory's values back, applied, for the cases that read them.
  starts = Journal("start");
  out = Devcall("@locate 1 1 0 0\ntext dev_WLAN_SSID set HomeGateway\nint dev_WLANAutoChanEnable set 1\n"
                "text dev_WLAN_BeaconType set None\nint dev_WLAN_BeaconType done 1\n@end_session\n");
  EXPECT_EQ(out.find(" = -1"), std::string::npos) << out;
  EXPECT_TRUE(gw::WaitUntil([&] { return Journal("start") > starts; }, 60000)) << gw().Read("/var/log/pc.log");
}

TEST_F(WlanInOrch, AutoChannelAndRefusedValues) {
  std::string out = Devcall("@locate 1 1 0 0\nint dev_WLANAutoChanEnable set 1\nint dev_WLANAutoChanEnable get\n"
                            "text dev_WLAN_SSID get\ntext dev_WLAN_SSID set " + std::string(33, 's') + "\n"
                            "int dev_WLAN_Channel set 999\ntext dev_WLAN_KeyPassphrase set short\n");
  EXPECT_NE(out.find("dev_WLANAutoChanEnable = 0 value = 1 unsigned = 1\ndev_WLANAutoChanEnable = 0 value = 1 "),
            std::string::npos)
      << out;
  std::string before = Config("wireless_ap-0", "ssid");
  EXPECT_NE(out.find("dev_WLAN_SSID = 0 value = \"" + before + "\"\n"), std::string::npos) << out;
  // Values the device cannot take are wrong values (-2), not failures.
  EXPECT_NE(out.find("dev_WLAN_SSID = -2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_WLAN_Channel = -2 "), std::string::npos) << out;
  EXPECT_NE(out.find("dev_WLAN_KeyPassphrase = -2\n"), std::string::npos) << out;
  EXPECT_EQ(Config("wireless_ap-0", "ssid"), before);
  EXPECT_EQ(Config("wireless_core-0", "channel"), "Auto");
}

// Status is the access point's live state where it is enabled: one whose
// hostapd ended and cannot be started again is taken down and reads Error
// until an apply raises it; one disabled reads Disabled.
TEST_F(WlanInOrch, StatusFollowsTheAccessPointsState) {
  auto status = [&] { return Devcall("@locate 1 1 0 0\ntext dev_WLAN_Status get\n"); };
  auto reads = [&](const char *want) {
    return gw::WaitUntil([&] { return status() == "dev_WLAN_Status = 0 value = \"" + std::string(want) + "\"\n"; },
                         60000, 100);
  };
  ASSERT_TRUE(reads("Up")) << status();
  // hostapd's file cannot be written, so the end of the running hostapd is
  // not restarted.
  std::string conf = gw().Path("/var/hostapd.conf.wl0");
  ASSERT_EQ(Sh("rm -f '" + conf + "' && mkdir '" + conf + "' && echo made"), "made\n");
  size_t ends = Journal("end");
  Sh("p=$(grep -o 'start\twireless_ap-0\thostapd\tpid=[0-9]*' \"$GW_ROOT\"/var/log/pc.log | tail -n 1 | "
     "sed 's/.*pid=//'); [ \"${p:-0}\" -gt 1 ] && kill -9 \"$p\"");
  EXPECT_TRUE(gw::WaitUntil([&] { return Journal("end") > ends; }, 30000)) << gw().Read("/var/log/pc.log");
  EXPECT_TRUE(reads("Error")) << status() << gw().Log().substr(0, 3000);
  Sh("rmdir '" + conf + "'");
  EXPECT_EQ(gw().Cmd("wireless_ap-0:apply"), 0);
  EXPECT_TRUE(reads("Up")) << status();
  std::string out = Devcall("@locate 1 1 0 0\nint dev_WLAN_Enable set 0\ntext dev_WLAN_Status get\n"
                            "int dev_WLAN_Enable set 1\n");
  EXPECT_NE(out.find("dev_WLAN_Status = 0 value = \"Disabled\"\n"), std::string::npos) << out;
  EXPECT_EQ(Config("wireless_ap-0", "enabled"), "1");
  EXPECT_TRUE(reads("Up")) << status();
}

// A station whose lease comes late in a list longer than one answer of
// dhcps-0 still has its address: the list is read in every part.
TEST_F(WlanInOrch, AssociatedStationAddressFromALongLeaseList) {
  std::string lines;
  char line[128];
  for (int i = 0; i < 250; i++) {
    snprintf(line, sizeof line, "%ld 02:00:00:00:bb:%02x 192.168.1.%d host-%d * vendor 1:* 2:* 3:* 5\n",
             static_cast<long>(time(nullptr)) + 3600, i, i + 2, i);
    lines += line;
  }
  Sh("mkdir -p \"$GW_ROOT\"/var/lib/misc");
  std::ofstream(gw().Path("/var/lib/misc/dnsmasq.leases"), std::ios::trunc) << lines;
  Sh("wlradioctl sta 02:00:00:00:BB:E6 -50");
  std::string out = Devcall("@locate 1 1 1 0\ntext dev_WLAN_Assoc_DeviceMACAddress get\n"
                            "text dev_WLAN_Assoc_DeviceIPAddress get\n");
  Sh("wlradioctl clear");
  EXPECT_NE(out.find("dev_WLAN_Assoc_DeviceIPAddress = 0 value = \"192.168.1.232\"\n"), std::string::npos) << out;
}

}  // namespace
