// WLANConfiguration set through devcall reaches a real station, in the bed
// (scripts/kguest bed): orch-probe with the wireless core and its access
// points starts /sbin/hostapd through the process controller, here Debian's
// hostapd on one mac80211_hwsim radio; after SSID, BeaconType and
// KeyPassphrase and the session's end, Debian's wpa_supplicant on the other
// radio reaches COMPLETED with them. Elsewhere it skips itself: it loads a
// kernel module.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "wl_bed_radios.h"
#include "wl_core_gateway.h"

namespace {

TEST(DeviceWlanBed, SessionSettingsServeARealStation) {
  if (!bed::InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  wltest::Gateway gw({"lanhost0"});
  ASSERT_TRUE(gw.Made());
  std::string ap, sta;
  ASSERT_TRUE(bed::HostapdRadios(gw.box(), gw.root().Root(), "lanhost0", &ap, &sta));
  ASSERT_TRUE(gw.root().StartPc());
  ASSERT_TRUE(gw.Boot(gw.Factory("wireless_ap") + gw.Factory("wireless_core"),
                      {{"calstate", ""}, {"DFS_MODE", "2"}, {"FCC_REG", "0"}, {"WLAN_SEC_0", ""}, {"WLAN_KEY_0", ""}}));
  auto starts = [&] { return bed::HostapdJournal(gw.root().Root(), "start"); };
  ASSERT_TRUE(gw::WaitUntil([&] { return starts() >= 1; }, 60000)) << gw.Read("/var/log/pc.log");

  std::string script = gw.Path("/tmp/devcall.script");
  std::ofstream(script) << "@locate 1 1 0 0\ntext dev_WLAN_SSID set bed-tr098\ntext dev_WLAN_BeaconType set 11i\n"
                           "int dev_WLAN_BeaconType done 1\n"
                           "text dev_WLAN_KeyPassphrase set bed\\x20tr098\\x20pass\n@end_session\n";
  std::string out = ShellOutput("'" DEVCALL_BIN "' '" + script + "' 2>&1");
  ASSERT_NE(out.find("apply = 0\n"), std::string::npos) << out;
  ASSERT_EQ(out.find(" = -1"), std::string::npos) << out;
  ASSERT_TRUE(gw::WaitUntil([&] { return starts() >= 2; }, 60000)) << gw.Read("/var/log/pc.log");

  std::string status;
  EXPECT_TRUE(bed::Joins(gw.box(), gw.root().Root(), "lanhost0", sta, "bed-tr098", "bed tr098 pass", 40000, &status))
      << status << "\nhostapd's file:\n"
      << bed::Slurp(gw.root().Root() + "/tmp/hostapd.conf");
  gw.root().Stop();
  gw.root().StopPc();
}

}  // namespace
