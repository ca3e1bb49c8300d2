// The wireless side brought up by its two managers together: orch-probe in
// a namespace box with the emulated radio, the stand-in process controller
// and two access points; the restart and apply roads taken from there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "wl_gateway_suite.h"

namespace {

using wltest::Edit;

std::string Golden(const std::string &name) {
  std::ifstream in(std::string(WL_GOLDEN_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The config with wireless_ap-0 (wpa2, WPS) and wireless_ap-1 (enabled,
// open) from the factory elements.
std::string TwoAccessPoints(wltest::Gateway &gw) {
  std::string ap = gw.Factory("wireless_ap");
  ap = Edit(ap, "<mode></mode>", "<mode>wpa2</mode>");
  ap = Edit(ap, "<password></password>", "<password>s3cret-pass</password>");
  size_t ap1 = ap.find("<wireless_ap-1>");
  std::string tail = ap.substr(ap1);
  tail = Edit(tail, "<enabled>0</enabled>", "<enabled>1</enabled>");
  tail = Edit(tail, "<mode></mode>", "<mode>off</mode>");
  ap = ap.substr(0, ap1) + tail;
  std::string core = gw.Factory("wireless_core");
  core = Edit(core, "<wireless_core-0>", "<wireless_core-0><log><level>debug</level></log>");
  return ap + core;
}

// The lines of a command list that start with one of the prefixes.
std::vector<std::string> Only(const std::vector<std::string> &all, const std::vector<std::string> &prefixes) {
  std::vector<std::string> out;
  for (auto &c : all)
    for (auto &p : prefixes)
      if (c.find(p) == 0) {
        out.push_back(c.substr(0, c.find(" '")));
        break;
      }
  return out;
}

class WlBringUp : public wltest::GatewaySuite {
 protected:
  bool Boot() {
    return gw().Boot(TwoAccessPoints(gw()),
                     {{"calstate", ""}, {"DFS_MODE", "2"}, {"FCC_REG", "0"}, {"WLAN_SEC_0", ""}, {"WLAN_KEY_0", ""}},
                     {}, "EVT_IFACE_UP EVT_WL_CORE_REQ_QUERY");
  }
  bool BothUp() {
    return gw::WaitUntil([&] { return gw().Up("wl0") && gw().Up("wl0.1"); }, 30000, 50);
  }
  // Radio sections in /var/wlan.conf.
  size_t RadioSections() {
    std::string conf = gw().Read("/var/wlan.conf");
    size_t n = 0;
    for (size_t at = conf.find("wl_unit=0"); at != std::string::npos; at = conf.find("wl_unit=0", at + 1)) n++;
    return n;
  }
};

TEST_F(WlBringUp, TwoAccessPointsComeUp) {
  ASSERT_TRUE(Boot());
  ASSERT_TRUE(BothUp()) << gw().Log().substr(0, 4000);
  std::string conf = gw().Read("/var/wlan.conf");
  // The automatic channel is chanpick's: on an empty air every channel
  // ties and it draws one. Any 2.4 GHz channel with its sideband is right;
  // the file holds it where the golden file holds the unset channel.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(conf, m, std::regex("\nwl0_channel=([0-9]+)\n")) && std::stoi(m[1]) >= 1 &&
              std::stoi(m[1]) <= 13)
      << conf;
  conf = std::regex_replace(conf, std::regex("\nwl0_channel=[0-9]+\n"), "\nwl0_channel=0\n");
  ASSERT_TRUE(std::regex_search(conf, std::regex("\nwl0_nctrlsb=(lower|upper)\n"))) << conf;
  conf = std::regex_replace(conf, std::regex("\nwl0_nctrlsb=(lower|upper)\n"), "\nwl0_nctrlsb=lower\n");
  if (getenv("WL_GOLDEN_UPDATE")) std::ofstream(std::string(WL_GOLDEN_DIR) + "/bringup_two_aps.conf") << conf;
  EXPECT_EQ(conf, Golden("bringup_two_aps.conf"));
  EXPECT_EQ(Only(gw().Commands(), {"insmod", "wlconf"}),
            (std::vector<std::string>{"insmod", "wlconf wl0 up", "wlconf wl0 start", "wlconf wl0.1 up",
                                      "wlconf wl0.1 start"}));
  for (const char *i : {"wl0", "wl0.1"}) {
    std::string link = gw().box().Run({"ip", "-o", "link", "show", i}).out;
    EXPECT_NE(link.find("PROMISC"), std::string::npos) << link;
    EXPECT_NE(link.find("ALLMULTI"), std::string::npos) << link;
  }
  auto events = gw().Events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "EVT_IFACE_UP wireless_ap-0> " + wltest::Hex(wltest::Iface("wl0"))),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "EVT_IFACE_UP wireless_ap-1> " + wltest::Hex(wltest::Iface("wl0.1"))),
            events.end());
  EXPECT_FALSE(gw().Read("/var/wlradio/uuid.bin").empty());
  auto leds = gw().Calls("ledlib");
  EXPECT_NE(std::find(leds.begin(), leds.end(), "LEDTurnOn 7 1"), leds.end());
  // No error at all: the core answers hostapd's ready report too.
  for (const char *error : {"Error on current state", "Error on create interface", "Error on configure interface"})
    EXPECT_EQ(gw().LogCount(error), 0u) << error;
  EXPECT_EQ(gw().LogCount("Error on"), 0u);
}

// EVT_WL_RESTART_ALL from CORE_UP, and from CORE_CONFIGURED (one access
// point's configure failing): every time the new /var/wlan.conf has its
// radio section.
TEST_F(WlBringUp, RestartAllWritesTheRadioSection) {
  ASSERT_TRUE(Boot());
  ASSERT_TRUE(BothUp());
  gw().Events();
  ASSERT_EQ(gw().FromChild("EVT_WL_RESTART_ALL", "wireless_ap-1"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") == 1 && BothUp() && RadioSections() == 1; },
                            30000));
  EXPECT_EQ(gw().Count("insmod"), 1u) << "the driver stays loaded";

  // A third access point registers with the restart and never reports its
  // interface: the core stays CORE_CONFIGURED with the radio section written.
  std::string restart = "type=EVT_WL_RESTART_ALL prio=1 from=wireless_ap-1 to=wireless_core-0";
  std::string third = "type=EVT_WL_CORE_QUERY prio=1 from=wireless_ap-2 to=wireless_core-0 data=" +
                      wltest::ChildHex("wl0.2", 0, WL_IF_DOWN);
  ASSERT_EQ(gw().Req({C("probe-0:send", restart), C("probe-0:send", third)}).status, 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") == 2 && RadioSections() == 1; }, 30000));
  gw().Settle();
  EXPECT_FALSE(gw().Up("wl0")) << "not up while CORE_CONFIGURED";
  ASSERT_EQ(gw().FromChild("EVT_WL_RESTART_ALL", "wireless_ap-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") == 3; }, 30000));
  EXPECT_TRUE(gw::WaitUntil([&] { return BothUp() && RadioSections() == 1; }, 30000)) << gw().Read("/var/wlan.conf");
}

// A restart queued with a quick access point's registration and
// configuration: the radio waits for the other access point the registry
// was emptied of, so it comes up once, with both, and is not restarted by
// the slower one's answer.
TEST_F(WlBringUp, RestartWaitsForEveryChildItCleared) {
  ASSERT_TRUE(Boot());
  ASSERT_TRUE(BothUp());
  auto from_ap0 = [](const std::string &type, const std::string &hex) {
    return C("probe-0:send",
             "type=" + type + " prio=1 from=wireless_ap-0 to=wireless_core-0" + (hex.empty() ? "" : " data=" + hex));
  };
  ASSERT_EQ(gw().Req({from_ap0("EVT_WL_RESTART_ALL", ""),
                      from_ap0("EVT_WL_CORE_QUERY", wltest::ChildHex("wl0", 0, WL_IF_DOWN)),
                      from_ap0("EVT_WL_IFACE_CREATED", wltest::ChildHex("wl0", 0, WL_IF_CONFIGURED))})
                .status,
            0);
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") >= 1; }, 30000));
  EXPECT_TRUE(BothUp());
  gw().Settle();
  EXPECT_EQ(gw().LogCount("Inst array cleared"), 1u);
  EXPECT_TRUE(BothUp());
}

// The apply after a committed SSID change: hostapd stopped, the radio down
// and the driver reloaded (wl0 gone and back), a new /var/wlan.conf with
// the new SSID and one radio section, hostapd started again.
TEST_F(WlBringUp, ApplyTakesTheRadioDownAndUp) {
  ASSERT_TRUE(Boot());
  ASSERT_TRUE(BothUp());
  auto starts = [&] {
    size_t n = 0;
    for (auto &l : gw().Calls("hostapd")) n += l.find("wl0.1") == std::string::npos;
    return n;
  };
  ASSERT_TRUE(gw::WaitUntil([&] { return starts() >= 1; }, 60000)) << "hostapd for wl0";
  size_t before = starts();
  // The button reaches the running hostapd of wl0 through Debian's
  // hostapd_cli, and the walk timer runs.
  ASSERT_TRUE(gw::WaitUntil([&] { return access(gw().Path("/var/run/hostapd/wl0").c_str(), F_OK) == 0; }, 30000));
  ASSERT_EQ(gw().Button(true), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Read("/var/log/hostapd.ctrl").find("WPS_PBC") != std::string::npos; },
                            30000));
  ASSERT_EQ(gw().Button(false), 0);
  EXPECT_GT(gw().TimerLeftSecs(26), 0);
  bool pbc_on_wl0 = false;
  for (auto &c : gw::ParseCallLog(gw().Read("/var/log/hostapd.ctrl")))
    pbc_on_wl0 |= c.argv.size() == 2 && c.argv[0] == "wl0" && c.argv[1] == "WPS_PBC";
  EXPECT_TRUE(pbc_on_wl0);
  auto index = [&] {
    std::string link = gw().box().Run({"ip", "-o", "link", "show", "wl0"}).out;
    return link.substr(0, link.find(':'));
  };
  std::string wl0_before = index();
  // The controller's journal: the stops of wl0's hostapd it carried out.
  auto stops = [&] {
    std::string log = gw().Read("/var/log/pc.log"), want = "\tstop\twireless_ap-0\thostapd\tpid=";
    size_t n = 0;
    for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) n++;
    return n;
  };
  size_t stopped = stops();
  // The new SSID as a client commits it.
  Answer set = gw().Req({C("cfgmgr-0:begin_transaction", "wireless_ap-0"), {UIKEY_SET, "wireless_ap-0:ssid", "NewHomeNet"},
                         C("cfgmgr-0:commit", "wireless_ap-0"), C("cfgmgr-0:end_transaction", "wireless_ap-0")});
  ASSERT_EQ(set.status, 0);
  // The radio comes back on the chip that needs its transmit antenna set
  // after the authenticator start.
  ASSERT_EQ(gw().box().Run({"wlradioctl", "set", "chipid", "0x14E44315"}).status, 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 20), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().Count("insmod") == 2; }, 30000)) << gw().Log().substr(0, 3000);
  EXPECT_EQ(gw().Count("wlconf wl0 down"), 1u);
  EXPECT_TRUE(gw::WaitUntil([&] { return stops() == stopped + 1; }, 30000)) << gw().Read("/var/log/pc.log");
  ASSERT_TRUE(BothUp());
  EXPECT_NE(index(), wl0_before) << "wl0 went with the driver and came back";
  std::string conf = gw().Read("/var/wlan.conf");
  EXPECT_NE(conf.find("NewHomeNet"), std::string::npos) << conf;
  EXPECT_EQ(RadioSections(), 1u);
  EXPECT_TRUE(gw::WaitUntil([&] { return starts() > before; }, 60000)) << "hostapd again";
  // The number the radio's "auto" transmit antenna chose.
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Count("wl txant 3") >= 1; }, 30000));
  EXPECT_EQ(gw().Count("wl txant 3"), gw().Count("wl txant"));
  EXPECT_EQ(gw().box().Run({"wlradioctl", "set", "chipid", "0x14E4432C"}).status, 0);
}

}  // namespace
