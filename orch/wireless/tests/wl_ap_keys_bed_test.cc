// A passphrase set over the request socket reaches a real station, in the
// bed (scripts/kguest bed): orch-probe with the wireless core and
// wireless_ap-0 starts /sbin/hostapd through the process controller, here
// Debian's hostapd on one mac80211_hwsim radio; after set wpa_password,
// commit and apply, Debian's wpa_supplicant on the other radio reaches
// COMPLETED with the new passphrase and not with the old one. Elsewhere it
// skips itself: it loads a kernel module.
#include <gtest/gtest.h>

#include <string>

#include "wl_bed_radios.h"
#include "wl_core_gateway.h"

namespace {

using wltest::Edit;

// wpa_supplicant in lanhost0 with one passphrase: true when it reaches
// COMPLETED within ms.
bool Joins(wltest::Gateway &gw, const std::string &sta, const std::string &pass, int ms, std::string *status) {
  return bed::Joins(gw.box(), gw.root().Root(), "lanhost0", sta, "bed-keys", pass, ms, status);
}

TEST(WlApKeysBed, NewPassphraseReachesARealStation) {
  if (!bed::InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  wltest::Gateway gw({"lanhost0"});
  ASSERT_TRUE(gw.Made());
  std::string ap, sta;
  ASSERT_TRUE(bed::HostapdRadios(gw.box(), gw.root().Root(), "lanhost0", &ap, &sta));
  ASSERT_TRUE(gw.root().StartPc());

  std::string config = gw.Factory("wireless_ap");
  config = Edit(config, "<ssid>HomeGateway</ssid>", "<ssid>bed-keys</ssid>");
  config = Edit(config, "<mode></mode>", "<mode>wpa2</mode>");
  config = Edit(config, "<password></password>", "<password>old passphrase</password>");
  ASSERT_TRUE(gw.Boot(config + gw.Factory("wireless_core"),
                      {{"calstate", ""}, {"DFS_MODE", "2"}, {"FCC_REG", "0"}, {"WLAN_SEC_0", ""}, {"WLAN_KEY_0", ""}}));
  // Debian's hostapd keeps no call log: count the starts in pc's journal.
  auto starts = [&] { return bed::HostapdJournal(gw.root().Root(), "start"); };
  ASSERT_TRUE(gw::WaitUntil([&] { return starts() >= 1; }, 60000)) << gw.Read("/var/log/pc.log");

  Answer a = gw.Req({C("cfgmgr-0:begin_transaction", "wireless_ap-0"),
                     {UIKEY_SET, "wireless_ap-0:wpa_password", "new passphrase"}, C("cfgmgr-0:commit", "wireless_ap-0"),
                     C("cfgmgr-0:end_transaction", "wireless_ap-0"), C("wireless_ap-0:apply")});
  ASSERT_EQ(a.status, 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return starts() >= 2; }, 60000)) << gw.Read("/var/log/pc.log");

  std::string status;
  EXPECT_FALSE(Joins(gw, sta, "old passphrase", 15000, &status)) << status;
  EXPECT_TRUE(Joins(gw, sta, "new passphrase", 40000, &status))
      << status << "\nhostapd's file:\n"
      << bed::Slurp(gw.root().Root() + "/tmp/hostapd.conf");
  gw.root().Stop();
  gw.root().StopPc();
}

}  // namespace
