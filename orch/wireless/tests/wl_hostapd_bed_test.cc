// The access point's hostapd file on real radios, in the bed (scripts/kguest
// bed): the driver layer writes /var/hostapd.conf.wl0 for a WPA2-PSK access
// point; Debian's hostapd, started as the device starts /sbin/hostapd, runs
// with it on one mac80211_hwsim radio in the gateway's namespace, and
// Debian's wpa_supplicant on the other radio in lanhost0 must reach
// COMPLETED. Elsewhere it skips itself: it loads a kernel module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bed_check.h"
#include "gw/testtime.h"
#include "orch_fixture.h"
#include "wl_ap.h"
#include "wl_bed_radios.h"
#include "gw/testkill.h"

namespace {

using bed::HostapdWrapper;
using bed::InBed;
using bed::Slurp;
using bed::Write;

TEST(HostapdBed, DriverFileServesWpa2ToARealStation) {
  if (!InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  OrchRoot root(true, "TESTPROD", false, {"lanhost0"});
  ASSERT_TRUE(root.Made());
  gw::NsBox &box = root.Box();
  std::string ap, sta;
  ASSERT_TRUE(bed::TwoRadios(box, "lanhost0", &ap, &sta));

  // The driver layer writes hostapd's file for a WPA2-PSK access point.
  WirelessApPrivate_s wl0;
  memset(&wl0, 0, sizeof wl0);
  snprintf(wl0.ifname, sizeof wl0.ifname, "wl0");
  snprintf(wl0.settings.ssid, sizeof wl0.settings.ssid, "bed-home");
  snprintf(wl0.settings.sec_mode, sizeof wl0.settings.sec_mode, "wpa2");
  snprintf(wl0.settings.wpa.password, sizeof wl0.settings.wpa.password, "bed passphrase");
  wl0.settings.wpa.rekey_interval = 3600;
  ASSERT_EQ(WlGenerateSecurityConfig("wl0", &wl0), 0);

  std::string wrapper = root.Root() + "/sbin/hostapd";
  unlink(wrapper.c_str());
  Write(wrapper, HostapdWrapper(root.Root(), ap), 0755);
  std::string hlog = root.Root() + "/tmp/hostapd.log", wlog = root.Root() + "/tmp/wpa.log";
  gw::NsSpawn hio;
  hio.out = hio.err = open(hlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // As the driver layer starts it: /sbin/hostapd /var/hostapd.conf.wl0.
  pid_t hostapd = box.Spawn({wrapper, "/var/hostapd.conf.wl0"}, hio);
  close(hio.out);
  ASSERT_GT(hostapd, 0);

  std::string conf = root.Root() + "/tmp/wpa.conf", ctrl = root.Root() + "/tmp/wpa";
  Write(conf, "ctrl_interface=" + ctrl +
                  "\nnetwork={\n  ssid=\"bed-home\"\n  key_mgmt=WPA-PSK\n  psk=\"bed passphrase\"\n"
                  "  scan_freq=2412\n}\n");
  gw::NsSpawn wio;
  wio.out = wio.err = open(wlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t supplicant =
      box.Spawn({"/usr/sbin/wpa_supplicant", "-D", "nl80211", "-i", sta, "-c", conf}, wio, "lanhost0");
  close(wio.out);
  ASSERT_GT(supplicant, 0);

  std::string status;
  bool done = gw::WaitUntil(
      [&] {
        status = box.Run({"wpa_cli", "-p", ctrl, "-i", sta, "status"}, gw::Scaled(5000), "lanhost0").out;
        return status.find("wpa_state=COMPLETED") != std::string::npos;
      },
      40000, 200);
  EXPECT_TRUE(done) << status << "\nhostapd's file:\n"
                    << Slurp(root.Root() + "/tmp/hostapd.conf") << "\nhostapd: " << Slurp(hlog)
                    << "\nwpa_supplicant: " << Slurp(wlog);
  if (done) {
    EXPECT_NE(status.find("key_mgmt=WPA2-PSK"), std::string::npos) << status;
    EXPECT_NE(status.find("ssid=bed-home"), std::string::npos) << status;
    std::printf("ok: Debian's hostapd served WPA2-PSK from the driver layer's file to wpa_supplicant (COMPLETED)\n");
  }
  for (pid_t p : {supplicant, hostapd}) {
    gw::SignalChild(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
}

}  // namespace
